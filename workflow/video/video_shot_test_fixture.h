// Tests only: valid sealed shot execution manifests of each version, to edit in rule
// tables and to carry in the records that enclose manifests.
//   VideoShotExecutionManifest m = shotfix::Manifest(kVideoShotExecutionManifestSchemaV3);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "workflow/video/video_shot_execution_manifest.h"

namespace workflow::shotfix {

// Repeats one character 64 times after the prefix, giving the length of a SHA-256 in hex. Use a
// hex digit, and a different one wherever two hashes must differ.
inline std::string Hash(char c) { return "sha256:" + std::string(64, c); }

// The box lies inside the unit square: 0.1 + 0.5 = 0.6 across and 0.2 + 0.6 = 0.8 down. Mask and
// hashes are the same for every region, so regions differ only in the reference and artifact
// passed in.
inline VideoStoryboardVerificationRegion Region(std::string ref, std::string artifact) {
  VideoStoryboardVerificationRegion r;
  r.region_ref = std::move(ref);
  r.source_artifact_ref = std::move(artifact);
  r.role = "product";
  r.bounding_box = {.x = 0.1, .y = 0.2, .width = 0.5, .height = 0.6};
  r.mask_artifact_ref = "mask.1";
  r.mask_content_hash = Hash('4');
  r.geometry_evidence_hash = Hash('5');
  return r;
}

// Unsealed: the caller edits, then seals.
inline VideoShotExecutionManifest UnsealedManifest(std::string_view schema, int64_t order = 1) {
  using Strings = std::vector<std::string>;
  VideoShotExecutionManifest m;
  m.schema = std::string(schema);
  // The manifest id pads the order to two digits while the shot id does not: order 1 gives
  // plan.1.shot.01 and shot.1, order 12 gives plan.1.shot.12 and shot.12.
  m.shot_manifest_id = "plan.1.shot." + std::string(order < 10 ? "0" : "") + std::to_string(order);
  m.shot_id = "shot." + std::to_string(order);
  m.order = order;
  // Shots follow each other without gaps, so order 3 starts at 10 seconds. The factor must stay
  // equal to duration_seconds below.
  m.start_seconds = 5.0 * static_cast<double>(order - 1);
  // Promise fields are filled for the later schemas only; a V1 manifest keeps them at their
  // defaults.
  if (schema != kVideoShotExecutionManifestSchemaV1) {
    m.creative_promise_set_content_hash = Hash('1');
    m.creative_promise_refs = Strings{"promise.2", "promise.1"};
  }
  // References are listed in descending order here, so code that sorts them returns a different
  // order from the one written.
  VideoShotSourceBinding product{.target_ref = "target.product",
                                 .target_kind = "product",
                                 .narrative_role = "primary",
                                 .source_artifact_ref = "artifact.image.1",
                                 .region_refs = {"region.b", "region.a"},
                                 .protection_areas = Strings{"logo"},
                                 .evidence_refs = Strings{"ev.2", "ev.1"}};
  // The two records repeat the ids in region_refs and the artifact of the binding. When editing
  // one side, change the other too. V1 keeps the references without the records.
  if (schema != kVideoShotExecutionManifestSchemaV1)
    product.verification_regions = {Region("region.b", "artifact.image.1"),
                                    Region("region.a", "artifact.image.1")};
  m.source_bindings = std::vector<VideoShotSourceBinding>{product};
  // An alias into the manifest, so the assignments below change m directly.
  VideoShotGenerationControl& g = m.generation_control;
  g.generation_capability = "video.image_to_video.generate";
  g.operation_family = "image_to_video";
  g.source_mode_code = "single_image";
  g.duration_seconds = 5;
  g.aspect_ratio = "9:16";
  g.narrative_function = "reveal";
  g.visual_intent = "kettle on the counter";
  g.subject_action = "steam rises";
  g.scene_action = "morning light";
  g.shot_scale = "medium";
  g.camera_angle = "eye_level";
  g.camera_movement = "slow_push_in";
  g.transition_out = "cut";
  g.quality_intents = Strings{"sharp", "clean"};
  // Choreography belongs to V2 alone; V3 does not inherit it. The plan copies shot_id and order at
  // this point, so a test that renames the shot afterwards must update the plan as well.
  if (schema == kVideoShotExecutionManifestSchemaV2) {
    g.performance_choreography_id = "choreo.1";
    g.performance_choreography_content_hash = Hash('6');
    g.performance_plan =
        VideoShotPerformancePlan{.shot_id = m.shot_id, .order = order, .performance_level = "subtle"};
  }
  // The first shot opens on the source material and has no predecessor. Later ones name the shot
  // before them: order 3 yields shot.2. Orders start at 1, since 0 would take the second branch
  // and name shot.-1.
  m.relay = order == 1 ? VideoShotRelayContract{.input_anchor_mode = "source_material",
                                                .continuity_cue = "open on the kettle",
                                                .tail_frame_required = true}
                       : VideoShotRelayContract{.input_anchor_mode = "previous_shot_tail_with_source_lock",
                                                .previous_shot_id = "shot." + std::to_string(order - 1),
                                                .continuity_cue = "carry the steam",
                                                .tail_frame_required = true};
  m.preserve_constraints = Strings{"product_shape", "logo"};
  m.forbidden_drift = Strings{"color_shift"};
  // Repeats the generation_capability set above; keep the two the same when changing either.
  m.required_capability_codes = Strings{"video.image_to_video.generate"};
  m.review_contract = {.deterministic_checks = Strings{"duration"},
                       .feature_checks = Strings{"product_identity"},
                       .semantic_checks = Strings{"story_beat"}};
  // V3 adds the selected execution method and the controls it uses. The control binding points at
  // the same image artifact as the source binding, and primary_method repeats the operation
  // family.
  if (schema == kVideoShotExecutionManifestSchemaV3) {
    m.execution_selection = VideoShotExecutionSelection{.mode_implementation_content_hash = Hash('7'),
                                                        .capability_plan_content_hash = Hash('8'),
                                                        .primary_method = "image_to_video",
                                                        .candidate_count = 1};
    m.control_bindings = {{.role_mode = "primary_subject",
                           .artifact_ref = "artifact.image.1",
                           .source_content_hash = Hash('9'),
                           .media_type = "image",
                           .control_channels = Strings{"appearance", "geometry"},
                           .appearance_authority = true}};
    m.execution_compilation_content_hash = Hash('a');
  }
  m.storyboard_plan_content_hash = Hash('b');
  m.director_decision_content_hash = Hash('c');
  return m;
}

// Takes a copy, so the caller's manifest keeps its old hash and the returned one must be used.
// Sealing must succeed because the result is dereferenced directly.
inline VideoShotExecutionManifest Sealed(VideoShotExecutionManifest m) {
  return *SealVideoShotExecutionManifest(m);
}

// For a manifest that needs no edits. To change a field, start from UnsealedManifest and seal
// last, or the stored hash will no longer match.
inline VideoShotExecutionManifest Manifest(std::string_view schema, int64_t order = 1) {
  return Sealed(UnsealedManifest(schema, order));
}

}  // namespace workflow::shotfix
