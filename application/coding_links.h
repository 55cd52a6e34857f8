// Cross-references between the coding agent's planning artifacts: features, stories,
// requirements, acceptance items, phases and tasks must name each other soundly, and an
// artifact is ready when the next stage can build on it. The coding agent calls this
// after the schema check of each new planning artifact; traceability calls it for the
// stored task plan.
//   auto ready = application::ValidateCodingArtifactLinks(kind, content, stored_spec, stored_plan);
//   if (!ready) return ready.error();   // "coding_artifact_acceptance_uncovered", ...
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json/value.h"

namespace application {

inline constexpr std::string_view kCodingArtifactDuplicateOrInvalidID =
    "coding_artifact_duplicate_or_invalid_id";
inline constexpr std::string_view kCodingArtifactDependencyCycle = "coding_artifact_dependency_cycle";
inline constexpr std::string_view kCodingArtifactReferenceRequired = "coding_artifact_reference_required";
inline constexpr std::string_view kCodingArtifactReferenceInvalid = "coding_artifact_reference_invalid";
inline constexpr std::string_view kCodingArtifactFeatureReferenceInvalid =
    "coding_artifact_feature_reference_invalid";
inline constexpr std::string_view kCodingArtifactStoryAcceptanceMissing =
    "coding_artifact_story_acceptance_missing";
inline constexpr std::string_view kCodingArtifactAcceptanceIDInvalid =
    "coding_artifact_acceptance_id_invalid";
inline constexpr std::string_view kCodingArtifactStoryRequirementMissing =
    "coding_artifact_story_requirement_missing";
inline constexpr std::string_view kCodingArtifactFeatureStoryMissing =
    "coding_artifact_feature_story_missing";
inline constexpr std::string_view kCodingArtifactSpecNotReady = "coding_artifact_spec_not_ready";
inline constexpr std::string_view kCodingArtifactSchemaUnsupported = "coding_artifact_schema_unsupported";
inline constexpr std::string_view kCodingArtifactPlanNotReady = "coding_artifact_plan_not_ready";
inline constexpr std::string_view kCodingArtifactTasksMissing = "coding_artifact_tasks_missing";
inline constexpr std::string_view kCodingArtifactFeatureDependencyNotPreserved =
    "coding_artifact_feature_dependency_not_preserved";
inline constexpr std::string_view kCodingArtifactPhaseReferenceInvalid =
    "coding_artifact_phase_reference_invalid";
inline constexpr std::string_view kCodingArtifactTaskStoryRequirementMismatch =
    "coding_artifact_task_story_requirement_mismatch";
inline constexpr std::string_view kCodingArtifactTaskAcceptanceStoryMismatch =
    "coding_artifact_task_acceptance_story_mismatch";
inline constexpr std::string_view kCodingArtifactAcceptanceUncovered = "coding_artifact_acceptance_uncovered";
inline constexpr std::string_view kCodingArtifactRequirementUncovered =
    "coding_artifact_requirement_uncovered";
inline constexpr std::string_view kCodingArtifactVerificationMismatch =
    "coding_artifact_verification_mismatch";
inline constexpr std::string_view kCodingArtifactVerificationMissing = "coding_artifact_verification_missing";
inline constexpr std::string_view kCodingArtifactFollowupInvalid = "coding_artifact_followup_invalid";
inline constexpr std::string_view kCodingArtifactFollowupMissing = "coding_artifact_followup_missing";

// Checks the links of the artifact of kind `kind` whose content is given, against the
// stored specification and plan (a specification under check is read alone; a plan
// under check replaces the stored plan). Returns whether the artifact is ready, or the
// first failing code. Members of the wrong JSON type read as empty; identifiers and
// references are compared trimmed.
[[nodiscard]] base::Result<bool> ValidateCodingArtifactLinks(std::string_view kind,
                                                             const base::json::Object& content,
                                                             const base::json::Object& stored_spec,
                                                             const base::json::Object& stored_plan);

}  // namespace application
