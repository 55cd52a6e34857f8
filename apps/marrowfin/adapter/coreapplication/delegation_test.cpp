/*
 * Drives the application service, mostly through a ServiceRig, and checks how it turns stored
 * grants into host delegations and workflow arguments. A test installs definitions and files
 * grants, then calls the service, which rewrites the passed dispatch or argument object in place
 * or answers with an error text. DelegationHost stands on the host side and records what is
 * registered and what is still live, so a test can see when a delegation ends. Grants keep state
 * between calls: a run grant is used up by a binding and a replay grant is tied to one workflow
 * instance, so the order of calls matters. Further tests cover invalidation, a missing store, the
 * empty catalog sync and the definition state path.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "base/file.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
using testing::SealedDefinition;
using testing::ServiceRig;
using veskcore::adapter::NativeResourceDelegation;

// Success maps to an empty string, so a table row can give "" as its expected error and share one
// comparison with the failing rows.
std::string statusText(const base::Status& st) { return st ? std::string() : st.error().text(); }

// The host side of delegations: what was registered, and which references are live.
struct DelegationHost {
  // Guards both containers below; the two callbacks and Live() take it.
  std::mutex mu;
  // Grows with each registration and is not trimmed on revoke, so its size yields a fresh
  // reference and back() is the latest delegation.
  std::vector<NativeResourceDelegation> registered;
  std::set<std::string> live;
  // The callbacks capture this, so the host must outlive the service that holds them. The tests
  // declare the host before the rig, which makes it the later one to be destroyed.
  HostResources Resources() {
    HostResources h;
    h.RegisterNativeResourceDelegation =
        [this](const NativeResourceDelegation& d) -> base::Result<std::string> {
      std::lock_guard lock(mu);
      registered.push_back(d);
      // Numbered after the push, so the first reference is "delegation-1". Revoking does not lower
      // the count, so a reference is not handed out twice.
      const std::string ref = "delegation-" + std::to_string(registered.size());
      live.insert(ref);
      return ref;
    };
    h.RevokeNativeResourceDelegation = [this](const std::string& ref) {
      std::lock_guard lock(mu);
      // Erasing an unknown reference does nothing, so a release that follows a context
      // cancellation is harmless here.
      live.erase(ref);
    };
    return h;
  }
  size_t Live() {
    std::lock_guard lock(mu);
    return live.size();
  }
};

// Builds a dispatch whose parameters carry a window of 1 and a made-up receipt. The binding has to
// replace the first and drop the second, which shows that the caller's own values do not reach the
// tool.
veskcore::tool::ToolDispatch executeDispatch(std::string ref, std::string grant, std::string op) {
  veskcore::tool::ToolDispatch d;
  d.tool_name = "software_robot_execute";
  d.enterprise_code = "ent";
  d.user_id = "u1";
  // Comes back as the RunID of the registered delegation.
  d.idempotency_key = "run-key-1";
  d.arguments = json::Object{{"definition_ref", std::move(ref)},
                             {"parameters", json::Object{{"operation_id", std::move(op)},
                                                         {"execution_grant_id", std::move(grant)},
                                                         {"native_window", 1},
                                                         {"authorization_receipt", "forged"}}}};
  return d;
}

// The view must hold an "operations" array, since the lookup result is dereferenced unchecked.
// Order is kept, so comparisons with the result are order-sensitive.
std::vector<std::string> operationsOf(const json::Object& view) {
  std::vector<std::string> out;
  for (const auto& v : *view.FindArray("operations")) out.push_back(v.AsString());
  return out;
}

// Binds one run per row and follows it from the host registration through the rewritten dispatch
// to the release.
TEST(CoreApplicationNativeRun, OperationsAndLocatorsTable) {
  DelegationHost host;
  ServiceRig rig(host.Resources());
  rig.Install(SealedDefinition(testing::kDeskRobot));
  struct Case {
    std::string op;
    bool commit;
    std::vector<std::string> operations;
    std::vector<std::string> invoke_ids;  // automation id or name of each invoke locator
  };
  // An operation gains "invoke" only when something may be invoked. "delete" without commit has an
  // empty invoke list and so no "invoke", while with commit it gets both. "press" may invoke okBtn
  // either way, and commit adds Delete to its locators without changing the operation names.
  const Case cases[] = {
      {"fill", false, {"observe", "resolve", "verify_element_exists"}, {}},
      {"delete", false, {"observe", "resolve", "verify_element_exists"}, {}},
      {"delete", true, {"observe", "resolve", "verify_element_exists", "invoke"}, {"Delete"}},
      {"press", false, {"observe", "resolve", "verify_element_exists", "invoke"}, {"okBtn"}},
      {"press", true, {"observe", "resolve", "verify_element_exists", "invoke"}, {"okBtn", "Delete"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh grant per row, g-1 to g-5, because a binding uses its grant up.
    auto grant = rig.RunGrant("g-" + std::to_string(++n), "desk.robot", 2, "windows");
    grant.AllowScopedCommit = c.commit;
    rig.svc->fileRunGrant(grant);
    // The reference is given here with its scheme; the refusal test passes the bare "desk.robot@2"
    // form, which binds as well.
    auto d = executeDispatch("software-robot://desk.robot@2", grant.GrantID, c.op);
    auto release = rig.svc->BindNativeRun(base::Context::Background(), "lunari_software_robot", "adapter-1",
                                          "desk.tool", d);
    ASSERT_TRUE(release.has_value()) << c.op << " " << release.error().text();
    // Read without the lock once the binding has returned. The reference stays valid because
    // nothing more is registered in this iteration.
    const auto& got = host.registered.back();
    EXPECT_EQ(got.Operations, c.operations) << c.op;
    EXPECT_EQ(got.RunID, "run-key-1");
    EXPECT_EQ(got.GrantRef, grant.GrantID);
    // The window comes from the service's side, not from the 1 in the dispatch.
    EXPECT_EQ(got.Scope.native_window, 0x1234u);
    ASSERT_EQ(got.Locators.size(), 3u) << "css and blank locators are skipped";
    EXPECT_EQ(got.Locators[0].automation_id, "okBtn");
    EXPECT_EQ(got.Locators[0].control_type, 50000);
    std::vector<std::string> invoke_ids;
    // The "invoke" entry is looked up even in rows that may not invoke, so it has to be present
    // and empty there rather than absent.
    for (const auto& l : got.OperationLocators->at("invoke")) {
      invoke_ids.push_back(l.automation_id.empty() ? l.name : l.automation_id);
    }
    EXPECT_EQ(invoke_ids, c.invoke_ids) << c.op;
    // The binding reports back by writing into d, so the same delegation is checked a second time
    // as the dispatch now carries it.
    const auto* view = d.invocation_policy.FindObject("native_resource_delegation");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(*view->FindString("schema"), "veskcore.native_resource_delegation.v1");
    EXPECT_EQ(*view->FindString("definition_ref"), "software-robot://desk.robot@2");
    EXPECT_EQ(*view->FindString("operation_id"), c.op);
    EXPECT_EQ(operationsOf(*view), c.operations);
    EXPECT_EQ(*view->FindObject("definition")->FindString("robot_id"), "desk.robot");
    const auto& params = *d.arguments->FindObject("parameters");
    // Both the forged receipt and the grant id must be gone before the arguments travel on.
    EXPECT_FALSE(params.Contains("authorization_receipt"));
    EXPECT_FALSE(params.Contains("execution_grant_id"));
    EXPECT_EQ(params.FindNumber("native_window")->AsUint64(), std::optional<uint64_t>(0x1234));
    // The key is present exactly in the commit rows; without commit it is left out, not set to an
    // empty value.
    EXPECT_EQ(params.Contains("authorized_actions"), c.commit);
    // One live delegation per row, which the release brings back to zero before the next row
    // starts.
    EXPECT_EQ(host.Live(), 1u);
    (*release)();
    EXPECT_EQ(host.Live(), 0u);
  }
}

// Covers a tool that passes through untouched, one refusal per check, and the end of a delegation
// by cancellation.
TEST(CoreApplicationNativeRun, RefusalsAndContextRevocation) {
  DelegationHost host;
  ServiceRig rig(host.Resources());
  rig.Install(SealedDefinition(testing::kDeskRobot));
  rig.Install(SealedDefinition(testing::kDeskRobot, "web.robot", 1, "web"));
  // Starts from a sealed definition and turns a numeric control type into a string, so the robot
  // installs but its locator cannot be turned into a native one.
  auto bad_locator = SealedDefinition(testing::kDeskRobot, "bad.robot", 1);
  (*bad_locator.elements)[0].locators->at(0).properties.Set("control_type", "50000");
  // Emptied first so that the new hash is computed without the old one in the field. The hash has
  // to be renewed because the locator change altered the content.
  bad_locator.content_hash.clear();
  bad_locator.content_hash = software_robot::DefinitionContentHash(bad_locator).value_or("");
  rig.Install(bad_locator);

  // Same application and arguments as a run, but another tool name: the binding succeeds without
  // looking for grant "g", which is not filed in this test.
  auto other = executeDispatch("desk.robot@2", "g", "press");
  other.tool_name = "software_robot_check_readiness";
  const auto before = other.arguments;
  auto passed = rig.svc->BindNativeRun(base::Context::Background(), "lunari_software_robot", "a", "t", other);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(other.arguments, before);
  EXPECT_TRUE(other.invocation_policy.empty());

  // The broken robot needs a valid grant, or its row would stop at the grant check and not reach
  // the locators.
  rig.svc->fileRunGrant(rig.RunGrant("g-bad", "bad.robot", 1, "windows"));
  struct Case {
    std::string app, ref, grant, err;
  };
  // The first four rows name the unfiled grant "g" and still report other errors, so application,
  // reference, installation and platform are checked before the grant. The last row shows that
  // locators are converted after it.
  const Case cases[] = {
      {"other_app", "desk.robot@2", "g", "native_resource_application_mismatch"},
      {"lunari_software_robot", "desk.robot", "g", "software_robot_definition_ref_invalid"},
      {"lunari_software_robot", "desk.robot@5", "g", "software_robot_definition_not_installed"},
      {"lunari_software_robot", "web.robot@1", "g", "application_adapter_web_run_grant_not_connected"},
      {"lunari_software_robot", "desk.robot@2", "g-none", "software_robot_run_grant_invalid"},
      {"lunari_software_robot", "bad.robot@1", "g-bad", "native_resource_locator_invalid"},
  };
  for (const auto& c : cases) {
    auto d = executeDispatch(c.ref, c.grant, "press");
    auto r = rig.svc->BindNativeRun(base::Context::Background(), c.app, "a", "t", d);
    ASSERT_FALSE(r.has_value()) << c.err;
    EXPECT_EQ(r.error().text(), c.err);
    // A refusal must leave no partial policy in the dispatch.
    EXPECT_TRUE(d.invocation_policy.empty()) << c.err;
  }
  EXPECT_EQ(host.Live(), 0u);

  rig.svc->fileRunGrant(rig.RunGrant("g-ctx", "desk.robot", 2, "windows"));
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto d = executeDispatch("desk.robot@2", "g-ctx", "press");
  auto release = rig.svc->BindNativeRun(ctx, "lunari_software_robot", "a", "t", d);
  ASSERT_TRUE(release.has_value()) << release.error().text();
  EXPECT_EQ(host.Live(), 1u);
  // Revocation has to happen inside Cancel(), because the live count is read straight after it
  // with no waiting.
  ctx.Cancel();
  EXPECT_EQ(host.Live(), 0u) << "cancelling the dispatch's context revokes before the release";
  (*release)();
  // The grant is used now: a second dispatch with it is refused.
  auto again = executeDispatch("desk.robot@2", "g-ctx", "press");
  // A new run key does not make the spent grant usable again.
  again.idempotency_key = "run-key-2";
  auto refused =
      rig.svc->BindNativeRun(base::Context::Background(), "lunari_software_robot", "a", "t", again);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "software_robot_run_grant_invalid");
}

// The rows share one replay grant and run in order. "native replay" ties it to wf-1, so "same
// instance again" succeeds and "other instance" with wf-2 is refused; moving the rows would change
// the results.
TEST(CoreApplicationWorkflow, PreparationTable) {
  ServiceRig rig;
  rig.Install(SealedDefinition(testing::kDeskRobot));
  softwareRobotReplayGrant replay;
  replay.RecordingID = "rec-1";
  replay.EnterpriseCode = "ent";
  replay.UserID = "u1";
  // The native replay row expects these three values to be copied into its arguments.
  replay.Target = {.native_window = 42, .expected_process_id = 7, .authorization_receipt = "receipt-1"};
  // Expiry is counted from the rig's clock, the one the service under test goes by.
  replay.ExpiresAt = rig.clock.Now().Add(kGrantLifetime);
  rig.svc->fileReplayGrant("software-robot-replay-1", replay);
  application::Provider provider;
  provider.provider_id = "p1";
  provider.provider_type = "codex";
  provider.adapter_ref = "adapter://x";
  provider.execution_target_ref = "target://y";

  struct Case {
    std::string name, skill, args, instance, err;
  };
  // Some rows break two rules to fix which is reported: "execute bad ref first" also lacks
  // parameters, yet the reference error wins. Padding around a platform or a grant id is ignored,
  // so " web " counts as web, whereas a padded skill name matches no skill and passes through.
  const Case cases[] = {
      {"execute without params", "software_robot_execute", R"({"definition_ref":"desk.robot@2"})", "wf-1",
       "software_robot_run_parameters_required"},
      {"execute bad ref first", "software_robot_execute", R"({"definition_ref":"desk.robot"})", "wf-1",
       "software_robot_definition_ref_invalid"},
      {"spaced web platform needs a web grant", "software_robot_replay_test",
       R"({"candidate_definition":{"application_binding":{"platform":" web "}},"replay_grant_id":"software-robot-replay-1","recording_id":"rec-1"})",
       "wf-1", "software_robot_web_grant_invalid"},
      {"native replay", "software_robot_replay_test",
       R"({"candidate_definition":{"application_binding":{"platform":"windows"}},"replay_grant_id":" software-robot-replay-1 ","recording_id":"rec-1"})",
       "wf-1", ""},
      {"same instance again", "software_robot_replay_acceptance",
       R"({"replay_grant_id":"software-robot-replay-1","recording_id":"rec-1"})", "wf-1", ""},
      {"other instance", "software_robot_replay_test",
       R"({"replay_grant_id":"software-robot-replay-1","recording_id":"rec-1"})", "wf-2",
       "software_robot_replay_grant_already_bound"},
      {"other recording", "software_robot_replay_test",
       R"({"replay_grant_id":"software-robot-replay-1","recording_id":"rec-2"})", "wf-1",
       "software_robot_replay_grant_invalid"},
      {"validate passes", "software_robot_validate_definition", R"({"x":1})", "wf-1", ""},
      {"explore without grant", "software_robot_codex_explore_system", R"({"target_grant_id":"none"})",
       "wf-1", "software_robot_web_grant_invalid"},
      {"skill names are exact", " software_robot_execute", R"({"x":1})", "wf-1", ""},
  };
  for (const auto& c : cases) {
    auto args = testing::ObjectOf(c.args);
    const auto before = args;
    EXPECT_EQ(statusText(rig.svc->PrepareWorkflowArguments(c.skill, args, "ent", "u1", c.instance, provider)),
              c.err)
        << c.name;
    if (c.name == "native replay") {
      EXPECT_EQ(args.FindNumber("native_window")->AsUint64(), std::optional<uint64_t>(42));
      EXPECT_EQ(args.FindNumber("expected_process_id")->AsUint64(), std::optional<uint64_t>(7));
      EXPECT_EQ(*args.FindString("authorization_receipt"), "receipt-1");
      // The grant id is consumed: the tool receives the target it stood for, not the id.
      EXPECT_FALSE(args.Contains("replay_grant_id"));
    } else if (c.name == "explore without grant") {
      // The provider is written before the web grant is checked, so it is present although this
      // row fails. That is why the row is kept out of the unchanged-arguments branch below.
      EXPECT_EQ(*args.FindObject("_reasoning_provider"),
                (json::Object{{"provider_id", "p1"},
                              {"provider_type", "codex"},
                              {"adapter_ref", "adapter://x"},
                              {"execution_target_ref", "target://y"}}));
    } else if (!c.err.empty() || c.name == "validate passes" || c.name == "skill names are exact") {
      EXPECT_EQ(args, before) << c.name;
    }
  }
  // A binding that is a string instead of an object yields an empty platform rather than an error.
  json::Object nested{{"candidate_definition", json::Object{{"application_binding", "web"}}}};
  EXPECT_EQ(candidatePlatform(nested), "");
}

// Fills each kind of grant plus an active web recording, then checks that one invalidation clears
// them and aborts the stored session.
TEST(CoreApplicationLifecycle, InvalidationClearsRecordingsAndGrants) {
  ServiceRig rig;
  // Nothing held: still three empty maps.
  rig.svc->InvalidateAuthorization(base::Context::Background());
  EXPECT_EQ(rig.svc->grantCounts().run + rig.svc->grantCounts().web + rig.svc->grantCounts().replay, 0u);

  ASSERT_NE(rig.svc->recordings(), nullptr);
  namespace rec = apps::marrowfin::domain::softwarerobotrecording;
  rec::TargetScope scope{.authorization_receipt = "receipt",
                         .kind = "web",
                         .origin = "https://erp.example.test",
                         .target_grant_id = "t"};
  // The session started in the store has the same id as the active recording set below, which
  // links the two when invalidation aborts it.
  auto started =
      rig.svc->recordings()->Start("software-robot-web-recording-1", "ent", "u1", "wf", "app", scope, {});
  ASSERT_TRUE(started.has_value()) << started.error().text();
  bool cancelled = false;
  softwareRobotWebRecording web;
  web.SessionID = "software-robot-web-recording-1";
  // Captures the local flag by reference, so the flag has to stay in scope until the recording is
  // cancelled.
  web.Cancel = [&] { cancelled = true; };
  rig.svc->setActiveRecording(std::nullopt, web);
  softwareRobotReplayGrant replay{.RecordingID = "r", .EnterpriseCode = "ent", .UserID = "u1"};
  replay.ExpiresAt = rig.clock.Now().Add(kGrantLifetime);
  rig.svc->fileReplayGrant("software-robot-replay-9", replay);
  rig.svc->fileRunGrant(rig.RunGrant("g", "desk.robot", 2, "windows"));
  softwareRobotWebGrant wg{.TargetGrantID = "wt", .ReplayGrantID = "wr"};
  wg.ExpiresAt = rig.clock.Now().Add(kGrantLifetime);
  rig.svc->fileWebGrant(wg);
  // One filed web grant counts as two, as it has both a target id "wt" and a replay id "wr".
  EXPECT_EQ(rig.svc->grantCounts().web, 2u);

  rig.svc->InvalidateAuthorization(base::Context::Background());
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(rig.svc->hasActiveRecording());
  const auto counts = rig.svc->grantCounts();
  EXPECT_EQ(counts.replay + counts.web + counts.run, 0u);
  // The aborted session stays readable; its status changes and its last redaction gives the
  // reason.
  auto session = rig.svc->recordings()->Read("software-robot-web-recording-1", "ent", "u1");
  ASSERT_TRUE(session.has_value()) << session.error().text();
  EXPECT_EQ(session->status, "aborted");
  ASSERT_FALSE(session->bundle.redactions.empty());
  EXPECT_EQ(session->bundle.redactions.back().rule, "aborted:authorization_invalidated");
}

// Invalidation must still work when no store could be opened: the active recording and the run
// grant live in memory and have to be cleared all the same.
TEST(CoreApplicationLifecycle, InvalidationWithoutRecordingStore) {
  base::testkit::TempDir dir("coreapp-norec");
  // A file where the runtime directory should be: neither store can be opened.
  const std::string runtime = dir.File("not-a-dir");
  ASSERT_TRUE(base::WriteFile(runtime, "x").has_value());
  auto svc = New(Config{.EnterpriseCode = "ent", .UserID = "u1", .RuntimeDir = runtime}, HostResources{});
  EXPECT_EQ(svc->recordings(), nullptr);
  EXPECT_EQ(svc->definitions(), nullptr);
  softwareRobotInteractiveRecording native{.SessionID = "software-robot-recording-1"};
  svc->setActiveRecording(native, std::nullopt);
  // Uses the real clock, since this service is built directly and not by the rig with its own
  // clock.
  svc->fileRunGrant(softwareRobotRunGrant{
      .GrantID = "g", .ExpiresAt = base::Timestamp::Now(base::RealClock()).Add(kGrantLifetime)});
  svc->InvalidateAuthorization(base::Context::Background());
  EXPECT_FALSE(svc->hasActiveRecording());
  EXPECT_EQ(svc->grantCounts().run, 0u);
  json::Object args{{"definition_ref", "desk.robot@2"},
                    {"parameters", json::Object{{"operation_id", "press"}}}};
  // Without a definition store the binding answers "not ready", which keeps this state apart from
  // a definition that is not installed.
  EXPECT_EQ(statusText(svc->bindSoftwareRobotRunGrant(args, "ent", "u1", "r")),
            "software_robot_definition_not_ready");
}

TEST(CoreApplicationSync, EmptyCatalogSync) {
  ServiceRig rig;
  // An empty identity is left out of the result: the expected object has no enterprise_code key at
  // all. The time shown is the rig clock's.
  auto empty = rig.svc->EmptyCatalogSync("", "", "");
  EXPECT_EQ(empty.AsObject(), (json::Object{{"schema", "veskcore.software_robot_catalog_sync.v1"},
                                            {"catalog_count", 0},
                                            {"installed_count", 0},
                                            {"unchanged_count", 0},
                                            {"completed_at", "2026-01-01T00:00:00Z"}}));
  auto named = rig.svc->EmptyCatalogSync(" ent ", "u1", "i");
  // The code is returned with its spaces, unlike in the state path below, where it is trimmed.
  EXPECT_EQ(*named.AsObject().FindString("enterprise_code"), " ent ");
}

TEST(CoreApplicationSync, DefinitionStatePath) {
  Config cfg{.EnterpriseCode = "\u4f01\u4e1a A/1", .UserID = " ", .RuntimeDir = "/rt"};
  // Each character outside the allowed set becomes one underscore: two ideographs, a space and a
  // slash turn the code into "___A_1", so the slash cannot add a directory level. A blank user id
  // falls back to "unbound".
  EXPECT_EQ(softwareRobotDefinitionStatePath(cfg), "/rt/data/software_robot_definitions/___A_1/unbound.json");
  cfg.EnterpriseCode = " ent.1-x_y ";
  cfg.UserID = "u@1";
  // The outer spaces are trimmed while dot, dash and underscore are kept; "@" is replaced, so
  // "u@1" becomes "u_1".
  EXPECT_EQ(softwareRobotDefinitionStatePath(cfg), "/rt/data/software_robot_definitions/ent.1-x_y/u_1.json");
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
