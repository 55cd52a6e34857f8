// The command executor over the real adapter, with the shell runtime's event route and
// the cloud on a fake server over loopback.
#include "veskcore/internal/worker/adapterexecutor/adapter_executor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json/reader.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/server.h"

namespace veskcore::worker {
namespace {

using base::testkit::Answer;
using base::testkit::FakeCloud;
namespace json = base::json;

// Written out here and not taken from kShellEventsPath, so if that constant changes, the scripted
// answers and counts below stop matching instead of following it.
constexpr char kEvents[] = "/api/core/events";

// A server on a temporary directory and a fake cloud that plays both the backend and the shell
// runtime. Tests build their executors through Executor(), so these share one server and one set
// of processed change ids.
struct ExecutorRig {
  ExecutorRig() {
    // The lookup answers nullopt for whatever name it is asked, so no variable set on the test
    // machine reaches the config through it.
    acfg = adapter::LoadConfig([](std::string_view) { return std::nullopt; });
    acfg.RuntimeDir = dir.path().string();
    acfg.VeskCloudBaseURL = cloud.url();
    acfg.EnterpriseCode = "ent";
    acfg.InstanceCode = "desk-1";
    acfg.UserID = "u1";
    // The blanks and the two trailing slashes are part of the test: events are still looked up at
    // exactly kEvents, so both have to be gone before the path is appended.
    acfg.ShellRuntimeURL = " " + cloud.url() + "// ";
    acfg.AutoSyncOnStart = false;
    server = adapter::NewServer(acfg);
    // Requests with no scripted answer get 200 and an empty object, which lets a test script only
    // the event route.
    cloud.SetDefault(Answer::Json(200, "{}"));
  }
  // The body runs before any member is destroyed, so the server is stopped while the cloud and the
  // temporary directory still exist.
  ~ExecutorRig() { server->Stop(); }

  // Changes a copy of the config only. With with_shell false the executor has an empty
  // ShellRuntimeURL while acfg and the shared server keep theirs.
  AdapterExecutor Executor(bool with_shell = true) {
    adapter::Config c = acfg;
    if (!with_shell) c.ShellRuntimeURL = "";
    return AdapterExecutor(server, c, processed, nullptr);
  }
  // Text that does not decode is recorded as a failure, but the test goes on with a default
  // Command. It is static so that the table test can use it without starting a server.
  static Command Cmd(const std::string& json_text) {
    auto c = json::Decode<Command>(json_text);
    EXPECT_TRUE(c) << json_text;
    return c ? *c : Command{};
  }
  // Returns a copy of the newest event, or an empty object when none was posted. Keep the copy in
  // a local before calling FindObject on it, since the pointers found point into that copy.
  json::Object LastEvent() {
    auto all = cloud.Requests("POST", kEvents);
    if (all.empty()) return {};
    return json::Read(all.back().body).value().AsObject();
  }

  // Members are destroyed from the bottom up, so dir and cloud have to stay above server to
  // outlive it.
  base::testkit::TempDir dir{"worker-executor"};
  FakeCloud cloud;
  adapter::Config acfg;
  std::shared_ptr<adapter::Server> server;
  std::shared_ptr<ConcurrentStringSet> processed = std::make_shared<ConcurrentStringSet>();
};

// Takes a null object so that the result of FindObject can be passed straight in. The "<absent>"
// marker keeps a missing key apart from an empty string, which is a valid expected value below.
std::string S(const json::Object* o, std::string_view key) {
  const std::string* s = o ? o->FindString(key) : nullptr;
  return s ? *s : "<absent>";
}
// An empty optional equals neither true nor false, so a comparison with false also demands that
// the output and the key exist.
std::optional<bool> B(const std::optional<json::Object>& o, std::string_view key) {
  return o ? o->FindBool(key) : std::nullopt;
}

// Control commands are matched on the trimmed name and action, with case respected: the padded
// first row matches, the uppercase second row does not, and the right name with action "other"
// does not either.
TEST(AdapterExecutorTable, SkillNamesAndActions) {
  struct Case {
    std::string skill, action;
    bool skill_sync, snapshot, refresh, account;
  } cases[] = {
      {" veskcore.skill_sync ", " skill_sync_request ", true, false, false, false},
      {"VESKCORE.SKILL_SYNC", "skill_sync_request", false, false, false, false},
      {"veskcore.skill_sync", "other", false, false, false, false},
      {"veskcore.workflow_snapshot_sync", "workflow_snapshot_install", false, true, false, false},
      {"veskcore.authorization_projection", "authorization_projection_refresh", false, false, true, false},
      {"veskcore.account_session_control", "account_session_replaced", false, false, false, true},
  };
  // Each row is put to all four predicates, so a command claimed by two control kinds fails as
  // well as one claimed by none.
  for (const Case& c : cases) {
    Command cmd;
    cmd.SkillName = c.skill;
    cmd.Input.Set("action", c.action);
    EXPECT_EQ(isSkillSyncCommand(cmd), c.skill_sync) << c.skill;
    EXPECT_EQ(isWorkflowSnapshotSyncCommand(cmd), c.snapshot) << c.skill;
    EXPECT_EQ(isAuthorizationProjectionRefreshCommand(cmd), c.refresh) << c.skill;
    EXPECT_EQ(isAccountSessionReplacedCommand(cmd), c.account) << c.skill;
  }
  // The uppercase name that was no control command above turns into a local_skill dispatch with
  // the blanks trimmed and the case kept. With no executor reference of its own, the dispatch id
  // "d" is used.
  auto upper = dispatchFromCommand(ExecutorRig::Cmd(R"({"skill_name":" VESKCORE.SKILL_SYNC ","task_id":"t",)"
                                                    R"("dispatch_id":"d","enterprise_code":" e "})"));
  EXPECT_EQ(upper.executor_type, "local_skill");
  EXPECT_EQ(upper.tool_name, "VESKCORE.SKILL_SYNC");
  EXPECT_EQ(upper.enterprise_code, "e");
  EXPECT_EQ(upper.executor_ref, "d");
  EXPECT_FALSE(upper.arguments.has_value()) << "no input, no arguments";
  auto echo = dispatchFromCommand(ExecutorRig::Cmd(R"({"skill_name":"desktop.echo","input":{"a":1}})"));
  EXPECT_EQ(echo.executor_type, "local_desktop");
  EXPECT_EQ(echo.domain_code, "desktop.local");
  EXPECT_EQ(echo.protocol_version, "orvanta.ai_task_tool_dispatch.v1");
  // An empty skill name still needs a task code, so a fixed fallback takes its place.
  auto unnamed = dispatchFromCommand(ExecutorRig::Cmd(R"({"skill_name":""})"));
  EXPECT_EQ(unnamed.task_code, "desktop.local.command");
  // A command that carries its own dispatch takes the other branch: missing arguments become an
  // empty object, whereas a dispatch built from a command without input leaves them unset.
  auto passed = dispatchFromCommand(
      ExecutorRig::Cmd(R"({"dispatch":{"task_id":"x","tool_name":"t","executor_type":"local_skill"}})"));
  ASSERT_TRUE(passed.arguments.has_value());
  EXPECT_TRUE(passed.arguments->empty());
}

TEST(AdapterExecutorControl, AuthorizationRefreshAnnouncesOncePerChange) {
  ExecutorRig rig;
  // The answers are consumed in order: the first refresh, then the two commands with an empty
  // change id. The duplicate in between must post nothing, or it would use up the second 204 and
  // the 500 would arrive one command early.
  rig.cloud.On("POST", kEvents, {Answer::Json(204, ""), Answer::Json(204, ""), Answer::Json(500, "{}")});
  AdapterExecutor ex = rig.Executor();
  auto cmd = ExecutorRig::Cmd(
      R"({"local_run_id":"r1","task_id":"t1","skill_name":"veskcore.authorization_projection",)"
      R"("input":{"action":"authorization_projection_refresh","change_id":"ch-1","reason":" why "}})");
  auto first = ex.ExecuteResult({}, cmd);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, "success");
  EXPECT_EQ(B(first->Output, "refresh_accepted"), true);
  json::Object ev = rig.LastEvent();
  EXPECT_EQ(S(&ev, "type"), "authorization_projection_refresh_required");
  EXPECT_EQ(S(ev.FindObject("payload"), "reason"), "why");
  EXPECT_EQ(S(ev.FindObject("payload"), "source"), "veskcore");
  EXPECT_EQ(S(ev.FindObject("payload"), "local_run_id"), "r1");
  // The key is sent even though the command has no dispatch id; a missing key would read
  // "<absent>" here.
  EXPECT_EQ(S(ev.FindObject("payload"), "dispatch_id"), "");

  auto again = ex.ExecuteResult({}, cmd);
  EXPECT_EQ(B(again->Output, "duplicate"), true);
  EXPECT_EQ(rig.cloud.Count("POST", kEvents), 1u) << "a known change id posts nothing";

  // An empty id must not be remembered as processed. If it were, the second of these commands
  // would be answered as a duplicate and the count would stop at 2.
  cmd.Input.Set("change_id", "");
  EXPECT_EQ(ex.ExecuteResult({}, cmd)->Status, "success");
  auto refused = ex.ExecuteResult({}, cmd);
  EXPECT_EQ(rig.cloud.Count("POST", kEvents), 3u) << "an empty change id posts every time";
  EXPECT_EQ(refused->Status, "failed");
  EXPECT_EQ(refused->ErrorCode, "authorization_projection_refresh_notify_failed");
  EXPECT_EQ(refused->ErrorMessage, "shell_event_bad_status");
}

TEST(AdapterExecutorControl, AccountReplacementAndIoTForwarding) {
  ExecutorRig rig;
  // Three answers serve four commands. The one without a replacement generation must be refused
  // before an event is posted; otherwise it would take the 503 and the first IoT command would be
  // forwarded.
  rig.cloud.On("POST", kEvents, {Answer::Json(204, ""), Answer::Json(503, "{}"), Answer::Json(200, "{}")});
  AdapterExecutor ex = rig.Executor();
  // No identity is stored: nothing to invalidate.
  auto replaced = ex.ExecuteResult(
      {}, ExecutorRig::Cmd(R"({"local_run_id":"r","skill_name":"veskcore.account_session_control",)"
                           R"("input":{"action":"account_session_replaced","user_id":"u1",)"
                           R"("replacement_session_generation":"g2"}})"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->Status, "success");
  EXPECT_EQ(B(replaced->Output, "authorization_invalidated"), false);
  EXPECT_EQ(B(replaced->Output, "replacement_is_current"), false);
  json::Object replacedEvent = rig.LastEvent();
  EXPECT_EQ(S(&replacedEvent, "type"), "account_session_replaced");

  // The incomplete command fails, yet its output reports the authorization as invalidated, where
  // the complete command above reported false.
  auto missing = ex.ExecuteResult(
      {}, ExecutorRig::Cmd(R"({"local_run_id":"r","skill_name":"veskcore.account_session_control",)"
                           R"("input":{"action":"account_session_replaced","user_id":"u1"}})"));
  EXPECT_EQ(missing->ErrorCode, "account_session_replacement_identity_required");
  EXPECT_EQ(missing->ErrorMessage, "user_id_and_replacement_session_generation_required");
  EXPECT_EQ(B(missing->Output, "authorization_invalidated"), true);

  // The shell refuses the event: the IoT command still succeeds, not forwarded.
  auto dropped = ex.ExecuteResult(
      {}, ExecutorRig::Cmd(
              R"({"local_run_id":"r","skill_name":"veskcore.iot_runtime_sync","input":{"type":7}})"));
  EXPECT_EQ(dropped->Status, "success");
  EXPECT_EQ(B(dropped->Output, "forwarded"), false);
  EXPECT_EQ(S(&*dropped->Output, "shell_event_error"), "shell_event_bad_status");
  auto sent = ex.ExecuteResult(
      {}, ExecutorRig::Cmd(
              R"({"local_run_id":"r","skill_name":"veskcore.iot_runtime_sync","input":{"type":7,"k":"v"}})"));
  EXPECT_EQ(B(sent->Output, "forwarded"), true);
  // The newest event belongs to the second IoT command; "k" was not in the dropped one, so finding
  // it in the payload shows which input was sent.
  json::Object ev = rig.LastEvent();
  EXPECT_EQ(S(&ev, "type"), "iot_runtime_sync") << "a type that is not a string is replaced";
  EXPECT_EQ(S(ev.FindObject("payload"), "k"), "v");
}

TEST(AdapterExecutorControl, SkillSyncAndSnapshotInstall) {
  ExecutorRig rig;
  // Only the event target is missing. The server is the same, so the sync step still runs and
  // leaves its result under "sync".
  AdapterExecutor quiet = rig.Executor(false);
  auto sync = quiet.ExecuteResult(
      {}, ExecutorRig::Cmd(R"({"local_run_id":"r","skill_name":"veskcore.skill_sync",)"
                           R"("input":{"action":"skill_sync_request","skill_code":"s1"}})"));
  ASSERT_TRUE(sync);
  ASSERT_TRUE(sync->Output);
  EXPECT_EQ(S(&*sync->Output, "schema"), "veskcore.skill_sync_result.v1");
  EXPECT_EQ(S(&*sync->Output, "shell_event_status"), "sent") << "no shell configured counts as sent";
  EXPECT_NE(sync->Output->FindObject("sync"), nullptr);
  EXPECT_EQ(rig.cloud.Count("POST", kEvents), 0u);

  AdapterExecutor ex = rig.Executor();
  // A version that is not a number stops the command while the update is being read, so there is
  // no output. The failure is an outcome with Status "failed", not an error of the Result.
  auto bad = ex.ExecuteResult(
      {},
      ExecutorRig::Cmd(R"({"local_run_id":"r","skill_name":"veskcore.workflow_snapshot_sync",)"
                       R"("input":{"action":"workflow_snapshot_install","update":{"version":"seven"}}})"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Status, "failed");
  EXPECT_EQ(bad->ErrorCode, "workflow_snapshot_update_invalid");
  EXPECT_FALSE(bad->Output.has_value());
  // This update can be read but has no version and no content, so it gets past the first check and
  // fails in the install step under a different code.
  auto empty = ex.ExecuteResult(
      {},
      ExecutorRig::Cmd(R"({"local_run_id":"r","skill_name":"veskcore.workflow_snapshot_sync",)"
                       R"("input":{"action":"workflow_snapshot_install","update":{"workflow_id":"w"}}})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ErrorCode, "workflow_snapshot_sync_failed");
  EXPECT_FALSE(empty->ErrorMessage.empty());
}

TEST(AdapterExecutorDispatch, EchoAndAFailedTool) {
  ExecutorRig rig;
  AdapterExecutor ex = rig.Executor();
  auto echo = ex.ExecuteResult(
      {}, ExecutorRig::Cmd(R"({"local_run_id":"r","task_id":"t1","skill_name":"desktop.echo",)"
                           R"("enterprise_code":"ent","input":{"text":"hi"}})"));
  ASSERT_TRUE(echo) << echo.error().text();
  EXPECT_EQ(echo->Status, "success") << echo->ErrorCode << " " << echo->ErrorMessage;
  // A dispatch that cannot run is the error of the command, passed through unchanged.
  auto missing =
      ex.Execute({}, ExecutorRig::Cmd(R"({"local_run_id":"r","task_id":"t2","skill_name":"no.such.skill",)"
                                      R"("enterprise_code":"ent","input":{"x":1}})"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("local_skill_snapshot_not_ready")) << missing.error().text();

  // The constructor accepts null for all three pointers; a missing server is reported when a
  // command is executed.
  AdapterExecutor none(nullptr, rig.acfg, nullptr, nullptr);
  EXPECT_EQ(none.ExecuteResult({}, Command{}).error().text(), "adapter_server_required");
}

TEST(AdapterExecutorFailureLog, OneLinePerFailureUnderTheIdentityKey) {
  ExecutorRig rig;
  AdapterExecutor ex = rig.Executor();
  auto cmd = ExecutorRig::Cmd(R"({"local_run_id":"r","skill_name":"veskcore.workflow_snapshot_sync",)"
                              R"("input":{"change_id":" c ","update":{"workflow_id":"w","version":3}}})");
  Result res;
  res.LocalRunID = "r";
  res.Status = "failed";
  // The output is filled in so that the check below can show it is left out of the recorded line.
  res.Output.Set("big", "x");
  // Recorded twice on purpose: the file has to be appended to, and the reads at the end expect
  // exactly two lines.
  ASSERT_TRUE(ex.RecordControlFailure({}, cmd, res));
  ASSERT_TRUE(ex.RecordControlFailure({}, cmd, res));
  // "ent" NUL "u1" NUL "desk-1", unpadded URL-safe base64.
  auto path = rig.dir.path() / "data" / "control_failures" / "ZW50AHUxAGRlc2stMQ" / "failures.jsonl";
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << path;
  auto rec = json::Read(line).value().AsObject();
  EXPECT_EQ(S(&rec, "schema"), "veskcore.control_command_failure.v1");
  const json::Object* id = rec.FindObject("identity");
  // The change id is recorded as received, blanks included, unlike the reason of a refresh event,
  // which is trimmed.
  EXPECT_EQ(S(id, "change_id"), " c ");
  EXPECT_EQ(S(id, "workflow_id"), "w");
  // An id the command lacks is written as JSON null, so the key is there for a reader of the log.
  EXPECT_TRUE(id->Find("notification_id")->IsNull());
  EXPECT_FALSE(rec.FindObject("result")->Contains("output"));
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_FALSE(std::getline(in, line));

  adapter::Config bare = rig.acfg;
  // A directory name of blanks counts as none, so nothing is written relative to the working
  // directory.
  bare.RuntimeDir = "  ";
  AdapterExecutor nowhere(rig.server, bare, nullptr, nullptr);
  EXPECT_EQ(nowhere.RecordControlFailure({}, cmd, res).error().text(),
            "control_failure_runtime_dir_required");
}

}  // namespace
}  // namespace veskcore::worker
