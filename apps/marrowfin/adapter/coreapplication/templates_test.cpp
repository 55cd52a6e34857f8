// Work templates: the default build and the filter on tool lists, and the stored list of a
// real service with verified, permitted robots: seeding, upgrade, repair, save, delete, a
// damaged file kept aside, and concurrent saves losing nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "apps/marrowfin/adapter/coreapplication/templates_testing.h"
#include "base/file.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;
using testing::TemplateTool;

std::vector<std::string> tplIDsOf(const std::vector<WorkTemplate>& list) {
  std::vector<std::string> ids;
  for (const auto& t : list) ids.push_back(t.TemplateID);
  return ids;
}

std::vector<std::string> tplRobotsOf(const WorkTemplate& t) {
  std::vector<std::string> ids;
  for (const auto& n : t.Nodes) ids.push_back(n.RobotID);
  return ids;
}

TEST(WorkTemplates, DefaultBuildGroupsAndTheTenantFlow) {
  struct Row {
    std::string name;
    std::vector<MCPToolDefinition> tools;
    std::vector<std::string> ids;
  };
  const std::vector<Row> rows = {
      {"nothing visible", {}, {}},
      {"one product tool", {TemplateTool("p_query", "产品管理", "query")}, {"tpl_iot_device_product_ops"}},
      {"title wins over module",
       {TemplateTool("t_query", "产品管理", "query", "租户列表")},
       {"tpl_tenant_daily_ops"}},
      {"tenant without create", {TemplateTool("t_query", "租户管理", "query")}, {"tpl_tenant_daily_ops"}},
      {"every group",
       {TemplateTool("o_query", "概览", "query"), TemplateTool("x_query", "协议库", "query"),
        TemplateTool("a_query", "后台账号", "query"), TemplateTool("g_query", "匿名网关", "query"),
        TemplateTool("t_create", "租户管理", "create"), TemplateTool("t_query", "租户管理", "query")},
       {"tpl_tenant_daily_ops", "tpl_tenant_open_and_verify_flow", "tpl_iot_device_product_ops",
        "tpl_org_account_role_ops", "tpl_protocol_enterprise_access", "tpl_platform_project_overview"}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(tplIDsOf(buildDefaultWorkTemplatesFrom(r.tools, "2026-01-01T00:00:00Z")), r.ids) << r.name;
  }

  const auto built = buildDefaultWorkTemplatesFrom(
      {TemplateTool("t_other", "租户管理", "workflow"), TemplateTool("t_delete", "租户管理", "delete"),
       TemplateTool("t_create", "租户管理", "create", "", true),
       TemplateTool("t_query2", "租户管理", "query"), TemplateTool("t_update", "租户管理", "update"),
       TemplateTool("t_query", "租户管理", "query")},
      "2026-01-01T00:00:00Z");
  ASSERT_EQ(built.size(), 2u);
  const auto& kit = built[0];
  EXPECT_EQ(kit.TemplateKind, "toolkit");
  EXPECT_EQ(tplRobotsOf(kit),
            (std::vector<std::string>{"t_query2", "t_query", "t_create", "t_update", "t_delete", "t_other"}));
  EXPECT_EQ(kit.Nodes[2].NodeID, "node_3");
  EXPECT_EQ(kit.Nodes[2].PositionX, 540);
  EXPECT_EQ(kit.Nodes[2].PositionY, 90);
  EXPECT_TRUE(kit.Nodes[2].RequiresConfirmation) << "a side effect asks for confirmation";
  EXPECT_FALSE(kit.Nodes[0].RequiresConfirmation);
  EXPECT_EQ(kit.Nodes[0].RobotName, "t_query2-能力");
  EXPECT_EQ(kit.UpdatedAt, "2026-01-01T00:00:00Z");
  const auto& flow = built[1];
  EXPECT_EQ(flow.TemplateKind, "flow");
  EXPECT_EQ(tplRobotsOf(flow), (std::vector<std::string>{"t_query2", "t_create", "t_query2"}));
  EXPECT_EQ(flow.Nodes[2].NodeID, "node_3");
  EXPECT_EQ(flow.Nodes[1].PositionX, 300);
  ASSERT_EQ(flow.Edges.size(), 2u);
  EXPECT_EQ(flow.Edges[0],
            (WorkTemplateEdge{.EdgeID = "edge_1_2", .SourceNodeID = "node_1", .TargetNodeID = "node_2"}));
  EXPECT_EQ(flow.Edges[1],
            (WorkTemplateEdge{.EdgeID = "edge_2_3", .SourceNodeID = "node_2", .TargetNodeID = "node_3"}));

  // The file form: toolkit edges are an empty list, absent lists null, empty fields left out.
  auto text = encodeWorkTemplateFile({kit});
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"edges\": []"), std::string::npos) << *text;
  EXPECT_EQ(text->find("poll_enabled"), std::string::npos);
  WorkTemplate bare{.TemplateID = "x", .Name = "x"};
  auto bare_text = encodeWorkTemplateFile({bare});
  ASSERT_TRUE(bare_text.has_value());
  EXPECT_NE(bare_text->find("\"nodes\": null"), std::string::npos) << *bare_text;
  auto back = decodeWorkTemplateFile(*bare_text);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->at(0).Nodes.empty());
}

TEST(WorkTemplates, FilterKeepsFlowsWholeAndThinsToolkits) {
  const std::vector<MCPToolDefinition> tools = {TemplateTool("a", "m", "query"),
                                                TemplateTool("b", "m", "create")};
  auto node = [](std::string robot) { return WorkTemplateNode{.NodeID = robot, .RobotID = robot}; };
  const WorkTemplateEdge edge{.EdgeID = "e", .SourceNodeID = "a", .TargetNodeID = "c"};
  struct Row {
    std::string name;
    WorkTemplate t;
    std::vector<std::string> shown;  // empty: not listed
  };
  const std::vector<Row> rows = {
      {"toolkit thinned",
       {.TemplateKind = "toolkit", .Nodes = std::vector{node("a"), node("c"), node("b")}},
       {"a", "b"}},
      {"flow with a hidden node", {.TemplateKind = "flow", .Nodes = std::vector{node("a"), node("c")}}, {}},
      {"flow all visible", {.TemplateKind = "flow", .Nodes = std::vector{node("a"), node("b")}}, {"a", "b"}},
      {"toolkit with edges is a flow",
       {.TemplateKind = "toolkit", .Nodes = std::vector{node("a"), node("c")}, .Edges = std::vector{edge}},
       {}},
      {"no nodes", {.TemplateKind = "toolkit"}, {}},
      {"nothing visible left", {.TemplateKind = "toolkit", .Nodes = std::vector{node("c")}}, {}},
  };
  for (const auto& r : rows) {
    auto shown = filterWorkTemplatesByTools(tools, {r.t});
    if (r.shown.empty()) {
      EXPECT_TRUE(shown.empty()) << r.name;
      continue;
    }
    ASSERT_EQ(shown.size(), 1u) << r.name;
    EXPECT_EQ(tplRobotsOf(shown[0]), r.shown) << r.name;
  }
  EXPECT_TRUE(filterWorkTemplatesByTools({}, {rows[0].t}).empty());
}

// A service with three verified, permitted robots: a tenant query and create, and a product query.
struct templateRig {
  testing::ServiceRig rig;
  fs::path file;
  templateRig() {
    rig.Install(testing::TemplateWebRobot({"erp.tenant_query", "租户查询", "租户管理"}));
    rig.Install(testing::TemplateWebRobot({"erp.tenant_create", "新增租户", "租户管理"}));
    rig.Install(testing::TemplateWebRobot({"erp.product_query", "产品查询", "产品管理"}));
    file = workTemplatesFilePath(*rig.svc);
  }
  void allow(std::vector<std::string> ids) { testing::AllowTemplateRobots(*rig.svc, std::move(ids)); }
  void allowAll() { allow({"erp.tenant_query", "erp.tenant_create", "erp.product_query"}); }
  void write(const std::vector<WorkTemplate>& list) {
    auto text = encodeWorkTemplateFile(list);
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(base::WriteFile(file.string(), *text).has_value());
  }
  std::vector<WorkTemplate> stored() {
    auto text = base::ReadFile(file.string());
    if (!text) return {};
    auto list = decodeWorkTemplateFile(*text);
    return list ? *list : std::vector<WorkTemplate>{};
  }
};

TEST(WorkTemplates, ListingSeedsUpgradesAndRepairs) {
  templateRig t;
  // Nothing permitted yet: empty, and no file made.
  EXPECT_TRUE(listWorkTemplates(*t.rig.svc).empty());
  EXPECT_FALSE(fs::exists(t.file));

  t.allowAll();
  auto listed = listWorkTemplates(*t.rig.svc);
  EXPECT_EQ(tplIDsOf(listed),
            (std::vector<std::string>{"tpl_tenant_daily_ops", "tpl_tenant_open_and_verify_flow",
                                      "tpl_iot_device_product_ops"}));
  EXPECT_EQ(tplIDsOf(t.stored()), tplIDsOf(listed));
  struct stat st {};
  ASSERT_EQ(::stat(t.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(t.file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The first default pair, in this order, is upgraded; in the other order it is only repaired.
  const WorkTemplate tenant{.TemplateID = "tpl_tenant_daily_ops",
                            .Name = "old",
                            .TemplateKind = "toolkit",
                            .Nodes = std::vector{WorkTemplateNode{.RobotID = "erp.tenant_query"}}};
  WorkTemplate iot{
      .TemplateID = "tpl_iot_device_product_ops",
      .Name = "old",
      .TemplateKind = "flow",
      .Nodes = std::vector{WorkTemplateNode{.RobotID = "erp.product_query", .PollEnabled = true}},
      .Edges = std::vector{WorkTemplateEdge{.EdgeID = "e"}},
      .WatchEnabled = true,
      .WatchIntervalMinutes = 5,
      .LastWatchAt = "10:00:00",
      .LastNewCount = 2};
  t.write({tenant, iot});
  EXPECT_EQ(listWorkTemplates(*t.rig.svc).size(), 3u);
  EXPECT_EQ(t.stored().size(), 3u);

  WorkTemplate user_flow = iot;
  user_flow.TemplateID = "mine";
  t.write({iot, tenant, user_flow});
  auto repaired = listWorkTemplates(*t.rig.svc);
  ASSERT_EQ(tplIDsOf(repaired),
            (std::vector<std::string>{"tpl_iot_device_product_ops", "tpl_tenant_daily_ops", "mine"}));
  EXPECT_EQ(repaired[0].TemplateKind, "toolkit");
  EXPECT_FALSE(repaired[0].WatchEnabled);
  EXPECT_EQ(repaired[0].WatchIntervalMinutes, 0);
  EXPECT_TRUE(repaired[0].Edges.empty());
  EXPECT_TRUE(repaired[0].LastWatchAt.empty());
  EXPECT_EQ(repaired[0].LastNewCount, 2);
  EXPECT_TRUE(repaired[0].Nodes[0].PollEnabled);
  EXPECT_EQ(repaired[2], user_flow) << "a user's flow is never repaired";
  EXPECT_EQ(t.stored()[0].TemplateKind, "toolkit");
}

TEST(WorkTemplates, ADamagedFileIsSetAsideNotOverwritten) {
  templateRig t;
  t.allowAll();
  ASSERT_TRUE(base::WriteFile(t.file.string(), "[{\"template_id\":\"mine\",\"name\":\"half").has_value());
  auto listed = listWorkTemplates(*t.rig.svc);
  EXPECT_EQ(listed.size(), 3u) << "defaults in its place";
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(t.file.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.find(".corrupt-") != std::string::npos) kept.push_back(*base::ReadFile(e.path().string()));
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"[{\"template_id\":\"mine\",\"name\":\"half"}));
}

TEST(WorkTemplates, SaveAndDelete) {
  templateRig t;
  t.allowAll();
  struct Bad {
    std::string name;
    std::optional<json::Object> params;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {"no parameters", std::nullopt, "work_template_payload_required"},
      {"blank name", json::Object{{"template", json::Object{{"name", "  "}}}}, "work_template_name_required"},
      {"name not text", json::Object{{"name", 5}}, ""},
  };
  for (const auto& b : bad) {
    auto r = saveWorkTemplateFromParams(*t.rig.svc, b.params ? &*b.params : nullptr);
    ASSERT_FALSE(r.has_value()) << b.name;
    if (!b.error.empty()) {
      EXPECT_EQ(r.error().text(), b.error) << b.name;
    }
  }
  EXPECT_FALSE(fs::exists(t.file)) << "nothing listed or saved yet";

  auto nodes = [](bool second_polls) {
    json::Array a;
    a.push_back(
        json::Object{{"node_id", "node_1"}, {"robot_id", "erp.tenant_query"}, {"poll_enabled", true}});
    json::Object second{{"node_id", "node_2"}, {"robot_id", "erp.tenant_create"}};
    if (second_polls) {
      second.Set("poll_enabled", true);
      second.Set("poll_interval_minutes", 10);
    }
    a.push_back(second);
    return a;
  };
  // At the top level, a flow whose second node polls every 10 minutes.
  json::Object flow{
      {"name", " 开通 "},
      {"nodes", nodes(true)},
      {"edges", json::Array{json::Object{
                    {"edge_id", "e1"}, {"source_node_id", "node_1"}, {"target_node_id", "node_2"}}}}};
  auto saved = saveWorkTemplateFromParams(*t.rig.svc, &flow);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(saved->Name, "开通");
  EXPECT_EQ(saved->TemplateKind, "flow");
  EXPECT_TRUE(saved->WatchEnabled);
  EXPECT_EQ(saved->WatchIntervalMinutes, 10);
  EXPECT_EQ(saved->TemplateID, "tpl_1767225600000");
  EXPECT_EQ(saved->UpdatedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(t.stored().front().TemplateID, saved->TemplateID) << "a new template comes first";

  // Under "template", a toolkit whose nodes poll: every poll flag cleared.
  json::Object kit{{"template", json::Object{{"template_id", "tpl_tenant_daily_ops"},
                                             {"name", "改名"},
                                             {"watch_enabled", true},
                                             {"watch_interval_minutes", 3},
                                             {"nodes", nodes(true)},
                                             {"template_kind", "toolkit"}}}};
  auto saved_kit = saveWorkTemplateFromParams(*t.rig.svc, &kit);
  ASSERT_TRUE(saved_kit.has_value());
  EXPECT_FALSE(saved_kit->WatchEnabled);
  EXPECT_EQ(saved_kit->WatchIntervalMinutes, 0);
  for (const auto& n : saved_kit->Nodes) EXPECT_FALSE(n.PollEnabled || n.PollIntervalMinutes);
  auto after = t.stored();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[1].Name, "改名") << "an existing id keeps its place";

  // A hidden capability hides its flow from the listing, but the file keeps it.
  t.allow({"erp.tenant_query", "erp.product_query"});
  auto visible = listWorkTemplates(*t.rig.svc);
  EXPECT_EQ(tplIDsOf(visible),
            (std::vector<std::string>{"tpl_tenant_daily_ops", "tpl_iot_device_product_ops"}));
  ASSERT_TRUE(saveWorkTemplateFromParams(*t.rig.svc, &kit).has_value());
  EXPECT_EQ(t.stored().size(), 4u);

  EXPECT_EQ(tplIDsOf(deleteWorkTemplate(*t.rig.svc, "no-such")), tplIDsOf(visible));
  EXPECT_EQ(tplIDsOf(deleteWorkTemplate(*t.rig.svc, "")), tplIDsOf(visible));
  EXPECT_EQ(tplIDsOf(deleteWorkTemplate(*t.rig.svc, "tpl_tenant_daily_ops")),
            (std::vector<std::string>{"tpl_iot_device_product_ops"}));
  EXPECT_EQ(t.stored().size(), 3u);
}

TEST(WorkTemplates, ConcurrentSavesLoseNothing) {
  templateRig t;
  t.allowAll();
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      json::Object p{{"template_id", "t" + std::to_string(i)},
                     {"name", "n"},
                     {"nodes", json::Array{json::Object{{"robot_id", "erp.product_query"}}}}};
      EXPECT_TRUE(saveWorkTemplateFromParams(*t.rig.svc, &p).has_value());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(t.stored().size(), 3u + kThreads);
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
