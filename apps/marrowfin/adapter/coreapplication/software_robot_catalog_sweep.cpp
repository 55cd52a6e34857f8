// The contract sweep that brings installed definitions in line with their capability
// contracts, the module target map it reads from stored exploration reports, and the
// catalogue read with its application grouping and static-asset clean-up.
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog_internal.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/json/reader.h"
#include "base/text.h"
#include "base/url.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;
namespace lc = apps::marrowfin::domain::localcapability;
using namespace catalog_internal;
using software_robot::Definition;
using software_robot::DefinitionSyncEnvelope;

namespace {

std::string originKey(std::string_view origin) {
  std::string o = lc::ToLowerUnicode(base::TrimSpace(origin));
  while (!o.empty() && o.back() == '/') o.pop_back();
  return o;
}

// Gives loops something to iterate when the key yields no array. The reference points either into
// the object passed in, which must outlive its use, or to one shared empty array that is never
// freed during the run.
const json::Array& arrayOr(const json::Object& o, std::string_view key) {
  static const json::Array kEmpty;
  const json::Array* a = o.FindArray(key);
  return a ? *a : kEmpty;
}

}  // namespace

// Builds keys of the form "origin::module" pointing to page URLs. Within a report, names taken
// from page titles are written first and capability candidates second, so a candidate overrides a
// title; across reports, the one listed later wins. No recordings store, or a failed listing,
// gives an empty map, which callers treat the same as having no reports.
std::map<std::string, std::string> resolveExplorationModuleTargetURLs(Service& svc,
                                                                      std::string_view enterprise_code,
                                                                      std::string_view user_id) {
  std::map<std::string, std::string> out;
  auto* recordings = svc.recordings();
  if (!recordings) return out;
  auto artifacts = recordings->ListDerivedArtifacts(enterprise_code, user_id, "system-exploration-report");
  if (!artifacts) return out;
  for (const auto& artifact : *artifacts) {
    auto content = json::Read(artifact.content.text);
    // One unreadable report is skipped so that the others still contribute.
    if (!content || !content->IsObject()) continue;
    const json::Object& report = content->AsObject();
    // A report without an origin produces keys that begin with "::". They do no harm to alignment,
    // because alignDefinition looks up a target just when its own origin is non-empty.
    const std::string origin = originKey(objString(report, "target_origin"));
    // Index from state id to URL for this report alone. It is filled in a separate pass first,
    // because candidates refer to states by id.
    std::map<std::string, std::string> state_urls;
    for (const auto& sv : arrayOr(report, "states")) {
      if (!sv.IsObject()) continue;
      const json::Object& state = sv.AsObject();
      const std::string id = objString(state, "state_id");
      const std::string url = base::TrimSpace(objString(state, "url"));
      if (!id.empty() && !url.empty()) state_urls[id] = url;
    }
    for (const auto& sv : arrayOr(report, "states")) {
      if (!sv.IsObject()) continue;
      const json::Object& state = sv.AsObject();
      const std::string title = base::TrimSpace(objString(state, "title"));
      const std::string url = base::TrimSpace(objString(state, "url"));
      // The text before the first " - " is taken as the module name: "Orders - List - Admin"
      // yields "Orders". Titles without that separator, or states without a URL, add nothing.
      const size_t at = title.find(" - ");
      if (at == std::string::npos || url.empty()) continue;
      const std::string first = base::TrimSpace(std::string_view(title).substr(0, at));
      if (!first.empty()) out[origin + "::" + first] = url;
    }
    for (const auto& cv : arrayOr(report, "capability_candidates")) {
      if (!cv.IsObject()) continue;
      const json::Object& candidate = cv.AsObject();
      const std::string module = base::TrimSpace(objString(candidate, "module_name"));
      const json::Array& entries = arrayOr(candidate, "entry_state_ids");
      if (module.empty() || entries.empty()) continue;
      // Just the first entry state is considered. If it is not a string or has no known URL, an
      // entry already derived from a title for the same module stays in place.
      const std::string entry = entries.front().IsString() ? base::TrimSpace(entries.front().AsString()) : "";
      if (auto it = state_urls.find(entry); it != state_urls.end() && !it->second.empty()) {
        out[origin + "::" + module] = it->second;
      }
    }
  }
  return out;
}

namespace {

// The definition brought in line, or none when it is left as it is.
std::optional<Definition> alignDefinition(Definition def, const std::map<std::string, std::string>& targets) {
  const auto& origins = def.application_binding.origins;
  const std::string origin = origins.empty() ? std::string() : originKey(origins.front());
  const std::string module = metaTrimmed(def, "module_name");
  std::string target_url = metaTrimmed(def, "target_page_url");
  // A target page already stored in the definition takes precedence; reports just fill a gap.
  if (target_url.empty() && !origin.empty() && !module.empty()) {
    if (auto it = targets.find(origin + "::" + module); it != targets.end() && !it->second.empty()) {
      target_url = it->second;
      // Written before the contract is extracted, so that the extraction works on a definition
      // that already carries the page.
      def.metadata.Set("target_page_url", target_url);
    }
  }
  lc::CapabilityContract contract = lc::ExtractCapabilityContract(def);
  // The contract's own page and menu text win; these two lines supply defaults where it has none.
  if (contract.target_page_url.empty()) contract.target_page_url = target_url;
  if (contract.navigation_menu_text.empty()) contract.navigation_menu_text = module;
  // Promotes a candidate to a query when its id and name classify as one and a target page is
  // known. Without a page it remains a candidate and takes the second path below.
  if (contract.contract_kind == lc::kKindCandidate &&
      classifyCapabilityType(def.robot_id, metaTrimmed(def, "name")) == "query" && !target_url.empty()) {
    contract.contract_kind = std::string(lc::kKindQuery);
    contract.key_columns = {"ID"};
    contract.query_filter_mode = "page_or_extracted";
    // A promoted query with no fields gets a single free-text "contains" filter, so the contract
    // handed to the step compiler has at least one field. Existing fields are kept as they are.
    if (contract.fields.empty()) {
      lc::ContractFieldSpec keyword;
      keyword.name = "keyword";
      keyword.label = "关键词";
      keyword.role = std::string(lc::kRoleFilter);
      keyword.control_type = std::string(lc::kControlText);
      keyword.compare_rule = std::string(lc::kCompareContains);
      contract.fields.push_back(std::move(keyword));
    }
  }
  const std::string& kind = contract.contract_kind;
  if (kind == lc::kKindQuery || kind == lc::kKindCreate || kind == lc::kKindUpdate) {
    // The stamp written further down makes recompilation a one-time step per compiler revision. A
    // definition that carries the current value is skipped; one with another value, or none, is
    // compiled again. Change the constant when compiled output must be refreshed.
    if (metaTrimmed(def, "contract_compiler_rev") == kContractCompilerRev) return std::nullopt;
    auto steps = compileStepsFromCapabilityContract(def, contract);
    if (steps.empty()) return std::nullopt;
    // The definition is moved away here, so values needed later, such as the target page, have to
    // be in locals already. Nothing below may read the old definition.
    auto rebuilt = applyEditedStepPipeline(steps, std::move(def));
    if (!rebuilt) return std::nullopt;
    Definition out = std::move(*rebuilt);
    if (!target_url.empty()) out.metadata.Set("target_page_url", target_url);
    out.metadata.Set("contract_compiler_rev", std::string(kContractCompilerRev));
    // The contract is written back with its defaults and any promotion, and its verification
    // status and parameters are copied into metadata from the same object, so the three agree.
    auto contract_value = json::ToValue(contract);
    if (!contract_value) return std::nullopt;
    out.metadata.Set("capability_contract", std::move(*contract_value));
    out.metadata.Set("verification_status", contract.verification_status);
    json::Array params;
    for (auto& p : buildParamMapsFromContract(contract)) params.push_back(std::move(p));
    out.metadata.Set("parameter_definitions", std::move(params));
    // Sealing comes after the last metadata change, because the sweep takes the content hash from
    // the sealed result.
    auto sealed = finalizeCanonicalDefinition(std::move(out));
    if (!sealed) return std::nullopt;
    return std::move(*sealed);
  }

  auto [steps, changed] =
      collapseSequentialMenuWalkSteps(buildStepPipelineFromDefinition(def), module, target_url);
  const std::string description = metaTrimmed(def, "description");
  const std::string status = metaTrimmed(def, "verification_status");
  const bool exploration = metaTrimmed(def, "source_mode") == "live_system_exploration" ||
                           !metaTrimmed(def, "recording_id").empty();
  // Unchanged steps justify a new version just for an exploration or recorded definition that has
  // no status yet. With a recording id and an empty status it goes on and is marked a candidate;
  // on the next pass the status is set, so it stops here unless its steps change.
  if (!changed && (!status.empty() || !exploration)) return std::nullopt;
  if (changed) {
    // The definition is passed without being moved, so it is still whole if the rebuild fails. In
    // that case the earlier steps stay and the metadata updates below still apply.
    if (auto rebuilt = applyEditedStepPipeline(steps, def)) def = std::move(*rebuilt);
  }
  if (!target_url.empty()) def.metadata.Set("target_page_url", target_url);
  if (status.empty()) def.metadata.Set("verification_status", std::string(lc::kStatusCandidate));
  def.metadata.Set("user_customized", true);
  // Marks descriptions that merely say an entry is opened, such as "打开订单入口", unless the name says
  // so too. The added prefix begins with "【", so a marked description no longer starts with "打开"
  // and is not marked twice.
  if (description.starts_with("打开") && description.find("入口") != std::string::npos &&
      metaTrimmed(def, "name").find("入口") == std::string::npos && !description.starts_with("【候选")) {
    def.metadata.Set("description", "【候选辅助动作·仅打开入口，待补全字段合同与复演验收】" + description);
  }
  auto sealed = finalizeCanonicalDefinition(std::move(def));
  if (!sealed) return std::nullopt;
  return std::move(*sealed);
}

}  // namespace

namespace {

// The last sweep that changed nothing, and what it ran on: another on the same store
// generation and targets would change nothing either.
struct quietSweep {
  uint64_t generation = 0;
  std::string enterprise, user;
  // Compared in addition to the generation, since targets come from the recordings store while the
  // generation is read from the definitions store.
  std::map<std::string, std::string> targets;
};

// The mutex guards the one remembered sweep, which is empty until a sweep ends quietly. A quiet
// sweep for another enterprise or user replaces it, so switching between two users costs a full
// sweep after each switch.
struct quietSweepMemo {
  std::mutex mu;
  std::optional<quietSweep> last;
};

// A function-local static gives the process a single memo, with thread-safe construction on first
// use.
quietSweepMemo& lastQuietSweep() {
  static quietSweepMemo memo;
  return memo;
}

// A match requires all four values to be equal, compared under the lock so that a concurrent
// replacement cannot be seen half written.
bool sweptQuietly(uint64_t generation, const std::string& enterprise, const std::string& user,
                  const std::map<std::string, std::string>& targets) {
  auto& memo = lastQuietSweep();
  std::lock_guard lock(memo.mu);
  return memo.last && memo.last->generation == generation && memo.last->enterprise == enterprise &&
         memo.last->user == user && memo.last->targets == targets;
}

}  // namespace

// Aligns the stored definitions and installs those that changed. True means either that something
// was installed or that listing failed; in both cases the caller's listing is not filled and the
// caller has to list again, which also brings up the error. False with a listing pointer hands
// over the entries that were read, provided there is a store.
bool catalog_internal::sweepConfiguredCapabilityContracts(Service& svc, const std::string& enterprise,
                                                          const std::string& user,
                                                          std::vector<DefinitionSyncEnvelope>* listing) {
  auto* store = svc.definitions();
  if (!store) return false;
  // Read before the listing: what the sweep sees is at least this generation.
  const uint64_t generation = store->Generation();
  std::optional<std::map<std::string, std::string>> targets;
  // The shortcut applies just when no listing is wanted, because a caller who needs the entries
  // must have them read anyway.
  if (!listing) {
    targets = resolveExplorationModuleTargetURLs(svc, enterprise, user);
    if (sweptQuietly(generation, enterprise, user, *targets)) return false;
  }
  auto listed = store->List(enterprise, user);
  // An empty catalogue ends here without loading reports and without touching the memo.
  if (!listed || listed->empty()) {
    if (listing && listed) *listing = std::move(*listed);
    return !listed;
  }
  // Reports were already resolved on the path without a listing; on the other path they are loaded
  // now that there are entries to align.
  if (!targets) targets = resolveExplorationModuleTargetURLs(svc, enterprise, user);
  const base::Timestamp at = svc.now().UTC();
  bool installed = false;
  // A refused replacement is refused again on the same entries; any other failure may not be.
  bool retry = false;
  for (const auto& envelope : *listed) {
    auto aligned = alignDefinition(envelope.definition, *targets);
    if (!aligned) continue;
    // The change goes into a copy, because the listed entries may be handed to the caller and must
    // still show what the store returned. Both hashes follow the new definition's content hash.
    DefinitionSyncEnvelope updated = envelope;
    updated.definition = std::move(*aligned);
    updated.workflow_content_hash = updated.definition.content_hash;
    updated.provider_policy_hash = updated.definition.content_hash;
    auto receipt = store->Install(updated, at);
    // A receipt with another status counts as neither an install nor a failure, so a sweep made up
    // of those can still be remembered as quiet.
    if (receipt && receipt->status == apps::marrowfin::domain::softwarerobotstore::kInstalled)
      installed = true;
    if (!receipt && !receipt.error().Is(apps::marrowfin::domain::softwarerobotstore::kVersionHashConflict))
      retry = true;
  }
  if (!installed && !retry) {
    auto& memo = lastQuietSweep();
    std::lock_guard lock(memo.mu);
    // Storing the generation read before the listing errs towards repeating work. If it was 7 and
    // a writer moved it to 8 before the listing, the memo holds 7, and the next sweep at 8 runs in
    // full.
    memo.last = quietSweep{generation, enterprise, user, std::move(*targets)};
  }
  // After an install these entries are out of date, so they are withheld.
  if (listing && !installed) *listing = std::move(*listed);
  return installed;
}

// Passing no listing makes the quiet shortcut available, so repeated calls with nothing new skip
// the definition listing. They still read the exploration reports. The result is dropped, since
// there is nobody here to list again.
void ensureConfiguredCapabilityContracts(Service& svc) {
  const Config current = svc.currentConfig();
  (void)sweepConfiguredCapabilityContracts(svc, base::TrimSpace(current.EnterpriseCode),
                                           base::TrimSpace(current.UserID), nullptr);
}

// --- grouping and noise ---

std::vector<softwareRobotApplicationGroup> groupCatalogItemsByApplication(
    const std::vector<softwareRobotShellCatalogItem>& items) {
  std::vector<softwareRobotApplicationGroup> groups;
  // Holds positions rather than pointers, because adding a group can reallocate the vector. Groups
  // keep first-seen order: items of applications b, a, b give b with two items, then a with one.
  std::map<std::string, size_t> index;
  for (const auto& item : items) {
    const std::string key = item.AppRobotID.empty() ? "app.default" : item.AppRobotID;
    // The size before the push is the position the new group will take, so the push below must
    // happen whenever the key is fresh.
    auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) {
      // The group's name, platform, origin and login page come from its first item; later items
      // just add capabilities, so item order affects what is shown.
      softwareRobotApplicationGroup g;
      g.AppRobotID = key;
      g.Name = item.AppRobotName;
      const std::string origin = item.Origins.empty() ? std::string() : base::TrimSpace(item.Origins.front());
      const std::string subject = origin.empty() ? base::TrimSpace(item.AppRobotName) : origin;
      if (!subject.empty())
        g.Description = "统一管理 " + subject + " 的登录凭证、受控浏览器会话与全部业务模块能力。";
      g.Platform = item.Platform;
      g.TargetOrigin = item.Origins.empty() ? std::string() : item.Origins.front();
      g.LoginURL = base::TrimSpace(item.StartURL);
      // Without a start URL the login page is the origin with exactly one closing slash: "host"
      // and "host//" both become "host/".
      if (g.LoginURL.empty() && !g.TargetOrigin.empty()) {
        std::string_view o = g.TargetOrigin;
        while (o.ends_with('/')) o.remove_suffix(1);
        g.LoginURL = std::string(o) + "/";
      }
      groups.push_back(std::move(g));
    }
    auto& g = groups[it->second];
    g.Capabilities.push_back(item);
    g.CapabilityCount = static_cast<int64_t>(g.Capabilities.size());
  }
  for (auto& g : groups) {
    // Kept per application, so equal module codes in two applications stay separate. The first
    // item with a code also supplies the module's name.
    std::map<std::string, size_t> modules;
    for (const auto& item : g.Capabilities) {
      const std::string key = item.ModuleCode.empty() ? "mod_general" : item.ModuleCode;
      auto [it, fresh] = modules.try_emplace(key, g.Modules.size());
      if (fresh) {
        g.Modules.push_back({.ModuleCode = key,
                             .ModuleName = item.ModuleName.empty() ? "通用业务模块" : item.ModuleName,
                             .Capabilities = {}});
      }
      g.Modules[it->second].Capabilities.push_back(item);
    }
  }
  return groups;
}

// Looks for file extensions in the name, module, start URL and target page at once. The joining
// spaces end a word, so ".pdf" at the end of the name counts even when more text follows.
bool isStaticAssetNoiseItem(const softwareRobotShellCatalogItem& item) {
  static constexpr std::string_view kExtensions[] = {".pdf", ".doc", ".docx", ".xls", ".xlsx",
                                                     ".zip", ".rar", ".png",  ".jpg"};
  const std::string text = lc::ToLowerUnicode(base::TrimSpace(
      item.Name + " " + item.ModuleName + " " + item.StartURL + " " + item.Contract.target_page_url));
  // Covers ASCII letters and digits alone. Bytes of multi-byte UTF-8 characters are not word
  // characters, so "a.pdf文件" counts as a file.
  const auto isWordChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // An extension counts only where it ends a word: "hub.docker.com" and ".docs" are not
  // files, "a.pdf?x=1" and "报表.xlsx" are.
  for (std::string_view ext : kExtensions) {
    // Searching goes on after a rejected hit: in "hub.docker.com/a.doc" the first ".doc" is
    // followed by "k", and the second ends the text and matches. For "a.docx" the ".doc" entry
    // fails on the "x", which is why ".docx" is listed too.
    for (size_t at = text.find(ext); at != std::string::npos; at = text.find(ext, at + 1)) {
      const size_t end = at + ext.size();
      if (end == text.size() || !isWordChar(text[end])) return true;
    }
  }
  return false;
}

namespace {

// Either record of verification is enough to exempt an item from the noise clean-up, here and in
// the catalogue read.
bool verified(const softwareRobotShellCatalogItem& item) {
  return item.VerificationStatus == "verified" || item.Contract.verification_status == "verified";
}

}  // namespace

// An empty application id covers all applications. The result counts successful deletions; a
// failed one is passed over and the loop goes on, so a lower number than expected does not come
// with an error.
base::Result<int64_t> cleanInvalidCandidateCapabilities(Service& svc, std::string_view app_robot_id) {
  auto* store = svc.definitions();
  if (!store) return base::Fail(kErrStoreUnavailable);
  const Config current = svc.currentConfig();
  const std::string enterprise = base::TrimSpace(current.EnterpriseCode);
  const std::string user = base::TrimSpace(current.UserID);
  auto listed = store->List(enterprise, user);
  if (!listed) return base::Fail(listed.error());
  int64_t removed = 0;
  for (const auto& envelope : *listed) {
    const auto item = catalogItemFromEnvelope(envelope);
    if (!app_robot_id.empty() && item.AppRobotID != app_robot_id) continue;
    if (verified(item) || !isStaticAssetNoiseItem(item)) continue;
    if (store->Delete(enterprise, user, item.RobotID, item.Version)) ++removed;
  }
  return removed;
}

// --- the catalogue route ---

namespace {

// The field names given to the encoder are the JSON keys clients see. Both counts are taken after
// noise has been removed, so they match the arrays beside them.
struct catalogAnswerData {
  std::string schema{};
  std::vector<softwareRobotShellCatalogItem> items{};
  int64_t count = 0;
  std::vector<softwareRobotApplicationGroup> application_robots{};
  int64_t application_count = 0;
  // Text of a failed refresh, sent along with the stored catalogue; empty when no refresh was
  // asked for or it succeeded.
  std::string sync_warning{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = catalogAnswerData;
    return json::Fields(json::Field("schema", &R::schema), json::Field("items", &R::items),
                        json::Field("count", &R::count),
                        json::Field("application_robots", &R::application_robots),
                        json::Field("application_count", &R::application_count),
                        json::Field("sync_warning", &R::sync_warning));
  }
};

struct catalogAnswer {
  int64_t code = 0;
  std::string msg{};
  catalogAnswerData data{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = catalogAnswer;
    return json::Fields(json::Field("code", &R::code), json::Field("msg", &R::msg),
                        json::Field("data", &R::data));
  }
};

// The HTTP status and the code in the body are separate: three refusals share 503 but carry 5031
// for a missing store, 5032 for a failed listing and 5033 for a failed pull with nothing stored.
// Returning void lets handlers leave with it in one statement.
void refuse(base::http::Response& rs, int status, int code, std::string msg) {
  writeJSON(rs, status, json::Object{{"code", code}, {"msg", std::move(msg)}});
}

}  // namespace

namespace {

// Accepts an encoding result directly, so an encoding error turns into a 500 before any success
// header or status is set.
void writeRecordAnswer(base::http::Response& rs, int status, base::Result<std::string> text) {
  if (!text) return refuse(rs, 500, 5000, text.error().text());
  rs.headers.Set("Content-Type", "application/json");
  rs.status = status;
  rs.body = std::move(*text);
  rs.body.push_back('\n');
}

}  // namespace

// Building the answer also changes the store, since unverified static-asset entries are deleted on
// the way. An encoding failure is returned as an empty string, which the route turns into a 500.
std::string catalog_internal::softwareRobotCatalogAnswer(Service& svc, const std::string& enterprise,
                                                         const std::string& user,
                                                         std::vector<DefinitionSyncEnvelope> listed,
                                                         std::string sync_warning) {
  auto* store = svc.definitions();
  catalogAnswer answer;
  answer.msg = "ok";
  answer.data.schema = std::string(kCatalogSchema);
  answer.data.sync_warning = std::move(sync_warning);
  for (const auto& envelope : listed) {
    auto item = catalogItemFromEnvelope(envelope);
    if (!verified(item) && isStaticAssetNoiseItem(item)) {
      // The item is left out of the answer whether or not the deletion succeeds; if it fails, a
      // later read meets the item again and retries.
      if (store) (void)store->Delete(enterprise, user, item.RobotID, item.Version);
      continue;
    }
    answer.data.items.push_back(std::move(item));
  }
  answer.data.count = static_cast<int64_t>(answer.data.items.size());
  // Grouping copies items from the filtered list, so it has to follow the loop above.
  answer.data.application_robots = groupCatalogItemsByApplication(answer.data.items);
  answer.data.application_count = static_cast<int64_t>(answer.data.application_robots.size());
  return json::Encode(answer).value_or("");
}

// Checks run from method to token to store, and nothing is read or pulled until all have passed.
// An optional pull comes before the sweep, so that pulled definitions are aligned within the same
// request.
void handleSoftwareRobotCatalog(Service& svc, base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != "GET") return refuse(rs, 405, 405, "method_not_allowed");
  if (!svc.authorized(rq)) return refuse(rs, 401, 401, "desktop_token_invalid");
  auto* store = svc.definitions();
  if (svc.storeInitError() || !store) return refuse(rs, 503, 5031, std::string(kErrStoreUnavailable));
  std::string warning;
  bool pull_failed = false;
  // Just the exact value "true" starts a pull; "1" or "TRUE" serves what is stored.
  if (base::QueryParam(rq.raw_query, "refresh") == std::optional<std::string>("true")) {
    auto [result, st] = svc.SyncSoftwareRobotCatalog(rq.context);
    if (!st) {
      // A failed pull is not yet an error: stored entries are still served, with this text as the
      // warning.
      warning = st.error().text();
      pull_failed = true;
    }
  }
  const Config current = svc.currentConfig();
  const std::string enterprise = base::TrimSpace(current.EnterpriseCode);
  const std::string user = base::TrimSpace(current.UserID);
  // The sweep's own listing answers the read when the sweep installed nothing.
  std::vector<DefinitionSyncEnvelope> listed;
  if (sweepConfiguredCapabilityContracts(svc, enterprise, user, &listed)) {
    // Reached after an install or a failed listing. Listing again picks up the new versions in the
    // first case and reports the error in the second.
    auto fresh = store->List(enterprise, user);
    if (!fresh) return refuse(rs, 503, 5032, fresh.error().text());
    listed = std::move(*fresh);
  } else if (listed.empty()) {
    // An empty result is confirmed with the store before it can lead to the refusal below.
    auto fresh = store->List(enterprise, user);
    if (!fresh) return refuse(rs, 503, 5032, fresh.error().text());
    listed = std::move(*fresh);
  }
  // With a failed pull an empty catalogue would be misleading, so it becomes an error; after a
  // successful pull, or without one, empty is a valid answer.
  if (pull_failed && listed.empty()) return refuse(rs, 503, 5033, warning);
  std::string body = softwareRobotCatalogAnswer(svc, enterprise, user, std::move(listed), std::move(warning));
  if (body.empty()) return refuse(rs, 500, 5000, "software_robot_catalog_encode_failed");
  writeRecordAnswer(rs, 200, std::move(body));
}

// --- the definition save route ---

namespace {

struct definitionSaveData {
  softwareRobotShellCatalogItem item{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return json::Fields(json::Field("item", &definitionSaveData::item));
  }
};

struct definitionSaveAnswer {
  int64_t code = 0;
  std::string msg{};
  definitionSaveData data{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = definitionSaveAnswer;
    return json::Fields(json::Field("code", &R::code), json::Field("msg", &R::msg),
                        json::Field("data", &R::data));
  }
};

// The limit is 262144 bytes inclusive: a body of that size is accepted and one byte more is
// refused.
constexpr size_t kDefinitionSaveBodyLimit = 256 * 1024;

}  // namespace

// Swaps in an edited step pipeline for one robot version and answers with the resulting catalogue
// item. Oversized or undecodable bodies give 4001 with a fixed message, while a refusal from the
// save itself gives 4002 with its own text, so clients can tell a malformed request from rejected
// steps.
void handleSoftwareRobotDefinitionSave(Service& svc, base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != "POST" && rq.method != "PUT") return refuse(rs, 405, 405, "method_not_allowed");
  if (!svc.authorized(rq)) return refuse(rs, 401, 401, "desktop_token_invalid");
  // Size is checked before decoding, so an oversized body is never parsed.
  if (rq.body_too_large || rq.body.size() > kDefinitionSaveBodyLimit) {
    return refuse(rs, 400, 4001, std::string(kErrDefinitionSaveRequestInvalid));
  }
  auto request = software_robot::DecodeRecord<softwareRobotDefinitionSaveRequest>(rq.body);
  if (!request) return refuse(rs, 400, 4001, std::string(kErrDefinitionSaveRequestInvalid));
  auto item =
      saveSoftwareRobotDefinitionSteps(svc, request->RobotID, request->RobotVersion, request->StepPipeline);
  if (!item) return refuse(rs, 400, 4002, item.error().text());
  definitionSaveAnswer answer;
  answer.msg = "ok";
  answer.data.item = std::move(*item);
  writeRecordAnswer(rs, 200, json::Encode(answer));
}

}  // namespace apps::marrowfin::adapter::coreapplication
