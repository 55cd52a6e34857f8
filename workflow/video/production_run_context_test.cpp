/*
 * Pins down which error code the run binding and run context validators give, and which rule wins
 * when several are broken. The table tests build a fresh valid record from the testing helpers for
 * each case, apply one edit and compare the whole error text, with an empty string for success.
 * Context cases also hand the validator a scripted set of video contract checks, which the edit
 * can make fail at a named step. The remaining tests cover validation without those contracts, the
 * JSON round trip of a context, and the execution policy pin derived from one.
 */
#include "workflow/video/production_run_context.h"

#include <functional>

#include <gtest/gtest.h>

#include "workflow/execution_policy.h"
#include "workflow/video/testing_video_contracts.h"

namespace workflow {
namespace {

using testing::Hash;

// Success maps to an empty string, so one expected-text column serves both passing and failing
// cases. The helper header has its own Code in the testing namespace, but just Hash is imported
// from there, so unqualified calls here reach this one.
std::string Code(const base::Status& st) { return st ? "" : st.error().text(); }

// The edit changes a fresh valid binding in place. The code must equal the whole error text,
// including a suffix such as ":mod.a", and an empty code means the edited binding must still pass.
struct BindingCase {
  const char* name;
  std::function<void(ProductionRunBinding&)> edit;
  std::string code;
};

// Starts each case from the v2 binding. Several neighbouring cases share a code because one rule
// covers a group of fields, so the case name printed on failure is what tells them apart.
TEST(ProductionRunBinding, RulesInOrder) {
  const std::vector<BindingCase> cases = {
      {"valid v2", [](ProductionRunBinding&) {}, ""},
      {"schema", [](ProductionRunBinding& b) { b.schema = "tessiva.production_run_binding.v4"; },
       "production_run_binding_schema_unsupported"},
      {"origin", [](ProductionRunBinding& b) { b.run_origin = "laptop"; },
       "production_run_binding_owner_invalid"},
      {"owner", [](ProductionRunBinding& b) { b.coordinator_owner = "cloud"; },
       "production_run_binding_owner_invalid"},
      {"cloud origin with the local owner", [](ProductionRunBinding& b) { b.run_origin = "cloud_schedule"; },
       "production_run_binding_owner_mismatch"},
      {"server origin with the cloud owner",
       [](ProductionRunBinding& b) {
         // Both fields change together because the base binding pairs shell_desktop with veskcore.
         // This pair passes, while cloud_schedule with the unchanged veskcore owner is a mismatch
         // in the case above.
         b.run_origin = "server_automation";
         b.coordinator_owner = "veskcloud";
       },
       ""},
      {"padded desktop origin counts as a cloud origin",
       [](ProductionRunBinding& b) { b.run_origin = " shell_desktop"; },
       "production_run_binding_owner_mismatch"},
      {"padded owner", [](ProductionRunBinding& b) { b.coordinator_owner = "veskcore "; },
       "production_run_binding_owner_mismatch"},
      {"epoch", [](ProductionRunBinding& b) { b.coordinator_epoch = 0; },
       "production_run_binding_epoch_invalid"},
      {"application version", [](ProductionRunBinding& b) { b.application_version = " "; },
       "production_run_binding_workflow_invalid"},
      {"workflow hash upper case",
       [](ProductionRunBinding& b) { b.workflow_content_hash = "sha256:" + std::string(64, 'A'); },
       "production_run_binding_workflow_invalid"},
      {"manifest id", [](ProductionRunBinding& b) { b.manifest_id = "-man"; },
       "production_run_binding_manifest_invalid"},
      {"manifest revision", [](ProductionRunBinding& b) { b.manifest_revision = 0; },
       "production_run_binding_manifest_invalid"},
      {"method version", [](ProductionRunBinding& b) { b.resolved_method_version = 0; },
       "production_run_binding_method_invalid"},
      {"no module refs", [](ProductionRunBinding& b) { b.resolved_module_refs.clear(); },
       "production_run_binding_method_invalid"},
      {"blank module ref",
       [](ProductionRunBinding& b) {
         // The list is not empty, so it gets past the rule that the cleared list fails. The blank
         // second entry then has a code of its own.
         b.resolved_module_refs = {"mod.a", " "};
       },
       "production_run_binding_resolved_module_refs_empty"},
      {"module refs equal once trimmed",
       [](ProductionRunBinding& b) {
         // Refs are compared after trimming, so these two collide even though their bytes differ.
         // The suffix of the expected code is the trimmed text.
         b.resolved_module_refs = {"mod.a", " mod.a "};
       },
       "production_run_binding_resolved_module_refs_duplicate:mod.a"},
      {"quality hash in v2", [](ProductionRunBinding& b) { b.requirement_plan_hash = Hash('e'); },
       "production_run_binding_quality_authority_not_allowed"},
      {"deployment version", [](ProductionRunBinding& b) { b.deployment_profile_version = 0; },
       "production_run_binding_policy_invalid"},
      {"provider policy hash", [](ProductionRunBinding& b) { b.provider_policy_hash = "sha256:1"; },
       "production_run_binding_policy_invalid"},
      {"no capabilities", [](ProductionRunBinding& b) { b.selected_capability_bindings.clear(); },
       "production_run_binding_capabilities_required"},
      {"capability identity",
       [](ProductionRunBinding& b) { b.selected_capability_bindings[0].provider_type = ""; },
       "production_run_binding_capability_invalid"},
      {"capability preset",
       [](ProductionRunBinding& b) { b.selected_capability_bindings[0].execution_preset_version = 0; },
       "production_run_binding_capability_preset_invalid"},
      {"duplicate code after both passed",
       [](ProductionRunBinding& b) {
         // A copy of a valid entry passes the checks on its own fields, which leaves the repeated
         // capability code as the one thing to report.
         b.selected_capability_bindings.push_back(b.selected_capability_bindings[0]);
       },
       "production_run_binding_capability_duplicate"},
      {"the first failing entry decides",
       [](ProductionRunBinding& b) {
         // The second entry has two faults: it repeats video.generate and its preset hash is
         // empty. Expecting the preset code shows that an entry's own fields are checked before
         // its code is compared with earlier ones.
         auto second = b.selected_capability_bindings[0];
         second.execution_preset_hash = "";
         b.selected_capability_bindings.push_back(second);
       },
       "production_run_binding_capability_preset_invalid"},
      {"padded code is another code",
       [](ProductionRunBinding& b) {
         // Capability codes are compared as written, unlike module refs. With the leading space, "
         // video.generate" and "video.generate" count as two capabilities and the binding passes.
         auto second = b.selected_capability_bindings[0];
         second.capability_code = " video.generate";
         b.selected_capability_bindings.push_back(second);
       },
       ""},
  };
  // The binding is rebuilt for each case, so no edit carries over to the next one. Only the
  // binding part of the context is validated here, so the manifest and the method snapshot play no
  // part.
  for (const BindingCase& c : cases) {
    ProductionRunBinding b = testing::V2Context().binding;
    c.edit(b);
    EXPECT_EQ(Code(ValidateProductionRunBinding(b)), c.code) << c.name;
  }
}

// A v1 binding must leave the method and quality fields empty, and a preset id may be missing.
// Emptiness is literal here: a single space in method_snapshot_id counts as content and is
// refused, whereas a space as application_version in the v2 table counts as blank.
TEST(ProductionRunBinding, VersionOneMethodAndQualityFields) {
  const std::vector<BindingCase> cases = {
      {"valid v1", [](ProductionRunBinding&) {}, ""},
      {"presets are not checked in v1",
       [](ProductionRunBinding& b) { b.selected_capability_bindings[0].execution_preset_id = ""; }, ""},
      {"a single space is content", [](ProductionRunBinding& b) { b.method_snapshot_id = " "; },
       "production_run_binding_v1_method_not_allowed"},
      {"module refs", [](ProductionRunBinding& b) { b.resolved_module_refs = {"m"}; },
       "production_run_binding_v1_method_not_allowed"},
      {"threshold set hash", [](ProductionRunBinding& b) { b.threshold_profile_set_hash = " "; },
       "production_run_binding_quality_authority_not_allowed"},
  };
  // Same loop as for v2, but from the v1 binding, where the method and quality fields start out
  // empty.
  for (const BindingCase& c : cases) {
    ProductionRunBinding b = testing::V1Context().binding;
    c.edit(b);
    EXPECT_EQ(Code(ValidateProductionRunBinding(b)), c.code) << c.name;
  }
  // The quality hashes that v2 refuses are required in v3. The binding is first shown to pass as
  // built, so the failure below can come only from the cleared field.
  ProductionRunBinding v3 = testing::V3Context().binding;
  EXPECT_EQ(Code(ValidateProductionRunBinding(v3)), "");
  // The other three quality hashes stay filled in, so one missing hash is enough to fail the
  // group.
  v3.compatibility_receipt_hash = "";
  EXPECT_EQ(Code(ValidateProductionRunBinding(v3)), "production_run_binding_quality_authority_invalid");
}

// The base is a function rather than a stored context, so each case builds its own copy. The edit
// receives both the context and the scripted contracts, and can therefore break the data, make an
// outside check fail, or do both.
struct ContextCase {
  const char* name;
  std::function<ProductionRunContext()> base;
  std::function<void(ProductionRunContext&, testing::ScriptedVideoContracts&)> edit;
  std::string code;
};

// The method, plan, profile and receipt objects in these contexts are small samples. The cases
// rely on the scripted contracts to accept them, so what is tested is the context's own rules, the
// comparisons between parts, and the errors passed on from those checks.
TEST(ProductionRunContext, RulesInOrder) {
  using testing::ScriptedVideoContracts;
  // V1Context has three defaulted parameters, and default arguments are lost when a function is
  // stored in std::function. The lambda makes the call without arguments.
  const auto v1 = [] { return testing::V1Context(); };
  const auto v2 = [] { return testing::V2Context(); };
  const auto v3 = [] { return testing::V3Context(); };
  const std::vector<ContextCase> cases = {
      {"valid v1", v1, [](ProductionRunContext&, ScriptedVideoContracts&) {}, ""},
      {"valid v2", v2, [](ProductionRunContext&, ScriptedVideoContracts&) {}, ""},
      {"valid v3", v3, [](ProductionRunContext&, ScriptedVideoContracts&) {}, ""},
      {"schema", v1, [](ProductionRunContext& c, ScriptedVideoContracts&) { c.schema = "v1"; },
       "production_run_context_schema_unsupported"},
      {"manifest check before the binding", v1,
       [](ProductionRunContext& c, ScriptedVideoContracts&) {
         // Manifest and binding are both broken, and the manifest's code is expected, so the
         // manifest has to be validated before the binding.
         c.manifest.schema = "tessiva.video_production_manifest.v2";
         c.binding.schema = "";
       },
       "video_production_manifest_schema_unsupported"},
      {"manifest seal", v1,
       [](ProductionRunContext& c, ScriptedVideoContracts&) {
         // The content changes without a reseal, so the stored hash still belongs to the old
         // creative intent.
         c.manifest.creative_intent = testing::Section("thesis", "x");
       },
       "video_production_manifest_content_hash_mismatch"},
      {"binding", v1,
       [](ProductionRunContext& c, ScriptedVideoContracts&) { c.binding.coordinator_epoch = -1; },
       "production_run_binding_epoch_invalid"},
      {"manifest revision", v1,
       [](ProductionRunContext& c, ScriptedVideoContracts&) {
         // The parent revision moves along to stay one below the revision, as in the helper that
         // builds manifests. Resealing then makes the manifest valid and updates the hash in the
         // binding, leaving only the binding's manifest_revision of 1 to disagree with 2.
         c.manifest.revision = 2;
         c.manifest.parent_revision = 1;
         testing::Reseal(c);
       },
       "production_run_context_manifest_binding_mismatch"},
      {"manifest application", v1,
       [](ProductionRunContext& c, ScriptedVideoContracts&) {
         // After the reseal the hashes agree again, so the mismatch comes from the application id
         // alone: the binding still names app.video.
         c.manifest.application_id = "app.other";
         testing::Reseal(c);
       },
       "production_run_context_manifest_binding_mismatch"},
      {"manifest hash", v1,
       [](ProductionRunContext& c, ScriptedVideoContracts&) { c.binding.manifest_content_hash = Hash('9'); },
       "production_run_context_manifest_binding_mismatch"},
      {"draft manifest can be bound", v1,
       [](ProductionRunContext& c, ScriptedVideoContracts&) {
         // Status and approval evidence change together and the manifest is resealed. The case
         // passes, so a context does not by itself prove that its manifest was approved; code that
         // needs approval has to check the status.
         c.manifest.status = "draft";
         c.manifest.approval_evidence.reset();
         testing::Reseal(c);
       },
       ""},
      {"v1 context with a v2 binding", v2,
       [](ProductionRunContext& c, ScriptedVideoContracts&) {
         // The method snapshot is removed so that the v2 binding is the one thing left that a v1
         // context does not allow.
         c.schema = kProductionRunContextSchemaV1;
         c.method_snapshot.reset();
       },
       "production_run_context_v1_method_not_allowed"},
      {"v1 with threshold pins", v1,
       [](ProductionRunContext& c, ScriptedVideoContracts&) { c.threshold_profile_pins.emplace_back(); },
       "production_run_context_v1_method_not_allowed"},
      {"v2 context with a v3 binding", v3,
       [](ProductionRunContext& c, ScriptedVideoContracts&) { c.schema = kProductionRunContextSchemaV2; },
       "production_run_context_method_required"},
      {"v3 context with a v2 binding", v2,
       [](ProductionRunContext& c, ScriptedVideoContracts&) { c.schema = kProductionRunContextSchemaV3; },
       "production_run_context_method_required"},
      {"no method snapshot", v2,
       [](ProductionRunContext& c, ScriptedVideoContracts&) { c.method_snapshot.reset(); },
       "production_run_context_method_required"},
      {"method check", v2,
       [](ProductionRunContext&, ScriptedVideoContracts& v) {
         // The text from the method check must come out unchanged, not replaced by a context code.
         // The snapshot itself is valid here; the failure is purely scripted.
         v.fail["method"] = "video_production_method_snapshot_content_hash_mismatch";
       },
       "video_production_method_snapshot_content_hash_mismatch"},
      {"module refs in another order", v2,
       [](ProductionRunContext& c, ScriptedVideoContracts&) {
         // The same two refs in reverse order do not match the binding's mod.a, mod.b. Order is
         // part of the comparison, so neither side may be sorted on its own.
         c.method_snapshot->Set("resolved_module_refs", base::json::Array{"mod.b", "mod.a"});
       },
       "production_run_context_method_binding_mismatch"},
      {"method version", v2,
       [](ProductionRunContext& c, ScriptedVideoContracts&) {
         // The binding holds version 3, so the snapshot's 4 no longer agrees with it while id,
         // hash and refs still do.
         c.method_snapshot->Set("resolved_method_version", int64_t{4});
       },
       "production_run_context_method_binding_mismatch"},
      {"v2 with a requirement plan", v2,
       [](ProductionRunContext& c, ScriptedVideoContracts&) { c.requirement_plan = base::json::Object(); },
       "production_run_context_v2_quality_authority_not_allowed"},
      {"v3 without a receipt", v3,
       [](ProductionRunContext& c, ScriptedVideoContracts&) { c.compatibility_receipt.reset(); },
       "production_run_context_quality_authority_required"},
      {"plan check", v3,
       [](ProductionRunContext&, ScriptedVideoContracts& v) {
         v.fail["plan"] = "video_capability_requirement_plan_content_hash_mismatch";
       },
       "video_capability_requirement_plan_content_hash_mismatch"},
      {"profile schema", v3,
       [](ProductionRunContext& c, ScriptedVideoContracts&) { c.compatibility_profile->Set("schema", "x"); },
       "production_run_context_compatibility_profile_invalid"},
      {"profile seal fails", v3,
       [](ProductionRunContext&, ScriptedVideoContracts& v) { v.fail["seal"] = "json_number_not_finite"; },
       "production_run_context_compatibility_profile_invalid"},
      {"receipt check", v3,
       [](ProductionRunContext&, ScriptedVideoContracts& v) {
         // The receipt check's own text is passed on, unlike a failing seal in the case above,
         // whose text is replaced by the context's profile code.
         v.fail["receipt"] = "video_workflow_compatibility_receipt_invalid";
       },
       "video_workflow_compatibility_receipt_invalid"},
      {"receipt names another workflow", v3,
       [](ProductionRunContext& c, ScriptedVideoContracts&) {
         // The scripted receipt check does not look at the content, so this is caught only by
         // comparing the receipt's workflow hash with the binding's, here the digit 9 against the
         // letter a.
         c.compatibility_receipt->Set("workflow_content_hash", Hash('9'));
       },
       "production_run_context_quality_authority_binding_mismatch"},
      {"binding names another plan", v3,
       [](ProductionRunContext& c, ScriptedVideoContracts&) { c.binding.requirement_plan_hash = Hash('9'); },
       "production_run_context_quality_authority_binding_mismatch"},
      {"threshold pins", v3,
       [](ProductionRunContext&, ScriptedVideoContracts& v) {
         // The v3 sample has no threshold pins, yet this scripted failure must surface. The pin
         // check therefore has to run for an empty list too.
         v.fail["pins"] = "video_quality_threshold_profile_pin_set_hash_mismatch";
       },
       "video_quality_threshold_profile_pin_set_hash_mismatch"},
      {"method threshold pins", v3,
       [](ProductionRunContext&, ScriptedVideoContracts& v) {
         v.fail["method_pins"] = "video_quality_threshold_profile_pin_unused:p1";
       },
       "video_quality_threshold_profile_pin_unused:p1"},
  };
  // Context and contracts are both new in each round, so a step scripted to fail in one case
  // cannot affect the next. The edit must come before validation because it may change either of
  // them.
  for (const ContextCase& c : cases) {
    ProductionRunContext ctx = c.base();
    testing::ScriptedVideoContracts video;
    c.edit(ctx, video);
    EXPECT_EQ(Code(ValidateProductionRunContext(ctx, video)), c.code) << c.name;
  }
}

// The contracts argument is left out here. A v1 context needs no outside check and passes, while
// an otherwise valid v2 context is refused instead of having its method check skipped.
TEST(ProductionRunContext, WithoutVideoContractsOnlyVersionOnePasses) {
  EXPECT_EQ(Code(ValidateProductionRunContext(testing::V1Context())), "");
  EXPECT_EQ(Code(ValidateProductionRunContext(testing::V2Context())),
            "production_video_contracts_unavailable");
}

TEST(ProductionRunContext, RecordFormKeepsDeclaredOrderAndOmissions) {
  ProductionRunContext ctx = testing::V1Context();
  auto bytes = base::json::Encode(ctx);
  ASSERT_TRUE(bytes);
  // An unset optional member is left out of the JSON altogether rather than written as null.
  EXPECT_EQ(bytes->find("method_snapshot"), std::string::npos);
  // Each find returns the first match. The manifest has a schema member too, so the context's own
  // schema must be written before the manifest for this to hold. The quotes keep "manifest" from
  // matching longer keys such as manifest_id.
  EXPECT_LT(bytes->find("\"schema\""), bytes->find("\"manifest\""));
  EXPECT_LT(bytes->find("\"manifest\""), bytes->find("\"binding\""));
  ProductionRunContext back;
  ASSERT_TRUE(base::json::DecodeInto(*bytes, back, {.members = base::json::Members::kStrict}));
  EXPECT_TRUE(EqualProductionRunBinding(back.binding, ctx.binding));
  EXPECT_EQ(back.manifest.content_hash, ctx.manifest.content_hash);
  // Validating the decoded copy checks the manifest hash against the decoded content, so the round
  // trip must keep the values that the hash covers.
  EXPECT_EQ(Code(ValidateProductionRunContext(back, testing::ScriptedVideoContracts())), "");
}

// The pin is built from the binding part of the context. The expected 1.0.0 and 2 are the
// application and deployment profile versions set in V1Context, which V2Context extends.
TEST(ExecutionPolicyPinFromProductionRunContext, CopiesTheBindingWithoutARelease) {
  const ProductionRunContext ctx = testing::V2Context();
  const ExecutionPolicyPin pin = ExecutionPolicyPinFromProductionRunContext(ctx);
  EXPECT_EQ(pin.schema, kExecutionPolicyPinSchemaV1);
  EXPECT_EQ(pin.application_version, "1.0.0");
  EXPECT_EQ(pin.workflow_content_hash, ctx.binding.workflow_content_hash);
  EXPECT_EQ(pin.provider_policy_hash, ctx.binding.provider_policy_hash);
  EXPECT_EQ(pin.deployment_profile_version, 2);
  EXPECT_TRUE(
      EqualCapabilityBindings(pin.selected_capability_bindings, ctx.binding.selected_capability_bindings));
  EXPECT_FALSE(pin.execution_release);
  EXPECT_EQ(Code(ValidateExecutionPolicyPin(pin)), "");

  // The conversion returns a plain pin and cannot report an error. A binding without capabilities
  // still converts, and the problem appears only when the pin is validated, so callers with an
  // unchecked context must do that.
  ProductionRunContext empty = ctx;
  empty.binding.selected_capability_bindings.clear();
  EXPECT_EQ(Code(ValidateExecutionPolicyPin(ExecutionPolicyPinFromProductionRunContext(empty))),
            "workflow_execution_policy_pin_invalid");
}

}  // namespace
}  // namespace workflow
