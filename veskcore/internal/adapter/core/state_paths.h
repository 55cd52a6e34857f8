// Where the per-identity state files of the dispatch server live under the runtime
// directory, and the rule that turns an identity value into a safe path segment.
// NewServer opens its stores at these paths.
//   workflowV1StatePath(cfg);                       // R/data/workflow_v1/acme/u_1.json
//   cleanWorkflowRuntimePathSegment(" a/b ", "unbound");  // "a_b"
#pragma once

#include <string>
#include <string_view>

#include "veskcore/internal/adapter/core/config.h"

namespace veskcore::adapter {

inline constexpr std::string_view kUnboundSegment = "unbound";

// The trimmed value (fallback when blank) with every character other than ASCII
// letters, digits, "-", "." and "_" replaced by one "_" (a multi-byte character and each
// invalid byte become one "_"). A segment of only dots ("." or "..") has its dots
// replaced too, so a segment never leaves its folder.
std::string cleanWorkflowRuntimePathSegment(std::string_view value, std::string_view fallback);

// RuntimeDir/data/workflow_v1/<enterprise>/<user>.json
std::string workflowV1StatePath(const Config& cfg);
// RuntimeDir/data/workflow_v1/real_joint_acceptance/<enterprise>/<instance>/<user>.ndjson
std::string workflowRealJointAcceptanceStatePath(const Config& cfg);
// (RuntimeDir trimmed, ".runtime" when blank)/data/video_production_parent/<enterprise>/<user>.json
std::string videoParentStatePath(const Config& cfg);
// RuntimeDir/data/workflow_snapshots/<enterprise>/<user>.json
std::string workflowSnapshotStatePath(const Config& cfg);

}  // namespace veskcore::adapter
