// Work templates: the stored list and its seeding, upgrade and repair, the filter by the
// tools the user may call, the default build, save, delete and the three list actions.
#include "apps/marrowfin/adapter/coreapplication/software_robot_templates.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "apps/marrowfin/domain/statefile/statefile.h"
#include "base/http/server.h"
#include "base/json/writer.h"
#include "base/lock_map.h"
#include "base/text.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;
namespace fs = std::filesystem;
namespace statefile = apps::marrowfin::domain::statefile;

namespace {

constexpr std::string_view kTenantToolkit = "tpl_tenant_daily_ops";
constexpr std::string_view kTenantFlow = "tpl_tenant_open_and_verify_flow";
constexpr std::string_view kIoTToolkit = "tpl_iot_device_product_ops";
// Built-in templates that loading forces back to plain toolkit shape. The tenant flow's ID is
// absent on purpose: its kind and edges have to survive a load.
constexpr std::string_view kRepairedIDs[] = {kTenantToolkit, kIoTToolkit, "tpl_org_account_role_ops",
                                             "tpl_protocol_enterprise_access",
                                             "tpl_platform_project_overview"};

// The views point at string literals, which live for the whole program, so rows can be constexpr
// and passed around freely.
struct defaultRow {
  std::string_view id, name, description;
};
// In the order the defaults are built; the tenant flow follows the tenant toolkit.
constexpr defaultRow kDefaultRows[] = {
    {kTenantToolkit, "租户日常运营（查 / 增 / 改）",
     "租户管理常用能力组合：查询租户列表、新建租户与编辑租户"},
    {kIoTToolkit, "IoT 产品与设备巡检模板", "产品基础数据、产品库、设备管理、匿名网关与 IoT 场景查询"},
    {"tpl_org_account_role_ops", "组织、账号与角色核查模板",
     "单位管理、后台账号、角色管理与个体用户常用查询"},
    {"tpl_protocol_enterprise_access", "协议库与企业接入巡检模板", "协议库、协议接入与企业接入状态查询"},
    {"tpl_platform_project_overview", "平台概览与项目管理模板", "平台概览指标与项目管理查询"},
};
// Held apart from kDefaultRows because that table is indexed by group number; a row inserted there
// would shift the groups after it.
constexpr defaultRow kTenantFlowRow = {kTenantFlow, "租户开通与回读核验流程",
                                       "查询租户列表 → 人工确认新建租户 → 自动回读核验开通结果"};

// One lock per template file: every read-change-write cycle of one user's list runs under
// it, so two changes never lose one another.
base::LockMap<>& templateFileLocks() {
  // Built once on the first call, which C++ makes thread safe. The key is the path string, so
  // callers all take the path from workTemplatesFilePath.
  static base::LockMap<> locks;
  return locks;
}

// Plain byte search, which is enough for UTF-8 words and needs no decoding.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

std::string nowText(const Service& svc) { return svc.now().UTC().FormatRFC3339().value_or(""); }

// A failed listing looks the same as a user with no tools: both give an empty vector, and callers
// then build or show nothing.
std::vector<MCPToolDefinition> visibleTools(Service& svc) {
  auto listed = listMCPTools(svc, "", false);
  if (!listed) return {};
  return std::move(listed->Tools);
}

// "<name>.corrupt-<UTC time>", with a counter when that name is taken.
base::Status setAside(const Service& svc, const fs::path& path) {
  std::string stamp = svc.now().UTC().FormatRFC3339().value_or("unknown");
  // Colons are not allowed in Windows file names, so a time such as T03:04:05Z becomes T03-04-05Z.
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  fs::path target = path.string() + ".corrupt-" + stamp;
  std::error_code ec;
  // The first clash yields the suffix "-2". If the exists check itself fails it returns false and
  // ends the loop, leaving the rename to report the error.
  for (int i = 2; fs::exists(target, ec) && i < 1000; ++i) {
    target = path.string() + ".corrupt-" + stamp + "-" + std::to_string(i);
  }
  fs::rename(path, target, ec);
  if (ec) return base::Fail(ec.message());
  return {};
}

// Encodes before touching the file, so an encoding failure leaves the stored list as it was.
// Callers hold the file's lock.
base::Status writeList(const fs::path& path, const std::vector<WorkTemplate>& list) {
  auto bytes = encodeWorkTemplateFile(list);
  if (!bytes) return base::Fail(bytes.error());
  auto written = statefile::Write(path, *bytes);
  if (!written) return base::Fail(written.error().error);
  return {};
}

struct storedList {
  std::vector<WorkTemplate> list;
  // Set when the file could not be set aside: it must not be overwritten.
  std::optional<base::Error> blocked;
};

// The stored list; needs the file's lock.
storedList loadStoredLocked(Service& svc, const fs::path& path, const std::vector<MCPToolDefinition>& tools) {
  // Runs in three stages: read or seed, upgrade an old two-entry list, then repair built-in
  // toolkits. The first two return early when they supply the list, since a fresh build needs no
  // repair.
  storedList out;
  auto bytes = statefile::Read(path);
  bool usable = false;
  // Two layers are tested here: the read may fail, or succeed with no content. A missing or empty
  // file falls through to seeding without being set aside.
  if (bytes && *bytes && !(*bytes)->empty()) {
    if (auto decoded = decodeWorkTemplateFile(**bytes)) {
      out.list = std::move(*decoded);
      // A file that decodes to an empty list counts as unusable too, and is seeded again with the
      // defaults.
      usable = !out.list.empty();
    } else if (auto st = setAside(svc, path); !st) {
      // The undecodable file is still in place. With blocked set, the caller gets defaults in
      // memory while the write below and the one in updateStoredWorkTemplates are held back.
      out.blocked = st.error();
    }
  } else if (!bytes) {
    // Unreadable, not missing: keep it for whoever can read it.
    if (auto st = setAside(svc, path); !st) out.blocked = st.error();
  }
  if (!usable) {
    // Seeds from the tools of the current user. With no tools the build is empty and no file is
    // written, so a later load with tools can still seed.
    out.list = buildDefaultWorkTemplatesFrom(tools, nowText(svc));
    if (!out.list.empty() && !out.blocked) (void)writeList(path, out.list);
    return out;
  }
  // Recognises a list of exactly these two toolkits in this order. It is replaced only when the
  // current tools build more than two templates, for example tenant toolkit, tenant flow and IoT
  // toolkit; otherwise the stored pair stays.
  if (out.list.size() == 2 && out.list[0].TemplateID == kTenantToolkit &&
      out.list[1].TemplateID == kIoTToolkit) {
    auto defaults = buildDefaultWorkTemplatesFrom(tools, nowText(svc));
    if (defaults.size() > 2) {
      (void)writeList(path, defaults);
      out.list = std::move(defaults);
      return out;
    }
  }
  bool repaired = false;
  for (auto& t : out.list) {
    const bool fixed_id =
        std::find(std::begin(kRepairedIDs), std::end(kRepairedIDs), t.TemplateID) != std::end(kRepairedIDs);
    // Leaves templates with other IDs alone, and built-in ones already in toolkit shape. One
    // stored as a toolkit but still carrying an edge is repaired.
    if (!fixed_id || (t.TemplateKind != "flow" && !t.WatchEnabled && t.Edges.empty())) continue;
    t.TemplateKind = "toolkit";
    t.WatchEnabled = false;
    t.WatchIntervalMinutes = 0;
    t.LastWatchAt.clear();
    t.Edges = std::vector<WorkTemplateEdge>{};
    repaired = true;
  }
  // The repaired list is returned whatever the write does; if the write fails, the next load finds
  // the same state and repairs it again.
  if (repaired) (void)writeList(path, out.list);
  return out;
}

// Sort key that puts reading before changing and deleting; an unknown type ranks last.
int typeRank(std::string_view type) {
  if (type == "query") return 0;
  if (type == "create") return 1;
  if (type == "update") return 2;
  if (type == "delete") return 3;
  return 4;
}

// Fills only the identity and the time; kind, nodes and edges are left to the caller.
WorkTemplate templateOf(const defaultRow& row, std::string_view built_at) {
  WorkTemplate t;
  t.TemplateID = std::string(row.id);
  t.Name = std::string(row.name);
  t.Description = std::string(row.description);
  t.UpdatedAt = std::string(built_at);
  return t;
}

// The HTTP status and the code in the body are separate values, such as 400 with 4002.
void answer(base::http::Response& rs, int status, int code, std::string msg) {
  writeJSON(rs, status, json::Object{{"code", code}, {"msg", std::move(msg)}});
}

// An encoding failure becomes an empty array, so clients still receive an array.
json::Value listValue(const std::vector<WorkTemplate>& list) {
  auto v = workTemplatesValue(list);
  return v ? std::move(*v) : json::Value(json::Array{});
}

json::Object listData(const std::vector<WorkTemplate>& list) {
  json::Value v = listValue(list);
  return json::Object{{"templates", v}, {"items", v}};
}

void answerOK(base::http::Response& rs, json::Object data) {
  writeJSON(rs, 200, json::Object{{"code", 0}, {"msg", "ok"}, {"data", std::move(data)}});
}

}  // namespace

std::vector<WorkTemplateNode> makeTemplateNodesFromTools(const std::vector<MCPToolDefinition>& tools) {
  // Sorting pointers avoids copying whole tool definitions; they stay valid because tools outlives
  // this call.
  std::vector<const MCPToolDefinition*> sorted;
  for (const auto& t : tools) sorted.push_back(&t);
  // Stable, so tools of one type keep their listed order: delete, query A, create, query B becomes
  // query A, query B, create, delete.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return typeRank(a->Annotations.XRobotNamespace.CapabilityType) <
           typeRank(b->Annotations.XRobotNamespace.CapabilityType);
  });
  std::vector<WorkTemplateNode> nodes;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const auto& ns = sorted[i]->Annotations.XRobotNamespace;
    WorkTemplateNode n;
    // Numbered after sorting, from 1, so IDs follow the order on screen.
    n.NodeID = "node_" + std::to_string(i + 1);
    n.RobotID = sorted[i]->Name;
    n.RobotName = ns.CapabilityName;
    n.AppRobotID = ns.AppRobotID;
    n.AppRobotName = ns.AppRobotName;
    n.TargetOrigin = ns.TargetOrigin;
    n.ModuleName = ns.ModuleName;
    n.CapabilityType = ns.CapabilityType;
    // Lays the nodes out in one row: x is 60, 300, 540 and so on.
    n.PositionX = 60 + 240 * static_cast<int64_t>(i);
    n.PositionY = 90;
    n.RequiresConfirmation = ns.HasSideEffect;
    nodes.push_back(std::move(n));
  }
  return nodes;
}

std::vector<WorkTemplate> buildDefaultWorkTemplatesFrom(const std::vector<MCPToolDefinition>& tools,
                                                        std::string_view built_at) {
  // One bucket per row of kDefaultRows, with the same index; the two sizes must change together.
  std::vector<MCPToolDefinition> groups[5];
  for (const auto& t : tools) {
    const std::string& module = t.Annotations.XRobotNamespace.ModuleName;
    // Tools that match none of the words below land in the last group. The tests run in order and
    // the first match wins, so a tool in a device module whose title mentions 租户 goes to group 0.
    size_t g = 4;
    if (containsAny(module, {"租户"}) || containsAny(t.Title, {"租户"}))
      g = 0;
    else if (containsAny(module, {"产品", "设备", "网关", "场景"}))
      g = 1;
    else if (containsAny(module, {"单位", "账号", "角色", "个体"}))
      g = 2;
    else if (containsAny(module, {"协议", "企业接入"}))
      g = 3;
    groups[g].push_back(t);
  }
  std::vector<WorkTemplate> out;
  for (size_t g = 0; g < 5; ++g) {
    if (groups[g].empty()) continue;
    WorkTemplate t = templateOf(kDefaultRows[g], built_at);
    t.TemplateKind = "toolkit";
    t.Nodes = makeTemplateNodesFromTools(groups[g]);
    t.Edges = std::vector<WorkTemplateEdge>{};
    // Taken before t is moved into out, because the flow below is built from these nodes.
    const auto nodes = t.Nodes.items();
    out.push_back(std::move(t));
    if (g != 0) continue;
    auto query =
        std::find_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.CapabilityType == "query"; });
    auto create =
        std::find_if(nodes.begin(), nodes.end(), [](const auto& n) { return n.CapabilityType == "create"; });
    // The flow needs both a query and a create tool; without either, the tenant toolkit stands
    // alone.
    if (query == nodes.end() || create == nodes.end()) continue;
    WorkTemplate flow = templateOf(kTenantFlowRow, built_at);
    flow.TemplateKind = "flow";
    // The same query tool appears twice: once before the create step and once after it to read the
    // result back.
    std::vector<WorkTemplateNode> fnodes = {*query, *create, *query};
    for (size_t i = 0; i < 3; ++i) {
      // The copies carry their toolkit IDs. With two queries and one create these would be node_1,
      // node_3, node_1, which repeats an ID and does not fit the edges below, so they become
      // node_1 to node_3.
      fnodes[i].NodeID = "node_" + std::to_string(i + 1);
      fnodes[i].PositionX = 60 + 240 * static_cast<int64_t>(i);
      fnodes[i].PositionY = 90;
    }
    fnodes[2].InputBindings.clear();
    flow.Nodes = std::move(fnodes);
    flow.Edges = std::vector<WorkTemplateEdge>{
        {.EdgeID = "edge_1_2", .SourceNodeID = "node_1", .TargetNodeID = "node_2"},
        {.EdgeID = "edge_2_3", .SourceNodeID = "node_2", .TargetNodeID = "node_3"}};
    out.push_back(std::move(flow));
  }
  return out;
}

std::vector<WorkTemplate> buildDefaultWorkTemplates(Service& svc) {
  return buildDefaultWorkTemplatesFrom(visibleTools(svc), nowText(svc));
}

std::vector<WorkTemplate> filterWorkTemplatesByTools(const std::vector<MCPToolDefinition>& tools,
                                                     std::vector<WorkTemplate> list) {
  std::set<std::string, std::less<>> names;
  // Node RobotID is compared with the tool Name, matching how makeTemplateNodesFromTools fills it.
  for (const auto& t : tools) names.insert(t.Name);
  std::vector<WorkTemplate> out;
  if (names.empty()) return out;
  for (auto& t : list) {
    // Edges alone make a template a flow here, whatever its kind says.
    const bool flow = t.TemplateKind == "flow" || !t.Edges.empty();
    std::vector<WorkTemplateNode> kept;
    for (const auto& n : t.Nodes) {
      if (names.contains(n.RobotID)) kept.push_back(n);
    }
    // A toolkit may shrink, but a flow is all or nothing, since dropping a step would leave edges
    // pointing at a missing node. With two of three tools permitted, a toolkit shows two nodes and
    // a flow is hidden.
    if (kept.empty() || (flow && kept.size() != t.Nodes.size())) continue;
    const bool present = t.Nodes.present();
    t.Nodes = std::move(kept);
    if (!present) t.Nodes.set_present();
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<WorkTemplate> filterWorkTemplatesByPermittedTools(Service& svc, std::vector<WorkTemplate> list) {
  return filterWorkTemplatesByTools(visibleTools(svc), std::move(list));
}

// Replaces the whole stored list without loading it. To change one entry, use
// updateStoredWorkTemplates, which reads and writes under a single lock.
base::Status saveWorkTemplates(Service& svc, const std::vector<WorkTemplate>& list) {
  const fs::path path = workTemplatesFilePath(svc);
  auto lock = templateFileLocks().Lock(path.string());
  return writeList(path, list);
}

base::Status updateStoredWorkTemplates(Service& svc,
                                       const std::function<bool(std::vector<WorkTemplate>&)>& change) {
  // Fetched before the lock is taken, so other requests for this file do not wait on the tool
  // listing.
  const auto tools = visibleTools(svc);
  const fs::path path = workTemplatesFilePath(svc);
  auto lock = templateFileLocks().Lock(path.string());
  auto stored = loadStoredLocked(svc, path, tools);
  // The callback sees the full unfiltered list and runs with the lock held, so it should not call
  // functions here that take the same lock. Returning false skips the write and still counts as
  // success.
  if (!change(stored.list)) return {};
  // Writing now would overwrite the file that could not be set aside, so the change is refused
  // with that error.
  if (stored.blocked) return base::Fail(*stored.blocked);
  return writeList(path, stored.list);
}

std::vector<WorkTemplate> listWorkTemplates(Service& svc) {
  const auto tools = visibleTools(svc);
  // Returns before touching the file, so a user without tools does not trigger seeding.
  if (tools.empty()) return {};
  const fs::path path = workTemplatesFilePath(svc);
  std::vector<WorkTemplate> list;
  {
    // The inner scope releases the lock before filtering, which works on a private copy.
    auto lock = templateFileLocks().Lock(path.string());
    list = loadStoredLocked(svc, path, tools).list;
  }
  // Filtering shapes only the result; the stored file keeps templates the user cannot currently
  // run.
  return filterWorkTemplatesByTools(tools, std::move(list));
}

base::Result<WorkTemplate> saveWorkTemplateFromParams(Service& svc, const json::Object* params) {
  if (!params) return base::Fail(kErrWorkTemplatePayloadRequired);
  // Starts as a failure so that an absent or null "template" falls through to the next form, where
  // the parameters themselves are read as the template.
  base::Result<std::string> payload = base::Fail(kErrWorkTemplatePayloadInvalid);
  if (const json::Value* t = params->Find("template"); t && !t->IsNull()) payload = json::Write(*t);
  if (!payload || payload->empty() || *payload == "null") payload = json::Write(json::Value(*params));
  if (!payload) return base::Fail(kErrWorkTemplatePayloadInvalid);
  auto decoded = decodeWorkTemplate(*payload);
  if (!decoded) return base::Fail(decoded.error());
  WorkTemplate t = std::move(*decoded);
  t.Name = base::TrimSpace(t.Name);
  if (t.Name.empty()) return base::Fail(kErrWorkTemplateNameRequired);
  // The ID is the current time in milliseconds: 1,500,000,000 ns gives tpl_1500.
  if (base::IsBlank(t.TemplateID)) t.TemplateID = "tpl_" + std::to_string(svc.now().UnixNanos() / 1000000);
  // A kind sent by the client is kept; only an empty one is inferred from the edges.
  if (t.TemplateKind.empty()) t.TemplateKind = t.Edges.empty() ? "toolkit" : "flow";
  // Toolkits have no schedule, so watch and per-node polling settings from the client are cleared.
  if (t.TemplateKind == "toolkit") {
    t.WatchEnabled = false;
    t.WatchIntervalMinutes = 0;
    for (auto& n : t.Nodes) {
      n.PollEnabled = false;
      n.PollIntervalMinutes = 0;
    }
  } else {
    // The first node with polling on and a positive interval sets the interval for the whole
    // template. For nodes with intervals 0, 15 and 5, all polling, the result is 15. With no such
    // node, a watch the client enabled keeps its own interval.
    auto polled = std::find_if(t.Nodes.begin(), t.Nodes.end(),
                               [](const auto& n) { return n.PollEnabled && n.PollIntervalMinutes > 0; });
    if (polled != t.Nodes.end()) {
      t.WatchEnabled = true;
      t.WatchIntervalMinutes = polled->PollIntervalMinutes;
    } else if (!t.WatchEnabled) {
      t.WatchIntervalMinutes = 0;
    }
  }
  // Overrides any time sent by the client.
  t.UpdatedAt = nowText(svc);
  auto st = updateStoredWorkTemplates(svc, [&](std::vector<WorkTemplate>& list) {
    // An existing ID is replaced in place and keeps its position; a new template goes to the
    // front.
    auto same =
        std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.TemplateID == t.TemplateID; });
    if (same != list.end())
      *same = t;
    else
      list.insert(list.begin(), t);
    return true;
  });
  if (!st) return base::Fail(st.error());
  return t;
}

std::vector<WorkTemplate> deleteWorkTemplate(Service& svc, std::string_view template_id) {
  // An empty ID deletes nothing and just returns the current list.
  if (template_id.empty()) return listWorkTemplates(svc);
  (void)updateStoredWorkTemplates(svc, [&](std::vector<WorkTemplate>& list) {
    std::erase_if(list, [&](const auto& t) { return t.TemplateID == template_id; });
    return true;
  });
  // Loaded afresh rather than taken from the edited list, so the reply shows what the store now
  // holds, filtered by the user's tools.
  return listWorkTemplates(svc);
}

bool answerWorkTemplateAction(Service& svc, const softwareRobotRunGrantRequest& req,
                              base::http::Response& rs) {
  const std::string action = base::TrimSpace(req.Action);
  if (action == "list_work_templates") {
    answerOK(rs, listData(listWorkTemplates(svc)));
    return true;
  }
  if (action == "save_work_template") {
    // Missing parameters are passed as null, which the save turns into its payload-required error
    // and a 400 reply.
    auto saved = saveWorkTemplateFromParams(svc, req.Parameters ? &*req.Parameters : nullptr);
    if (!saved) {
      answer(rs, 400, 4002, saved.error().text());
      return true;
    }
    // Loaded after the save, so it reflects the new entry, but it is filtered by tools; the saved
    // template is therefore also returned separately below.
    json::Object data = listData(listWorkTemplates(svc));
    auto v = workTemplateValue(*saved);
    json::Value tv = v ? std::move(*v) : json::Value();
    data.Set("template", tv);
    data.Set("saved", tv);
    answerOK(rs, std::move(data));
    return true;
  }
  if (action == "delete_work_template") {
    // Stays empty when template_id is missing or not a string, which makes the call below a plain
    // listing.
    std::string id;
    if (req.Parameters) {
      if (const std::string* s = req.Parameters->FindString("template_id")) id = base::TrimSpace(*s);
    }
    answerOK(rs, listData(deleteWorkTemplate(svc, id)));
    return true;
  }
  // No response has been written at this point; false tells the caller that the action is not one
  // of these three.
  return false;
}

}  // namespace apps::marrowfin::adapter::coreapplication
