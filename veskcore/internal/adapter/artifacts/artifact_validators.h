// Checks of the two video results that name their output files by role (temporal sample
// selections and transition boundary samples) before they are published, and the list of
// published cloud references by role that publication writes under
// "_artifact_publications". No roles and no error: the check does not apply.
//   auto roles = validateTemporalSamplerLocalPublicationInput(result, root, origins);
//   if (!roles) return base::Fail(roles.error());
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "veskcore/internal/adapter/core/services.h"

namespace veskcore::adapter {

inline constexpr std::string_view kArtifactPublicationsKey = "_artifact_publications";
inline constexpr std::string_view kTemporalSamplerResultSchema =
    "tessiva.video_media_temporal_samples_provider_result.v4";
inline constexpr std::string_view kTransitionBoundaryResultSchema =
    "tessiva.video_transition_boundary_provider_result.v1";
inline constexpr std::string_view kTransitionBoundaryP16ResultSchema =
    "tessiva.video_transition_boundary_p16_provider_result.v1";

inline constexpr std::string_view kErrPublicationFieldForbidden = "core_artifact_publication_field_forbidden";
inline constexpr std::string_view kErrTemporalSamplerInputInvalid =
    "temporal_sampler_publication_input_invalid";
inline constexpr std::string_view kErrTemporalSamplerLocalOutputRequired =
    "temporal_sampler_publication_local_output_required";
inline constexpr std::string_view kErrTemporalSamplerLocalOutputInvalid =
    "temporal_sampler_publication_local_output_invalid";
inline constexpr std::string_view kErrTemporalSamplerCloudRefRequired =
    "temporal_sampler_publication_cloud_ref_required";
inline constexpr std::string_view kErrTransitionBoundaryInputInvalid =
    "transition_boundary_publication_input_invalid";
inline constexpr std::string_view kErrTransitionBoundaryLocalOutputInvalid =
    "transition_boundary_publication_local_output_invalid";
inline constexpr std::string_view kErrTransitionBoundaryCloudRefRequired =
    "transition_boundary_publication_cloud_ref_required";

struct temporalSamplerPublicationRoleV106 {
  std::string ResultRole;
  long long Ordinal = 0;
  bool Contact = false;
};

struct transitionBoundaryPublicationRoleV1 {
  std::string Side;  // "from" or "to"
  std::string ResultRole;
  long long Ordinal = 0;
};

// root: the runtime root ("/abs/runtime/"); origins: the hydration's origins map.
[[nodiscard]] base::Result<std::vector<temporalSamplerPublicationRoleV106>>
validateTemporalSamplerLocalPublicationInput(const base::json::Object& result, std::string_view root,
                                             const ArtifactOrigins& origins);
[[nodiscard]] base::Result<std::vector<transitionBoundaryPublicationRoleV1>>
validateTransitionBoundaryLocalPublicationInput(const base::json::Object& result, std::string_view root,
                                                const ArtifactOrigins& origins);
// One output path: absolute, inside the runtime directory (also once links are resolved),
// not a downloaded input, not used before in this result, an existing non-empty file.
[[nodiscard]] base::Status validateTemporalSamplerLocalOutputPath(std::string_view value,
                                                                  std::string_view root,
                                                                  const ArtifactOrigins& origins,
                                                                  std::set<std::string>& used);

// The entries {result_role, artifact_ref} of the published result, in role order.
[[nodiscard]] base::Result<base::json::Array> temporalSamplerPublishedArtifactRefs(
    const base::json::Object& published, const std::vector<temporalSamplerPublicationRoleV106>& roles);
[[nodiscard]] base::Result<base::json::Array> transitionBoundaryPublishedArtifactRefs(
    const base::json::Object& published, const std::vector<transitionBoundaryPublicationRoleV1>& roles);

}  // namespace veskcore::adapter
