// Orchestration decisions through the fake app-server over WebSocket: the request checks and
// defaults, the model input, message and parameter decoding, and the governance rules (step
// limit, same-name collision on the first step only, whitelist, bindings, write confirmation).
#include "apps/marrowfin/domain/software_robot_authoring/orchestration_decision.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_provider.h"
#include "apps/marrowfin/domain/software_robot_authoring/service.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_app_server_ws.h"
#include "base/testkit/temp_dir.h"

namespace apps::marrowfin::domain::software_robot_authoring {
namespace {

namespace j = base::json;
using base::testkit::FakeAppServer;
using base::testkit::FakeAppServerWebSocket;

// Caps a decision at 60 seconds, so a turn that never completes ends the test with an error
// instead of hanging it.
base::Context Bounded() {
  return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
}

// A model answer with every member; next_parameters_json holds params_json.
std::string answer(std::string status, std::string robot, std::string params_json = "{}",
                   std::string note = "") {
  // next_parameters_json is a string that holds JSON text, not a nested object, so a case can pass
  // blank or broken text such as "[1]" and still produce a well-formed answer. The padded
  // verification_summary lets the first test see that decoding trims it.
  return j::Write(j::Value(j::Object{{"schema", std::string(kOrchestrationDecisionSchema)},
                                     {"status", std::move(status)},
                                     {"verification_summary", " 已核验 "},
                                     {"governance_note", std::move(note)},
                                     {"reasoning", "理由"},
                                     {"next_robot_id", std::move(robot)},
                                     {"next_parameters_json", std::move(params_json)},
                                     {"final_summary", ""}}))
      .value();
}

// With name "新建", app "crm" and module "M1" the title comes out as "【crm系统 / M1】新建", which is the
// text the write-confirmation note in the Governance test quotes.
CapabilityOrchestrationSpec spec(std::string id, std::string name, std::string app, std::string module,
                                 std::string type = "query") {
  CapabilityOrchestrationSpec s;
  s.RobotID = std::move(id);
  s.Name = std::move(name);
  s.AppRobotID = app;
  s.AppRobotName = app + "系统";
  // Reads module before the next line moves it away. Swapping the two would build the code from a
  // moved-from string.
  s.ModuleCode = "mod_" + module;
  s.ModuleName = std::move(module);
  s.CapabilityType = std::move(type);
  // Uses the fields of s because the name and module arguments have been moved from by now.
  s.QualifiedTitle = "【" + s.AppRobotName + " / " + s.ModuleName + "】" + s.Name;
  return s;
}

// The sample rows are what step bindings read. An empty sample makes a succeeded record unusable
// as a binding source, and the bindings test relies on that.
CapabilityOrchestrationTurnRecord record(int64_t step, std::string status, std::vector<j::Object> sample) {
  CapabilityOrchestrationTurnRecord r;
  r.Step = step;
  r.RobotID = "r" + std::to_string(step);
  r.Status = std::move(status);
  r.ExtractedSample = std::move(sample);
  return r;
}

// One decision over a fresh fake whose one turn answers message.
class DecisionRun {
 public:
  // Scripts the turn as a response, then one agentMessage item carrying the message, then
  // turn/completed. The ${turnId} placeholders tie both notifications to the turn that was
  // started.
  explicit DecisionRun(const std::string& message) {
    const j::Value rule = j::Object{
        {"steps", j::Array{j::Object{{"respond", j::Object{}}},
                           j::Object{{"notify", "item/completed"},
                                     {"params", j::Object{{"turnId", "${turnId}"},
                                                          {"item", j::Object{{"type", "agentMessage"},
                                                                             {"text", message}}}}}},
                           j::Object{{"notify", "turn/completed"},
                                     {"params", j::Object{{"turn", j::Object{{"id", "${turnId}"},
                                                                             {"status", "completed"}}}}}}}}};
    // The script is built as a JSON value and then written out, so quotes and non-ASCII text in
    // the message are escaped properly inside the outer document.
    auto server = FakeAppServer::FromScript(
        j::Write(j::Value(j::Object{{"methods", j::Object{{"turn/start", rule}}}})).value());
    EXPECT_TRUE(server) << server.error().text();
    (*server)->SetLog(dir_.File("log.jsonl"));
    ws_ = std::make_unique<FakeAppServerWebSocket>(std::shared_ptr<FakeAppServer>(std::move(*server)));
    // The endpoint is known only once the WebSocket fake exists, so the config is built after it.
    // One decision attempt matches the single answer that is scripted.
    const Config cfg{.AppServerEndpoint = ws_->url(),
                     .WorkspaceDirectory = dir_.File("workspaces"),
                     .DecisionAttempts = 1};
    service_ = std::make_unique<Service>(cfg, nullptr,
                                         std::make_shared<codexExplorationProvider>(cfg, nullptr), nullptr);
  }
  base::Result<CapabilityOrchestrationDecision> Decide(const CapabilityOrchestrationRequest& r) {
    return service_->DecideCapabilityOrchestration(Bounded(), r);
  }
  // Reads the log from disk on each call, so it reflects the requests logged up to that moment,
  // and an empty result shows that the method was not called.
  std::vector<j::Object> Requests(std::string_view method) const {
    return base::testkit::FakeAppServerLog::Read(dir_.File("log.jsonl")).Requests(method);
  }
  // The turn's prompt text.
  std::string Input() const {
    // Takes the latest turn, and gives an empty string when no turn was started or its input is
    // empty.
    auto turns = Requests("turn/start");
    if (turns.empty()) return "";
    const auto* input = turns.back().FindObject("params")->FindArray("input");
    return input && !input->empty() ? *input->front().AsObject().FindString("text") : "";
  }
  const base::testkit::TempDir& dir() const { return dir_; }

 private:
  // Members are destroyed in reverse order: the service goes first, then the server it talks to,
  // and last the directory that holds the log and the workspaces. Keep this declaration order.
  base::testkit::TempDir dir_{"orch-decision"};
  std::unique_ptr<FakeAppServerWebSocket> ws_;
  std::unique_ptr<Service> service_;
};

// The catalog is shaped for the governance rules. a.create and b.create share the name "新建" in
// different applications, so choosing either one can collide, while c.query has a name of its own
// and is a query, so it can be dispatched without confirmation.
CapabilityOrchestrationRequest baseRequest() {
  CapabilityOrchestrationRequest r;
  r.TaskGoal = "新建一条客户";
  r.Step = 1;
  r.MaxSteps = 4;
  r.Capabilities = {spec("a.create", "新建", "crm", "M1", "create"),
                    spec("b.create", "新建", "erp", "M2", "create"), spec("c.query", "查询", "crm", "M1")};
  r.Capabilities[2].ParameterNames = {"customer"};
  // The padded " order_no " must still match a parameter called order_no, and the blank name must
  // do no harm. Together with ParameterNames this lets c.query accept both customer and order_no.
  r.Capabilities[2].ParameterDefinitions = {{.Name = " order_no ", .Description = "单号"},
                                            {.Name = " ", .Description = ""}};
  return r;
}

TEST(OrchestrationDecision, RequestChecksDefaultsAndTheModelInput) {
  {
    DecisionRun run(answer("completed", ""));
    auto r = baseRequest();
    // A goal of spaces counts as missing, so the check has to trim before it tests for emptiness.
    r.TaskGoal = "   ";
    EXPECT_EQ(run.Decide(r).error().text(), "software_robot_orchestration_goal_required");
    r = baseRequest();
    r.Capabilities.clear();
    EXPECT_EQ(run.Decide(r).error().text(), "software_robot_orchestration_catalog_empty");
    EXPECT_TRUE(run.Requests("thread/start").empty()) << "no session opens before the checks";
  }
  // The object sits between two pieces of prose, so decoding must find it inside the message. The
  // blank robot id is acceptable with completed, and the parameter text " null " must become an
  // empty object.
  DecisionRun run("先说明一下：" + answer("completed", "  ", " null ") + " 以上。");
  auto r = baseRequest();
  // Zero means not set for both numbers. MaxSteps falls back to 5, and Step becomes one more than
  // the history length, so two records give step 3.
  r.MaxSteps = 0;
  r.Step = 0;
  r.History = {record(1, "succeeded", {}), record(2, "succeeded", {})};
  auto d = run.Decide(r);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->Status, "completed");
  EXPECT_EQ(d->VerificationSummary, "已核验");
  EXPECT_TRUE(d->NextParameters.empty());
  EXPECT_EQ(d->DecisionSource, "agent_reasoning_provider");
  EXPECT_EQ(d->Schema, std::string(kOrchestrationDecisionSchema));
  EXPECT_FALSE(d->SessionID.empty());
  EXPECT_FALSE(d->TurnID.empty());
  EXPECT_FALSE(d->ProviderID.empty());
  const std::string input = run.Input();
  ASSERT_TRUE(input.starts_with("ORCHESTRATION INPUT JSON:\n")) << input;
  auto doc = j::Read(input.substr(std::string_view("ORCHESTRATION INPUT JSON:\n").size()));
  ASSERT_TRUE(doc && doc->IsObject()) << input;
  // Pins the number of members in the model input, so adding or dropping one has to be a
  // deliberate change here too.
  EXPECT_EQ(doc->AsObject().size(), 9u);
  EXPECT_EQ(doc->AsObject().FindNumber("max_steps")->AsInt64(), std::optional<int64_t>(5));
  EXPECT_EQ(doc->AsObject().FindNumber("step")->AsInt64(), std::optional<int64_t>(3));
  EXPECT_EQ(doc->AsObject().FindArray("history")->size(), 2u);
  const auto threads = run.Requests("thread/start");
  ASSERT_EQ(threads.size(), 1u);
  const std::string instructions = *threads[0].FindObject("params")->FindString("baseInstructions");
  EXPECT_EQ(instructions, orchestrationInstructions());
  // These words are the vocabulary the model must know to answer correctly. An edit of the prompt
  // that loses one of them fails here.
  for (const char* rule : {"waiting_disambiguation", "blocked", "{}", "completed", "extracted_sample"}) {
    EXPECT_NE(instructions.find(rule), std::string::npos) << rule;
  }

  // No history: the member is present and null.
  DecisionRun first(answer("completed", ""));
  ASSERT_TRUE(first.Decide(baseRequest()));
  auto first_doc = j::Read(first.Input().substr(std::string_view("ORCHESTRATION INPUT JSON:\n").size()));
  ASSERT_TRUE(first_doc.has_value());
  // Find separates an absent member from a null one, so the pointer is checked before IsNull.
  ASSERT_NE(first_doc->AsObject().Find("history"), nullptr);
  EXPECT_TRUE(first_doc->AsObject().Find("history")->IsNull());
}

// Two layers of JSON are decoded here: the message itself and the text in next_parameters_json.
// Each layer has its own error code, and blank parameter text is accepted as no parameters.
TEST(OrchestrationDecision, MessageAndParameterDecoding) {
  struct Case {
    std::string name, message, error;
    // Parameters expected after filtering. The whitelist case sends four and keeps three: customer
    // and order_no are declared by c.query, target is kept although the catalog entry does not
    // declare it, and note is dropped.
    size_t params = 0;
  } cases[] = {
      {"no braces", "我无法决定", "software_robot_orchestration_decision_json_invalid:json_object_missing"},
      {"empty parameters", answer("dispatch", "c.query", ""), ""},
      {"blank parameters", answer("dispatch", "c.query", "   "), ""},
      {"an array", answer("dispatch", "c.query", "[1]"),
       "software_robot_orchestration_parameters_json_invalid:"},
      {"broken parameters", answer("dispatch", "c.query", "{\"customer\":"),
       "software_robot_orchestration_parameters_json_invalid:"},
      {"whitelist",
       answer("dispatch", "c.query", R"({"customer":"甲","target":{"ID":"1"},"note":"x","order_no":"7"})"),
       "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionRun run(c.message);
    auto d = run.Decide(baseRequest());
    if (c.error.empty()) {
      ASSERT_TRUE(d) << d.error().text();
      EXPECT_EQ(d->Status, "dispatch");
      EXPECT_EQ(d->NextParameters.size(), c.params) << j::Write(d->NextParameters).value();
      EXPECT_FALSE(d->NextParameters.Contains("note"));
    } else {
      ASSERT_FALSE(d);
      // Compares a prefix only, because the parameter errors end with detail from the parser that
      // the test does not fix.
      EXPECT_TRUE(d.error().text().starts_with(c.error)) << d.error().text();
    }
  }
}

// Each case sends one model answer through the rules and states the decision that must come out.
// The cases also show precedence: a first-step name collision on a write yields
// waiting_disambiguation, and the confirmation rule shows only once the collision no longer
// applies.
TEST(OrchestrationDecision, Governance) {
  struct Case {
    std::string name, message;
    // The limit is inclusive. With max_steps 4, step 4 still dispatches and step 5 is turned into
    // completed with the robot id cleared.
    int64_t step = 1, max_steps = 4;
    bool history = false, allow = false;
    // The default goal names neither an application nor a module, so it cannot settle a collision.
    // The goal "在 m1 中新建" does settle it for module M1, which also shows that the match ignores
    // case.
    std::string goal = "新建一条客户";
    std::string status, robot, note;
    // For the model's own list "a.create, ,nope,b.create,a.create" the blank and the id that was
    // not offered are dropped, while order and the repeated a.create are kept.
    std::vector<std::string> candidates;
    std::string error;
  } cases[] = {
      {.name = "beyond the step limit",
       .message = answer("dispatch", "c.query"),
       .step = 5,
       .status = "completed",
       .note = "已达单次任务最大受控步数上限（4 步），治理引擎自动终止继续派发。"},
      {.name = "at the step limit",
       .message = answer("dispatch", "c.query"),
       .step = 4,
       .status = "dispatch",
       .robot = "c.query"},
      {.name = "same name on the first step",
       .message = answer("dispatch", "a.create"),
       .status = "waiting_disambiguation",
       .robot = "a.create",
       .note = "检测到多个机器人或业务模块存在同名能力「新建」，请在工作区确认具体要调用的目标能力。",
       .candidates = {"a.create", "b.create"}},
      {.name = "same name later",
       .message = answer("dispatch", "a.create"),
       .history = true,
       .status = "waiting_confirmation",
       .robot = "a.create",
       .note = "MCP Tool「【crm系统 / M1】新建」包含写操作副作用，已在工作区暂停等待您确认目标与变更明细。"},
      {.name = "the goal names the module",
       .message = answer("dispatch", "a.create"),
       .allow = true,
       .goal = "在 m1 中新建",
       .status = "dispatch",
       .robot = "a.create"},
      {.name = "a write allowed",
       .message = answer("dispatch", "a.create", "{}", "模型的说明"),
       .history = true,
       .allow = true,
       .status = "dispatch",
       .robot = "a.create",
       .note = "模型的说明"},
      {.name = "a write with the model's note",
       .message = answer("dispatch", "a.create", "{}", "模型的说明"),
       .history = true,
       .status = "waiting_confirmation",
       .robot = "a.create",
       .note = "模型的说明"},
      {.name = "the model's candidates",
       .message = answer("waiting_disambiguation", "a.create, ,nope,b.create,a.create"),
       .status = "waiting_disambiguation",
       .candidates = {"a.create", "b.create", "a.create"}},
      {.name = "not offered",
       .message = answer("dispatch", "z.robot"),
       .error = "software_robot_orchestration_unauthorized_capability:z.robot"},
      {.name = "blocked passes",
       .message = answer("blocked", "", "{}", "缺少能力"),
       .status = "blocked",
       .note = "缺少能力"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh run for each case keeps its scripted answer and its log apart from the others.
    DecisionRun run(c.message);
    auto r = baseRequest();
    r.Step = c.step;
    r.MaxSteps = c.max_steps;
    r.AllowScopedCommit = c.allow;
    r.TaskGoal = c.goal;
    if (c.history) r.History = {record(1, "succeeded", {})};
    // A request with history is no longer on its first step, so the default step moves to 2. This
    // is what switches the collision rule off in the later-step cases.
    if (c.history && c.step == 1) r.Step = 2;
    auto d = run.Decide(r);
    // A robot outside the catalog is an error rather than a governed status, so there is no
    // decision left to inspect.
    if (!c.error.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->Status, c.status);
    // For waiting_disambiguation the candidates are the result to check, because the model may
    // have put a comma-separated list in the robot id.
    if (c.status != "waiting_disambiguation") {
      EXPECT_EQ(d->NextRobotID, c.robot);
    }
    // The note is compared only where a case states one. When the model supplies a note of its own
    // for a write, that text is kept instead of the generated one.
    if (!c.note.empty()) {
      EXPECT_EQ(d->GovernanceNote, c.note);
    }
    // Runs for each successful case, so statuses other than waiting_disambiguation must leave the
    // candidate list empty.
    EXPECT_EQ(d->AmbiguousCandidateIDs, c.candidates);
    EXPECT_EQ(d->RequiresConfirmation, c.status == "waiting_confirmation");
  }
}

// A binding has the form $step.<number or prev>.output.<column> and is replaced by a value from
// that step's sample. The cases separate a malformed step, a malformed selector, a step with no
// usable output and a missing column.
TEST(OrchestrationDecision, StepOutputBindings) {
  // Record 2 has a row but failed, and record 4 succeeded without rows, so neither can serve as a
  // source. Record 3 has two rows to show that the first one is used: order_no gives SO-3, not
  // SO-4.
  const std::vector<CapabilityOrchestrationTurnRecord> history = {
      record(1, "succeeded", {j::Object{{"order_no", "SO-1"}, {"qty", 3}}}),
      record(2, "failed", {j::Object{{"order_no", "SO-2"}}}),
      record(3, "succeeded",
             {j::Object{{"order_no", "SO-3"}, {"a.b", "dotted"}}, j::Object{{"order_no", "SO-4"}}}),
      record(4, "succeeded", {}),
  };
  struct Case {
    // The column is everything after "output.", so "a.b" is one name and not a path. Spaces around
    // the binding or the column are trimmed, a number such as qty 3 arrives as the text "3", and a
    // value without the leading $ passes through unchanged.
    std::string value, want, error;
  } cases[] = {
      {"$step.prev.output.order_no", "", "software_robot_orchestration_binding_source_unavailable:"},
      {" $step.3.output.order_no ", "SO-3", ""},
      {"$step.1.output. qty ", "3", ""},
      {"$step.3.output.a.b", "dotted", ""},
      {"$step.0.output.order_no", "",
       "software_robot_orchestration_invalid_binding_step:$step.0.output.order_no"},
      {"$step.first.output.order_no", "", "software_robot_orchestration_invalid_binding_step:"},
      {"$step.1.result.order_no", "", "software_robot_orchestration_invalid_binding_selector:"},
      {"$step.1.output. ", "", "software_robot_orchestration_invalid_binding_selector:"},
      {"$step.1.output", "", "software_robot_orchestration_invalid_binding_selector:"},
      {"$step.2.output.order_no", "", "software_robot_orchestration_binding_source_unavailable:"},
      {"$step.9.output.order_no", "", "software_robot_orchestration_binding_source_unavailable:"},
      {"$step.1.output.missing", "",
       "software_robot_orchestration_binding_field_missing:$step.1.output.missing"},
      {"step.1.output.order_no", "step.1.output.order_no", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The number n travels beside the binding to show that values other than strings are left as
    // they are.
    auto out = resolveStepOutputBindings(j::Object{{"v", c.value}, {"n", 5}}, history);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(*out->FindString("v"), c.want);
      EXPECT_EQ(out->FindNumber("n")->AsInt64(), std::optional<int64_t>(5));
    } else {
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().text().starts_with(c.error)) << out.error().text();
    }
  }
  // "prev" is the last record: it succeeded with a sample here.
  auto prev =
      resolveStepOutputBindings(j::Object{{"v", "$step.prev.output.order_no"}}, {history[0], history[2]});
  ASSERT_TRUE(prev);
  // The last record has two rows here as well, and prev takes the first of them.
  EXPECT_EQ(*prev->FindString("v"), "SO-3");

  // Two bad bindings: whatever their order in the object, the smaller key's error wins.
  for (bool reversed : {false, true}) {
    j::Object params;
    // zeta alone would fail with an invalid step and alpha with a missing column. Inserting them
    // in both orders shows that the reported error depends on the key and not on insertion order.
    if (reversed) params.Set("zeta", "$step.0.output.x");
    params.Set("alpha", "$step.1.output.missing");
    if (!reversed) params.Set("zeta", "$step.0.output.x");
    auto out = resolveStepOutputBindings(params, history);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(),
              "software_robot_orchestration_binding_field_missing:$step.1.output.missing");
  }
}

TEST(OrchestrationDecision, OutputSchemaIsStrict) {
  const auto schema = capabilityOrchestrationDecisionOutputSchema();
  EXPECT_EQ(schema.FindBool("additionalProperties"), std::optional<bool>(false));
  // Eight required names against eight properties below: a property added without being made
  // required breaks the match.
  EXPECT_EQ(schema.FindArray("required")->size(), 8u);
  const auto* props = schema.FindObject("properties");
  ASSERT_NE(props, nullptr);
  EXPECT_EQ(props->size(), 8u);
  EXPECT_EQ(*props->FindObject("schema")->FindString("const"), std::string(kOrchestrationDecisionSchema));
  // Four statuses are open to the model. waiting_confirmation is not among those the instructions
  // list, since the governance rules set it afterwards.
  EXPECT_EQ(props->FindObject("status")->FindArray("enum")->size(), 4u);
}

}  // namespace
}  // namespace apps::marrowfin::domain::software_robot_authoring
