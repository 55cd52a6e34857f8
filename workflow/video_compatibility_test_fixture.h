// Tests only: a small published video workflow (generate, grade, a retry boundary, an
// approval) and the sealed compatibility profile that describes it; rule tables edit
// copies of either.
//   Definition d = compatfix::Workflow();
//   VideoWorkflowCompatibilityProfile p = compatfix::Profile(d);
#pragma once

#include <string>
#include <vector>

#include "base/json/reader.h"
#include "workflow/definition.h"
#include "workflow/video_workflow_compatibility_profile.h"

namespace workflow::compatfix {

// The config text must be valid JSON holding an object, because the result of Read is dereferenced
// without a test. The name is a copy of the id, taken from the node after the parameter has been
// moved away.
inline Node MakeNode(std::string id, std::string type, std::string config) {
  Node n;
  n.id = std::move(id);
  n.type = std::move(type);
  n.name = n.id;
  n.config = base::json::Read(config)->AsObject();
  return n;
}

// start -> generate -> grade -> boundary -> approve -> end
inline Definition Workflow() {
  Definition d;
  d.schema = "tessiva.workflow_definition.v1";
  d.application_id = "app.video";
  d.workflow_id = "wf.video";
  d.name = "Video";
  d.scope = "personal";
  d.revision = 1;
  d.version = 3;
  d.status = "published";
  d.entry_node_id = "start";
  // The grade node writes its capability_ref with a blank on either side, while the profile below
  // binds the role "video.grade" without them. The two agree only for code that trims the
  // reference, so keep the blanks.
  d.nodes = std::vector<Node>{
      MakeNode("start", "start", "{}"),
      MakeNode("generate", "capability",
               R"({"capability_ref":"video.generate","method_stage_code":"generation",)"
               R"("supported_feature_constraints":["camera_motion"]})"),
      MakeNode("grade", "capability",
               R"({"capability_ref":" video.grade ","quality_gate_codes":["gate.sharpness","gate.color"]})"),
      MakeNode("boundary", "retry_boundary", R"({"repair_policy_codes":["repair.sharpen"]})"),
      MakeNode("approve", "approval", R"({"checkpoint_codes":["final_review"],"prompt":"Approve the cut?"})"),
      MakeNode("end", "end", "{}")};
  d.edges = std::vector<Edge>{{.id = "e1", .source = "start", .target = "generate"},
                              {.id = "e2", .source = "generate", .target = "grade"},
                              {.id = "e3", .source = "grade", .target = "boundary"},
                              {.id = "e4", .source = "boundary", .target = "approve"},
                              {.id = "e5", .source = "approve", .target = "end"}};
  return d;
}

// Every node id and code used here has to match one in Workflow(), so renaming a node there means
// renaming it here. Tests that need other field values can change this result before sealing it.
inline VideoWorkflowCompatibilityProfile UnsealedProfile(const Definition& d) {
  using Strings = std::vector<std::string>;
  VideoWorkflowCompatibilityProfile p;
  p.schema = std::string(kVideoWorkflowCompatibilityProfileSchema);
  p.profile_id = "compat.video";
  p.version = 1;
  p.status = "validated";
  p.application_id = d.application_id;
  p.workflow_id = d.workflow_id;
  p.workflow_version = d.version;
  // The digest is taken from the definition as passed in. A test that edits the definition
  // afterwards holds a profile whose hash belongs to the earlier content.
  p.workflow_content_hash = *Digest(d);
  p.supported_operation_families = Strings{"image_to_video", "video_to_video"};
  p.supported_transformation_modes = Strings{"creative_remake"};
  // The roles are listed in neither graph order nor alphabetical order: grade comes before
  // generate.
  p.capability_bindings = std::vector<VideoWorkflowCapabilityBinding>{
      {.capability_role = "video.grade", .node_ids = Strings{"grade"}},
      {.capability_role = "video.generate", .node_ids = Strings{"generate"}}};
  p.quality_gate_bindings = std::vector<VideoWorkflowQualityGateBinding>{
      {.gate_code = "gate.sharpness", .node_id = "grade"}, {.gate_code = "gate.color", .node_id = "grade"}};
  // One finding is traced through here: soft_focus under gate.sharpness becomes the issue blur, is
  // handled by repair.sharpen, and points back to the generate node as the one to run again.
  p.quality_issue_bindings = {{.gate_code = "gate.sharpness",
                               .finding_code = "soft_focus",
                               .issue_code = "blur",
                               .policy_code = "repair.sharpen",
                               .candidate_node_ids = Strings{"generate"}}};
  p.human_checkpoint_bindings = {{.checkpoint_code = "final_review", .node_id = "approve"}};
  p.method_stage_bindings = {{.method_stage_code = "generation", .node_ids = Strings{"generate"}}};
  p.feature_bindings = {
      {.feature_code = "camera_motion", .capability_role = "video.generate", .node_id = "generate"}};
  // The policy ties the earlier bindings together. It repairs through the video.generate role,
  // rechecks gate.sharpness, which is the gate that raised the issue, and watches gate.color for
  // regressions. Its policy code is the one in the boundary node's config, and its checkpoint is
  // the one on the approve node.
  p.repair_policy_bindings = {{.policy_code = "repair.sharpen",
                               .boundary_node_id = "boundary",
                               .repair_capability_roles = Strings{"video.generate"},
                               .supported_change_actions = Strings{"regenerate_shot", "adjust_prompt"},
                               .recheck_gate_codes = Strings{"gate.sharpness"},
                               .regression_gate_codes = {"gate.color"},
                               .confirmation_checkpoint_code = "final_review",
                               .max_attempts = 3}};
  p.created_at = *base::ParseRFC3339("2026-08-01T10:00:00Z");
  return p;
}

// Sealing comes last, over the finished fields, and its result is dereferenced without a test, so
// the definition must be one that this profile can be sealed for.
inline VideoWorkflowCompatibilityProfile Profile(const Definition& d) {
  return *SealVideoWorkflowCompatibilityProfile(UnsealedProfile(d));
}

}  // namespace workflow::compatfix
