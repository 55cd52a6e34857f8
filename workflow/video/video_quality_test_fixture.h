// Tests, fuzzing and benchmarks only: a small published video workflow (a generator, a
// quality gate, a retry boundary, an approval), the sealed compatibility profile that
// describes it, and a v3 production run context whose method publishes a hard gate
// ("gate.a", validated hard pin) and a soft one ("gate.s", experimental evidence-only pin).
//   Definition d = qfix::Workflow();
//   VideoWorkflowCompatibilityProfile p = qfix::Profile(d);
//   auto request = qfix::CompileRequest("gate.a", "fail");
#pragma once

#include <string>
#include <vector>

#include "base/json/reader.h"
#include "workflow/definition.h"
#include "workflow/video/testing_video_contracts.h"
#include "workflow/video/video_capability_requirement_plan.h"
#include "workflow/video/video_quality_execution_binding.h"
#include "workflow/video/video_quality_gate_compiler.h"
#include "workflow/video/video_test_fixture.h"
#include "workflow/video/video_workflow_compatibility.h"

namespace workflow::qfix {

using testfix::Obj;

// The nodes form one straight chain: s, gen, polish, gate, retry, check, e. The argument changes
// only the code inside quality_gate_codes, while the node that runs the gate keeps the id "gate".
// Profile names these node ids and policy codes again, so a rename here has to be repeated there.
inline Definition Workflow(const std::string& gate = "gate.a") {
  // The code is spliced between two raw string pieces without escaping, so it must not hold a
  // quote or a backslash.
  auto d = DecodeDefinition(
      R"({"schema":"tessiva.workflow_definition.v1","application_id":"app.video","workflow_id":"wf.video",)"
      R"("name":"W","scope":"personal","revision":1,"version":2,"status":"published","entry_node_id":"s","nodes":[)"
      R"({"id":"s","type":"start","name":"S"},)"
      R"({"id":"gen","type":"capability","name":"G","config":{"capability_ref":"video.generate",)"
      R"("method_stage_code":"generate","supported_feature_constraints":["aspect.9x16"]}},)"
      R"({"id":"polish","type":"capability","name":"P","config":{"capability_ref":"video.generate"}},)"
      R"({"id":"gate","type":"capability","name":"Q","config":{"capability_ref":"video.quality.x",)"
      R"("quality_gate_required":true,"quality_gate_codes":[")" +
      gate +
      R"("],"method_stage_code":"quality_review"}},)"
      R"({"id":"retry","type":"retry_boundary","name":"R","config":{"repair_policy_codes":["repair.logo"]}},)"
      R"({"id":"check","type":"approval","name":"A","config":{"prompt":"Approve the repair?","checkpoint_codes":["confirm.repair"]}},)"
      R"({"id":"e","type":"end","name":"E"}],"edges":[)"
      R"({"id":"e1","source":"s","target":"gen"},{"id":"e2","source":"gen","target":"polish"},)"
      R"({"id":"e3","source":"polish","target":"gate"},{"id":"e4","source":"gate","target":"retry"},)"
      R"({"id":"e5","source":"retry","target":"check"},{"id":"e6","source":"check","target":"e"}]})");
  // A definition that does not decode comes back as a default one, so a typing error in the JSON
  // shows up later, in the test that uses it.
  return d ? *d : Definition{};
}

// The gate passed here has to be the one given to Workflow, since the definition and the bindings
// must name the same code.
inline VideoWorkflowCompatibilityProfile Profile(const Definition& d, const std::string& gate = "gate.a") {
  using Strings = std::vector<std::string>;
  VideoWorkflowCompatibilityProfile p;
  p.schema = std::string(kVideoWorkflowCompatibilityProfileSchema);
  p.profile_id = "compat.video";
  p.version = 1;
  p.status = "validated";
  p.application_id = d.application_id;
  p.workflow_id = d.workflow_id;
  p.workflow_version = d.version;
  // This ties the profile to the exact content of d. A test that edits the definition afterwards
  // has to build the profile again, because CompileVideoRepairPlan compares this hash with the one
  // in its request.
  p.workflow_content_hash = Digest(d).value_or("");
  p.supported_operation_families = Strings{"image_to_video", "text_to_video"};
  p.supported_transformation_modes = Strings{"creative_remake"};
  // The role video.generate covers both polish and gen, so a repair that selects it may start at
  // either node. CompileVideoRepairPlan collects its authorized nodes from these lists.
  p.capability_bindings = std::vector<VideoWorkflowCapabilityBinding>{
      {.capability_role = "video.quality.x", .node_ids = Strings{"gate"}},
      {.capability_role = "video.generate", .node_ids = Strings{"polish", "gen"}}};
  p.quality_gate_bindings =
      std::vector<VideoWorkflowQualityGateBinding>{{.gate_code = gate, .node_id = "gate"}};
  // Both findings share one gate and one policy but lead to different nodes. A missing logo points
  // to polish, and a blurred one points to gen, one step earlier in the chain.
  p.quality_issue_bindings = {{.gate_code = gate,
                               .finding_code = "logo_missing",
                               .issue_code = "logo_missing",
                               .policy_code = "repair.logo",
                               .candidate_node_ids = Strings{"polish"}},
                              {.gate_code = gate,
                               .finding_code = "logo_blurred",
                               .issue_code = "logo_blurred",
                               .policy_code = "repair.logo",
                               .candidate_node_ids = Strings{"gen"}}};
  p.human_checkpoint_bindings = {{.checkpoint_code = "confirm.repair", .node_id = "check"}};
  p.method_stage_bindings = {{.method_stage_code = "generate", .node_ids = Strings{"gen"}}};
  p.feature_bindings = {
      {.feature_code = "aspect.9x16", .capability_role = "video.generate", .node_id = "gen"}};
  // The role, the action and the recheck gate repeat what RepairPolicy allows, because
  // CompileVideoRepairPlan wants them in both records. No regression gates are bound, so a test
  // that adds one to the policy gets video_repair_plan_regression_gate_unbound until it binds that
  // gate here too. Both records allow 3 attempts, so the issue's budget decides only when it is
  // positive and below 3.
  p.repair_policy_bindings = {{.policy_code = "repair.logo",
                               .boundary_node_id = "retry",
                               .repair_capability_roles = Strings{"video.generate"},
                               .supported_change_actions = Strings{"regenerate"},
                               .recheck_gate_codes = Strings{gate},
                               .confirmation_checkpoint_code = "confirm.repair",
                               .max_attempts = 3}};
  p.created_at = testfix::Time();
  auto sealed = SealVideoWorkflowCompatibilityProfile(p);
  // If sealing fails, the record is returned as filled in above, without a seal.
  return sealed ? *sealed : p;
}

// The identity members of a valid requirement plan (request, treatment, manifest and
// catalogue pins); the lists are the caller's.
inline VideoCapabilityRequirementPlan PlanIdentity() {
  VideoCapabilityRequirementPlan p;
  p.schema = std::string(kVideoCapabilityRequirementPlanSchema);
  p.enterprise_code = "ent";
  p.owner_user_id = "u1";
  p.application_id = "app.video";
  p.request_id = "req.1";
  // The five pinned hashes are built from the digits 1 to 5 in turn, which tells them apart when a
  // test compares or swaps them.
  p.request_hash = testfix::Hash('1');
  p.operation_family = "image_to_video";
  p.treatment_id = "treatment.1";
  p.treatment_hash = testfix::Hash('2');
  p.transformation_mode = "creative_remake";
  p.manifest_id = "manifest.1";
  p.manifest_revision = 4;
  p.manifest_hash = testfix::Hash('3');
  p.parameter_catalog_id = "params";
  p.parameter_catalog_version = 1;
  p.parameter_catalog_hash = testfix::Hash('4');
  p.rule_catalog_id = "rules";
  p.rule_catalog_version = 2;
  p.rule_catalog_hash = testfix::Hash('5');
  p.resolver_version = std::string(kVideoRequirementResolverVersion);
  return p;
}

// Only the exact code "gate.s" gives a soft gate with the revise policy. Every other code,
// including a mistyped one, gives a hard gate that blocks.
inline VideoReviewGateDefinition Gate(const std::string& code) {
  VideoReviewGateDefinition g;
  g.gate_code = code;
  g.gate_level = code == "gate.s" ? "soft" : "hard";
  g.executor_class = "deterministic_cv";
  g.capability_code = "video.quality.x";
  g.metric_code = "logo.presence";
  // Pin builds its profile_id with the same "thr." prefix, and that shared string is what links a
  // gate to its thresholds: gate.a leads to thr.gate.a.
  g.threshold_profile_ref = "thr." + code;
  g.evidence_schema_ref = "tessiva.video_quality_evidence.v1";
  g.blocking_policy = code == "gate.s" ? "revise" : "block";
  g.not_applicable_policy = "allow";
  g.required_upstream_evidence = {"ev.upstream"};
  return g;
}

// Both gates are published whichever one a request compiles, so a lookup has to select by gate
// code and cannot take the first entry.
inline VideoProductionMethodSnapshot Method() {
  VideoProductionMethodSnapshot m;
  m.schema = std::string(kVideoProductionMethodSnapshotSchema);
  m.method_snapshot_id = "method.snap.1";
  m.status = "validated";
  m.resolved_method_id = "method.1";
  m.resolved_method_version = 1;
  m.resolved_module_refs = std::vector<std::string>{"mod.a"};
  m.stage_blueprint = std::vector<std::string>{"generate", "quality_review"};
  m.review_gates = {Gate("gate.a"), Gate("gate.s")};
  m.created_at = testfix::Time();
  auto sealed = SealVideoProductionMethodSnapshot(m);
  return sealed ? *sealed : m;
}

// The branch follows the same test as Gate, so the level of a gate and the enforcement of its pin
// agree. Only the hard pin gets a calibration_ref; the evidence-only pin leaves it unset.
inline VideoQualityThresholdProfilePin Pin(const std::string& gate) {
  VideoQualityThresholdProfilePin p;
  p.profile_id = "thr." + gate;
  p.version = 1;
  p.content_hash = testfix::Hash('a');
  p.capability_code = "video.quality.x";
  p.analyzer_version = "logo-1.2";
  if (gate == "gate.s") {
    p.status = "experimental";
    p.enforcement = "evidence_only";
  } else {
    p.status = "validated";
    p.enforcement = "hard";
    p.calibration_ref = "calibration.1";
  }
  p.known_limitations = {"low light"};
  p.execution_thresholds = {{"min_presence", 0.8}};
  // The hash is computed from the profile id and the thresholds, so both must be set before this
  // line. CompileRequest copies the result into the analyzer output, and a test that changes a
  // threshold must compute the hash again.
  p.execution_config_hash =
      VideoQualityExecutionConfigHash(p.profile_id, p.execution_thresholds).value_or("");
  return p;
}

// Both issue codes match the quality issue bindings in Profile. The gate must be the one given to
// Profile, or the recheck gate is not among those bound to the policy.
inline VideoRepairPolicyRequirement RepairPolicy(const std::string& gate) {
  VideoRepairPolicyRequirement p;
  p.policy_code = "repair.logo";
  p.repairable_issue_codes = std::vector<std::string>{"logo_blurred", "logo_missing"};
  p.allowed_repair_capability_roles = std::vector<std::string>{"video.generate"};
  p.allowed_change_actions = std::vector<std::string>{"regenerate"};
  p.preserve_constraints = {"identity"};
  p.required_recheck_gates = std::vector<std::string>{gate};
  p.max_attempts = 3;
  // The second ref has spaces around it. Once trimmed it equals the rule.q1 listed by the gate
  // requirement in CompileRequest, so code that merges the two lists meets a padded duplicate.
  p.source_rule_refs = std::vector<std::string>{"rule.p1", " rule.q1 "};
  return p;
}

// The run context holds its records as JSON objects, so typed records pass through here first. A
// record that cannot be converted, or that does not become an object, gives an empty object and no
// error.
template <class T>
base::json::Object AsObject(const T& record) {
  auto v = base::json::ToValue(record);
  return v && v->IsObject() ? v->AsObject() : base::json::Object();
}

// gate "gate.a" or "gate.s"; the raw output carries one finding per code.
inline VideoDeterministicQualityGateCompileRequest CompileRequest(const std::string& gate,
                                                                  const std::string& outcome,
                                                                  std::vector<std::string> findings = {
                                                                      "logo_missing"}) {
  VideoDeterministicQualityGateCompileRequest r;
  r.definition = Workflow(gate);
  // The node is found by its fixed id "gate", not by the gate code, so the same node is used for
  // gate.a and gate.s.
  for (const Node& n : Items(r.definition.nodes))
    if (n.id == "gate") r.node = n;
  // The shared v3 context is the base, and the lines below replace the members that must agree
  // with this workflow. Members not replaced keep their values from that base.
  r.context = testing::V3Context();
  r.context.method_snapshot = AsObject(Method());
  VideoCapabilityRequirementPlan plan = PlanIdentity();
  // The rule refs are given out of sorted order, q2 before q1.
  plan.quality_gate_requirements = std::vector<VideoQualityGateRequirement>{
      {.gate_code = gate, .source_rule_refs = std::vector<std::string>{"rule.q2", "rule.q1"}}};
  plan.repair_policy_requirements = {RepairPolicy(gate)};
  r.context.requirement_plan = AsObject(plan);
  r.context.compatibility_profile = AsObject(Profile(r.definition, gate));
  r.context.threshold_profile_pins = {AsObject(Pin("gate.a")), AsObject(Pin("gate.s"))};
  // The binding has to carry the digest of this definition. A test that edits r.definition later
  // must refresh this hash and the one inside the compatibility profile.
  r.context.binding.workflow_content_hash = Digest(r.definition).value_or("");
  // This is built by the same call that fills the context, so the profile id and config hash
  // reported by the analyzer match the published pin.
  const VideoQualityThresholdProfilePin pin = Pin(gate);
  base::json::Object& o = r.raw_output;
  o.Set("question_code", gate);
  o.Set("capability_code", "video.quality.x");
  o.Set("metric_code", "logo.presence");
  o.Set("threshold_profile_ref", pin.profile_id);
  o.Set("outcome", outcome);
  // The presence of 0.41 lies below the pin's min_presence of 0.8. The outcome is the caller's
  // string and is not worked out from these values, so a "pass" request still carries 0.41.
  o.Set("measured_values", Obj(R"({"duration_ms":4000,"presence":0.41})"));
  base::json::Array list;
  // Each finding gets its own half second, one second after the previous start: 1.0 to 1.5, then
  // 2.0 to 2.5. Up to three findings end within the 4000 ms duration; a fourth would start at 4.0.
  double at = 1;
  for (const std::string& code : findings) {
    base::json::Object f = Obj(R"({"region_refs":[{"box":[0.1,0.1,0.3,0.3]}]})");
    f.Set("code", code);
    base::json::Object range;
    range.Set("start_seconds", at);
    range.Set("end_seconds", at + 0.5);
    f.Set("time_ranges", base::json::Array{base::json::Value(std::move(range))});
    list.push_back(base::json::Value(std::move(f)));
    at += 1;
  }
  // With no findings this still sets the key, to an empty array.
  o.Set("findings", std::move(list));
  o.Set("artifact_content_hash", testfix::Hash('9'));
  base::json::Object analyzer;
  // The spaces are part of the input: the version equals the pin's "logo-1.2" only after trimming.
  analyzer.Set("version", " logo-1.2 ");
  analyzer.Set("threshold_profile_hash", pin.execution_config_hash);
  o.Set("analyzer", std::move(analyzer));
  o.Set("validity", Obj(R"({"status":"limited"})"));
  o.Set("artifact_refs", base::json::Array{"art.1"});
  // The second entry is blank, so code that reads the list meets one real ref and one with only a
  // space.
  o.Set("evidence_refs", base::json::Array{"ev.1", " "});
  r.dispatch_id = "dispatch.7";
  r.evaluated_at = testfix::Time();
  return r;
}

}  // namespace workflow::qfix
