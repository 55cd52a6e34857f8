/*
 * Exercises snapshot validation, slicing and workflow coverage through one valid fixture that each
 * case changes slightly. Expected values are complete error codes with their suffixes, and an
 * empty string stands for success. Because validation stops at the first broken rule, these cases
 * also pin down the order of the checks.
 */
#include "workflow/video/video_production_method_snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "workflow/video/video_test_fixture.h"

namespace workflow {
namespace {

namespace j = base::json;
using testfix::CodeOf;
using testfix::Time;
using Strings = std::vector<std::string>;

// Returns a gate that passes validation for any known executor and a well-formed capability. It is
// hard and blocking; callers change single fields afterwards.
VideoReviewGateDefinition Gate(std::string code, std::string executor, std::string capability) {
  VideoReviewGateDefinition g;
  g.gate_code = std::move(code);
  g.gate_level = "hard";
  g.executor_class = std::move(executor);
  g.capability_code = std::move(capability);
  // Metric and threshold are filled in for deterministic executors alone, because validation
  // demands them there and refuses them on other gates.
  if (g.executor_class.starts_with("deterministic")) {
    g.metric_code = "feature.identity_similarity";
    g.threshold_profile_ref = "threshold.identity.v1";
  }
  g.evidence_schema_ref = "tessiva.video_quality_evidence.v1";
  g.blocking_policy = "block";
  g.not_applicable_policy = "forbid";
  return g;
}

// Satisfies every rule except the hash, which stays empty until sealing. Cases that alter content
// start from here, so they can be sealed after the change.
VideoProductionMethodSnapshot UnsealedSnapshot() {
  VideoProductionMethodSnapshot s;
  s.schema = std::string(kVideoProductionMethodSnapshotSchema);
  s.method_snapshot_id = "method.snap.1";
  s.status = "validated";
  s.resolved_method_id = "method.product_hero";
  s.resolved_method_version = 2;
  s.resolved_module_refs = Strings{"module.direction", "module.shots"};
  s.authority_assignment = {{"creative", "director"}, {"truth", "source_evidence"}};
  s.stage_blueprint = Strings{"direction", "storyboard", "review"};
  s.strategy_decisions = {"single_subject"};
  // The positions matter to the cases below: index 0 is "identity" and index 1 is "brand_review"
  // until the snapshot is sealed. Listed this way, the gates are not in code order, so sealing has
  // something to sort.
  s.review_gates = {Gate("identity", "deterministic_cv", "video.quality.identity.compare"),
                    Gate("brand_review", "human_required", "video.quality.human.review")};
  // Parameters go on the deterministic gate, whose capability reads this key. On the human gate
  // they would be refused.
  s.review_gates[0].execution_parameters = j::Read(R"({"reference_artifact_ref":"art.ref"})")->AsObject();
  // The level has to leave "hard" because the next line makes the gate advisory, and validation
  // refuses that pair.
  s.review_gates[1].gate_level = "soft";
  s.review_gates[1].blocking_policy = "advisory";
  s.created_at = Time();
  return s;
}

// Dereferences the result without a check, so it relies on the fixture being sealable.
VideoProductionMethodSnapshot Snapshot() { return *SealVideoProductionMethodSnapshot(UnsealedSnapshot()); }

// Searches by code because sealing may move gates, so an index is not dependable. The fallback
// merely completes the function and needs at least one gate.
VideoReviewGateDefinition& Identity(VideoProductionMethodSnapshot& s) {
  for (auto& g : s.review_gates)
    if (g.gate_code == "identity") return g;
  return s.review_gates.front();
}

// Each case applies one change and names the code that must come back. A case whose change breaks
// two rules would show just the earlier one.
TEST(VideoProductionMethodSnapshot, FirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(VideoProductionMethodSnapshot&)> mutate;
    std::string code;
    // True applies the change before sealing, so the hash matches the changed content. False
    // applies it to a sealed snapshot, which is how a missing, altered or outdated hash is
    // produced.
    bool reseal = true;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"padded schema", [](auto& s) { s.schema = " " + s.schema; },
       "video_production_method_snapshot_schema_unsupported"},
      {"padded status", [](auto& s) { s.status = " validated "; }, ""},
      {"version zero", [](auto& s) { s.resolved_method_version = 0; },
       "video_production_method_snapshot_identity_invalid"},
      {"no blueprint", [](auto& s) { s.stage_blueprint = Strings{}; },
       "video_production_method_snapshot_baseline_required"},
      {"empty optional lists",
       [](auto& s) {
         // Together with the lists the fixture leaves empty, this shows that just modules and
         // blueprint are mandatory.
         s.strategy_decisions.clear();
         s.authority_assignment.clear();
       },
       ""},
      {"blank limitation", [](auto& s) { s.known_limitations = {" "}; },
       "video_production_method_snapshot_known_limitations_empty"},
      {"stage twice", [](auto& s) { s.stage_blueprint->push_back("review "); },
       "video_production_method_snapshot_stage_blueprint_duplicate:review"},
      {"gate twice", [](auto& s) { s.review_gates.push_back(s.review_gates[1]); },
       "video_production_method_review_gate_duplicate:brand_review"},
      {"hard advisory", [](auto& s) { s.review_gates[1].gate_level = "hard"; },
       "video_review_gate_hard_advisory_forbidden:brand_review"},
      {"unknown executor", [](auto& s) { s.review_gates[1].executor_class = "oracle"; },
       "video_review_gate_definition_invalid:brand_review"},
      {"harness gate with a blank metric",
       [](auto& s) {
         // Semantic gates are not deterministic, so even a metric of one space must be refused.
         s.review_gates[1].executor_class = "semantic_harness";
         s.review_gates[1].metric_code = " ";
       },
       "video_review_gate_metric_executor_mismatch:brand_review"},
      {"deterministic gate without threshold", [](auto& s) { Identity(s).threshold_profile_ref = " "; },
       "video_review_gate_deterministic_metric_required:identity"},
      {"parameters on a human gate",
       [](auto& s) { s.review_gates[1].execution_parameters = Identity(s).execution_parameters; },
       "video_review_gate_execution_parameters_executor_forbidden:brand_review"},
      {"parameters for an unknown capability",
       [](auto& s) { Identity(s).capability_code = "video.quality.other"; },
       "video_review_gate_execution_parameters_capability_forbidden:identity"},
      {"parameter the capability does not read",
       [](auto& s) { Identity(s).capability_code = "video.quality.text.compare"; },
       "video_review_gate_execution_parameter_forbidden:identity:reference_artifact_ref"},
      {"null parameter",
       [](auto& s) {
         // This capability does read expected_text_rules, so the null value is the sole reason for
         // the failure. With the fixture's capability the key itself would be refused.
         Identity(s).capability_code = "video.quality.text.compare";
         Identity(s).execution_parameters = j::Read(R"({"expected_text_rules":null})")->AsObject();
       },
       "video_review_gate_execution_parameter_forbidden:identity:expected_text_rules"},
      {"routing key in parameters",
       [](auto& s) {
         // The outer key is permitted, so the failure proves that the routing search looks inside
         // values. The expected code has the key in lower case although the input has capitals.
         Identity(s).execution_parameters =
             j::Read(R"({"reference_artifact_ref":{"Provider_Ref":"p"}})")->AsObject();
       },
       "video_review_gate_execution_parameter_routing_forbidden:identity:provider_ref"},
      {"upstream evidence twice",
       [](auto& s) {
         // The two strings differ by a leading space, so the duplicate shows up only after
         // trimming.
         Identity(s).required_upstream_evidence = {"a", " a"};
       },
       "video_review_gate_required_upstream_evidence_duplicate:a"},
      {"blank authority", [](auto& s) { s.authority_assignment["legal"] = " "; },
       "video_production_method_snapshot_authority_invalid"},
      {"routing key as authority", [](auto& s) { s.authority_assignment["Provider"] = "vendor"; },
       "video_production_method_snapshot_routing_field_forbidden:provider"},
      {"no time", [](auto& s) { s.created_at = {}; }, "video_production_method_snapshot_created_at_required"},
      {"no hash", [](auto& s) { s.content_hash.clear(); },
       "video_production_method_snapshot_content_hash_required", false},
      {"hash with a trailing blank", [](auto& s) { s.content_hash += " "; },
       "video_production_method_snapshot_content_hash_mismatch", false},
      {"gates in another order", [](auto& s) { std::ranges::reverse(s.review_gates); }, "", false},
      {"blueprint in another order", [](auto& s) { std::ranges::reverse(*s.stage_blueprint); },
       "video_production_method_snapshot_content_hash_mismatch", false},
  };
  // Every case gets a fresh snapshot, so no change carries over to the next one.
  for (const auto& c : cases) {
    VideoProductionMethodSnapshot s = c.reseal ? UnsealedSnapshot() : Snapshot();
    c.mutate(s);
    // Sealing has to succeed even for content that validation refuses, such as version 0;
    // otherwise this dereference would have no value to read.
    if (c.reseal) s = *SealVideoProductionMethodSnapshot(s);
    // Without the sealing step above, changed but valid cases like the padded status would fail on
    // the hash instead of returning an empty code.
    EXPECT_EQ(CodeOf(ValidateVideoProductionMethodSnapshot(s)), c.code) << c.name;
  }
}

TEST(VideoProductionMethodSnapshot, SlicesAStage) {
  const VideoProductionMethodSnapshot s = Snapshot();
  // The padding is deliberate: the slice must be found and must carry the trimmed name.
  auto slice = SliceVideoProductionMethod(s, " storyboard ");
  ASSERT_TRUE(slice.has_value()) << slice.error().text();
  EXPECT_EQ(slice->method_stage_code, "storyboard");
  // The slice must point back to the sealed snapshot it came from.
  EXPECT_EQ(slice->method_snapshot_hash, s.content_hash);
  // Both gates arrive, since slicing does not filter them by stage.
  EXPECT_EQ(slice->review_gates.size(), 2u);
  const std::string bytes = *j::Encode(*slice);
  EXPECT_EQ(bytes.find("hard_gates"), std::string::npos);  // an empty list stays absent
  // The blueprint is not part of a slice, so a node sees its own stage and not the full list.
  EXPECT_EQ(bytes.find("stage_blueprint"), std::string::npos);
  struct Case {
    std::string stage, code;
  };
  // A single space trims to nothing and is refused as missing. "Storyboard" differs from the
  // blueprint entry in case alone, which shows that the match is case-sensitive.
  for (const Case& c : {Case{" ", "video_production_method_stage_required"},
                        Case{"Storyboard", "video_production_method_stage_unknown:Storyboard"}}) {
    auto r = SliceVideoProductionMethod(s, c.stage);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.code);
  }
}

// Turns each config text into one node, numbered from n1 in the order given. Each text must be a
// JSON object, because the parsed value is used without a check.
Definition Workflow(const std::vector<std::string>& stage_configs) {
  Definition d;
  // Creates the node list even when no configs are passed, so Workflow({}) has an empty list and
  // not an absent one.
  d.nodes.emplace();
  int i = 0;
  for (const std::string& config : stage_configs) {
    Node n;
    // Expected codes contain these ids: the second config becomes n2, as in "n2:color".
    n.id = "n" + std::to_string(++i);
    n.type = "capability";
    n.config = j::Read(config)->AsObject();
    d.nodes->push_back(n);
  }
  return d;
}

TEST(VideoProductionMethodSnapshot, WorkflowCoverage) {
  struct Case {
    const char* name;
    std::vector<std::string> configs;
    std::string code;
  };
  // In the unknown-stage case storyboard and review are uncovered too, yet "color" is reported,
  // because nodes are examined first. In the last case the number 3 is not read as a stage, so
  // review stays uncovered.
  const std::vector<Case> cases = {
      {"every stage once",
       {R"({"method_stage_code":"direction"})", R"({"method_stage_code":" storyboard"})",
        R"({"method_stage_code":"review"})"},
       ""},
      {"one stage on two nodes, a node without a stage",
       {R"({"method_stage_code":"direction"})", R"({"method_stage_code":"storyboard"})",
        R"({"method_stage_code":"review"})", R"({"method_stage_code":"review"})", R"({"other":1})"},
       ""},
      {"unknown stage",
       {R"({"method_stage_code":"direction"})", R"({"method_stage_code":"color "})"},
       "video_production_method_workflow_stage_unknown:n2:color"},
      {"stage named by a number",
       {R"({"method_stage_code":"direction"})", R"({"method_stage_code":"storyboard"})",
        R"({"method_stage_code":3})"},
       "video_production_method_workflow_stage_uncovered:review"},
  };
  // One sealed snapshot serves all cases, since the coverage check takes it as const.
  const VideoProductionMethodSnapshot s = Snapshot();
  for (const auto& c : cases)
    EXPECT_EQ(CodeOf(ValidateProductionMethodWorkflowCoverage(Workflow(c.configs), s)), c.code) << c.name;
  // The new status also makes the hash stale, but the status rule comes earlier and wins. With no
  // nodes, "direction" would be reported as uncovered if coverage were examined before the
  // snapshot.
  VideoProductionMethodSnapshot broken = s;
  broken.status = "draft";
  EXPECT_EQ(CodeOf(ValidateProductionMethodWorkflowCoverage(Workflow({}), broken)),
            "video_production_method_snapshot_status_invalid");
}

}  // namespace
}  // namespace workflow
