/*
 * Checks, orders and seals a storyboard planning context. Validation moves from single fields to
 * the whole record: the region pass fills an index that the target pass reads, the target pass
 * sets a flag that the vocabulary pass reads, and the last step seals the context again and
 * compares hashes. Sealing works on a copy: it sorts the copy, compiles the promise set from it,
 * then hashes it. Both paths share that one routine, so a change to the sort order or the hashed
 * fields changes which stored contexts still validate.
 */
#include "workflow/video/video_storyboard_planning_context.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>

#include "base/text.h"
#include "workflow/video/video_production_request.h"

namespace workflow {
namespace {

// An absent list stays absent instead of becoming an empty one, and duplicates are kept.
void SortStrings(VideoStrings& list) {
  if (list) std::ranges::sort(*list);
}

bool Blank(const std::string& s) { return base::IsBlank(s); }

bool In(const std::vector<std::string>& words, std::string_view value) {
  return std::ranges::find(words, value) != words.end();
}

// The cheap first gate, with one code for every failure. Lists only need an entry here; Targets
// and Vocabulary look at what the entries say. content_hash is checked for form only, as its value
// can't be judged until the context is sealed again. Equal minimum and maximum shot lengths or
// counts are allowed.
bool Header(const VideoStoryboardPlanningContext& c) {
  return c.schema == kVideoStoryboardPlanningContextSchema && ValidVideoProductionID(c.context_id) &&
         ValidVideoProductionID(c.proposal_id) && ValidVideoProductionID(c.request_id) &&
         ValidSHA256Ref(c.request_content_hash) && ValidVideoProductionID(c.baseline_id) &&
         ValidSHA256Ref(c.baseline_content_hash) && ValidVideoProductionID(c.production_focus_contract_id) &&
         ValidSHA256Ref(c.production_focus_content_hash) &&
         ValidVideoProductionID(c.source_mode_selection_id) &&
         ValidSHA256Ref(c.source_mode_selection_content_hash) &&
         ValidVideoProductionID(c.director_decision_id) && ValidSHA256Ref(c.director_decision_content_hash) &&
         ValidVideoProductionID(c.critic_review_id) && ValidSHA256Ref(c.critic_review_content_hash) &&
         IsVideoOperationFamily(c.operation_family) &&
         InVocabularyTrimmed(c.source_family, {"image_to_video", "video_to_video", "multi_asset_bundle"}) &&
         InVocabularyTrimmed(c.experience_mode, {"one_click", "advanced"}) &&
         ValidVideoProductionID(c.storyboard_policy_id) && c.storyboard_policy_version >= 1 &&
         ValidSHA256Ref(c.storyboard_policy_content_hash) && c.target_duration_seconds > 0 &&
         c.min_shot_duration_seconds > 0 && c.min_shot_duration_seconds <= c.max_shot_duration_seconds &&
         c.duration_quantum_milliseconds >= 1 && c.min_shot_count > 0 &&
         c.max_shot_count >= c.min_shot_count && !Items(c.targets).empty() &&
         !Items(c.allowed_evidence_refs).empty() && !Items(c.allowed_camera_movements).empty() &&
         !Items(c.required_quality_intents).empty() &&
         c.creative_promise_set.schema == kVideoCreativePromiseSetSchema && !c.created_at.IsZero() &&
         ValidSHA256Ref(c.content_hash);
}

using RegionIndex = std::map<std::string, const VideoStoryboardVerificationRegion*, std::less<>>;

// The index holds addresses of the region records, not copies, so it may be used only while those
// records stay in place. A context without regions passes and leaves the index empty.
base::Status Regions(const VideoStoryboardPlanningContext& c, RegionIndex& regions) {
  for (const VideoStoryboardVerificationRegion& r : Items(c.verification_regions)) {
    const bool ok = ValidVideoProductionID(r.region_ref) && !regions.contains(r.region_ref) &&
                    !Blank(r.source_artifact_ref) && IsVideoSourceRegionRole(r.role) && !Blank(r.label) &&
                    !Blank(r.mask_artifact_ref) && ValidSHA256Ref(r.mask_content_hash) &&
                    ValidSHA256Ref(r.geometry_evidence_hash);
    if (!ok) return base::Fail("video_storyboard_verification_region_invalid");
    // The box check returns its own error code, unlike the field checks above.
    if (auto st = ValidateVideoNormalizedRegion(r.bounding_box); !st) return st;
    // Added only after its checks, so a ref found in the index belongs to a valid region, and a
    // later region with the same ref fails.
    regions.emplace(r.region_ref, &r);
  }
  return base::Ok();
}

// Needs the index filled by Regions. The flag is only ever raised, so the caller must start it at
// false; more than one primary target is accepted.
base::Status Targets(const VideoStoryboardPlanningContext& c, const RegionIndex& regions, bool& primary) {
  VideoStringSet refs;
  for (const VideoStoryboardTarget& t : Items(c.targets)) {
    const bool ok = ValidVideoProductionID(t.target_ref) && !refs.contains(t.target_ref) &&
                    InVocabularyTrimmed(t.narrative_role, {"primary", "supporting", "context"}) &&
                    !Blank(t.label) && !Blank(t.source_artifact_ref);
    if (!ok) return base::Fail("video_storyboard_context_target_invalid");
    for (const std::string& ref : t.region_refs) {
      auto it = regions.find(ref);
      // A region must lie on the target's own source: a target on img.1 may name a region on
      // img.1, but one on img.2 fails just like an unknown ref. A target that names no region
      // passes.
      if (it == regions.end() || it->second->source_artifact_ref != t.source_artifact_ref)
        return base::Fail("video_storyboard_target_verification_region_unbound");
    }
    refs.insert(t.target_ref);
    if (t.narrative_role == "primary") primary = true;
  }
  return base::Ok();
}

base::Status Vocabulary(const VideoStoryboardPlanningContext& c, bool primary) {
  // Starting from the flag gives a context without a primary target the same code as an unknown
  // word.
  bool ok = primary;
  for (const std::string& m : Items(c.allowed_camera_movements))
    ok = ok && In(VideoStoryboardCameraMovements(), m);
  for (const std::string& q : Items(c.required_quality_intents))
    ok = ok && In(VideoStoryboardQualityIntents(), q);
  return ok ? base::Ok() : base::Fail("video_storyboard_context_vocabulary_invalid");
}

// Searches the JSON form of the whole context, nested records included, and appends the offending
// key to the error code.
base::Status RoutingFields(const VideoStoryboardPlanningContext& c) {
  auto value = base::json::ToValue(c);
  if (!value) return std::unexpected(value.error());
  const std::string key = ForbiddenRoutingField(*value);
  if (!key.empty()) return base::Fail("video_storyboard_context_routing_field_forbidden:" + key);
  return base::Ok();
}

}  // namespace

// The full list a context may choose from; its allowed_camera_movements must be a subset, matched
// exactly.
const std::vector<std::string>& VideoStoryboardCameraMovements() {
  static const std::vector<std::string> k = {
      "static_hold", "slow_push_in", "slow_pull_out", "pan_left",           "pan_right",           "tilt_up",
      "tilt_down",   "arc_left",     "arc_right",     "lateral_drift_left", "lateral_drift_right", "crane_up",
      "crane_down",  "zoom_in",      "zoom_out"};
  return k;
}
const std::vector<std::string>& VideoStoryboardQualityIntents() {
  static const std::vector<std::string> k = {
      "identity_readability", "subject_saliency",   "motion_continuity",
      "scene_continuity",     "lighting_coherence", "color_coherence",
      "product_fidelity",     "logo_legibility",    "event_truth"};
  return k;
}
const std::vector<std::string>& VideoStoryboardContinuityStrategies() {
  static const std::vector<std::string> k = {"continuous_action", "visual_motif_bridge",
                                             "match_cut_progression", "environmental_progression",
                                             "rhythmic_montage"};
  return k;
}
const std::vector<std::string>& VideoStoryboardShotScales() {
  static const std::vector<std::string> k = {"extreme_wide", "wide",     "medium_wide",     "medium",
                                             "medium_close", "close_up", "extreme_close_up"};
  return k;
}
const std::vector<std::string>& VideoStoryboardCameraAngles() {
  static const std::vector<std::string> k = {"eye_level",     "low_angle", "high_angle",   "overhead",
                                             "three_quarter", "profile",   "point_of_view"};
  return k;
}
const std::vector<std::string>& VideoStoryboardTransitions() {
  static const std::vector<std::string> k = {"cut", "match_cut", "dissolve", "fade_out", "whip_pan", "none"};
  return k;
}
const std::vector<std::string>& VideoStoryboardInterShotMethods() {
  // Built from the transitions, so a word added there appears here too, ahead of the bridge.
  static const std::vector<std::string> k = [] {
    std::vector<std::string> v = VideoStoryboardTransitions();
    v.push_back("generated_flf_bridge");
    return v;
  }();
  return k;
}

VideoStringSet StringSliceSet(const std::vector<std::string>& values) {
  VideoStringSet out;
  for (const std::string& v : values) {
    // Trimming comes before the blank test and the insert, so " a", "a" and " " together give the
    // single entry "a".
    std::string t = base::TrimSpace(v);
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}
VideoStringSet StringSliceSet(const VideoStrings& values) { return StringSliceSet(Items(values)); }

void CanonicalizeVideoStoryboardPlanningContext(VideoStoryboardPlanningContext* c) {
  if (!c) return;
  // Inner lists are sorted before the targets themselves, because ties between targets fall back
  // on their bytes, which include these lists.
  if (c->targets) {
    for (VideoStoryboardTarget& t : *c->targets) {
      std::ranges::sort(t.region_refs);
      SortStrings(t.protection_areas);
    }
  }
  // Roles sort as text, not by importance: context, then primary, then supporting. Code that picks
  // a target by position must not expect the primary one first.
  SortVideoRecords(c->targets,
                   [](const VideoStoryboardTarget& t) { return std::tie(t.narrative_role, t.target_ref); });
  SortVideoRecords(
      c->verification_regions,
      [](const VideoStoryboardVerificationRegion& r) -> const std::string& { return r.region_ref; });
  SortStrings(c->allowed_evidence_refs);
  SortStrings(c->preserve_constraints);
  SortStrings(c->forbidden_drift);
  SortStrings(c->allowed_camera_movements);
  SortStrings(c->required_quality_intents);
  // Within the direction only these two lists are sorted; the intent_atoms of its operations keep
  // their given order here.
  SortStrings(c->creative_direction.requested_change_actions);
  SortStrings(c->creative_direction.review_plan);
}

// Runs none of the header, region, target or vocabulary checks, so success here does not replace a
// call to the validator.
base::Result<VideoStoryboardPlanningContext> SealVideoStoryboardPlanningContext(
    const VideoStoryboardPlanningContext& context) {
  VideoStoryboardPlanningContext copy = context;
  // The hash field is part of the hashed record. Left in place, the old value would feed the new
  // one, and sealing again could not reproduce it.
  copy.content_hash.clear();
  CanonicalizeVideoStoryboardPlanningContext(&copy);
  // Compiled after sorting, so the compiler sees lists in canonical order whatever order the
  // caller used.
  auto set = CompileVideoCreativePromiseSet(copy);
  if (!set) return std::unexpected(set.error());
  if (auto st = ValidateVideoCreativePromiseSet(*set, copy); !st) return std::unexpected(st.error());
  // Stored before hashing, so that the hash covers the compiled set.
  copy.creative_promise_set = std::move(*set);
  auto hash = HashRecordJSON(copy);
  if (!hash) return std::unexpected(hash.error());
  copy.content_hash = std::move(*hash);
  return copy;
}

// The first failing pass decides the code returned.
base::Status ValidateVideoStoryboardPlanningContext(const VideoStoryboardPlanningContext& c) {
  if (!Header(c)) return base::Fail("video_storyboard_context_invalid");
  RegionIndex regions;
  if (auto st = Regions(c, regions); !st) return st;
  bool primary = false;
  if (auto st = Targets(c, regions, primary); !st) return st;
  if (auto st = Vocabulary(c, primary); !st) return st;
  // The carried set needs its own check: sealing below replaces it with a compiled one, so the
  // hash comparison would not notice a difference in it.
  if (auto st = ValidateVideoCreativePromiseSet(c.creative_promise_set, c); !st) return st;
  if (auto st = RoutingFields(c); !st) return st;
  // Sealing sorts its copy, so list order does not affect the comparison: evidence ev.2, ev.1
  // hashes like ev.1, ev.2.
  auto sealed = SealVideoStoryboardPlanningContext(c);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->content_hash != c.content_hash)
    return base::Fail("video_storyboard_context_content_hash_mismatch");
  return base::Ok();
}

}  // namespace workflow
