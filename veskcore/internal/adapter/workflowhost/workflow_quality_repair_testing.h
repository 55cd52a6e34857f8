// Test support only: failed instances of the published video workflow of the quality
// fixtures (s → gen → polish → gate → retry → check → e), as the quality repair and review
// tests need them in an engine or behind a route: one whose gate "gate.a" failed with
// repairable issues, and one whose gate waits for a person to settle it.
//   rt::InstanceRecord r = testing::QualityRepairFailedInstance(owner, "wfi_v", T0());
//   testing::InsertQualityRepairInstance(svc, r);
//   testing::SaveQualityRepairGateRun(svc, owner, "wfi_v", 1, "d.1", {testing::QualityRepairIssue()});
//   auto gate = testing::UndecidedQualityGate(owner, "wfi_r", qfix::CompileRequest("gate.s", "unknown"));
//   testing::InsertUndecidedQualityGate(svc, gate);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json/record.h"
#include "base/json/value.h"
#include "base/timestamp.h"
#include "workflow/definition.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/test_fixture.h"
#include "workflow/video/testing_video_contracts.h"
#include "workflow/video/video_quality_gate_compiler.h"
#include "workflow/video/video_quality_review_testing.h"
#include "workflow/video/video_quality_test_fixture.h"
#include "workflow/video/video_structured_review.h"

namespace veskcore::adapter::testing {

// The structured review of the gate: "gate.a" failed on artifact "art.1".
inline workflow::VideoStructuredReviewReport QualityRepairReport() {
  return workflow::testing::StructuredReviewReport("revise");
}

// One sealed repairable issue of that review; confirmation_reasons are the reasons it gives
// for asking a person first.
inline workflow::VideoQualityIssue QualityRepairIssue(std::string issue_id = "quality.issue.1",
                                                      std::vector<std::string> confirmation_reasons = {}) {
  workflow::VideoQualityIssue i;
  i.schema = std::string(workflow::kVideoQualityIssueSchema);
  i.issue_id = std::move(issue_id);
  i.issue_code = "logo_missing";
  i.failed_gate = "gate.a";
  i.review_report_hash = QualityRepairReport().content_hash;
  i.artifact_ref = "art.1";
  i.time_ranges = {{.start_seconds = 0, .end_seconds = 1}};
  i.observed_evidence =
      workflow::qfix::Obj(R"({"artifact_content_hash":")" + workflow::testfix::Hash('9') + R"("})");
  i.evidence_refs = std::vector<std::string>{"ev.1"};
  i.expected_constraints = std::vector<std::string>{"rule.logo"};
  i.policy_code = "repair.logo";
  i.allowed_change_actions = std::vector<std::string>{"regenerate"};
  i.preserve_constraints = std::vector<std::string>{"identity"};
  i.candidate_affected_node_ids = std::vector<std::string>{"polish"};
  i.repair_budget = {.max_attempts = 2, .max_affected_nodes = 10};
  i.confirmation_reason_codes = std::move(confirmation_reasons);
  i.created_at = workflow::testfix::Time();
  return *workflow::SealVideoQualityIssue(i);
}

// The output of a gate that failed with these issues.
inline base::json::Object QualityRepairGateOutput(const std::vector<workflow::VideoQualityIssue>& issues) {
  base::json::Object o;
  o.Set("passed", false);
  o.Set("quality_disposition", "repairable");
  o.Set("structured_review_report", *base::json::ToValue(QualityRepairReport()));
  o.Set("quality_issues", *base::json::ToValue(issues));
  return o;
}

// The failed instance, not yet inserted: a v3 context whose requirement plan pins the
// repair policy of "gate.a", which asks for a confirmation when an issue gives one of
// confirm_when.
inline workflow::runtimev1::InstanceRecord QualityRepairFailedInstance(
    const workflow::runtimev1::Identity& owner, std::string id, base::Timestamp started,
    std::vector<std::string> confirm_when = {}) {
  namespace qfix = workflow::qfix;
  workflow::runtimev1::InstanceRecord r;
  r.enterprise_code = owner.enterprise_code;
  r.owner_user_id = owner.user_id;
  r.instance_id = std::move(id);
  r.definition = qfix::Workflow();
  r.workflow_id = r.definition.workflow_id;
  r.workflow_version = r.definition.version;
  r.definition_digest = workflow::Digest(r.definition).value_or("");
  r.status = "failed";
  r.started_at = r.updated_at = started;
  workflow::ProductionRunContext ctx = workflow::testing::V3Context();
  workflow::VideoCapabilityRequirementPlan plan = qfix::PlanIdentity();
  workflow::VideoRepairPolicyRequirement policy = qfix::RepairPolicy("gate.a");
  policy.requires_confirmation_when = std::move(confirm_when);
  plan.repair_policy_requirements = {policy};
  ctx.requirement_plan = qfix::AsObject(plan);
  ctx.compatibility_profile = qfix::AsObject(qfix::Profile(r.definition));
  r.production_context = ctx;
  r.input = base::json::Object{{"topic", "logo"}};
  return r;
}

// Inserts the instance with the succeeded runs of s, gen and polish before its gate (each
// with the output {"node": its id}).
inline void InsertQualityRepairInstance(workflow::runtimev1::Service& svc,
                                        const workflow::runtimev1::InstanceRecord& r) {
  auto st = svc.InsertInstance(r);
  ASSERT_TRUE(st) << (st ? "" : st.error().text());
  const workflow::runtimev1::Identity owner{r.enterprise_code, r.owner_user_id};
  for (const char* node : {"s", "gen", "polish"}) {
    workflow::runtimev1::NodeRun run{
        .instance_id = r.instance_id, .node_id = node, .attempt = 1, .status = "succeeded"};
    run.output = base::json::Object{{"node", std::string(node)}};
    auto saved = svc.SaveNodeRun(owner, run);
    ASSERT_TRUE(saved) << saved.error().text();
  }
}

// The gate's failed run of this attempt, dispatched as dispatch, with these issues.
inline void SaveQualityRepairGateRun(workflow::runtimev1::Service& svc,
                                     const workflow::runtimev1::Identity& owner, const std::string& id,
                                     int64_t attempt, std::string dispatch,
                                     const std::vector<workflow::VideoQualityIssue>& issues) {
  workflow::runtimev1::NodeRun gate{
      .instance_id = id, .node_id = "gate", .attempt = attempt, .status = "failed"};
  gate.dispatch_id = std::move(dispatch);
  gate.output = QualityRepairGateOutput(issues);
  auto saved = svc.SaveNodeRun(owner, gate);
  ASSERT_TRUE(saved) << saved.error().text();
}

// --- a gate waiting for a person ---

// A failed instance whose gate compiled to "human_review_required": the definition and
// context of compile (qfix::CompileRequest of an outcome that compiles so, "error" or
// "unknown"), the compiled gate output, and the record, not yet inserted.
struct UndecidedQualityGateInstance {
  workflow::VideoDeterministicQualityGateCompileRequest compile{};
  base::json::Object output{};
  workflow::runtimev1::InstanceRecord record{};
};

inline UndecidedQualityGateInstance UndecidedQualityGate(
    const workflow::runtimev1::Identity& owner, std::string id,
    workflow::VideoDeterministicQualityGateCompileRequest compile) {
  UndecidedQualityGateInstance out;
  auto compiled = workflow::CompileVideoDeterministicQualityGateOutput(compile);
  EXPECT_TRUE(compiled) << compiled.error().text();
  if (compiled) out.output = std::move(*compiled);
  const std::string* disposition = out.output.FindString("quality_disposition");
  EXPECT_TRUE(disposition && *disposition == "human_review_required");
  workflow::runtimev1::InstanceRecord& r = out.record;
  r.enterprise_code = owner.enterprise_code;
  r.owner_user_id = owner.user_id;
  r.instance_id = std::move(id);
  r.definition = compile.definition;
  r.workflow_id = r.definition.workflow_id;
  r.workflow_version = r.definition.version;
  r.definition_digest = workflow::Digest(r.definition).value_or("");
  r.status = "failed";
  r.started_at = r.updated_at = workflow::runtimev1::testing::T0();
  r.production_context = compile.context;
  r.input = base::json::Object{{"topic", "logo"}};
  out.compile = std::move(compile);
  return out;
}

// The failed run of a gate node at this attempt, dispatched as the gate's compile request,
// with output.
inline void SaveUndecidedQualityGateRun(workflow::runtimev1::Service& svc,
                                        const UndecidedQualityGateInstance& gate, const std::string& node,
                                        const base::json::Object& output, int64_t attempt = 2) {
  const workflow::runtimev1::InstanceRecord& r = gate.record;
  workflow::runtimev1::NodeRun run{
      .instance_id = r.instance_id, .node_id = node, .attempt = attempt, .status = "failed"};
  run.dispatch_id = gate.compile.dispatch_id;
  run.output = output;
  run.error = workflow::runtimev1::ExecutionError{.code = "video_quality_gate_human_review_required"};
  auto saved = svc.SaveNodeRun({r.enterprise_code, r.owner_user_id}, run);
  ASSERT_TRUE(saved) << saved.error().text();
}

// Inserts the instance with the succeeded runs of s, gen and polish and the undecided runs
// of the gate nodes named.
inline void InsertUndecidedQualityGate(workflow::runtimev1::Service& svc,
                                       const UndecidedQualityGateInstance& gate,
                                       const std::vector<std::string>& gate_nodes = {"gate"}) {
  const workflow::runtimev1::InstanceRecord& r = gate.record;
  auto st = svc.InsertInstance(r);
  ASSERT_TRUE(st) << (st ? "" : st.error().text());
  for (const char* node : {"s", "gen", "polish"}) {
    auto saved =
        svc.SaveNodeRun({r.enterprise_code, r.owner_user_id},
                        {.instance_id = r.instance_id, .node_id = node, .attempt = 1, .status = "succeeded"});
    ASSERT_TRUE(saved) << saved.error().text();
  }
  for (const std::string& node : gate_nodes) SaveUndecidedQualityGateRun(svc, gate, node, gate.output);
}

}  // namespace veskcore::adapter::testing
