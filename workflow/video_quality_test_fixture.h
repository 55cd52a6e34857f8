// Tests only: a small published video workflow (a generator, a quality gate, a retry
// boundary, an approval) and the sealed compatibility profile that describes it.
//   Definition d = qfix::Workflow();
//   VideoWorkflowCompatibilityProfile p = qfix::Profile(d);
#pragma once

#include <string>
#include <vector>

#include "base/json/reader.h"
#include "workflow/definition.h"
#include "workflow/video_test_fixture.h"
#include "workflow/video_workflow_compatibility.h"

namespace workflow::qfix {

inline base::json::Object Obj(std::string_view text) { return base::json::Read(text)->AsObject(); }

inline Definition Workflow() {
  auto d = DecodeDefinition(
      R"({"schema":"tessiva.workflow_definition.v1","application_id":"app.video","workflow_id":"wf.video",)"
      R"("name":"W","scope":"personal","revision":1,"version":2,"status":"published","entry_node_id":"s","nodes":[)"
      R"({"id":"s","type":"start","name":"S"},)"
      R"({"id":"gen","type":"capability","name":"G","config":{"capability_ref":"video.generate",)"
      R"("method_stage_code":"generate","supported_feature_constraints":["aspect.9x16"]}},)"
      R"({"id":"polish","type":"capability","name":"P","config":{"capability_ref":"video.generate"}},)"
      R"({"id":"gate","type":"capability","name":"Q","config":{"capability_ref":"video.quality.x",)"
      R"("quality_gate_required":true,"quality_gate_codes":["gate.a"],"method_stage_code":"quality_review"}},)"
      R"({"id":"retry","type":"retry_boundary","name":"R","config":{"repair_policy_codes":["repair.logo"]}},)"
      R"({"id":"check","type":"approval","name":"A","config":{"prompt":"Approve the repair?","checkpoint_codes":["confirm.repair"]}},)"
      R"({"id":"e","type":"end","name":"E"}],"edges":[)"
      R"({"id":"e1","source":"s","target":"gen"},{"id":"e2","source":"gen","target":"polish"},)"
      R"({"id":"e3","source":"polish","target":"gate"},{"id":"e4","source":"gate","target":"retry"},)"
      R"({"id":"e5","source":"retry","target":"check"},{"id":"e6","source":"check","target":"e"}]})");
  return d ? *d : Definition{};
}

inline VideoWorkflowCompatibilityProfile Profile(const Definition& d) {
  using Strings = std::vector<std::string>;
  VideoWorkflowCompatibilityProfile p;
  p.schema = std::string(kVideoWorkflowCompatibilityProfileSchema);
  p.profile_id = "compat.video";
  p.version = 1;
  p.status = "validated";
  p.application_id = d.application_id;
  p.workflow_id = d.workflow_id;
  p.workflow_version = d.version;
  p.workflow_content_hash = Digest(d).value_or("");
  p.supported_operation_families = Strings{"image_to_video", "text_to_video"};
  p.supported_transformation_modes = Strings{"creative_remake"};
  p.capability_bindings = std::vector<VideoWorkflowCapabilityBinding>{
      {.capability_role = "video.quality.x", .node_ids = Strings{"gate"}},
      {.capability_role = "video.generate", .node_ids = Strings{"polish", "gen"}}};
  p.quality_gate_bindings =
      std::vector<VideoWorkflowQualityGateBinding>{{.gate_code = "gate.a", .node_id = "gate"}};
  p.quality_issue_bindings = {{.gate_code = "gate.a",
                               .finding_code = "logo_missing",
                               .issue_code = "logo_missing",
                               .policy_code = "repair.logo",
                               .candidate_node_ids = Strings{"polish"}},
                              {.gate_code = "gate.a",
                               .finding_code = "logo_blurred",
                               .issue_code = "logo_blurred",
                               .policy_code = "repair.logo",
                               .candidate_node_ids = Strings{"gen"}}};
  p.human_checkpoint_bindings = {{.checkpoint_code = "confirm.repair", .node_id = "check"}};
  p.method_stage_bindings = {{.method_stage_code = "generate", .node_ids = Strings{"gen"}}};
  p.feature_bindings = {
      {.feature_code = "aspect.9x16", .capability_role = "video.generate", .node_id = "gen"}};
  p.repair_policy_bindings = {{.policy_code = "repair.logo",
                               .boundary_node_id = "retry",
                               .repair_capability_roles = Strings{"video.generate"},
                               .supported_change_actions = Strings{"regenerate"},
                               .recheck_gate_codes = Strings{"gate.a"},
                               .confirmation_checkpoint_code = "confirm.repair",
                               .max_attempts = 3}};
  p.created_at = testfix::Time();
  auto sealed = SealVideoWorkflowCompatibilityProfile(p);
  return sealed ? *sealed : p;
}

}  // namespace workflow::qfix
