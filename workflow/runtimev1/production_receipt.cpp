/*
 * Turns a checked run context, the final output and the latest node runs into one receipt value.
 * The steps run in a fixed order: context, instance id, writing the output, lineage, review
 * evidence, artifact references. The first failure ends the call with an error and no partial
 * receipt. Hashes are taken over the record JSON bytes, and lineage, evidence and references are
 * each sorted, so neither map order nor node order in the definition shows in the result.
 */
#include "workflow/runtimev1/production_receipt.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "base/json/writer.h"
#include "base/text.h"
#include "workflow/contenthash.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

constexpr std::string_view kArtifactRefKey = "artifact_ref";
constexpr std::string_view kArtifactRefSuffix = "_artifact_ref";

// The suffix includes its underscore: "cover_artifact_ref" matches, while "artifact_refs" and
// "artifact_ref_note" do not.
bool IsArtifactRefKey(std::string_view key) {
  return key == kArtifactRefKey || key.ends_with(kArtifactRefSuffix);
}

// Declared ahead because CollectObject and Collect call each other to walk nested values.
void Collect(const json::Value& value, std::set<std::string>& refs);

void CollectObject(const json::Object& object, std::set<std::string>& refs) {
  for (const auto& m : object) {
    // IsString has to come before AsString, since a matching key may hold another type, such as 7.
    if (IsArtifactRefKey(m.key) && m.value.IsString() && !base::IsBlank(m.value.AsString())) {
      refs.insert(base::TrimSpace(m.value.AsString()));
    }
    // Runs for matching keys too, so {"artifact_ref": {"artifact_ref": "r1"}} still yields r1.
    Collect(m.value, refs);
  }
}

void Collect(const json::Value& value, std::set<std::string>& refs) {
  if (value.IsObject()) {
    CollectObject(value.AsObject(), refs);
  } else if (value.IsArray()) {
    // Elements carry no key of their own: a bare string in an array is not collected, even under
    // "artifact_ref".
    for (const auto& e : value.AsArray()) Collect(e, refs);
  }
}

// The set has already removed repeats and put the strings in character order, so "r10" comes
// before "r2".
std::vector<std::string> Sorted(const std::set<std::string>& refs) { return {refs.begin(), refs.end()}; }

base::Result<std::string> RecordJSON(const json::Object& o) {
  std::string out;
  if (auto st = json::AppendObject(out, o); !st) return std::unexpected(st.error());
  return out;
}

// "pass"/"fail" from a boolean "passed", replaced by a non-blank "decision".
std::string ReviewOutcome(const json::Object& output) {
  std::string outcome;
  // The condition tests whether the field is present, not its value; a present false gives "fail",
  // and a missing one leaves the outcome empty.
  if (auto passed = output.FindBool("passed")) outcome = *passed ? "pass" : "fail";
  if (const std::string* decision = output.FindString("decision"); decision && !base::IsBlank(*decision)) {
    outcome = base::TrimSpace(*decision);
  }
  return outcome;
}

// The returned pointer refers into the map, so it holds only while that entry lives. A missing run
// and one with another status both give null.
const NodeRun* SucceededRun(const std::map<std::string, NodeRun>& runs, const std::string& node_id) {
  auto it = runs.find(node_id);
  if (it == runs.end() || it->second.status != kStatusSucceeded) return nullptr;
  return &it->second;
}

}  // namespace

std::vector<std::string> CollectArtifactRefs(const json::Value& value) {
  std::set<std::string> refs;
  Collect(value, refs);
  return Sorted(refs);
}

base::Result<std::vector<ProductionStageReviewEvidence>> ProductionStageReviewEvidenceOf(
    const Definition* definition, const std::map<std::string, NodeRun>& latest_runs) {
  std::vector<ProductionStageReviewEvidence> evidence;
  // No definition, or one without nodes, is a success with an empty list, not an error.
  if (definition == nullptr || !definition->nodes) return evidence;
  for (const Node& node : *definition->nodes) {
    // A value that is not a string, such as 3, counts as no key at all, and the node is skipped.
    const std::string* raw = node.config.FindString(kReviewEvidenceKindKey);
    if (raw == nullptr) continue;
    std::string kind = base::TrimSpace(*raw);
    if (kind.empty()) continue;
    if (kind != kReviewKindTechnicalQuality && kind != kReviewKindSemanticQuality) {
      return base::Fail(std::string(kStageReviewKindInvalid) + ":" + node.id);
    }
    const NodeRun* run = SucceededRun(latest_runs, node.id);
    if (run == nullptr) continue;
    // The node run record leaves an empty output out: such a run has no output.
    std::string bytes = "null";
    // Writing the empty object would give "{}", which hashes differently from "null".
    if (!run->output.empty()) {
      auto written = RecordJSON(run->output);
      if (!written) {
        // The writer's error is wrapped, not replaced, so callers can still match the cause.
        return std::unexpected(
            base::Error(std::string(kStageReviewOutputInvalid) + ":" + node.id, written.error(), ": "));
      }
      bytes = std::move(*written);
    }
    evidence.push_back({.schema = std::string(kProductionStageReviewEvidenceSchema),
                        .review_kind = std::move(kind),
                        .node_id = node.id,
                        .attempt = run->attempt,
                        .outcome = ReviewOutcome(run->output),
                        .output_content_hash = ContentHashOfBytes(bytes),
                        .dispatch_id = run->dispatch_id,
                        .harness_task_id = run->harness_task_id,
                        .desktop_run_id = run->desktop_run_id});
  }
  std::ranges::sort(evidence, [](const auto& a, const auto& b) {
    return std::tie(a.review_kind, a.node_id) < std::tie(b.review_kind, b.node_id);
  });
  return evidence;
}

base::Result<ProductionArtifactReceipt> NewProductionArtifactReceipt(
    const ProductionRunContext& context, std::string_view instance_id, const json::Object& output,
    const std::map<std::string, NodeRun>& latest_runs, const Definition* definition,
    const ProductionVideoContracts& video) {
  if (auto st = ValidateProductionRunContext(context, video); !st) return std::unexpected(st.error());
  // The id is only tested for blankness; it goes into the receipt untrimmed.
  if (base::IsBlank(instance_id)) return base::Fail(kReceiptInstanceRequired);
  // Written before the evidence is collected, so an unwritable output is reported ahead of a bad
  // review kind.
  auto output_bytes = RecordJSON(output);
  if (!output_bytes) return std::unexpected(output_bytes.error());

  std::vector<ProductionNodeLineage> lineage;
  for (const auto& [node_id, run] : latest_runs) {
    if (run.status != kStatusSucceeded) continue;
    lineage.push_back({.node_id = run.node_id,
                       .attempt = run.attempt,
                       .dispatch_id = run.dispatch_id,
                       .harness_task_id = run.harness_task_id,
                       .desktop_run_id = run.desktop_run_id});
  }
  // Lineage takes node_id from the run, not from the map key, so map order alone would not
  // guarantee this order.
  std::ranges::sort(lineage, {}, &ProductionNodeLineage::node_id);

  auto evidence = ProductionStageReviewEvidenceOf(definition, latest_runs);
  if (!evidence) return std::unexpected(evidence.error());
  std::set<std::string> refs;
  CollectObject(output, refs);

  // Context schemas V2 and V3 share the V2 receipt schema; the remaining accepted ones get V1.
  const bool v2 =
      context.schema == kProductionRunContextSchemaV2 || context.schema == kProductionRunContextSchemaV3;
  const ProductionRunBinding& b = context.binding;
  return ProductionArtifactReceipt{
      .schema = std::string(v2 ? kProductionArtifactReceiptSchemaV2 : kProductionArtifactReceiptSchemaV1),
      .instance_id = std::string(instance_id),
      .workflow_id = b.workflow_id,
      .workflow_version = b.workflow_version,
      .workflow_content_hash = b.workflow_content_hash,
      .manifest_id = b.manifest_id,
      .manifest_revision = b.manifest_revision,
      .manifest_content_hash = b.manifest_content_hash,
      .method_snapshot_id = b.method_snapshot_id,
      .method_snapshot_hash = b.method_snapshot_content_hash,
      .resolved_method_id = b.resolved_method_id,
      .resolved_method_version = b.resolved_method_version,
      .provider_policy_hash = b.provider_policy_hash,
      .coordinator_owner = b.coordinator_owner,
      .coordinator_epoch = b.coordinator_epoch,
      .output_content_hash = ContentHashOfBytes(*output_bytes),
      .output_artifact_refs = Sorted(refs),
      .node_lineage = std::move(lineage),
      .stage_review_evidence = std::move(*evidence)};
}

base::Result<ProductionArtifactReceipt> NewProductionArtifactReceiptForDefinition(
    ProductionRunContext context, std::string_view instance_id, const json::Object& output,
    const std::map<std::string, NodeRun>& latest_runs, Definition definition,
    const ProductionVideoContracts& video) {
  // The address of the by-value parameter is good for the whole call, and the receipt holds its
  // own strings, so nothing points into it afterwards.
  return NewProductionArtifactReceipt(context, instance_id, output, latest_runs, &definition, video);
}

}  // namespace workflow::runtimev1
