/*
 * Tests the pin rules, the governed digests, the two identifier predicates and the scoped
 * execution preference rules. The validator tests compare error codes as text, with an empty
 * string for success, so they fix both the wording of a code and which rule answers first. Pin
 * cases each edit a new copy of one valid pin, while the preference cases share one decoded
 * workflow definition that is altered only at the end.
 */
#include "workflow/execution_policy.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "workflow/scoped_execution_preference.h"

namespace workflow {
namespace {

using base::json::Object;
using base::json::Value;

std::string Code(const base::Status& st) { return st ? "" : st.error().text(); }

// The baseline is a v1 pin without a release, whose single binding has just the four mandatory
// fields, no route and no preset. It must stay valid, or the cases built on it would fail for a
// reason other than their own edit.
ExecutionPolicyPin ValidPin() {
  return {.schema = std::string(kExecutionPolicyPinSchemaV1),
          .application_id = "app.video",
          .application_version = "1.2.0",
          .workflow_id = "wf",
          .workflow_version = 1,
          .deployment_profile_id = "profile",
          .deployment_profile_version = 1,
          .selected_capability_bindings = {{.capability_code = "video.render",
                                            .provider_id = "p1",
                                            .provider_type = "model",
                                            .execution_target_id = "t1"}}};
}

TEST(ExecutionPolicyPin, RulesInOrder) {
  using Edit = std::function<void(ExecutionPolicyPin&)>;
  // Fills exactly the four fields that a resolved route cannot leave blank; model and provisioner
  // stay unset to show that they are optional.
  auto route = [](ProductionCapabilityBinding& b) {
    b.provider_adapter_ref = "adapter";
    b.provider_invocation_kind = "sync";
    b.execution_target_kind = "gpu";
    b.routing_strategy = "pinned";
  };
  // Each entry holds a name for the failure message, an edit to the valid pin, and the expected
  // code.
  const std::vector<std::tuple<const char*, Edit, std::string>> cases = {
      {"valid", [](auto&) {}, ""},
      {"schema", [](auto& p) { p.schema = "tessiva.workflow_execution_policy_pin.v3"; },
       "workflow_execution_policy_pin_schema_invalid"},
      {"v1 with release",
       [](auto& p) {
         // This release is valid by itself, so the failure comes from the v1 schema alone.
         p.execution_release = WorkflowExecutionReleasePin{"rel", 1};
       },
       "workflow_execution_release_pin_forbidden"},
      {"v2 without release", [](auto& p) { p.schema = std::string(kExecutionPolicyPinSchemaV2); },
       "workflow_execution_release_pin_invalid"},
      {"v2 release id padded",
       [](auto& p) {
         // The schema has to move to v2 as well; under v1 the release would be refused before its
         // id is looked at.
         p.schema = std::string(kExecutionPolicyPinSchemaV2);
         p.execution_release = WorkflowExecutionReleasePin{"rel ", 1};
       },
       "workflow_execution_release_pin_invalid"},
      {"v2 release version 0",
       [](auto& p) {
         p.schema = std::string(kExecutionPolicyPinSchemaV2);
         p.execution_release = WorkflowExecutionReleasePin{"rel", 0};
       },
       "workflow_execution_release_pin_invalid"},
      {"v2 valid",
       [](auto& p) {
         p.schema = std::string(kExecutionPolicyPinSchemaV2);
         p.execution_release = WorkflowExecutionReleasePin{"rel", 2};
       },
       ""},
      {"no bindings", [](auto& p) { p.selected_capability_bindings.clear(); },
       "workflow_execution_policy_pin_invalid"},
      {"workflow version 0", [](auto& p) { p.workflow_version = 0; },
       "workflow_execution_policy_pin_invalid"},
      {"blank provider", [](auto& p) { p.selected_capability_bindings[0].provider_id = " "; },
       "workflow_execution_policy_binding_invalid"},
      {"duplicate after trim",
       [](auto& p) {
         // The second binding differs from the first only by its padding, so the duplicate is
         // found only if codes are compared after trimming.
         auto b = p.selected_capability_bindings[0];
         b.capability_code = " video.render ";
         p.selected_capability_bindings.push_back(b);
       },
       "workflow_execution_policy_binding_duplicate"},
      {"only a model", [](auto& p) { p.selected_capability_bindings[0].provider_model_ref = "m"; },
       "workflow_execution_policy_resolved_route_invalid"},
      {"route without model or provisioner", [&](auto& p) { route(p.selected_capability_bindings[0]); }, ""},
      {"config {}",
       [&](auto& p) {
         // A config alone already counts as a route, so without the four route fields the case
         // would end with the resolved route code and never reach the config check.
         route(p.selected_capability_bindings[0]);
         p.selected_capability_bindings[0].provider_config_json = "{}";
       },
       ""},
      {"config null",
       [&](auto& p) {
         route(p.selected_capability_bindings[0]);
         p.selected_capability_bindings[0].provider_config_json = "null";
       },
       "workflow_execution_policy_provider_config_invalid"},
      {"config []",
       [&](auto& p) {
         route(p.selected_capability_bindings[0]);
         p.selected_capability_bindings[0].provider_config_json = "[]";
       },
       "workflow_execution_policy_provider_config_invalid"},
      {"version without preset",
       [](auto& p) { p.selected_capability_bindings[0].execution_preset_version = 1; },
       "workflow_execution_policy_preset_invalid"},
      {"preset with version 0",
       [](auto& p) { p.selected_capability_bindings[0].execution_preset_id = "preset"; },
       "workflow_execution_policy_preset_invalid"},
  };
  for (const auto& [name, edit, code] : cases) {
    // A new pin for each case keeps one edit from leaking into the next.
    ExecutionPolicyPin pin = ValidPin();
    edit(pin);
    EXPECT_EQ(Code(ValidateExecutionPolicyPin(pin)), code) << name;
  }
}

TEST(GovernedDigest, RecordFormBytes) {
  // The two objects hold the same members listed in different orders, so equal digests show that
  // the order of insertion does not matter.
  Object a{{"b", Value("x&y")}, {"a", Value(3.0)}, {"c", Value(1e21)}};
  Object b{{"c", Value(1e21)}, {"a", Value(3.0)}, {"b", Value("x&y")}};
  EXPECT_EQ(*DigestGovernedCapabilityValue(a), *DigestGovernedCapabilityValue(b));
  // Fixes the exact bytes that are hashed: sorted keys, 3.0 written as 3, 1e21 as 1e+21, and the
  // ampersand as an escape. In the raw string that escape is six literal characters. A change to
  // the encoder's output would change the digests and fail here.
  EXPECT_EQ(*DigestGovernedCapabilityValue(a), ContentHashOfBytes(R"({"a":3,"b":"x\u0026y","c":1e+21})"));
  // The template arguments are spelled out because std::nullopt and {} give the compiler nothing
  // to deduce them from.
  auto source = DigestCoreGovernedCapabilitySourceInput<Object, Object, Object>(
      Object{{"k", Value("v")}}, std::nullopt, std::nullopt, {});
  EXPECT_EQ(*source, ContentHashOfBytes(R"({"input":{"k":"v"}})"));
  // An absent input is still written, as null, whereas an absent manifest and an empty pin list
  // drop out of the record.
  auto absent = DigestCoreGovernedCapabilitySourceInput<Object, Object, Object>(
      std::nullopt, std::nullopt, Object{{"m", Value(true)}}, {});
  EXPECT_EQ(*absent, ContentHashOfBytes(R"({"input":null,"production_method":{"m":true}})"));
  // JSON has no number for NaN, so encoding fails and the digest reports its code instead of a
  // hash.
  EXPECT_EQ(DigestGovernedCapabilityValue(Value(std::nan(""))).error().text(), "governed_invocation_invalid");
}

TEST(GovernedIdentifiers, StableIDsAndReleasePaths) {
  EXPECT_TRUE(ValidGovernedV2StableID("9lives"));
  // Outer padding is tolerated here, unlike in the release path check, which refuses " a" below.
  EXPECT_TRUE(ValidGovernedV2StableID("  a.b_c:d-e  "));
  EXPECT_FALSE(ValidGovernedV2StableID("-a"));
  EXPECT_FALSE(ValidGovernedV2StableID("a/b"));
  // The last two bytes encode one accented letter in UTF-8 and lie outside the ASCII ranges.
  EXPECT_FALSE(ValidGovernedV2StableID("caf\xc3\xa9"));
  EXPECT_FALSE(ValidGovernedV2StableID("   "));
  EXPECT_TRUE(SafeGovernedExecutionReleasePath("a.b_c.d-1"));
  EXPECT_TRUE(SafeGovernedExecutionReleasePath("_x"));
  EXPECT_FALSE(SafeGovernedExecutionReleasePath("a..b"));
  EXPECT_FALSE(SafeGovernedExecutionReleasePath("a."));
  // A path segment may not start with a digit, although a stable ID such as "9lives" may.
  EXPECT_FALSE(SafeGovernedExecutionReleasePath("a.1b"));
  EXPECT_FALSE(SafeGovernedExecutionReleasePath("a[0]"));
  EXPECT_FALSE(SafeGovernedExecutionReleasePath(" a"));
}

using application::ScopedVideoCreationExecutionPreference;
using application::VideoCreationExecutionPreference;
using application::VideoCreationExecutionPreferenceScopeDeclaration;

TEST(ScopedVideoCreationExecutionPreferences, RulesInOrder) {
  // The capability node supplies the workflow's one scope, "video.render" with "render"; the start
  // node has no config.
  auto def = DecodeDefinition(R"({"nodes":[
      {"id":"r","type":"capability","config":{"capability_ref":"video.render","operation":"render"}},
      {"id":"s","type":"start"}]})");
  // Must be an assertion that ends the test, since the lambda below dereferences the definition.
  ASSERT_TRUE(def);
  const application::VideoCreationExecutionPreferenceScope scope{"video.render", "render"};
  const VideoCreationExecutionPreference three{.candidate_count = 3}, four{.candidate_count = 4};
  using Decls = std::vector<VideoCreationExecutionPreferenceScopeDeclaration>;
  using Scoped = std::vector<ScopedVideoCreationExecutionPreference>;
  const Decls count_decl = {{"candidate_count", scope}};
  // Captures the definition by reference, so the edit at the end of the test reaches the last
  // call. The by-value parameters let the cases pass braced lists.
  auto code = [&](VideoCreationExecutionPreference explicit_pref, Scoped scoped, Decls decls) {
    return Code(ValidateScopedVideoCreationExecutionPreferences(explicit_pref, scoped, decls, *def));
  };
  EXPECT_EQ(code({}, {}, {}), "");
  EXPECT_EQ(code(three, {{scope, three}}, count_decl), "");
  EXPECT_EQ(code(three, {{scope, four}}, count_decl), "scoped_execution_preference_value_mismatch");
  // A value set explicitly must also be taken up by a scoped preference; here there is none.
  EXPECT_EQ(code(three, {}, count_decl), "execution_preference_not_consumed:candidate_count");
  // The reverse also fails: the scope asks for 3 while the explicit preference leaves the count
  // unset.
  EXPECT_EQ(code({}, {{scope, three}}, count_decl), "scoped_execution_preference_value_mismatch");
  EXPECT_EQ(code(three, {{scope, {}}}, count_decl), "scoped_execution_preference_empty");
  EXPECT_EQ(code(three, {{scope, three}, {scope, three}}, count_decl),
            "scoped_execution_preference_scope_invalid");
  // This scope is neither declared nor in the workflow. The next case uses a scope that the
  // workflow does have but with no declarations, and gets a different code.
  EXPECT_EQ(code(three, {{{"video.other", "render"}, three}}, count_decl),
            "scoped_execution_preference_scope_invalid");
  EXPECT_EQ(code(three, {{scope, three}}, {}), "scoped_execution_preference_field_not_declared_for_scope");
  // Declarations are checked even when no preference is given, as this case and those after it
  // show.
  EXPECT_EQ(code({}, {}, {{"quality_priority", scope}}), "execution_preference_scope_declaration_invalid");
  EXPECT_EQ(code({}, {}, {{"candidate_count", {"video render", "render"}}}),
            "execution_preference_scope_declaration_invalid");
  EXPECT_EQ(code({}, {}, {{"candidate_count", {"video.other", "render"}}}),
            "execution_preference_scope_not_in_workflow");
  EXPECT_EQ(code({}, {}, {count_decl[0], count_decl[0]}), "execution_preference_scope_declaration_duplicate");
  // Changes the shared definition, so it has to stay last. The trailing space makes the workflow's
  // own scope invalid, which is reported even with no preferences and no declarations.
  def->nodes->at(0).config.Set("capability_ref", Value("video.render "));
  EXPECT_EQ(code({}, {}, {}), "workflow_capability_operation_scope_invalid");
}

}  // namespace
}  // namespace workflow
