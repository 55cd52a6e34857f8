// The production artifact receipt of a succeeded production run: it ties the final output
// to the workflow version, manifest revision, method and coordinator of the run's binding,
// lists the node attempts that produced it and the evidence of its quality-review stages,
// and seals the output with its content hash. The coordinator puts it into the result
// artifact's metadata under "production_receipt".
//   auto receipt = NewProductionArtifactReceiptForDefinition(ctx, instance_id, output,
//                                                            LatestNodeRuns(runs), def, video);
//   if (!receipt) return FailInstance(..., kProductionReceiptFailed, receipt.error());
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "workflow/definition.h"
#include "workflow/runtimev1/instance.h"
#include "workflow/video/production_run_context.h"

namespace workflow::runtimev1 {

inline constexpr std::string_view kProductionArtifactReceiptSchemaV1 =
    "tessiva.production_artifact_receipt.v1";
inline constexpr std::string_view kProductionArtifactReceiptSchemaV2 =
    "tessiva.production_artifact_receipt.v2";
inline constexpr std::string_view kProductionStageReviewEvidenceSchema =
    "tessiva.production_stage_review_evidence.v1";
inline constexpr std::string_view kReviewKindTechnicalQuality = "technical_quality";
inline constexpr std::string_view kReviewKindSemanticQuality = "semantic_quality";
// The node config key that marks a quality-review stage.
inline constexpr std::string_view kReviewEvidenceKindKey = "review_evidence_kind";
inline constexpr std::string_view kProductionReceiptKey = "production_receipt";

inline constexpr std::string_view kReceiptInstanceRequired = "production_artifact_receipt_instance_required";
// Followed by ":" and the node id.
inline constexpr std::string_view kStageReviewKindInvalid = "production_stage_review_kind_invalid";
// Followed by ":" and the node id, then ": " and the writer's error.
inline constexpr std::string_view kStageReviewOutputInvalid = "production_stage_review_output_invalid";

struct ProductionNodeLineage {
  std::string node_id{};
  int64_t attempt = 0;
  std::string dispatch_id{}, harness_task_id{}, desktop_run_id{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ProductionNodeLineage;
    constexpr auto o = json::kOmitEmpty;
    return json::Fields(json::Field("node_id", &R::node_id), json::Field("attempt", &R::attempt),
                        json::Field("dispatch_id", &R::dispatch_id, o),
                        json::Field("harness_task_id", &R::harness_task_id, o),
                        json::Field("desktop_run_id", &R::desktop_run_id, o));
  }
};
BASE_JSON_RECORD_CODEC(ProductionNodeLineage);

struct ProductionStageReviewEvidence {
  std::string schema{}, review_kind{}, node_id{};
  int64_t attempt = 0;
  std::string outcome{}, output_content_hash{}, dispatch_id{}, harness_task_id{}, desktop_run_id{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ProductionStageReviewEvidence;
    constexpr auto o = json::kOmitEmpty;
    return json::Fields(json::Field("schema", &R::schema), json::Field("review_kind", &R::review_kind),
                        json::Field("node_id", &R::node_id), json::Field("attempt", &R::attempt),
                        json::Field("outcome", &R::outcome),
                        json::Field("output_content_hash", &R::output_content_hash),
                        json::Field("dispatch_id", &R::dispatch_id, o),
                        json::Field("harness_task_id", &R::harness_task_id, o),
                        json::Field("desktop_run_id", &R::desktop_run_id, o));
  }
};
BASE_JSON_RECORD_CODEC(ProductionStageReviewEvidence);

struct ProductionArtifactReceipt {
  std::string schema{}, instance_id{}, workflow_id{};
  int64_t workflow_version = 0;
  std::string workflow_content_hash{}, manifest_id{};
  int64_t manifest_revision = 0;
  std::string manifest_content_hash{}, method_snapshot_id{}, method_snapshot_hash{}, resolved_method_id{};
  int64_t resolved_method_version = 0;
  std::string provider_policy_hash{}, coordinator_owner{};
  int64_t coordinator_epoch = 0;
  std::string output_content_hash{};
  std::vector<std::string> output_artifact_refs{};
  std::vector<ProductionNodeLineage> node_lineage{};
  std::vector<ProductionStageReviewEvidence> stage_review_evidence{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ProductionArtifactReceipt;
    constexpr auto o = json::kOmitEmpty;
    return json::Fields(
        json::Field("schema", &R::schema), json::Field("instance_id", &R::instance_id),
        json::Field("workflow_id", &R::workflow_id), json::Field("workflow_version", &R::workflow_version),
        json::Field("workflow_content_hash", &R::workflow_content_hash),
        json::Field("manifest_id", &R::manifest_id), json::Field("manifest_revision", &R::manifest_revision),
        json::Field("manifest_content_hash", &R::manifest_content_hash),
        json::Field("method_snapshot_id", &R::method_snapshot_id, o),
        json::Field("method_snapshot_content_hash", &R::method_snapshot_hash, o),
        json::Field("resolved_method_id", &R::resolved_method_id, o),
        json::Field("resolved_method_version", &R::resolved_method_version, o),
        json::Field("provider_policy_hash", &R::provider_policy_hash),
        json::Field("coordinator_owner", &R::coordinator_owner),
        json::Field("coordinator_epoch", &R::coordinator_epoch),
        json::Field("output_content_hash", &R::output_content_hash),
        json::Field("output_artifact_refs", &R::output_artifact_refs, o),
        json::Field("node_lineage", &R::node_lineage),
        json::Field("stage_review_evidence", &R::stage_review_evidence, o));
  }
};
BASE_JSON_RECORD_CODEC(ProductionArtifactReceipt);

// Checks the context (its error unchanged), then the instance id, then builds the receipt
// from the final output and the latest run of every node. The context's video records are
// checked through `video`. A run's output is absent when empty (the node run record leaves
// an empty output out), so a review run with an empty output hashes "null".
[[nodiscard]] base::Result<ProductionArtifactReceipt> NewProductionArtifactReceiptForDefinition(
    ProductionRunContext context, std::string_view instance_id, const base::json::Object& output,
    const std::map<std::string, NodeRun>& latest_runs, Definition definition,
    const ProductionVideoContracts& video = UnavailableProductionVideoContracts());

// As above; without a definition no review evidence is collected.
[[nodiscard]] base::Result<ProductionArtifactReceipt> NewProductionArtifactReceipt(
    const ProductionRunContext& context, std::string_view instance_id, const base::json::Object& output,
    const std::map<std::string, NodeRun>& latest_runs, const Definition* definition,
    const ProductionVideoContracts& video);

// One entry per review node of the definition whose run succeeded, sorted by kind, then
// node id. A review kind other than the two known ones fails, whether or not the node ran.
[[nodiscard]] base::Result<std::vector<ProductionStageReviewEvidence>> ProductionStageReviewEvidenceOf(
    const Definition* definition, const std::map<std::string, NodeRun>& latest_runs);

// The trimmed non-blank strings under keys "artifact_ref" or "…_artifact_ref" at any depth,
// sorted, without repeats.
std::vector<std::string> CollectArtifactRefs(const base::json::Value& value);

}  // namespace workflow::runtimev1
