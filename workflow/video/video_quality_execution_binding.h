// Binding a deterministic quality gate node's input before dispatch: which published gate
// the node answers (from the run's method slice, or from the application's quality policy
// package when the run has none), its pinned thresholds, and only the reference values the
// gate publishes; thresholds or references the caller supplied are removed.
//   auto bound = workflow::BindVideoQualityGateExecutionInput(input, node, &slice, pins);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "workflow/definition.h"
#include "workflow/video/video_contract.h"
#include "workflow/video/video_production_method_snapshot.h"

namespace workflow {

inline constexpr std::string_view kVideoQualityPolicyPackageSchema =
    "tessiva.video_quality_policy_package.v1";

struct VideoQualityThresholdProfilePin {
  std::string profile_id{};
  int64_t version = 0;
  std::string content_hash{}, execution_config_hash{}, capability_code{}, analyzer_version{}, status{},
      enforcement{}, calibration_ref{};
  std::vector<std::string> known_limitations{};
  base::json::Nullable<std::map<std::string, double>> execution_thresholds{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoQualityThresholdProfilePin;
    return json::Fields(json::Field("profile_id", &R::profile_id), json::Field("version", &R::version),
                        json::Field("content_hash", &R::content_hash),
                        json::Field("execution_config_hash", &R::execution_config_hash),
                        json::Field("capability_code", &R::capability_code),
                        json::Field("analyzer_version", &R::analyzer_version),
                        json::Field("status", &R::status), json::Field("enforcement", &R::enforcement),
                        json::Field("calibration_ref", &R::calibration_ref, json::kOmitEmpty),
                        json::Field("known_limitations", &R::known_limitations, json::kOmitEmpty),
                        json::Field("execution_thresholds", &R::execution_thresholds))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoQualityThresholdProfilePin);

struct VideoQualityPolicyGate {
  VideoReviewGateDefinition gate{};
  VideoQualityThresholdProfilePin thresholds{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoQualityPolicyGate;
    return json::Fields(json::Field("gate", &R::gate), json::Field("thresholds", &R::thresholds))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoQualityPolicyGate);

struct VideoQualityPolicyPackage {
  std::string schema{}, package_id{};
  int64_t version = 0;
  std::string status{};
  VideoList<VideoQualityPolicyGate> gates{};
  std::string content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoQualityPolicyPackage;
    return json::Fields(json::Field("schema", &R::schema), json::Field("package_id", &R::package_id),
                        json::Field("version", &R::version), json::Field("status", &R::status),
                        json::Field("gates", &R::gates), json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoQualityPolicyPackage);

// "sha256:" of {"profile_ref":<id>,"thresholds":{<metric>:"<%.15g>"...}}; a threshold that
// is not finite cannot be pinned and fails with "video_quality_threshold_not_finite".
[[nodiscard]] base::Result<std::string> VideoQualityExecutionConfigHash(
    std::string_view profile_id, const std::map<std::string, double>& thresholds);

// The standard seal with the gates by code (ties on each gate's own bytes).
[[nodiscard]] base::Result<VideoQualityPolicyPackage> SealVideoQualityPolicyPackage(
    const VideoQualityPolicyPackage& package);
[[nodiscard]] base::Status ValidateVideoQualityPolicyPackage(const VideoQualityPolicyPackage& package);
// The gate whose code equals the trimmed code, in a package that validates.
[[nodiscard]] base::Result<VideoQualityPolicyGate> VideoQualityPolicyGateByCode(
    std::string_view code, const VideoQualityPolicyPackage& package);

// The pins of a production run against the run binding's set hash: each pin well formed
// with its execution config hash, and "sha256:" of the record JSON of the pins by profile id
// (an empty list written null) equal to expected_set_hash.
[[nodiscard]] base::Status ValidateVideoQualityThresholdProfilePins(
    const std::vector<VideoQualityThresholdProfilePin>& pins, std::string_view expected_set_hash);
// The set hash itself (pins by profile id, ties on their bytes).
[[nodiscard]] base::Result<std::string> VideoQualityThresholdProfilePinSetHash(
    std::vector<VideoQualityThresholdProfilePin> pins);
// Every deterministic gate of the method names a pin of its capability (a hard gate a
// validated hard one), and every pin is named by such a gate.
[[nodiscard]] base::Status ValidateVideoMethodThresholdProfilePins(
    const std::vector<VideoQualityThresholdProfilePin>& pins, const VideoProductionMethodSnapshot& method);

// A list of texts, the text items of a mixed list, or one text; trimmed, blanks and
// repeats dropped, first occurrence kept.
std::vector<std::string> VideoQualityNodeGateCodes(const base::json::Value* value);

// The bound dispatch arguments (a new object; input is not changed). method may be null
// (then the node's application policy package decides).
[[nodiscard]] base::Result<base::json::Object> BindVideoQualityGateExecutionInput(
    const base::json::Object& input, const Node& node, const VideoProductionMethodSlice* method,
    const std::vector<VideoQualityThresholdProfilePin>& pins);

}  // namespace workflow
