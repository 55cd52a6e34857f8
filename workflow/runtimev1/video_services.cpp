/*
 * Carries JSON objects from the runtime into the typed video contracts and turns the answers back
 * into JSON or small verdict records. Methods that receive a nested record decode it with Read,
 * hand the typed record to a contract function, then pass on its error or convert its result.
 * Other methods give the definition or the raw node output straight to a contract that does its
 * own decoding. Two classes without fields hold the methods, one for checks on definitions and one
 * for node executions, and callers reach them through the two accessors at the end.
 */
#include "workflow/runtimev1/video_services.h"

#include "workflow/video/video_capability_requirement_plan.h"
#include "workflow/video/video_governance_runtime_binding.h"
#include "workflow/video/video_production_contracts.h"
#include "workflow/video/video_production_manifest.h"
#include "workflow/video/video_production_method_snapshot.h"
#include "workflow/video/video_quality_gate_compiler.h"
#include "workflow/video/video_quality_issue.h"
#include "workflow/video/video_repair_plan.h"
#include "workflow/video/video_workflow_compatibility.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

using base::Fail;

// Replaces any decoding error with the caller's code, so a failure tells which record could not be
// read. Only the shape is checked here; judging the content is left to the contract called next.
template <class T>
base::Result<T> Read(const json::Object& object, std::string_view code) {
  T out{};
  // FromValue takes a Value, so the object is copied into a temporary one and the caller's object
  // stays as it was.
  if (!json::FromValue(json::Value(object), out)) return Fail(code);
  return out;
}

// Keeps the encoder's own error, unlike Read. T must be a record that encodes as a JSON object,
// because the kind of the value is not checked before AsObject.
template <class T>
base::Result<json::Object> AsObject(const T& record) {
  auto value = json::ToValue(record);
  if (!value) return Fail(value.error());
  return std::move(value->AsObject());
}

class DefinitionContracts final : public DefinitionVideoServices {
 public:
  // An unreadable snapshot is refused with its decode code before the definition is looked at.
  base::Status ValidateMethodWorkflowCoverage(const Definition& def,
                                              const json::Object& method_snapshot) const override {
    auto snapshot = Read<VideoProductionMethodSnapshot>(method_snapshot, kVideoMethodSnapshotDecodeFailed);
    if (!snapshot) return Fail(snapshot.error());
    return ValidateProductionMethodWorkflowCoverage(def, *snapshot);
  }
  base::Status ValidateCompatibilityProfile(const Definition& def,
                                            const json::Object& profile) const override {
    auto p = Read<VideoWorkflowCompatibilityProfile>(profile, kVideoCompatibilityProfileDecodeFailed);
    if (!p) return Fail(p.error());
    return ValidateVideoWorkflowCompatibilityProfile(def, *p);
  }
  // The plan is decoded before the profile, so when both are unreadable the plan's code is the one
  // reported. On a match only the receipt's content hash is passed on.
  base::Result<std::string> MatchCompatibility(const json::Object& plan, const Definition& def,
                                               const json::Object& profile) const override {
    auto pl = Read<VideoCapabilityRequirementPlan>(plan, kVideoRequirementPlanDecodeFailed);
    if (!pl) return Fail(pl.error());
    auto p = Read<VideoWorkflowCompatibilityProfile>(profile, kVideoCompatibilityProfileDecodeFailed);
    if (!p) return Fail(p.error());
    auto receipt = MatchVideoWorkflowCompatibility(*pl, def, *p);
    if (!receipt) return Fail(receipt.error());
    return receipt->content_hash;
  }
  // The reader's result has two levels: whether reading worked, and whether a binding was found.
  // Only the first is tested, so an empty inner value passes here, while
  // GovernanceBindingFromDefinition refuses it.
  base::Status ValidateGovernanceBinding(const Definition& def) const override {
    auto binding = VideoGovernanceRuntimeBindingFromDefinition(def);
    if (!binding) return Fail(binding.error());
    return {};
  }
  // Takes the definition by value and moves it on, so a caller that passes a copy keeps its own
  // unchanged and must use the returned one.
  base::Result<Definition> RebindGovernanceBinding(Definition def) const override {
    return RebindVideoGovernanceRuntimeBindingToDefinition(std::move(def));
  }
};

class NodeContracts final : public NodeVideoServices {
 public:
  // The slice is encoded from the typed record, so manifest keys that the record does not know are
  // lost on the way.
  base::Result<json::Object> SliceManifest(const json::Object& manifest,
                                           const std::vector<std::string>& sections) const override {
    auto m = Read<VideoProductionManifest>(manifest, kVideoManifestDecodeFailed);
    if (!m) return Fail(m.error());
    auto slice = SliceVideoProductionManifest(*m, sections);
    if (!slice) return Fail(slice.error());
    return AsObject(*slice);
  }
  base::Result<json::Object> SliceMethod(const json::Object& snapshot,
                                         std::string_view stage) const override {
    auto s = Read<VideoProductionMethodSnapshot>(snapshot, kVideoMethodSnapshotDecodeFailed);
    if (!s) return Fail(s.error());
    auto slice = SliceVideoProductionMethod(*s, stage);
    if (!slice) return Fail(slice.error());
    return AsObject(*slice);
  }
  base::Result<json::Object> GovernanceBindingFromDefinition(const Definition& def) const override {
    auto binding = VideoGovernanceRuntimeBindingFromDefinition(def);
    if (!binding) return Fail(binding.error());
    // Only called when the metadata holds a binding, so an absent one is a fault of the caller.
    if (!*binding) return Fail(kVideoContractsUnavailable);
    // The first star opens the result and the second the binding inside it; both were tested
    // above.
    return AsObject(**binding);
  }
  base::Status ValidateRepairPlan(const json::Object& plan) const override {
    auto p = Read<VideoRepairPlan>(plan, kVideoRepairPlanDecodeFailed);
    if (!p) return Fail(p.error());
    return ValidateVideoRepairPlan(*p);
  }
  // The return type has no room for an error, so an unreadable plan gives an empty list, just like
  // a plan without gates. ValidateRepairPlan is the call that reports the decode code.
  std::vector<std::string> RepairPlanGates(const json::Object& plan) const override {
    std::vector<std::string> out;
    auto p = Read<VideoRepairPlan>(plan, kVideoRepairPlanDecodeFailed);
    if (!p) return out;
    if (p->required_recheck_gates) out = *p->required_recheck_gates;
    // Regression gates follow the recheck gates, and duplicates are kept: recheck gates a and b
    // with regression gate r give a, b, r.
    out.insert(out.end(), p->regression_gate_refs.begin(), p->regression_gate_refs.end());
    return out;
  }
  // Each pair is gate code, then node id, in the profile's order. An unreadable profile and one
  // without bindings both give an empty list.
  std::vector<std::pair<std::string, std::string>> QualityGateNodes(
      const json::Object& profile) const override {
    std::vector<std::pair<std::string, std::string>> out;
    auto p = Read<VideoWorkflowCompatibilityProfile>(profile, kVideoCompatibilityProfileDecodeFailed);
    if (!p || !p->quality_gate_bindings) return out;
    for (const auto& b : *p->quality_gate_bindings) out.emplace_back(b.gate_code, b.node_id);
    return out;
  }
  // Uses the same decoder as QualityGatePassReview but drops the report, for callers that need
  // only acceptance or an error code.
  base::Status DecodeAndValidateQualityGatePass(const json::Object& output, const Node& node,
                                                const ProductionRunContext& context) const override {
    auto report = DecodeAndValidateVideoQualityGatePass(output, node, context);
    if (!report) return Fail(report.error());
    return {};
  }
  base::Result<json::Object> CompileQualityGateOutput(const Definition& def, const Node& node,
                                                      const ProductionRunContext& context,
                                                      const json::Object& raw, std::string_view dispatch_id,
                                                      const base::Timestamp& evaluated_at) const override {
    // Designated initializers must follow the order in which the input struct declares its fields.
    // The dispatch id comes in as a view and is copied into a string of its own.
    return CompileVideoDeterministicQualityGateOutput({.definition = def,
                                                       .node = node,
                                                       .context = context,
                                                       .raw_output = raw,
                                                       .dispatch_id = std::string(dispatch_id),
                                                       .evaluated_at = evaluated_at});
  }
  base::Result<QualityGateReview> QualityGatePassReview(const json::Object& output, const Node& node,
                                                        const ProductionRunContext& context) const override {
    auto report = DecodeAndValidateVideoQualityGatePass(output, node, context);
    if (!report) return Fail(report.error());
    return QualityGateReview{.report_hash = report->content_hash, .decision = report->decision};
  }
  // Differs from QualityGatePassReview only in the decoder, which settles the reports that are
  // accepted. Both leave issue_hashes at its default.
  base::Result<QualityGateReview> QualityGateHumanReview(const json::Object& output, const Node& node,
                                                         const ProductionRunContext& context) const override {
    auto report = DecodeAndValidateVideoQualityGateHumanReview(output, node, context);
    if (!report) return Fail(report.error());
    return QualityGateReview{.report_hash = report->content_hash, .decision = report->decision};
  }
  base::Result<QualityGateReview> QualityGateFailureReview(
      const json::Object& output, const Node& node, const ProductionRunContext& context) const override {
    auto failure = DecodeAndValidateVideoQualityGateFailure(output, node, context);
    if (!failure) return Fail(failure.error());
    QualityGateReview out{.report_hash = failure->report.content_hash, .decision = failure->report.decision};
    // Hashes are added in the order of the decoded issues, one for each issue.
    for (const auto& issue : failure->issues) out.issue_hashes.push_back(issue.content_hash);
    return out;
  }
  base::Result<GovernanceReviewVerdict> GovernanceReview(const json::Object& output,
                                                         const VideoProductionManifest& manifest,
                                                         std::string_view stage) const override {
    auto review = DecodeAndValidateVideoGovernanceReview(output, manifest, stage);
    if (!review) return Fail(review.error());
    return GovernanceReviewVerdict{.decision = review->decision, .summary = review->summary};
  }
};

}  // namespace

const DefinitionVideoServices& VideoDefinitionServices() {
  // Built on the first call, which the language makes thread-safe for a local static, and kept
  // until the program exits, so callers may hold on to the reference.
  static const DefinitionContracts contracts;
  return contracts;
}

const NodeVideoServices& VideoNodeServices() {
  static const NodeContracts contracts;
  return contracts;
}

}  // namespace workflow::runtimev1
