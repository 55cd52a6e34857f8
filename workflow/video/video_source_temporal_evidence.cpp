/*
 * Orders, seals and validates a set of twelve frame samples taken from one video. Validation runs
 * from the outside in: the fields of the set, then each sample against the media facts, then the
 * content hash, under the same rule as sealing. Samples are checked in the order they are stored,
 * so a set that isn't sorted by time fails before its hash is looked at.
 */
#include "workflow/video/video_source_temporal_evidence.h"

#include <set>
#include <string>
#include <tuple>

#include "base/text.h"

namespace workflow {
namespace {

const ContentHashRule<VideoSourceTemporalSampleSet> kSampleSetHash{
    .hash = [](VideoSourceTemporalSampleSet& s) -> std::string& { return s.content_hash; },
    .canonicalize = CanonicalizeVideoSourceTemporalSampleSet};

// Samples are only counted here. The loop in the validator relies on the duration, width and
// height being positive by then.
bool Envelope(const VideoSourceTemporalSampleSet& s) {
  const VideoSourceMediaFacts& m = s.media_facts;
  return s.schema == kVideoSourceTemporalSampleSetSchema && !base::IsBlank(s.source_artifact_ref) &&
         ValidSHA256Ref(s.source_content_hash) && s.sampling_policy == kVideoUniformTwelveFrameSampling &&
         m.duration_ms > 0 && m.width > 0 && m.height > 0 && m.average_fps > 0 && m.frame_count > 0 &&
         !base::IsBlank(m.video_codec) && Items(s.samples).size() == kVideoTemporalSampleCount &&
         !base::IsBlank(s.contact_sheet_artifact_ref) && ValidSHA256Ref(s.contact_sheet_content_hash) &&
         s.contact_sheet_width > 0 && s.contact_sheet_height > 0 && !base::IsBlank(s.analyzer_receipt_ref) &&
         ValidSHA256Ref(s.analyzer_receipt_content_hash) && ValidSHA256Ref(s.content_hash);
}

}  // namespace

void CanonicalizeVideoSourceTemporalSampleSet(VideoSourceTemporalSampleSet& s) {
  SortVideoRecords(s.samples,
                   [](const VideoSourceTemporalSample& x) { return std::tie(x.timestamp_ms, x.sample_id); });
}

base::Result<VideoSourceTemporalSampleSet> SealVideoSourceTemporalSampleSet(
    const VideoSourceTemporalSampleSet& s) {
  return SealContentHash(s, kSampleSetHash);
}

base::Status ValidateVideoSourceTemporalSampleSet(const VideoSourceTemporalSampleSet& s) {
  if (!Envelope(s)) return base::Fail("video_source_temporal_sample_set_invalid");
  std::set<std::string, std::less<>> ids;
  // Starts below the lowest allowed timestamp, so a first sample at 0 passes.
  int64_t previous = -1;
  for (const VideoSourceTemporalSample& x : Items(s.samples)) {
    // With a duration of 6000 ms, 5999 is the last timestamp allowed. Two samples at 500 fail,
    // since the second isn't greater than the first.
    const bool ok = ValidVideoProductionID(x.sample_id) && !ids.contains(x.sample_id) &&
                    x.timestamp_ms >= 0 && x.timestamp_ms < s.media_facts.duration_ms &&
                    x.timestamp_ms > previous && !base::IsBlank(x.artifact_ref) &&
                    ValidSHA256Ref(x.content_hash) && x.frame_width == s.media_facts.width &&
                    x.frame_height == s.media_facts.height;
    if (!ok) return base::Fail("video_source_temporal_sample_invalid:" + x.sample_id);
    ids.insert(x.sample_id);
    previous = x.timestamp_ms;
  }
  return VerifyContentHash(s, kSampleSetHash, {.mismatch = "video_source_temporal_sample_set_hash_mismatch"});
}

}  // namespace workflow
