/*
 * Brings the software robot definitions that the cloud lists for the configured enterprise, user
 * and instance into the local definition store. The sync fetches a catalog, then handles its items
 * one after another: pull the full definition, check it against the catalog entry, install it, and
 * report the install back. An item that fails at one of these steps is noted and the loop goes on,
 * so one bad definition does not hold up the rest. The result object is returned with failures
 * too, holding whatever was counted up to that point. The path helper derives one state file per
 * enterprise and user.
 */
#include <filesystem>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/json/record.h"
#include "base/text.h"
#include "software_robot/compiler.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCatalogPath = "/api/v1/vesk/software-robots/definitions/catalog";
constexpr std::string_view kPullPath = "/api/v1/vesk/software-robots/definition";
constexpr std::string_view kReceiptPath = "/api/v1/vesk/software-robots/definition/receipts";
constexpr std::string_view kCatalogSchema = "tessiva.software_robot_definition_catalog.v1";

// One path segment: ASCII letters, digits, "-", "." and "_" stay; every other character,
// a multi-byte one included, becomes one "_".
std::string definitionPathSegment(std::string_view raw) {
  std::string value = base::TrimSpace(raw);
  // A blank identity still needs a folder or file name, so it maps to a fixed word instead of an
  // empty segment.
  if (value.empty()) return "unbound";
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('_');
    // A UTF-8 lead byte swallows its continuation bytes, so "é1" (three bytes) gives "_1" and not
    // "__1".
    if (c >= 0xC0) {
      while (i + 1 < value.size() && (static_cast<unsigned char>(value[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

std::string timeText(const base::Timestamp& t) { return t.UTC().FormatRFC3339Nano().value_or(""); }

// A missing field reads as empty text, so the identity comparisons in the sync fail on it, since
// they run against non-empty values.
std::string stringField(const json::Object& o, std::string_view key) {
  const auto* s = o.FindString(key);
  return s ? *s : std::string();
}

// A missing number, or one that does not fit int64, reads as 0.
int64_t intField(const json::Object& o, std::string_view key) {
  const auto* n = o.FindNumber(key);
  return n ? n->AsInt64().value_or(0) : 0;
}

}  // namespace

std::string softwareRobotDefinitionStatePath(const Config& cfg) {
  return (fs::path(cfg.RuntimeDir) / "data" / "software_robot_definitions" /
          definitionPathSegment(cfg.EnterpriseCode) / (definitionPathSegment(cfg.UserID) + ".json"))
      .string();
}

std::pair<json::Object, base::Status> Service::SyncSoftwareRobotCatalog(const base::Context& ctx) {
  const Config current = currentConfig();
  const std::string enterprise = base::TrimSpace(current.EnterpriseCode);
  const std::string user = base::TrimSpace(current.UserID);
  const std::string instance = base::TrimSpace(current.InstanceCode);
  int64_t catalog_count = 0, installed = 0, unchanged = 0;
  json::Array failed, receipts;
  // Set here so that the early returns carry a time as well; it is taken again once the loop has
  // ended.
  std::string completed_at = timeText(now());
  // Captures by reference, so each call reports the counters and lists as they stand at that
  // moment. It has to be called at the return, not kept from earlier.
  const auto result = [&] {
    json::Object out;
    out.set_keeps_order(true);  // built in the sync result's declared order
    out.Set("schema", std::string(kCatalogSyncSchema));
    if (!enterprise.empty()) out.Set("enterprise_code", enterprise);
    if (!user.empty()) out.Set("owner_user_id", user);
    if (!instance.empty()) out.Set("instance_code", instance);
    out.Set("catalog_count", catalog_count);
    out.Set("installed_count", installed);
    out.Set("unchanged_count", unchanged);
    if (!failed.empty()) out.Set("failed_definitions", failed);
    if (!receipts.empty()) out.Set("receipts", receipts);
    out.Set("completed_at", completed_at);
    return out;
  };
  if (softwareRobotStoreInitErr) return {result(), base::Fail(*softwareRobotStoreInitErr)};
  if (!softwareRobotDefinitions) return {result(), base::Fail(kErrStoreUnavailable)};
  // The three identity values go into the requests and are compared with the answers, so a blank
  // one stops the sync before any cloud call.
  if (enterprise.empty() || user.empty() || instance.empty()) {
    return {result(), base::Fail(kErrSyncIdentityRequired)};
  }
  if (!host.CloudPost) return {result(), base::Fail("software_robot_cloud_unavailable")};
  json::Value answer;
  const json::Object catalog_request{{"schema", "tessiva.software_robot_definition_catalog_request.v1"},
                                     {"instance_code", instance}};
  if (auto st = host.CloudPost(ctx, std::string(kCatalogPath), catalog_request, &answer); !st) {
    return {result(), st};
  }
  const json::Object* catalog = answer.IsObject() ? answer.AsObject().FindObject("data") : nullptr;
  // The catalog must name the same enterprise, user and instance that were read at the start;
  // otherwise nothing from it is pulled.
  if (!catalog || stringField(*catalog, "schema") != kCatalogSchema ||
      stringField(*catalog, "enterprise_code") != enterprise ||
      stringField(*catalog, "owner_user_id") != user || stringField(*catalog, "instance_code") != instance) {
    return {result(), base::Fail(kErrCatalogIdentityMismatch)};
  }
  const json::Array* items = catalog->FindArray("items");
  // Counts the listed entries, including ones that fail later. A catalog without "items" counts as
  // 0 and the sync succeeds with nothing to do.
  catalog_count = items ? static_cast<int64_t>(items->size()) : 0;
  for (const auto& item_value : items ? *items : json::Array{}) {
    const json::Object empty;
    // An entry that is not an object is treated as an empty one: its id is "" and its version 0,
    // and it passes through the same steps as the others.
    const json::Object& item = item_value.IsObject() ? item_value.AsObject() : empty;
    const std::string robot_id = stringField(item, "robot_id");
    const int64_t version = intField(item, "version");
    const std::string content_hash = stringField(item, "content_hash");
    const std::string workflow_hash = stringField(item, "workflow_content_hash");
    const std::string policy_hash = stringField(item, "provider_policy_hash");
    json::Value pulled;
    const json::Object pull_request{{"schema", "tessiva.software_robot_definition_pull_request.v1"},
                                    {"instance_code", instance},
                                    {"robot_id", robot_id},
                                    {"version", version},
                                    {"expected_content_hash", content_hash},
                                    {"workflow_content_hash", workflow_hash},
                                    {"provider_policy_hash", policy_hash}};
    if (auto st = host.CloudPost(ctx, std::string(kPullPath), pull_request, &pulled); !st) {
      failed.push_back(robot_id + ":" + st.error().text());
      continue;
    }
    software_robot::DefinitionSyncEnvelope envelope;
    const json::Value* data = pulled.IsObject() ? pulled.AsObject().Find("data") : nullptr;
    const bool decoded = data && json::FromValue(*data, envelope);
    // The pulled envelope must validate on its own and also match the catalog entry in id, version
    // and all three hashes, so a definition that changed between the two calls is refused and not
    // installed under the old entry.
    if (!decoded || !software_robot::ValidateDefinitionSyncEnvelope(envelope) ||
        envelope.enterprise_code != enterprise || envelope.owner_user_id != user ||
        envelope.definition.robot_id != robot_id || envelope.definition.version != version ||
        envelope.definition.content_hash != content_hash || envelope.workflow_content_hash != workflow_hash ||
        envelope.provider_policy_hash != policy_hash) {
      failed.push_back(robot_id + ":" + std::string(kErrSyncEnvelopeMismatch));
      continue;
    }
    auto receipt = softwareRobotDefinitions->Install(envelope, now().UTC());
    if (!receipt) {
      failed.push_back(robot_id + ":" + receipt.error().text());
      continue;
    }
    auto install = json::ToValue(software_robot::DefinitionInstallReceipt{
        .schema = "veskcore.software_robot_definition_install_receipt.v1",
        .enterprise_code = enterprise,
        .owner_user_id = user,
        .instance_code = instance,
        .robot_id = robot_id,
        .version = version,
        .content_hash = content_hash,
        .status = receipt->status,
        .installed_at = receipt->installed_at.UTC()});
    if (!install) {
      failed.push_back(robot_id + ":" + install.error().text());
      continue;
    }
    json::Value receipt_answer;
    // The receipt goes out after the local install. If the cloud refuses it, the definition stays
    // installed here, but the item is listed as failed and enters neither the installed nor the
    // unchanged count.
    if (auto st = host.CloudPost(ctx, std::string(kReceiptPath), *install, &receipt_answer); !st) {
      failed.push_back(robot_id + ":receipt_rejected");
      continue;
    }
    receipts.push_back(std::move(*install));
    // Any status other than "installed" counts as unchanged, so installed plus unchanged equals
    // the number of accepted receipts.
    if (receipt->status == "installed") {
      ++installed;
    } else {
      ++unchanged;
    }
  }
  completed_at = timeText(now());
  // One failed item is enough to make the sync fail, yet the counts and receipts of the items that
  // went through are still returned.
  if (!failed.empty()) return {result(), base::Fail(kErrCatalogSyncIncomplete)};
  return {result(), base::Ok()};
}

}  // namespace apps::marrowfin::adapter::coreapplication
