// The production method resolved for one run (method, version, modules, stage blueprint,
// strategy decisions, gates, soft review points, limitations), sealed; the slice a node
// naming a method stage receives; the review gate definitions with their execution
// parameters; and the check that a workflow covers every stage of the method.
//   auto st = workflow::ValidateVideoProductionMethodSnapshot(snapshot);
//   auto slice = workflow::SliceVideoProductionMethod(snapshot, "storyboard");
//   auto cov = workflow::ValidateProductionMethodWorkflowCoverage(definition, snapshot);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/timestamp.h"
#include "workflow/definition.h"
#include "workflow/video/video_contract.h"

namespace workflow {

inline constexpr std::string_view kVideoProductionMethodSnapshotSchema =
    "tessiva.video_production_method_snapshot.v1";
inline constexpr std::string_view kVideoProductionMethodSliceSchema =
    "tessiva.video_production_method_slice.v1";

struct VideoReviewGateDefinition {
  std::string gate_code{}, gate_level{}, executor_class{}, capability_code{}, metric_code{},
      threshold_profile_ref{}, evidence_schema_ref{}, blocking_policy{}, not_applicable_policy{};
  std::vector<std::string> required_upstream_evidence{};
  base::json::Object execution_parameters{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoReviewGateDefinition;
    constexpr auto omit = json::kOmitEmpty;
    return json::Fields(json::Field("gate_code", &R::gate_code), json::Field("gate_level", &R::gate_level),
                        json::Field("executor_class", &R::executor_class),
                        json::Field("capability_code", &R::capability_code),
                        json::Field("metric_code", &R::metric_code, omit),
                        json::Field("threshold_profile_ref", &R::threshold_profile_ref, omit),
                        json::Field("evidence_schema_ref", &R::evidence_schema_ref),
                        json::Field("blocking_policy", &R::blocking_policy),
                        json::Field("not_applicable_policy", &R::not_applicable_policy),
                        json::Field("required_upstream_evidence", &R::required_upstream_evidence, omit),
                        json::Field("execution_parameters", &R::execution_parameters, omit))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoReviewGateDefinition);

struct VideoProductionMethodSnapshot {
  std::string schema{}, method_snapshot_id{}, content_hash{}, status{}, resolved_method_id{};
  int64_t resolved_method_version = 0;
  VideoStrings resolved_module_refs{};
  std::map<std::string, std::string> authority_assignment{};
  VideoStrings stage_blueprint{};
  std::vector<std::string> strategy_decisions{}, hard_gates{};
  std::vector<VideoReviewGateDefinition> review_gates{};
  std::vector<std::string> soft_review{}, known_limitations{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoProductionMethodSnapshot;
    constexpr auto omit = json::kOmitEmpty;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("method_snapshot_id", &R::method_snapshot_id),
               json::Field("content_hash", &R::content_hash, omit), json::Field("status", &R::status),
               json::Field("resolved_method_id", &R::resolved_method_id),
               json::Field("resolved_method_version", &R::resolved_method_version),
               json::Field("resolved_module_refs", &R::resolved_module_refs),
               json::Field("authority_assignment", &R::authority_assignment, omit),
               json::Field("stage_blueprint", &R::stage_blueprint),
               json::Field("strategy_decisions", &R::strategy_decisions, omit),
               json::Field("hard_gates", &R::hard_gates, omit),
               json::Field("review_gates", &R::review_gates, omit),
               json::Field("soft_review", &R::soft_review, omit),
               json::Field("known_limitations", &R::known_limitations, omit),
               json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoProductionMethodSnapshot);

struct VideoProductionMethodSlice {
  std::string schema{}, method_snapshot_id{}, method_snapshot_hash{}, resolved_method_id{};
  int64_t resolved_method_version = 0;
  std::string method_stage_code{};
  std::vector<std::string> strategy_decisions{}, hard_gates{};
  std::vector<VideoReviewGateDefinition> review_gates{};
  std::vector<std::string> soft_review{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoProductionMethodSlice;
    constexpr auto omit = json::kOmitEmpty;
    return json::Fields(json::Field("schema", &R::schema),
                        json::Field("method_snapshot_id", &R::method_snapshot_id),
                        json::Field("method_snapshot_hash", &R::method_snapshot_hash),
                        json::Field("resolved_method_id", &R::resolved_method_id),
                        json::Field("resolved_method_version", &R::resolved_method_version),
                        json::Field("method_stage_code", &R::method_stage_code),
                        json::Field("strategy_decisions", &R::strategy_decisions, omit),
                        json::Field("hard_gates", &R::hard_gates, omit),
                        json::Field("review_gates", &R::review_gates, omit),
                        json::Field("soft_review", &R::soft_review, omit))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoProductionMethodSlice);

// Gates by code (ties on each gate's own bytes); no other list moves.
[[nodiscard]] base::Result<VideoProductionMethodSnapshot> SealVideoProductionMethodSnapshot(
    const VideoProductionMethodSnapshot& snapshot);
[[nodiscard]] base::Status ValidateVideoProductionMethodSnapshot(
    const VideoProductionMethodSnapshot& snapshot);
// The slice for a (trimmed) blueprint stage; the snapshot is validated first.
[[nodiscard]] base::Result<VideoProductionMethodSlice> SliceVideoProductionMethod(
    const VideoProductionMethodSnapshot& snapshot, std::string_view stage_code);

[[nodiscard]] base::Status ValidateVideoReviewGateDefinition(const VideoReviewGateDefinition& gate);
// The execution-parameter part of the gate check: deterministic executors only, keys the
// capability allows, no null values, no routing keys.
[[nodiscard]] base::Status ValidateVideoReviewExecutionParameters(const VideoReviewGateDefinition& gate);

// Every "method_stage_code" a node's config names is a blueprint stage, and every stage is
// named by some node.
[[nodiscard]] base::Status ValidateProductionMethodWorkflowCoverage(
    const Definition& definition, const VideoProductionMethodSnapshot& snapshot);

}  // namespace workflow
