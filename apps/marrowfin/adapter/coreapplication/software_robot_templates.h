// Work templates: a user's saved arrangements of robot capabilities (toolkits and flows),
// kept per enterprise and user in one file, seeded from the capabilities the user may call
// and always handed out filtered to those the user may call now.
//   auto visible = listWorkTemplates(svc);
//   auto saved = saveWorkTemplateFromParams(svc, &request.Parameters.value());
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace base::http {
struct Response;
}  // namespace base::http

namespace apps::marrowfin::adapter::coreapplication {

class Service;
struct MCPToolDefinition;
struct softwareRobotRunGrantRequest;

inline constexpr std::string_view kErrWorkTemplatePayloadRequired = "work_template_payload_required";
inline constexpr std::string_view kErrWorkTemplatePayloadInvalid = "work_template_payload_invalid";
inline constexpr std::string_view kErrWorkTemplateNameRequired = "work_template_name_required";

struct WorkTemplateNode {
  std::string NodeID{}, RobotID{}, RobotName{}, AppRobotID{}, AppRobotName{}, TargetOrigin{}, ModuleName{},
      CapabilityType{};
  int64_t PositionX = 0, PositionY = 0;
  std::map<std::string, std::string> InputBindings{};
  bool RequiresConfirmation = false, PollEnabled = false;
  int64_t PollIntervalMinutes = 0;
  std::vector<std::string> OutputColumns{};
  bool operator==(const WorkTemplateNode&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = WorkTemplateNode;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("node_id", &R::NodeID), json::Field("robot_id", &R::RobotID),
        json::Field("robot_name", &R::RobotName), json::Field("app_robot_id", &R::AppRobotID),
        json::Field("app_robot_name", &R::AppRobotName), json::Field("target_origin", &R::TargetOrigin),
        json::Field("module_name", &R::ModuleName), json::Field("capability_type", &R::CapabilityType),
        json::Field("position_x", &R::PositionX), json::Field("position_y", &R::PositionY),
        json::Field("input_bindings", &R::InputBindings, o),
        json::Field("requires_confirmation", &R::RequiresConfirmation),
        json::Field("poll_enabled", &R::PollEnabled, o),
        json::Field("poll_interval_minutes", &R::PollIntervalMinutes, o),
        json::Field("output_columns", &R::OutputColumns, o));
  }
};
BASE_JSON_RECORD_CODEC(WorkTemplateNode);

struct WorkTemplateEdge {
  std::string EdgeID{}, SourceNodeID{}, TargetNodeID{};
  std::map<std::string, std::string> FieldMapping{};
  bool operator==(const WorkTemplateEdge&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = WorkTemplateEdge;
    return json::Fields(json::Field("edge_id", &R::EdgeID), json::Field("source_node_id", &R::SourceNodeID),
                        json::Field("target_node_id", &R::TargetNodeID),
                        json::Field("field_mapping", &R::FieldMapping, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(WorkTemplateEdge);

struct WorkTemplate {
  std::string TemplateID{}, Name{}, Description{}, TemplateKind{};
  // Absent lists are written null; readers take null as empty.
  base::json::Nullable<std::vector<WorkTemplateNode>> Nodes{};
  base::json::Nullable<std::vector<WorkTemplateEdge>> Edges{};
  bool WatchEnabled = false;
  int64_t WatchIntervalMinutes = 0;
  std::string LastWatchAt{};
  int64_t LastNewCount = 0;
  std::string UpdatedAt{};
  bool operator==(const WorkTemplate& o) const {
    return TemplateID == o.TemplateID && Name == o.Name && Description == o.Description &&
           TemplateKind == o.TemplateKind && Nodes.items() == o.Nodes.items() &&
           Edges.items() == o.Edges.items() && WatchEnabled == o.WatchEnabled &&
           WatchIntervalMinutes == o.WatchIntervalMinutes && LastWatchAt == o.LastWatchAt &&
           LastNewCount == o.LastNewCount && UpdatedAt == o.UpdatedAt;
  }
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = WorkTemplate;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("template_id", &R::TemplateID), json::Field("name", &R::Name),
                        json::Field("description", &R::Description, o),
                        json::Field("template_kind", &R::TemplateKind), json::Field("nodes", &R::Nodes),
                        json::Field("edges", &R::Edges), json::Field("watch_enabled", &R::WatchEnabled),
                        json::Field("watch_interval_minutes", &R::WatchIntervalMinutes),
                        json::Field("last_watch_at", &R::LastWatchAt, o),
                        json::Field("last_new_count", &R::LastNewCount, o),
                        json::Field("updated_at", &R::UpdatedAt));
  }
};
BASE_JSON_RECORD_CODEC(WorkTemplate);

// Codecs, compiled in the codec unit. The file form is two-space indented.
[[nodiscard]] base::Result<std::string> encodeWorkTemplateFile(const std::vector<WorkTemplate>& list);
[[nodiscard]] base::Result<std::vector<WorkTemplate>> decodeWorkTemplateFile(std::string_view text);
[[nodiscard]] base::Result<WorkTemplate> decodeWorkTemplate(std::string_view text);
[[nodiscard]] base::Result<base::json::Value> workTemplateValue(const WorkTemplate& t);
[[nodiscard]] base::Result<base::json::Value> workTemplatesValue(const std::vector<WorkTemplate>& list);

// The visible list: the stored list (seeded when there is none) filtered to what the user
// may call now. Empty, and the file untouched, when the user may call nothing.
std::vector<WorkTemplate> listWorkTemplates(Service& svc);
// A template sent under "template" or as the parameters themselves, merged by id and written.
[[nodiscard]] base::Result<WorkTemplate> saveWorkTemplateFromParams(Service& svc,
                                                                    const base::json::Object* params);
// Removes every stored template with the id; the visible list after it.
std::vector<WorkTemplate> deleteWorkTemplate(Service& svc, std::string_view template_id);
// Writes the whole stored list (atomic replace, 0600, folders 0700).
[[nodiscard]] base::Status saveWorkTemplates(Service& svc, const std::vector<WorkTemplate>& list);
std::vector<WorkTemplate> filterWorkTemplatesByPermittedTools(Service& svc, std::vector<WorkTemplate> list);
std::vector<WorkTemplate> buildDefaultWorkTemplates(Service& svc);
std::vector<WorkTemplateNode> makeTemplateNodesFromTools(const std::vector<MCPToolDefinition>& tools);

// The same steps on a given tool list, for the tick and the tests.
std::vector<WorkTemplate> filterWorkTemplatesByTools(const std::vector<MCPToolDefinition>& tools,
                                                     std::vector<WorkTemplate> list);
std::vector<WorkTemplate> buildDefaultWorkTemplatesFrom(const std::vector<MCPToolDefinition>& tools,
                                                        std::string_view built_at);

// The stored list under the template file's lock; change writes it when it returns true.
// The list's write status is the result (a seeding write failure is not one).
[[nodiscard]] base::Status updateStoredWorkTemplates(
    Service& svc, const std::function<bool(std::vector<WorkTemplate>&)>& change);

// Answers "save_work_template", "list_work_templates" and "delete_work_template"; false for
// any other action.
bool answerWorkTemplateAction(Service& svc, const softwareRobotRunGrantRequest& req,
                              base::http::Response& rs);

}  // namespace apps::marrowfin::adapter::coreapplication
