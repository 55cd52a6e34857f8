// The template watch's state and rules: one state file per watched template (its baseline
// and the keys found since), the watch configuration, records read from a capability call
// result, a record's key, the binding expressions of nodes, and one record mapped onto the
// next node's parameters.
//   auto key = computeWatchRecordKey(record, item.Contract.key_columns);
//   auto params = resolveDownstreamMappedParameters(record, node, item, now_unix);
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/marrowfin/adapter/coreapplication/software_robot_templates.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/lock_map.h"

namespace software_robot {
struct DefinitionSyncEnvelope;
}

namespace apps::marrowfin::adapter::coreapplication {

class Service;
struct softwareRobotShellCatalogItem;
struct softwareRobotRunGrantRequest;

inline constexpr std::string_view kErrTemplateWatchParamsRequired = "template_watch_params_required";
inline constexpr std::string_view kErrTemplateIDRequired = "template_id_required";
inline constexpr std::string_view kErrWorkTemplateNotFound = "work_template_not_found";
inline constexpr std::string_view kErrWorkTemplateNodesEmpty = "work_template_nodes_empty";
// Another tick of the same template is running; this one calls nothing.
inline constexpr std::string_view kErrTemplateWatchTickInProgress = "template_watch_tick_in_progress";

struct TemplateWatchState {
  std::string TemplateID{};
  bool Initialized = false;
  std::vector<std::string> SeenRowKeys{};
  std::string UpdatedAt{};
  bool operator==(const TemplateWatchState&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = TemplateWatchState;
    return json::Fields(
        json::Field("template_id", &R::TemplateID), json::Field("initialized", &R::Initialized),
        json::Field("seen_row_keys", &R::SeenRowKeys), json::Field("updated_at", &R::UpdatedAt));
  }
};
BASE_JSON_RECORD_CODEC(TemplateWatchState);

[[nodiscard]] base::Result<std::string> encodeTemplateWatchState(const TemplateWatchState& s);
[[nodiscard]] base::Result<TemplateWatchState> decodeTemplateWatchState(std::string_view text);

std::string templateWatchStateFilePath(const Service& svc, std::string_view template_id);
// Never fails: a missing or unreadable state is an uninitialised one of that id.
TemplateWatchState loadTemplateWatchState(const Service& svc, std::string_view template_id);
// Stamps "updated_at" and writes the file (atomic replace, 0600, folders 0700).
[[nodiscard]] base::Status saveTemplateWatchState(const Service& svc, TemplateWatchState* state);
// Held across a load-change-save cycle of one state file.
[[nodiscard]] base::KeyLock lockTemplateWatchState(const Service& svc, std::string_view template_id);

struct configuredTemplateWatch {
  WorkTemplate Template;
  std::vector<WorkTemplate> Templates;
};
[[nodiscard]] base::Result<configuredTemplateWatch> configureTemplateWatch(Service& svc,
                                                                           const base::json::Object* params);

// The text of a record value: strings as they stand, numbers and booleans as their display
// text, objects and arrays as their compact JSON text; null has none. Trimmed.
std::string watchRecordValueText(const base::json::Value& value);

struct queryRecords {
  std::vector<base::json::Object> Records;
  std::vector<std::string> Columns;
};
queryRecords extractQueryRecordsFromCallResult(const base::json::Object& result);
std::string computeWatchRecordKey(const base::json::Object& record,
                                  const std::vector<std::string>& key_columns);
// The column an expression refers to, and whether it is a column reference at all.
std::pair<std::string, bool> parseUpstreamColumnBinding(std::string_view expression);
std::map<std::string, std::string> resolveDownstreamMappedParameters(
    const base::json::Object& record, const WorkTemplateNode& node, const softwareRobotShellCatalogItem& item,
    int64_t now_unix_seconds);

// Answers "configure_template_watch" (400/4002 on failure); false for any other action.
bool answerTemplateWatchConfigure(Service& svc, const softwareRobotRunGrantRequest& req,
                                  base::http::Response& rs);

// One tick: the answer map (also on an upstream call failure, that call's result map) and
// the error, if any.
struct templateWatchTickOutcome {
  base::json::Object answer;
  std::optional<base::Error> error;
};
templateWatchTickOutcome runTemplateWatchTick(Service& svc, const base::Context& ctx,
                                              const softwareRobotRunGrantRequest& req);
struct templateWatchTickOptions {
  bool ForceTriggerLatest = false;
  bool ShowBrowser = false;
};
// The tick after its template was found visible, over the user's definitions as listed after
// that: a robot uninstalled in between is missing from the listing, and the tick answers
// "upstream_capability_not_found:<id>" or "downstream_capability_not_found:<id>".
templateWatchTickOutcome runTemplateWatchTickOver(
    Service& svc, const base::Context& ctx, const WorkTemplate& tpl,
    const std::vector<software_robot::DefinitionSyncEnvelope>& listed,
    const templateWatchTickOptions& options);
// The per-identity, per-template tick lock, taken without waiting.
[[nodiscard]] base::KeyLock tryLockTemplateWatchTick(const Service& svc, std::string_view template_id);
// Answers "run_template_watch_tick" (409/4095 with the result map on failure); false for any
// other action.
bool answerTemplateWatchTick(Service& svc, const base::Context& ctx, const softwareRobotRunGrantRequest& req,
                             base::http::Response& rs);

}  // namespace apps::marrowfin::adapter::coreapplication
