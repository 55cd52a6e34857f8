/*
 * Checks pinned quality threshold profiles in two independent ways: against an expected hash of
 * the whole set, and against the review gates of a production method. The first check also covers
 * the fields of each pin. The second takes those fields as given and looks only at how pins and
 * gates match, so a caller that needs both guarantees has to call both.
 */
#include "workflow/video_threshold_profile_pins.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/text.h"

namespace workflow {
namespace {

void SortByProfile(std::vector<VideoQualityThresholdProfilePin>& pins) {
  SortVideoRecords(
      pins, [](const VideoQualityThresholdProfilePin& p) -> const std::string& { return p.profile_id; });
}

// Rules that span several fields of one pin; the caller has already checked the single fields. A
// NaN or infinite threshold is refused.
base::Status CheckPin(const VideoQualityThresholdProfilePin& p) {
  if (p.enforcement == "hard" && p.status != "validated")
    return base::Fail("video_quality_threshold_profile_pin_hard_not_validated");
  if (p.execution_thresholds.empty())
    return base::Fail("video_quality_threshold_profile_pin_thresholds_required");
  for (const auto& [code, value] : p.execution_thresholds) {
    if (!ValidVideoProductionID(code) || !std::isfinite(value))
      return base::Fail("video_quality_threshold_profile_pin_threshold_invalid");
  }
  // Computed again from the id and the thresholds, so changing either one leaves the stored hash
  // stale and the pin is refused.
  auto hash = VideoQualityExecutionConfigHash(p.profile_id, p.execution_thresholds);
  if (!hash || *hash != p.execution_config_hash)
    return base::Fail("video_quality_threshold_profile_pin_execution_hash_mismatch");
  return base::Ok();
}

}  // namespace

base::Result<std::string> VideoQualityThresholdProfileSetHash(
    std::vector<VideoQualityThresholdProfilePin> pins) {
  // An empty set has a fixed hash, that of the four bytes "null", so having no pins can still
  // match an expected value.
  if (pins.empty()) return ContentHashOfBytes("null");
  // Sorting the by-value copy makes the hash independent of the order the caller passes.
  SortByProfile(pins);
  return HashRecordJSON(pins);
}

base::Status ValidateVideoQualityThresholdProfilePins(
    const std::vector<VideoQualityThresholdProfilePin>& pins, std::string_view expected_set_hash) {
  if (!ValidSHA256Ref(expected_set_hash)) return base::Fail("video_quality_threshold_profile_pins_required");
  std::vector<VideoQualityThresholdProfilePin> sorted = pins;
  SortByProfile(sorted);
  std::set<std::string, std::less<>> seen;
  for (const VideoQualityThresholdProfilePin& p : sorted) {
    if (!ValidVideoProductionID(p.profile_id) || p.version <= 0 || !ValidSHA256Ref(p.content_hash) ||
        !ValidSHA256Ref(p.execution_config_hash) || !ValidVideoProductionID(p.capability_code) ||
        base::IsBlank(p.analyzer_version) ||
        !InVocabularyTrimmed(p.status, {"experimental", "validated", "retired"}) ||
        !InVocabularyTrimmed(p.enforcement, {"hard", "evidence_only"}) || !seen.insert(p.profile_id).second)
      return base::Fail("video_quality_threshold_profile_pin_invalid");
    if (auto st = CheckPin(p); !st) return st;
  }
  auto hash = VideoQualityThresholdProfileSetHash(sorted);
  if (!hash) return std::unexpected(hash.error());
  if (*hash != expected_set_hash) return base::Fail("video_quality_threshold_profile_pin_set_hash_mismatch");
  return base::Ok();
}

base::Status ValidateVideoMethodThresholdProfilePins(
    const VideoProductionMethodSnapshot& method, const std::vector<VideoQualityThresholdProfilePin>& pins) {
  // The map points into the caller's vector, which must stay unchanged during the call.
  std::map<std::string, const VideoQualityThresholdProfilePin*, std::less<>> by_id;
  for (const VideoQualityThresholdProfilePin& p : pins) {
    if (!by_id.emplace(p.profile_id, &p).second)
      return base::Fail("video_quality_threshold_profile_pin_duplicate:" + p.profile_id);
  }
  std::set<std::string, std::less<>> used;
  for (const VideoReviewGateDefinition& g : method.review_gates) {
    // Gates with another executor class are skipped before their profile counts as used. A pin
    // that only such a gate names is therefore reported as unused below.
    if (g.executor_class != "deterministic_media" && g.executor_class != "deterministic_cv") continue;
    used.insert(g.threshold_profile_ref);
    auto found = by_id.find(g.threshold_profile_ref);
    if (found == by_id.end() || found->second->capability_code != g.capability_code)
      return base::Fail("video_quality_threshold_profile_pin_gate_mismatch:" + g.gate_code);
    // Only hard gates demand a validated, hard pin; other gates accept any status once the
    // capability matches.
    if (g.gate_level == "hard" &&
        (found->second->status != "validated" || found->second->enforcement != "hard"))
      return base::Fail("video_quality_threshold_profile_pin_hard_gate_uncalibrated:" + g.gate_code);
  }
  // Together with the lookup above, this makes the match exact: no gate without its pin and no pin
  // without a gate.
  for (const VideoQualityThresholdProfilePin& p : pins) {
    if (!used.contains(p.profile_id))
      return base::Fail("video_quality_threshold_profile_pin_unused:" + p.profile_id);
  }
  return base::Ok();
}

}  // namespace workflow
