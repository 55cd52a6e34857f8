/*
 * Checks the profile validator from outside: a fixture workflow and its profile are changed by
 * small edits, and the exact error text is compared with the expected one. The table cases go
 * through RunCase, which builds fresh fixtures, applies the edit, rebinds and reseals unless the
 * case opts out, and then validates. Without that rebinding and sealing, a hash mismatch could
 * hide the rule under test. Two further tests cover the seal's independence from list order and
 * the readers of node config.
 */
#include "workflow/video_workflow_compatibility_profile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflow/validate.h"
#include "workflow/video_compatibility_test_fixture.h"

namespace workflow {
namespace {

using compatfix::MakeNode;
using Strings = std::vector<std::string>;
using P = VideoWorkflowCompatibilityProfile;

// Turns success into "" so that one string comparison covers both outcomes. The error text
// includes the values after the colons, so a case pins the reported node or code as well as the
// rule.
std::string CodeOf(const base::Status& st) { return st ? "" : st.error().text(); }

// Lists the definition's own issues first, so that a broken fixture shows its causes here instead
// of as one general code in the table below.
TEST(VideoWorkflowCompatibilityProfile, FixtureIsValid) {
  const Definition d = compatfix::Workflow();
  const auto r = Validate(d);
  for (const auto& i : r.issues) ADD_FAILURE() << i.code << "@" << i.path;
  EXPECT_EQ(CodeOf(ValidateVideoWorkflowCompatibilityProfile(d, compatfix::Profile(d))), "");
}

// The edit, the workflow hash rebound to the edited definition (unless raw), the seal.
struct Case {
  // Printed when the expectation fails, since all the cases share one test.
  const char* name;
  std::function<void(Definition&, P&)> edit;
  // The full expected error text; "" means that the edited profile must still pass.
  const char* code;
  bool raw = false;  // no rebinding and no seal: the edit's values are checked as they are
};

// Each call builds its own definition and profile, so an edit cannot leak into the next case. The
// profile starts unsealed because the edit would make an earlier seal stale.
std::string RunCase(const Case& c) {
  Definition d = compatfix::Workflow();
  P p = compatfix::UnsealedProfile(d);
  c.edit(d, p);
  if (!c.raw) {
    // Must come before the seal, which hashes the profile as it stands, this field included. If no
    // digest can be computed, the fixture's hash stays in place.
    if (auto digest = Digest(d)) p.workflow_content_hash = *digest;
    p = *SealVideoWorkflowCompatibilityProfile(p);
  }
  return CodeOf(ValidateVideoWorkflowCompatibilityProfile(d, p));
}

// Gives a reference into the definition, so that a case can change a node's config in place. The
// id must name an existing node, because the search result is dereferenced directly.
Node& NodeOf(Definition& d, std::string_view id) {
  return *std::ranges::find_if(*d.nodes, [&](const Node& n) { return n.id == id; });
}

// Where an edit breaks more than one rule, the expected code also fixes which rule is tested
// first, so reordering checks in the validator can fail a case here.
TEST(VideoWorkflowCompatibilityProfile, FirstFailingRule) {
  // Returns a reference so that edits write through to the profile. The cases capture this lambda
  // by reference, so they have to run before the test body ends, as the loop at the bottom does.
  auto repair = [](P& p) -> VideoWorkflowRepairPolicyBinding& { return p.repair_policy_bindings[0]; };
  const std::vector<Case> cases = {
      {"schema", [](auto&, P& p) { p.schema += " "; },
       "video_workflow_compatibility_profile_schema_unsupported"},
      {"version", [](auto&, P& p) { p.version = 0; },
       "video_workflow_compatibility_profile_identity_invalid"},
      {"blank app", [](auto&, P& p) { p.application_id = " "; },
       "video_workflow_compatibility_profile_identity_invalid"},
      {"padded status", [](auto&, P& p) { p.status = " validated "; }, ""},
      {"status", [](auto&, P& p) { p.status = "draft"; },
       "video_workflow_compatibility_profile_status_invalid"},
      {"definition invalid", [](Definition& d, P&) { d.entry_node_id = "nowhere"; },
       "video_workflow_compatibility_definition_invalid"},
      {"definition draft", [](Definition& d, P&) { d.status = "draft"; },
       "video_workflow_compatibility_definition_not_published"},
      {"stale workflow hash",
       [](Definition& d, P& p) {
         // The digest is taken before the rename, so it describes a definition that no longer
         // exists. The case is raw because RunCase would otherwise rebind the hash and remove the
         // mismatch; it seals by itself so that the profile's own hash is right.
         p.workflow_content_hash = *Digest(d);
         d.name = "Renamed";
         p = *SealVideoWorkflowCompatibilityProfile(p);
       },
       "video_workflow_compatibility_profile_workflow_mismatch", true},
      {"other version", [](auto&, P& p) { p.workflow_version = 4; },
       "video_workflow_compatibility_profile_workflow_mismatch"},
      {"no gates",
       [](auto&, P& p) { p.quality_gate_bindings = std::vector<VideoWorkflowQualityGateBinding>{}; },
       "video_workflow_compatibility_profile_baseline_required"},
      {"repeated family", [](auto&, P& p) { p.supported_operation_families->push_back(" image_to_video"); },
       "video_workflow_compatibility_operation_families_duplicate:image_to_video"},
      {"padded family", [](auto&, P& p) { p.supported_operation_families = Strings{" image_to_video"}; },
       "video_workflow_compatibility_operation_family_invalid: image_to_video"},
      {"padded mode", [](auto&, P& p) { p.supported_transformation_modes = Strings{" creative_remake "}; },
       ""},
      {"unknown mode", [](auto&, P& p) { p.supported_transformation_modes = Strings{"remix"}; },
       "video_workflow_compatibility_transformation_mode_invalid:remix"},
      {"skill node anywhere",
       [](Definition& d, P&) {
         // The node is wired between approve and end, and no binding names it. The type alone is
         // enough to refuse the workflow, wherever the node stands.
         d.nodes->push_back(
             MakeNode("helper", "skill", R"({"skill_ref":"s.1","execution_scope":"desktop.local"})"));
         d.edges->push_back({.id = "e6", .source = "approve", .target = "helper"});
         d.edges->push_back({.id = "e7", .source = "helper", .target = "end"});
       },
       "video_workflow_compatibility_implementation_node_forbidden:helper:skill"},
      {"role twice",
       [](auto&, P& p) {
         // The fixture already binds video.grade, so this second binding repeats the role even
         // though it names the same node.
         p.capability_bindings->push_back({.capability_role = "video.grade", .node_ids = Strings{"grade"}});
       },
       "video_workflow_compatibility_capability_duplicate:video.grade"},
      {"node under two roles",
       [](auto&, P& p) {
         // Index 1 is video.generate in the unsealed fixture. Its own node still matches, so the
         // error names grade, whose config carries another role.
         p.capability_bindings->at(1).node_ids = Strings{"generate", "grade"};
       },
       "video_workflow_compatibility_capability_node_mismatch:video.generate:grade"},
      {"role differs from capability_ref",
       [](Definition& d, P&) { NodeOf(d, "generate").config.Set("capability_ref", "video.other"); },
       "video_workflow_compatibility_capability_node_mismatch:video.generate:generate"},
      {"repeated capability node",
       [](auto&, P& p) {
         // The two entries differ only by a trailing space and still count as one node repeated,
         // so the comparison works on trimmed text.
         p.capability_bindings->at(1).node_ids = Strings{"generate", "generate "};
       },
       "video_workflow_compatibility_capability_nodes_duplicate:generate"},
      {"capability node undeclared",
       [](Definition& d, P&) {
         // The reverse direction of the binding checks: a capability node in the definition that
         // no binding lists is an error too.
         d.nodes->push_back(MakeNode("extra", "capability", R"({"capability_ref":"video.extra"})"));
         d.edges->push_back({.id = "e6", .source = "approve", .target = "extra"});
         d.edges->push_back({.id = "e7", .source = "extra", .target = "end"});
       },
       "video_workflow_compatibility_capability_node_undeclared:extra"},
      {"gate codes as one text",
       [](Definition& d, P&) { NodeOf(d, "grade").config.Set("quality_gate_codes", "gate.sharpness"); },
       "video_workflow_compatibility_gate_node_mismatch:gate.color:grade"},
      {"gate twice",
       [](auto&, P& p) {
         // An exact repeat is refused as well; a gate code may be bound once.
         p.quality_gate_bindings->push_back({.gate_code = "gate.color", .node_id = "grade"});
       },
       "video_workflow_compatibility_gate_duplicate:gate.color"},
      {"checkpoint on a capability node",
       [](auto&, P& p) { p.human_checkpoint_bindings[0].node_id = "grade"; },
       "video_workflow_compatibility_checkpoint_node_mismatch:final_review:grade"},
      {"stage on any node type",
       [](Definition& d, P& p) {
         // Two things are accepted at once: the stage code on the node is padded with a space, and
         // approve is not a capability node.
         NodeOf(d, "approve").config.Set("method_stage_code", "generation ");
         p.method_stage_bindings[0].node_ids = Strings{"generate", "approve"};
       },
       ""},
      {"stage not on the node", [](auto&, P& p) { p.method_stage_bindings[0].node_ids = Strings{"grade"}; },
       "video_workflow_compatibility_method_stage_node_mismatch:generation:grade"},
      {"feature node of another role",
       [](auto&, P& p) { p.feature_bindings[0].capability_role = "video.grade"; },
       "video_workflow_compatibility_feature_node_mismatch:camera_motion:generate"},
      {"feature twice", [](auto&, P& p) { p.feature_bindings.push_back(p.feature_bindings[0]); },
       "video_workflow_compatibility_feature_duplicate:video.generate:camera_motion"},
      {"attempts 10", [&](auto&, P& p) { repair(p).max_attempts = 10; }, ""},
      {"attempts 11", [&](auto&, P& p) { repair(p).max_attempts = 11; },
       "video_workflow_compatibility_repair_binding_invalid"},
      {"attempts 0", [&](auto&, P& p) { repair(p).max_attempts = 0; },
       "video_workflow_compatibility_repair_binding_invalid"},
      {"boundary without the policy", [&](auto&, P& p) { repair(p).boundary_node_id = "grade"; },
       "video_workflow_compatibility_repair_boundary_mismatch:repair.sharpen"},
      {"repeated action",
       [&](auto&, P& p) {
         // Repeated actions are refused, not merged, and the error names the repeated value.
         repair(p).supported_change_actions = Strings{"a", "a"};
       },
       "video_workflow_compatibility_repair_actions_duplicate:a"},
      {"no recheck gates", [&](auto&, P& p) { repair(p).recheck_gate_codes = Strings{}; },
       "video_workflow_compatibility_repair_binding_baseline_required"},
      {"no regression, no confirmation",
       [&](auto&, P& p) {
         // Unlike the recheck gates in the case above, both of these are optional, so a policy
         // without them passes.
         repair(p).regression_gate_codes.clear();
         repair(p).confirmation_checkpoint_code.clear();
       },
       ""},
      {"repair role unbound",
       [&](auto&, P& p) { repair(p).repair_capability_roles = Strings{"video.other"}; },
       "video_workflow_compatibility_repair_capability_unbound:repair.sharpen:video.other"},
      {"regression gate unbound", [&](auto&, P& p) { repair(p).regression_gate_codes = {"gate.noise"}; },
       "video_workflow_compatibility_repair_gate_unbound:repair.sharpen:gate.noise"},
      {"checkpoint unbound", [&](auto&, P& p) { repair(p).confirmation_checkpoint_code = "other_review"; },
       "video_workflow_compatibility_repair_checkpoint_unbound:repair.sharpen:other_review"},
      {"faulty duplicate reports its fault",
       [&](auto&, P& p) {
         // Copying an element of the vector into the same vector is allowed; push_back copes with
         // the reallocation.
         p.repair_policy_bindings.push_back(repair(p));
         // The copy now breaks two rules, a repeated policy code and an attempt count below 1. The
         // expected code shows that a binding's own fields are checked before its code is looked
         // for among the earlier ones.
         p.repair_policy_bindings.back().max_attempts = 0;
       },
       "video_workflow_compatibility_repair_binding_invalid"},
      {"policy twice", [&](auto&, P& p) { p.repair_policy_bindings.push_back(repair(p)); },
       "video_workflow_compatibility_repair_policy_duplicate:repair.sharpen"},
      {"issue names an unbound policy",
       [](auto&, P& p) { p.quality_issue_bindings[0].policy_code = "repair.other"; },
       "video_workflow_compatibility_quality_issue_binding_invalid"},
      {"issue on an unbound gate", [](auto&, P& p) { p.quality_issue_bindings[0].gate_code = "gate.noise"; },
       "video_workflow_compatibility_quality_issue_binding_invalid"},
      {"issue twice", [](auto&, P& p) { p.quality_issue_bindings.push_back(p.quality_issue_bindings[0]); },
       "video_workflow_compatibility_quality_issue_duplicate:gate.sharpness:soft_focus"},
      {"issue node outside the repair roles",
       [](auto&, P& p) {
         // The policy's repair roles cover generate but not grade, so the first node passes and
         // the second is reported, together with the issue code.
         p.quality_issue_bindings[0].candidate_node_ids = Strings{"generate", "grade"};
       },
       "video_workflow_compatibility_quality_issue_node_unauthorized:blur:grade"},
      {"no creation time", [](auto&, P& p) { p.created_at = {}; },
       "video_workflow_compatibility_profile_seal_required"},
      {"padded hash",
       [](Definition& d, P& p) {
         // Starts from the sealed fixture and stays raw, since a new seal would replace the edited
         // hash.
         p = compatfix::Profile(d);
         // The hash is compared exactly: one leading space is a mismatch, although padding is
         // accepted in the status and mode cases above.
         p.content_hash = " " + p.content_hash;
       },
       "video_workflow_compatibility_profile_content_hash_mismatch", true},
      {"tampered",
       [](Definition& d, P& p) {
         // The seal is made first and the id changed afterwards, so the stored hash belongs to the
         // old content.
         p = compatfix::Profile(d);
         p.profile_id = "compat.other";
       },
       "video_workflow_compatibility_profile_content_hash_mismatch", true},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure.
  for (const Case& c : cases) EXPECT_EQ(RunCase(c), c.code) << c.name;
}

// Lists in another order must give the same hash, because sealing sorts a copy before hashing it.
TEST(VideoWorkflowCompatibilityProfile, SealIsOrderFree) {
  const Definition d = compatfix::Workflow();
  P shuffled = compatfix::UnsealedProfile(d);
  std::ranges::reverse(*shuffled.capability_bindings);
  std::ranges::reverse(*shuffled.quality_gate_bindings);
  std::ranges::reverse(*shuffled.supported_operation_families);
  // Nested lists take part as well: the order of the actions inside a policy must not change the
  // hash.
  std::ranges::reverse(*shuffled.repair_policy_bindings[0].supported_change_actions);
  const P sealed = compatfix::Profile(d);
  EXPECT_EQ(SealVideoWorkflowCompatibilityProfile(shuffled)->content_hash, sealed.content_hash);
  // The shuffled profile has no seal of its own. Given the hash of the sorted one it must
  // validate, which holds only if the validator recomputes the hash over canonical order and does
  // not require the lists to arrive sorted.
  shuffled.content_hash = sealed.content_hash;
  EXPECT_EQ(CodeOf(ValidateVideoWorkflowCompatibilityProfile(d, shuffled)), "");
  // The caller's copy keeps its order.
  EXPECT_EQ(shuffled.capability_bindings->front().capability_role, "video.generate");
  EXPECT_EQ(sealed.capability_bindings->front().capability_role, "video.generate");
  EXPECT_EQ(sealed.quality_gate_bindings->front().gate_code, "gate.color");
}

TEST(VideoWorkflowCompatibilityProfile, ConfigReaders) {
  // One text, one number and a list of mixed elements, enough to reach the fallback of each
  // reader.
  const auto config = base::json::Read(R"({"t":"x","n":3,"l":["a",1," b"]})")->AsObject();
  EXPECT_EQ(StringConfig(config, "t"), "x");
  // A member of another type reads as "", so a caller cannot tell it from an empty text.
  EXPECT_EQ(StringConfig(config, "n"), "");
  EXPECT_TRUE(ConfigStringListContains(config, "l", "a"));
  // The list holds " b" with a leading space, and elements are compared without trimming. The
  // number before it is skipped and is not an error.
  EXPECT_FALSE(ConfigStringListContains(config, "l", "b"));
  // A plain text is not treated as a list of one element, which is why the case with gate codes as
  // one text fails above.
  EXPECT_FALSE(ConfigStringListContains(config, "t", "x"));
  EXPECT_FALSE(ConfigStringListContains(config, "absent", "x"));
}

}  // namespace
}  // namespace workflow
