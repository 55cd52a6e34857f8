// Workflow snapshot contracts with the cloud: the update that announces a published
// version, the pull request, the envelope holding the definition, the install receipt and
// the catalogue of snapshots a desktop instance should hold, with their checks.
//   if (auto st = workflow::ValidateWorkflowSnapshotEnvelope(envelope); !st) return st;
//   auto st = workflow::ValidateWorkflowSnapshotPin({.workflow_id = "wf", .version = 3});
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "workflow/definition.h"

namespace workflow {

// The checks compare these strings exactly, so a record tagged with any other version suffix is
// refused before its other members are read. The pull and catalogue request tags belong to the two
// records that have no check declared below.
inline constexpr std::string_view kSnapshotUpdateSchema = "tessiva.workflow_snapshot_update.v1";
inline constexpr std::string_view kSnapshotPullSchema = "tessiva.workflow_snapshot_pull.v1";
inline constexpr std::string_view kSnapshotEnvelopeSchema = "tessiva.workflow_snapshot_envelope.v1";
inline constexpr std::string_view kSnapshotReceiptSchema = "tessiva.workflow_snapshot_install_receipt.v1";
inline constexpr std::string_view kSnapshotCatalogRequestSchema =
    "tessiva.workflow_snapshot_catalog_request.v1";
inline constexpr std::string_view kSnapshotCatalogSchema = "tessiva.workflow_snapshot_catalog.v1";

// The id and a version of at least 1 are what make a pin acceptable. The checks build pins by
// position, and both strings have the same type, so swapping workflow_id and content_hash here
// would still compile and would put the hash where the id is tested.
struct WorkflowSnapshotPin {
  std::string workflow_id{};
  int64_t version = 0;
  std::string content_hash{};  // carried, not checked
  // The order of the fields is the order of the encoded members, which the pull request test
  // compares as text.
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = WorkflowSnapshotPin;
    return json::Fields(json::Field("workflow_id", &R::workflow_id), json::Field("version", &R::version),
                        json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
};
// Goes with the BASE_JSON_RECORD_CODEC_DEFINE line in snapshot_contract_json.cpp; a new record
// needs its line in both places.
BASE_JSON_RECORD_CODEC(WorkflowSnapshotPin);

// Only application_id may be dropped from the JSON when empty. The check asks for a notification
// id, the exact action "install" and all three identity codes, then a usable pin and a publication
// time.
struct WorkflowSnapshotUpdate {
  std::string schema{}, notification_id{}, action{}, enterprise_code{}, instance_code{}, owner_user_id{},
      application_id{}, workflow_id{};
  // The default of 0 fails the pin check, so an update built without a version is refused.
  int64_t version = 0;
  std::string content_hash{};
  // A default timestamp is zero, which the check treats as missing.
  base::Timestamp published_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = WorkflowSnapshotUpdate;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("notification_id", &R::notification_id),
               json::Field("action", &R::action), json::Field("enterprise_code", &R::enterprise_code),
               json::Field("instance_code", &R::instance_code),
               json::Field("owner_user_id", &R::owner_user_id),
               json::Field("application_id", &R::application_id, json::kOmitEmpty),
               json::Field("workflow_id", &R::workflow_id), json::Field("version", &R::version),
               json::Field("content_hash", &R::content_hash), json::Field("published_at", &R::published_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(WorkflowSnapshotUpdate);

// Names the wanted version by id and number, and the instance that asks for it. Enterprise and
// owner are not sent here; they appear in the envelope.
struct WorkflowSnapshotPullRequest {
  std::string schema{}, notification_id{}, instance_code{}, workflow_id{};
  int64_t version = 0;
  // The same kind of value as content_hash in the other records, but under a JSON name of its own.
  std::string expected_content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = WorkflowSnapshotPullRequest;
    return json::Fields(json::Field("schema", &R::schema),
                        json::Field("notification_id", &R::notification_id, json::kOmitEmpty),
                        json::Field("instance_code", &R::instance_code),
                        json::Field("workflow_id", &R::workflow_id), json::Field("version", &R::version),
                        json::Field("expected_content_hash", &R::expected_content_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(WorkflowSnapshotPullRequest);

// The workflow id, version and application id stand here and again inside the definition, and both
// sets must agree: an envelope at version 2 holding a definition at version 3 is refused. Code
// that changes one side must change the other.
struct WorkflowSnapshotEnvelope {
  std::string schema{}, enterprise_code{}, owner_user_id{}, application_id{}, workflow_id{};
  int64_t version = 0;
  std::string content_hash{};
  Definition definition{};
  // Both times are required, and one failure code covers either being zero.
  base::Timestamp published_at{}, authorized_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = WorkflowSnapshotEnvelope;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("enterprise_code", &R::enterprise_code),
               json::Field("owner_user_id", &R::owner_user_id),
               json::Field("application_id", &R::application_id, json::kOmitEmpty),
               json::Field("workflow_id", &R::workflow_id), json::Field("version", &R::version),
               json::Field("content_hash", &R::content_hash), json::Field("definition", &R::definition),
               json::Field("published_at", &R::published_at), json::Field("authorized_at", &R::authorized_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(WorkflowSnapshotEnvelope);

// notification_id may be empty here, unlike in the update, so a receipt need not answer a
// notification.
struct WorkflowSnapshotInstallReceipt {
  std::string schema{}, notification_id{}, enterprise_code{}, owner_user_id{}, instance_code{},
      application_id{}, workflow_id{};
  int64_t version = 0;
  // The status must be "installed" or "already_installed" in exactly this spelling; the hash may
  // be empty.
  std::string content_hash{}, status{};
  base::Timestamp installed_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = WorkflowSnapshotInstallReceipt;
    return json::Fields(json::Field("schema", &R::schema),
                        json::Field("notification_id", &R::notification_id, json::kOmitEmpty),
                        json::Field("enterprise_code", &R::enterprise_code),
                        json::Field("owner_user_id", &R::owner_user_id),
                        json::Field("instance_code", &R::instance_code),
                        json::Field("application_id", &R::application_id, json::kOmitEmpty),
                        json::Field("workflow_id", &R::workflow_id), json::Field("version", &R::version),
                        json::Field("content_hash", &R::content_hash), json::Field("status", &R::status),
                        json::Field("installed_at", &R::installed_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(WorkflowSnapshotInstallReceipt);

// Carries the instance code alone; the catalogue adds the enterprise and the owner.
struct WorkflowSnapshotCatalogRequest {
  std::string schema{}, instance_code{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = WorkflowSnapshotCatalogRequest;
    return json::Fields(json::Field("schema", &R::schema), json::Field("instance_code", &R::instance_code))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(WorkflowSnapshotCatalogRequest);

// The pin's three members sit at the top level of an item.
struct WorkflowSnapshotCatalogItem {
  // Tests fill items by position, so the order of these members matters as it does in the pin.
  std::string workflow_id{};
  int64_t version = 0;
  std::string content_hash{}, application_id{};
  base::Timestamp published_at{};
  // Returns a new pin by value, which lets the catalogue check put items through the same rule as
  // the other records; application_id and published_at are not part of it.
  WorkflowSnapshotPin Pin() const { return {workflow_id, version, content_hash}; }
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = WorkflowSnapshotCatalogItem;
    return json::Fields(json::Field("workflow_id", &R::workflow_id), json::Field("version", &R::version),
                        json::Field("content_hash", &R::content_hash),
                        json::Field("application_id", &R::application_id, json::kOmitEmpty),
                        json::Field("published_at", &R::published_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(WorkflowSnapshotCatalogItem);

// An empty item list is valid. Within the list no two items may share both id and version, while
// several versions of one workflow may stand side by side.
struct WorkflowSnapshotCatalog {
  std::string schema{}, enterprise_code{}, owner_user_id{}, instance_code{};
  std::vector<WorkflowSnapshotCatalogItem> items{};
  base::Timestamp generated_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = WorkflowSnapshotCatalog;
    return json::Fields(json::Field("schema", &R::schema),
                        json::Field("enterprise_code", &R::enterprise_code),
                        json::Field("owner_user_id", &R::owner_user_id),
                        json::Field("instance_code", &R::instance_code), json::Field("items", &R::items),
                        json::Field("generated_at", &R::generated_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(WorkflowSnapshotCatalog);

// Each returns the first failing rule's code; the pin check's codes pass through.
[[nodiscard]] base::Status ValidateWorkflowSnapshotPin(const WorkflowSnapshotPin& pin);
// The notification id and action are tested ahead of the identity codes, so their failures hide a
// blank owner.
[[nodiscard]] base::Status ValidateWorkflowSnapshotUpdate(const WorkflowSnapshotUpdate& update);
// Items are taken in list order, and generated_at is looked at only after all of them have passed.
[[nodiscard]] base::Status ValidateWorkflowSnapshotCatalog(const WorkflowSnapshotCatalog& catalog);
// The time this takes grows with the definition, since the whole graph is validated.
[[nodiscard]] base::Status ValidateWorkflowSnapshotEnvelope(const WorkflowSnapshotEnvelope& envelope);
// The status is tested after the pin and before the installation time.
[[nodiscard]] base::Status ValidateWorkflowSnapshotInstallReceipt(
    const WorkflowSnapshotInstallReceipt& receipt);

}  // namespace workflow
