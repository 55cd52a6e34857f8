// A person settling an undecided quality gate of a failed video instance: the published
// video workflow of the quality fixtures, a gate run that failed with a compiled output
// asking for a human review, and the two decisions on it. Refusals leave the instance
// exactly as it was; successes are written through the instance service and survive a
// state-file reload.
#include "veskcore/internal/adapter/workflowhost/workflow_v1_quality_review.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/clock.h"
#include "base/json/record.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/workflowhost/workflow_quality_repair_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_quality_repair.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/test_fixture.h"
#include "workflow/video/video_quality_test_fixture.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;
namespace qfix = workflow::qfix;
using Strings = std::vector<std::string>;

// The user "u1" is also the default actor of ReviewApproval, which makes that approval valid for
// this identity.
const rt::Identity kReviewOwner{"ent", "u1"};
constexpr const char* kReviewInstance = "wfi_review";

// Complete in each field that validCoreQualityApproval looks at. The actor can be replaced to try
// padded or foreign user ids.
workflow::ProductionApprovalEvidence ReviewApproval(std::string actor = "u1") {
  return {.approved = true,
          .actor_id = std::move(actor),
          .approved_at = workflow::testfix::Time(),
          .confirmation_ref = "confirm.77"};
}

// Instance state that a refused decision must leave as it was.
struct ReviewState {
  std::string status;
  // Counts are enough to reveal an appended run or event; the gate's own output and status are
  // compared in full below.
  size_t runs = 0, events = 0;
  json::Object gate_output;
  std::string gate_status;
  bool operator==(const ReviewState&) const = default;
};

// One way to spoil a valid call: mutate edits copies of the instance and request, and code is the
// exact error text expected afterwards.
struct ReviewCase {
  const char* name;
  std::function<void(rt::InstanceRecord&, CoreQualityReviewRequest&)> mutate;
  std::string code;
};

// A failed instance whose gate node(s) wait for a person. gate "gate.a" is hard (only
// confirmable), "gate.s" soft and evidence-only (acceptable); the error/unknown outcomes
// compile to "human_review_required".
class UndecidedGate : public ::testing::Test {
 protected:
  // Only the service is wired here. Each test calls Build first, since the other helpers
  // dereference an instance that Build inserts.
  UndecidedGate() : svc_(clock_) {}

  // second_gate adds a copy of the gate node ("gate2") that waits as well.
  void Build(const std::string& gate, const std::string& outcome, bool second_gate = false) {
    // The gate is compiled with two observed findings, logo_missing and logo_blurred. Any other
    // code, such as "flicker", counts as not observed in these tests.
    compile_ = qfix::CompileRequest(gate, outcome, {"logo_missing", "logo_blurred"});
    if (second_gate) {
      workflow::Node copy;
      for (const auto& n : *compile_.definition.nodes) {
        if (n.id == "gate") copy = n;
      }
      // The copy is renamed and added after the loop, because growing the node list while
      // iterating over it could invalidate the iterators.
      copy.id = "gate2";
      compile_.definition.nodes->push_back(copy);
      auto& edges = *compile_.definition.edges;
      // The second gate gets edges of its own, from polish and to retry, so it is part of the
      // graph and not a loose node.
      edges.push_back({.id = "e3b", .source = "polish", .target = "gate2"});
      edges.push_back({.id = "e4b", .source = "gate2", .target = "retry"});
      // The profile is built again from the definition that now includes gate2, and its bindings
      // name both gates for the quality role.
      workflow::VideoWorkflowCompatibilityProfile profile = qfix::Profile(compile_.definition, gate);
      profile.capability_bindings = std::vector<workflow::VideoWorkflowCapabilityBinding>{
          {.capability_role = "video.quality.x", .node_ids = Strings{"gate", "gate2"}},
          {.capability_role = "video.generate", .node_ids = Strings{"polish", "gen"}}};
      // A hash left from before the bindings were replaced would not describe them, so it is
      // cleared before the profile is sealed again.
      profile.content_hash.clear();
      compile_.context.compatibility_profile =
          qfix::AsObject(*workflow::SealVideoWorkflowCompatibilityProfile(profile));
      // The digest is taken after the node and edges were added, so the context is bound to the
      // definition with both gates.
      compile_.context.binding.workflow_content_hash = workflow::Digest(compile_.definition).value_or("");
    }
    gate_ = testing::UndecidedQualityGate(kReviewOwner, kReviewInstance, compile_);
    // Kept as the baseline: one test compares the untouched gate2 with it, another derives a
    // changed output from it.
    gate_output_ = gate_.output;
    testing::InsertUndecidedQualityGate(svc_, gate_,
                                        second_gate ? Strings{"gate", "gate2"} : Strings{"gate"});
  }
  // Stores another failed output for a gate, which lets a test move it out of the waiting state
  // without going through a decision.
  void FailGate(const std::string& node, const json::Object& output) {
    testing::SaveUndecidedQualityGateRun(svc_, gate_, node, output);
  }
  // Reads the instance anew on each call and returns a copy, so a test case can alter it without
  // touching the service.
  rt::InstanceRecord Instance() { return *svc_.GetInstance(kReviewOwner, kReviewInstance); }
  // Takes the service as a parameter so that the same check can run on the original and on the
  // reloaded one. A node without a run makes at() throw.
  rt::NodeRun Latest(rt::Service& svc, const std::string& node) {
    return rt::LatestNodeRuns(*svc.NodeRuns(kReviewOwner, kReviewInstance)).at(node);
  }
  std::vector<rt::Event> Events(const rt::Service& svc) {
    return *coreWorkflowEventsAll(kReviewOwner, svc, kReviewInstance);
  }
  // Follows the node "gate" only. A change to gate2 would show here just through the run and event
  // counts or the instance status.
  ReviewState State() {
    rt::NodeRun gate = Latest(svc_, "gate");
    return {Instance().status, svc_.NodeRuns(kReviewOwner, kReviewInstance)->size(), Events(svc_).size(),
            gate.output, gate.status};
  }
  // Each case changes the instance as read and the valid request; the decision must then
  // fail with the case's code and leave everything as it was.
  using Decision = base::Status (*)(rt::Service&, const base::Clock&, const rt::Identity&,
                                    const rt::InstanceRecord&, const CoreQualityReviewRequest&);
  void ExpectRefusals(const std::vector<ReviewCase>& cases, Decision decide,
                      const CoreQualityReviewRequest& valid) {
    // Taken once, before the first case, so each later comparison also covers the cases that ran
    // before it.
    const ReviewState before = State();
    for (const ReviewCase& c : cases) {
      SCOPED_TRACE(c.name);
      // Instance and request are fresh copies in each round; one case's change cannot leak into
      // the next.
      rt::InstanceRecord inst = Instance();
      CoreQualityReviewRequest rq = valid;
      c.mutate(inst, rq);
      auto st = decide(svc_, clock_, kReviewOwner, inst, rq);
      // An unexpected success has no error text to read, so the loop stops here instead of going
      // on to the next line.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.code);
      EXPECT_EQ(State(), before);
    }
  }
  // The state file written and read back by a service of its own.
  void Reload(rt::Service& into) {
    // The directory object has to live until LoadMemory has read the file back, so it is a local
    // of the whole helper.
    const base::testkit::TempDir temp("workflow-review");
    const std::filesystem::path path = temp.path() / "state.json";
    ASSERT_TRUE(svc_.SaveMemory(path));
    auto st = into.LoadMemory(path);
    ASSERT_TRUE(st) << st.error().text();
  }

  // check of the service and of its state file read back by a service of its own.
  void InMemoryAndReloaded(const std::function<void(rt::Service&)>& check) {
    {
      // The inner block ends this trace before the reload starts; otherwise failures after the
      // reload would carry both labels.
      SCOPED_TRACE("in memory");
      check(svc_);
    }
    // A service that starts with no data: whatever the check finds in it must have come through
    // the state file.
    rt::Service reread;
    Reload(reread);
    SCOPED_TRACE("after reload");
    check(reread);
  }

  // Declared before svc_ because members are built in declaration order and the constructor passes
  // clock_ to svc_.
  base::FakeClock clock_{rt::testing::T0()};
  rt::Service svc_;
  workflow::VideoDeterministicQualityGateCompileRequest compile_;
  testing::UndecidedQualityGateInstance gate_;
  json::Object gate_output_;
};

// The first rules of both decisions: a v3 context, then a complete approval of the bound
// user in the decision's own field of the request.
using ReviewApprovalField = std::optional<workflow::ProductionApprovalEvidence> CoreQualityReviewRequest::*;
// The member pointer selects which approval the cases spoil, so one list serves both decisions.
// Three cases break the context and expect context_code; the rest break the approval and expect
// actor_code.
std::vector<ReviewCase> ContextAndApprovalRefusals(ReviewApprovalField field, std::string context_code,
                                                   std::string actor_code) {
  // Wraps a change to the approval as a case mutator. It dereferences the chosen field, so the
  // valid request must hold an approval there. Both captures are by value because the returned
  // lambda outlives this call.
  auto approval = [field](std::function<void(workflow::ProductionApprovalEvidence&)> change) {
    return [field, change](rt::InstanceRecord&, CoreQualityReviewRequest& r) { change(*(r.*field)); };
  };
  // Each case breaks a single condition and leaves the others valid, so the code it gets can be
  // traced to that condition.
  return {
      {"no production context", [](auto& i, auto&) { i.production_context.reset(); }, context_code},
      {"v1 context",
       [](auto& i, auto&) { i.production_context->schema = "tessiva.production_run_context.v1"; },
       context_code},
      {"v2 context",
       [](auto& i, auto&) { i.production_context->schema = "tessiva.production_run_context.v2"; },
       context_code},
      {"no approval", [field](auto&, auto& r) { (r.*field).reset(); }, actor_code},
      {"not approved", approval([](auto& a) { a.approved = false; }), actor_code},
      {"another user's approval", approval([](auto& a) { a.actor_id = "u2"; }), actor_code},
      {"any non-blank actor is not enough", approval([](auto& a) { a.actor_id = "reviewer.1"; }), actor_code},
      {"blank reference", approval([](auto& a) { a.confirmation_ref = "  "; }), actor_code},
      {"no reference", approval([](auto& a) { a.confirmation_ref.clear(); }), actor_code},
      {"no approval time", approval([](auto& a) { a.approved_at = {}; }), actor_code},
  };
}

// Tries each refusal of a confirmation, from the context check down to errors that come from the
// compiler and the service, with an unchanged state after each.
TEST_F(UndecidedGate, ConfirmationFirstFailingRuleLeavesTheInstanceUntouched) {
  Build("gate.a", "error");
  std::vector<ReviewCase> cases = ContextAndApprovalRefusals(
      &CoreQualityReviewRequest::repair_confirmation, std::string(kErrQualityConfirmationV3ContextRequired),
      std::string(kErrQualityConfirmationActorInvalid));
  cases.insert(
      cases.end(),
      {
          {"no finding codes", [](auto&, auto& r) { r.confirmed_finding_codes.clear(); },
           std::string(kErrQualityConfirmedFindingsRequired)},
          {"a node that does not wait", [](auto&, auto& r) { r.quality_node_id = "polish"; },
           std::string(kErrQualityConfirmationObservationNotFound)},
          {"node id with surrounding spaces", [](auto&, auto& r) { r.quality_node_id = " gate "; },
           std::string(kErrQualityConfirmationObservationNotFound)},
          {"a finding that was not observed", [](auto&, auto& r) { r.confirmed_finding_codes = {"flicker"}; },
           "video_quality_gate_confirmed_finding_not_observed"},
          // The actor is checked before the runs are read: an instance the service does not
          // know gives the actor code, not the service's.
          {"another user on an unknown instance",
           [](auto& i, auto& r) {
             // Two rules are broken at once, an unknown instance and a foreign actor; the returned
             // code shows which of them is tested first.
             i.instance_id = "wfi_missing";
             r.repair_confirmation->actor_id = "u2";
           },
           std::string(kErrQualityConfirmationActorInvalid)},
          {"unknown instance", [](auto& i, auto&) { i.instance_id = "wfi_missing"; }, "workflow_not_found"},
      });
  // The valid request names no node, which is enough while a single gate waits. The same request
  // succeeds once nothing is spoiled.
  ExpectRefusals(cases, confirmCoreQualityFindings,
                 {.confirmed_finding_codes = {"logo_missing"}, .repair_confirmation = ReviewApproval()});
}

// Follows a successful confirmation through the saved run, the appended event and the repair
// lookup, both in memory and after a reload.
TEST_F(UndecidedGate, ConfirmationRecompilesTheGateOutputAndKeepsTheRunFailed) {
  Build("gate.a", "error");
  const rt::NodeRun before = Latest(svc_, "gate");
  clock_.Set(rt::testing::T0().Add(std::chrono::minutes(5)));
  // The blank node name, the space before "logo_missing" and the spaces around "u1" must all be
  // tolerated; the event checks below show that they are stored as sent.
  CoreQualityReviewRequest rq{.quality_node_id = "  ",  // blank: no node named
                              .confirmed_finding_codes = {"logo_blurred", " logo_missing"},
                              .repair_confirmation = ReviewApproval(" u1 ")};
  auto st = confirmCoreQualityFindings(svc_, clock_, kReviewOwner, Instance(), rq);
  ASSERT_TRUE(st) << st.error().text();

  InMemoryAndReloaded([&](rt::Service& svc) {
    const rt::NodeRun run = Latest(svc, "gate");
    // The same run id and attempt number show that the waiting run was overwritten and no new
    // attempt was added.
    EXPECT_EQ(run.node_run_id, before.node_run_id);
    EXPECT_EQ(run.attempt, 2);
    EXPECT_EQ(run.status, "failed");
    EXPECT_EQ(*run.output.FindString("quality_disposition"), "repairable");
    EXPECT_EQ(run.output.FindBool("passed"), false);
    ASSERT_NE(run.output.FindObject("human_confirmation"), nullptr);
    EXPECT_EQ(svc.GetInstance(kReviewOwner, kReviewInstance)->status, "failed");

    // The new output reads as a gate failure whose issues the repair can trust.
    auto failure =
        workflow::DecodeAndValidateVideoQualityGateFailure(run.output, compile_.node, compile_.context);
    ASSERT_TRUE(failure) << failure.error().text();
    ASSERT_EQ(failure->issues.size(), 2u);
    Strings hashes = {failure->issues[0].content_hash, failure->issues[1].content_hash};
    // The event holds sorted hashes while the issues may come in another order, so the expected
    // list is sorted the same way.
    std::sort(hashes.begin(), hashes.end());

    auto events = Events(svc);
    ASSERT_EQ(events.size(), 1u);
    const rt::Event& ev = events[0];
    EXPECT_EQ(ev.type, "quality.findings_human_confirmed");
    EXPECT_EQ(ev.status, "repairable");
    EXPECT_EQ(ev.node_id, "gate");
    // The codes stay in request order and keep their leading space, unlike the hashes, which are
    // sorted.
    EXPECT_EQ(*ev.payload.FindArray("finding_codes"), (json::Array{"logo_blurred", " logo_missing"}));
    EXPECT_EQ(*ev.payload.FindArray("issue_hashes"), (json::Array{hashes[0], hashes[1]}));
    EXPECT_EQ(*ev.payload.FindString("actor_id"), " u1 ");  // as sent
    EXPECT_EQ(*ev.payload.FindString("confirmation_ref"), "confirm.77");
  });
  // The confirmed issues are what the governed repair finds on the failed gate.
  auto runs = svc_.NodeRuns(kReviewOwner, kReviewInstance);
  // The array is copied out because the event list it points into is a temporary that ends with
  // this statement.
  auto hashes = *Events(svc_)[0].payload.FindArray("issue_hashes");
  // Ties the two steps together: a hash published in the confirmation event must lead the repair
  // to an issue on the run as stored now.
  EXPECT_TRUE(trustedCoreQualityIssue(Instance(), *runs, hashes[0].AsString()));
}

// The same scheme for acceptance, on a soft gate, because a hard one would be refused even with a
// valid request.
TEST_F(UndecidedGate, AcceptanceFirstFailingRuleLeavesTheInstanceUntouched) {
  Build("gate.s", "unknown");
  std::vector<ReviewCase> cases = ContextAndApprovalRefusals(
      &CoreQualityReviewRequest::quality_acceptance, std::string(kErrQualityAcceptanceV3ContextRequired),
      std::string(kErrQualityAcceptanceActorInvalid));
  cases.insert(cases.end(),
               {
                   {"the confirmation field is not the acceptance",
                    [](auto&, auto& r) {
                      // Moves a complete approval into the other decision's field. It is still
                      // valid in itself, so the actor code shows that acceptance does not look
                      // there.
                      r.repair_confirmation = r.quality_acceptance;
                      r.quality_acceptance.reset();
                    },
                    std::string(kErrQualityAcceptanceActorInvalid)},
                   {"a node that does not wait", [](auto&, auto& r) { r.quality_node_id = "gen"; },
                    std::string(kErrQualityAcceptanceObservationNotFound)},
                   // Refused by the contracts: a soft gate whose pin is now hard-enforced.
                   {"hard-enforced pin",
                    [](auto& i, auto&) {
                      // The gate itself stays soft; only the pin in the copied instance context
                      // becomes hard. The refusal then comes from the acceptance compile step,
                      // after the node has been selected.
                      workflow::VideoQualityThresholdProfilePin pin = qfix::Pin("gate.s");
                      pin.status = "validated";
                      pin.enforcement = "hard";
                      pin.calibration_ref = "c";
                      i.production_context->threshold_profile_pins[1] = qfix::AsObject(pin);
                    },
                    "video_quality_gate_human_acceptance_profile_forbidden"},
               });
  ExpectRefusals(cases, acceptCoreQualityObservation, {.quality_acceptance = ReviewApproval()});
}

// Context and approval are both valid here, so the refusal can only stem from the kind of gate.
// The state comparison shows that the run still waits for a person.
TEST_F(UndecidedGate, AHardGateIsNeverAcceptedAndStaysAsItWas) {
  Build("gate.a", "error");
  const ReviewState before = State();
  auto st = acceptCoreQualityObservation(svc_, clock_, kReviewOwner, Instance(),
                                         {.quality_acceptance = ReviewApproval()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "video_quality_gate_human_acceptance_hard_gate_forbidden");
  EXPECT_EQ(State(), before);
}

// Follows a successful acceptance through the run, the instance and the event, both in memory and
// after a reload.
TEST_F(UndecidedGate, AcceptanceSucceedsTheRunAndQueuesTheInstance) {
  Build("gate.s", "unknown");
  const rt::NodeRun before = Latest(svc_, "gate");
  // Seven minutes past the fixture's start time, so a finished_at kept from the start time would
  // not pass the comparison below.
  const base::Timestamp accepted_at = rt::testing::T0().Add(std::chrono::minutes(7));
  clock_.Set(accepted_at);
  // Names the gate explicitly and pads the actor id, which covers the named path and the trimming
  // in one call.
  auto st =
      acceptCoreQualityObservation(svc_, clock_, kReviewOwner, Instance(),
                                   {.quality_node_id = "gate", .quality_acceptance = ReviewApproval("u1 ")});
  ASSERT_TRUE(st) << st.error().text();

  InMemoryAndReloaded([&](rt::Service& svc) {
    const rt::NodeRun run = Latest(svc, "gate");
    EXPECT_EQ(run.node_run_id, before.node_run_id);
    EXPECT_EQ(run.attempt, 2);
    EXPECT_EQ(run.status, "succeeded");
    // The run failed before, so a leftover error would contradict its new status.
    EXPECT_FALSE(run.error);
    ASSERT_TRUE(run.finished_at);
    EXPECT_EQ(*run.finished_at, accepted_at);
    EXPECT_EQ(*run.output.FindString("quality_disposition"), "accepted_by_human");
    // An accepted observation must not carry issues, in contrast to a confirmed one, whose issues
    // feed the repair.
    EXPECT_FALSE(run.output.Contains("quality_issues"));
    EXPECT_EQ(svc.GetInstance(kReviewOwner, kReviewInstance)->status, "queued");

    workflow::VideoQualityHumanAcceptance acceptance;
    // The acceptance is decoded from the stored output first, so that the event can be compared
    // with it rather than with fixed hashes.
    ASSERT_TRUE(json::FromValue(*run.output.Find("human_acceptance"), acceptance));
    EXPECT_TRUE(workflow::ValidateVideoQualityHumanAcceptance(acceptance));
    auto events = Events(svc);
    ASSERT_EQ(events.size(), 1u);
    const rt::Event& ev = events[0];
    EXPECT_EQ(ev.type, "quality.observation_human_accepted");
    EXPECT_EQ(ev.status, "accepted");
    EXPECT_EQ(ev.node_id, "gate");
    EXPECT_EQ(*ev.payload.FindString("acceptance_hash"), acceptance.content_hash);
    EXPECT_EQ(*ev.payload.FindString("report_hash"), acceptance.review_report_hash);
    // Compared with the acceptance's own actor id and not with a literal, so the test does not fix
    // whether the padding is kept.
    EXPECT_EQ(*ev.payload.FindString("actor_id"), acceptance.approval.actor_id);
    EXPECT_EQ(*ev.payload.FindString("confirmation_ref"), "confirm.77");
  });
}

// Covers the choice between gates: unnamed requests fail for both decisions, a named one settles
// its gate, and the other gate keeps its output.
TEST_F(UndecidedGate, TwoWaitingGatesNeedANameAndOnlyTheNamedOneIsSettled) {
  Build("gate.a", "error", /*second_gate=*/true);
  const CoreQualityReviewRequest unnamed{.confirmed_finding_codes = {"logo_missing"},
                                         .repair_confirmation = ReviewApproval()};
  EXPECT_EQ(confirmCoreQualityFindings(svc_, clock_, kReviewOwner, Instance(), unnamed).error().text(),
            kErrQualityConfirmationNodeAmbiguous);
  EXPECT_EQ(acceptCoreQualityObservation(svc_, clock_, kReviewOwner, Instance(),
                                         {.quality_acceptance = ReviewApproval()})
                .error()
                .text(),
            kErrQualityAcceptanceNodeAmbiguous);
  // Neither ambiguous request may leave an event behind; the first one may only come from the
  // named request below.
  EXPECT_TRUE(Events(svc_).empty());

  CoreQualityReviewRequest named = unnamed;
  named.quality_node_id = "gate";
  auto st = confirmCoreQualityFindings(svc_, clock_, kReviewOwner, Instance(), named);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(*Latest(svc_, "gate").output.FindString("quality_disposition"), "repairable");
  // The full output of gate2 still equals the one it was built with, so settling "gate" has not
  // spilled over to its copy.
  EXPECT_EQ(Latest(svc_, "gate2").output, gate_output_);
  // Once settled, the other gate is the only one waiting.
  auto again = confirmCoreQualityFindings(svc_, clock_, kReviewOwner, Instance(), unnamed);
  // With "gate" now "repairable", the unnamed request selects gate2 and gets past the ambiguity
  // check. It is still refused, but by a later step, so only the absence of the ambiguity code is
  // asserted.
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text(), kErrQualityConfirmationNodeAmbiguous);
}

// The run is failed and the node is a required gate, but the disposition is not the waiting one.
// That alone must hide it from both decisions.
TEST_F(UndecidedGate, AGateFailedForAnotherReasonIsNeverSettled) {
  Build("gate.a", "error");
  json::Object repairable = gate_output_;
  repairable.Set("quality_disposition", "repairable");
  FailGate("gate", repairable);
  // Taken after FailGate, because that call itself changes the gate output that the snapshot
  // holds.
  const ReviewState before = State();
  EXPECT_EQ(confirmCoreQualityFindings(
                svc_, clock_, kReviewOwner, Instance(),
                {.confirmed_finding_codes = {"logo_missing"}, .repair_confirmation = ReviewApproval()})
                .error()
                .text(),
            kErrQualityConfirmationObservationNotFound);
  EXPECT_EQ(acceptCoreQualityObservation(svc_, clock_, kReviewOwner, Instance(),
                                         {.quality_acceptance = ReviewApproval()})
                .error()
                .text(),
            kErrQualityAcceptanceObservationNotFound);
  EXPECT_EQ(State(), before);
}

// Checks the approval rule without an instance. Surrounding whitespace in the actor id is ignored,
// but case and extra characters count, and no approval at all is simply false.
TEST(QualityReviewApproval, OnlyTheBoundUsersCompleteApproval) {
  const rt::Identity id{"ent", "u1"};
  EXPECT_TRUE(validCoreQualityApproval(ReviewApproval(), id));
  EXPECT_TRUE(validCoreQualityApproval(ReviewApproval("\tu1 "), id));
  EXPECT_FALSE(validCoreQualityApproval(ReviewApproval("U1"), id));
  EXPECT_FALSE(validCoreQualityApproval(ReviewApproval("u1x"), id));
  EXPECT_FALSE(validCoreQualityApproval(std::nullopt, id));
}

}  // namespace
}  // namespace veskcore::adapter
