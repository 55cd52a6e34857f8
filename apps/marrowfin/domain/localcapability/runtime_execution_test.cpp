// Robot runs through Execute on scripted browser sessions: the refusals before any work,
// the trace and receipt files, the ledger (replay, conflict, pending write, one writer
// for two identical requests) and the captcha pause answered through InteractWebRun.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "apps/marrowfin/domain/localcapability/execution.h"
#include "apps/marrowfin/domain/localcapability/ledger.h"
#include "apps/marrowfin/domain/localcapability/web_adapter.h"
#include "apps/marrowfin/domain/localcapability/web_fake_session_test_util.h"
#include "apps/marrowfin/domain/statefile/statefile.h"
#include "apps/marrowfin/domain/statefile/temp_dir_testing.h"
#include "base/json/reader.h"
#include "base/testkit/json_object.h"

namespace json = base::json;
namespace skill = veskcore::skill;

namespace apps::marrowfin::domain::localcapability {
namespace {

namespace sr = software_robot;
namespace fs = std::filesystem;
using testing::FakeWebFactory;
using testing::FakeWebSession;

using base::testkit::JsonObject;

// Read returns a result wrapping an optional, hence the two checks before the double dereference.
// A failed read and absent contents both come back as an empty object, so this helper reports no
// failure itself.
json::Object ReadObject(const fs::path& path) {
  auto bytes = statefile::Read(path);
  if (!bytes || !*bytes) return {};
  return JsonObject(**bytes);
}

// One white-box step: a commit (or a login submit, where the captcha gate sits).
sr::DefinitionSyncEnvelope Envelope(std::string_view step_kind, std::string_view contract) {
  // The robot id and content hash put in here return in the assertions: crm.customer in results
  // and receipts, sha256:abc in the execution id and the receipt name. An empty contract leaves
  // capability_contract out of the metadata, so the run has no contract input to validate.
  const std::string text = testing::CrmWhiteBoxDefinitionText(
      R"("robot_id":"crm.customer","version":3,"content_hash":"sha256:abc")", step_kind,
      R"(,"metadata":{"compiler_schema_version":"whitebox.v1")" +
          (contract.empty() ? "" : ",\"capability_contract\":" + std::string(contract)) + "}");
  auto def = sr::DecodeDefinition(text);
  EXPECT_TRUE(def.has_value()) << def.error().text();
  // EXPECT_TRUE does not stop the function, so after a failed decode value_or supplies an empty
  // definition instead of dereferencing an error.
  return sr::DefinitionSyncEnvelope{.application_id = "lunari_software_robot",
                                    .application_version = "1.2.0",
                                    .workflow_id = "lunari_robot_run",
                                    .workflow_version = 4,
                                    .workflow_content_hash = "sha256:wf",
                                    .provider_policy_hash = "sha256:pp",
                                    .definition = def.value_or(sr::Definition{})};
}

// The single field is both the business key and a required mutation field. Parameters without
// "name" are therefore refused as parameter_missing, and two runs with the same name share a
// business key.
constexpr char kCreateContract[] =
    R"({"contract_kind":"create","key_columns":["编号"],"business_key_fields":["name"],
  "fields":[{"name":"name","label":"名称","role":"mutation_field","control_type":"text","required":true,"readback_column":"名称"}]})";

// Fixture around a runtime whose sessions come from a fake factory. The step answers are read at
// each step, so a test may swap them between two runs. captcha_ and captcha_solves_ are copied
// when a session is prepared and must be set before Execute; later changes go through the session
// pointer in sessions_.
class ExecutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_ = std::make_shared<FakeWebFactory>();
    factory_->prepare = [this](FakeWebSession& s) {
      s.authenticated = true;
      // Echoes the locator properties back, so each element lookup succeeds and the step kind
      // written in the locator reaches the step unchanged.
      s.resolve = [](const json::Object& p) -> base::Result<json::Object> { return p; };
      s.step = [this](const json::Object&, std::string_view, const json::Object& args, std::string_view,
                      bool) {
        // The count rises before the hook runs. A test can then see that a step has begun while
        // on_step_ still holds it, which the two-thread test relies on.
        ++steps_;
        if (on_step_) on_step_();
        // The read-back has its own answer, so a test can let a write succeed while its
        // verification fails, or the reverse.
        const std::string* kind = args.FindString("step_kind");
        if (kind && *kind == "verify_record") return WebStepOutcome{.output = verify_answer_};
        return WebStepOutcome{.output = step_answer_};
      };
      if (captcha_)
        s.captcha = JsonObject(R"({"present":true,"screenshot_data_url":"data:image/png;base64,AA=="})");
      s.captcha_solves = captcha_solves_;
      // A borrowed pointer. The captcha test uses it while its run is paused, to change how the
      // page reacts to the next code.
      sessions_.push_back(&s);
    };
    runtime_ = std::make_unique<NativeSoftwareRobotRuntime>(
        NativeRuntimeOptions{.runtime_dir = dir_.path().string(), .web_sessions = factory_});
    runtime_->ConfigureWeb("/bin/sh", (dir_.path() / "web").string());
  }
  // The dispatch id matters to callers: the execution id and receipt name derive from it and the
  // content hash. Its default lets Dispatch("{}") name the receipt that an earlier d-1 run wrote.
  skill::Dispatch Dispatch(std::string_view params, std::string dispatch_id = "d-1") {
    json::Object p = JsonObject(params);
    for (auto [k, v] : {std::pair{"start_url", "http://crm.test/"},
                        {"target_origin", "http://crm.test"},
                        {"target_grant_id", "g1"},
                        {"side_effect_policy", "allow_scoped_commit"},
                        {"side_effect_grant_id", "se-1"}}) {
      // Defaults fill only the keys a test left out. A deliberately unusable value such as
      // "target_grant_id":7, or another side_effect_policy, therefore survives and reaches the
      // runtime.
      if (!p.Contains(k)) p.Set(k, v);
    }
    return skill::Dispatch{.user_id = "u1",
                           .enterprise_code = "ent",
                           .task_id = "task-1",
                           .tool_name = "software_robot_execute",
                           .arguments = json::Object{{"parameters", std::move(p)}},
                           .dispatch_id = std::move(dispatch_id)};
  }
  fs::path Artifacts(std::string_view folder) const { return dir_.path() / "artifacts" / folder; }

  // Declared first and so destroyed last: the runtime and the factory are gone before the
  // directory object is.
  statefile::testing::TempDir dir_;
  std::shared_ptr<FakeWebFactory> factory_;
  std::unique_ptr<NativeSoftwareRobotRuntime> runtime_;
  // Atomic because the two-thread test reads it on the main thread while a run on another thread
  // increments it.
  std::atomic<int> steps_{0};
  std::function<void()> on_step_;
  json::Object step_answer_ = JsonObject(R"({"status":"succeeded"})");
  // Verification fails by default, so a pending write stays unconfirmed until a test supplies a
  // verified answer.
  json::Object verify_answer_ = JsonObject(R"({"status":"failed"})");
  bool captcha_ = false, captcha_solves_ = false;
  std::vector<FakeWebSession*> sessions_;
  // Longer than the polling in the two-thread test, where two waits of 4000 x 5 ms, about 20 s
  // each, can follow one another.
  base::Context ctx_ = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
};

// A quoted number counts only when the whole text is the number: "0.9" gives 0.9, while a leading
// space or a trailing x gives 0 and not a partial 0.9. Booleans, null and a null pointer also give
// 0, so the result alone cannot tell a missing value from a real zero.
TEST(ExecutionValues, Float64ValueReadsNumbersAndWholeNumberTexts) {
  struct Case {
    const char* json;
    double want;
  } cases[] = {{"0.9", 0.9},     {"2", 2},    {R"("0.9")", 0.9}, {R"(" 0.9")", 0},
               {R"("0.9x")", 0}, {"true", 0}, {"null", 0}};
  for (const auto& c : cases) {
    auto v = json::Read(c.json);
    ASSERT_TRUE(v.has_value());
    EXPECT_DOUBLE_EQ(float64Value(&*v), c.want) << c.json;
  }
  EXPECT_EQ(float64Value(nullptr), 0);
}

TEST_F(ExecutionTest, RefusalsBeforeAnyWork) {
  const auto web = Envelope("modal_commit", "");
  auto native = web;
  // Only the platform differs from the web envelope, which is enough to select the native scope
  // check and its different message.
  native.definition.application_binding.platform = "windows";
  // The blank row uses two spaces to show that whitespace is no operation id. In the grant row the
  // number 7 keeps Dispatch from filling in "g1", yet it does not count as a grant.
  struct Case {
    const char* name;
    const sr::DefinitionSyncEnvelope* env;
    const char* params;
    const char* code;
    const char* message;
  } cases[] = {
      {"blank operation", &web, R"({"operation_id":"  "})", "software_robot_operation_not_found",
       "software_robot_operation_id_required"},
      {"web without grant", &web, R"({"operation_id":"op","target_grant_id":7})",
       "software_robot_target_scope_invalid", "software_robot_web_run_scope_required"},
      {"native without scope", &native, R"({"operation_id":"op"})", "software_robot_target_scope_invalid",
       "software_robot_target_scope_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    skill::Result r = runtime_->Execute(ctx_, Dispatch(c.params), *c.env);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_EQ(r.error_message, c.message);
    // These refusals carry no result object, unlike the contract refusal further down, which says
    // which robot and contract it concerns.
    EXPECT_FALSE(r.result);
  }
  EXPECT_TRUE(factory_->Started().empty());
  EXPECT_FALSE(fs::exists(dir_.path() / "artifacts"));

  // Contract input is checked before the ledger and the browser.
  skill::Result invalid = runtime_->Execute(ctx_, Dispatch(R"({"operation_id":"op"})"),
                                            Envelope("modal_commit", kCreateContract));
  // The parameters hold an operation id but no "name", which the create contract requires.
  EXPECT_EQ(invalid.error_code, "parameter_missing");
  ASSERT_TRUE(invalid.result);
  EXPECT_EQ(*invalid.result->FindString("contract_kind"), "create");
  EXPECT_EQ(*invalid.result->FindString("robot_id"), "crm.customer");
  EXPECT_TRUE(factory_->Started().empty());
}

TEST_F(ExecutionTest, CreateWritesTraceReceiptAndLedgerThenReplaysFromTheLedger) {
  // The write step itself reports the verified record, so this run can succeed even though the
  // scripted read-back answer is still a failure.
  step_answer_ = JsonObject(R"({"status":"succeeded","postcondition_verified":true,
      "verified_record":{"编号":"C-9","名称":"甲"},"server_ids":{"编号":"C-9"}})");
  const auto env = Envelope("modal_commit", kCreateContract);
  skill::Result first =
      runtime_->Execute(ctx_, Dispatch(R"({"operation_id":"op","name":"甲","request_id":"r-1"})"), env);
  ASSERT_EQ(first.status, "success") << first.error_code << " " << first.error_message;
  const json::Object& out = *first.result;
  EXPECT_EQ(*out.FindString("execution_id"), "software-robot-execution-" + shortID("d-1:sha256:abc"));
  EXPECT_EQ(*out.FindString("status"), "succeeded");
  EXPECT_EQ(out.FindBool("postcondition_verified"), true);
  // The receipt name is rebuilt from a dispatch that has only default parameters. This works
  // because the name does not depend on the operation or the field values.
  const std::string receipt_name = executionReceiptName(Dispatch("{}"), "sha256:abc");
  EXPECT_EQ(*out.FindString("receipt_ref"), "local-artifact://software_robot_receipts/" + receipt_name);

  const json::Object receipt = ReadObject(Artifacts("software_robot_receipts") / receipt_name);
  EXPECT_EQ(*receipt.FindString("schema"), "tessiva.software_robot_execution_receipt.v1");
  EXPECT_EQ(*receipt.FindString("status"), "succeeded");
  EXPECT_EQ(*receipt.FindString("request_id"), "r-1");
  EXPECT_EQ(*receipt.FindString("robot_id"), "crm.customer");
  EXPECT_EQ(receipt.FindNumber("workflow_version")->AsDouble(), 4);
  EXPECT_EQ(*receipt.FindObject("verified_record")->FindString("编号"), "C-9");
  // The reference is a URI-like path; the part after its last slash is the file name in the trace
  // folder.
  const std::string trace_ref = *out.FindString("trace_ref");
  const json::Object trace =
      ReadObject(Artifacts("software_robot_traces") / trace_ref.substr(trace_ref.rfind('/') + 1));
  EXPECT_EQ(*trace.FindString("schema"), "tessiva.software_robot_execution_trace.v1");
  EXPECT_EQ(trace.FindArray("steps")->size(), 1u);

  // The same request again: answered from the ledger, nothing run or written.
  fs::remove_all(dir_.path() / "artifacts" / "software_robot_traces");
  // Snapshot of the step count, compared after the replay. With the trace folder just removed, an
  // unchanged count and a folder that stays absent together show that no step ran and no trace was
  // written.
  const int steps = steps_;
  // The dispatch id changes to d-2 while the request id and values stay, so the match cannot come
  // from the dispatch. The replay returns the receipt reference of the first run.
  skill::Result replay = runtime_->Execute(
      ctx_, Dispatch(R"({"operation_id":"op","name":"甲","request_id":"r-1"})", "d-2"), env);
  ASSERT_EQ(replay.status, "success") << replay.error_message;
  EXPECT_EQ(replay.result->FindBool("idempotent_replay"), true);
  EXPECT_EQ(*replay.result->FindString("receipt_ref"), *out.FindString("receipt_ref"));
  EXPECT_EQ(*replay.result->FindObject("verified_record")->FindString("编号"), "C-9");
  EXPECT_EQ(steps_, steps);
  EXPECT_FALSE(fs::exists(dir_.path() / "artifacts" / "software_robot_traces"));

  // The same request id with other values is a conflict.
  skill::Result tampered = runtime_->Execute(
      ctx_, Dispatch(R"({"operation_id":"op","name":"乙","request_id":"r-1"})", "d-3"), env);
  // Only the name differs, 乙 against the recorded 甲, under the same r-1. The result repeats the
  // request id so the caller can see which request collides.
  EXPECT_EQ(tampered.error_code, "idempotency_request_conflict");
  EXPECT_EQ(*tampered.result->FindString("request_id"), "r-1");
}

// Checks that the ledger lock covers the whole write: the second request has to wait, then finds
// the finished entry and answers from it.
TEST_F(ExecutionTest, TwoIdenticalRequestsAtOnceWriteOnce) {
  step_answer_ =
      JsonObject(R"({"status":"succeeded","postcondition_verified":true,"verified_record":{"编号":"C-1"}})");
  const auto env = Envelope("modal_commit", kCreateContract);
  const char* params = R"({"operation_id":"op","name":"甲","request_id":"r-7"})";
  const CapabilityContract contract = ExtractCapabilityContract(env.definition);
  // The pointer reaches into a temporary Dispatch that lives only until the end of this statement.
  // The normalized input is needed to compute the same lock keys as the runs.
  const auto input =
      ParseAndValidateCapabilityInput(contract, &*Dispatch(params).arguments->FindObject("parameters"));
  const std::vector<std::string> keys =
      ledgerLockKeys(runtime_->runtimeDir(), Dispatch(params), "crm.customer", input.input);
  ASSERT_FALSE(keys.empty());
  // The first run holds its write until the second waits for the same ledger key.
  std::atomic<bool> second_waited{false};
  // Runs on the first run's thread, inside its step, while that run holds the ledger keys. The
  // loop is bounded, so if the second run never waits the test ends with a failed second_waited
  // check instead of hanging.
  on_step_ = [&] {
    for (int i = 0; i < 4000 && !second_waited; ++i) {
      for (const std::string& k : keys)
        second_waited = second_waited || runtime_->ledgerKeys().Waiting(k) > 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  skill::Result a, b;
  std::thread t1([&] { a = runtime_->Execute(ctx_, Dispatch(params, "d-a"), env); });
  // The second thread starts only once the first run is inside its step. That fixes which run
  // writes, so the test may demand that b is the replay.
  for (int i = 0; i < 4000 && steps_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread t2([&] { b = runtime_->Execute(ctx_, Dispatch(params, "d-b"), env); });
  // Both joins must come before a and b are read; nothing else synchronises the two results with
  // this thread.
  t1.join();
  t2.join();
  EXPECT_TRUE(second_waited);
  EXPECT_EQ(steps_, 1);
  ASSERT_EQ(a.status, "success") << a.error_message;
  ASSERT_EQ(b.status, "success") << b.error_message;
  EXPECT_EQ(b.result->FindBool("idempotent_replay"), true);
}

TEST_F(ExecutionTest, AnUnconfirmedWriteBlocksUntilThePageShowsIt) {
  const auto env = Envelope("modal_commit", kCreateContract);
  const char* params = R"({"operation_id":"op","name":"甲"})";
  const CapabilityContract contract = ExtractCapabilityContract(env.definition);
  const auto input =
      ParseAndValidateCapabilityInput(contract, &*Dispatch(params).arguments->FindObject("parameters"));
  // Seeds a write from an earlier request that was never confirmed. The new dispatch carries no
  // request id, so the two are tied together by the equal business key.
  ASSERT_TRUE(RecordExecutionLedger(
      runtime_->runtimeDir(),
      ExecutionLedgerEntry{.enterprise_code = "ent",
                           .user_id = "u1",
                           .request_id = "r-old",
                           .robot_id = "crm.customer",
                           .contract_kind = "create",
                           .business_key = input.input.business_key,
                           .status = "pending_verification",
                           .receipt_ref = "local-artifact://software_robot_receipts/x.json"},
      &input.input));
  skill::Result blocked = runtime_->Execute(ctx_, Dispatch(params), env);
  EXPECT_EQ(blocked.status, "failed");
  EXPECT_EQ(blocked.error_code, "commit_timeout_pending_verification");
  EXPECT_EQ(blocked.result->FindBool("pending_verification"), true);
  EXPECT_EQ(*blocked.result->FindString("request_id"), "r-old");
  EXPECT_EQ(steps_, 1);  // only the read-back ran

  // The page now shows the record. The next run should settle the old write from the read-back
  // instead of creating a second record.
  verify_answer_ = JsonObject(
      R"({"status":"succeeded","postcondition_verified":true,"verified_record":{"编号":"C-3","名称":"甲"}})");
  skill::Result recovered = runtime_->Execute(ctx_, Dispatch(params, "d-2"), env);
  ASSERT_EQ(recovered.status, "success") << recovered.error_message;
  EXPECT_EQ(recovered.result->FindBool("recovered_from_pending_verification"), true);
  // The read-back answer holds only verified_record; the recovered result offers the same record
  // as after_record.
  EXPECT_EQ(*recovered.result->FindObject("after_record")->FindString("编号"), "C-3");
  // Asks the ledger with the old request id and the same business key. The status must now be
  // succeeded where pending_verification was seeded, so that later requests are no longer held up.
  NormalizedCapabilityInput same = input.input;
  same.request_id = "r-old";
  auto entry = LookupExecutionLedger(runtime_->runtimeDir(), "ent", "u1", "crm.customer", "create", same);
  ASSERT_TRUE(entry.has_value() && entry->found) << (entry ? "not found" : entry.error().text());
  EXPECT_EQ(entry->entry.status, "succeeded");
}

TEST_F(ExecutionTest, CaptchaPauseIsAnsweredAndResumed) {
  captcha_ = true;
  step_answer_ = JsonObject(R"({"status":"succeeded"})");
  // An auth_submit step passes the captcha check even though no password step came before it, so
  // one step is enough to cause the pause.
  const auto env = Envelope("auth_submit", "");
  skill::Result paused = runtime_->Execute(ctx_, Dispatch(R"({"operation_id":"op"})"), env);
  // Two levels of status: the call reports awaiting_interaction, while the result object and the
  // receipt say waiting_human.
  ASSERT_EQ(paused.status, "awaiting_interaction") << paused.error_code << " " << paused.error_message;
  EXPECT_EQ(*paused.result->FindString("status"), "waiting_human");
  const std::string id = *paused.result->FindObject("interaction")->FindString("interaction_id");
  EXPECT_TRUE(id.starts_with("captcha-"));
  const json::Object waiting =
      ReadObject(Artifacts("software_robot_receipts") / executionReceiptName(Dispatch("{}"), "sha256:abc"));
  EXPECT_EQ(*waiting.FindString("status"), "waiting_human");

  EXPECT_EQ(runtime_->InteractWebRun(ctx_, "captcha-never", "submit_captcha", "1").error_code,
            "software_robot_interaction_expired");
  // A wrong code: still pending, the challenge carries the page's answer.
  skill::Result again = runtime_->InteractWebRun(ctx_, " " + id + " ", "submit_captcha", "0000");
  // The id was sent with a space on either side and still found the paused run. A rejected code
  // leaves the same interaction open for another attempt.
  ASSERT_EQ(again.status, "awaiting_interaction");
  EXPECT_EQ(*again.result->FindString("status"), "awaiting_interaction");
  EXPECT_EQ(again.result->FindObject("interaction")->FindBool("resolved"), false);
  ASSERT_FALSE(sessions_.empty());
  // From here the fake page accepts a code; the paused run still uses this same session object.
  sessions_.front()->captcha_solves = true;
  skill::Result done = runtime_->InteractWebRun(ctx_, id, "submit_captcha", "4711");
  ASSERT_EQ(done.status, "success") << done.error_code << " " << done.error_message;
  // Resuming continues the same execution: the id is unchanged, and the final receipt is found
  // under the name that held the waiting one.
  EXPECT_EQ(*done.result->FindString("execution_id"), *paused.result->FindString("execution_id"));
  const json::Object final_receipt =
      ReadObject(Artifacts("software_robot_receipts") / executionReceiptName(Dispatch("{}"), "sha256:abc"));
  EXPECT_EQ(*final_receipt.FindString("status"), "succeeded");
  // A finished interaction is used up. Its id now gets the same answer as an id that never
  // existed.
  EXPECT_EQ(runtime_->InteractWebRun(ctx_, id, "submit_captcha", "4711").error_code,
            "software_robot_interaction_expired");
}

TEST_F(ExecutionTest, QueryWithoutVerifiedResultFailsAndWritesStayUnchecked) {
  // A write without a commit policy is not held to the read-back.
  const auto create = Envelope("modal_commit", kCreateContract);
  // The default step answer claims success without postcondition_verified. Under
  // stop_before_commit that is accepted, since no committed write has to be proven.
  skill::Result unchecked = runtime_->Execute(
      ctx_, Dispatch(R"({"operation_id":"op","name":"甲","side_effect_policy":"stop_before_commit"})"),
      create);
  EXPECT_EQ(unchecked.status, "success") << unchecked.error_message;
  // The same unverified answer under the default allow_scoped_commit policy, which turns it into a
  // failure. The other name and dispatch id keep this run apart from the previous one.
  skill::Result checked =
      runtime_->Execute(ctx_, Dispatch(R"({"operation_id":"op","name":"丙"})", "d-9"), create);
  EXPECT_EQ(checked.status, "failed");
  EXPECT_EQ(checked.error_code, "postcondition_not_verified");
  EXPECT_EQ(*checked.result->FindString("error_code"), "postcondition_not_verified");
}

}  // namespace
}  // namespace apps::marrowfin::domain::localcapability
