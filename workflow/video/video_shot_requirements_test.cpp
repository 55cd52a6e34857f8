/*
 * Pins down the status codes of the record and bound checks through tables of small changes to one
 * valid record. Relight, Rain and Handover build the valid requests, while Sources and Controls
 * build a shot that satisfies them, so each changed case fails because of its own change. An empty
 * expected code means the check passes. Expected codes are compared whole, including the name
 * after the colon, so rewording a code or altering a shared builder can break many cases together.
 */
#include "workflow/video/video_shot_requirements.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflow/video/video_storyboard_test_fixture.h"

namespace workflow {
namespace {

using testfix::CodeOf;
using Strings = std::vector<std::string>;

// A valid lighting edit whose target, region and channel all exist in Sources and Controls, so it
// serves the record test and the bound test alike. "look.lighting" is both required and preserved,
// which the rules allow.
VideoControlledTransformRequirement Relight() {
  return {.schema = std::string(kVideoControlledTransformRequirementSchema),
          .capability_code = "video.lighting.reconstruct",
          .change_intent = "warm morning light",
          .target_refs = Strings{"t.product"},
          .target_region_refs = Strings{"reg.product"},
          .control_mode = "relight",
          .required_control_channels = Strings{"look.lighting"},
          .preserve_channels = Strings{"look.lighting", "subject.identity"},
          .temporal_pattern = "continuous",
          .start_ratio = 0,
          .end_ratio = 1,
          .preserve_outside_target_area = true};
}

// A valid effect with dynamic_required set, a moving class and a nonzero count. The stationary and
// zero count cases depend on these starting values.
VideoEffectRequirement Rain() {
  return {.schema = std::string(kVideoEffectRequirementSchema),
          .effect_family = "precipitation",
          .effect_concept = "light rain on the window",
          .presentation_class = "overlay_particle",
          .target_region_refs = Strings{"reg.product"},
          .quantity_class = "dense",
          .count_min = 10,
          .count_max = 200,
          .scale_class = "small",
          .max_element_frame_ratio = 0.01,
          .temporal_pattern = "continuous",
          .motion_class = "fall",
          .start_ratio = 0.2,
          .end_ratio = 0.9,
          .dynamic_required = true,
          .preserve_outside_target_area = true};
}

// A valid transfer between the two targets that Sources provides, one of them a person.
VideoInteractionRequirement Handover() {
  return {.schema = std::string(kVideoInteractionRequirementSchema),
          .participant_target_refs = Strings{"t.person", "t.product"},
          .relation_class = "transfer",
          .start_ratio = 0.3,
          .end_ratio = 0.6,
          .contact_required = true};
}

// Only the product carries a region, and " person " is padded on purpose: the valid interaction
// case then proves that the kind is compared without its spaces. The order matters, because a
// later test changes the second entry by index.
std::vector<VideoShotSourceBinding> Sources() {
  VideoShotSourceBinding product{.target_ref = "t.product", .target_kind = "product"};
  product.verification_regions = {testfix::Region("reg.product", "img.1", "product_silhouette")};
  VideoShotSourceBinding person{.target_ref = "t.person", .target_kind = " person "};
  return {product, person};
}

// One control that offers two channels. "scene.depth" is absent, which the unbound channel case
// relies on.
std::vector<VideoShotControlBinding> Controls() {
  return {{.role_mode = "lighting_reference", .control_channels = Strings{"look.lighting", "look.color"}}};
}

// Runs the record check alone; no sources or controls take part.
TEST(VideoControlledTransformRequirement, FirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(VideoControlledTransformRequirement&)> mutate;
    std::string code;
  };
  const std::string invalid = "video_controlled_transform_requirement_invalid";
  std::string intent240;
  // Each character takes three bytes in UTF-8, so the text is 240 code points but 720 bytes. It
  // passes while 241 code points fail, which shows that the limit counts code points and not
  // bytes.
  for (int i = 0; i < 240; ++i) intent240 += "光";
  // The nine targets are all different, so that case fails on the number of targets and not on a
  // duplicate. The case without regions keeps preserve_outside_target_area true from Relight, and
  // that is what makes the empty list an error.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"240 code points", [&](auto& r) { r.change_intent = intent240; }, ""},
      {"241 code points", [&](auto& r) { r.change_intent = intent240 + "光"; }, invalid},
      {"unknown capability", [](auto& r) { r.capability_code = "video.recolor"; }, invalid},
      {"nine targets", [](auto& r) { r.target_refs = Strings{"a", "b", "c", "d", "e", "f", "g", "h", "i"}; },
       invalid},
      {"end before start",
       [](auto& r) {
         // Start and end are both 0.5, the boundary case: an interval of no length is already
         // refused.
         r.start_ratio = 0.5;
         r.end_ratio = 0.5;
       },
       invalid},
      {"preserve outside without regions", [](auto& r) { r.target_region_refs = Strings{}; },
       "video_controlled_transform_requirement_region_required"},
      {"required channel twice", [](auto& r) { r.required_control_channels->push_back("look.lighting"); },
       "video_controlled_transform_requirement_channel_invalid"},
      {"preserve channel outside its set", [](auto& r) { r.preserve_channels = Strings{"look.style"}; },
       "video_controlled_transform_requirement_channel_invalid"},
      {"target twice",
       [](auto& r) {
         r.target_refs = Strings{"t.product", "t.product"};
       },
       "video_controlled_transform_requirement_ref_invalid"},
      {"lighting without its channel", [](auto& r) { r.required_control_channels = Strings{"look.color"}; },
       "video_controlled_transform_requirement_lighting_invalid"},
      {"object motion without a trajectory",
       [](auto& r) {
         // temporal_pattern stays "continuous" from Relight, and that alone separates this failing
         // case from the passing one after it.
         r.capability_code = "video.object.motion.generate";
         r.control_mode = "flow_control";
         r.required_control_channels = Strings{"motion.object"};
       },
       "video_controlled_transform_requirement_object_motion_invalid"},
      {"object motion on a trajectory",
       [](auto& r) {
         r.capability_code = "video.object.motion.generate";
         r.control_mode = "flow_control";
         r.required_control_channels = Strings{"motion.object"};
         // The single difference from the case before, enough to turn the failure into a pass.
         r.temporal_pattern = "trajectory";
       },
       ""},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps one mutation from leaking into the next.
    VideoControlledTransformRequirement r = Relight();
    c.mutate(r);
    EXPECT_EQ(CodeOf(ValidateVideoControlledTransformRequirement(r)), c.code) << c.name;
  }
}

// Checks the requests against the selected capabilities first by number and content, then against
// the shot's targets, regions and channels.
TEST(VideoControlledTransformRequirement, BoundToTheShot) {
  struct Case {
    const char* name;
    std::vector<VideoControlledTransformRequirement> requirements;
    VideoStringSet selected;
    std::string code;
  };
  // Valid apart from its channel, which no control offers. Its case selects exactly this
  // capability, so the selection rules pass and the channel rule is reached.
  VideoControlledTransformRequirement scene = Relight();
  scene.capability_code = "video.scene.reconstruct";
  scene.control_mode = "depth_control";
  scene.required_control_channels = Strings{"scene.depth"};
  // Names a target that Sources lacks, while its region and channel remain bound.
  VideoControlledTransformRequirement ghost = Relight();
  ghost.target_refs = Strings{"t.ghost"};
  // Keeps the target bound and changes only the region, so the region code is the one reported.
  VideoControlledTransformRequirement region = Relight();
  region.target_region_refs = Strings{"reg.face"};
  // One request for two selected capabilities is "required". Two requests for two selections agree
  // in number, but both are for lighting and the scene capability stays unserved, so the code is
  // "selection_mismatch".
  const std::vector<Case> cases = {
      {"nothing selected, nothing asked", {}, {}, ""},
      {"asked without selection", {Relight()}, {}, "video_controlled_transform_requirements_unselected"},
      {"bound", {Relight()}, {"video.lighting.reconstruct"}, ""},
      {"fewer than selected",
       {Relight()},
       {"video.lighting.reconstruct", "video.scene.reconstruct"},
       "video_controlled_transform_requirements_required"},
      {"one capability twice",
       {Relight(), Relight()},
       {"video.lighting.reconstruct", "video.scene.reconstruct"},
       "video_controlled_transform_requirements_selection_mismatch"},
      {"unbound target",
       {ghost},
       {"video.lighting.reconstruct"},
       "video_controlled_transform_requirement_target_unbound:t.ghost"},
      {"unbound region",
       {region},
       {"video.lighting.reconstruct"},
       "video_controlled_transform_requirement_region_unbound:reg.face"},
      {"unbound channel",
       {scene},
       {"video.scene.reconstruct"},
       "video_controlled_transform_requirement_channel_unbound:scene.depth"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CodeOf(ValidateBoundVideoControlledTransformRequirements(c.requirements, Sources(), Controls(),
                                                                       c.selected)),
              c.code)
        << c.name;
}

// Covers the record rules in a table, then the combinations of a null or given record with the
// selected flag.
TEST(VideoEffectRequirement, RecordAndBoundChecks) {
  struct Case {
    const char* name;
    std::function<void(VideoEffectRequirement&)> mutate;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"inside not preserved", [](auto& r) { r.preserve_outside_target_area = false; },
       "video_effect_requirement_invalid"},
      {"padded family", [](auto& r) { r.effect_family = "precipitation "; },
       "video_effect_requirement_invalid"},
      {"single of two",
       [](auto& r) {
         // A range that reaches 2 contradicts "single", even though its minimum is 1.
         r.quantity_class = "single";
         r.count_min = 1;
         r.count_max = 2;
       },
       "video_effect_requirement_count_invalid"},
      {"environmental of none",
       [](auto& r) {
         // Zero is accepted for this class; the next case keeps "dense" with the same zeros and
         // fails.
         r.quantity_class = "environmental";
         r.count_min = r.count_max = 0;
       },
       ""},
      {"dense of none", [](auto& r) { r.count_min = r.count_max = 0; },
       "video_effect_requirement_count_invalid"},
      {"dynamic but stationary", [](auto& r) { r.motion_class = "stationary"; },
       "video_effect_requirement_motion_invalid"},
      {"still and stationary",
       [](auto& r) {
         // The class that fails with dynamic_required set passes here because the flag is cleared
         // too.
         r.motion_class = "stationary";
         r.dynamic_required = false;
       },
       ""},
      {"regions equal once trimmed",
       [](auto& r) {
         // The two names differ only by a leading space, so the duplicate rule must trim before it
         // compares.
         r.target_region_refs = Strings{"reg.product", " reg.product"};
       },
       "video_effect_requirement_region_invalid"},
  };
  for (const auto& c : cases) {
    VideoEffectRequirement r = Rain();
    c.mutate(r);
    EXPECT_EQ(CodeOf(ValidateVideoEffectRequirement(r)), c.code) << c.name;
  }
  const VideoEffectRequirement rain = Rain();
  // A region that no source lists, to reach the lookup that follows the selection rules.
  VideoEffectRequirement elsewhere = Rain();
  elsewhere.target_region_refs = Strings{"reg.sky"};
  // No record and no selection is the normal state of a shot without an effect, so it passes.
  EXPECT_EQ(CodeOf(ValidateBoundVideoEffectRequirement(nullptr, Sources(), false)), "");
  EXPECT_EQ(CodeOf(ValidateBoundVideoEffectRequirement(&rain, Sources(), false)),
            "video_effect_requirement_unselected");
  // A selection without a record must fail, or the shot would promise an effect that nothing
  // describes.
  EXPECT_EQ(CodeOf(ValidateBoundVideoEffectRequirement(nullptr, Sources(), true)),
            "video_effect_requirement_required");
  EXPECT_EQ(CodeOf(ValidateBoundVideoEffectRequirement(&rain, Sources(), true)), "");
  EXPECT_EQ(CodeOf(ValidateBoundVideoEffectRequirement(&elsewhere, Sources(), true)),
            "video_effect_requirement_region_unbound:reg.sky");
}

// Every case goes through the bound check, including those that break a record rule, so this also
// shows that the bound check runs the record rules.
TEST(VideoInteractionRequirement, RecordAndBoundChecks) {
  struct Case {
    const char* name;
    std::function<void(VideoInteractionRequirement&)> mutate;
    std::vector<VideoShotSourceBinding> sources;
    std::string code;
  };
  auto products = Sources();
  // The second source is the person; changing its kind leaves two products and nobody to take part
  // in the transfer.
  products[1].target_kind = "product";
  auto padded = Sources();
  // Adds a third source whose target_ref really starts with a space, beside the unpadded one.
  padded.push_back({.target_ref = " t.product", .target_kind = "product"});
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, Sources(), ""},
      {"one participant", [](auto& r) { r.participant_target_refs = Strings{"t.person"}; }, Sources(),
       "video_interaction_requirement_invalid"},
      {"relation", [](auto& r) { r.relation_class = "hug"; }, Sources(),
       "video_interaction_requirement_invalid"},
      {"participants equal once trimmed",
       [](auto& r) {
         // Duplicates are found after trimming, unlike the lookup in the sources, which uses the
         // text as written.
         r.participant_target_refs = Strings{"t.person", " t.person"};
       },
       Sources(), "video_interaction_requirement_target_invalid"},
      {"padded participant unbound",
       [](auto& r) {
         // The leading space is part of the name, so it does not match "t.product". The space
         // after the colon in the expected code is that same space and not a separator.
         r.participant_target_refs = Strings{"t.person", " t.product"};
       },
       Sources(), "video_interaction_requirement_target_unbound: t.product"},
      {"padded participant bound as written",
       [](auto& r) {
         // The same participants as in the case before; only the sources differ, and the padded
         // name now has an exact match.
         r.participant_target_refs = Strings{"t.person", " t.product"};
       },
       padded, ""},
      {"no person", [](auto&) {}, products, "video_interaction_requirement_person_required"},
  };
  for (const auto& c : cases) {
    VideoInteractionRequirement r = Handover();
    c.mutate(r);
    EXPECT_EQ(CodeOf(ValidateBoundVideoInteractionRequirement(&r, c.sources, true)), c.code) << c.name;
  }
  const VideoInteractionRequirement r = Handover();
  EXPECT_EQ(CodeOf(ValidateBoundVideoInteractionRequirement(&r, Sources(), false)),
            "video_interaction_requirement_unselected");
  EXPECT_EQ(CodeOf(ValidateBoundVideoInteractionRequirement(nullptr, Sources(), true)),
            "video_interaction_requirement_required");
  // The lists share "c" and "b". "c" comes first in the first list, but "b" is the lesser, so the
  // result does not depend on the input order.
  EXPECT_EQ(FirstSortedOverlap({"c", "a", "b"}, {"b", "c"}), "b");
  // No trimming here: "a" and "a " are different entries, so nothing overlaps.
  EXPECT_EQ(FirstSortedOverlap({"a"}, {"a "}), "");
}

}  // namespace
}  // namespace workflow
