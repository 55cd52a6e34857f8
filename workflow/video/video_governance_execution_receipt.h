// The governance service's account of one governed execution of a video capability node:
// who ran what under which package and capability binding, on which inputs, with which
// model calls, validators and critic, and the result. One record for four schema
// versions; later versions add the terminal result selection, the execution release and
// the cloud capability context reference. Read and checked only, never written here.
//   auto receipt = workflow::DecodeVideoGovernanceExecutionReceipt(raw, kVideoGovernanceExecutionReceiptV4);
//   auto st = workflow::ValidateVideoGovernanceExecutionReceipt(*receipt);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/timestamp.h"
#include "workflow/execution_policy.h"
#include "workflow/video/video_contract.h"
#include "workflow/video/video_governance_runtime_binding.h"

namespace workflow {

inline constexpr std::string_view kVideoGovernanceExecutionReceiptV1 =
    "orvanta.video_governance_execution_receipt.v1";
inline constexpr std::string_view kVideoGovernanceExecutionReceiptV2 =
    "orvanta.video_governance_execution_receipt.v2";
// From version 3 on the name has no "video" in it, so the four texts differ in more than their
// last digit. Each is compared whole; a version can't be found by reading the number at the end.
inline constexpr std::string_view kVideoGovernanceExecutionReceiptV3 =
    "orvanta.governance_execution_receipt.v3";
inline constexpr std::string_view kVideoGovernanceExecutionReceiptV4 =
    "orvanta.governance_execution_receipt.v4";

// Names the exact capability binding the run was made under. All three fields are compulsory, in
// every schema version. A default-constructed binding does not pass, since version 0 is below the
// lowest accepted value of 1.
struct VideoGovernanceReceiptCapabilityBinding {
  std::string binding_id{};
  int64_t version = 0;
  std::string content_hash{};
  // Pairs each member with its JSON key. A member added to the struct needs its own entry here, or
  // the JSON does not carry it.
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoGovernanceReceiptCapabilityBinding;
    return json::Fields(json::Field("binding_id", &R::binding_id), json::Field("version", &R::version),
                        json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoGovernanceReceiptCapabilityBinding);

// One asset the run loaded. Id, version and hash together make its identity when duplicates are
// looked for, so versions 1 and 2 of one asset can stand side by side.
struct VideoGovernanceLoadedAsset {
  std::string asset_id{};
  // Must be above 0, so the default is refused.
  int64_t version = 0;
  // May be empty, unlike the hash of the capability binding. If filled in, it must be a valid
  // SHA-256 reference.
  std::string content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoGovernanceLoadedAsset;
    return json::Fields(json::Field("asset_id", &R::asset_id), json::Field("version", &R::version),
                        json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoGovernanceLoadedAsset);

// What the checks of the run concluded. The first two flags must be true in any accepted receipt;
// the critic fields are weighed together, and only if critic_required is set.
struct VideoGovernanceReceiptValidation {
  bool schema_passed = false, deterministic_validators_passed = false, critic_required = false,
       critic_passed = false;
  // Empty or "downstream_independent". With a required critic, the second value means that
  // critic_passed is not consulted and critic_executed_by_harness must be false; with an empty
  // topology critic_passed must be true.
  std::string critic_topology{};
  // Has an effect only for a required critic with the downstream topology.
  bool critic_executed_by_harness = false;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoGovernanceReceiptValidation;
    return json::Fields(json::Field("schema_passed", &R::schema_passed),
                        json::Field("deterministic_validators_passed", &R::deterministic_validators_passed),
                        json::Field("critic_required", &R::critic_required),
                        json::Field("critic_passed", &R::critic_passed),
                        json::Field("critic_topology", &R::critic_topology, json::kOmitEmpty),
                        json::Field("critic_executed_by_harness", &R::critic_executed_by_harness))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoGovernanceReceiptValidation);

// One model and provider pairing with its usage. Calls that failed are recorded here as well and
// are valid entries.
struct VideoGovernanceModelInvocation {
  // status is "succeeded" or "failed"; usage_status is "reported" or
  // "provider_did_not_return_usage". provider_request_id is the one field of this record that
  // validation does not read, so it may be empty.
  std::string provider{}, model{}, provider_request_id{}, status{}, usage_status{};
  // Signed, so that a negative count in the JSON can be seen and refused. The token counts may
  // stay 0, but request_count must be at least 1, which means a default-constructed entry is not
  // valid.
  int64_t input_tokens = 0, cached_input_tokens = 0, non_cached_input_tokens = 0, output_tokens = 0,
          reasoning_tokens = 0, total_tokens = 0, request_count = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoGovernanceModelInvocation;
    return json::Fields(
               json::Field("provider", &R::provider), json::Field("model", &R::model),
               json::Field("provider_request_id", &R::provider_request_id), json::Field("status", &R::status),
               json::Field("usage_status", &R::usage_status), json::Field("input_tokens", &R::input_tokens),
               json::Field("cached_input_tokens", &R::cached_input_tokens),
               json::Field("non_cached_input_tokens", &R::non_cached_input_tokens),
               json::Field("output_tokens", &R::output_tokens),
               json::Field("reasoning_tokens", &R::reasoning_tokens),
               json::Field("total_tokens", &R::total_tokens), json::Field("request_count", &R::request_count))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoGovernanceModelInvocation);

// Says which terminal was reached and which node's result was taken for it. Both ids and both
// hashes are compulsory once the object is present. Whether it may or must be present depends on
// the schema version.
struct VideoGovernanceTerminalResultSelection {
  std::string terminal_id{}, source_node_id{}, source_result_content_hash{}, outcome_value_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoGovernanceTerminalResultSelection;
    return json::Fields(json::Field("terminal_id", &R::terminal_id),
                        json::Field("source_node_id", &R::source_node_id),
                        json::Field("source_result_content_hash", &R::source_result_content_hash),
                        json::Field("outcome_value_hash", &R::outcome_value_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoGovernanceTerminalResultSelection);

// A constant picked for the release, keyed by its path. The list must rise strictly by path, so
// each path occurs once.
struct VideoGovernanceSelectedConstant {
  // version is text here, while the other records in this header use a number. It must not be
  // blank or have blanks around it: "2" passes this test and " 2" does not.
  std::string path{}, id{}, version{}, content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoGovernanceSelectedConstant;
    return json::Fields(json::Field("path", &R::path), json::Field("id", &R::id),
                        json::Field("version", &R::version), json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoGovernanceSelectedConstant);

// An asset the release used. The pair of kind and tool_code must be unique within the list and
// sets its order; the id does neither.
struct VideoGovernanceConsumedAsset {
  // An empty tool_code is allowed and sorts before any other of the same kind, so a kind can have
  // at most one asset without a tool code, and it comes first.
  std::string kind{}, tool_code{}, id{};
  // 0 is accepted here, unlike in VideoGovernanceLoadedAsset; a negative number is not.
  int64_t version = 0;
  std::string content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoGovernanceConsumedAsset;
    return json::Fields(json::Field("kind", &R::kind),
                        json::Field("tool_code", &R::tool_code, json::kOmitEmpty), json::Field("id", &R::id),
                        json::Field("version", &R::version, json::kOmitEmpty),
                        json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoGovernanceConsumedAsset);

// The release a version 4 run was executed from. Validation looks at the form of ids and hashes
// and at the order of the two lists. It does not recompute a hash from the lists.
struct VideoGovernanceExecutionRelease {
  std::string release_id{};
  int64_t release_version = 0;
  // stage_capability_code is checked by itself and not compared with the capability_code of the
  // receipt.
  std::string manifest_hash{}, stage_capability_code{}, constants_content_hash{}, control_content_hash{};
  // Absent and empty differ: the list must be present, but a release that selected no constants
  // may leave it empty.
  VideoList<VideoGovernanceSelectedConstant> selected_constants{};
  // Needs at least one asset.
  VideoList<VideoGovernanceConsumedAsset> consumed_assets{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoGovernanceExecutionRelease;
    return json::Fields(json::Field("release_id", &R::release_id),
                        json::Field("release_version", &R::release_version),
                        json::Field("manifest_hash", &R::manifest_hash),
                        json::Field("stage_capability_code", &R::stage_capability_code),
                        json::Field("constants_content_hash", &R::constants_content_hash),
                        json::Field("control_content_hash", &R::control_content_hash),
                        json::Field("selected_constants", &R::selected_constants),
                        json::Field("consumed_assets", &R::consumed_assets))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoGovernanceExecutionRelease);

// One flat record serves all four versions, so fields that a version doesn't use simply keep their
// defaults. The type itself enforces nothing: a receipt filled by hand or decoded by other means
// must go through ValidateVideoGovernanceExecutionReceipt before its contents are relied on.
struct VideoGovernanceExecutionReceipt {
  // schema selects the rules for everything below. execution_stage is "evaluation" or
  // "production".
  std::string schema{}, receipt_id{}, execution_stage{};
  // 0 is a valid tenant; only negative values are refused.
  int64_t tenant_id = 0;
  std::string enterprise_code{}, actor_id{};
  // Counts from 1. In version 4 it must equal the attempt in context_ref.
  int64_t attempt = 0;
  // application_id, workflow_instance_id and workflow_node_id must be repeated exactly in the
  // context_ref of version 4. invocation_id works as a switch in versions 3 and 4: once it is not
  // blank, its hash and the fields from workflow_version to response_schema_hash must all be
  // valid.
  std::string authority_scope{}, application_id{}, workflow_instance_id{}, workflow_id{}, workflow_node_id{},
      capability_code{}, invocation_id{}, invocation_content_hash{};
  // May stay 0 where the invocation block is not needed; where it is, the lowest valid value is 1.
  int64_t workflow_version = 0;
  std::string workflow_content_hash{}, provider_policy_hash{}, source_input_content_hash{},
      input_content_hash{}, output_contract_ref{}, response_schema_hash{};
  VideoGovernancePackagePin package{};
  VideoGovernanceReceiptCapabilityBinding capability_binding{};
  // At least one entry is needed in every version.
  VideoList<VideoGovernanceLoadedAsset> loaded_asset_refs{};
  // tool_receipt_refs can stand in for model_invocations: one of the two must have an entry.
  VideoStrings evidence_refs{}, tool_receipt_refs{};
  VideoGovernanceReceiptValidation validation{};
  VideoList<VideoGovernanceModelInvocation> model_invocations{};
  // Lists the schemas of the sub-receipts that must be present among the three objects below. A
  // listed schema that belongs to none of the three is not looked up.
  VideoStrings required_receipt_schemas{};
  // Held as open JSON objects because only their schema text is read here. A new field inside one
  // of them needs no change to this record.
  std::optional<base::json::Object> ai_invocation_receipt{}, capability_execution_receipt{},
      video_harness_governance_receipt{};
  // Carried as raw JSON, like pixel_evidence_receipt below; validation does not look into either.
  base::json::RawJson task_contract{};
  std::optional<VideoGovernanceTerminalResultSelection> terminal_result_selection{};
  // Optional in version 4 and refused in the others.
  std::optional<VideoGovernanceExecutionRelease> execution_release{};
  // Compulsory in version 4 and refused in the others, so its presence alone separates a valid
  // version 4 receipt from the earlier ones.
  std::optional<GovernedCapabilityContextRef> context_ref{};
  base::json::RawJson pixel_evidence_receipt{};
  // Compulsory in every version, in the form of a SHA-256 reference.
  std::string result_content_hash{};
  // The zero timestamp counts as not set and is refused.
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoGovernanceExecutionReceipt;
    // kOmitEmpty marks the parts that depend on version or run: the invocation block, the
    // sub-receipts, the raw JSON and the later additions.
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("receipt_id", &R::receipt_id),
               json::Field("execution_stage", &R::execution_stage), json::Field("tenant_id", &R::tenant_id),
               json::Field("enterprise_code", &R::enterprise_code), json::Field("actor_id", &R::actor_id),
               json::Field("attempt", &R::attempt), json::Field("authority_scope", &R::authority_scope),
               json::Field("application_id", &R::application_id),
               json::Field("workflow_instance_id", &R::workflow_instance_id),
               json::Field("workflow_id", &R::workflow_id),
               json::Field("workflow_node_id", &R::workflow_node_id),
               json::Field("capability_code", &R::capability_code),
               json::Field("invocation_id", &R::invocation_id, json::kOmitEmpty),
               json::Field("invocation_content_hash", &R::invocation_content_hash, json::kOmitEmpty),
               json::Field("workflow_version", &R::workflow_version, json::kOmitEmpty),
               json::Field("workflow_content_hash", &R::workflow_content_hash, json::kOmitEmpty),
               json::Field("provider_policy_hash", &R::provider_policy_hash, json::kOmitEmpty),
               json::Field("source_input_content_hash", &R::source_input_content_hash, json::kOmitEmpty),
               json::Field("input_content_hash", &R::input_content_hash, json::kOmitEmpty),
               json::Field("output_contract_ref", &R::output_contract_ref, json::kOmitEmpty),
               json::Field("response_schema_hash", &R::response_schema_hash, json::kOmitEmpty),
               json::Field("package", &R::package), json::Field("capability_binding", &R::capability_binding),
               json::Field("loaded_asset_refs", &R::loaded_asset_refs),
               json::Field("evidence_refs", &R::evidence_refs),
               json::Field("tool_receipt_refs", &R::tool_receipt_refs),
               json::Field("validation", &R::validation),
               json::Field("model_invocations", &R::model_invocations),
               json::Field("required_receipt_schemas", &R::required_receipt_schemas),
               json::Field("ai_invocation_receipt", &R::ai_invocation_receipt, json::kOmitEmpty),
               json::Field("capability_execution_receipt", &R::capability_execution_receipt,
                           json::kOmitEmpty),
               json::Field("video_harness_governance_receipt", &R::video_harness_governance_receipt,
                           json::kOmitEmpty),
               json::Field("task_contract", &R::task_contract, json::kOmitEmpty),
               json::Field("terminal_result_selection", &R::terminal_result_selection, json::kOmitEmpty),
               json::Field("execution_release", &R::execution_release, json::kOmitEmpty),
               json::Field("context_ref", &R::context_ref, json::kOmitEmpty),
               json::Field("pixel_evidence_receipt", &R::pixel_evidence_receipt, json::kOmitEmpty),
               json::Field("result_content_hash", &R::result_content_hash),
               json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoGovernanceExecutionReceipt);

// 1 to 4 for the trimmed schema of a version, else 0.
int VideoGovernanceExecutionReceiptVersion(std::string_view schema);

// The first broken rule of the receipt. The schema is accepted trimmed, but the rules of a
// version follow the schema as written: one with blanks around it gets no version's rules
// (no invocation block, no terminal selection required, no release or context
// reference allowed); only a present terminal selection reads the trimmed schema.
[[nodiscard]] base::Status ValidateVideoGovernanceExecutionReceipt(
    const VideoGovernanceExecutionReceipt& receipt);
// The terminal selection, execution release and context reference rules (versions 3, 4).
[[nodiscard]] base::Status ValidateVideoGovernanceExecutionReceiptExtension(
    const VideoGovernanceExecutionReceipt& receipt);

// A receipt of exactly the expected schema, strictly decoded and validated. Unreadable
// text is "video_governance_execution_receipt_decode_failed"; a receipt of another
// version (or schema) is "video_governance_execution_receipt_schema_unsupported".
[[nodiscard]] base::Result<VideoGovernanceExecutionReceipt> DecodeVideoGovernanceExecutionReceipt(
    std::string_view raw, std::string_view expected_schema);

}  // namespace workflow
