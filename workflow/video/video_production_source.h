// One source a video production may draw on, as the production request lists it, with
// the stretch of it to use. Read by the request check, the material recipe check, the
// source-mode preference and selection and the focus records.
//   for (const auto& s : workflow::Items(request.sources)) index[s.artifact_ref] = &s;
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "workflow/video/video_contract.h"

namespace workflow {

struct VideoSourceRange {
  double start_seconds = 0;
  double end_seconds = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoSourceRange;
    return json::Fields(json::Field("start_seconds", &R::start_seconds),
                        json::Field("end_seconds", &R::end_seconds))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoSourceRange);

struct VideoProductionSourceUse {
  std::string artifact_ref{}, content_hash{}, media_type{}, role{};
  std::vector<std::string> subject_refs{}, authority_scope{};
  std::optional<VideoSourceRange> time_range{};
  std::string storage_scope{}, cloud_model_policy{}, authorization_ref{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoProductionSourceUse;
    return json::Fields(json::Field("artifact_ref", &R::artifact_ref),
                        json::Field("content_hash", &R::content_hash),
                        json::Field("media_type", &R::media_type), json::Field("role", &R::role),
                        json::Field("subject_refs", &R::subject_refs, json::kOmitEmpty),
                        json::Field("authority_scope", &R::authority_scope, json::kOmitEmpty),
                        json::Field("time_range", &R::time_range, json::kOmitEmpty),
                        json::Field("storage_scope", &R::storage_scope),
                        json::Field("cloud_model_policy", &R::cloud_model_policy),
                        json::Field("authorization_ref", &R::authorization_ref))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoProductionSourceUse);

using VideoProductionSources = VideoList<VideoProductionSourceUse>;

}  // namespace workflow
