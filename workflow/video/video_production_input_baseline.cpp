/*
 * Seals and checks the two records that set how source material is treated by default: a baseline
 * profile and the rule catalogue. Sealing returns a copy that carries a content hash and does not
 * check the fields, so a caller seals first and then validates. Profile validation runs the
 * identity fields, then the three default maps, then the hash, and returns the first failure as a
 * code. The maps share one completeness check driven by fixed key lists. Catalogue validation
 * checks each rule, then their order, then the hash.
 */
#include "workflow/video/video_production_input_baseline.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>

#include "base/text.h"
#include "workflow/video/video_source_observation_pack.h"

namespace workflow {
namespace {

// Only says where the hash is stored. No canonicalize step is given, because the profile's
// defaults are std::map values, which already iterate in key order however they were filled.
const ContentHashRule<VideoInputBaselineProfile> kProfileHash{
    .hash = [](VideoInputBaselineProfile& p) -> std::string& { return p.content_hash; }};

// Versions compare as numbers, so version 2 sorts before version 10, which the text form "id@10"
// would reverse. ValidateVideoInputBaselineRuleCatalog tests the same pair of keys; change one
// without the other and freshly sealed catalogues can be refused.
void SortRules(VideoInputBaselineRuleCatalog& c) {
  SortVideoRecords(c.rules, [](const VideoInputBaselineRule& r) { return std::tie(r.rule_id, r.version); });
}

const ContentHashRule<VideoInputBaselineRuleCatalog> kCatalogHash{
    .hash = [](VideoInputBaselineRuleCatalog& c) -> std::string& { return c.content_hash; },
    .canonicalize = SortRules};

// One status vocabulary serves profiles, catalogues and single rules, so a word added here is
// accepted for all three.
bool IsBaselineStatus(std::string_view s) {
  return InVocabularyTrimmed(s, {"proposed", "validated", "published", "retired"});
}

// The fixed list in order (the first entry not passing is named), then any key outside it.
template <class Map, class Pass>
base::Status CompleteMap(const std::optional<Map>& map, const std::vector<std::string>& keys, Pass pass,
                         std::string_view required, std::string_view unknown) {
  // An absent map is read as an empty one, so it fails on the first listed key instead of needing
  // an error code of its own.
  static const Map kEmpty;
  const Map& m = map ? *map : kEmpty;
  // Walking the list, not the map, makes the reported key depend on list order. A missing entry
  // and a malformed one give the same code.
  for (const std::string& key : keys) {
    auto it = m.find(key);
    if (it == m.end() || !pass(it->second)) return base::Fail(std::string(required) + ":" + key);
  }
  // Reached only when each listed key has passed, so a misspelt key usually shows up as the
  // missing one: "trim " in place of "trim" reports "trim" as required. Keys must match exactly,
  // even where values may be padded. With several unknown keys, the first in map order is named.
  for (const auto& [key, value] : m) {
    if (std::ranges::find(keys, key) == keys.end()) return base::Fail(std::string(unknown) + ":" + key);
  }
  return base::Ok();
}

}  // namespace

const std::vector<std::string>& VideoBaselineTransformationActions() {
  // Built once, on the first call, and returned by reference for the life of the program. Adding
  // an action makes stored profiles that lack it fail validation, since the transformation map
  // must hold each entry; removing one turns its key into an unknown one.
  static const std::vector<std::string> kActions = {"trim",
                                                    "reorder",
                                                    "retime",
                                                    "speed_ramp",
                                                    "reframe",
                                                    "stabilize",
                                                    "camera_motion_reconstruction",
                                                    "shot_scale_reconstruction",
                                                    "new_closeup_generation",
                                                    "new_wide_shot_generation",
                                                    "new_transition_shot_generation",
                                                    "subject_local_regeneration",
                                                    "face_detail_enhancement",
                                                    "expression_enhancement",
                                                    "body_motion_regeneration",
                                                    "background_reconstruction",
                                                    "background_replacement",
                                                    "lighting_reconstruction",
                                                    "weather_change",
                                                    "time_of_day_change",
                                                    "color_design",
                                                    "skin_tone_adjustment",
                                                    "object_removal",
                                                    "object_addition",
                                                    "text_reconstruction",
                                                    "logo_reconstruction",
                                                    "dialogue_rewrite",
                                                    "voice_regeneration",
                                                    "sound_design",
                                                    "music_addition",
                                                    "subtitle_generation"};
  return kActions;
}

const std::vector<std::string>& VideoBaselineInventionDimensions() {
  // The same completeness rule applies to this list, so a change to it also changes which existing
  // profiles validate.
  static const std::vector<std::string> kDimensions = {"new_events",
                                                       "new_people",
                                                       "new_products",
                                                       "new_claims",
                                                       "new_dialogue",
                                                       "new_camera_viewpoints",
                                                       "new_environment_detail",
                                                       "new_performance_detail"};
  return kDimensions;
}

// Rule "a.rule" at version 2 gives "a.rule@2". The version is plain digits, so the last "@" always
// marks the split and two different id and version pairs cannot share an identity.
std::string VideoInputBaselineRuleIdentity(const VideoInputBaselineRule& rule) {
  return rule.rule_id + "@" + std::to_string(rule.version);
}

base::Status ValidateCompletePreservationMap(const VideoPreservationDefaults& defaults) {
  return CompleteMap(
      defaults, VideoBaselineEvidenceDimensions(),
      [](const VideoPreservationRequirement& r) {
        // The citations are needed at each level, even "free" or "not_applicable": a dimension
        // nobody has to preserve must still give its basis, rule and reason code.
        return InVocabularyTrimmed(
                   r.level, {"required", "preferred", "free", "not_applicable", "requires_confirmation"}) &&
               !Items(r.basis_refs).empty() && !base::IsBlank(r.rule_ref) && !base::IsBlank(r.reason_code);
      },
      "video_input_baseline_preservation_required", "video_input_baseline_preservation_unknown");
}

base::Status ValidateCompleteTransformationMap(const VideoTransformationDefaults& defaults) {
  return CompleteMap(
      defaults, VideoBaselineTransformationActions(),
      [](const VideoTransformationPermission& p) {
        // A "forbidden" action needs a basis and a rule just as an allowed one does. There is no
        // reason code to check here, unlike for preservation.
        return InVocabularyTrimmed(p.permission,
                                   {"forbidden", "allowed", "required", "requires_confirmation"}) &&
               !Items(p.basis_refs).empty() && !base::IsBlank(p.rule_ref);
      },
      "video_input_baseline_transformation_required", "video_input_baseline_transformation_unknown");
}

base::Status ValidateCompleteInventionMap(const VideoInventionDefaults& defaults) {
  return CompleteMap(
      defaults, VideoBaselineInventionDimensions(),
      [](const std::string& v) {
        // Invention entries are bare words with no basis or rule attached, so the vocabulary is
        // the whole test. It has no "required" level.
        return InVocabularyTrimmed(v,
                                   {"forbidden", "allowed_if_grounded", "allowed", "requires_confirmation"});
      },
      "video_input_baseline_invention_required", "video_input_baseline_invention_unknown");
}

base::Result<VideoInputBaselineProfile> SealVideoInputBaselineProfile(const VideoInputBaselineProfile& p) {
  return SealContentHash(p, kProfileHash);
}

base::Status ValidateVideoInputBaselineProfile(const VideoInputBaselineProfile& p) {
  // All of these share one code, so the result does not tell which field failed. A zero or
  // negative version and an unset creation time are refused here.
  if (p.schema != kVideoInputBaselineProfileSchema || !ValidVideoProductionID(p.profile_id) ||
      p.version <= 0 || !IsBaselineStatus(p.status) ||
      !InVocabularyTrimmed(p.operation_family, {"image_to_video", "video_to_video"}) ||
      !InVocabularyTrimmed(p.experience_mode, {"one_click", "advanced"}) ||
      !InVocabularyTrimmed(p.primary_subject_kind, {"person", "product", "scene", "mixed"}) ||
      p.created_at.IsZero())
    return base::Fail("video_input_baseline_profile_identity_invalid");
  if (auto st = ValidateCompletePreservationMap(p.preservation_defaults); !st) return st;
  if (auto st = ValidateCompleteTransformationMap(p.transformation_defaults); !st) return st;
  if (auto st = ValidateCompleteInventionMap(p.invention_defaults); !st) return st;
  // The hash is mandatory whatever the status. Testing its form first keeps an unsealed profile
  // apart from one altered after sealing, which gives the mismatch code.
  if (!ValidSHA256Ref(p.content_hash))
    return base::Fail("video_input_baseline_profile_content_hash_required");
  return VerifyContentHash(p, kProfileHash,
                           {.mismatch = "video_input_baseline_profile_content_hash_mismatch"});
}

base::Result<VideoInputBaselineRuleCatalog> SealVideoInputBaselineRuleCatalog(
    const VideoInputBaselineRuleCatalog& c) {
  return SealContentHash(c, kCatalogHash);
}

base::Status ValidateVideoInputBaselineRuleCatalog(const VideoInputBaselineRuleCatalog& c) {
  if (c.schema != kVideoInputBaselineRuleCatalogSchema || !ValidVideoProductionID(c.catalog_id) ||
      c.version <= 0 || !IsBaselineStatus(c.status) || c.created_at.IsZero() || Items(c.rules).empty())
    return base::Fail("video_input_baseline_rule_catalog_identity_invalid");
  // Holds the identities of the whole catalogue, so a repeat is found even when the two rules are
  // not neighbours or the list is unsorted.
  std::set<std::string, std::less<>> identities;
  for (const VideoInputBaselineRule& r : Items(c.rules)) {
    if (!ValidVideoProductionID(r.rule_id) || r.version <= 0 || !IsBaselineStatus(r.status) ||
        Items(r.applies_to).empty() || base::IsBlank(r.conflict_code) || base::IsBlank(r.evidence_class))
      return base::Fail("video_input_baseline_rule_invalid:" + r.rule_id);
    std::string identity = VideoInputBaselineRuleIdentity(r);
    if (identities.contains(identity)) return base::Fail("video_input_baseline_rule_duplicate:" + identity);
    identities.insert(std::move(identity));
  }
  // Reading through the pointer relies on the empty-list refusal at the top, which an absent list
  // does not get past.
  const auto& rules = *c.rules;
  // Compares each rule with the one before it. With "a.rule" at versions 2 then 1, the pair at i =
  // 1 is (a.rule, 1) < (a.rule, 2), so the list is refused. Equal pairs cannot occur here, as the
  // loop above has already refused duplicates.
  for (size_t i = 1; i < rules.size(); ++i) {
    if (std::tie(rules[i].rule_id, rules[i].version) < std::tie(rules[i - 1].rule_id, rules[i - 1].version))
      return base::Fail("video_input_baseline_rule_catalog_not_canonical");
  }
  if (!ValidSHA256Ref(c.content_hash))
    return base::Fail("video_input_baseline_rule_catalog_content_hash_required");
  return VerifyContentHash(c, kCatalogHash,
                           {.mismatch = "video_input_baseline_rule_catalog_content_hash_mismatch"});
}

}  // namespace workflow
