// Valid records of the governance runtime for the tests of this module: a sealed
// application policy bundle with its six policies, and a workflow definition that
// carries and pins it.
//   VideoApplicationPolicyBundle b = testfix::Bundle();
//   Definition def = testfix::BundleDefinition(b);
#pragma once

#include <string>

#include "workflow/video/video_application_policy_bundle.h"
#include "workflow/video/video_governance_runtime_binding.h"
#include "workflow/video/video_source_observation_pack.h"
#include "workflow/video/video_test_fixture.h"

namespace workflow::testfix {

// Only the id can be varied; the rest is fixed. The seal's result is dereferenced without a check,
// here and in the other builders below, so a value changed in one of them must still be one that
// its seal accepts.
inline VideoInputBaselineProfile BaselineProfile(std::string id = "baseline.i2v.product") {
  VideoInputBaselineProfile p;
  p.schema = std::string(kVideoInputBaselineProfileSchema);
  p.profile_id = std::move(id);
  p.version = 1;
  p.status = "published";
  p.operation_family = "image_to_video";
  p.experience_mode = "one_click";
  p.primary_subject_kind = "product";
  // The defaults are optional maps, so each has to be given a value before its loop indexes into
  // it. The loops run over the module's own lists of dimensions and actions, so a name added to a
  // list gets an entry here without an edit.
  p.preservation_defaults.emplace();
  for (const auto& d : VideoBaselineEvidenceDimensions())
    (*p.preservation_defaults)[d] = {"required", {{"source"}}, "rule.keep@1", "source_truth"};
  p.transformation_defaults.emplace();
  for (const auto& a : VideoBaselineTransformationActions())
    (*p.transformation_defaults)[a] = {"allowed", {{"source"}}, "rule.edit@1"};
  p.invention_defaults.emplace();
  for (const auto& d : VideoBaselineInventionDimensions()) (*p.invention_defaults)[d] = "forbidden";
  p.created_at = Time();
  return *SealVideoInputBaselineProfile(p);
}

// The catalog holds version 1 of "rule.keep", which the preservation defaults of BaselineProfile()
// name as "rule.keep@1". The catalog's own version is 2, so the two numbers can be told apart in a
// test.
inline VideoInputBaselineRuleCatalog BaselineRules() {
  VideoInputBaselineRuleCatalog c;
  c.schema = std::string(kVideoInputBaselineRuleCatalogSchema);
  c.catalog_id = "baseline.rules";
  c.version = 2;
  c.status = "published";
  c.rules = std::vector<VideoInputBaselineRule>{{.rule_id = "rule.keep",
                                                 .version = 1,
                                                 .status = "published",
                                                 .applies_to = {{"identity"}},
                                                 .conflict_code = "conflict",
                                                 .evidence_class = "source"}};
  c.created_at = Time();
  return *SealVideoInputBaselineRuleCatalog(c);
}

// The profile and the rule catalog are embedded whole and arrive sealed; the policy is sealed
// last, around them.
inline VideoApplicationBaselinePolicy BaselinePolicy() {
  VideoApplicationBaselinePolicy p;
  p.schema = std::string(kVideoApplicationBaselinePolicySchema);
  p.policy_id = "policy.baseline";
  p.version = 1;
  p.status = "published";
  // The selection id is the same word as the profile's primary_subject_kind, and the profile is
  // the one with the default id.
  p.profiles = std::vector<VideoApplicationBaselineProfileBinding>{
      {.selection_id = "product", .profile = BaselineProfile()}};
  p.rule_catalog = BaselineRules();
  p.created_at = Time();
  return *SealVideoApplicationBaselinePolicy(p);
}

inline VideoStoryboardPlanningPolicy StoryboardPolicy() {
  VideoStoryboardPlanningPolicy p;
  p.schema = std::string(kVideoStoryboardPlanningPolicySchema);
  p.policy_id = "policy.storyboard";
  p.version = 1;
  p.status = "published";
  // The limits fit together: a 60 second target needs at least 8 shots of at most 8 seconds, which
  // is within the 12 allowed, and a 5 second target has room for 3 shots of 1.5 seconds. Changing
  // one limit can leave the others without a valid plan.
  p.min_target_duration_seconds = 5;
  p.max_target_duration_seconds = 60;
  p.min_editorial_shot_seconds = 1.5;
  p.max_editorial_shot_seconds = 8;
  p.max_editorial_shot_count = 12;
  // In steps of 40 ms the target range of 5 to 60 seconds is 125 to 1500 steps.
  p.duration_quantum_milliseconds = 40;
  p.created_at = Time();
  return *SealVideoStoryboardPlanningPolicy(p);
}

inline VideoPerformancePolicy PerformancePolicy() {
  VideoPerformancePolicy p;
  p.schema = std::string(kVideoPerformancePolicySchema);
  p.policy_id = "policy.performance";
  p.version = 1;
  p.status = "published";
  // The two rules differ in shape: the first has two temporal mappings and a minimum intensity,
  // the second has one mapping and leaves the intensity at its default.
  p.rules = std::vector<VideoPerformancePolicyRule>{
      {.rule_id = "rule.camera",
       .temporal_mappings = {{"camera_trajectory", "orbit"}},
       .minimum = {.level = "camera_led_subject_stability", .minimum_intensity = "low"}},
      {.rule_id = "rule.motion",
       .temporal_mappings = {{"subject_motion"}},
       .minimum = {.level = "visible_motion"}}};
  p.created_at = Time();
  return *SealVideoPerformancePolicy(p);
}

inline VideoCandidateBudgetPolicy BudgetPolicy() {
  VideoCandidateBudgetPolicy p;
  p.schema = std::string(kVideoCandidateBudgetPolicySchema);
  p.policy_id = "policy.budget";
  p.version = 1;
  p.status = "published";
  // The default count has to stay within the maximum: 2 of 4 here.
  p.default_candidate_count = 2;
  p.maximum_candidate_count = 4;
  p.automatic_retry_count = 1;
  p.escalation_authorities = {{"producer"}};
  p.created_at = Time();
  return *SealVideoCandidateBudgetPolicy(p);
}

inline VideoParentExecutionPolicy ParentPolicy() {
  VideoParentExecutionPolicy p;
  p.schema = std::string(kVideoParentExecutionPolicySchema);
  p.policy_id = "policy.parent";
  p.version = 1;
  p.status = "published";
  p.max_run_duration_seconds = 3600;
  p.stop_candidate_loop_after_pass = true;
  // The chained assignment turns on all three requirements, so a test of a parent run without one
  // of them has to clear that flag and seal again.
  p.require_assembly = p.require_final_review = p.require_delivery_artifact = true;
  p.created_at = Time();
  return *SealVideoParentExecutionPolicy(p);
}

inline VideoDeliveryProfile DeliveryProfile() {
  VideoDeliveryProfile p;
  p.schema = std::string(kVideoDeliveryProfileSchema);
  p.profile_id = "delivery.music";
  p.version = 1;
  p.status = "published";
  p.delivery_kind = "music_video";
  p.audio_mode = "background_music";
  // Audio is both required and of a named mode, and the loudness check is on, so the two levels
  // below have something to apply to.
  p.audio_required = true;
  p.require_loudness_validation = true;
  // Both levels are negative because LUFS and dBTP count down from digital full scale.
  p.target_loudness_lufs = -14;
  p.true_peak_max_dbtp = -1;
  p.max_duration_delta_ms = 200;
  p.created_at = Time();
  return *SealVideoDeliveryProfile(p);
}

// The nested policies are sealed already and only the bundle's own seal is left out, so a test can
// change a bundle field first and then seal the result itself.
inline VideoApplicationPolicyBundle UnsealedBundle() {
  VideoApplicationPolicyBundle b;
  b.schema = std::string(kVideoApplicationPolicyBundleSchema);
  b.bundle_id = "bundle.i2v";
  b.version = 3;
  b.status = "published";
  b.application_id = "app.video";
  // The operation family and the experience mode repeat those of BaselineProfile(); change them in
  // both places.
  b.operation_family = "image_to_video";
  b.experience_mode = "one_click";
  b.baseline = BaselinePolicy();
  b.storyboard = StoryboardPolicy();
  b.performance = PerformancePolicy();
  b.candidate_budget = BudgetPolicy();
  b.parent_execution = ParentPolicy();
  b.delivery = DeliveryProfile();
  b.created_at = Time();
  return b;
}

// Builds and seals a new bundle on every call, so a test may alter its copy without touching
// another's.
inline VideoApplicationPolicyBundle Bundle() { return *SealVideoApplicationPolicyBundle(UnsealedBundle()); }

// A published definition of app.video with two nodes; with a bundle, its metadata carries
// the bundle as a generic object and the three pins (version as an integer).
inline Definition BundleDefinition(const std::optional<VideoApplicationPolicyBundle>& bundle = Bundle()) {
  // Leaving the argument out gives a definition with the bundle of Bundle(); std::nullopt gives
  // one with neither bundle nor pins.
  Definition def;
  def.schema = "tessiva.workflow_definition.v1";
  def.application_id = "app.video";
  def.workflow_id = "wf.video";
  def.name = "video";
  def.scope = "application";
  def.revision = 2;
  // RuntimeBinding() names this number as its workflow_version, so the two have to change
  // together. The revision is a different number, 2.
  def.version = 4;
  def.status = "published";
  def.entry_node_id = "start";
  // The order matters: the statement after the list reaches the "gen" node by index 1 to give it
  // its capability_ref, "video.generate", which is also the code of the first pin in
  // RuntimeBinding().
  def.nodes = std::vector<Node>{{.id = "start", .type = "start", .name = "start"},
                                {.id = "gen", .type = "capability", .name = "generate"}};
  (*def.nodes)[1].config.Set("capability_ref", base::json::Value("video.generate"));
  def.edges = std::vector<Edge>{{.id = "e1", .source = "start", .target = "gen"}};
  // The pins are read from the same bundle that is stored, so they agree with it from the start. A
  // test of a mismatch has to overwrite one of the metadata keys afterwards.
  if (bundle) {
    def.metadata.Set(std::string(kVideoApplicationPolicyBundleKey), *base::json::ToValue(*bundle));
    def.metadata.Set(std::string(kVideoApplicationPolicyBundleIDKey), base::json::Value(bundle->bundle_id));
    def.metadata.Set(std::string(kVideoApplicationPolicyBundleVersionKey),
                     base::json::Value(bundle->version));
    def.metadata.Set(std::string(kVideoApplicationPolicyBundleHashKey),
                     base::json::Value(bundle->content_hash));
  }
  return def;
}

// Two pins differ only in code and binding id. The binding hash and the contract hash are made
// from different letters, so that one taken for the other does not compare equal.
inline VideoGovernanceCapabilityPin CapabilityPin(std::string code, std::string binding_id) {
  return {.binding_id = std::move(binding_id),
          .binding_version = 2,
          .binding_content_hash = Hash('b'),
          .capability_code = std::move(code),
          .capability_contract_ref = "contract.video",
          .contract_version = 1,
          .contract_content_hash = Hash('c')};
}

// An unsealed binding of the definition above (version 4) with pins for two capabilities.
inline VideoGovernanceRuntimeBinding RuntimeBinding() {
  VideoGovernanceRuntimeBinding b;
  b.schema = std::string(kVideoGovernanceRuntimeBindingSchema);
  b.authority_scope = "enterprise.video";
  b.application_id = "app.video";
  b.workflow_id = "wf.video";
  // Application id, workflow id and version repeat the values in BundleDefinition(); a change on
  // one side alone makes the binding name another workflow.
  b.workflow_version = 4;
  b.governance_package = {.package_id = "gov.video", .version = 3, .content_hash = Hash('d')};
  // "video.generate" is the capability that the "gen" node refers to; no node of
  // BundleDefinition() refers to "video.review".
  b.capability_pins = {CapabilityPin("video.generate", "binding:generate"),
                       CapabilityPin("video.review", "binding:review")};
  return b;
}

// The definition with the binding stored as the generic object its JSON reads back to.
inline Definition WithBinding(Definition def, const VideoGovernanceRuntimeBinding& binding) {
  // The definition is taken by value, so the caller's own stays without the binding unless it
  // passes it by move. The binding is stored as given, sealed or not.
  def.metadata.Set(std::string(kVideoGovernanceRuntimeBindingKey), *base::json::ToValue(binding));
  return def;
}

}  // namespace workflow::testfix
