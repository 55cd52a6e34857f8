/*
 * Drives ValidateInstanceSnapshot with records that start out passing and are then changed by a
 * small edit, and compares the resulting code with the expected one, where an empty string stands
 * for success. The main test is a table that follows the order of the rules. Smaller tests cover
 * when the video contracts are needed, the text of the recovery error, and that the chain
 * definitions from the fixture are valid.
 */
#include "workflow/runtimev1/snapshot_check.h"

#include <functional>

#include <gtest/gtest.h>

#include "workflow/runtimev1/application_instance_test_fixture.h"
#include "workflow/runtimev1/test_fixture.h"
#include "workflow/validate.h"
#include "workflow/video/testing_video_contracts.h"

namespace workflow::runtimev1 {
namespace {

using workflow::testing::Hash;
using workflow::testing::ScriptedVideoContracts;

using testing::ApplicationBoundedInstance;
using workflow::testing::Code;

// A plain instance pinned to a v1 production context.
InstanceRecord ProductionInstance() {
  // The pin is derived from the context after the context is set, so the two agree as
  // SamePinAsDerived demands. An edit to one side alone breaks that agreement, which several cases
  // below rely on.
  InstanceRecord r = testing::PlainInstance("ent", "u1", "wfi_prod");
  // The blanks around the version are deliberate input: the unedited record is expected to pass,
  // so padding in the metadata must not count as a version mismatch.
  r.definition.metadata.Set("application_package_version", " 1.0.0 ");
  r.production_context = workflow::testing::V1Context("app.video", "wf", 1);
  r.execution_policy = ExecutionPolicyPinFromProductionRunContext(*r.production_context);
  return r;
}

// One row: base builds a fresh record, edit changes it in place, and code is the expected error,
// empty for a pass. As base is a function, no edit can leak into another row.
struct Case {
  const char* name;
  std::function<InstanceRecord()> base;
  std::function<void(InstanceRecord&)> edit;
  std::string code;
};

// The numbers between the rows are rule numbers. The first broken rule decides the result, so an
// edit has to leave the earlier rules satisfied to reach the one it is meant for. A new row
// therefore belongs where its rule runs, and a change in the order of the checks can alter the
// code a row gets.
TEST(InstanceSnapshotCheck, RulesInOrder) {
  const auto plain = [] { return testing::PlainInstance("ent", "u1", "wfi_1"); };
  const auto video = [] { return testing::VideoBoundedInstance(); };
  const auto app = [] { return ApplicationBoundedInstance(); };
  const auto prod = [] { return ProductionInstance(); };
  const std::vector<Case> cases = {
      {"plain start", plain, [](InstanceRecord&) {}, ""},
      {"bounded video start", video, [](InstanceRecord&) {}, ""},
      {"bounded application start", app, [](InstanceRecord&) {}, ""},
      {"pinned production start", prod, [](InstanceRecord&) {}, ""},
      // 2
      {"blank workflow id", plain, [](InstanceRecord& r) { r.workflow_id = " "; },
       "workflow_instance_definition_identity_mismatch"},
      {"snapshot id with a trailing blank", plain,
       [](InstanceRecord& r) { r.definition.workflow_id = "wf "; },
       "workflow_instance_definition_identity_mismatch"},
      // 3
      {"definition invalid", plain, [](InstanceRecord& r) { r.definition.name = ""; },
       "workflow_definition_invalid"},
      // 4
      {"pin invalid", prod, [](InstanceRecord& r) { r.execution_policy->schema = "x"; },
       "workflow_execution_policy_pin_schema_invalid"},
      {"pin of another application", prod,
       [](InstanceRecord& r) {
         r.execution_policy->application_id = "app.other";
         // With the context gone, the mismatch can only come from comparing the pin with the
         // definition.
         r.production_context.reset();
       },
       "workflow_instance_execution_policy_binding_mismatch"},
      {"pin of another package version", prod,
       [](InstanceRecord& r) { r.definition.metadata.Set("application_package_version", "2.0.0"); },
       "workflow_instance_execution_policy_binding_mismatch"},
      {"empty package version skips the version test", prod,
       [](InstanceRecord& r) {
         // Clearing the metadata leaves the package version empty. The pin and the binding both
         // move to "9.9.9", because changing just one would make the stored pin differ from the
         // derived one and fail later.
         r.definition.metadata = {};
         r.execution_policy->application_version = "9.9.9";
         r.production_context->binding.application_version = "9.9.9";
       },
       ""},
      {"pin of another workflow version", prod,
       [](InstanceRecord& r) {
         // The record stays at version 1, so a pin of version 2 fails the identity comparison.
         r.execution_policy->workflow_version = 2;
         r.production_context.reset();
       },
       "workflow_instance_execution_policy_binding_mismatch"},
      // 5
      {"context without pin is not checked", prod,
       [](InstanceRecord& r) {
         // CheckPolicyAndContext returns at the missing pin, before the context is validated, so
         // the broken schema is never noticed.
         r.execution_policy.reset();
         r.production_context->schema = "broken";
       },
       ""},
      {"context invalid", prod,
       [](InstanceRecord& r) { r.production_context->binding.coordinator_epoch = 0; },
       "production_run_binding_epoch_invalid"},
      {"production binding of another workflow version", prod,
       [](InstanceRecord& r) {
         // Only the binding moves to version 2. The pin has to stay at 1, or the pin's own
         // comparison would fail first with the other code.
         r.production_context->binding.workflow_version = 2;
         r.execution_policy->workflow_version = 1;
       },
       "workflow_instance_production_binding_mismatch"},
      {"pin with another provider policy", prod,
       [](InstanceRecord& r) { r.execution_policy->provider_policy_hash = Hash('9'); },
       "workflow_instance_provider_policy_mismatch"},
      {"pin with another capability binding", prod,
       [](InstanceRecord& r) { r.execution_policy->selected_capability_bindings[0].provider_id = "p2"; },
       "workflow_instance_provider_policy_mismatch"},
      {"pin with a release beside a context", prod,
       [](InstanceRecord& r) {
         // The schema is switched together with the release so that the pin passes its own
         // validation; the expected code is that of the comparison with the derived pin.
         r.execution_policy->schema = kExecutionPolicyPinSchemaV2;
         r.execution_policy->execution_release =
             WorkflowExecutionReleasePin{.release_id = "rel", .release_version = 1};
       },
       "workflow_instance_provider_policy_mismatch"},
      // 6
      {"unknown invocation schema", plain,
       [](InstanceRecord& r) {
         // A plain record can fail here because the invocation facts are resolved for plain and
         // bounded records alike, once the pin rules have passed.
         r.capability_invocation_schema = "tessiva.core_cloud_capability_invocation.v2";
       },
       "capability_invocation_schema_unsupported"},
      {"prepared fact without schema", plain, [](InstanceRecord& r) { r.session_generation = "3"; },
       "prepared_capability_invocation_schema_required"},
      {"padded schema is still bounded", video,
       [](InstanceRecord& r) { r.capability_invocation_schema = " " + r.capability_invocation_schema + " "; },
       ""},
      // 7
      {"bounded with another version", video, [](InstanceRecord& r) { r.workflow_version = 2; },
       "workflow_instance_definition_identity_mismatch"},
      // 8
      {"no harness project", video, [](InstanceRecord& r) { r.harness_project.reset(); },
       "prepared_capability_runtime_authority_incomplete"},
      {"neither creation request nor prepare action", video,
       [](InstanceRecord& r) { r.creation_request.reset(); },
       "prepared_capability_runtime_authority_incomplete"},
      // 9
      {"closure not published", video,
       [](InstanceRecord& r) { r.application_design_closure_ref->lifecycle_state = "draft"; },
       "application_design_closure_not_published"},
      // 10
      {"deployment of another application", video,
       [](InstanceRecord& r) { r.deployment_policy_ref->application_id = "app.other"; },
       "prepared_capability_runtime_authority_invalid"},
      {"session generation with a trailing blank", video,
       [](InstanceRecord& r) { r.session_generation = "3 "; },
       "prepared_capability_runtime_authority_invalid"},
      {"profile id of 513 bytes", video,
       [](InstanceRecord& r) { r.deployment_policy_ref->profile_id = std::string(513, 'p'); },
       "prepared_capability_runtime_authority_invalid"},
      // 11
      {"application start with a creation request", app,
       [](InstanceRecord& r) { r.creation_request = testing::VideoBoundedInstance().creation_request; },
       "prepared_application_input_context_invalid"},
      {"application input outside its schema", app, [](InstanceRecord& r) { r.input.Set("extra", true); },
       "json_schema_mismatch:[extra]: no value is allowed here"},
      // 12
      {"request judged at the start: expired later still passes", video,
       [](InstanceRecord& r) {
         // The request is judged at started_at and the projection expires one hour after it, so
         // the row passes whatever the clock says when the test runs.
         r.creation_request->creation_experience_projection_ref.expires_at =
             r.started_at.Add(std::chrono::hours(1));
       },
       ""},
      {"projection of another desktop", video, [](InstanceRecord& r) { r.desktop_instance_code = "desk-2"; },
       "prepared_capability_runtime_projection_mismatch"},
      {"projection of another epoch", video, [](InstanceRecord& r) { r.authorization_epoch = "8"; },
       "prepared_capability_runtime_projection_mismatch"},
      // 13
      {"node policy for another operation", video,
       [](InstanceRecord& r) { r.node_execution_policies[0].operation_code = "other"; },
       "prepared_start_node_execution_policy_mismatch"},
      // 14
      {"no provider refs", video, [](InstanceRecord& r) { r.authorized_provider_refs.clear(); },
       "prepared_capability_authorized_provider_refs_invalid"},
      {"repeated provider ref", video,
       [](InstanceRecord& r) {
         // Each ref is a valid token by itself; the second one fails because it is already in the
         // set.
         r.authorized_provider_refs = {"provider/one", "provider/one"};
       },
       "prepared_capability_authorized_provider_refs_invalid"},
      {"provider ref of 512 bytes", video,
       [](InstanceRecord& r) { r.authorized_provider_refs.push_back(std::string(512, 'x')); }, ""},
      {"provider ref of 513 bytes", video,
       [](InstanceRecord& r) { r.authorized_provider_refs.push_back(std::string(513, 'x')); },
       "prepared_capability_authorized_provider_refs_invalid"},
      // 15
      {"selected provider not authorized", video,
       [](InstanceRecord& r) { r.authorized_provider_refs = {"provider/two"}; },
       "selected_provider_not_authorized"},
  };
  // One contracts object serves all rows; the records are built anew for each.
  ScriptedVideoContracts video_contracts;
  for (const Case& c : cases) {
    InstanceRecord r = c.base();
    c.edit(r);
    // The row's name is printed on a mismatch, as the codes alone would not tell which row failed:
    // several rows expect the same one.
    EXPECT_EQ(Code(ValidateInstanceSnapshot(&r, video_contracts)), c.code) << c.name;
  }
  // Null has no record to edit, so it is tested outside the table.
  EXPECT_EQ(Code(ValidateInstanceSnapshot(nullptr, video_contracts)), "workflow_instance_snapshot_required");
}

// Shows that the need for the video contracts depends on the context. The first context passes
// even with the unavailable contracts; the second passes with the scripted ones and fails with the
// unavailable ones, although the record is the same in both calls.
TEST(InstanceSnapshotCheck, MethodContextNeedsTheVideoContracts) {
  InstanceRecord r = ProductionInstance();
  EXPECT_EQ(Code(ValidateInstanceSnapshot(&r, UnavailableProductionVideoContracts())), "");
  r.production_context = workflow::testing::V2Context();
  // The pin must be derived again after the context is replaced, since the check compares it with
  // the pin of the context now in the record.
  r.execution_policy = ExecutionPolicyPinFromProductionRunContext(*r.production_context);
  EXPECT_EQ(Code(ValidateInstanceSnapshot(&r, workflow::testing::ScriptedVideoContracts())), "");
  EXPECT_EQ(Code(ValidateInstanceSnapshot(&r, UnavailableProductionVideoContracts())),
            "production_video_contracts_unavailable");
}

TEST(RecoverySnapshotValidationError, Text) {
  EXPECT_EQ(RecoverySnapshotValidationError({}).text(), "workflow_recovery_snapshot_invalid");
  // Two failures give the count 2, but only the first one's id and code are spelled out.
  EXPECT_EQ(RecoverySnapshotValidationError({{"a", "x"}, {"b", "y"}}).text(),
            "workflow_recovery_snapshot_invalid:2:a:x");
}

}  // namespace
}  // namespace workflow::runtimev1

namespace workflow::runtimev1 {
namespace {

// Guards the fixture the other tests build on: an invalid chain definition would make them fail
// for reasons of their own. A chain of n has n + 2 nodes, so 1 gives 3 and 100 gives 102.
TEST(InstanceFixtures, DefinitionsAreValid) {
  for (int n : {1, 10, 100}) {
    const Definition def = testing::ChainDefinition(n);
    // Stops the test here when nodes is absent, because the next line dereferences it.
    ASSERT_TRUE(def.nodes);
    EXPECT_EQ(def.nodes->size(), static_cast<size_t>(n + 2));
    const ValidationResult result = Validate(def);
    // On failure the message shows the chain length and the first issue; the empty test keeps
    // issues[0] from being read when there is none.
    EXPECT_TRUE(result.valid) << n << ": "
                              << (result.issues.empty()
                                      ? ""
                                      : result.issues[0].code + " " + result.issues[0].path);
  }
}

}  // namespace
}  // namespace workflow::runtimev1
