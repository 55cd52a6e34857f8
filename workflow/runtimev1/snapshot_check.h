// The instance snapshot check: before a stored instance leaves the store, the authority it
// was started under (definition, execution policy pin, production run context, prepared
// start facts) must still agree with itself. A pure function of one record.
//   if (auto st = workflow::runtimev1::ValidateInstanceSnapshot(&copy, video); !st) return st;
//
// A failing definition gives "workflow_definition_invalid"; Validate(record.definition)
// gives its issues.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workflow/runtimev1/instance.h"
#include "workflow/video/production_run_context.h"

namespace workflow::runtimev1 {

inline constexpr std::string_view kSnapshotRequired = "workflow_instance_snapshot_required";
inline constexpr std::string_view kDefinitionIdentityMismatch =
    "workflow_instance_definition_identity_mismatch";
inline constexpr std::string_view kPolicyBindingMismatch =
    "workflow_instance_execution_policy_binding_mismatch";
inline constexpr std::string_view kProductionBindingMismatch =
    "workflow_instance_production_binding_mismatch";
inline constexpr std::string_view kProviderPolicyMismatch = "workflow_instance_provider_policy_mismatch";
inline constexpr std::string_view kRuntimeAuthorityIncomplete =
    "prepared_capability_runtime_authority_incomplete";
inline constexpr std::string_view kRuntimeAuthorityInvalid = "prepared_capability_runtime_authority_invalid";
inline constexpr std::string_view kProjectionMismatch = "prepared_capability_runtime_projection_mismatch";
inline constexpr std::string_view kAuthorizedProviderRefsInvalid =
    "prepared_capability_authorized_provider_refs_invalid";
inline constexpr std::string_view kRecoverySnapshotInvalid = "workflow_recovery_snapshot_invalid";

inline constexpr size_t kMaxBoundedTokenBytes = 512;
// Not empty, not padded, at most 512 bytes.
bool IsBoundedToken(std::string_view value);

// The first failing rule's error; the called validators' errors unchanged.
[[nodiscard]] base::Status ValidateInstanceSnapshot(const InstanceRecord* record,
                                                    const ProductionVideoContracts& video);

// The same rules for a record the store holds, without validating its definition again:
// every stored record passed the whole check when it was stored, its definition is only
// replaced through a store that checks it, and definition validation is a pure function
// of the definition. The other rules (the video contracts among them) run on every read.
[[nodiscard]] base::Status ValidateStoredInstanceSnapshot(const InstanceRecord* record,
                                                          const ProductionVideoContracts& video);

// Whether the check of record asks the video contracts (a pin with a production run
// context). Without them the check is a pure function of the record, so a record that
// passed it passes again until it changes.
bool SnapshotCheckUsesVideoContracts(const InstanceRecord& record);

struct RecoverySnapshotFailure {
  std::string instance_id{}, code{};
};

// "workflow_recovery_snapshot_invalid" alone without failures, else
// "workflow_recovery_snapshot_invalid:<count>:<first instance id>:<first code>".
base::Error RecoverySnapshotValidationError(const std::vector<RecoverySnapshotFailure>& failures);

}  // namespace workflow::runtimev1
