// Catalogue items: display texts and parameters, the step pipeline view and the
// classification of a definition under an application robot, module and capability type.
#include <gtest/gtest.h>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "base/json/record.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
using software_robot::Definition;

// A web definition with a little of everything, before metadata and transitions are added.
Definition itemsBareDefinition(std::string platform = "web", std::vector<std::string> origins = {}) {
  Definition d;
  d.schema = std::string(software_robot::kDefinitionSchema);
  d.robot_id = "erp.robot";
  d.version = 1;
  d.application_binding.platform = std::move(platform);
  d.application_binding.origins = std::move(origins);
  return d;
}

Definition itemsWithMetadata(std::string_view metadata) {
  Definition d = itemsBareDefinition();
  d.metadata = testing::ObjectOf(metadata);
  return d;
}

TEST(CatalogTexts, DisplayNameAndDescription) {
  struct Case {
    std::string metadata, operation_name, name, description;
  };
  const std::vector<Case> cases = {
      {"{}", "", "erp.robot", ""},
      {R"({"name":"  ","display_name":" 客户查询 "})", "", "客户查询", ""},
      {R"({"name":7,"title":"标题"})", "", "标题", ""},
      {"{}", "  打开客户  ", "打开客户", ""},
      {R"({"name":"名称"})", "操作", "名称", ""},
      {R"({"description":"  ","business_purpose":"目的"})", "", "erp.robot", ""},
      {R"({"business_purpose":"  目的 "})", "", "erp.robot", "目的"},
      {R"({"description":3,"business_purpose":"目的"})", "", "erp.robot", "目的"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata + " / " + c.operation_name);
    Definition d = itemsWithMetadata(c.metadata);
    if (!c.operation_name.empty())
      d.operations = std::vector<software_robot::Operation>{{"op", c.operation_name}};
    EXPECT_EQ(definitionDisplayName(d), c.name);
    EXPECT_EQ(definitionDescription(d), c.description);
  }
  Definition blanks = itemsBareDefinition();
  blanks.robot_id = " erp.robot ";
  EXPECT_EQ(definitionDisplayName(blanks), " erp.robot ") << "the robot id is kept as stored";
  EXPECT_TRUE(definitionParameterNames(blanks).empty());
  EXPECT_TRUE(definitionParameterDefinitions(blanks).empty());
}

software_robot::Transition itemsTransition(std::string id, json::Object args, std::string type = "click",
                                           std::string target = "", std::string risk = "low") {
  software_robot::Transition t;
  t.transition_id = std::move(id);
  t.action.type = std::move(type);
  t.action.target_element_ref = std::move(target);
  t.action.arguments = std::move(args);
  t.risk.level = std::move(risk);
  return t;
}

TEST(CatalogParameters, NamesKeepDeclaredOrderThenSortedStepTail) {
  Definition d = itemsWithMetadata(R"({"parameter_definitions":[{"name":" b "},5,{"name":"a"},{"name":""}],
      "capability_contract":{"contract_kind":"query","fields":[{"name":"c","label":"C"},{"name":"a"}]}})");
  d.transitions =
      std::vector<software_robot::Transition>{itemsTransition("t1", json::Object{{"parameter_ref", "z"}}),
                                              itemsTransition("t2", json::Object{{"parameter_ref", " a"}}),
                                              itemsTransition("t3", json::Object{{"parameter_ref", "y"}}),
                                              itemsTransition("t4", json::Object{{"parameter_ref", 9}})};
  EXPECT_EQ(definitionParameterNames(d), (std::vector<std::string>{"b", "a", "c", "y", "z"}));
}

TEST(CatalogParameters, DefinitionsFromMetadataThenContract) {
  struct Case {
    std::string name, metadata;
    std::vector<softwareRobotParameterDefinition> want;
  };
  const std::vector<Case> cases = {
      {"metadata entry without description is covered by the field's label",
       R"({"parameter_definitions":[{"name":"code"}],
           "capability_contract":{"contract_kind":"query","fields":[{"name":"code","label":"编号","role":"filter"}]}})",
       {{.Name = "code", .Label = "编号", .Description = "编号", .Role = "filter"}}},
      {"case-different names give two, the first carrying the field's attributes",
       R"({"parameter_definitions":[{"name":"Code","description":"单号"}],
           "capability_contract":{"contract_kind":"create","fields":[{"name":"code","label":"编号",
             "role":"mutation_field","control_type":"select","required":true,"enum_options":["A","B"]}]}})",
       {{.Name = "Code",
         .Label = "编号",
         .Description = "单号",
         .Role = "mutation_field",
         .ControlType = "select",
         .Required = true,
         .EnumOptions = {"A", "B"}},
        {.Name = "code",
         .Label = "编号",
         .Description = "编号",
         .Role = "mutation_field",
         .ControlType = "select",
         .Required = true,
         .EnumOptions = {"A", "B"}}}},
      {"the first entry with a description wins a repeated name",
       R"({"parameter_definitions":[{"name":"x"},{"name":"x","description":"一"},{"name":"x","description":"二"},7]})",
       {{.Name = "x", .Description = "一"}}},
      {"a field without label or description has an empty description",
       R"({"capability_contract":{"contract_kind":"query","fields":[{"name":" k ","label":"  ","description":" 说明 "},
           {"name":"j","label":" "}]}})",
       {{.Name = "k", .Label = "  ", .Description = "说明"}, {.Name = "j", .Label = " ", .Description = ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(definitionParameterDefinitions(itemsWithMetadata(c.metadata)), c.want);
  }
  // Only objects of the metadata list count.
  EXPECT_EQ(metadataParameterList(itemsWithMetadata(R"({"parameter_definitions":[1,{"name":"a"}]})")).size(),
            1u);
  EXPECT_TRUE(metadataParameterList(itemsWithMetadata(R"({"parameter_definitions":{"name":"a"}})")).empty());
}

TEST(CatalogStepView, KindsTitlesAndFlags) {
  Definition d = itemsBareDefinition();
  software_robot::Element field;
  field.element_id = "f";
  field.name = "  账号框 ";
  field.locators = std::vector<software_robot::Locator>{
      {.locator_id = "f.css",
       .type = "css",
       .properties = json::Object{{"selector", " #user "},
                                  {"verify_no_error", true},
                                  {"auto_paginate", "true"},
                                  {"field_label", " 账号 "},
                                  {"placeholder", 5}}},
      {.locator_id = "f.second", .type = "css", .properties = json::Object{{"step_title", "ignored"}}}};
  software_robot::Element row;
  row.element_id = "row";
  row.locators = std::vector<software_robot::Locator>{
      {.locator_id = "r", .type = "css", .properties = json::Object{{"row_key_parameter", " code "}}}};
  d.elements = std::vector<software_robot::Element>{field, row};
  d.transitions = std::vector<software_robot::Transition>{
      itemsTransition("login", json::Object{{"parameter_ref", " login_password "}, {"placeholder", "密码"}},
                      "set_value", "f"),
      itemsTransition("commit", json::Object{{"side_effect", true}, {"action_text", "保存"}}, "set_value"),
      itemsTransition("row", json::Object{}, "click", "row", "critical"),
      itemsTransition("fill", json::Object{{"step_kind", "  "}, {"optional", "true"}}, "select", "missing"),
      itemsTransition("extract", json::Object{{"step_title", " 提取 "}, {"step_kind", " table_extract "}},
                      "extract_table"),
      itemsTransition("plain", json::Object{{"button_text", "确定"}, {"action_text", "其他"}}, "Fill", "",
                      "high")};

  const auto steps = buildStepPipelineFromDefinition(d);
  ASSERT_EQ(steps.size(), 6u) << "no operation: transitions in definition order";
  struct Want {
    std::string title, kind, selector;
    bool side_effect, extract_table, verify_no_error, optional;
  };
  const std::vector<Want> want = {
      {"账号框", "auth_fill", "#user", false, false, true, false},
      {"commit", "modal_commit", "", true, false, false, false},
      {"row", "row_action", "", true, false, false, false},    // critical risk, kind still from rules 3-5
      {"fill", "form_field", "", false, false, false, false},  // a string "true" is no flag
      {"提取", "table_extract", "", false, true, false, false},
      {"plain", "click", "", true, false, false, false},  // "Fill" is not "fill"
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(steps[i].TransitionID);
    EXPECT_EQ(steps[i].StepNumber, static_cast<int64_t>(i + 1));
    EXPECT_EQ(steps[i].StepTitle, want[i].title);
    EXPECT_EQ(steps[i].StepKind, want[i].kind);
    EXPECT_EQ(steps[i].Selector, want[i].selector);
    EXPECT_EQ(steps[i].SideEffect, want[i].side_effect);
    EXPECT_EQ(steps[i].ExtractTable, want[i].extract_table);
    EXPECT_EQ(steps[i].VerifyNoError, want[i].verify_no_error);
    EXPECT_EQ(steps[i].Optional, want[i].optional);
    EXPECT_FALSE(steps[i].AutoPaginate);
  }
  EXPECT_EQ(steps[0].FieldLabel, "账号");
  EXPECT_EQ(steps[0].Placeholder, "密码") << "props value of the wrong type falls back to args";
  EXPECT_EQ(steps[0].ParameterRef, "login_password");
  EXPECT_EQ(steps[1].ButtonText, "保存");
  EXPECT_EQ(steps[2].RowKeyParameter, "code");
  EXPECT_EQ(steps[3].ElementID, "missing");
  EXPECT_EQ(steps[5].ButtonText, "确定");

  // The first operation orders the steps; references to nothing are skipped, repeats kept.
  d.operations = std::vector<software_robot::Operation>{
      {.operation_id = "a",
       .steps = std::vector<software_robot::Step>{{"row"}, {"nope"}, {"row"}, {"login"}}},
      {.operation_id = "b", .steps = std::vector<software_robot::Step>{{"fill"}}}};
  std::vector<std::string> ids;
  for (const auto& s : buildStepPipelineFromDefinition(d)) ids.push_back(s.TransitionID);
  EXPECT_EQ(ids, (std::vector<std::string>{"row", "row", "login"}));
  d.operations->front().steps = std::vector<software_robot::Step>{{"nope"}};
  EXPECT_EQ(buildStepPipelineFromDefinition(d).size(), 6u) << "no reference found: definition order";
}

TEST(CatalogClassification, ApplicationRobots) {
  struct Case {
    std::string platform;
    std::vector<std::string> origins;
    std::string site_name, id, name;
  };
  const std::vector<Case> cases = {
      {"web",
       {" https://ERP.example.test/ "},
       "",
       "app.web.ERP.example.test",
       "ERP.example.test 网页应用机器人"},
      {"web",
       {"https://erp.example.test"},
       "",
       "app.web.erp.example.test",
       "erp.example.test 网页应用机器人"},
      {"web",
       {"http://erp.example.test:8080//"},
       "",
       "app.web.erp.example.test:8080",
       "erp.example.test:8080 网页应用机器人"},
      {"web",
       {"erp.example.test/app/"},
       "",
       "app.web.erp.example.test/app",
       "erp.example.test/app 网页应用机器人"},
      {"web",
       {"https://erp.example.test"},
       "ERP系统 - 登录",
       "app.web.erp.example.test",
       "ERP系统 - 登录 (erp.example.test)"},
      {"web",
       {"https://erp.example.test"},
       "登录 - 客户管理",
       "app.web.erp.example.test",
       "客户管理 (erp.example.test)"},
      {"web",
       {"https://erp.example.test"},
       "erp.example.test 门户",
       "app.web.erp.example.test",
       "erp.example.test 门户"},
      {"web",
       {"https://erp.example.test"},
       " 登录 ",
       "app.web.erp.example.test",
       "erp.example.test 网页应用机器人"},
      {"web",
       {"https://erp.example.test"},
       "  HOME ",
       "app.web.erp.example.test",
       "erp.example.test 网页应用机器人"},
      {"web", {}, "门户", "app.default", "通用软件机器人"},
      {"Web", {"https://erp.example.test"}, "", "app.windows.desktop", "Windows 桌面应用机器人"},
      {"windows", {}, "", "app.windows.desktop", "Windows 桌面应用机器人"},
      {"", {}, "", "app.windows.desktop", "Windows 桌面应用机器人"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + (c.origins.empty() ? "" : c.origins[0]) + " " + c.site_name);
    Definition d = itemsBareDefinition(c.platform, c.origins);
    if (!c.site_name.empty()) d.metadata.Set("site_name", c.site_name);
    EXPECT_EQ(classifyApplicationRobot(d), (std::pair<std::string, std::string>{c.id, c.name}));
  }
}

TEST(CatalogClassification, GenericTitlesAndSiteNames) {
  for (const auto& [title, generic] : std::vector<std::pair<std::string, bool>>{{"", true},
                                                                                {"  ", true},
                                                                                {" Home ", true},
                                                                                {"INDEX", true},
                                                                                {"管理员登录", true},
                                                                                {"工作台", true},
                                                                                {"https://x", true},
                                                                                {"HTTP://x", true},
                                                                                {"首页导航", false},
                                                                                {"homepage", false},
                                                                                {"客户管理", false}}) {
    SCOPED_TRACE(title);
    EXPECT_EQ(isGenericPageTitle(title), generic);
  }
  struct Case {
    std::string title, host, want;
  };
  const std::vector<Case> built_in = {
      {" 客户管理 - 某某ERP ", "erp", "某某ERP"},
      {"某某ERP - 登录", "erp", "某某ERP - 登录"},
      {"登录_客户中心", "erp", "客户中心"},
      {"客户中心_首页", "erp", "客户中心_首页"},
      {"首页 - 登录", "erp", "首页 - 登录"},  // generic second part: the whole title
      {"login", "erp", ""},
  };
  for (const auto& c : built_in) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(normalizeSiteDisplayName(c.title, c.host), c.want);
  }
  // The two consultation points of the host/title table, with rows the test installs.
  const std::vector<SiteDisplayNameRow> rows = {{"Welcome", "crm.acme", "Acme CRM"},
                                                {"门户", "oa.acme", "Acme OA"}};
  const std::vector<Case> table = {
      {" WELCOME ", "Portal.CRM.Acme.test", "Acme CRM"},  // title and host fragment match: first point
      {"Welcome", "other.test", "Welcome"},               // host does not match: the title itself
      {"门户 - 客户中心", "oa.acme.test", "客户中心"},    // the title's own name comes before the host
      {"登录", "OA.ACME.test", "Acme OA"},                // generic title: the host decides
      {"登录", "unknown.test", ""},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.title + " @ " + c.host);
    EXPECT_EQ(normalizeSiteDisplayName(c.title, c.host, rows), c.want);
  }
}

TEST(CatalogClassification, CapabilityTypesAndModules) {
  struct Case {
    std::string id, name, type;
  };
  const std::vector<Case> cases = {
      {"crm.customer_QUERY  ", "", "query"},
      {"crm.customer_list", "", "query"},
      {"crm.customer_create", "查看客户", "query"},
      {"crm.a", "删除并保存", "delete"},
      {"crm.customer_import", "", "create"},
      {"crm.a", "新增客户", "create"},
      {"crm.customer_delete", "编辑", "delete"},
      {"crm.x_publish", "", "update"},
      {"crm.x_sync", "", "update"},
      {"crm.a", "停用账号", "update"},
      {"crm.query_helper", "打开页面", "workflow"},
      {"", "", "workflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.name);
    EXPECT_EQ(classifyCapabilityType(c.id, c.name), c.type);
  }
  for (const auto& [metadata, code, name] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"{}", "mod_general", "通用业务模块"},
           {R"({"module_name":"   "})", "mod_general", "通用业务模块"},
           {R"({"module_name":5})", "mod_general", "通用业务模块"},
           {R"({"module_name":" 客户 管理 "})", "mod_客户 管理", "客户 管理"}}) {
    SCOPED_TRACE(metadata);
    EXPECT_EQ(classifyCapabilityModuleForDefinition("ignored", itemsWithMetadata(metadata)),
              (std::pair<std::string, std::string>{code, name}));
  }
}

TEST(CatalogItem, AssembledFromTheEnvelope) {
  Definition d = itemsBareDefinition("web", {"https://crm.example.test/"});
  d.metadata = testing::ObjectOf(R"({"name":"客户查询","start_url":" https://crm.example.test/list ",
      "module_name":"客户","user_customized":"true","verification_status":"verified",
      "last_acceptance_report":{"schema":"lunari.capability_acceptance_report.v1","gate_status":"passed"}})");
  auto envelope = testing::Envelope(d);
  envelope.published_at = base::Timestamp{};
  auto item = catalogItemFromEnvelope(envelope);
  EXPECT_EQ(item.Name, "客户查询");
  EXPECT_EQ(item.AppRobotID, "app.web.crm.example.test");
  EXPECT_EQ(item.ModuleCode, "mod_客户");
  EXPECT_EQ(item.CapabilityType, "query");
  EXPECT_EQ(item.StartURL, "https://crm.example.test/list");
  EXPECT_EQ(item.ContractKind, "candidate_action");
  EXPECT_EQ(item.VerificationStatus, "verified");
  EXPECT_FALSE(item.UserCustomized) << "the string true is not the boolean";
  EXPECT_FALSE(item.LastAcceptanceReport.has_value()) << "a report without acceptance id is left out";
  EXPECT_EQ(item.PublishedAt, base::Timestamp{}.UTC().FormatRFC3339Nano().value());
  auto text = json::Encode(item);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("operations":null)"), std::string::npos) << *text;
  EXPECT_EQ(text->find("last_acceptance_report\""), std::string::npos);
  EXPECT_EQ(text->find("step_pipeline"), std::string::npos);

  d.metadata.Set("user_customized", true);
  d.metadata.Set("last_acceptance_report",
                 testing::ObjectOf(R"({"acceptance_id":"acc-1","gate_status":"passed"})"));
  item = catalogItemFromEnvelope(testing::Envelope(d));
  EXPECT_TRUE(item.UserCustomized);
  ASSERT_TRUE(item.LastAcceptanceReport.has_value());
  EXPECT_EQ(item.LastAcceptanceReport->acceptance_id, "acc-1");
  EXPECT_EQ(item.PublishedAt, "2026-01-01T00:00:00Z");
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
