// The robot tool dispatcher over real definition and recording stores and a scripted
// runtime: tool selection, references and integers, the tools of installed and candidate
// definitions, the test replay, the replay gate, capability acceptance and the
// demonstration recording.
#include "apps/marrowfin/domain/localcapability/lunari_software_robot.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "apps/marrowfin/domain/localcapability/native_runtime.h"
#include "apps/marrowfin/domain/localcapability/robot_tools_testing.h"
#include "apps/marrowfin/domain/localcapability/web_runtime.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "apps/marrowfin/domain/statefile/temp_dir_testing.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/testkit/json_object.h"

namespace json = base::json;
namespace skill = veskcore::skill;

namespace apps::marrowfin::domain::localcapability {
namespace {

namespace sr = software_robot;
namespace rec = softwarerobotrecording;

using base::testkit::JsonObject;

// Loads the fixture and pins the fields the tests depend on, whatever the file says. A fixture
// that is missing or does not decode fails the test, but the helper goes on with an empty
// definition, so the checks that follow may fail as well; look at the first failure.
sr::Definition Invoice(std::string_view platform = "web") {
  auto def = sr::DecodeDefinition(
      base::ReadFile(std::string(TESSIVA_TESTDATA_DIR) + "/invoice_robot.json").value_or(""));
  EXPECT_TRUE(def.has_value());
  sr::Definition d = def.value_or(sr::Definition{});
  d.application_binding.platform = platform;
  d.robot_id = "invoice_robot";
  d.version = 1;
  // The hash comes last because it has to match the platform, id and version set above. A test
  // that edits the definition further must compute it again, as the local, gate and query robots
  // below do.
  d.content_hash = sr::DefinitionContentHash(d).value_or("");
  return d;
}

// A record that cannot be converted becomes a default value instead of failing here, so such a
// problem shows up in the tool call that receives it.
json::Value ToJson(const auto& record) { return json::ToValue(record).value_or(json::Value()); }

// A runtime that records what it is asked and answers what the test scripts.
class FakeRuntime : public SoftwareRobotRuntimeAdapter,
                    public softwareRobotDefinitionReadiness,
                    public softwareRobotCandidateReplayRuntime,
                    public softwareRobotWebReplayRuntime,
                    public softwareRobotRecordingAdapter {
 public:
  // Logs the call before answering, so dispatches and envelopes stay in step and entry i of one
  // belongs to entry i of the other. Without a script the answer is a plain success holding
  // {"ran": true}.
  skill::Result Execute(const base::Context&, const skill::Dispatch& d,
                        const sr::DefinitionSyncEnvelope& env) override {
    dispatches.push_back(d);
    envelopes.push_back(env);
    return execute ? execute(d) : skill::Result{.status = "success", .result = json::Object{{"ran", true}}};
  }
  // The general readiness and the readiness for one definition have separate flags and separate
  // error texts, so a test can tell which of the two checks stopped a call.
  base::Status Readiness() const override {
    return ready ? base::Ok() : base::Status(base::Fail("bridge_down"));
  }
  base::Status ReadinessForDefinition(const sr::Definition&) const override {
    return definition_ready ? base::Ok() : base::Status(base::Fail("browser_down"));
  }
  // Native and web replays share one scripted outcome but log into separate lists. The lists
  // therefore show which path the dispatcher took and, through their length, how many operations
  // it replayed.
  sr::ExecutionOutcome ReplayCandidate(const base::Context&, const sr::Definition& def, std::string_view op,
                                       const SoftwareRobotRecordingTarget& t) override {
    native_targets.push_back(t);
    return Outcome(def, op);
  }
  sr::ExecutionOutcome ReplayWebCandidate(const base::Context&, const sr::Definition& def,
                                          std::string_view op, const webReplayTarget& t) override {
    web_targets.push_back(t);
    return Outcome(def, op);
  }
  // Notes the locator before the scripted error is looked at, so a refused call is logged too.
  base::Result<NativeRecordedInvoke> RecordInvoke(const base::Context&, const nativeTargetScope&,
                                                  const json::Value& locator) const override {
    locators.push_back(locator);
    if (!record_error.empty()) return base::Fail(record_error);
    return recorded;
  }

  // Everything is ready by default; a test switches off just the part whose refusal it wants to
  // see and switches it on again before going on.
  bool ready = true, definition_ready = true;
  // The operation id that a replay should fail on. While it is empty, replays of named operations
  // succeed.
  std::string fail_operation, record_error;
  std::function<skill::Result(const skill::Dispatch&)> execute;
  std::vector<skill::Dispatch> dispatches;
  std::vector<sr::DefinitionSyncEnvelope> envelopes;
  std::vector<SoftwareRobotRecordingTarget> native_targets;
  std::vector<webReplayTarget> web_targets;
  // The sizes and pixel texts agree at four bytes a pixel: 2 x 1 needs 8 bytes before, 1 x 1 needs
  // 4 bytes after. Changing one without the other makes the screenshot invalid, which the last
  // test does on purpose.
  NativeRecordedInvoke recorded{.BeforePresent = false,
                                .AfterPresent = true,
                                .BeforeWidth = 2,
                                .BeforeHeight = 1,
                                .AfterWidth = 1,
                                .AfterHeight = 1,
                                .BeforeBGRA = std::string(8, '\x10'),
                                .AfterBGRA = std::string(4, '\x20')};
  // Mutable because the recording interface declares RecordInvoke const, while the fake still has
  // to log.
  mutable std::vector<json::Value> locators;

 private:
  // Builds the trace in both cases and adds the error only for the scripted operation. A failure
  // thus carries the code twice, in the trace and in the outcome, so callers can read either.
  sr::ExecutionOutcome Outcome(const sr::Definition& def, std::string_view op) {
    sr::ExecutionOutcome out;
    out.trace = sr::ExecutionTrace{.schema = "tessiva.software_robot_execution_trace.v1",
                                   .robot_id = def.robot_id,
                                   .version = def.version,
                                   .operation_id = std::string(op),
                                   .status = "succeeded"};
    if (op == fail_operation) {
      out.trace.status = "failed";
      out.trace.error_code = "software_robot_element_not_found";
      out.error = base::Error("software_robot_element_not_found");
    }
    return out;
  }
};

// Every test gets its own fixture object, so stores, temporary directory and runtime log start
// fresh. The directory is declared first and so destroyed last, after the stores that keep their
// files in it.
class RobotToolsTest : public ::testing::Test {
 protected:
  // The assertions are fatal: if a store cannot be opened the test body does not run, and so never
  // reaches a null store pointer.
  void SetUp() override {
    auto store = softwarerobotstore::Store::New((dir_.path() / "defs.json").string());
    ASSERT_TRUE(store.has_value()) << store.error().text();
    definitions_ = std::move(*store);
    auto recordings = rec::Store::New(dir_.path() / "recordings");
    ASSERT_TRUE(recordings.has_value()) << recordings.error().text();
    recordings_ = std::move(*recordings);
  }
  // The default policy hash and application version are the values the readiness and pin checks
  // below send. The returned envelope is the one handed to the store, so a test can read the
  // content hash from it. Enterprise "ent" and user "u1" are the owner under which the gate test
  // later looks up its installed candidate.
  sr::DefinitionSyncEnvelope Install(sr::Definition def, std::string policy = "sha256:pp",
                                     std::string app_version = "1.0.0") {
    const base::Timestamp now = base::Timestamp::FromUnix(1767225600, 0, 0);
    sr::DefinitionSyncEnvelope env{.schema = std::string(sr::kSyncEnvelopeSchema),
                                   .enterprise_code = "ent",
                                   .owner_user_id = "u1",
                                   .application_id = std::string(sr::kApplicationID),
                                   .application_version = std::move(app_version),
                                   .workflow_id = std::string(sr::kWorkflowID),
                                   .workflow_version = 1,
                                   .workflow_content_hash = "sha256:wf",
                                   .provider_policy_hash = std::move(policy),
                                   .definition = std::move(def),
                                   .published_at = now,
                                   .authorized_at = now};
    auto installed = definitions_->Install(env, now);
    EXPECT_TRUE(installed.has_value()) << installed.error().text();
    return env;
  }
  // A stopped recording session to hold derived reports.
  void StoppedSession(const std::string& id) {
    // The gate test sends this same scope in its arguments: window 7, process 9 and receipt "r".
    // Change them together.
    const rec::TargetScope scope{.native_window = 7, .process_id = 9, .authorization_receipt = "r"};
    ASSERT_TRUE(recordings_->Start(id, "ent", "u1", "run", "app://x", scope, {}));
    ASSERT_TRUE(
        recordings_->Append(id, "ent", "u1", scope, sr::RecordedEvent{.sequence = 1, .type = "invoke"}, {}));
    ASSERT_TRUE(recordings_->Stop(id, "ent", "u1", {}));
  }
  // Runs one tool through the dispatcher and gives back its result and whether the name was
  // handled. The flags replace the runtime, or both stores at once, with null. The last service is
  // null in every call, which is why the codex tools answer that they are not ready. The dispatch
  // id matters to the demonstration tool, whose recording id is made from it.
  std::pair<skill::Result, bool> Call(std::string tool, std::string_view args, bool with_runtime = true,
                                      bool with_stores = true, std::string dispatch_id = "d-1") {
    return ExecuteWithAuthoringServices(
        ctx_, testing::ToolDispatch(std::move(tool), JsonObject(args), std::move(dispatch_id)),
        with_stores ? definitions_.get() : nullptr, with_runtime ? &runtime_ : nullptr,
        with_stores ? recordings_.get() : nullptr, nullptr);
  }
  // Drops the handled flag, for tests where the tool name is known to be right.
  skill::Result Run(std::string tool, std::string_view args) { return Call(std::move(tool), args).first; }
  // An empty code means success, and then the message must be empty too. With a code but no
  // message, the message must repeat the code, so Expect(r, "x") requires status "failed" and "x"
  // in both fields.
  static void Expect(const skill::Result& r, std::string_view code, std::string_view message = "") {
    EXPECT_EQ(r.status, code.empty() ? "success" : "failed") << r.error_code << " " << r.error_message;
    EXPECT_EQ(r.error_code, code);
    EXPECT_EQ(r.error_message, message.empty() ? code : message);
  }

  statefile::testing::TempDir dir_;
  std::unique_ptr<softwarerobotstore::Store> definitions_;
  std::unique_ptr<rec::Store> recordings_;
  FakeRuntime runtime_;
  base::Context ctx_;
};

// A name in other letter case, with a leading blank or unknown is left unhandled with an untouched
// result, which is how a caller can tell "not my tool" from "my tool failed".
TEST_F(RobotToolsTest, ToolsAreSelectedByTheirExactName) {
  for (const char* name : {"software_robot_Execute", " software_robot_execute", "software_robot_other"}) {
    auto [result, handled] = Call(name, "{}");
    EXPECT_FALSE(handled) << name;
    EXPECT_EQ(result, skill::Result{});
  }
  EXPECT_TRUE(runtime_.dispatches.empty());
  // These names are recognised, but the service behind them is null, so each answers with its own
  // code.
  Expect(Run("software_robot_codex_author", "{}"), "software_robot_authoring_not_ready");
  Expect(Run("software_robot_codex_repair", "{}"), "software_robot_repair_not_ready");
  Expect(Run("software_robot_codex_explore_system", "{}"), "software_robot_exploration_not_ready");
}

TEST(RobotToolValues, DefinitionReferencesAndIntegers) {
  // A null robot marks a text that must be refused. The split is at the last "@", so "a@b@3" is
  // robot "a@b", version 3. Blanks around the text are dropped. The scheme is matched in lower
  // case only, so an upper-case one stays part of the robot id. The version must be a whole number
  // from 1 up.
  struct Ref {
    const char* text;
    const char* robot;
    int64_t version;
  } refs[] = {{"software-robot://inv@2", "inv", 2},
              {" inv@2 ", "inv", 2},
              {"a@b@3", "a@b", 3},
              {"SOFTWARE-ROBOT://inv@1", "SOFTWARE-ROBOT://inv", 1},
              {"@1", nullptr, 0},
              {"inv@", nullptr, 0},
              {"inv@0", nullptr, 0},
              {"inv@-1", nullptr, 0},
              {"inv@1.5", nullptr, 0},
              {"software-robot://", nullptr, 0}};
  for (const auto& c : refs) {
    auto r = parseDefinitionRef(c.text);
    if (!c.robot) {
      EXPECT_FALSE(r.has_value()) << c.text;
      // The expectation above does not stop the test, so the error is read only when there is one.
      if (!r) {
        EXPECT_EQ(r.error().text(), "software_robot_definition_ref_invalid");
      }
      continue;
    }
    // Fatal, because the next lines dereference the result.
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->robot_id, c.robot);
    EXPECT_EQ(r->version, c.version);
  }
  // Fractions are cut towards zero, so 2.9 gives 2 and -2.9 gives -2, while text and booleans
  // count as 0. The last row is 2^53 + 1, which a double cannot hold; getting it back unchanged
  // shows that whole numbers do not pass through floating point.
  struct Int {
    const char* json;
    int64_t want;
  } ints[] = {{"2.9", 2},
              {"-2.9", -2},
              {R"("7")", 0},
              {"true", 0},
              {"12", 12},
              // Out of range stops at the nearest limit instead of wrapping.
              {"99999999999999999999", INT64_MAX},
              {"9223372036854775808", INT64_MAX},
              {"18446744073709551615", INT64_MAX},
              {"-9223372036854775809", INT64_MIN},
              {"9007199254740993", 9007199254740993}};
  for (const auto& c : ints) {
    auto v = json::Read(c.json);
    EXPECT_EQ(int64Value(&*v), c.want) << c.json;
  }
  // A missing argument arrives as a null pointer and reads as 0, the same as an argument that is
  // no number.
  EXPECT_EQ(int64Value(nullptr), 0);
}

// The refusals come in the order of the dispatcher's checks. Each call repairs the cause of the
// one before, or breaks one thing, so a changed order of checks shows up as a wrong code.
TEST_F(RobotToolsTest, InstalledDefinitionToolsCheckStorePinsAndReadiness) {
  const auto env = Install(Invoice());
  const std::string hash = env.definition.content_hash;
  // The three pins an execution has to repeat, equal to what Install stored. The workflow hash has
  // a leading underscore in its key here, while the policy hash has none.
  const std::string pins = R"(,"definition_content_hash":")" + hash +
                           R"(","_workflow_content_hash":"sha256:wf","provider_policy_hash":"sha256:pp")";
  const std::string run = R"({"definition_ref":"software-robot://invoice_robot@1")" + pins + "}";
  Expect(Call("software_robot_execute", run, false).first, "software_robot_runtime_adapter_not_ready");
  Expect(Call("software_robot_execute", run, true, false).first, "software_robot_definition_not_ready",
         "software_robot_definition_store_unavailable");
  // Runtime and store are both unusable in the next call, and the runtime's error wins: readiness
  // is checked before the store.
  runtime_.ready = false;
  Expect(Call("software_robot_execute", run, true, false).first, "software_robot_runtime_adapter_not_ready");
  runtime_.ready = true;
  Expect(Run("software_robot_execute", R"({"definition_ref":"invoice_robot@x"})"),
         "software_robot_definition_not_ready", "software_robot_definition_ref_invalid");
  // The reference is valid and the robot installed, but no pins are sent. The content hash is the
  // first pin to be missed.
  Expect(Run("software_robot_execute", R"({"definition_ref":"invoice_robot@1"})"),
         "software_robot_definition_pin_mismatch", "software_robot_definition_content_hash_mismatch");
  // The pins are now right, so the call gets as far as the check for this definition. The code is
  // the general one, and the adapter's own text becomes the message.
  runtime_.definition_ready = false;
  Expect(Run("software_robot_execute", run), "software_robot_runtime_adapter_not_ready", "browser_down");
  runtime_.definition_ready = true;
  skill::Result ran = Run("software_robot_execute", run);
  EXPECT_EQ(ran.status, "success");
  // One dispatch in total, so none of the refused calls above reached the runtime. The assertion
  // also guards the indexing below.
  ASSERT_EQ(runtime_.dispatches.size(), 1u);
  EXPECT_EQ(runtime_.dispatches[0].dispatch_id, "d-1");
  EXPECT_EQ(runtime_.envelopes[0].definition.content_hash, hash);

  // Readiness and resolution.
  Expect(Run("software_robot_check_readiness", R"({"robot_id":"invoice_robot"})"),
         "software_robot_definition_not_ready", "software_robot_definition_not_installed");
  // With a version the robot is found, and the missing policy hash is the next refusal. Once that
  // is given, application version "2" fails against the installed "1.0.0".
  Expect(Run("software_robot_check_readiness", R"({"robot_id":"invoice_robot","robot_version":1})"),
         "software_robot_provider_policy_hash_mismatch");
  Expect(
      Run("software_robot_check_readiness",
          R"({"robot_id":"invoice_robot","robot_version":1,"_provider_policy_hash":"sha256:pp","_application_version":"2"})"),
      "software_robot_application_version_mismatch");
  // The id is trimmed and version 1.7 is cut to 1, so this finds the same definition. The
  // reference in the answer is rebuilt from the clean values.
  skill::Result ready = Run(
      "software_robot_check_readiness",
      R"({"robot_id":" invoice_robot ","robot_version":1.7,"_provider_policy_hash":"sha256:pp","_application_version":"1.0.0"})");
  Expect(ready, "");
  EXPECT_EQ(*ready.result->FindString("definition_ref"), "software-robot://invoice_robot@1");
  // The short form without the scheme is accepted, and the answer gives the full form.
  skill::Result resolved = Run("software_robot_resolve_definition",
                               R"({"definition_ref":"invoice_robot@1","provider_policy_hash":"sha256:pp"})");
  Expect(resolved, "");
  EXPECT_EQ(*resolved.result->FindString("content_hash"), hash);
  EXPECT_EQ(*resolved.result->FindString("definition_ref"), "software-robot://invoice_robot@1");

  // A locally made definition is not held to pins.
  sr::Definition local = Invoice();
  // The new id changes the definition, so the hash taken in Invoice no longer fits and is computed
  // again.
  local.robot_id = "local_robot";
  local.content_hash = sr::DefinitionContentHash(local).value_or("");
  Install(local, "local", "local");
  // The same kind of call, without pins, was refused for invoice_robot. Here it runs because the
  // envelope was installed with "local" as policy and application version.
  EXPECT_EQ(Run("software_robot_execute", R"({"definition_ref":"local_robot@1"})").status, "success");
  skill::Result local_ready =
      Run("software_robot_check_readiness", R"({"robot_id":"local_robot","robot_version":1})");
  Expect(local_ready, "");
  EXPECT_EQ(*local_ready.result->FindString("provider_policy_hash"), "local");
}

// The candidate travels inside the arguments, under "definition" or "candidate_definition"; both
// keys are used below. Nothing has to be installed for these tools.
TEST_F(RobotToolsTest, CandidateChecksAndFinalisedOutcomes) {
  sr::Definition def = Invoice();
  const json::Value value = ToJson(def);
  const std::string text = json::Write(value).value_or("");
  skill::Result valid = Run("software_robot_validate_definition", R"({"definition":)" + text + "}");
  Expect(valid, "");
  EXPECT_EQ(valid.result->FindBool("valid"), true);
  Expect(Run("software_robot_validate_definition",
             R"({"candidate_definition":)" + text + R"(,"definition_content_hash":"sha256:other"})"),
         "software_robot_definition_content_hash_mismatch");
  // The message holds the decoder's own detail, so it is compared with a second run of the same
  // call instead of a fixed text. The check after this one pins the part that must not change, the
  // "definition_invalid:" prefix.
  Expect(
      Run("software_robot_validate_definition", R"({"candidate_definition":{"robot_id":7}})"),
      "software_robot_definition_invalid",
      Run("software_robot_validate_definition", R"({"candidate_definition":{"robot_id":7}})").error_message);
  EXPECT_TRUE(Run("software_robot_validate_definition", R"({"candidate_definition":{"robot_id":7}})")
                  .error_message.starts_with("definition_invalid:"));
  // This candidate decodes but does not validate, because its first transition starts from a state
  // that does not exist. Unlike the decoding failure above, the failed result still carries data:
  // the list of issues. The edit made the old hash stale, so it is cleared.
  sr::Definition broken = def;
  broken.transitions->front().from_state = "nowhere";
  broken.content_hash.clear();
  skill::Result invalid = Run("software_robot_validate_definition",
                              R"({"definition":)" + json::Write(ToJson(broken)).value_or("") + "}");
  Expect(invalid, "software_robot_definition_invalid", "software_robot_definition_validation_failed");
  ASSERT_TRUE(invalid.result);
  EXPECT_FALSE(invalid.result->FindArray("issues")->empty());

  // Naming a recording makes the validation leave a report with that session, and the reference is
  // built from the recording id. The session has to exist first.
  StoppedSession("rec-v");
  skill::Result reported =
      Run("software_robot_validate_definition", R"({"definition":)" + text + R"(,"recording_id":"rec-v"})");
  Expect(reported, "");
  EXPECT_EQ(*reported.result->FindString("validation_report_ref"),
            "local://software-robot-recordings/rec-v/validation-report.json");

  // The first row is the accepted form, and each later row changes one thing: a null result, an
  // empty execution id, a trace reference with another prefix. So every refusal has a single
  // cause. The accepted row also shows that an empty result object is enough, while null is not.
  struct Fin {
    const char* args;
    bool ok;
  } fins[] = {
      {R"({"execution_id":"e","status":"x","trace_ref":"local-artifact://software_robot_traces/","receipt_ref":"local-artifact://software_robot_receipts/a","result":{}})",
       true},
      {R"({"execution_id":"e","status":"x","trace_ref":"local-artifact://software_robot_traces/","receipt_ref":"local-artifact://software_robot_receipts/a","result":null})",
       false},
      {R"({"execution_id":"","status":"x","trace_ref":"local-artifact://software_robot_traces/","receipt_ref":"local-artifact://software_robot_receipts/a","result":{}})",
       false},
      {R"({"execution_id":"e","status":"x","trace_ref":"local://t","receipt_ref":"local-artifact://software_robot_receipts/a","result":{}})",
       false},
  };
  for (const auto& c : fins) {
    skill::Result r = Run("software_robot_finalize_execution", c.args);
    EXPECT_EQ(r.status, c.ok ? "success" : "failed") << c.args;
    if (!c.ok) {
      EXPECT_EQ(r.error_code, "software_robot_execution_result_invalid");
    }
  }
  // The approval is the text "true", not the boolean, and so approves nothing, even though the
  // recording exists.
  Expect(Run("software_robot_normalize_evidence", R"({"submission_approved":"true","recording_id":"rec-v"})"),
         "software_robot_evidence_disclosure_not_authorized");
}

TEST_F(RobotToolsTest, TestReplayRunsTheDefinitionOverTheScript) {
  const std::string def = json::Write(ToJson(Invoice())).value_or("");
  // Three observations for a run of three steps. The locator coord.amount is marked as failing,
  // yet the run below succeeds, so one failed locator does not end a step.
  const std::string script = R"("replay":{"observations":[
      {"sequence":1,"present_elements":{"new-button":true,"grid":true}},
      {"sequence":2,"present_elements":{"amount":true,"save":true}},
      {"sequence":3,"present_elements":{"amount":true,"save":true}}],
      "failed_locators":{"coord.amount":true}})";
  // Left without its closing brace, so that each call can add its own fields and close the object.
  const std::string base =
      R"({"adapter_kind":"replay","test_mode":true,"operation_id":"create-invoice","definition":)" + def;
  // The authorised action commit_invoice is what lets the save go through. The next call differs
  // only in leaving the policy out.
  skill::Result ok =
      Run("software_robot_execute",
          base + "," + script + R"(,"execution_policy":{"authorized_actions":{"commit_invoice":true}}})");
  ASSERT_EQ(ok.status, "success") << ok.error_code << " " << ok.error_message;
  const json::Object* trace = ok.result->FindObject("execution_trace");
  ASSERT_TRUE(trace);
  EXPECT_EQ(*trace->FindString("status"), "succeeded");
  EXPECT_EQ(trace->FindArray("steps")->size(), 3u);

  // No confirmation authorised: the save is refused with the trace's code.
  skill::Result refused = Run("software_robot_execute", base + "," + script + "}");
  // The refusal still returns the trace, so a caller can see how far the run came.
  EXPECT_EQ(refused.error_code, "software_robot_action_authorization_required");
  ASSERT_TRUE(refused.result && refused.result->FindObject("execution_trace"));
  // A policy of null is not the same as no policy: leaving it out ends in a refused action, while
  // null is rejected as invalid input.
  Expect(Run("software_robot_execute", base + "," + script + R"(,"execution_policy":null})"),
         "software_robot_definition_invalid", "execution_policy_invalid");
  // An empty script counts as a runtime that is not ready, not as a run that failed.
  Expect(Run("software_robot_execute", base + R"(,"replay":{"observations":[]}})"),
         "software_robot_runtime_adapter_not_ready", "replay_observation_required");
  // One observation for three steps: the run starts and then has nothing left to look at. Only
  // part of the message is checked, as other text may stand around it.
  skill::Result exhausted = Run(
      "software_robot_execute",
      base +
          R"(,"replay":{"observations":[{"sequence":1,"present_elements":{"new-button":true,"grid":true}}]}})");
  EXPECT_EQ(exhausted.error_code, "software_robot_observation_failed");
  EXPECT_NE(exhausted.error_message.find("replay_observation_exhausted"), std::string::npos)
      << exhausted.error_message;
}

TEST_F(RobotToolsTest, ReplayGateReportsEachAttemptAndInstallsAPassedCandidate) {
  // A platform other than web sends the candidate to the native replay, which is why
  // native_targets is counted below.
  sr::Definition def = Invoice("windows");
  def.robot_id = "gate_robot";
  // Copied by value before the list grows, because push_back may move the elements and would leave
  // a reference to the first one dangling. With the two copies the candidate has three operations,
  // so there is one before and one after the failing "second".
  sr::Operation second = def.operations->front();
  second.operation_id = "second";
  sr::Operation third = second;
  third.operation_id = "third";
  def.operations->push_back(second);
  def.operations->push_back(third);
  // Computed after the operations are added, since the gate compares the candidate with the hash
  // sent beside it.
  def.content_hash = sr::DefinitionContentHash(def).value_or("");
  StoppedSession("rec-g");
  const std::string base =
      R"({"candidate_definition":)" + json::Write(ToJson(def)).value_or("") +
      R"(,"definition_content_hash":")" + def.content_hash +
      R"(","recording_id":"rec-g","native_window":7,"expected_process_id":9,"authorization_receipt":"r")";
  Expect(Run("software_robot_replay_acceptance", base + R"(,"codex_invocation_count":1,"attempt":1})"),
         "software_robot_replay_codex_prohibited");
  // A count of 0.5 is cut to 0 and passes the check that refused 1 above, so the call gets as far
  // as the attempt number, where 4 is refused.
  Expect(Run("software_robot_replay_acceptance", base + R"(,"codex_invocation_count":0.5,"attempt":4})"),
         "software_robot_replay_attempt_invalid");
  // A count too large for 64 bits is no zero.
  Expect(Run("software_robot_replay_acceptance",
             base + R"(,"codex_invocation_count":18446744073709551616,"attempt":1})"),
         "software_robot_replay_codex_prohibited");
  // The tool call itself succeeds although the gate fails: the verdict is in gate_status. Attempt
  // 2.7 is cut to 2, which shows in the name of the report, replay-gate-2.json.
  runtime_.fail_operation = "second";
  skill::Result failed = Run("software_robot_replay_acceptance", base + R"(,"attempt":2.7})");
  Expect(failed, "");
  EXPECT_EQ(*failed.result->FindString("gate_status"), "failed");
  EXPECT_EQ(*failed.result->FindString("failure_step_id"), "second");
  EXPECT_EQ(*failed.result->FindString("report_ref"),
            "local://software-robot-recordings/rec-g/replay-gate-2.json");
  // The first operation and the failing "second" were replayed. "third" was not, so a failure ends
  // the replay.
  EXPECT_EQ(runtime_.native_targets.size(), 2u);
  // A failed gate must leave nothing installed; otherwise the check after the passing attempt
  // would prove nothing.
  EXPECT_FALSE(definitions_->Get("ent", "u1", "gate_robot", 1).has_value());
  // The same candidate through the test replay fails with both traces.
  skill::Result test_failed = Run("software_robot_replay_test", base + "}");
  // Here the failing replay makes the tool call fail, unlike the gate, but the result still holds
  // the traces of both operations that ran.
  EXPECT_EQ(test_failed.error_code, "software_robot_replay_test_failed");
  EXPECT_EQ(test_failed.result->FindArray("traces")->size(), 2u);

  runtime_.fail_operation.clear();
  skill::Result passed = Run("software_robot_replay_acceptance", base + R"(,"attempt":3})");
  Expect(passed, "");
  EXPECT_EQ(*passed.result->FindString("gate_status"), "passed");
  // The passed gate installed the candidate by itself, for the owner of the dispatch. Its version
  // and policy are the local values, not those of a published definition.
  auto installed = definitions_->Get("ent", "u1", "gate_robot", 1);
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  EXPECT_EQ(installed->application_version, "local");
  EXPECT_EQ(installed->provider_policy_hash, "sha256:local_verified_policy");

  // A web candidate needs the binding's authorisation flag and a replay grant.
  sr::Definition web = Invoice("web");
  // The three calls below send this base and add one field at a time, so each gets past one more
  // check: the authorisation flag, then the grant, then the replay.
  const std::string web_base = R"({"candidate_definition":)" + json::Write(ToJson(web)).value_or("") +
                               R"(,"definition_content_hash":")" + web.content_hash +
                               R"(","recording_id":"rec-g")";
  Expect(Run("software_robot_replay_test", web_base + "}"),
         "software_robot_web_replay_authorization_invalid");
  Expect(Run("software_robot_replay_test", web_base + R"(,"web_replay_authorization_verified":true})"),
         "software_robot_runtime_adapter_not_ready", "software_robot_web_replay_adapter_not_ready");
  skill::Result web_ok =
      Run("software_robot_replay_test",
          web_base + R"(,"web_replay_authorization_verified":true,"replay_grant_id":"rg"})");
  Expect(web_ok, "");
  // Fatal, because back() on an empty list is undefined.
  ASSERT_FALSE(runtime_.web_targets.empty());
  // The request has no separate field for an address, so origin and start address are taken from
  // the candidate. Only the grant id comes from the arguments.
  EXPECT_EQ(runtime_.web_targets.back().Origin, "https://erp.example.test");
  EXPECT_EQ(runtime_.web_targets.back().StartURL, "https://erp.example.test");
  EXPECT_EQ(runtime_.web_targets.back().TargetGrantID, "rg");
}

TEST_F(RobotToolsTest, AcceptCapabilityAnswersTheSuiteReport) {
  sr::Definition def = Invoice();
  def.robot_id = "q_robot";
  // The contract makes this a query robot whose records are identified by the column "编号". It is
  // part of the definition, so the hash is computed again before installing.
  def.metadata.Set("capability_contract", JsonObject(R"({"contract_kind":"query","key_columns":["编号"]})"));
  def.content_hash = sr::DefinitionContentHash(def).value_or("");
  Install(def);
  // Without a native runtime the report goes under ".runtime" of the working directory.
  const std::filesystem::path cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is moved into the temporary
  // directory to keep the report out of the source tree.
  std::filesystem::current_path(dir_.path());
  // Restores the directory in a destructor, so it also happens when a fatal assertion leaves the
  // test early. It runs before the fixture is destroyed, so the temporary directory is no longer
  // the current one when it goes.
  struct Back {
    std::filesystem::path to;
    ~Back() { std::filesystem::current_path(to); }
  } back{cwd};
  // An answer that meets the contract: verified, complete, 1 record returned of 1 in total, and
  // the key column filled in.
  runtime_.execute = [](const skill::Dispatch&) {
    return skill::Result{
        .status = "success",
        .result = JsonObject(
            R"({"postcondition_verified":true,"receipt_ref":"local-artifact://software_robot_receipts/q.json",
                           "result":{"completeness":"complete","returned_count":1,"total_count":1,"records":[{"编号":"A-1"}]}})")};
  };
  // Version 0 names no version. The dispatch checked below carries "@1", so the tool settled on
  // the installed version before running.
  skill::Result passed =
      Run("software_robot_accept_capability", R"({"robot_id":"q_robot","robot_version":0})");
  Expect(passed, "");
  EXPECT_EQ(*passed.result->FindString("gate_status"), "passed");
  EXPECT_EQ(*passed.result->FindString("primary_receipt_ref"),
            "local-artifact://software_robot_receipts/q.json");
  // The report file is named after the acceptance id in the answer, so the id is enough to find
  // it.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / ".runtime" / "artifacts" / "software_robot_acceptance" /
                                      (*passed.result->FindString("acceptance_id") + ".json")));
  // The log started empty, so the whole suite for this query ran the robot once.
  ASSERT_EQ(runtime_.dispatches.size(), 1u);
  EXPECT_EQ(*runtime_.dispatches[0].arguments->FindString("definition_ref"), "software-robot://q_robot@1");

  // The message is built as "[case id] case title: runtime message". The runtime's own code "x" is
  // replaced by the code of the suite.
  runtime_.execute = [](const skill::Dispatch&) {
    return skill::Result{.status = "failed", .error_code = "x", .error_message = "页面异常"};
  };
  skill::Result failed = Run("software_robot_accept_capability", R"({"definition_ref":"q_robot@1"})");
  EXPECT_EQ(failed.error_code, "capability_acceptance_failed");
  EXPECT_EQ(failed.error_message, "[query_default_completeness] 默认列表查询与范围/完整性契约核验: 页面异常");
  EXPECT_EQ(*failed.result->FindString("gate_status"), "failed");
  // For this tool a reference without a version is refused, although version 0 beside a robot_id
  // is accepted.
  Expect(Run("software_robot_accept_capability", R"({"definition_ref":"q_robot"})"),
         "software_robot_acceptance_input_invalid", "software_robot_definition_ref_invalid");
  Expect(Call("software_robot_accept_capability", "{}", false).first, "software_robot_acceptance_not_ready");
}

TEST_F(RobotToolsTest, DemonstrationIsOneEventWithTwoScreenshots) {
  const std::string args =
      R"({"native_window":7,"expected_process_id":9,"authorization_receipt":"r","managed_app_ref":"app://erp",
          "demonstration_locator":{"automation_id":"save"}})";
  // The stores are missing in this call as well, but the adapter's error comes first. Once the
  // runtime is ready, the same call reports the missing store.
  runtime_.ready = false;
  Expect(Call("software_robot_record_demonstration", args, true, false).first,
         "software_robot_runtime_adapter_not_ready", "software_robot_recording_adapter_not_ready");
  runtime_.ready = true;
  Expect(Call("software_robot_record_demonstration", args, true, false).first,
         "software_robot_recording_store_unavailable");
  Expect(Run("software_robot_record_demonstration",
             R"({"managed_app_ref":"a","demonstration_locator":{"a":1}})"),
         "software_robot_target_scope_invalid", "software_robot_target_scope_required");
  // The locator must be an object with at least one member: an empty object and a plain text are
  // both refused, with the rest of the input valid.
  for (const char* locator : {"{}", R"("save")"}) {
    Expect(
        Run("software_robot_record_demonstration",
            R"({"native_window":7,"expected_process_id":9,"authorization_receipt":"r","managed_app_ref":"a","demonstration_locator":)" +
                std::string(locator) + "}"),
        "software_robot_recording_input_invalid");
  }
  skill::Result recorded = Run("software_robot_record_demonstration", args);
  Expect(recorded, "");
  // The id depends only on enterprise, user and dispatch id, so a repeated dispatch leads to the
  // same recording. That is why the second run with "d-1" below fails at the start instead of
  // recording twice.
  const std::string id = "software-robot-recording-" + shortID("ent:u1:d-1");
  EXPECT_EQ(*recorded.result->FindString("recording_id"), id);
  EXPECT_EQ(*recorded.result->FindString("evidence_bundle_ref"),
            "local://software-robot-recordings/" + id + "/session.json");
  EXPECT_TRUE(recorded.result->FindString("content_hash")->starts_with("sha256:"));
  auto session = recordings_->Read(id, "ent", "u1");
  ASSERT_TRUE(session.has_value()) << session.error().text();
  // One call starts, fills and stops the session, so nothing is left for the caller to close.
  EXPECT_EQ(session->status, "stopped");
  ASSERT_EQ(session->bundle.events->size(), 1u);
  const sr::RecordedEvent& event = session->bundle.events->front();
  // The fake reports the target absent before and present after, so only the second list names it.
  EXPECT_TRUE(event.observed_before.empty());
  EXPECT_EQ(event.observed_after, std::vector<std::string>{"demonstration_target"});
  // One reference for the picture before the action and one for the picture after it.
  EXPECT_EQ(event.arguments.FindArray("screenshot_refs")->size(), 2u);
  Expect(Run("software_robot_record_demonstration", args), "software_robot_recording_start_failed",
         "software_robot_recording_session_exists");

  // A capture of the wrong size leaves the session open.
  runtime_.recorded.AfterBGRA = "abc";
  // The dispatch id "d-2" gives a new recording id, so the start succeeds and the failure is the
  // screenshot: 3 bytes where 1 x 1 pixel needs 4.
  Expect(Call("software_robot_record_demonstration", args, true, true, "d-2").first,
         "software_robot_recording_persist_failed", "software_robot_recording_screenshot_invalid");
  EXPECT_EQ(recordings_->Read("software-robot-recording-" + shortID("ent:u1:d-2"), "ent", "u1")->status,
            "recording");
}

}  // namespace
}  // namespace apps::marrowfin::domain::localcapability
