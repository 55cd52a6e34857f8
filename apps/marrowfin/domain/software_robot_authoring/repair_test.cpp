/*
 * Runs Service::Repair against a scripted fake app-server and checks both the result and the
 * requests the fake has logged. In the fixture Model has to come before Run, because it builds the
 * server and the service; Arguments gives a request that passes, and the refusal cases each alter
 * it. The proposals are compiled from the same two receipts the request carries, so citations and
 * executed steps agree unless a test breaks that. The last test does without the fixture and gives
 * the service a host opener in place of an endpoint.
 */
#include "apps/marrowfin/domain/software_robot_authoring/repair.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/marrowfin/domain/software_robot_authoring/service.h"
#include "apps/marrowfin/domain/software_robot_authoring/web_authoring_testing.h"
#include "apps/marrowfin/domain/software_robot_authoring/web_authoring_texts.h"
#include "apps/marrowfin/domain/software_robot_authoring/web_proposal_compiler.h"
#include "base/json/text_form.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_app_server_ws.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/platform/codexappserver/opener.h"

namespace apps::marrowfin::domain::software_robot_authoring {
namespace {

namespace j = base::json;
namespace sr = software_robot;
namespace cx = veskcore::codexappserver;
namespace at = authoringtest;

// The sequence number also ends the receipt reference, so executed(1, ...) can be cited as
// receipt-1.
sr::ExecutedToolReceipt executed(int64_t seq, std::string tool, std::string selector) {
  return {.receipt_ref = "local://software-robot-recordings/rec/receipt-" + std::to_string(seq),
          .sequence = seq,
          .tool = std::move(tool),
          .target_hint = j::Object{{"selector", std::move(selector)}},
          .before_state_hash = "sha256:b",
          .after_state_hash = "sha256:a",
          .status = "succeeded"};
}

// Used both to compile the proposal and to fill the request's tool_receipts. A proposal compiled
// from them therefore cites executed steps, while receipt-7, used in ProposalChecks, lies outside
// the set.
const std::vector<sr::ExecutedToolReceipt> kReceipts = {executed(1, "web_click", "#orders"),
                                                        executed(2, "web_assert", "#panel")};

// A revised proposal as a model would write it: valid, citing the receipts.
std::string proposalJSON(std::string cited = {}) {
  sr::AuthoringRequest request;
  request.robot_name = "Order lookup";
  request.target_origin = "http://127.0.0.1:1";
  auto p = compileWebProposal({}, kReceipts, request);
  // A failed compile gives an empty object, so the fault shows in the assertions of the calling
  // test.
  if (!p) return "{}";
  // Only the last inference is redirected: one foreign reference among otherwise good ones must be
  // enough for a refusal. back() relies on the compiler having made at least one inference.
  if (!cited.empty()) p->inferences->back().evidence_refs = std::vector<std::string>{cited};
  return j::Encode(*p).value_or("{}");
}

// Repair over the fake app-server on a WebSocket.
class DefinitionRepair : public ::testing::Test {
 protected:
  // The runs of a test take the turns in order, even though each run opens its own client. The
  // tests also rely on the last turn being repeated: RevisedProposalIsAccepted scripts one turn
  // and makes three runs.
  void Model(std::vector<j::Value> turns) {
    auto server = base::testkit::FakeAppServer::FromScript(exploretest::turnScript(std::move(turns)));
    ASSERT_TRUE(server) << server.error().text();
    (*server)->SetLog(log_);
    // The server is moved away here, so its log has to be set before this statement.
    ws_ = std::make_unique<base::testkit::FakeAppServerWebSocket>(
        std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server)));
    // The three nulls are the recording store, the provider and the host functions. Without host
    // functions the service opens its client from AppServerEndpoint, which is what leads it to the
    // fake.
    service_ = std::make_unique<Service>(
        Config{.AppServerEndpoint = ws_->url(), .WorkspaceDirectory = dir_.File("workspaces")}, nullptr,
        nullptr, nullptr);
  }

  // The attempt is a raw JSON value, so that a test can pass 2.5 or text. The model name has a
  // blank at each end, and RevisedProposalIsAccepted expects thread/start to carry it without
  // them.
  j::Object Arguments(j::Value attempt = j::Value(1)) {
    auto receipts = j::ToValue(kReceipts);
    return j::Object{{"repair_attempt", std::move(attempt)},
                     {"failure_code", "software_robot_element_not_found"},
                     {"failure_step_id", "transition_1"},
                     {"candidate_definition", j::Object{{"robot_id", "robot.web.x"}}},
                     {"definition_content_hash", "sha256:old"},
                     {"tool_receipts", receipts ? *receipts : j::Value()},
                     {"model", " gpt-test "}};
  }

  veskcore::skill::Result Run(j::Object args, const base::Context& ctx = base::Context()) {
    veskcore::skill::Dispatch d{.user_id = "user",
                                .enterprise_code = "ent",
                                .task_id = "task-9",
                                .tool_name = "software_robot_codex_repair",
                                .arguments = std::move(args),
                                .dispatch_id = "d-9"};
    return service_->Repair(ctx, d);
  }
  // Reads the log file anew at each call, so the answer covers all runs made so far in the test,
  // not just the latest.
  std::vector<j::Object> Requests(const std::string& method) const {
    return base::testkit::FakeAppServerLog::Read(log_).Requests(method);
  }

  // The order of these members matters: log_ is initialised from dir_, and destruction runs
  // backwards, so the service goes before the socket it dials and the directory goes last.
  base::testkit::TempDir dir_{"repair"};
  std::string log_ = dir_.File("fake.jsonl");
  std::unique_ptr<base::testkit::FakeAppServerWebSocket> ws_;
  std::unique_ptr<Service> service_;
};

// The model's answer with prose around it is taken; attempts 1, 2 and 2.5 name their
// receipt, and the turn is asked with the fixed texts and the receipts it may cite.
TEST_F(DefinitionRepair, RevisedProposalIsAccepted) {
  const std::string answer = "Here is the revised proposal:\n" + proposalJSON() + "\nGood luck.";
  Model({at::MessageTurn(answer)});
  // 2.5 ends as attempt-2: the fraction is dropped. Rounding up would give 3, which is refused.
  for (const auto& [attempt, ref] : std::vector<std::pair<j::Value, std::string>>{
           {j::Value(1), "attempt-1"}, {j::Value(2), "attempt-2"}, {j::Value(2.5), "attempt-2"}}) {
    SCOPED_TRACE(ref);
    const auto r = Run(Arguments(attempt));
    ASSERT_EQ(r.status, "success") << r.error_code << " " << r.error_message;
    EXPECT_EQ(j::DefaultText(r.result->Find("status")), "repaired");
    // The reference depends on the task and the whole attempt number only, so attempts 2 and 2.5
    // of one task share it.
    EXPECT_EQ(j::DefaultText(r.result->Find("repair_receipt_ref")),
              "local://software-robot-repairs/" + shortID("task-9") + "/" + ref);
    // The result reports the model named by the app-server, not the gpt-test that was asked for.
    EXPECT_EQ(j::DefaultText(r.result->Find("model")), "fake-model");
    ASSERT_TRUE(r.result->FindObject("proposal"));
    EXPECT_EQ(j::DefaultText(r.result->FindObject("proposal")->Find("schema")), sr::kCompilerProposalSchema);
    ASSERT_TRUE(r.result->FindArray("tool_receipts"));
    EXPECT_EQ(r.result->FindArray("tool_receipts")->size(), 2u);
    EXPECT_TRUE(r.result->FindObject("usage"));
  }
  const auto threads = Requests("thread/start");
  ASSERT_FALSE(threads.empty());
  const j::Object* params = threads[0].FindObject("params");
  ASSERT_TRUE(params);
  EXPECT_EQ(j::DefaultText(params->Find("baseInstructions")), kRepairInstructions);
  EXPECT_EQ(j::DefaultText(params->Find("serviceName")), kRepairServiceName);
  EXPECT_EQ(j::DefaultText(params->Find("model")), "gpt-test");
  // The whole request is written back to text, so the searches below don't depend on where the
  // input sits inside it.
  const std::string turn = j::Write(j::Value(Requests("turn/start")[0])).value_or("");
  // The brace checks that a JSON object follows the lead text at once. It can be searched for as
  // it is because a brace, unlike a quote, is not escaped inside a JSON string.
  EXPECT_NE(turn.find(std::string(kRepairTurnInputLead) + "{"), std::string::npos);
  EXPECT_NE(turn.find("allowed_evidence_receipts"), std::string::npos);
  EXPECT_NE(turn.find("software_robot_element_not_found"), std::string::npos);
}

// The table holds requests refused for their arguments, before any model work. Only the run after
// it, with good arguments, reaches the scripted prose answer.
TEST_F(DefinitionRepair, RefusedRequestsAndAnswers) {
  Model({at::MessageTurn("I cannot repair this.")});
  auto with = [&](auto change) {
    j::Object a = Arguments();
    change(a);
    return a;
  };
  struct Case {
    std::string name;
    j::Object args;
    std::string code, message;
  };
  // Attempts 1 and 2 are the whole accepted range, so 0 and 3 test both edges. The text "1" is
  // refused and not converted to a number.
  const std::vector<Case> cases = {
      {"attempt 3", Arguments(j::Value(3)), std::string(kRepairRequestInvalid),
       std::string(kRepairRequestInvalid)},
      {"attempt 0", Arguments(j::Value(0)), std::string(kRepairRequestInvalid),
       std::string(kRepairRequestInvalid)},
      {"attempt as text", Arguments(j::Value("1")), std::string(kRepairRequestInvalid),
       std::string(kRepairRequestInvalid)},
      {"no attempt", with([](j::Object& a) { a.Erase("repair_attempt"); }),
       std::string(kRepairRequestInvalid), std::string(kRepairRequestInvalid)},
      {"blank failure code before empty receipts", with([](j::Object& a) {
         // Both fields are bad here and the request code is expected, which fixes the order of the
         // checks: failure code first, receipts second. A value of blanks counts as missing.
         a.Set("failure_code", "  ");
         a.Set("tool_receipts", j::Array{});
       }),
       std::string(kRepairRequestInvalid), std::string(kRepairRequestInvalid)},
      {"empty receipts", with([](j::Object& a) { a.Set("tool_receipts", j::Array{}); }),
       std::string(kRepairReceiptsInvalid), std::string(kRepairReceiptsInvalid)},
      {"receipts of the wrong kind", with([](j::Object& a) { a.Set("tool_receipts", "r1"); }),
       std::string(kRepairReceiptsInvalid), std::string(kRepairReceiptsInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Run(c.args);
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_EQ(r.error_message, c.message);
  }
  // This has to stand before the next run, since the log accumulates and that run does start a
  // thread.
  EXPECT_TRUE(Requests("thread/start").empty());

  // Here the code and the message differ: the code gives the kind of failure, the message the
  // reason.
  const auto prose = Run(Arguments());
  EXPECT_EQ(prose.error_code, kRepairProposalInvalid);
  EXPECT_EQ(prose.error_message, kRepairProposalNotJSON);
}

TEST_F(DefinitionRepair, ProposalChecks) {
  // This is readable JSON with a proposal schema, so it passes the point where the prose answer
  // failed and is refused for its definition instead.
  const std::string invalid_definition =
      R"({"schema":"tessiva.software_robot_compiler_proposal.v1","definition":{"schema":"v0","robot_id":"Bad Id"},"inferences":[]})";
  // The order of the turns must match the order of the runs below: the foreign citation first, the
  // invalid definition second.
  Model({at::MessageTurn(proposalJSON("local://software-robot-recordings/rec/receipt-7")),
         at::MessageTurn(invalid_definition)});
  const auto unexecuted = Run(Arguments());
  EXPECT_EQ(unexecuted.error_code, kRepairEvidenceNotExecuted);
  EXPECT_EQ(unexecuted.error_message, kRepairEvidenceNotExecuted);
  const auto bad = Run(Arguments());
  EXPECT_EQ(bad.error_code, kRepairProposalInvalid);
  // The message is a code followed by a JSON list of the problems. Only its start is compared, so
  // the number and wording of the problems may change.
  EXPECT_TRUE(bad.error_message.starts_with("software_robot_compiler_definition_invalid:[{\"code\":"))
      << bad.error_message;
}

// A stalled app-server holds the tool only until the caller's deadline: the turn is
// interrupted and the answer names the deadline.
TEST_F(DefinitionRepair, StalledTurnEndsAtTheCallersDeadline) {
  Model({at::StalledTurn()});
  // Three seconds is far below the ten minutes of kRepairTurnLimit, so the caller's deadline is
  // the one that ends the turn. It must still leave time to connect and start the thread, or
  // another failure code would come back.
  const base::Context ctx = base::Context::WithTimeout(base::Context(), std::chrono::seconds(3));
  const auto r = Run(Arguments(), ctx);
  EXPECT_EQ(r.error_code, kRepairCodexTurnFailed);
  EXPECT_NE(r.error_message.find(base::kContextDeadlineExceeded), std::string::npos) << r.error_message;
  // The fake logs on its own side, perhaps after Repair has returned, so the check waits for the
  // entry.
  EXPECT_TRUE(base::testkit::WaitForLogged(log_, "turn/interrupt"));
}

// With host functions but no endpoint and no cloud POST, the host's opener is asked to
// connect only; it starts no app-server and the repair is not ready.
TEST(DefinitionRepairHost, ConnectOnlyWithoutEndpointIsNotReady) {
  base::testkit::TempDir dir("repair-host");
  // Shared with the opener, which is copied into a std::function, so that the test can read the
  // calls afterwards.
  auto asked = std::make_shared<std::vector<bool>>();
  auto codex = std::make_shared<CodexResources>();
  codex->Open = [asked, program = base::testkit::FakeAppServerProgram()](
                    const base::Context& ctx, const std::string& working_dir,
                    bool connect_only) -> base::Result<std::shared_ptr<cx::Client>> {
    // Noted before the attempt to open, so that a failed call is counted too.
    asked->push_back(connect_only);
    // A program that could be started is supplied, but no endpoint. With ConnectOnly set the open
    // has to fail rather than fall back on that program.
    auto client = cx::Open(ctx, {.Executable = program},
                           {.WorkingDirectory = working_dir, .ConnectOnly = connect_only}, nullptr);
    if (!client) return base::Fail(client.error());
    return std::shared_ptr<cx::Client>(std::move(*client));
  };
  Service service(Config{.WorkspaceDirectory = dir.File("ws")}, nullptr, nullptr, codex);
  auto receipts = j::ToValue(kReceipts);
  veskcore::skill::Dispatch d{.task_id = "t",
                              .arguments = j::Object{{"repair_attempt", 1},
                                                     {"failure_code", "software_robot_element_not_found"},
                                                     {"tool_receipts", *receipts}},
                              .dispatch_id = "d"};
  const auto r = service.Repair(base::Context(), d);
  EXPECT_EQ(r.error_code, kRepairCodexNotReady);
  // One entry, true: the repair does not try again with permission to start a local app-server.
  EXPECT_EQ(*asked, std::vector<bool>{true});
}

}  // namespace
}  // namespace apps::marrowfin::domain::software_robot_authoring
