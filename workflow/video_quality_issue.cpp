/*
 * Seals and validates quality issues, and reads string lists from a node's config. Sealing hashes
 * a canonical form in which the lists are sorted, so the order in which they arrive does not
 * decide the hash. Validation returns the first failing rule, and its last step seals the issue
 * again and compares hashes, so an issue must be sealed after its final edit.
 */
#include "workflow/video_quality_issue.h"

#include <algorithm>
#include <tuple>

#include "base/text.h"

namespace workflow {
namespace {

// An absent list stays absent; it is not turned into an empty one.
void SortStrings(VideoStrings& values) {
  if (values) std::ranges::sort(*values);
}

// Tells SealContentHash where the hash is stored and how to order the lists first. A new list
// field whose order carries no meaning needs a sort here, or the same content in another order
// would get another hash.
const ContentHashRule<VideoQualityIssue> kIssueHash{
    .hash = [](VideoQualityIssue& i) -> std::string& { return i.content_hash; },
    .canonicalize =
        [](VideoQualityIssue& i) {
          SortVideoRecords(i.time_ranges, [](const VideoTimeRange& r) {
            return std::make_tuple(r.start_seconds, r.end_seconds);
          });
          SortVideoRecords(i.region_refs, [](const VideoRegionRef& r) { return r.frame_timestamp_seconds; });
          SortStrings(i.evidence_refs);
          SortStrings(i.expected_constraints);
          SortStrings(i.allowed_change_actions);
          SortStrings(i.preserve_constraints);
          SortStrings(i.candidate_affected_node_ids);
          std::ranges::sort(i.confirmation_reason_codes);
        }};

// The comparisons are written as !(a > b) so that a NaN, for which each comparison is false, is
// refused as well. A box with equal minimum and maximum on an axis is refused too.
bool ValidRegion(const VideoRegionRef& r) {
  const auto& [min_x, min_y, max_x, max_y] = r.box;
  if (!(r.frame_timestamp_seconds >= 0) ||
      !InVocabularyTrimmed(r.coordinate_space, {"normalized", "pixel"}) || !(max_x > min_x) ||
      !(max_y > min_y))
    return false;
  if (r.coordinate_space == "normalized") return min_x >= 0 && min_y >= 0 && max_x <= 1 && max_y <= 1;
  return true;
}

}  // namespace

base::Result<VideoQualityIssue> SealVideoQualityIssue(const VideoQualityIssue& issue) {
  return SealContentHash(issue, kIssueHash);
}

base::Status ValidateVideoQualityIssue(const VideoQualityIssue& i) {
  if (i.schema != kVideoQualityIssueSchema) return base::Fail("video_quality_issue_schema_unsupported");
  if (!ValidVideoProductionID(i.issue_id) || !ValidVideoProductionID(i.issue_code) ||
      !ValidVideoProductionID(i.failed_gate) || !ValidVideoProductionID(i.policy_code))
    return base::Fail("video_quality_issue_identity_invalid");
  if (!ValidSHA256Ref(i.review_report_hash) || !ValidSHA256Ref(i.content_hash) ||
      base::IsBlank(i.artifact_ref) || i.created_at.IsZero())
    return base::Fail("video_quality_issue_evidence_identity_invalid");
  if (i.time_ranges.empty() && i.region_refs.empty())
    return base::Fail("video_quality_issue_localization_required");
  for (const VideoTimeRange& r : i.time_ranges) {
    // An end equal to the start is refused, so a range has a positive length. The negated form
    // also turns away NaN.
    if (!(r.start_seconds >= 0) || !(r.end_seconds > r.start_seconds))
      return base::Fail("video_quality_issue_time_range_invalid");
  }
  for (const VideoRegionRef& r : i.region_refs) {
    if (!ValidRegion(r)) return base::Fail("video_quality_issue_region_invalid");
  }
  if (i.observed_evidence.empty() || Items(i.evidence_refs).empty() ||
      Items(i.expected_constraints).empty() || Items(i.allowed_change_actions).empty() ||
      Items(i.preserve_constraints).empty() || Items(i.candidate_affected_node_ids).empty())
    return base::Fail("video_quality_issue_repair_context_required");
  // The offending key becomes part of the error text; its value does not.
  if (std::string key = ForbiddenSecretLikeField(base::json::Value(i.observed_evidence)); !key.empty())
    return base::Fail("video_quality_issue_secret_forbidden:" + key);
  // The order of this table decides which list is reported first when several are bad.
  // Confirmation reasons may be an empty list, which is why the emptiness check above leaves them
  // out; entries that are present must still be non-blank and unique.
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"video_quality_issue_evidence", &Items(i.evidence_refs)},
      {"video_quality_issue_expected_constraints", &Items(i.expected_constraints)},
      {"video_quality_issue_change_actions", &Items(i.allowed_change_actions)},
      {"video_quality_issue_preserve_constraints", &Items(i.preserve_constraints)},
      {"video_quality_issue_candidate_nodes", &Items(i.candidate_affected_node_ids)},
      {"video_quality_issue_confirmation_reasons", &i.confirmation_reason_codes}};
  for (const auto& [code, values] : lists) {
    if (auto st = UniqueNonEmpty(code, *values); !st) return st;
  }
  // Attempts run from 1 to 10 inclusive, so 10 passes and 11 fails. Affected nodes have a lower
  // bound but no upper one here.
  if (i.repair_budget.max_attempts < 1 || i.repair_budget.max_attempts > 10 ||
      i.repair_budget.max_affected_nodes < 1)
    return base::Fail("video_quality_issue_repair_budget_invalid");
  // The issue is const, so sealing works on a separate result and the caller's list order stays
  // untouched.
  auto sealed = SealVideoQualityIssue(i);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->content_hash != i.content_hash) return base::Fail("video_quality_issue_content_hash_mismatch");
  return base::Ok();
}

// Returns an empty list when the key is absent or its value is not an array, so callers cannot
// tell these cases from an empty array.
std::vector<std::string> ConfigStringList(const base::json::Object& config, std::string_view key) {
  const base::json::Array* list = config.FindArray(key);
  if (!list) return {};
  // Blanks survive only in a list made up entirely of strings. ["a", " ", "b"] comes back whole,
  // while [" a ", 1, " ", "b"] gives " a " and "b".
  const bool all_text = std::ranges::all_of(*list, [](const base::json::Value& v) { return v.IsString(); });
  std::vector<std::string> out;
  for (const base::json::Value& v : *list) {
    const std::string* text = v.IfString();
    if (text && (all_text || !base::IsBlank(*text))) out.push_back(*text);
  }
  return out;
}

}  // namespace workflow
