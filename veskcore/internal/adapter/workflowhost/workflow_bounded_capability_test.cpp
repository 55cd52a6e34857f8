// The bounded capability call over real loopback HTTP with the fake cloud: every outcome of
// the capability result envelope, the invocation and the desktop identity headers sent, the
// refusals before any request, the accepted-task rule through an unreachable cloud or a
// broken answer (for no longer than the node's own time-out), the answer-size and decode
// refusals, the scoped preference lookup and the failed-before-transport test.
#include "veskcore/internal/adapter/workflowhost/workflow_bounded_capability.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/record.h"
#include "veskcore/internal/adapter/core/cloud_rig_testing.h"
#include "veskcore/internal/adapter/workflowhost/bounded_capability_transport_identity.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_remote.h"
#include "workflow/runtimev1/node_execution.h"
#include "workflow/runtimev1/stable_error.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;
using base::testkit::Answer;
using testing::RemoteNodeRig;
using namespace std::chrono_literals;

const std::string kExecute(kWorkflowNodeExecutePath);

// GoogleTest builds a new fixture object for each test, so canned answers, the clock and the
// request counts of one test do not leak into the next.
class BoundedCapability : public ::testing::Test {
 protected:
  // Goes through executeRemote rather than calling executeBoundedCapability directly, so the
  // checks made on the way to the bounded call are exercised too. The default context has no
  // deadline; the fake cloud's answer ends the call.
  rt::NodeExecutionOutcome Run(const rt::NodeExecutionRequest& rq,
                               const base::Context& ctx = base::Context::Background()) {
    return executeRemote(server_, ctx, rq);
  }
  std::string ErrorText(const rt::NodeExecutionOutcome& o) { return o.error ? o.error->text() : "<none>"; }

  RemoteNodeRig rig_;
  // Members are initialised in declaration order, and Build() is called on rig_ here, so rig_ must
  // stay declared above server_.
  Server& server_ = rig_.Build();
};

// Waiting, interaction and checkpoint are not failures of the node, yet they reach the coordinator
// as errors with their own codes. The result beside the error still holds the ids needed to
// resume, which is why the loop checks both.
TEST_F(BoundedCapability, EachEnvelopeOutcomeReachesTheCoordinator) {
  const std::string inv = RemoteNodeRig::BoundedRequest().invocation_id;
  // The error text and the stable code are expected separately because they can differ: a failure
  // with a message shows the message as its text and keeps the code in stable_failure.
  struct Case {
    std::string name;
    Answer answer;
    std::string error;  // "" for success
    std::string stable_code;
    std::string harness_task_id;
  };
  // The envelope and the HTTP status both count. A cancelled envelope on 200 still ends as
  // cancelled, with its code standing in for the blank message. A completed envelope on 409 is not
  // accepted as success and becomes the general node failure, without a stable code. 200 and 201
  // are equally good for a completed one.
  const std::vector<Case> cases = {
      {"completed", Answer::Json(200, RemoteNodeRig::Completed(inv)), "", "", ""},
      {"completed 201", Answer::Json(201, RemoteNodeRig::Completed(inv)), "", "", ""},
      {"waiting external", Answer::Json(200, RemoteNodeRig::Waiting(inv)),
       "workflow_waiting_for_external_task", "", "task-1"},
      {"interaction", Answer::Json(200, RemoteNodeRig::Interaction(inv)), "workflow_waiting_for_interaction",
       "", "task-1"},
      {"checkpoint", Answer::Json(200, RemoteNodeRig::Checkpoint(inv)), "workflow_checkpoint_returned", "",
       "task-1"},
      {"failed with message",
       Answer::Json(500, RemoteNodeRig::Failure(inv, "failed", 500, "render_failed", "Render failed")),
       "Render failed", "render_failed", "task-1"},
      {"failed, blank message",
       Answer::Json(500, RemoteNodeRig::Failure(inv, "failed", 500, "render_failed", "")), "render_failed",
       "render_failed", "task-1"},
      {"cancelled on 200",
       Answer::Json(200, RemoteNodeRig::Failure(inv, "cancelled", 499, "user_cancelled", "")),
       "user_cancelled", "user_cancelled", "task-1"},
      {"completed envelope on 409", Answer::Json(409, RemoteNodeRig::Completed(inv)),
       "cloud_workflow_node_failed", "", ""},
      {"another invocation", Answer::Json(200, RemoteNodeRig::Completed("wfi_other")),
       "core_cloud_capability_result_identity_mismatch", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting the route again gives the next run its own answer, so one server serves all the
    // cases in turn.
    rig_.cloud.On("POST", kExecute, c.answer);
    const auto out = Run(RemoteNodeRig::BoundedRequest());
    EXPECT_EQ(out.error ? out.error->text() : "", c.error);
    // An absent stable failure is read as an empty string, so the same comparison also proves that
    // success and the waiting outcomes carry no stable code.
    const std::string stable =
        out.stable_failure ? rt::StableExecutionErrorCode(&*out.stable_failure, "") : std::string();
    EXPECT_EQ(stable, c.stable_code);
    // An envelope for "wfi_other" says nothing about this node, so its ids are left out of the
    // check. In the other cases the invocation id must come through even when the outcome is an
    // error, as with the 409.
    if (c.error != "core_cloud_capability_result_identity_mismatch") {
      EXPECT_EQ(out.result.invocation_id, inv);
      EXPECT_EQ(out.result.harness_task_id, c.harness_task_id);
    }
  }
}

// Starts from the fullest success and checks each projected part, then does the same for a
// failure, whose details travel outside the output.
TEST_F(BoundedCapability, CompletedAnswerIsProjectedWholly) {
  const std::string inv = RemoteNodeRig::BoundedRequest().invocation_id;
  // The second argument is spliced into the envelope's JSON text, so it needs its leading comma.
  // The dispatch id is optional there: the completed cases of the previous test do without it.
  rig_.cloud.On("POST", kExecute,
                Answer::Json(200, RemoteNodeRig::Completed(inv, R"(,"dispatch_id":"disp-9")")));
  const auto out = Run(RemoteNodeRig::BoundedRequest());
  ASSERT_FALSE(out.error) << ErrorText(out);
  ASSERT_TRUE(out.result.output);
  // Comparing the serialised text pins the whole object, so an extra member leaking from the
  // envelope into the output would be noticed.
  EXPECT_EQ(json::Write(json::Value(*out.result.output)).value(), R"({"video":{"frames":24}})");
  EXPECT_EQ(out.result.dispatch_id, "disp-9");
  ASSERT_TRUE(out.result.execution_receipt);
  EXPECT_EQ(out.result.execution_receipt->provider_ref, "provider-1");
  ASSERT_EQ(out.result.output_artifacts.size(), 1u);
  EXPECT_EQ(out.result.output_artifacts[0].artifact_ref, "artifact://cloud/cut.mp4");
  EXPECT_EQ(out.result.output_artifacts[0].title, "Cut");
  // The governed fields belong to the other kind of remote node; a bounded completion must leave
  // them empty so that the result is not taken for a governed one.
  EXPECT_TRUE(out.result.governed_result_schema.empty());
  EXPECT_FALSE(out.result.governance_receipt);

  // Repair metadata of a failure travels with its stable code.
  rig_.cloud.On("POST", kExecute,
                Answer::Json(500, RemoteNodeRig::Failure(inv, "failed", 500, "render_failed", "")));
  const auto failed = Run(RemoteNodeRig::BoundedRequest());
  ASSERT_TRUE(failed.stable_failure);
  // The repair object is read back from the stable failure, not from the result, so a caller that
  // drops stable_failure loses the hint as well as the code.
  auto repair = rt::StableExecutionRepairMetadata(&*failed.stable_failure);
  ASSERT_TRUE(repair);
  EXPECT_EQ(json::Write(json::Value(*repair)).value(), R"({"hint":"shorter"})");
  EXPECT_EQ(failed.result.desktop_run_id, "run-1");
}

// Checks the wire form of one request. The receiving side refuses what it does not know, so a
// renamed, added or reordered member should show up here first.
TEST_F(BoundedCapability, SendsTheInvocationWithTheDesktopIdentityHeaders) {
  auto rq = RemoteNodeRig::BoundedRequest();
  application::ScopedVideoCreationExecutionPreference pref;
  // No application id is set in this scope, yet the one sent carries "app.video", the same
  // application as the requested capability. Both codes equal those of the node, otherwise no
  // preference would be sent.
  pref.scope = {.capability_code = "video.generate", .operation_code = "render"};
  // The one value set here is the one value sent: the unset fields of the preference are left out
  // of "values" rather than sent as blanks or false.
  pref.preference.candidate_count = 3;
  rq.scoped_execution_preferences.push_back(pref);
  rig_.cloud.On("POST", kExecute, Answer::Json(200, RemoteNodeRig::Completed(rq.invocation_id)));
  ASSERT_FALSE(Run(rq).error);

  auto sent = rig_.cloud.Requests("POST", kExecute);
  // One run makes exactly one POST; a hidden retry would make this 2. The assertion also guards
  // the index on the next line.
  ASSERT_EQ(sent.size(), 1u);
  const auto& h = sent[0].headers;
  EXPECT_EQ(h.Get("Authorization"), "Bearer inst-tok");
  EXPECT_EQ(h.Get("Content-Type"), "application/json");
  EXPECT_EQ(h.Get("X-Tessi-Desktop-Instance-Code"), "desk-01");
  // The projection's session generation, the instance's pinned epoch.
  EXPECT_EQ(h.Get("X-Tessi-Session-Generation"), "gen-9");
  EXPECT_EQ(h.Get("X-Tessi-Authorization-Epoch"), "epoch-7");
  // The text is compared whole, so member order counts as well as content. The attempt's own key,
  // "wfk_attempt1", is the idempotency key here because the request continues no interaction.
  EXPECT_EQ(
      sent[0].body,
      R"({"schema":"tessiva.core_cloud_capability_invocation.v1",)"
      R"("prepared_start_ref":{"prepare_id":"prep-1","start_request_id":"start-1"},)"
      R"("runtime_identity":{"workflow_instance_id":"wfi_remote","node_run_id":"wfn_render1",)"
      R"("workflow_node_id":"render","attempt":1,"invocation_id":"wfi_invocation1","idempotency_key":"wfk_attempt1"},)"
      R"("requested_capability":{"application_id":"app.video","workflow_id":"wf-video",)"
      R"("capability_code":"video.generate","operation_code":"render","business_input":{"topic":"x"}},)"
      R"("application_design_closure_ref":{"schema":"tessiva.application_design_closure_ref.v1",)"
      R"("application_id":"app.video","object_id":"closure-1","revision_or_version":"r1","lifecycle_state":"published"},)"
      R"("harness_project":{"tenant_id":7,"project_id":"proj-1","application_id":"app.video"},)"
      R"("workflow_node_execution_policy":{"schema":"tessiva.workflow_node_execution_policy.v1",)"
      R"("deployment_policy_ref":{"application_id":"app.video","profile_id":"profile-1","revision_or_version":"3"},)"
      R"("target_class":"remote"},)"
      R"("domain_operation_preferences":[{"scope":{"application_id":"app.video","capability_code":"video.generate",)"
      R"("operation_code":"render"},"values":{"candidate_count":3}}]})");
}

// Answering an interaction is a new call within the same attempt. With the attempt's key
// "wfk_attempt1" it would look like a repeat of an earlier call, so the authority reference
// "authority-77" takes its place while the invocation id stays the same.
TEST_F(BoundedCapability, AnInteractionContinuationCarriesItsAuthorityAsIdempotencyKey) {
  auto rq = RemoteNodeRig::BoundedRequest();
  // The continuation names the contract, the remote pause to resume, who decided and the answer
  // given. Of these, authority_ref is the part that also changes the runtime identity.
  rq.interaction_continuation = workflow::CapabilityInteractionContinuation{
      .contract_identity = {.contract_id = "contract-1",
                            .revision_or_version = "2",
                            .lifecycle_state = "published"},
      .remote_pause_ref = {.harness_pause_token = "pause-1", .paused_attempt_revision = 1},
      .authority = {.authority_kind = "interactive_user",
                    .authority_ref = "authority-77",
                    .authority_revision = 1,
                    .completed_at = "2026-12-15T00:00:00Z"},
      .response = json::Object{{"action", "approve"}}};
  rig_.cloud.On("POST", kExecute, Answer::Json(200, RemoteNodeRig::Completed(rq.invocation_id)));
  ASSERT_FALSE(Run(rq).error);
  auto body = testing::ObjectOf(rig_.cloud.Requests("POST", kExecute).at(0).body);
  const json::Object* identity = body.FindObject("runtime_identity");
  // Stops the test here when the member is missing, since the lines below dereference the pointer.
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(*identity->FindString("idempotency_key"), "authority-77");
  EXPECT_EQ(*identity->FindString("invocation_id"), rq.invocation_id);
  EXPECT_NE(body.FindObject("interaction_continuation"), nullptr);
}

// Each case breaks one thing in a request that is otherwise good, so the code returned shows which
// check refused it. A new case should keep to one change, or the order of the checks decides the
// result.
TEST_F(BoundedCapability, RefusalsBeforeAnyRequest) {
  using Mutation = std::function<void(rt::NodeExecutionRequest&)>;
  // A count of 0 stands for "not set": with no other value given, the preference then has nothing
  // to send and is refused as empty.
  auto pref = [](std::string cap, std::string op, int64_t count) {
    application::ScopedVideoCreationExecutionPreference p;
    p.scope = {.capability_code = std::move(cap), .operation_code = std::move(op)};
    p.preference.candidate_count = count;
    return p;
  };
  // Related faults have distinct codes: without the deployment policy reference the policy is
  // "required", while a missing or disagreeing policy is "invalid", as when it names profile-2 and
  // the request names profile-1. Identity values and contract tokens are refused, not trimmed,
  // when padded, and 513 characters is over the length allowed.
  const std::vector<std::pair<std::string, Mutation>> cases = {
      {"core_cloud_capability_invocation_schema_unsupported",
       [](auto& r) { r.capability_invocation_schema = "tessiva.core_cloud_capability_invocation.v2"; }},
      {"application_design_closure_ref_required", [](auto& r) { r.application_design_closure_ref.reset(); }},
      {"core_cloud_capability_node_invalid", [](auto& r) { r.node.type = "skill"; }},
      {"harness_project_required", [](auto& r) { r.harness_project.reset(); }},
      {"workflow_node_execution_policy_required", [](auto& r) { r.deployment_policy_ref.reset(); }},
      {"workflow_node_execution_policy_invalid", [](auto& r) { r.workflow_node_execution_policy.reset(); }},
      {"workflow_node_execution_policy_invalid",
       [](auto& r) { r.workflow_node_execution_policy->target_class = "local"; }},
      {"workflow_node_execution_policy_invalid",
       [](auto& r) { r.workflow_node_execution_policy->deployment_policy_ref.profile_id = "profile-2"; }},
      {"workflow_node_execution_policy_invalid",
       [](auto& r) {
         r.workflow_node_execution_policy->schema = "tessiva.workflow_node_execution_policy.v2";
       }},
      {"core_cloud_capability_transport_identity_required",
       [](auto& r) { r.desktop_instance_code = " desk-01"; }},
      {"core_cloud_capability_transport_identity_required", [](auto& r) { r.session_generation.clear(); }},
      {"core_cloud_capability_transport_identity_required",
       [](auto& r) { r.authorization_epoch = std::string(513, 'e'); }},
      {"core_cloud_capability_node_contract_invalid",
       [](auto& r) { r.node.config.Set("operation", " render"); }},
      {"core_cloud_capability_node_contract_invalid",
       [](auto& r) { r.node.config.Set("operation", std::string(513, 'o')); }},
      {"core_cloud_capability_node_contract_invalid",
       [](auto& r) { r.node.config.Set("capability_ref", 7); }},
      {"core_cloud_capability_invocation_identity_invalid", [](auto& r) { r.invocation_id.clear(); }},
      {"core_cloud_capability_invocation_identity_invalid", [](auto& r) { r.attempt = 0; }},
      {"scoped_execution_preference_scope_duplicate",
       [&](auto& r) {
         // The two entries are equal in value as well as in scope and are still refused: a
         // duplicate is judged by its scope, and no entry silently wins.
         r.scoped_execution_preferences = {pref("video.generate", "render", 2),
                                           pref("video.generate", "render", 2)};
       }},
      {"scoped_execution_preference_scope_invalid",
       [&](auto& r) { r.scoped_execution_preferences = {pref(" video.generate", "preview", 2)}; }},
      {"scoped_execution_preference_empty",
       [&](auto& r) { r.scoped_execution_preferences = {pref("video.generate", "render", 0)}; }},
      // The desktop code must match the current projection and the configuration.
      {"core_cloud_capability_current_identity_mismatch",
       [](auto& r) { r.desktop_instance_code = "desk-02"; }},
      {"core_cloud_capability_current_identity_mismatch", [](auto& r) { r.identity.user_id = "u2"; }},
  };
  for (const auto& [code, mutate] : cases) {
    SCOPED_TRACE(code);
    // Each case starts from a newly made request, so the changes do not add up from one case to
    // the next.
    auto rq = RemoteNodeRig::BoundedRequest();
    mutate(rq);
    EXPECT_EQ(ErrorText(Run(rq)), code);
  }
  // Checked once after the loop, so it covers all the cases: a refusal that came after the POST
  // would be counted here.
  EXPECT_EQ(rig_.cloud.Count("POST", kExecute), 0u);
}

TEST_F(BoundedCapability, TheCurrentAuthorizationDecidesTheTransportIdentity) {
  // A good answer is ready on purpose: if the identity check were skipped, the run would succeed
  // and the error comparisons would fail clearly.
  rig_.cloud.On("POST", kExecute, Answer::Json(200, RemoteNodeRig::Completed("wfi_invocation1")));
  // With the projection gone there is no current authorization to compare with, and the request's
  // own desktop code is not enough to go on.
  rig_.RemoveProjection();
  EXPECT_EQ(ErrorText(Run(RemoteNodeRig::BoundedRequest())),
            "core_cloud_capability_current_authorization_unavailable");
  // A projection for another desktop, even with an accepted task: the node fails, no wait.
  rig_.WriteProjection("ent", "u1", "desk-02");
  auto accepted = RemoteNodeRig::BoundedRequest();
  // An accepted task keeps a node waiting through transport failures. An identity that does not
  // match is not one of these, because repeating the call would not change the answer.
  accepted.existing_harness_task_id = "task-1";
  EXPECT_EQ(ErrorText(Run(accepted)), "core_cloud_capability_current_identity_mismatch");
  EXPECT_EQ(rig_.cloud.Count("POST", kExecute), 0u);
}

// Calls the identity function directly, so that the stored identity, the configuration and the
// request can each be varied alone, without a server or files.
TEST(BoundedCapabilityIdentity, ConfigurationAndRequestMustAgreeWithTheProjection) {
  // The stored epoch, "epoch-proj", differs from the request's "epoch-7" so that the test can tell
  // which of the two ends up in the result.
  skillsync::StoredIdentity stored{.identity = {"ent", "u1", "desk-01", "gen-9", "epoch-proj", "", ""},
                                   .present = true};
  Config cfg;
  // Configured values are compared after trimming, so " ent " agrees with "ent". The stored
  // identity and the request get no such leniency, as the padded cases below show.
  cfg.EnterpriseCode = " ent ";
  cfg.UserID = "u1";
  cfg.InstanceCode = "desk-01";
  auto rq = RemoteNodeRig::BoundedRequest();
  auto id = boundedCapabilityTransportIdentity(stored, cfg, rq);
  ASSERT_TRUE(id) << id.error().text();
  // The epoch comes from the request, because the instance is pinned to it, and the session
  // generation comes from the stored identity. A projection with a newer epoch is therefore no
  // mismatch by itself.
  EXPECT_EQ(id->AuthorizationEpoch, "epoch-7");
  EXPECT_EQ(id->SessionGeneration, "gen-9");

  struct Case {
    std::string name;
    std::function<void(skillsync::StoredIdentity&, Config&, rt::NodeExecutionRequest&)> mutate;
    std::string code;
  };
  // Two codes separate the situations: "unavailable" when there is no stored identity to compare,
  // whether absent or unreadable, and "mismatch" when there is one and some part disagrees, is
  // blank or is padded.
  const std::vector<Case> cases = {
      {"read failure", [](auto&, auto&, auto&) {}, "core_cloud_capability_current_authorization_unavailable"},
      {"none", [](auto& s, auto&, auto&) { s.present = false; },
       "core_cloud_capability_current_authorization_unavailable"},
      {"no configured instance", [](auto&, auto& c, auto&) { c.InstanceCode = " "; },
       "core_cloud_capability_current_identity_mismatch"},
      {"configured enterprise differs", [](auto&, auto& c, auto&) { c.EnterpriseCode = "ent2"; },
       "core_cloud_capability_current_identity_mismatch"},
      {"request enterprise differs", [](auto&, auto&, auto& r) { r.identity.enterprise_code = "ent2"; },
       "core_cloud_capability_current_identity_mismatch"},
      {"padded session generation", [](auto& s, auto&, auto&) { s.identity.SessionGeneration = " gen"; },
       "core_cloud_capability_current_identity_mismatch"},
      {"padded request epoch", [](auto&, auto&, auto& r) { r.authorization_epoch = "epoch-7 "; },
       "core_cloud_capability_current_identity_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three inputs are copied for each case so that a mutation stays within it.
    auto s = stored;
    auto k = cfg;
    auto r = rq;
    c.mutate(s, k, r);
    base::Result<skillsync::StoredIdentity> current = s;
    // This case is picked out by its name, since a mutation cannot turn the stored value into an
    // error. Renaming it in the table alone would leave good inputs, and the call would succeed.
    // The reader's own error text must not show through: the expected code is the general
    // "unavailable" one.
    if (c.name == "read failure") current = base::Fail("authorization_projection_set_incomplete");
    auto got = boundedCapabilityTransportIdentity(current, k, r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.code);
  }
}

// Covers answers that arrived but cannot be used. The prefix names the general failure and the
// part after the colon the exact reason.
TEST_F(BoundedCapability, AnswerSizeAndDecodeRefusals) {
  const std::string inv = RemoteNodeRig::BoundedRequest().invocation_id;
  std::string padded = RemoteNodeRig::Completed(inv);
  // Trailing blanks would be acceptable JSON, so the size is the one thing wrong here: the
  // envelope plus a full limit's worth of blanks is longer than the limit.
  padded.append(workflow::kMaxCapabilityResultBytes, ' ');
  std::string unknown = RemoteNodeRig::Completed(inv);
  // Position 1 is just after the opening brace, so the text stays well-formed JSON and is refused
  // for the unknown member alone.
  unknown.insert(1, R"("extra":1,)");
  // Size is judged before JSON, so an empty body is a size error. A plain-text 500 is reported as
  // an undecodable answer, not as a failed node. The replaced text, "msg":"waiting_external", is
  // exactly 24 characters long; with "completed" in its place the message contradicts the rest of
  // the envelope.
  const std::vector<std::pair<Answer, std::string>> cases = {
      {Answer::Json(200, ""),
       "cloud_workflow_node_invalid_response:core_cloud_capability_result_size_invalid"},
      {Answer::Json(200, padded),
       "cloud_workflow_node_invalid_response:core_cloud_capability_result_size_invalid"},
      {Answer::Text(500, "upstream exploded"),
       "cloud_workflow_node_invalid_response:core_cloud_capability_result_json_invalid"},
      {Answer::Json(200, unknown),
       "cloud_workflow_node_invalid_response:core_cloud_capability_result_json_invalid"},
      {Answer::Json(200, RemoteNodeRig::Completed(inv) + "{}"),
       "cloud_workflow_node_invalid_response:core_cloud_capability_result_json_invalid"},
      {Answer::Json(200, RemoteNodeRig::Waiting(inv).replace(
                             RemoteNodeRig::Waiting(inv).find("\"msg\":\"waiting_external\""), 24,
                             "\"msg\":\"completed\"")),
       "cloud_workflow_node_invalid_response:core_cloud_capability_result_envelope_status_mismatch"},
  };
  for (const auto& [answer, code] : cases) {
    SCOPED_TRACE(code);
    rig_.cloud.On("POST", kExecute, answer);
    // Even with an accepted task: an answer that arrived is never a transient failure.
    auto rq = RemoteNodeRig::BoundedRequest();
    rq.existing_harness_task_id = "task-1";
    EXPECT_EQ(ErrorText(Run(rq)), code);
  }
}

// The node keeps waiting when the cloud holds its task and the call itself failed, because failing
// it would abandon work that may still be running.
TEST_F(BoundedCapability, AnAcceptedTaskWaitsThroughTransientFailures) {
  // Either a harness task or a desktop run is proof enough of an accepted task; a dispatch id
  // alone is not. Once the context has ended the node fails even with "task-1", since the caller
  // has stopped waiting. Without a task, a broken answer is reported as a read failure, not as an
  // unreachable cloud.
  const std::vector<RemoteNodeRig::TransportFailure> cases = {
      {"unreachable, harness task", Answer::Drop(), "task-1", "", false, ""},
      {"unreachable, desktop run only", Answer::Drop(), "", "run-1", false, ""},
      {"unreachable, dispatch only", Answer::Drop(), "", "", false, "cloud_workflow_node_unreachable:"},
      {"unreachable, context ended", Answer::Drop(), "task-1", "", true, "cloud_workflow_node_unreachable:"},
      {"broken answer, harness task", testing::TruncatedAnswer(R"({"schema":)"), "task-1", "", false, ""},
      {"broken answer, no task", testing::TruncatedAnswer(R"({"schema":)"), "", "", false,
       "cloud_workflow_node_response_read_failed:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rq = RemoteNodeRig::BoundedRequest();
    const auto out = rig_.RunTransportFailure(c, kExecute, rq);
    ASSERT_TRUE(out.error);
    // An empty prefix marks the cases expected to wait. The others compare just the start of the
    // text, because the transport's own detail follows the colon and varies.
    if (c.error_prefix.empty()) {
      EXPECT_EQ(out.error->text(), "workflow_waiting_for_external_task");
      EXPECT_EQ(out.result.harness_task_id, c.harness_task_id);
      EXPECT_EQ(out.result.desktop_run_id, c.desktop_run_id);
      EXPECT_EQ(out.result.dispatch_id, rq.existing_dispatch_id);
      EXPECT_EQ(out.result.invocation_id, rq.invocation_id);
      // The waiting result is built from the ids the request already had, so there must be no
      // output that could be mistaken for a finished node.
      EXPECT_FALSE(out.result.output);
    } else {
      EXPECT_TRUE(out.error->text().starts_with(c.error_prefix)) << out.error->text();
    }
  }
}

TEST_F(BoundedCapability, TransientFailuresStopKeepingTheNodeWaitingOnceItsTimeOutPassed) {
  // The time-out is counted from the start of the saved run, so the run must exist under the
  // request's ids. A run that cannot be read means waiting without end, and the failure expected
  // below would never come.
  rig_.SaveStartedRun({.node_run_id = "wfn_render1",
                       .instance_id = "wfi_remote",
                       .node_id = "render",
                       .attempt = 1,
                       .dispatch_id = "wfi_invocation1",
                       .harness_task_id = "task-1"});

  rig_.cloud.On("POST", kExecute, Answer::Drop());
  auto rq = RemoteNodeRig::BoundedRequest();
  // With 60 seconds allowed, the node still waits at 0 and at 59 seconds and fails at exactly 60:
  // the wait lasts while less than the time-out has passed.
  rq.node.config.Set("timeout_seconds", 60);
  rq.existing_harness_task_id = "task-1";
  EXPECT_EQ(ErrorText(Run(rq)), "workflow_waiting_for_external_task");
  rig_.clock.Advance(59s);
  EXPECT_EQ(ErrorText(Run(rq)), "workflow_waiting_for_external_task");
  rig_.clock.Advance(1s);
  // The streamed call runs again only if the check fails, to show the text.
  EXPECT_TRUE(ErrorText(Run(rq)).starts_with("cloud_workflow_node_unreachable:")) << ErrorText(Run(rq));
  // A node without a time-out of its own keeps the waiting rule.
  rq.node.config.Set("timeout_seconds", 0);
  // Zero means no time-out, so the node waits again although the same 60 seconds have passed.
  EXPECT_EQ(ErrorText(Run(rq)), "workflow_waiting_for_external_task");
  // A healthy answer is never cut off by the time-out.
  rq.node.config.Set("timeout_seconds", 60);
  rig_.cloud.On("POST", kExecute, Answer::Json(200, RemoteNodeRig::Waiting(rq.invocation_id)));
  // The text is the same as above but its source is not: here the cloud itself said the task is
  // still running, so the elapsed time is not consulted.
  EXPECT_EQ(ErrorText(Run(rq)), "workflow_waiting_for_external_task");
}

TEST(BoundedCapabilityRules, AcceptedTaskResultAndItsTest) {
  rt::NodeExecutionRequest rq;
  // The padded ids show two different treatments: they are trimmed to decide whether a task
  // exists, but copied untrimmed into the result.
  rq.existing_dispatch_id = " d ";
  EXPECT_FALSE(hasAcceptedRemoteTask(rq));
  rq.existing_desktop_run_id = "  ";
  EXPECT_FALSE(hasAcceptedRemoteTask(rq));
  rq.existing_desktop_run_id = " r ";
  EXPECT_TRUE(hasAcceptedRemoteTask(rq));
  rq.existing_harness_task_id = "t";
  // A blank invocation id gives way to the idempotency key, which is then taken with its blanks, "
  // k ".
  rq.invocation_id = "  ";
  rq.idempotency_key = " k ";
  // The input is filled in to show that it is not carried over into the waiting result.
  rq.input = json::Object{{"a", 1}};
  auto r = existingRemoteTaskResult(rq);
  EXPECT_EQ(r.dispatch_id, " d ");
  EXPECT_EQ(r.desktop_run_id, " r ");
  EXPECT_EQ(r.harness_task_id, "t");
  EXPECT_EQ(r.invocation_id, " k ");
  EXPECT_FALSE(r.output);
  rq.idempotency_key = "";
  // With both candidates blank the id is empty; the blanks of the invocation id are not used as a
  // last resort.
  EXPECT_EQ(existingRemoteTaskResult(rq).invocation_id, "");
}

TEST(BoundedCapabilityRules, ScopedPreferenceValues) {
  auto pref = [](std::string cap, std::string op, application::VideoCreationExecutionPreference values) {
    application::ScopedVideoCreationExecutionPreference p;
    p.scope = {.capability_code = std::move(cap), .operation_code = std::move(op)};
    p.preference = std::move(values);
    return p;
  };
  // Every field is set, and the expected text lists the names in alphabetical order, not in the
  // order of the struct.
  const application::VideoCreationExecutionPreference all{.technical_plan_inspection = true,
                                                          .generation_provider_ref = "prov-1",
                                                          .candidate_count = 4,
                                                          .execution_priority_code = "fast"};
  // The first entry shares the capability but not the operation. Its count of 1 must neither win
  // nor be merged in: the result has the 4 of the exact match.
  auto got = exactScopedDomainOperationPreferenceValues(
      {pref("video.generate", "preview", {.candidate_count = 1}), pref("video.generate", "render", all)},
      "video.generate", "render");
  // Two layers are tested: the lookup succeeded, and it found a match. Having no match is a
  // success with an empty optional, not an error.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(json::Write(json::Value(**got)).value(),
            R"({"candidate_count":4,"execution_priority_code":"fast","generation_provider_ref":"prov-1",)"
            R"("technical_plan_inspection":true})");
  auto none = exactScopedDomainOperationPreferenceValues({pref("video.generate", "preview", all)},
                                                         "video.generate", "render");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Matching is exact: a code differing in letter case does not match.
  auto cased = exactScopedDomainOperationPreferenceValues({pref("Video.Generate", "render", all)},
                                                          "video.generate", "render");
  ASSERT_TRUE(cased);
  EXPECT_FALSE(*cased);
  // The good match comes first and the blank operation code after it, so a lookup that returned at
  // the first match would miss the error.
  auto invalid_after_match = exactScopedDomainOperationPreferenceValues(
      {pref("video.generate", "render", all), pref("video.generate", "", all)}, "video.generate", "render");
  ASSERT_FALSE(invalid_after_match);
  EXPECT_EQ(invalid_after_match.error().text(), "scoped_execution_preference_scope_invalid");
}

// Decides whether an instance may be retried as never having reached the cloud, so a doubtful case
// has to give false.
TEST_F(BoundedCapability, FailedBeforeCloudTransportLooksAtTheLatestFailedRuns) {
  rt::Service& svc = server_.workflowV1()->service();
  const WorkflowIdentity wid{"ent", "u1"};
  // The instance id stays blank until the loop fills it in, because each case has its own
  // instance.
  auto failed = [](std::string node, int64_t attempt, std::string code, std::string message) {
    rt::NodeRun r{.instance_id = "", .node_id = std::move(node), .attempt = attempt, .status = "failed"};
    r.error = rt::ExecutionError{.code = std::move(code), .message = std::move(message)};
    return r;
  };
  struct Case {
    std::string name;
    std::vector<rt::NodeRun> runs;
    bool want;
  };
  const std::string kFailed(rt::kNodeExecutionFailed);
  // The code alone would qualify. A harness task id or an output shows that the run got further
  // than the identity check, which rules it out.
  auto with_task = failed("a", 1, "application_authorization_epoch_mismatch", "");
  with_task.harness_task_id = "task-1";
  auto with_output = failed("a", 1, "application_authorization_epoch_mismatch", "");
  with_output.output = json::Object{{"x", 1}};
  rt::NodeRun ok{.node_id = "b", .attempt = 1, .status = "succeeded"};
  // A failed run qualifies by the epoch code whatever its message, or by the general failure code
  // with one of the identity messages. Successful nodes do not count against it, but one failed
  // node with another cause spoils the whole instance. In the last case attempt 2 hides attempt 1
  // of the same node, so "boom" decides.
  const std::vector<Case> cases = {
      {"no runs", {}, false},
      {"only a success", {ok}, false},
      {"epoch mismatch", {failed("a", 1, "application_authorization_epoch_mismatch", "x"), ok}, true},
      {"identity mismatch",
       {failed("a", 1, kFailed, "core_cloud_capability_current_identity_mismatch")},
       true},
      {"no authorization",
       {failed("a", 1, kFailed, "core_cloud_capability_current_authorization_unavailable")},
       true},
      {"no projection", {failed("a", 1, kFailed, "shell_creation_experience_projection_not_found")}, true},
      {"other message", {failed("a", 1, kFailed, "cloud_workflow_node_unreachable:x")}, false},
      {"with a harness task", {with_task}, false},
      {"with an output", {with_output}, false},
      {"one of two does not qualify",
       {failed("a", 1, "application_authorization_epoch_mismatch", ""), failed("c", 1, "render_failed", "")},
       false},
      {"latest attempt failed otherwise",
       {failed("a", 1, "application_authorization_epoch_mismatch", ""), failed("a", 2, kFailed, "boom")},
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case a separate instance, "wfi_fbt1" and onwards, so the runs of one
    // case are not seen in another.
    rt::InstanceRecord inst = rt::testing::PlainInstance("ent", "u1", "wfi_fbt" + std::to_string(++n));
    ASSERT_TRUE(svc.InsertInstance(inst));
    for (auto run : c.runs) {
      run.instance_id = inst.instance_id;
      ASSERT_TRUE(svc.SaveNodeRun({"ent", "u1"}, run));
    }
    EXPECT_EQ(failedBeforeCloudTransport(server_, wid, inst), c.want);
  }
  // An instance that was never stored offers no failed run to judge, so the answer is false, not
  // an error.
  EXPECT_FALSE(
      failedBeforeCloudTransport(server_, wid, rt::testing::PlainInstance("ent", "u1", "wfi_unknown")));
}

TEST(BoundedCapabilityConfig, NoCloudNoCall) {
  // Uses its own rig because the configuration has to change before Build(), and the fixture has
  // already built its server by the time a test body runs.
  RemoteNodeRig rig;
  // A token of blanks counts as no token, so the cloud is treated as not configured.
  rig.cfg.InstanceToken = "  ";
  Server& s = rig.Build();
  auto bounded = executeRemote(s, base::Context::Background(), RemoteNodeRig::BoundedRequest());
  EXPECT_EQ(bounded.error->text(), "cloud_workflow_node_endpoint_not_configured");
  // Governed nodes meet the same check, so both kinds of remote node fail with one code.
  auto governed = executeRemote(s, base::Context::Background(), RemoteNodeRig::GovernedRequest());
  EXPECT_EQ(governed.error->text(), "cloud_workflow_node_endpoint_not_configured");
  // Counts the requests on all routes, so a call to some other path would be noticed too.
  EXPECT_EQ(rig.cloud.Requests().size(), 0u);
}

}  // namespace
}  // namespace veskcore::adapter
