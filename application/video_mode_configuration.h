// Per-mode answers inside a video creation request: the user's decisions on a creation
// mode's preparation questions and the request sources bound to them. The list has a
// reader of its own that refuses incomplete entries while the request is decoded; its
// failures keep their codes through the request decoder (IsVideoModeConfigurationError).
//   auto st = application::ValidateVideoCreationModeConfigurations(request);
//   if (!st && application::IsVideoModeConfigurationError(st.error())) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"

namespace application {

struct VideoCreationRequest;

struct VideoCreationModeDecision {
  std::string code;
  std::string state;  // "specified", "unspecified" or "delegate"
  std::string value;
  static constexpr auto JsonFields() {
    using R = VideoCreationModeDecision;
    namespace j = base::json;
    return j::Fields(j::Field("code", &R::code), j::Field("state", &R::state), j::Field("value", &R::value))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreationModeDecision);

struct VideoCreationModeResourceBinding {
  std::string decision_code;
  std::vector<std::string> artifact_refs;
  static constexpr auto JsonFields() {
    using R = VideoCreationModeResourceBinding;
    namespace j = base::json;
    return j::Fields(j::Field("decision_code", &R::decision_code),
                     j::Field("artifact_refs", &R::artifact_refs))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreationModeResourceBinding);

struct VideoCreationModeConfiguration {
  std::string mode_code;
  // Absent only in a record built in memory; the reader always fills both.
  std::optional<std::vector<VideoCreationModeDecision>> decisions;
  std::optional<std::vector<VideoCreationModeResourceBinding>> resources;
  static constexpr auto JsonFields() {
    using R = VideoCreationModeConfiguration;
    namespace j = base::json;
    return j::Fields(j::Field("mode_code", &R::mode_code), j::Field("decisions", &R::decisions),
                     j::Field("resources", &R::resources))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreationModeConfiguration);

// The list of a request's "mode_configurations" member.
struct VideoCreationModeConfigurations {
  std::vector<VideoCreationModeConfiguration> items;
  bool empty() const { return items.empty(); }
  size_t size() const { return items.size(); }
};

inline constexpr std::string_view kVideoModeConfigurationsInvalid = "video_mode_configurations_invalid";
inline constexpr std::string_view kVideoModeConfigurationFieldsRequired =
    "video_mode_configuration_fields_required";

// True when the error is one of this list's own codes.
bool IsVideoModeConfigurationError(const base::Error& error);

// Reads the raw JSON text of a "mode_configurations" member (null is refused).
[[nodiscard]] base::Result<VideoCreationModeConfigurations> ReadVideoCreationModeConfigurations(
    std::string_view raw_json);
// As above, from a value already read.
[[nodiscard]] base::Result<VideoCreationModeConfigurations> VideoCreationModeConfigurationsFromValue(
    const base::json::Value& value);

// The rules run once the request's sources have passed.
[[nodiscard]] base::Status ValidateVideoCreationModeConfigurations(const VideoCreationRequest& request);

}  // namespace application

namespace base::json {
// Written as a plain array; read through VideoCreationModeConfigurationsFromValue.
template <>
struct Codec<application::VideoCreationModeConfigurations> {
  static constexpr bool kContainer = true;
  static bool IsEmpty(const application::VideoCreationModeConfigurations& v) { return v.empty(); }
  static Status Encode(std::string& out, const application::VideoCreationModeConfigurations& v) {
    return Codec<std::vector<application::VideoCreationModeConfiguration>>::Encode(out, v.items);
  }
  static Status Decode(const Value& in, application::VideoCreationModeConfigurations& out, DecodeContext&) {
    auto r = application::VideoCreationModeConfigurationsFromValue(in);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
  }
};
}  // namespace base::json
