/*
 * Holds the rules that one shot's generation order must meet and computes the hash that seals it.
 * Validation runs from identity through creative promise, capability, camera and timing controls,
 * governance lists, source bindings and relay to the hash, and returns the code of the first rule
 * that fails; v3 manifests also pass through the control-binding and requirement checks. Sealing
 * sorts the set-like lists in place and then hashes, so two manifests that differ just in the
 * order of those lists get the same hash. Validation ends by sealing again and comparing, which is
 * why it takes a manifest it may change.
 */
#include "workflow/video/video_shot_execution_manifest.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "base/text.h"
#include "workflow/video/video_source_mode_selection.h"
#include "workflow/video/video_source_visual_analysis.h"
#include "workflow/video/video_storyboard_planning_context.h"

namespace workflow {
namespace {

// An absent list stays absent here and is not turned into an empty one.
void SortStrings(VideoStrings& values) {
  if (values) std::ranges::sort(*values);
}

// Puts the lists whose order carries no meaning into one fixed order before hashing. A new list of
// that kind has to be added here, or its order will leak into the hash. The order of
// source_bindings and of controlled_transform_requirements is left as the caller gave it.
void Canonicalize(VideoShotExecutionManifest& m) {
  if (m.source_bindings) {
    for (VideoShotSourceBinding& b : *m.source_bindings) {
      std::ranges::sort(b.region_refs);
      SortVideoRecords(
          b.verification_regions,
          [](const VideoStoryboardVerificationRegion& r) -> const std::string& { return r.region_ref; });
      SortStrings(b.protection_areas);
      SortStrings(b.evidence_refs);
    }
  }
  for (VideoShotControlBinding& c : m.control_bindings) SortStrings(c.control_channels);
  // Sorts by role first and artifact second, so an "audio_reference" comes before a
  // "primary_subject". A valid v3 manifest has no two bindings with the same pair, so nothing ties
  // there.
  SortVideoRecords(m.control_bindings,
                   [](const VideoShotControlBinding& c) { return std::tie(c.role_mode, c.artifact_ref); });
  SortStrings(m.generation_control.quality_intents);
  SortStrings(m.creative_promise_refs);
  SortStrings(m.preserve_constraints);
  SortStrings(m.forbidden_drift);
  SortStrings(m.required_capability_codes);
  SortStrings(m.review_contract.deterministic_checks);
  SortStrings(m.review_contract.feature_checks);
  SortStrings(m.review_contract.semantic_checks);
}

// Names the field that receives the hash. The value already in it must not influence the new one,
// because validation seals a manifest that carries a hash and expects the same hash back.
const ContentHashRule<VideoShotExecutionManifest> kManifestHash{
    .hash = [](VideoShotExecutionManifest& m) -> std::string& { return m.content_hash; }};

const ContentHashRule<VideoShotRelayInput> kRelayHash{
    .hash = [](VideoShotRelayInput& r) -> std::string& { return r.content_hash; }};

// Compares the whole string without trimming; an absent list reads as an empty one, so nothing is
// found in it.
bool Has(const VideoStrings& values, std::string_view value) {
  return std::ranges::find(Items(values), value) != Items(values).end();
}

bool In(const std::vector<std::string>& words, std::string_view value) {
  return std::ranges::find(words, value) != words.end();
}

base::Status CheckIdentity(const VideoShotExecutionManifest& m) {
  // The start is tested as !(x >= 0) and not as x < 0, so that NaN fails too; 0 passes and -1
  // fails. The content hash is checked here for its form alone, and whether it matches the content
  // is settled at the end of validation.
  if (!InVocabularyTrimmed(m.schema,
                           {kVideoShotExecutionManifestSchemaV1, kVideoShotExecutionManifestSchemaV2,
                            kVideoShotExecutionManifestSchemaV3}) ||
      !ValidVideoProductionID(m.shot_manifest_id) || !ValidVideoProductionID(m.shot_id) || m.order < 1 ||
      !(m.start_seconds >= 0) || !ValidSHA256Ref(m.storyboard_plan_content_hash) ||
      !ValidSHA256Ref(m.director_decision_content_hash) || !ValidSHA256Ref(m.content_hash))
    return base::Fail("video_shot_execution_manifest_identity_invalid");
  return base::Ok();
}

base::Status CheckCreativePromise(const VideoShotExecutionManifest& m) {
  // A v1 manifest has no creative promise to bind, so whatever stands in those fields is not
  // looked at.
  if (m.schema == kVideoShotExecutionManifestSchemaV1) return base::Ok();
  const VideoShotGenerationControl& g = m.generation_control;
  bool ok = ValidSHA256Ref(m.creative_promise_set_content_hash) && !Items(m.creative_promise_refs).empty();
  // The performance plan and its choreography are demanded for v2 alone; v3 passes without them.
  if (m.schema == kVideoShotExecutionManifestSchemaV2)
    ok = ok && g.performance_plan && ValidVideoProductionID(g.performance_choreography_id) &&
         ValidSHA256Ref(g.performance_choreography_content_hash);
  if (!ok) return base::Fail("video_shot_execution_manifest_creative_promise_invalid");
  return base::Ok();
}

// Steps 3 to 5: the capability the shot must be generated with.
base::Status CheckCapability(const VideoShotExecutionManifest& m) {
  // Starts as a failure and is replaced in both branches below.
  base::Result<std::string> expected = base::Fail("video_shot_execution_manifest_capability_invalid");
  if (m.schema == kVideoShotExecutionManifestSchemaV3) {
    // A v3 manifest must carry a settled choice: exactly one candidate and no selection left to
    // make. This runs before the capability comparison, so a manifest with two candidates and a
    // wrong capability reports the selection.
    const auto& s = m.execution_selection;
    if (!s || !ValidSHA256Ref(s->mode_implementation_content_hash) ||
        !ValidSHA256Ref(s->capability_plan_content_hash) || s->candidate_count != 1 ||
        s->selection_required || !ValidSHA256Ref(m.execution_compilation_content_hash))
      return base::Fail("video_shot_execution_manifest_selection_invalid");
    // An unknown method, such as "image", comes back as an empty string and gets its own code
    // here; otherwise it would be reported as a capability mismatch.
    std::string capability = VideoShotPrimaryMethodCapability(s->primary_method);
    if (capability.empty()) return base::Fail("video_shot_execution_manifest_primary_method_invalid");
    expected = std::move(capability);
  } else {
    // The lookup's own error is not passed on: "text_to_video" in a v1 manifest ends as
    // capability_invalid in the test below. For v3 the operation family is not read at all.
    expected = VideoShotGenerationCapability(m.generation_control.operation_family);
  }
  // The capability must agree in three places: the value derived above, the generation control and
  // the list of required codes. The failed lookup is tested first, so that expected is not
  // dereferenced when it holds an error.
  if (!expected || m.generation_control.generation_capability != *expected ||
      !Has(m.required_capability_codes, *expected))
    return base::Fail("video_shot_execution_manifest_capability_invalid");
  return base::Ok();
}

base::Status CheckControls(const VideoShotGenerationControl& g) {
  // The duration must be above 0 and at most 10, so 10 passes and 10.5 fails; the negated
  // comparisons also turn NaN away. Scale, angle, movement and transition must match their
  // vocabularies to the letter, so " medium" with a leading blank fails.
  if (!ValidVideoProductionID(g.source_mode_code) || !(g.duration_seconds > 0) ||
      !(g.duration_seconds <= 10) || !ValidVideoAspectRatio(g.aspect_ratio) ||
      base::AnyBlank({g.narrative_function, g.visual_intent, g.subject_action, g.scene_action}) ||
      !In(VideoStoryboardShotScales(), g.shot_scale) || !In(VideoStoryboardCameraAngles(), g.camera_angle) ||
      !In(VideoStoryboardCameraMovements(), g.camera_movement) ||
      !In(VideoStoryboardTransitions(), g.transition_out))
    return base::Fail("video_shot_execution_manifest_control_invalid");
  return base::Ok();
}

base::Status CheckSourceBindings(const VideoShotExecutionManifest& m) {
  // A target may be bound once per manifest: insert reports false the second time a target_ref
  // turns up.
  std::set<std::string, std::less<>> targets;
  for (const VideoShotSourceBinding& b : Items(m.source_bindings)) {
    if (!ValidVideoProductionID(b.target_ref) || !targets.insert(b.target_ref).second ||
        base::AnyBlank({b.target_kind, b.narrative_role, b.source_artifact_ref}) ||
        Items(b.evidence_refs).empty())
      return base::Fail("video_shot_execution_manifest_source_binding_invalid");
    // The set evens out the listed names: { " region.b ", "region.a", " " } still lets region.a
    // and region.b be found.
    const VideoStringSet regions = StringSliceSet(b.region_refs);
    // Each verification region must be listed in region_refs and come from the binding's own
    // artifact. The reverse is not asked for: a listed name without a verification region passes.
    for (const VideoStoryboardVerificationRegion& r : b.verification_regions) {
      if (!regions.contains(r.region_ref) || r.source_artifact_ref != b.source_artifact_ref ||
          base::IsBlank(r.mask_artifact_ref) || !ValidSHA256Ref(r.mask_content_hash) ||
          !ValidSHA256Ref(r.geometry_evidence_hash))
        return base::Fail("video_shot_execution_manifest_verification_region_invalid");
      // The region check's own code is returned unchanged, so callers can see a code from the
      // visual analysis here.
      if (auto st = ValidateVideoNormalizedRegion(r.bounding_box); !st) return st;
    }
    // From v2 on, a primary source needs at least one region to verify against. In v1 it may have
    // none.
    if (b.narrative_role == "primary" && b.verification_regions.empty() &&
        m.schema != kVideoShotExecutionManifestSchemaV1)
      return base::Fail("video_shot_primary_verification_region_required");
  }
  return base::Ok();
}

base::Status CheckBoundRequirements(const VideoShotExecutionManifest& m) {
  if (auto st = ValidateVideoShotControlBindings(m); !st) return st;
  const auto& sources = Items(m.source_bindings);
  // Null stands for no requirement. The pointer refers into m and is used during this call alone.
  const auto* interaction = m.interaction_requirement ? &*m.interaction_requirement : nullptr;
  if (auto st = ValidateBoundVideoInteractionRequirement(
          interaction, sources, Has(m.required_capability_codes, "video.subject.interaction.generate"));
      !st)
    return st;
  const auto* effect = m.effect_requirement ? &*m.effect_requirement : nullptr;
  if (auto st = ValidateBoundVideoEffectRequirement(
          effect, sources, Has(m.required_capability_codes, "video.effects.generate"));
      !st)
    return st;
  // Picks the transform codes out of the required capabilities, so the check below can hold the
  // stated requirements against what was selected. Other codes are left aside.
  VideoStringSet transforms;
  for (const std::string& code : Items(m.required_capability_codes))
    if (In(VideoControlledTransformCapabilities(), code)) transforms.insert(code);
  return ValidateBoundVideoControlledTransformRequirements(m.controlled_transform_requirements, sources,
                                                           m.control_bindings, transforms);
}

base::Status CheckRelay(const VideoShotRelayContract& r) {
  // tail_frame_required has to be true in both anchor modes, so a manifest that leaves it at its
  // default fails.
  if (!InVocabularyTrimmed(r.input_anchor_mode, {"source_material", "previous_shot_tail_with_source_lock"}) ||
      base::IsBlank(r.continuity_cue) || !r.tail_frame_required)
    return base::Fail("video_shot_execution_manifest_relay_invalid");
  // A shot that starts from the tail of another must name that shot; one that starts from source
  // material need not.
  if (r.input_anchor_mode == "previous_shot_tail_with_source_lock" &&
      !ValidVideoProductionID(r.previous_shot_id))
    return base::Fail("video_shot_execution_manifest_previous_shot_invalid");
  return base::Ok();
}

}  // namespace

base::Result<std::string> VideoShotGenerationCapability(std::string_view operation_family) {
  const std::string family = base::TrimSpace(operation_family);
  if (family == "image_to_video") return std::string("video.image_to_video.generate");
  if (family == "video_to_video") return std::string("video.video_to_video.generate");
  return base::Fail("video_shot_production_operation_family_unsupported");
}

std::string VideoShotPrimaryMethodCapability(std::string_view primary_method) {
  // The name is looked up as given, without trimming, so " extend" yields "". CheckCapability
  // relies on that empty string to spot an unknown method.
  return std::string(SorrelWingPrimaryMethodCapability(primary_method).value_or(""));
}

base::Result<VideoShotExecutionManifest> SealVideoShotExecutionManifest(
    VideoShotExecutionManifest& manifest) {
  // Must come before the hash. Otherwise the same manifest with its lists in another order would
  // get another hash.
  Canonicalize(manifest);
  return SealContentHash(manifest, kManifestHash);
}

base::Status ValidateVideoShotExecutionManifest(VideoShotExecutionManifest& m) {
  for (auto step : {CheckIdentity, CheckCreativePromise, CheckCapability}) {
    if (auto st = step(m); !st) return st;
  }
  if (auto st = CheckControls(m.generation_control); !st) return st;
  const VideoShotReviewContract& review = m.review_contract;
  // An absent list and an empty one fail alike.
  if (Items(m.source_bindings).empty() || Items(m.preserve_constraints).empty() ||
      Items(m.forbidden_drift).empty() || Items(review.deterministic_checks).empty() ||
      Items(review.feature_checks).empty() || Items(review.semantic_checks).empty())
    return base::Fail("video_shot_execution_manifest_governance_invalid");
  if (auto st = CheckSourceBindings(m); !st) return st;
  // Control bindings and bound requirements in a v1 or v2 manifest are not checked, even when
  // present.
  if (m.schema == kVideoShotExecutionManifestSchemaV3) {
    if (auto st = CheckBoundRequirements(m); !st) return st;
  }
  if (auto st = CheckRelay(m.relay); !st) return st;
  // Nothing may be both preserved and forbidden. With {a, b, c} against {a, c} the code ends in
  // ":a", the first shared entry.
  if (std::string both = FirstSortedOverlap(Items(m.preserve_constraints), Items(m.forbidden_drift));
      !both.empty())
    return base::Fail("video_shot_execution_manifest_constraint_conflict:" + both);
  // Kept aside before the seal, to be compared with the fresh hash. A failure above returns before
  // this point and so leaves the lists in the order they came in.
  const std::string stated = m.content_hash;
  auto sealed = SealVideoShotExecutionManifest(m);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->content_hash != stated)
    return base::Fail("video_shot_execution_manifest_content_hash_mismatch");
  return base::Ok();
}

base::Status ValidateVideoShotControlBindings(const VideoShotExecutionManifest& m) {
  if (m.control_bindings.empty())
    return base::Fail("video_shot_execution_manifest_control_bindings_required");
  std::set<std::string, std::less<>> keys;
  // Counts the bindings per role for the capability rules after the loop.
  std::map<std::string, int, std::less<>> roles;
  int source_audio = 0;
  for (const VideoShotControlBinding& b : m.control_bindings) {
    // The zero character keeps the two parts apart. Without it, role "ab" with artifact "c" and
    // role "a" with artifact "bc" would give the same key. One artifact may still serve in two
    // roles.
    std::string key = b.role_mode + '\0' + b.artifact_ref;
    if (base::AnyBlank({b.role_mode, b.artifact_ref, b.media_type}) ||
        !ValidSHA256Ref(b.source_content_hash) || Items(b.control_channels).empty() || keys.contains(key))
      return base::Fail("video_shot_execution_manifest_control_binding_invalid");
    // A pose reference steers movement and must not also claim a say over how the subject looks.
    if (b.role_mode == "motion_pose_base" && b.appearance_authority)
      return base::Fail("video_shot_motion_reference_appearance_authority_forbidden");
    if (!b.temporal_anchor.empty() && b.temporal_anchor != "first_frame" && b.temporal_anchor != "last_frame")
      return base::Fail("video_shot_temporal_anchor_invalid");
    // An audio reference counts as source audio only when its scope says so; a music track used
    // for tempo does not. Source audio must govern timing, must not govern appearance and must
    // name its authorization.
    if (b.role_mode == "audio_reference" && In(b.authority_scope, "source_audio")) {
      if (!b.temporal_authority || b.appearance_authority || base::IsBlank(b.authorization_ref))
        return base::Fail("video_shot_source_audio_authority_invalid");
      ++source_audio;
    }
    // The key is moved away here, so it must not be read below this line.
    keys.insert(std::move(key));
    ++roles[b.role_mode];
  }
  const std::string& capability = m.generation_control.generation_capability;
  // Looking up a role that was not seen adds it with a count of 0, which is why missing roles need
  // no separate test. Several primary subjects are fine, but there must be exactly one pose base.
  if (capability == "video.subject.motion.generate" &&
      (roles["primary_subject"] < 1 || roles["motion_pose_base"] != 1))
    return base::Fail("video_shot_subject_motion_role_binding_invalid");
  // Lip sync brings in the source audio rule through the required codes, whatever the main
  // capability is. Two source tracks fail just as none does.
  if ((capability == "video.subject.audio_performance.generate" ||
       Has(m.required_capability_codes, "video.subject.lip_sync.generate")) &&
      (roles["primary_subject"] < 1 || source_audio != 1))
    return base::Fail("video_shot_source_audio_role_binding_invalid");
  // Runs after the role rules, so a missing role is reported before a bad anchor.
  int first = 0, last = 0;
  for (const VideoShotControlBinding& b : m.control_bindings) {
    const bool image_with_appearance = b.media_type == "image" && b.appearance_authority;
    if (b.temporal_anchor == "first_frame") {
      if (!image_with_appearance) return base::Fail("video_shot_first_frame_anchor_invalid");
      ++first;
    } else if (b.temporal_anchor == "last_frame") {
      if (!image_with_appearance) return base::Fail("video_shot_last_frame_anchor_invalid");
      ++last;
    }
  }
  // One anchor of each kind is needed for this capability, and under any other capability none is
  // allowed.
  if (capability == "video.first_last_frame.generate") {
    if (first != 1 || last != 1) return base::Fail("video_shot_first_last_frame_anchors_required");
  } else if (first + last > 0) {
    return base::Fail("video_shot_temporal_anchor_capability_mismatch");
  }
  return base::Ok();
}

base::Result<VideoShotRelayInput> SealVideoShotRelayInput(const VideoShotRelayInput& input) {
  return SealContentHash(input, kRelayHash);
}

}  // namespace workflow
