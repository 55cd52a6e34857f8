// Edited step pipelines back into definitions, the save of an installed definition,
// compiled contract pipelines, the canonical seal and the menu-walk collapse.
#include <gtest/gtest.h>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "base/file.h"
#include "base/json/record.h"
#include "software_robot/compiler.h"
#include "software_robot/validate.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace lc = apps::marrowfin::domain::localcapability;
using software_robot::Definition;

// A web robot with one operation and one transition, sealed.
constexpr std::string_view kPipelineWebRobot = R"({
  "schema": "tessiva.software_robot_definition.v1", "robot_id": "crm.customer_query", "version": 1,
  "application_binding": {"platform": "web", "managed_app_ref": "managed-app://web/crm",
                          "origins": ["https://crm.example.test"]},
  "states": [{"state_id": "list", "name": "List",
              "recognition": {"required_anchors": [{"element_ref": "search", "weight": 1}], "minimum_score": 0.8}}],
  "elements": [{"element_id": "search", "name": "搜索", "state_refs": ["list"], "locators": [
      {"locator_id": "search.css", "type": "css", "priority": 1, "confidence": 0.9,
       "properties": {"selector": "button.search"}}]}],
  "transitions": [{"transition_id": "t-search", "from_state": "list", "to_state": "list",
                   "action": {"type": "click", "target_element_ref": "search"}, "postconditions": [],
                   "risk": {"level": "low"}}],
  "operations": [{"operation_id": "search", "name": "搜索客户", "entry_states": ["list"],
                  "steps": [{"transition_ref": "t-search"}]}],
  "metadata": {"name": "客户查询", "parameter_definitions": [{"name": "keep", "description": "保留", "x": 1}]}
})";

softwareRobotStepView pipelineStep(std::string selector, std::string kind = "", std::string title = "") {
  softwareRobotStepView s;
  s.Selector = std::move(selector);
  s.StepKind = std::move(kind);
  s.StepTitle = std::move(title);
  return s;
}

TEST(CatalogRebuild, OneStepChain) {
  const Definition def = testing::SealedDefinition(kPipelineWebRobot);
  const Definition before = def;
  auto rebuilt = applyEditedStepPipeline({pipelineStep("#go")}, def);
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  EXPECT_EQ(json::Encode(def).value(), json::Encode(before).value()) << "the caller's copy is untouched";
  const auto& states = *rebuilt->states;
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].state_id, "state_01");
  EXPECT_EQ(states[0].name, "步骤 1");
  EXPECT_EQ(states[1].state_id, "state_done");
  EXPECT_EQ(states[1].name, "操作完成");
  const auto& elements = *rebuilt->elements;
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(elements[0].element_id, "el_01");
  EXPECT_EQ((*elements[0].locators)[0].locator_id, "el_01.css");
  EXPECT_EQ(elements[1].element_id, "page_body");
  const auto& t = (*rebuilt->transitions)[0];
  EXPECT_EQ(t.transition_id, "step_01");
  EXPECT_EQ(t.from_state, "state_01");
  EXPECT_EQ(t.to_state, "state_done");
  EXPECT_EQ(t.risk.level, "low");
  EXPECT_EQ(t.action.type, "click");
  const auto& op = (*rebuilt->operations)[0];
  EXPECT_EQ(op.operation_id, "search");
  EXPECT_EQ(op.name, "搜索客户");
  EXPECT_EQ(*op.entry_states, std::vector<std::string>{"state_01"});
  EXPECT_EQ(rebuilt->metadata.FindBool("user_customized"), std::optional<bool>(true));
  EXPECT_EQ(*rebuilt->metadata.FindString("compiler_schema_version"), "whitebox.v2");
  EXPECT_TRUE(software_robot::VerifyDefinitionContentHash(*rebuilt));
  EXPECT_NE(rebuilt->content_hash, def.content_hash);
  // The view reads back what the rebuild wrote.
  const auto view = buildStepPipelineFromDefinition(*rebuilt);
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0].Selector, "#go");
  EXPECT_EQ(view[0].StepKind, "click");
  EXPECT_EQ(view[0].StepTitle, "步骤 1");

  EXPECT_EQ(applyEditedStepPipeline({}, def).error().text(), "software_robot_definition_steps_empty");
}

TEST(CatalogRebuild, IdentifiersFlagsAndParameters) {
  std::vector<softwareRobotStepView> steps;
  for (int i = 0; i < 100; ++i) steps.push_back(pipelineStep(".s" + std::to_string(i)));
  steps[0].SideEffect = true;
  steps[0].ButtonText = "保存";
  steps[1].RowKeyParameter = " code ";
  steps[2].ParameterRef = "amount";
  steps[3].ParameterRef = " amount ";
  steps[4].ParameterRef = "keep";
  steps[5].Optional = steps[5].ExtractTable = steps[5].AutoPaginate = true;
  auto rebuilt = applyEditedStepPipeline(steps, testing::SealedDefinition(kPipelineWebRobot));
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  struct Want {
    size_t index;
    std::string state, element, transition, next;
  };
  for (const auto& w : std::vector<Want>{{0, "state_01", "el_01", "step_01", "state_02"},
                                         {9, "state_10", "el_10", "step_10", "state_11"},
                                         {98, "state_99", "el_99", "step_99", "state_100"},
                                         {99, "state_100", "el_100", "step_100", "state_done"}}) {
    SCOPED_TRACE(w.index);
    EXPECT_EQ((*rebuilt->states)[w.index].state_id, w.state);
    EXPECT_EQ((*rebuilt->elements)[w.index].element_id, w.element);
    EXPECT_EQ((*rebuilt->transitions)[w.index].transition_id, w.transition);
    EXPECT_EQ((*rebuilt->transitions)[w.index].to_state, w.next);
  }
  const auto& commit = (*rebuilt->transitions)[0];
  EXPECT_EQ(commit.risk.level, "high");
  EXPECT_EQ(commit.risk.confirmation_action, "commit_step");
  EXPECT_EQ(commit.action.arguments.FindBool("side_effect"), std::optional<bool>(true));
  EXPECT_EQ(*commit.action.arguments.FindString("action_text"), "保存");
  const auto& commit_props = (*(*rebuilt->elements)[0].locators)[0].properties;
  EXPECT_FALSE(commit_props.Contains("side_effect"));
  EXPECT_EQ(*commit_props.FindString("button_text"), "保存");
  const auto& row = (*rebuilt->transitions)[1];
  EXPECT_EQ(*row.action.arguments.FindString("parameter_ref"), " code ");
  EXPECT_EQ(*(*(*rebuilt->elements)[1].locators)[0].properties.FindString("row_key_parameter"), " code ");
  const auto& flags = (*(*rebuilt->elements)[5].locators)[0].properties;
  EXPECT_EQ(flags.FindBool("extract_table"), std::optional<bool>(true));
  EXPECT_FALSE(flags.Contains("verify_no_error"));
  const auto& inference_free = *rebuilt;
  (void)inference_free;
  // Declared entries keep every key; each new step parameter is added once.
  const auto& params = *rebuilt->metadata.FindArray("parameter_definitions");
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0].AsObject(), testing::ObjectOf(R"({"name":"keep","description":"保留","x":1})"));
  EXPECT_EQ(params[1].AsObject(),
            testing::ObjectOf(R"({"name":"code","description":"「客户查询」中的业务参数「code」"})"));
  EXPECT_EQ(params[2].AsObject(),
            testing::ObjectOf(R"({"name":"amount","description":"「客户查询」中的业务参数「amount」"})"));
}

TEST(CatalogRebuild, Operations) {
  Definition none = testing::SealedDefinition(kPipelineWebRobot);
  none.operations.reset();
  none.metadata.Erase("name");
  auto made = applyEditedStepPipeline({pipelineStep("#a")}, none);
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_EQ(made->operations->size(), 1u);
  EXPECT_EQ((*made->operations)[0].operation_id, "execute");
  EXPECT_EQ((*made->operations)[0].name, "crm.customer_query");

  Definition two = testing::SealedDefinition(kPipelineWebRobot);
  two.operations->push_back({.operation_id = "again",
                             .name = "again",
                             .entry_states = std::vector<std::string>{"list"},
                             .steps = std::vector<software_robot::Step>{{"t-search"}}});
  EXPECT_EQ(applyEditedStepPipeline({pipelineStep("#a")}, two).error().text(),
            "software_robot_compiler_definition_invalid");
  (*two.operations)[1].steps = std::vector<software_robot::Step>{{"step_01"}};
  (*two.operations)[1].entry_states = std::vector<std::string>{"state_01"};
  EXPECT_TRUE(applyEditedStepPipeline({pipelineStep("#a")}, two));
}

TEST(CatalogSave, SavesResealsAndKeepsTheStoreOnFailure) {
  testing::ServiceRig rig;
  const Definition def = testing::SealedDefinition(kPipelineWebRobot);
  rig.Install(def);
  const std::string store_path = rig.svc->definitions()->path();
  const std::string before = base::ReadFile(store_path).value_or("");

  struct Refusal {
    std::string id;
    int64_t version;
    std::vector<softwareRobotStepView> steps;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"  ", 1, {pipelineStep("#a")}, "software_robot_definition_steps_required"},
      {"crm.customer_query", 0, {pipelineStep("#a")}, "software_robot_definition_steps_required"},
      {"crm.customer_query", 1, {}, "software_robot_definition_steps_required"},
      {"crm.customer_query", 2, {pipelineStep("#a")}, "software_robot_definition_not_found"},
      {"crm.other", 1, {pipelineStep("#a")}, "software_robot_definition_not_found"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.id + "@" + std::to_string(r.version));
    auto saved = saveSoftwareRobotDefinitionSteps(*rig.svc, r.id, r.version, r.steps);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), r.error);
  }
  // A rebuild that fails to seal: the second operation still names the old transition.
  Definition two_ops = testing::SealedDefinition(kPipelineWebRobot, "crm.two_ops");
  two_ops.operations->push_back({.operation_id = "b",
                                 .name = "b",
                                 .entry_states = std::vector<std::string>{"list"},
                                 .steps = std::vector<software_robot::Step>{{"t-search"}}});
  two_ops.content_hash = software_robot::DefinitionContentHash(two_ops).value();
  rig.Install(two_ops);
  const std::string with_two = base::ReadFile(store_path).value_or("");
  EXPECT_EQ(saveSoftwareRobotDefinitionSteps(*rig.svc, "crm.two_ops", 1, {pipelineStep("#a")}).error().text(),
            "software_robot_compiler_definition_invalid");
  EXPECT_EQ(base::ReadFile(store_path).value_or(""), with_two) << "a failed save changes nothing";
  EXPECT_NE(before, with_two);

  const std::vector<softwareRobotStepView> steps = {pipelineStep("#name", "form_field", "填写名称"),
                                                    pipelineStep("#save", "modal_commit", "保存")};
  auto first = saveSoftwareRobotDefinitionSteps(*rig.svc, " crm.customer_query ", 1, steps);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->UserCustomized);
  EXPECT_NE(first->ContentHash, def.content_hash) << "a changed pipeline replaces the cloud's hash";
  EXPECT_EQ(first->StepPipeline.size(), 2u);
  EXPECT_EQ(first->WorkflowContentHash, "wf-hash");
  auto second = saveSoftwareRobotDefinitionSteps(*rig.svc, "crm.customer_query", 1, steps);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->ContentHash, first->ContentHash) << "the same pipeline saves to the same hash";
  auto stored = rig.svc->definitions()->Get("ent", "u1", "crm.customer_query", 1);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->definition.content_hash, first->ContentHash);
}

lc::CapabilityContract pipelineContract(std::string_view text) {
  auto c = json::Decode<lc::CapabilityContract>(text);
  EXPECT_TRUE(c) << text;
  return c.value_or(lc::CapabilityContract{});
}

std::vector<std::string> pipelineKinds(const std::vector<softwareRobotStepView>& steps) {
  std::vector<std::string> kinds;
  for (const auto& s : steps) kinds.push_back(s.StepKind);
  return kinds;
}

TEST(CatalogContracts, CompiledPipelinesPerKind) {
  Definition def = testing::SealedDefinition(kPipelineWebRobot);
  def.metadata.Set("start_url", " https://crm.example.test/start ");
  def.metadata.Set("module_name", " 客户 ");
  const std::vector<std::string> login = {"auth_fill", "auth_fill", "auth_submit", "navigation"};
  const auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = login;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };

  auto query = compileStepsFromCapabilityContract(def, pipelineContract(R"({"contract_kind":"query"})"));
  EXPECT_EQ(pipelineKinds(query), with({"table_extract"}));
  ASSERT_EQ(query.size(), 5u);
  EXPECT_EQ(query[0].ParameterRef, "login_account");
  EXPECT_TRUE(query[2].Optional && query[2].SkipIfAuthenticated);
  EXPECT_FALSE(query[3].Optional);
  EXPECT_EQ(query[3].TargetPageURL, "https://crm.example.test/start");
  EXPECT_EQ(query[3].ButtonText, "客户");
  EXPECT_EQ(query[3].Selector, ".el-menu-item, a");
  EXPECT_EQ(query[4].ActionType, "extract_table");
  EXPECT_TRUE(query[4].ExtractTable && query[4].VerifyNoError);

  auto create = compileStepsFromCapabilityContract(def, pipelineContract(R"({"contract_kind":"create",
      "target_page_url":" https://crm.example.test/customers ","navigation_menu_text":"客户管理",
      "fields":[{"name":"a","label":"甲","role":"mutation_field","is_unique_key":true,"readback_column":"编号"},
                {"name":"b","role":"mutation_field","required":true,"control_type":"select","placeholder":" 选择 "},
                {"name":"c","label":"丙","role":"mutation_field","compare_rule":"optional_if_column_hidden"}]})"));
  EXPECT_EQ(pipelineKinds(create), with({"precheck_duplicate", "open_modal", "form_field", "form_field",
                                         "modal_commit", "verify_record"}));
  ASSERT_EQ(create.size(), 10u);
  EXPECT_EQ(create[3].TargetPageURL, "https://crm.example.test/customers");
  EXPECT_EQ(create[3].ButtonText, "客户管理");
  EXPECT_EQ(create[4].StepTitle, "创建前按唯一业务键全表查重（编号）");
  EXPECT_EQ(create[4].ParameterRef, "a");
  EXPECT_EQ(create[5].StepTitle, "打开「新建」表单弹窗");
  EXPECT_EQ(create[6].StepTitle, "填写字段「甲」");
  EXPECT_TRUE(create[6].Optional);
  EXPECT_EQ(create[6].ActionType, "set_value");
  EXPECT_EQ(create[7].StepTitle, "填写字段「b」");
  EXPECT_FALSE(create[7].Optional);
  EXPECT_EQ(create[7].ActionType, "select");
  EXPECT_EQ(create[7].Placeholder, " 选择 ");
  EXPECT_EQ(create[8].StepTitle, "提交「创建」并等待结果信号");
  EXPECT_TRUE(create[8].SideEffect && create[8].ExpectDialogClose);

  auto update = compileStepsFromCapabilityContract(def, pipelineContract(R"({"contract_kind":"update",
      "fields":[{"name":"n","label":"名称","role":"mutation_field","control_type":"Select"}]})"));
  EXPECT_EQ(pipelineKinds(update),
            with({"locate_unique_row", "form_patch", "modal_commit", "verify_record"}));
  ASSERT_EQ(update.size(), 8u);
  EXPECT_EQ(update[4].RowKeyParameter, "target");
  EXPECT_EQ(update[4].ParameterRef, "target");
  EXPECT_EQ(update[4].StepTitle, "精确唯一定位目标记录并点击「编辑」（锁定修改前快照与稳定身份）");
  EXPECT_EQ(update[5].ActionType, "set_value") << "\"Select\" is not \"select\"";
  EXPECT_TRUE(update[5].Optional);
  EXPECT_EQ(update[6].ButtonText, "保存");
  auto keyed = compileStepsFromCapabilityContract(def, pipelineContract(R"({"contract_kind":"update",
      "row_action_button_text":"修改","fields":[{"name":"  ","role":"target_key"},{"name":"code","role":"target_key"}]})"));
  EXPECT_EQ(keyed[4].RowKeyParameter, "code");
  EXPECT_EQ(keyed[4].ButtonText, "修改");

  for (const char* kind : {"candidate_action", "delete", "Query"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(compileStepsFromCapabilityContract(
                    def, pipelineContract(std::string(R"({"contract_kind":")") + kind + "\"}"))
                    .empty());
  }
  // Every compiled pipeline rebuilds into a valid definition.
  for (const auto* steps : {&query, &create, &update}) {
    auto rebuilt = applyEditedStepPipeline(*steps, def);
    ASSERT_TRUE(rebuilt) << rebuilt.error().text();
    EXPECT_TRUE(software_robot::ValidateDefinition(*rebuilt).valid);
  }
}

TEST(CatalogContracts, ParameterMapsAndCanonicalSeal) {
  const auto maps = buildParamMapsFromContract(pipelineContract(R"({"contract_kind":"create","fields":[
      {"name":"a","label":" 甲 ","role":"mutation_field","control_type":"text","required":true,"enum_options":["x"]},
      {"name":"b","label":"","description":" 说明 "}]})"));
  ASSERT_EQ(maps.size(), 4u);
  EXPECT_EQ(*maps[0].FindString("name"), "login_account");
  EXPECT_EQ(*maps[1].FindString("description"), "目标系统登录密码（已登录会话自动跳过）");
  EXPECT_EQ(
      json::Write(maps[2]).value(),
      R"({"allow_empty":false,"control_type":"text","description":"甲","enum_options":["x"],"label":" 甲 ","name":"a","required":true,"role":"mutation_field"})");
  EXPECT_EQ(
      json::Write(maps[3]).value(),
      R"({"allow_empty":false,"control_type":"","description":"说明","enum_options":null,"label":"","name":"b","required":false,"role":""})");

  Definition def =
      applyEditedStepPipeline({pipelineStep("#a")}, testing::SealedDefinition(kPipelineWebRobot)).value();
  def.metadata.Set("verification_status", "candidate");
  def.metadata.Set("capability_contract", json::Object{{"contract_kind", "query"}});
  auto sealed = finalizeCanonicalDefinition(def);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_TRUE(software_robot::VerifyDefinitionContentHash(*sealed));
  EXPECT_EQ(finalizeCanonicalDefinition(*sealed)->content_hash, sealed->content_hash);
  def.version = 0;
  EXPECT_EQ(finalizeCanonicalDefinition(def).error().text(), "software_robot_compiler_definition_invalid");
}

TEST(CatalogCollapse, MenuWalksAndRepeatedClicks) {
  const auto click = [](std::string selector, std::string kind = "click", std::string title = "t") {
    softwareRobotStepView s = pipelineStep(std::move(selector), std::move(kind), std::move(title));
    s.ActionType = "click";
    return s;
  };
  const auto titles = [](const std::vector<softwareRobotStepView>& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(s.StepTitle + "/" + s.StepKind);
    return out;
  };
  struct Case {
    std::string name;
    std::vector<softwareRobotStepView> steps;
    std::vector<std::string> want;
    bool changed;
  };
  softwareRobotStepView nav_with_url = click("#nav", "navigation", "导航");
  nav_with_url.TargetPageURL = "https://crm.example.test/x";
  softwareRobotStepView set = click("#a", "form_field", "填写");
  set.ActionType = "set_value";
  const std::vector<Case> cases = {
      {"two menu walks collapse into one navigation",
       {click("#m1", "click", "进入页面（客户）"), click("#m2", "click", "进入页面（列表）"), set},
       {"进入目标业务页面/navigation", "填写/form_field"},
       true},
      {"one menu walk beside a navigation with a URL is left",
       {click("#m1", "click", "进入页面（客户）"), nav_with_url},
       {"进入页面（客户）/click", "导航/navigation"},
       false},
      {"a half-width parenthesis is no menu walk",
       {click("#m1", "click", "进入页面(客户)")},
       {"进入页面(客户)/click"},
       false},
      {"clicks differing by a leading body>div> merge",
       {click("body>div>#b", "click", "一"), click("#b", "click", "二")},
       {"一/click"},
       true},
      {"nth-of-type prefix then body>div> both go",
       {click("body>div:nth-of-type(1)>body>div>#b", "click", "一"), click(" #b ", "click", "二")},
       {"一/click"},
       true},
      {"a modal commit takes the click's place",
       {click("#s", "click", "点击"), click("#s", "modal_commit", "提交")},
       {"提交/modal_commit"},
       true},
      {"navigation is never merged",
       {click("#s", "navigation", "导航"), click("#s", "click", "点击")},
       {"导航/navigation", "点击/click"},
       false},
      {"empty selectors never merge",
       {click("", "click", "a"), click(" ", "click", "b")},
       {"a/click", "b/click"},
       false},
      {"different selectors stay",
       {click("#a", "click", "a"), click("#b", "click", "b")},
       {"a/click", "b/click"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, changed] =
        collapseSequentialMenuWalkSteps(c.steps, "客户", "https://crm.example.test/customers");
    EXPECT_EQ(titles(out), c.want);
    EXPECT_EQ(changed, c.changed);
  }
  auto [collapsed, _] = collapseSequentialMenuWalkSteps(cases[0].steps, "客户", "https://crm.example.test/c");
  EXPECT_EQ(collapsed[0].ButtonText, "客户");
  EXPECT_EQ(collapsed[0].TargetPageURL, "https://crm.example.test/c");
  EXPECT_EQ(collapsed[0].Selector, ".el-menu-item, a");
  EXPECT_EQ(collapsed[0].ActionType, "click");

  for (const auto& [in, key] :
       std::vector<std::pair<std::string, std::string>>{{" body>div:nth-of-type(1)>#x ", "#x"},
                                                        {"body>div>body>div>#x", "body>div>#x"},
                                                        {"body>div>#x", "#x"},
                                                        {"body>div> ", ""},
                                                        {"#x", "#x"}}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalizeStepSelectorKey(in), key);
  }
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
