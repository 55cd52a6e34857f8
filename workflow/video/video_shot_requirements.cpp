/*
 * Validates the transform, effect and interaction requirements of a shot at two levels. The plain
 * validators judge one record by itself: shape and vocabulary first, then the finer rules. The
 * bound ones first compare what is present with what was selected, then run the plain validator,
 * and last look up the references among the shot's source and control bindings. They stop at the
 * first failure, so the order of the checks decides which code a caller sees. The word lists and
 * the rule table are shared by the calls and are never changed.
 */
#include "workflow/video/video_shot_requirements.h"

#include <algorithm>
#include <map>
#include <string>

#include "base/text.h"

namespace workflow {
namespace {

using Words = std::vector<std::string>;

// An exact comparison: case and surrounding spaces count.
bool In(const Words& words, std::string_view v) { return std::ranges::find(words, v) != words.end(); }

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 are those that start a
// character. "é" is the bytes C3 A9; only C3 counts, so the result is 1. The cast keeps the mask
// independent of whether char is signed.
size_t CodePoints(std::string_view s) {
  return static_cast<size_t>(
      std::ranges::count_if(s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Trimmed, not empty, at most max code points.
bool Text(std::string_view s, size_t max) {
  // The limit applies to the trimmed text, so outer spaces neither use it up nor make a blank text
  // pass.
  const std::string t = base::TrimSpace(s);
  return !t.empty() && CodePoints(t) <= max;
}

// Both bounds are inclusive, and repeated entries count. Members and Identifiers refuse the
// repeats later.
bool Count(const VideoStrings& list, size_t low, size_t high) {
  const size_t n = Items(list).size();
  return n >= low && n <= high;
}

// Start and end are fractions of the whole: 0 to 1 is accepted, 0.5 to 0.5 is not, as it has no
// length. NaN fails as well, because comparisons with it are false.
bool Interval(double start, double end) {
  return start >= 0 && start < 1 && end > 0 && end <= 1 && start < end;
}

// Every entry in the set and none repeated (exact).
bool Members(const VideoStrings& list, const Words& allowed) {
  // insert reports false for a value already present, which is how a repeat is found. An empty
  // list passes here; Count sets the minimum length.
  VideoStringSet seen;
  for (const std::string& v : Items(list))
    if (!In(allowed, v) || !seen.insert(v).second) return false;
  return true;
}

// Every entry an identifier and none repeated; trimmed first when asked.
bool Identifiers(const VideoStrings& list, bool trimmed) {
  // Repeats are looked for after trimming, so with trimmed set "a" and " a" count as the same
  // identifier.
  VideoStringSet seen;
  for (const std::string& raw : Items(list)) {
    const std::string v = trimmed ? base::TrimSpace(raw) : raw;
    if (!ValidVideoProductionID(v) || !seen.insert(v).second) return false;
  }
  return true;
}

const Words kModes = {"source_reconstruction", "depth_control",  "flow_control",      "pose_control",
                      "layout_trajectory",     "masked_repaint", "material_dynamics", "relight"};
const Words kTransformPatterns = {"preserve_source_timeline", "continuous", "localized_interval",
                                  "trajectory"};
// This list and the next overlap but differ. For example, "motion.pose" and "scene.depth" can be
// required but not preserved, while "subject.topology" and "non_target_regions" can be preserved
// but not required.
const Words kRequiredChannels = {"subject.identity",  "subject.appearance", "subject.geometry",
                                 "subject.texture",   "timeline.structure", "timeline.continuity",
                                 "motion.pose",       "motion.object",      "camera.trajectory",
                                 "look.color",        "look.lighting",      "look.style",
                                 "scene.environment", "scene.depth"};
const Words kPreserveChannels = {"subject.identity", "subject.appearance", "subject.geometry",
                                 "subject.texture",  "subject.topology",   "scene.environment",
                                 "scene.geometry",   "camera.trajectory",  "look.color",
                                 "look.lighting",    "timeline.structure", "non_target_regions"};

// What a capability demands beyond valid fields: a control mode from modes, at least one channel
// from any_channel and, if trajectory is set, the "trajectory" temporal pattern. code views a
// string literal, which lives as long as the program, so no copy is needed.
struct CapabilityRule {
  Words modes, any_channel;
  bool trajectory;
  std::string_view code;
};

// The table is built on the first call and then only read. Each key must also be in
// VideoControlledTransformCapabilities, or the validator refuses the capability before its rule is
// reached.
const std::map<std::string, CapabilityRule, std::less<>>& CapabilityRules() {
  static const std::map<std::string, CapabilityRule, std::less<>> kRules = [] {
    std::map<std::string, CapabilityRule, std::less<>> m;
    m["video.scene.reconstruct"] = {{"source_reconstruction", "depth_control", "masked_repaint"},
                                    {"scene.environment", "scene.depth"},
                                    false,
                                    "video_controlled_transform_requirement_scene_invalid"};
    m["video.lighting.reconstruct"] = {{"relight", "depth_control", "masked_repaint"},
                                       {"look.lighting"},
                                       false,
                                       "video_controlled_transform_requirement_lighting_invalid"};
    // The one rule that demands a trajectory: with "layout_trajectory" and "motion.object" but the
    // pattern "continuous", the requirement still fails.
    m["video.object.motion.generate"] = {{"layout_trajectory", "flow_control"},
                                         {"motion.object"},
                                         true,
                                         "video_controlled_transform_requirement_object_motion_invalid"};
    m["video.video_to_video.generate"] = {{"source_reconstruction", "depth_control", "flow_control"},
                                          {"timeline.structure"},
                                          false,
                                          "video_controlled_transform_requirement_v2v_invalid"};
    // Garment motion and secondary motion share this rule and its error code, so a change here
    // affects both.
    const CapabilityRule secondary = {{"material_dynamics", "flow_control", "pose_control"},
                                      {"motion.pose", "subject.geometry"},
                                      false,
                                      "video_controlled_transform_requirement_secondary_motion_invalid"};
    m["video.subject.garment_motion.generate"] = secondary;
    m["video.subject.secondary_motion.generate"] = secondary;
    return m;
  }();
  return kRules;
}

base::Status Semantics(const VideoControlledTransformRequirement& r) {
  auto it = CapabilityRules().find(r.capability_code);
  // A capability without a rule passes. The validator has already refused names outside the
  // capability list, so a name added there but not to the table gets no check of mode or channel.
  if (it == CapabilityRules().end()) return base::Ok();
  const CapabilityRule& rule = it->second;
  const auto& channels = Items(r.required_control_channels);
  // One matching channel is enough. A lighting requirement with "relight" and the channels
  // "look.color" and "look.lighting" passes through the second of them.
  const bool channel =
      std::ranges::any_of(rule.any_channel, [&](const std::string& c) { return In(channels, c); });
  if (!In(rule.modes, r.control_mode) || !channel || (rule.trajectory && r.temporal_pattern != "trajectory"))
    return base::Fail(rule.code);
  return base::Ok();
}

// The names that a shot's bindings offer, gathered in sets so that each reference of a requirement
// is a single lookup.
struct Bound {
  VideoStringSet targets, regions, channels;
};

// Merges all the bindings, so a region counts as bound whichever source it belongs to. Without
// control bindings the channel set stays empty.
Bound Collect(const std::vector<VideoShotSourceBinding>& sources,
              const std::vector<VideoShotControlBinding>& controls) {
  Bound b;
  for (const VideoShotSourceBinding& s : sources) {
    b.targets.insert(s.target_ref);
    for (const VideoStoryboardVerificationRegion& v : s.verification_regions) b.regions.insert(v.region_ref);
  }
  for (const VideoShotControlBinding& c : controls)
    for (const std::string& ch : Items(c.control_channels)) b.channels.insert(ch);
  return b;
}

}  // namespace

// Each name here has its entry in CapabilityRules; the two must be extended together.
const std::vector<std::string>& VideoControlledTransformCapabilities() {
  static const Words k = {"video.video_to_video.generate",
                          "video.scene.reconstruct",
                          "video.lighting.reconstruct",
                          "video.object.motion.generate",
                          "video.subject.garment_motion.generate",
                          "video.subject.secondary_motion.generate"};
  return k;
}

base::Status ValidateVideoControlledTransformRequirement(const VideoControlledTransformRequirement& r) {
  // Shape, sizes and vocabulary share one general code. The later checks can therefore rely on a
  // known capability, a known mode and lists of bounded length.
  const bool ok = r.schema == kVideoControlledTransformRequirementSchema &&
                  In(VideoControlledTransformCapabilities(), r.capability_code) &&
                  Text(r.change_intent, 240) && Count(r.target_refs, 1, 8) &&
                  Count(r.target_region_refs, 0, 8) && In(kModes, r.control_mode) &&
                  Count(r.required_control_channels, 1, 12) && Count(r.preserve_channels, 1, 12) &&
                  In(kTransformPatterns, r.temporal_pattern) && Interval(r.start_ratio, r.end_ratio);
  if (!ok) return base::Fail("video_controlled_transform_requirement_invalid");
  // Count allows no regions at all, but "outside the target area" means nothing without an area,
  // so the flag makes at least one region necessary.
  if (r.preserve_outside_target_area && Items(r.target_region_refs).empty())
    return base::Fail("video_controlled_transform_requirement_region_required");
  if (!Members(r.required_control_channels, kRequiredChannels) ||
      !Members(r.preserve_channels, kPreserveChannels))
    return base::Fail("video_controlled_transform_requirement_channel_invalid");
  if (!Identifiers(r.target_refs, false) || !Identifiers(r.target_region_refs, false))
    return base::Fail("video_controlled_transform_requirement_ref_invalid");
  // Runs last, so its more specific codes appear only for a requirement that is otherwise well
  // formed.
  return Semantics(r);
}

base::Status ValidateBoundVideoControlledTransformRequirements(
    const std::vector<VideoControlledTransformRequirement>& requirements,
    const std::vector<VideoShotSourceBinding>& sources, const std::vector<VideoShotControlBinding>& controls,
    const VideoStringSet& selected) {
  // With nothing selected the only valid input is an empty list, and the bindings need not be
  // looked at.
  if (selected.empty())
    return requirements.empty() ? base::Ok()
                                : base::Fail("video_controlled_transform_requirements_unselected");
  // Equal sizes, together with the check below that each capability is selected and not repeated,
  // prove that every selected one has exactly one requirement. With A and B selected, the list A,
  // A has the right size but fails at the second A.
  if (requirements.size() != selected.size())
    return base::Fail("video_controlled_transform_requirements_required");
  const Bound b = Collect(sources, controls);
  VideoStringSet used;
  for (const VideoControlledTransformRequirement& r : requirements) {
    if (auto st = ValidateVideoControlledTransformRequirement(r); !st) return st;
    if (!selected.contains(r.capability_code) || !used.insert(r.capability_code).second)
      return base::Fail("video_controlled_transform_requirements_selection_mismatch");
    // The first unbound name is added to the code after a colon. Targets are checked before
    // regions and regions before channels.
    for (const std::string& t : Items(r.target_refs))
      if (!b.targets.contains(t))
        return base::Fail("video_controlled_transform_requirement_target_unbound:" + t);
    for (const std::string& g : Items(r.target_region_refs))
      if (!b.regions.contains(g))
        return base::Fail("video_controlled_transform_requirement_region_unbound:" + g);
    for (const std::string& c : Items(r.required_control_channels))
      if (!b.channels.contains(c))
        return base::Fail("video_controlled_transform_requirement_channel_unbound:" + c);
  }
  return base::Ok();
}

base::Status ValidateVideoEffectRequirement(const VideoEffectRequirement& r) {
  // Unlike in a transform, preserve_outside_target_area must be true here, and at least one region
  // must be given.
  const bool ok =
      r.schema == kVideoEffectRequirementSchema &&
      InVocabulary(r.effect_family, {"precipitation", "atmospheric", "particulate", "combustion",
                                     "electrical", "optical", "fluid", "destruction", "stylized_energy"}) &&
      Text(r.effect_concept, 160) &&
      InVocabulary(r.presentation_class, {"overlay_particle", "localized_volume", "surface_attached",
                                          "scene_wide", "impact_event"}) &&
      Count(r.target_region_refs, 1, 8) &&
      InVocabulary(r.quantity_class, {"single", "sparse", "cluster", "dense", "environmental"}) &&
      r.count_min >= 0 && r.count_max >= r.count_min && r.count_max <= 10000 &&
      InVocabulary(r.scale_class, {"micro", "small", "medium", "large", "environmental"}) &&
      r.max_element_frame_ratio > 0 && r.max_element_frame_ratio <= 1 &&
      InVocabulary(r.temporal_pattern, {"static", "continuous", "burst", "pulse", "trajectory"}) &&
      InVocabulary(r.motion_class, {"stationary", "drift", "fall", "rise", "orbit", "expand", "dissipate",
                                    "propagate", "custom"}) &&
      Interval(r.start_ratio, r.end_ratio) && r.preserve_outside_target_area;
  if (!ok) return base::Fail("video_effect_requirement_invalid");
  // "single" means exactly 1 to 1. A maximum of zero is left to "environmental": 0 to 0 passes
  // there but fails for "sparse", whereas "sparse" with 0 to 5 passes.
  if ((r.quantity_class == "single" && (r.count_min != 1 || r.count_max != 1)) ||
      (r.quantity_class != "environmental" && r.count_max == 0))
    return base::Fail("video_effect_requirement_count_invalid");
  // Each of the two words alone contradicts a required movement, so a "burst" that is "stationary"
  // is refused too.
  if (r.dynamic_required && (r.temporal_pattern == "static" || r.motion_class == "stationary"))
    return base::Fail("video_effect_requirement_motion_invalid");
  if (!Identifiers(r.target_region_refs, true)) return base::Fail("video_effect_requirement_region_invalid");
  return base::Ok();
}

base::Status ValidateBoundVideoEffectRequirement(const VideoEffectRequirement* r,
                                                 const std::vector<VideoShotSourceBinding>& sources,
                                                 bool selected) {
  // A null r means that the shot has no effect requirement. Presence and selection must agree, and
  // each way of disagreeing has its own code.
  if (!selected) return r ? base::Fail("video_effect_requirement_unselected") : base::Ok();
  if (!r) return base::Fail("video_effect_requirement_required");
  if (auto st = ValidateVideoEffectRequirement(*r); !st) return st;
  // An effect refers only to regions, so no control bindings are passed.
  const Bound b = Collect(sources, {});
  for (const std::string& g : Items(r->target_region_refs))
    if (!b.regions.contains(g)) return base::Fail("video_effect_requirement_region_unbound:" + g);
  return base::Ok();
}

base::Status ValidateVideoInteractionRequirement(const VideoInteractionRequirement& r) {
  // A relation needs at least two participants. Count accepts the same name twice, and the
  // identifier check below then refuses it.
  if (r.schema != kVideoInteractionRequirementSchema ||
      !InVocabulary(r.relation_class,
                    {"contact", "proximity", "transfer", "support", "opposition", "coordination"}) ||
      !Count(r.participant_target_refs, 2, 8) || !Interval(r.start_ratio, r.end_ratio))
    return base::Fail("video_interaction_requirement_invalid");
  if (!Identifiers(r.participant_target_refs, true))
    return base::Fail("video_interaction_requirement_target_invalid");
  return base::Ok();
}

base::Status ValidateBoundVideoInteractionRequirement(const VideoInteractionRequirement* r,
                                                      const std::vector<VideoShotSourceBinding>& sources,
                                                      bool selected) {
  if (!selected) return r ? base::Fail("video_interaction_requirement_unselected") : base::Ok();
  if (!r) return base::Fail("video_interaction_requirement_required");
  if (auto st = ValidateVideoInteractionRequirement(*r); !st) return st;
  // Maps each target to its kind. If several bindings name the same target, the kind of the last
  // one holds.
  std::map<std::string, std::string, std::less<>> kinds;
  for (const VideoShotSourceBinding& s : sources) kinds[s.target_ref] = base::TrimSpace(s.target_kind);
  bool person = false;
  // The loop does not stop at the first person, because the remaining participants must be bound
  // as well. An unbound one is thus reported before a missing person.
  for (const std::string& p : Items(r->participant_target_refs)) {
    auto it = kinds.find(p);
    if (it == kinds.end()) return base::Fail("video_interaction_requirement_target_unbound:" + p);
    person = person || it->second == "person";
  }
  return person ? base::Ok() : base::Fail("video_interaction_requirement_person_required");
}

// Returns the smallest common value, so the result does not depend on the order of either list:
// {"c", "a"} and {"a", "c"} give "a". Without a common value the result is empty.
std::string FirstSortedOverlap(const std::vector<std::string>& first,
                               const std::vector<std::string>& second) {
  std::string best;
  // Needed because best starts out empty and no string sorts before the empty one; without the
  // flag the first match would never be stored.
  bool found = false;
  for (const std::string& v : first) {
    if (!In(second, v)) continue;
    if (!found || v < best) best = v;
    found = true;
  }
  return best;
}

}  // namespace workflow
