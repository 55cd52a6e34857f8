// Capability acceptance and robot runs in real headless chromium against the device
// ledger served on loopback, through the robot tool dispatcher and an installed
// definition: a query, a create and an update accepted end to end (read-back, replay,
// duplicate, unknown and ambiguous targets), a save that never answers re-checked on
// the page (the record on page 3, the dialog still open) and a login captcha answered
// by the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/marrowfin/domain/localcapability/lunari_software_robot.h"
#include "apps/marrowfin/domain/localcapability/robot_tools_testing.h"
#include "apps/marrowfin/domain/localcapability/web_browser_testing.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "apps/marrowfin/domain/statefile/temp_dir_testing.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/json_object.h"

namespace json = base::json;
namespace skill = veskcore::skill;

namespace apps::marrowfin::domain::localcapability {
namespace {

namespace sr = software_robot;
using namespace std::chrono_literals;

using base::testkit::JsonObject;

// A white-box robot of the ledger: every step on the one list state.
std::string Robot(std::string_view id, std::string_view steps, std::string_view contract) {
  // Pastes its arguments into the JSON without escaping, so `args` must already be the text of a
  // JSON object. With the same state on both sides, the postcondition can't show that a step had
  // an effect; the tests look at the run's result and the page for that.
  auto step = [](std::string_view tid, std::string_view type, std::string_view element,
                 std::string_view args) {
    return R"({"transition_id":")" + std::string(tid) +
           R"(","from_state":"state_01","to_state":"state_01","action":{"type":")" + std::string(type) +
           R"(","target_element_ref":")" + std::string(element) + R"(","arguments":)" + std::string(args) +
           R"(},"postconditions":[{"type":"state","state_ref":"state_01"}],"risk":{"level":"high","confirmation_action":"confirm"}})";
  };
  // The key is the word used in `steps` and must equal the transition_id, since the operation's
  // transition_ref is written from it. "fill" and "patch" both set the `name` element, but only
  // "fill" is marked as a form_field step. "locate" and "edit" take their row from the device_code
  // parameter.
  const std::map<std::string, std::pair<std::string, std::string>> catalog{
      {"query",
       {"table", step("query", "invoke", "table",
                      R"({"step_kind":"table_extract","extract_table":true,"step_title":"查询"})")}},
      {"dup",
       {"dup", step("dup", "invoke", "dup",
                    R"({"step_kind":"precheck_duplicate","parameter_ref":"name","step_title":"查重"})")}},
      {"open",
       {"add", step("open", "invoke", "add", R"({"step_kind":"open_modal","step_title":"打开新增"})")}},
      {"fill",
       {"name", step("fill", "set_value", "name",
                     R"({"step_kind":"form_field","parameter_ref":"name","step_title":"名称"})")}},
      {"patch",
       {"name", step("patch", "set_value", "name", R"({"parameter_ref":"name","step_title":"名称"})")}},
      {"locate",
       {"locate",
        step("locate", "invoke", "locate",
             R"({"step_kind":"locate_unique_row","parameter_ref":"device_code","step_title":"定位"})")}},
      {"edit",
       {"edit", step("edit", "invoke", "edit",
                     R"({"step_title":"编辑","step_kind":"row_action","parameter_ref":"device_code"})")}},
      {"save", {"ok", step("save", "invoke", "ok", R"({"step_kind":"modal_commit","step_title":"保存"})")}},
      {"verify",
       {"check", step("verify", "invoke", "check", R"({"step_kind":"verify_record","step_title":"回读"})")}},
  };
  // The whole element list goes into every robot, whichever steps it uses. `grid` belongs to no
  // step: it is the required anchor by which state_01 is recognised, so removing it would leave
  // that reference without an element.
  const std::string elements = R"(
      {"element_id":"grid","name":"grid","state_refs":["state_01"],"locators":[{"locator_id":"grid","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#rows"}}]},
      {"element_id":"table","name":"table","state_refs":["state_01"],"locators":[{"locator_id":"table","type":"dom","priority":1,"confidence":0.9,"properties":{"extract_table":true}}]},
      {"element_id":"dup","name":"dup","state_refs":["state_01"],"locators":[{"locator_id":"dup","type":"dom","priority":1,"confidence":0.9,"properties":{"step_kind":"precheck_duplicate"}}]},
      {"element_id":"add","name":"add","state_refs":["state_01"],"locators":[{"locator_id":"add","type":"dom","priority":1,"confidence":0.9,"properties":{"step_kind":"open_modal","button_text":"新增"}}]},
      {"element_id":"name","name":"name","state_refs":["state_01"],"locators":[{"locator_id":"name","type":"dom","priority":1,"confidence":0.9,"properties":{"field_label":"名称","form_scope":"dialog"}}]},
      {"element_id":"locate","name":"locate","state_refs":["state_01"],"locators":[{"locator_id":"locate","type":"dom","priority":1,"confidence":0.9,"properties":{"step_kind":"locate_unique_row"}}]},
      {"element_id":"edit","name":"edit","state_refs":["state_01"],"locators":[{"locator_id":"edit","type":"dom","priority":1,"confidence":0.9,"properties":{"row_key_parameter":"device_code","action_text":"编辑"}}]},
      {"element_id":"ok","name":"ok","state_refs":["state_01"],"locators":[{"locator_id":"ok","type":"dom","priority":1,"confidence":0.9,"properties":{"step_kind":"modal_commit","button_text":"确定"}}]},
      {"element_id":"check","name":"check","state_refs":["state_01"],"locators":[{"locator_id":"check","type":"dom","priority":1,"confidence":0.9,"properties":{"step_kind":"verify_record"}}]})";
  std::string transitions, refs;
  std::istringstream in{std::string(steps)};
  // The order of the words is the order in which the operation runs. "locate edit" gives two
  // transitions joined by a comma and the refs
  // {"transition_ref":"locate"},{"transition_ref":"edit"}. A word outside the catalog makes at()
  // throw, and a repeated word would define the same transition_id twice.
  for (std::string name; in >> name;) {
    const auto& [element, transition] = catalog.at(name);
    (void)element;
    transitions += (transitions.empty() ? "" : ",") + transition;
    refs += std::string(refs.empty() ? "" : ",") + R"({"transition_ref":")" + name + R"("})";
  }
  // Version 1 and the operation id "run" are fixed here because Run() and Accept() below ask for
  // exactly these. The contract is inserted as an object under metadata, so it too must be
  // complete JSON.
  return R"({"schema":"tessiva.software_robot_definition.v1","robot_id":")" + std::string(id) +
         R"(","version":1,"application_binding":{"platform":"web","managed_app_ref":"managed-app://web/ledger"},
    "states":[{"state_id":"state_01","name":"List","recognition":{"required_anchors":[{"element_ref":"grid","weight":1}],"minimum_score":0.5}}],
    "elements":[)" +
         elements + R"(],"transitions":[)" + transitions +
         R"(],"operations":[{"operation_id":"run","name":"Run","entry_states":["state_01"],"steps":[)" +
         refs + R"(]}],"metadata":{"compiler_schema_version":"whitebox.v1","capability_contract":)" +
         std::string(contract) + "}}";
}

// The one filter field gives the suite something to filter by, so a default and a filtered query
// are expected from this contract.
constexpr char kQueryContract[] = R"({"contract_kind":"query","key_columns":["编号"],
  "fields":[{"name":"name","label":"名称","role":"filter","control_type":"text","readback_column":"名称"}]})";
// `required` allows the case that leaves the name out, and `business_key_fields` the one that
// sends the same name twice; without them the four cases expected below would not all apply.
constexpr char kCreateContract[] =
    R"({"contract_kind":"create","key_columns":["编号"],"business_key_fields":["name"],
  "fields":[{"name":"name","label":"名称","role":"mutation_field","control_type":"text","required":true,"readback_column":"名称"}]})";
// The target field must be called device_code, the parameter_ref of the "locate" and "edit" steps.
// The name is a key column as well as the field being edited, so the server id columns are
// narrowed to 编号, which the update leaves alone.
constexpr char kUpdateContract[] = R"({"contract_kind":"update","key_columns":["编号","名称"],
  "verification_rule":{"method":"readback","required_server_id_columns":["编号"]},
  "fields":[{"name":"device_code","label":"编号","role":"target_key","control_type":"text","readback_column":"编号"},
            {"name":"name","label":"名称","role":"mutation_field","control_type":"text","readback_column":"名称"}]})";

// Each test gets its own browser, definition store and temporary directory, so nothing installed
// or saved by one test reaches the next. `origin_` and `runtime_` come from the base fixture.
class AcceptanceBrowserTest : public testing::BrowserTest {
 protected:
  // A fatal assertion inside StartBrowser only leaves StartBrowser; the wrapper makes SetUp return
  // too, and gtest then skips the test body instead of running it without a browser.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        StartBrowser({.runtime_dir = (dir_.path() / "rt").string()}, (dir_.path() / "web").string()));
    auto store = softwarerobotstore::Store::New((dir_.path() / "defs.json").string());
    ASSERT_TRUE(store.has_value()) << store.error().text();
    store_ = std::move(*store);
  }
  // The origin of the loopback server is known only at run time, so it replaces whatever the
  // definition text holds. The content hash is taken after that change; computed earlier, it would
  // describe a different definition from the one installed.
  void Install(const std::string& text) {
    auto def = sr::DecodeDefinition(text);
    ASSERT_TRUE(def.has_value()) << def.error().text();
    def->application_binding.origins = {origin_};
    def->content_hash = sr::DefinitionContentHash(*def).value_or("");
    auto installed = testing::InstallDefinition(*store_, *def);
    ASSERT_TRUE(installed.has_value()) << installed.error().text();
  }
  // Goes through the dispatcher rather than calling the runtime directly, and keeps only the skill
  // result of the returned pair. The default dispatch id suits a test's single calls; repeated
  // runs should pass their own, as Run() makes its callers do.
  skill::Result Tool(std::string tool, const json::Object& args, std::string dispatch_id = "d-1") {
    return ExecuteWithAuthoringServices(ctx_,
                                        testing::ToolDispatch(std::move(tool), args, std::move(dispatch_id)),
                                        store_.get(), runtime_.get(), nullptr, nullptr)
        .first;
  }
  // Both grants are derived from the dispatch id: "d-2" yields "grant-d-2" and "se-d-2", so a
  // second run never reuses the grants of the first. The fixed parameters are set after `params`
  // is parsed.
  skill::Result Run(std::string_view robot, std::string_view params, std::string dispatch_id) {
    json::Object p = JsonObject(params);
    p.Set("operation_id", "run");
    p.Set("start_url", origin_ + "/console.html");
    p.Set("target_origin", origin_);
    p.Set("target_grant_id", "grant-" + dispatch_id);
    p.Set("side_effect_policy", "allow_scoped_commit");
    p.Set("side_effect_grant_id", "se-" + dispatch_id);
    // Eval() looks at the page after the run has ended, which needs the browser to be still there.
    p.Set("keep_browser_open", true);
    return Tool("software_robot_execute",
                json::Object{{"definition_ref", "software-robot://" + std::string(robot) + "@1"},
                             {"parameters", std::move(p)}},
                std::move(dispatch_id));
  }
  // Returns JSON text, not the bare value: a number reads 3, a boolean false, and a string keeps
  // its quotes. Failures come back as marker texts, so a failed comparison prints why nothing
  // could be read.
  std::string Eval(const std::string& expression) {
    auto s = runtime_->pooledSession(normalizeOriginKey(origin_));
    if (!s || !s->browser()) return "<no session>";
    auto v = s->browser()->Evaluate(ctx_, expression);
    // Two separate outcomes are caught here: the evaluation failed, or it succeeded without giving
    // a value.
    if (!v || !*v) return "<error>";
    return json::Write(**v).value_or("");
  }
  static std::string Describe(const skill::Result& r) {
    return r.status + " " + r.error_code + " " + r.error_message + " " +
           (r.result ? json::Write(json::Value(*r.result)).value_or("") : "");
  }
  // `extra` carries only what differs per robot, such as target_record; identity, version and
  // addresses are set on top of it.
  json::Object Accept(std::string_view robot, std::string_view extra = "{}") {
    json::Object args = JsonObject(extra);
    args.Set("robot_id", robot);
    args.Set("robot_version", 1);
    args.Set("target_origin", origin_);
    args.Set("start_url", origin_ + "/console.html");
    skill::Result r = Tool("software_robot_accept_capability", args);
    // gtest's ASSERT macros can't be used in a function that returns a value, so a failure is
    // recorded and the caller gets an empty report. This status is that of the tool call; the
    // verdicts are inside the report.
    EXPECT_EQ(r.status, "success") << Describe(r);
    return r.result.value_or(json::Object{});
  }
  // The number of cases is checked as well as their verdicts, since a suite that skipped a case
  // could otherwise look fully passed. Every failing case is printed, because the loop uses
  // EXPECT.
  static void ExpectAllPassed(const json::Object& report, size_t cases) {
    const json::Array* list = report.FindArray("cases");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), cases);
    for (const json::Value& c : *list) {
      EXPECT_EQ(c.AsObject().FindBool("passed"), true) << json::Write(c).value_or("");
    }
    EXPECT_EQ(*report.FindString("gate_status"), "passed");
    EXPECT_EQ(*report.FindString("verification_status"), "verified");
  }

  // Declared before `store_` and therefore destroyed after it, so the directory outlives the store
  // whose file lies in it.
  statefile::testing::TempDir dir_;
  std::unique_ptr<softwarerobotstore::Store> store_;
  // One deadline for the whole test: it starts when the fixture is built, so browser start-up,
  // every run and every Eval() share the 400 seconds.
  base::Context ctx_ = base::Context::WithTimeout(base::Context::Background(), 400s);
};

TEST_F(AcceptanceBrowserTest, QueryCreateAndUpdateAreAcceptedOnTheLedger) {
  Install(Robot("ledger.query", "query", kQueryContract));
  Install(Robot("ledger.create", "dup open fill save verify", kCreateContract));
  Install(Robot("ledger.update", "locate edit patch save verify", kUpdateContract));

  const json::Object create = Accept("ledger.create");
  // The four cases come from five runs: a missing name, the write, its replay, a changed replay
  // and a duplicate under a new request id.
  ExpectAllPassed(create, 4);
  // The new record is on the page, saved once although replayed and duplicated.
  EXPECT_EQ(Eval("data.filter(function (d) { return d.name.indexOf('月岚验收_名称_AC') === 0; }).length"),
            "1");

  // The record to edit is on page 3; a keyword naming two rows is refused as ambiguous.
  const json::Object update = Accept(
      "ledger.update", R"({"target_record":{"编号":"D-021","名称":"设备21"},"ambiguous_keyword":"水泵"})");
  // The three cases are, in order, an unknown target, an ambiguous one and the edit itself; the
  // indexes below rely on that order.
  ExpectAllPassed(update, 3);
  const json::Array& cases = *update.FindArray("cases");
  EXPECT_EQ(*cases[1].AsObject().FindString("actual_error_code"), "target_not_unique");
  // The patch appends _UPD and a suffix that differs per run to the old name, so only the
  // beginning can be compared.
  EXPECT_EQ(
      Eval("data.filter(function (d) { return d.code === 'D-021'; })[0].name.indexOf('设备21_UPD') === 0"),
      "true");
  // Both rows still carry their old name, which shows that the refused run edited neither of them.
  EXPECT_EQ(Eval("data.filter(function (d) { return d.name === '水泵'; }).length"), "2");

  // Without a keyword a partial target is tried; the page refuses it (as not unique here).
  const json::Object partial = Accept("ledger.update", R"({"target_record":{"编号":"D-022"}})");
  // The tried value is the key less its last character: D-022 becomes D-02, which is also part of
  // D-021. Only this guard case is asserted, not the gate of the whole report.
  const json::Object& guard = partial.FindArray("cases")->at(1).AsObject();
  EXPECT_EQ(*guard.FindString("title"), "目标不唯一或模糊子串拦截（测试值：D-02）");
  EXPECT_EQ(guard.FindBool("passed"), true);

  // The query last: its filter case leaves the page filtered.
  const json::Object query = Accept("ledger.query");
  ExpectAllPassed(query, 2);
}

TEST_F(AcceptanceBrowserTest, AnUnansweredSaveIsFoundOnPageThreeWithTheDialogOpen) {
  // This robot has no "verify" step, so the outcome is decided by the save alone.
  Install(Robot("ledger.update-pending", "locate edit patch save", kUpdateContract));
  // D-022 is on the third page; its save is stored but never answered.
  skill::Result first = Run("ledger.update-pending",
                            R"({"device_code":"D-022","patch":{"name":"挂起"},"request_id":"req-1"})", "d-1");
  // Two statuses are involved: the call counts as failed, while the result's own status says that
  // the write may have happened and still has to be checked.
  EXPECT_EQ(first.status, "failed") << Describe(first);
  ASSERT_TRUE(first.result) << Describe(first);
  EXPECT_EQ(*first.result->FindString("status"), "pending_verification") << Describe(first);
  EXPECT_EQ(Eval("document.getElementById('dialog').classList.contains('hidden')"), "false");
  EXPECT_EQ(Eval("page"), "3");
  // The page did take the save once, although the run could not confirm it.
  EXPECT_EQ(Eval("commits"), "1");

  // The same write again: read back on the page (third page, dialog still open), not sent twice.
  skill::Result second =
      Run("ledger.update-pending", R"({"device_code":"D-022","patch":{"name":"挂起"},"request_id":"req-2"})",
          "d-2");
  // Target and patch equal those of the first run, but the request id and dispatch id are new, so
  // the earlier write is found again without relying on either id.
  ASSERT_EQ(second.status, "success") << Describe(second);
  EXPECT_EQ(second.result->FindBool("recovered_from_pending_verification"), true);
  EXPECT_EQ(*second.result->FindObject("verified_record")->FindString("编号"), "D-022");
  // An unchanged counter is the real proof: a second save would also have ended in success, but
  // with two commits.
  EXPECT_EQ(Eval("commits"), "1");
}

TEST_F(AcceptanceBrowserTest, ALoginCaptchaPausesTheRunUntilTheTestAnswersIt) {
  // Written out in full because Robot() knows only the ledger's elements. The "type" step takes
  // its text from the login_password parameter, so the run below must supply it under that name.
  Install(R"({"schema":"tessiva.software_robot_definition.v1","robot_id":"portal.login","version":1,
    "application_binding":{"platform":"web","managed_app_ref":"managed-app://web/portal"},
    "states":[{"state_id":"login","name":"Login","recognition":{"required_anchors":[{"element_ref":"form","weight":1}],"minimum_score":0.5}}],
    "elements":[
      {"element_id":"form","name":"form","state_refs":["login"],"locators":[{"locator_id":"form","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#login-form"}}]},
      {"element_id":"password","name":"password","state_refs":["login"],"locators":[{"locator_id":"pw","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#password"}}]},
      {"element_id":"submit","name":"submit","state_refs":["login"],"locators":[{"locator_id":"go","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#sign-in"}}]}],
    "transitions":[
      {"transition_id":"type","from_state":"login","to_state":"login","action":{"type":"fill","target_element_ref":"password","arguments":{"parameter_ref":"login_password"}},"postconditions":[{"type":"state","state_ref":"login"}],"risk":{"level":"low"}},
      {"transition_id":"go","from_state":"login","to_state":"login","action":{"type":"click","target_element_ref":"submit"},"postconditions":[{"type":"state","state_ref":"login"}],"risk":{"level":"low"}}],
    "operations":[{"operation_id":"run","name":"Run","entry_states":["login"],"steps":[{"transition_ref":"type"},{"transition_ref":"go"}]}]})");
  // Unlike Run(), this passes no side effect grant and stops before a commit; signing in is
  // expected to work under that policy.
  json::Object p = JsonObject(
      R"({"operation_id":"run","login_password":"pw-1","keep_browser_open":true,"target_grant_id":"g-login","side_effect_policy":"stop_before_commit"})");
  p.Set("start_url", origin_ + "/captcha_login.html");
  p.Set("target_origin", origin_);
  skill::Result paused = Tool("software_robot_execute", json::Object{{"definition_ref", "portal.login@1"},
                                                                     {"parameters", std::move(p)}});
  // The pause is a status of its own, neither success nor failure, and its result holds the id
  // needed to continue the run.
  ASSERT_EQ(paused.status, "awaiting_interaction") << Describe(paused);
  const json::Object& interaction = *paused.result->FindObject("interaction");
  EXPECT_EQ(interaction.FindBool("present"), true);
  EXPECT_EQ(*interaction.FindString("kind"), "image");
  const std::string id = *interaction.FindString("interaction_id");
  EXPECT_EQ(Eval("document.getElementById('welcome').textContent"), "\"\"");

  // A wrong answer does not end the run or use up the interaction: it stays unresolved, and the
  // same id accepts the next try.
  skill::Result wrong = runtime_->InteractWebRun(ctx_, id, "submit_captcha", "zz99");
  ASSERT_EQ(wrong.status, "awaiting_interaction") << Describe(wrong);
  EXPECT_EQ(wrong.result->FindObject("interaction")->FindBool("resolved"), false);
  skill::Result done = runtime_->InteractWebRun(ctx_, id, "submit_captcha", "AB12");
  ASSERT_EQ(done.status, "success") << Describe(done);
  EXPECT_EQ(Eval("document.getElementById('welcome').textContent"), "\"signed-in\"");
  // Once the run has finished, its id is spent, so even the right answer is refused.
  EXPECT_EQ(runtime_->InteractWebRun(ctx_, id, "submit_captcha", "AB12").error_code,
            "software_robot_interaction_expired");
}

}  // namespace
}  // namespace apps::marrowfin::domain::localcapability
