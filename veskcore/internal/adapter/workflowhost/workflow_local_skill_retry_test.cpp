// The pre-checks of a local retry: the direct skill plan rule, the prepared local skill
// route of a node, the current authorization identity, and whether a failed instance
// failed in front of its local skills (pre-execution messages and entry-binding refusals
// proven by the real python3 probe of the installed entry).
#include "veskcore/internal/adapter/workflowhost/workflow_local_skill_retry.h"

#include <functional>

#include <gtest/gtest.h>

#include "veskcore/internal/adapter/workflowhost/workflow_local_skill_identity.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_executor_testing.h"
#include "workflow/definition.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;
using testing::ExecutorFixture;

// The code under test matches this text exactly: the row that appends a single blank to it expects
// a refusal.
constexpr std::string_view kPreparedSchema = "tessiva.core_cloud_capability_invocation.v1";

// The baseline plan, accepted by localSkillRetryPlan as it stands. Each row changes one field of
// it, so a false can be put down to that field. The execution mode and the fallback flag are not
// set here, which makes their defaults part of what is accepted.
capabilityrouter::ExecutionPlan DirectPlan() {
  capabilityrouter::ExecutionPlan plan;
  plan.application_id = "app";
  plan.capability_code = "cap.echo";
  plan.adapter_ref = "skills/echo";
  plan.provider.provider_type = "local_process";
  plan.execution_target.kind = "local";
  return plan;
}

TEST(LocalSkillRetryPlan, OnlyPlansOfTheSkillPath) {
  struct Case {
    const char* name;
    std::function<void(capabilityrouter::ExecutionPlan&)> change;
    bool want;
  };
  // Provider type and target kind are matched loosely: " LOCAL_Process " and " Desktop_Local"
  // still pass. The execution mode is matched exactly, so "Direct" with a capital is refused. An
  // adapter reference of " / " leaves no skill code. For the application adapter the key alone
  // decides: the row stores a default-constructed value and still expects false.
  const Case cases[] = {
      {"direct local skill", [](auto&) {}, true},
      {"provider type trimmed, any case", [](auto& p) { p.provider.provider_type = " LOCAL_Process "; },
       true},
      {"desktop target kinds", [](auto& p) { p.execution_target.kind = " Desktop_Local"; }, true},
      {"execution mode in another case", [](auto& p) { p.execution_mode = "Direct"; }, false},
      {"fallback used", [](auto& p) { p.used_fallback = true; }, false},
      {"cloud provider", [](auto& p) { p.provider.provider_type = "cloud_model"; }, false},
      {"no skill code", [](auto& p) { p.adapter_ref = " / "; }, false},
      {"remote target", [](auto& p) { p.execution_target.kind = "remote"; }, false},
      {"application adapter, whatever its value",
       [](auto& p) { p.provider.config.Set("local_application_adapter_ref", json::Value()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, since the change is made in place and would otherwise carry over
    // into the rows after it.
    capabilityrouter::ExecutionPlan plan = DirectPlan();
    c.change(plan);
    EXPECT_EQ(localSkillRetryPlan(plan), c.want);
  }
}

// start -> n1 (cap.echo) -> n2 (cap.closed) -> end, application "app".
workflow::Definition RetryDefinition() {
  // The blanks around cap.echo matter: the policy of n1 names the capability without them, so a
  // route is found only when the node's reference is trimmed before the two are compared. The
  // order of the nodes matters too, because rows below reach n1 as the element at index 1.
  auto def = workflow::DecodeDefinition(
      R"({"schema":"tessiva.workflow_definition.v1","application_id":"app","workflow_id":"wf.retry",)"
      R"("name":"Retry","scope":"enterprise_template","revision":1,"version":1,"status":"published",)"
      R"("entry_node_id":"start","nodes":[{"id":"start","type":"start","name":"Start"},)"
      R"({"id":"n1","type":"capability","name":"Echo","config":{"capability_ref":" cap.echo "}},)"
      R"({"id":"n2","type":"capability","name":"Closed","config":{"capability_ref":"cap.closed"}},)"
      R"({"id":"end","type":"end","name":"End"}],"edges":[{"id":"e1","source":"start","target":"n1"},)"
      R"({"id":"e2","source":"n1","target":"n2"},{"id":"e3","source":"n2","target":"end"}],"runtime_policy":{}})");
  return def ? *def : workflow::Definition{};
}

// The target class has to be spelled exactly like this: a row below sets "Local" and gets no
// route.
workflow::PreparedWorkflowNodeExecutionPolicy LocalPolicy(std::string node, std::string cap) {
  return {.workflow_node_id = std::move(node), .capability_code = std::move(cap), .target_class = "local"};
}

// The instance as the control route hands it over: failed, prepared, local policies.
rt::InstanceRecord PreparedInstance(const std::string& id) {
  rt::InstanceRecord r;
  r.enterprise_code = skillruntime::testing::kEnterprise;
  r.owner_user_id = skillruntime::testing::kUser;
  r.instance_id = id;
  r.definition = RetryDefinition();
  r.workflow_id = r.definition.workflow_id;
  r.workflow_version = 1;
  r.status = "failed";
  r.prepare_id = "prep-1";
  r.capability_invocation_schema = std::string(kPreparedSchema);
  // The application here is the one of the definition, "app". Rows further down change it to
  // "other" or blank out the profile "p1", and each of these alone turns the answer to false.
  r.deployment_policy_ref = workflow::PreparedWorkflowDeploymentPolicyRef{"app", "p1", "3"};
  r.node_execution_policies = {LocalPolicy("n1", "cap.echo"), LocalPolicy("n2", "cap.closed")};
  // The same desktop as the fixture's current identity. The entry-binding probe depends on this
  // match, as the last test of the fixture below shows.
  r.desktop_instance_code = skillruntime::testing::kInstance;
  return r;
}

TEST(PreparedLocalSkillRoute, OneLocalPolicyAndADirectSkillPlan) {
  ExecutorFixture fx;
  struct Case {
    const char* name;
    std::string node;
    std::function<void(rt::InstanceRecord&)> change;
    std::string want;
  };
  // A refusal is an empty string, not an error, so the rows tell only whether there is a route.
  // Exactly one policy may name the node: none gives "", and so does a second identical one for
  // n1, although the two do not contradict each other.
  const Case cases[] = {
      {"prepared direct skill (capability trimmed)", "n1", [](auto&) {}, "echo"},
      {"unknown node", "n9", [](auto&) {}, ""},
      {"no policy", "n1", [](auto& r) { r.node_execution_policies.clear(); }, ""},
      {"two policies", "n1",
       [](auto& r) { r.node_execution_policies.push_back(LocalPolicy("n1", "cap.echo")); }, ""},
      {"target class Local", "n1", [](auto& r) { r.node_execution_policies[0].target_class = "Local"; }, ""},
      {"policy of another capability", "n1",
       [](auto& r) { r.node_execution_policies[0].capability_code = "cap.x"; }, ""},
      {"not a capability node", "n1", [](auto& r) { (*r.definition.nodes)[1].type = "skill"; }, ""},
      {"plan through the application adapter", "n1",
       [](auto& r) {
         (*r.definition.nodes)[1].config.Set("capability_ref", "cap.tool");
         // The policy has to follow the node's new capability. Left at cap.echo, the row would be
         // refused for the mismatch, like "policy of another capability", and would say nothing
         // about the plan.
         r.node_execution_policies[0].capability_code = "cap.tool";
       },
       ""},
      {"capability that does not resolve", "n1",
       [](auto& r) {
         (*r.definition.nodes)[1].config.Set("capability_ref", "cap.none");
         // Changed together with the node for the same reason: the two agree on cap.none, which
         // leaves the failed resolution as the cause of the empty route.
         r.node_execution_policies[0].capability_code = "cap.none";
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::InstanceRecord r = PreparedInstance("wfi_route");
    c.change(r);
    // The record is never inserted into the engine here; the route is worked out from the instance
    // passed in.
    EXPECT_EQ(preparedLocalSkillRoute(fx.server(), c.node, r), c.want);
  }
}

// The skill runtime's current identity as the test sets it.
class IdentitySkills final : public SkillRuntimeService {
 public:
  base::Result<skillsync::StoredIdentity> CurrentAuthorizationIdentity() override { return answer; }
  // Public and replaced between rows. The default is an identity that is not marked as present,
  // which stands for a desktop where nothing has been synced.
  base::Result<skillsync::StoredIdentity> answer = skillsync::StoredIdentity{};
};

TEST(CurrentLocalSkillIdentity, MustBeExactlyThisDesktopAndTheRequest) {
  ExecutorFixture fx;
  auto skills = std::make_shared<IdentitySkills>();
  // The test keeps its own pointer to the same object, so that setting the answer in the loop
  // below changes what the server sees.
  fx.server().services().skills = skills;
  // Has to agree with the fixture's identity, which each request carries; otherwise the "matching"
  // row could not succeed.
  const skillsync::AuthorizationIdentity good{"ENT-1", "user-7", "desk-01", "gen-3", "epoch-42", "", ""};
  struct Case {
    const char* name;
    base::Result<skillsync::StoredIdentity> answer;
    std::string request_desktop;
    std::string want;
  };
  auto present = [](skillsync::AuthorizationIdentity id) {
    // The true marks the identity as present. Without it the rows would end as "unavailable" and
    // never get to the comparison of the fields.
    return base::Result<skillsync::StoredIdentity>(skillsync::StoredIdentity{std::move(id), true});
  };
  auto changed = [&](auto change) {
    skillsync::AuthorizationIdentity id = good;
    change(id);
    return present(id);
  };
  // Two refusals are told apart. Nothing stored, or a failed read, is "unavailable", and the cause
  // of the failed read is not passed on. An identity that was read but does not fit is "mismatch":
  // a trailing blank in the session generation, an epoch of 513 characters, a user differing only
  // in case ("USER-7" for "user-7"), or a request for desk-02 while desk-01 is current.
  const Case cases[] = {
      {"matching", present(good), "desk-01", "ok"},
      {"none synced", skillsync::StoredIdentity{}, "desk-01",
       "workflow_local_skill_current_authorization_unavailable"},
      {"unreadable caches", base::Fail("authorization_projection_set_incomplete"), "desk-01",
       "workflow_local_skill_current_authorization_unavailable"},
      {"session generation with a trailing blank", changed([](auto& id) { id.SessionGeneration = "gen-3 "; }),
       "desk-01", "workflow_local_skill_current_identity_mismatch"},
      {"epoch too long", changed([](auto& id) { id.AuthorizationEpoch = std::string(513, 'e'); }), "desk-01",
       "workflow_local_skill_current_identity_mismatch"},
      {"another user", changed([](auto& id) { id.UserID = "USER-7"; }), "desk-01",
       "workflow_local_skill_current_identity_mismatch"},
      {"request of another desktop", present(good), "desk-02",
       "workflow_local_skill_current_identity_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    skills->answer = c.answer;
    rt::NodeExecutionRequest rq;
    rq.identity = fx.identity();
    rq.desktop_instance_code = c.request_desktop;
    auto got = currentWorkflowLocalSkillIdentity(fx.server(), rq);
    EXPECT_EQ(got ? "ok" : got.error().text(), c.want);
    if (got) {
      // On success the stored identity comes back whole, including the generation and the epoch.
      EXPECT_EQ(*got, good);
    }
  }
}

// Sets up the two sources the check draws on: the node runs saved in the engine, and the prepared
// record the test passes in itself. The rows on prepare id, schema and deployment reference
// therefore act through the passed record, since the engine's copy has these fields emptied.
class FailedBeforeLocalSkill : public ::testing::Test {
 protected:
  // A plain copy of the instance in the engine (its node runs live there) and the runs.
  void Store(const rt::InstanceRecord& prepared, const std::vector<rt::NodeRun>& runs) {
    rt::InstanceRecord plain = prepared;
    plain.capability_invocation_schema.clear();
    plain.node_execution_policies.clear();
    plain.deployment_policy_ref.reset();
    plain.prepare_id.clear();
    plain.desktop_instance_code.clear();
    // Capability nodes are admitted only with the prepared contract: the copy holds the
    // same node ids as plain skill steps.
    auto def = workflow::DecodeDefinition(
        R"({"schema":"tessiva.workflow_definition.v1","application_id":"app","workflow_id":"wf.retry",)"
        R"("name":"Retry","scope":"enterprise_template","revision":1,"version":1,"status":"published",)"
        R"("entry_node_id":"start","nodes":[{"id":"start","type":"start","name":"Start"},)"
        R"({"id":"n1","type":"skill","name":"A","config":{"execution_scope":"desktop.local","skill_ref":"sk.a"}},)"
        R"({"id":"n2","type":"skill","name":"B","config":{"execution_scope":"desktop.local","skill_ref":"sk.b"}},)"
        R"({"id":"end","type":"end","name":"End"}],"edges":[{"id":"e1","source":"start","target":"n1"},)"
        R"({"id":"e2","source":"n1","target":"n2"},{"id":"e3","source":"n2","target":"end"}],"runtime_policy":{}})");
    // An ASSERT in a helper leaves only the helper. The calling test goes on to its EXPECT, with
    // the failure already recorded.
    ASSERT_TRUE(def) << def.error().text();
    plain.definition = *def;
    auto inserted = fx_.host().service().InsertInstance(plain);
    ASSERT_TRUE(inserted) << inserted.error().text();
    for (rt::NodeRun run : runs) {
      // The run builders leave the instance id empty, so that one row can be written without
      // knowing the id the loop will give it.
      run.instance_id = prepared.instance_id;
      ASSERT_TRUE(fx_.host().service().SaveNodeRun(fx_.identity(), run));
    }
  }
  // One host serves a whole test, so instances stored by earlier rows are still there when a later
  // row runs.
  ExecutorFixture fx_;
};

// Carries the general execution code, with the real cause only in the message. The row "another
// stable code" swaps the code and keeps an accepted message, which shows that both have to fit.
rt::NodeRun FailedRun(std::string node, int64_t attempt, std::string message) {
  return {
      .node_id = std::move(node),
      .attempt = attempt,
      .status = "failed",
      .error = rt::ExecutionError{.code = "workflow_node_execution_failed", .message = std::move(message)}};
}

rt::NodeRun PlainRun(std::string node, int64_t attempt, std::string status) {
  return {.node_id = std::move(node), .attempt = attempt, .status = std::move(status)};
}

// Follows the text of Python's TypeError for an unknown keyword, behind the local_skill_failed
// prefix. Unexpected("mode_x") gives "local_skill_failed:run() got an unexpected keyword argument
// 'mode_x'".
std::string Unexpected(std::string_view keyword) {
  return "local_skill_failed:run() got an unexpected keyword argument '" + std::string(keyword) + "'";
}

TEST_F(FailedBeforeLocalSkill, EveryFailedNodeMustHaveFailedInFrontOfItsSkill) {
  struct Case {
    const char* name;
    std::vector<rt::NodeRun> runs;
    std::function<void(rt::InstanceRecord&)> change;
    bool want;
  };
  // Output on a failed run means the skill may have got to work, so one such node spoils the
  // answer even when another failed in a pre-check.
  auto with_output = [](rt::NodeRun r) {
    r.output.Set("partial", true);
    return r;
  };
  // Used only on attempt 1 of a node whose attempt 2 failed in a pre-check. The row expects true,
  // so neither the desktop run nor the message of the older attempt is held against the node.
  auto with_desktop_run = [](rt::NodeRun r) {
    r.desktop_run_id = "wfi.n1.1";
    return r;
  };
  auto with_input = [](rt::NodeRun r, std::string_view key) {
    r.input.Set(std::string(key), "v");
    return r;
  };
  auto none = [](rt::InstanceRecord&) {};
  // A pre-check message is enough by itself. An unexpected-keyword message needs more: the keyword
  // must be a control keyword, must not come from the input of the run or of the instance, and the
  // entry must really refuse it. So "_workflow_content_hash" on n2 with its closed entry is true,
  // while a control keyword on n1, whose entry is open, is false.
  const Case cases[] = {
      {"identity pre-check",
       {FailedRun("n1", 1, "workflow_local_skill_current_identity_mismatch")},
       none,
       true},
      {"snapshot pre-check, the other node succeeded",
       {PlainRun("n1", 1, "succeeded"),
        FailedRun("n2", 1, "local_skill_snapshot_not_ready:local_skill_not_in_workspace")},
       none,
       true},
      {"a second failed node with output",
       {FailedRun("n1", 1, "workflow_local_skill_current_identity_mismatch"),
        with_output(FailedRun("n2", 1, "workflow_local_skill_current_identity_mismatch"))},
       none,
       false},
      {"only the latest attempt counts",
       {with_desktop_run(FailedRun("n1", 1, "local_skill_failed:boom")),
        FailedRun("n1", 2, "workflow_local_skill_current_authorization_unavailable")},
       none,
       true},
      {"latest runs succeeded or queued",
       {PlainRun("n1", 1, "succeeded"), PlainRun("n2", 1, "queued")},
       none,
       false},
      {"a failure inside the skill", {FailedRun("n1", 1, "local_skill_failed:boom")}, none, false},
      {"another stable code",
       {[] {
         rt::NodeRun r = FailedRun("n1", 1, "workflow_local_skill_current_identity_mismatch");
         r.error->code = "capability_provider_unavailable";
         return r;
       }()},
       none,
       false},
      {"the closed entry refuses the keyword",
       {FailedRun("n2", 1, Unexpected("_workflow_content_hash"))},
       none,
       true},
      {"the run's input carried the keyword",
       {with_input(FailedRun("n2", 1, Unexpected("_workflow_content_hash")), "_workflow_content_hash")},
       none,
       false},
      {"the instance's input carried the keyword",
       {FailedRun("n2", 1, Unexpected("_application_version"))},
       [](auto& r) { r.input.Set("_application_version", "1"); },
       false},
      {"an open entry takes every keyword",
       {FailedRun("n1", 1, Unexpected("_provider_policy_hash"))},
       none,
       false},
      {"not a control keyword", {FailedRun("n2", 1, Unexpected("mode_x"))}, none, false},
      {"instance not failed",
       {FailedRun("n1", 1, "workflow_local_skill_current_identity_mismatch")},
       [](auto& r) { r.status = "running"; },
       false},
      {"not a prepared start",
       {FailedRun("n1", 1, "workflow_local_skill_current_identity_mismatch")},
       [](auto& r) { r.prepare_id.clear(); },
       false},
      {"not the governed schema",
       {FailedRun("n1", 1, "workflow_local_skill_current_identity_mismatch")},
       [](auto& r) { r.capability_invocation_schema += " "; },
       false},
      {"deployment reference of another application",
       {FailedRun("n1", 1, "workflow_local_skill_current_identity_mismatch")},
       [](auto& r) { r.deployment_policy_ref->application_id = "other"; },
       false},
      {"deployment reference without a profile",
       {FailedRun("n1", 1, "workflow_local_skill_current_identity_mismatch")},
       [](auto& r) { r.deployment_policy_ref->profile_id = " "; },
       false},
      {"no runs at all", {}, none, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id per row keeps the runs apart in the shared host: the first row stores under
    // wfi_retry_1, the second under wfi_retry_2.
    rt::InstanceRecord r = PreparedInstance("wfi_retry_" + std::to_string(++n));
    // Applied before Store, so that changes to the status or the input are in the engine's copy as
    // well as in the record passed to the check.
    c.change(r);
    Store(r, c.runs);
    EXPECT_EQ(failedBeforeLocalSkillExecution(fx_.server(), fx_.identity(), r), c.want);
  }
}

TEST_F(FailedBeforeLocalSkill, EntryBindingNeedsTheCurrentIdentity) {
  rt::InstanceRecord r = PreparedInstance("wfi_probe");
  r.desktop_instance_code = "desk-02";  // the probe dispatch would not run on this desktop
  Store(r, {FailedRun("n2", 1, Unexpected("_workflow_content_hash"))});
  EXPECT_FALSE(failedBeforeLocalSkillExecution(fx_.server(), fx_.identity(), r));
  // Only the desktop of the passed record changes; the stored run stays the same. The turn from
  // false to true therefore shows that the identity decided the first answer, not the message.
  r.desktop_instance_code = skillruntime::testing::kInstance;
  EXPECT_TRUE(failedBeforeLocalSkillExecution(fx_.server(), fx_.identity(), r));
}

}  // namespace
}  // namespace veskcore::adapter
