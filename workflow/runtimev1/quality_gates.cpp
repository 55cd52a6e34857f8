// The checks of a successful executor result before its node completes: a deterministic
// quality gate's raw observations compiled into a verdict, the node's output schema (its
// defaults filled in), the gate's verdict and structured review, and the governance review
// of a governance stage. A check that does not hold fails the node and the instance; none
// is retried.
#include <string>

#include "base/text.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/node_execution.h"
#include "workflow/schema.h"

namespace json = base::json;

namespace workflow::runtimev1 {

namespace {

std::string ConfigText(const json::Object& config, std::string_view key) {
  const std::string* s = config.FindString(key);
  return s ? *s : std::string();
}

}  // namespace

base::Result<json::Object> Coordinator::CheckNodeResult(const Identity& id, const InstanceRecord& instance,
                                                        const Node& node, const NodeRun& run,
                                                        const NodeExecutionResult& result) const {
  json::Object output = result.output.value_or(json::Object{});
  const std::optional<ProductionRunContext>& context = instance.production_context;
  const bool v3 = context && context->schema == kProductionRunContextSchemaV3;
  const bool gate = UsesCoordinatorPassedQualityGate(node);
  const NodeVideoServices& video = NodeVideo();

  // Fails the node; `record` keeps what the executor produced on the failed run.
  auto fail = [&](std::string code, base::Error cause, bool record) -> base::Error {
    NodeRun failed = run;
    if (record) failed.output = output;
    return FailNodeWithRun(id, instance, node, std::move(failed), code, ExecutionFailure(std::move(cause)));
  };
  auto append = [&](std::string type, std::string status, json::Object payload) {
    AppendNodeEvent(id, instance.instance_id, node, std::move(type), std::move(status), std::move(payload));
  };

  // 1. A deterministic gate that returned only observations is compiled.
  if (gate && v3 && !output.Contains("passed")) {
    std::string dispatch = base::TrimSpace(result.dispatch_id);
    if (dispatch.empty()) dispatch = base::TrimSpace(run.dispatch_id);
    auto compiled =
        video.CompileQualityGateOutput(instance.definition, node, *context, output, dispatch, Now());
    if (!compiled)
      return base::Fail(fail("video_quality_gate_observation_compile_failed", compiled.error(), true));
    output = std::move(*compiled);
  }

  // 2. The output schema; then its defaults, so what the definition validator takes as
  // guaranteed is there for the references downstream.
  if (auto st = ValidateOutput(node.output_schema.text, &output); !st) {
    return base::Fail(fail(std::string(kNodeOutputInvalid), st.error(), false));
  }
  output = ApplySchemaDefaults(node.output_schema.text, std::move(output));

  // 3. The gate's verdict.
  if (gate) {
    const std::optional<bool> passed = output.FindBool("passed");
    if (!passed) {
      return base::Fail(fail("video_quality_gate_result_missing",
                             base::Error("quality gate output must contain boolean passed"), true));
    }
    if (!*passed) {
      // 5. A gate that did not pass fails the node, asking for a person or for repair.
      const std::string disposition = ConfigText(output, "quality_disposition");
      if (disposition == "human_review_required") {
        if (!context) {
          return base::Fail(fail("video_quality_gate_human_review_invalid",
                                 base::Error("video_quality_gate_v3_context_required"), true));
        }
        auto review = video.QualityGateHumanReview(output, node, *context);
        if (!review) return base::Fail(fail("video_quality_gate_human_review_invalid", review.error(), true));
        json::Object payload;
        payload.Set("report_hash", review->report_hash);
        payload.Set("decision", review->decision);
        payload.Set("dispatch_id", run.dispatch_id);
        append("quality.gate_human_review_required", "waiting_human", std::move(payload));
        return base::Fail(fail("video_quality_gate_human_review_required",
                               base::Error("video_quality_gate_human_review_required:" + node.id), true));
      }
      if (v3) {
        auto failure = video.QualityGateFailureReview(output, node, *context);
        if (!failure) {
          return base::Fail(fail("video_quality_gate_structured_failure_invalid", failure.error(), true));
        }
        json::Object payload;
        payload.Set("report_hash", failure->report_hash);
        payload.Set("decision", failure->decision);
        payload.Set("issue_hashes", json::Array(failure->issue_hashes.begin(), failure->issue_hashes.end()));
        payload.Set("dispatch_id", run.dispatch_id);
        append("quality.gate_failed", "repairable", std::move(payload));
      }
      return base::Fail(
          fail("video_quality_gate_failed", base::Error("video_quality_gate_failed:" + node.id), true));
    }
    if (v3) {
      auto review = video.QualityGatePassReview(output, node, *context);
      if (!review)
        return base::Fail(fail("video_quality_gate_structured_pass_invalid", review.error(), true));
      json::Object payload;
      payload.Set("report_hash", review->report_hash);
      payload.Set("dispatch_id", run.dispatch_id);
      append("quality.gate_passed", "pass", std::move(payload));
    }
  }

  // 4. A governance stage's review of the production manifest.
  const std::string stage = base::TrimSpace(ConfigText(node.config, "governance_stage"));
  if (!stage.empty()) {
    if (!context) {
      return base::Fail(fail("video_governance_context_required",
                             base::Error("production_manifest_context_required"), false));
    }
    auto review = video.GovernanceReview(output, context->manifest, stage);
    if (!review) return base::Fail(fail("video_governance_review_invalid", review.error(), true));
    if (review->decision != "pass") {
      return base::Fail(fail("video_governance_review_" + review->decision,
                             base::Error("video_governance_gate_" + review->decision + ":" + review->summary),
                             true));
    }
  }
  return output;
}

}  // namespace workflow::runtimev1
