// Twelve frames sampled uniformly from a source video, each stored as an artifact, with
// the contact sheet that lays them out and the receipt of the analyzer run. Sealed; the
// seal orders the samples by time.
//   auto sealed = workflow::SealVideoSourceTemporalSampleSet(set);
//   auto st = workflow::ValidateVideoSourceTemporalSampleSet(*sealed);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"
#include "workflow/video/video_contract.h"

namespace workflow {

inline constexpr std::string_view kVideoSourceTemporalSampleSetSchema =
    "tessiva.video_source_temporal_sample_set.v1";
// The one sampling policy that validation accepts.
inline constexpr std::string_view kVideoUniformTwelveFrameSampling = "uniform_twelve_frame_contact_sheet";
// An exact count, not a minimum: sets of 11 or 13 samples are rejected.
inline constexpr size_t kVideoTemporalSampleCount = 12;

// Facts about the source video that the samples are checked against: timestamps against the
// duration, frame sizes against width and height.
struct VideoSourceMediaFacts {
  // Exclusive upper bound for sample timestamps; must be above zero.
  int64_t duration_ms = 0;
  int64_t width = 0, height = 0;
  // Must be above zero, as must frame_count; NaN fails that comparison too.
  double average_fps = 0;
  int64_t frame_count = 0;
  bool has_audio = false;
  // video_codec must not be blank. An empty audio_codec is left out of the JSON.
  std::string video_codec{}, audio_codec{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoSourceMediaFacts;
    return json::Fields(json::Field("duration_ms", &R::duration_ms), json::Field("width", &R::width),
                        json::Field("height", &R::height), json::Field("average_fps", &R::average_fps),
                        json::Field("frame_count", &R::frame_count), json::Field("has_audio", &R::has_audio),
                        json::Field("video_codec", &R::video_codec),
                        json::Field("audio_codec", &R::audio_codec, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoSourceMediaFacts);

// One frame of the set. Its place in the list follows timestamp_ms, which must rise strictly from
// sample to sample.
struct VideoSourceTemporalSample {
  // Must be unique within the set; it is also appended to the error code when the sample is
  // rejected.
  std::string sample_id{};
  // Milliseconds from 0 up to, but not including, the duration.
  int64_t timestamp_ms = 0;
  // content_hash belongs to the sample and must have the SHA-256 ref form; the set has its own.
  std::string artifact_ref{}, content_hash{};
  // Both must equal the size in the media facts, so a scaled-down frame is rejected: 960x540 fails
  // for a 1920x1080 source.
  int64_t frame_width = 0, frame_height = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoSourceTemporalSample;
    return json::Fields(
               json::Field("sample_id", &R::sample_id), json::Field("timestamp_ms", &R::timestamp_ms),
               json::Field("artifact_ref", &R::artifact_ref), json::Field("content_hash", &R::content_hash),
               json::Field("frame_width", &R::frame_width), json::Field("frame_height", &R::frame_height))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoSourceTemporalSample);

// The unit that is sealed and validated as a whole, with the samples and media facts inside it.
struct VideoSourceTemporalSampleSet {
  std::string schema{}, source_artifact_ref{}, source_content_hash{}, sampling_policy{};
  VideoSourceMediaFacts media_facts{};
  // Sealing sorts these in its copy; validation reads them as they stand.
  VideoList<VideoSourceTemporalSample> samples{};
  std::string contact_sheet_artifact_ref{}, contact_sheet_content_hash{};
  // The sheet's size need only be positive; it isn't compared with the frame size.
  int64_t contact_sheet_width = 0, contact_sheet_height = 0;
  // content_hash is the seal over the set; the analyzer receipt carries a hash of its own.
  std::string analyzer_receipt_ref{}, analyzer_receipt_content_hash{}, content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoSourceTemporalSampleSet;
    return json::Fields(json::Field("schema", &R::schema),
                        json::Field("source_artifact_ref", &R::source_artifact_ref),
                        json::Field("source_content_hash", &R::source_content_hash),
                        json::Field("sampling_policy", &R::sampling_policy),
                        json::Field("media_facts", &R::media_facts), json::Field("samples", &R::samples),
                        json::Field("contact_sheet_artifact_ref", &R::contact_sheet_artifact_ref),
                        json::Field("contact_sheet_content_hash", &R::contact_sheet_content_hash),
                        json::Field("contact_sheet_width", &R::contact_sheet_width),
                        json::Field("contact_sheet_height", &R::contact_sheet_height),
                        json::Field("analyzer_receipt_ref", &R::analyzer_receipt_ref),
                        json::Field("analyzer_receipt_content_hash", &R::analyzer_receipt_content_hash),
                        json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoSourceTemporalSampleSet);

// Samples by timestamp, then by sample id (ties on the sample's own bytes).
void CanonicalizeVideoSourceTemporalSampleSet(VideoSourceTemporalSampleSet& set);
// The sealed copy; the given record is unchanged.
[[nodiscard]] base::Result<VideoSourceTemporalSampleSet> SealVideoSourceTemporalSampleSet(
    const VideoSourceTemporalSampleSet& set);
// Envelope, samples in list order (timestamps strictly rising), then the seal.
[[nodiscard]] base::Status ValidateVideoSourceTemporalSampleSet(const VideoSourceTemporalSampleSet& set);

}  // namespace workflow
