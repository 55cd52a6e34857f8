// The video contract checks a production run context relies on, over the JSON objects the
// context holds: each object is read as its record (unknown keys ignored) and checked by
// that record's own validator, whose error comes back unchanged.
//   auto st = workflow::ValidateProductionRunContext(ctx, workflow::VideoProductionContracts());
#pragma once

#include "workflow/video/production_run_context.h"

namespace workflow {

// Ours: a nested object that does not read as its record.
inline constexpr std::string_view kVideoMethodSnapshotDecodeFailed =
    "video_production_method_snapshot_decode_failed";
inline constexpr std::string_view kVideoRequirementPlanDecodeFailed =
    "video_capability_requirement_plan_decode_failed";
inline constexpr std::string_view kVideoCompatibilityProfileDecodeFailed =
    "video_workflow_compatibility_profile_decode_failed";
inline constexpr std::string_view kVideoCompatibilityReceiptDecodeFailed =
    "video_workflow_compatibility_receipt_decode_failed";
inline constexpr std::string_view kVideoThresholdPinDecodeFailed =
    "video_quality_threshold_profile_pin_invalid";

// The process-wide checks of this package; stateless, usable from any thread.
const ProductionVideoContracts& VideoProductionContracts();

}  // namespace workflow
