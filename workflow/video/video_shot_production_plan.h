// The shot production plan derived from a frozen shot production context: one execution
// manifest per storyboard shot (each proved to be exactly the shot it realises, bound to
// the same hashes), the assembly of the finished video and, from v2, the performance
// choreography; and the validation report that records the plan passed. Also the check
// of the storyboard validation report the context carries.
//   auto st = workflow::ValidateVideoShotProductionPlan(plan, context);   // sorts nested lists
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "workflow/video/video_performance_choreography.h"
#include "workflow/video/video_shot_execution_manifest.h"

namespace workflow {

inline constexpr std::string_view kVideoShotProductionPlanSchemaV1 = "tessiva.video_shot_production_plan.v1";
inline constexpr std::string_view kVideoShotProductionPlanSchemaV2 = "tessiva.video_shot_production_plan.v2";
inline constexpr std::string_view kVideoShotProductionValidationReportSchema =
    "tessiva.video_shot_production_validation_report.v1";

struct VideoShotAssemblyPlan {
  VideoStrings shot_ids{};
  double total_duration_seconds = 0;
  std::string aspect_ratio{}, continuity_strategy{}, audio_policy{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotAssemblyPlan;
    return json::Fields(json::Field("shot_ids", &R::shot_ids),
                        json::Field("total_duration_seconds", &R::total_duration_seconds),
                        json::Field("aspect_ratio", &R::aspect_ratio),
                        json::Field("continuity_strategy", &R::continuity_strategy),
                        json::Field("audio_policy", &R::audio_policy))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoShotAssemblyPlan);

struct VideoShotProductionPlan {
  std::string schema{}, production_plan_id{}, production_context_id{}, production_context_content_hash{},
      storyboard_plan_id{}, storyboard_plan_content_hash{};
  std::optional<VideoPerformanceChoreographyPlan> performance_choreography{};
  VideoList<VideoShotExecutionManifest> shot_manifests{};
  VideoShotAssemblyPlan assembly{};
  std::string status{}, content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotProductionPlan;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("production_plan_id", &R::production_plan_id),
               json::Field("production_context_id", &R::production_context_id),
               json::Field("production_context_content_hash", &R::production_context_content_hash),
               json::Field("storyboard_plan_id", &R::storyboard_plan_id),
               json::Field("storyboard_plan_content_hash", &R::storyboard_plan_content_hash),
               json::Field("performance_choreography", &R::performance_choreography, json::kOmitEmpty),
               json::Field("shot_manifests", &R::shot_manifests), json::Field("assembly", &R::assembly),
               json::Field("status", &R::status), json::Field("content_hash", &R::content_hash),
               json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoShotProductionPlan);

struct VideoShotProductionValidationIssue {
  std::string code{};
  std::vector<std::string> paths{};
  std::vector<int64_t> shot_orders{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotProductionValidationIssue;
    return json::Fields(json::Field("code", &R::code), json::Field("paths", &R::paths, json::kOmitEmpty),
                        json::Field("shot_orders", &R::shot_orders, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoShotProductionValidationIssue);

struct VideoShotProductionValidationReport {
  std::string schema{}, production_plan_id{}, production_context_content_hash{};
  bool passed = false;
  std::vector<VideoShotProductionValidationIssue> issues{};
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotProductionValidationReport;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("production_plan_id", &R::production_plan_id),
               json::Field("production_context_content_hash", &R::production_context_content_hash),
               json::Field("passed", &R::passed), json::Field("issues", &R::issues, json::kOmitEmpty),
               json::Field("content_hash", &R::content_hash), json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoShotProductionValidationReport);

// A passing report of exactly this plan and planning context, then its seal.
[[nodiscard]] base::Status ValidateVideoStoryboardValidationReport(
    const VideoStoryboardValidationReport& report, const VideoStoryboardPlan& plan,
    const VideoStoryboardPlanningContext& context);
// The whole context check: identity, the storyboard plan against its planning context
// (which sorts the plan's lists in place), the storyboard validation report, the seal.
[[nodiscard]] base::Status CheckVideoShotProductionContext(VideoShotProductionContext& context);

// Every manifest resealed in place of the given one, then the plan's own seal.
[[nodiscard]] base::Result<VideoShotProductionPlan> SealVideoShotProductionPlan(
    const VideoShotProductionPlan& plan);
// The context first, then the plan shot by shot; leaves nested lists in canonical order.
[[nodiscard]] base::Status ValidateVideoShotProductionPlan(VideoShotProductionPlan& plan,
                                                           VideoShotProductionContext& context);

// Issues by code (ties on each issue's own bytes); the caller's report is not changed.
[[nodiscard]] base::Result<VideoShotProductionValidationReport> SealVideoShotProductionValidationReport(
    const VideoShotProductionValidationReport& report);
[[nodiscard]] base::Status ValidateVideoShotProductionValidationReport(
    const VideoShotProductionValidationReport& report, const VideoShotProductionPlan& plan,
    const VideoShotProductionContext& context);

}  // namespace workflow
