// The production run context of a video-production workflow run: the manifest revision it
// produces against, from v2 on the method snapshot, from v3 on the quality authority, and
// the run binding naming the application, workflow, deployment profile and capabilities.
//   if (auto st = workflow::ValidateProductionRunContext(ctx, video); !st) return st;
//   auto pin = workflow::ExecutionPolicyPinFromProductionRunContext(ctx);
//
// The manifest is the video contracts' record and is checked by their validator; the
// other nested video records (method snapshot, requirement plan, compatibility profile
// and receipt, threshold pins) are held as JSON objects and checked through
// ProductionVideoContracts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "workflow/execution_policy.h"
#include "workflow/production_binding.h"
#include "workflow/video/video_production_manifest.h"

namespace workflow {

inline constexpr std::string_view kProductionRunContextSchemaV1 = "tessiva.production_run_context.v1";
inline constexpr std::string_view kProductionRunContextSchemaV2 = "tessiva.production_run_context.v2";
inline constexpr std::string_view kProductionRunContextSchemaV3 = "tessiva.production_run_context.v3";
inline constexpr std::string_view kProductionRunBindingSchemaV1 = "tessiva.production_run_binding.v1";
inline constexpr std::string_view kProductionRunBindingSchemaV2 = "tessiva.production_run_binding.v2";
inline constexpr std::string_view kProductionRunBindingSchemaV3 = "tessiva.production_run_binding.v3";
inline constexpr std::string_view kCompatibilityProfileSchema =
    "tessiva.video_workflow_compatibility_profile.v1";

inline constexpr std::string_view kBindingSchemaUnsupported = "production_run_binding_schema_unsupported";
inline constexpr std::string_view kBindingOwnerInvalid = "production_run_binding_owner_invalid";
inline constexpr std::string_view kBindingOwnerMismatch = "production_run_binding_owner_mismatch";
inline constexpr std::string_view kBindingEpochInvalid = "production_run_binding_epoch_invalid";
inline constexpr std::string_view kBindingWorkflowInvalid = "production_run_binding_workflow_invalid";
inline constexpr std::string_view kBindingManifestInvalid = "production_run_binding_manifest_invalid";
inline constexpr std::string_view kBindingMethodInvalid = "production_run_binding_method_invalid";
inline constexpr std::string_view kBindingModuleRefs = "production_run_binding_resolved_module_refs";
inline constexpr std::string_view kBindingV1MethodNotAllowed = "production_run_binding_v1_method_not_allowed";
inline constexpr std::string_view kBindingQualityInvalid = "production_run_binding_quality_authority_invalid";
inline constexpr std::string_view kBindingQualityNotAllowed =
    "production_run_binding_quality_authority_not_allowed";
inline constexpr std::string_view kBindingPolicyInvalid = "production_run_binding_policy_invalid";
inline constexpr std::string_view kBindingCapabilitiesRequired =
    "production_run_binding_capabilities_required";
inline constexpr std::string_view kBindingCapabilityInvalid = "production_run_binding_capability_invalid";
inline constexpr std::string_view kBindingCapabilityPresetInvalid =
    "production_run_binding_capability_preset_invalid";
inline constexpr std::string_view kBindingCapabilityDuplicate = "production_run_binding_capability_duplicate";

inline constexpr std::string_view kContextSchemaUnsupported = "production_run_context_schema_unsupported";
inline constexpr std::string_view kContextManifestBindingMismatch =
    "production_run_context_manifest_binding_mismatch";
inline constexpr std::string_view kContextV1MethodNotAllowed = "production_run_context_v1_method_not_allowed";
inline constexpr std::string_view kContextMethodRequired = "production_run_context_method_required";
inline constexpr std::string_view kContextMethodBindingMismatch =
    "production_run_context_method_binding_mismatch";
inline constexpr std::string_view kContextV2QualityNotAllowed =
    "production_run_context_v2_quality_authority_not_allowed";
inline constexpr std::string_view kContextQualityRequired =
    "production_run_context_quality_authority_required";
inline constexpr std::string_view kContextCompatibilityProfileInvalid =
    "production_run_context_compatibility_profile_invalid";
inline constexpr std::string_view kContextQualityBindingMismatch =
    "production_run_context_quality_authority_binding_mismatch";

// Our code for a video contract check that is not wired into this process.
inline constexpr std::string_view kVideoContractsUnavailable = "production_video_contracts_unavailable";

struct ProductionRunBinding {
  std::string schema{}, run_origin{}, coordinator_owner{};
  int64_t coordinator_epoch = 0;
  std::string application_id{}, application_version{}, workflow_id{};
  int64_t workflow_version = 0;
  std::string workflow_content_hash{}, manifest_id{};
  int64_t manifest_revision = 0;
  std::string manifest_content_hash{}, method_snapshot_id{}, method_snapshot_content_hash{},
      resolved_method_id{};
  int64_t resolved_method_version = 0;
  std::vector<std::string> resolved_module_refs{};
  std::string requirement_plan_hash{}, compatibility_profile_hash{}, compatibility_receipt_hash{},
      threshold_profile_set_hash{}, deployment_profile_id{};
  int64_t deployment_profile_version = 0;
  std::string provider_policy_hash{};
  std::vector<ProductionCapabilityBinding> selected_capability_bindings{};

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ProductionRunBinding;
    return j::Fields(
        j::Field("schema", &R::schema), j::Field("run_origin", &R::run_origin),
        j::Field("coordinator_owner", &R::coordinator_owner),
        j::Field("coordinator_epoch", &R::coordinator_epoch), j::Field("application_id", &R::application_id),
        j::Field("application_version", &R::application_version), j::Field("workflow_id", &R::workflow_id),
        j::Field("workflow_version", &R::workflow_version),
        j::Field("workflow_content_hash", &R::workflow_content_hash),
        j::Field("manifest_id", &R::manifest_id), j::Field("manifest_revision", &R::manifest_revision),
        j::Field("manifest_content_hash", &R::manifest_content_hash),
        j::Field("method_snapshot_id", &R::method_snapshot_id, j::kOmitEmpty),
        j::Field("method_snapshot_content_hash", &R::method_snapshot_content_hash, j::kOmitEmpty),
        j::Field("resolved_method_id", &R::resolved_method_id, j::kOmitEmpty),
        j::Field("resolved_method_version", &R::resolved_method_version, j::kOmitEmpty),
        j::Field("resolved_module_refs", &R::resolved_module_refs, j::kOmitEmpty),
        j::Field("requirement_plan_hash", &R::requirement_plan_hash, j::kOmitEmpty),
        j::Field("compatibility_profile_hash", &R::compatibility_profile_hash, j::kOmitEmpty),
        j::Field("compatibility_receipt_hash", &R::compatibility_receipt_hash, j::kOmitEmpty),
        j::Field("threshold_profile_set_hash", &R::threshold_profile_set_hash, j::kOmitEmpty),
        j::Field("deployment_profile_id", &R::deployment_profile_id),
        j::Field("deployment_profile_version", &R::deployment_profile_version),
        j::Field("provider_policy_hash", &R::provider_policy_hash),
        j::Field("selected_capability_bindings", &R::selected_capability_bindings));
  }
};
BASE_JSON_RECORD_CODEC(ProductionRunBinding);

struct ProductionRunContext {
  std::string schema{};
  VideoProductionManifest manifest{};
  std::optional<base::json::Object> method_snapshot{}, requirement_plan{}, compatibility_profile{},
      compatibility_receipt{};
  std::vector<base::json::Object> threshold_profile_pins{};
  ProductionRunBinding binding{};

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ProductionRunContext;
    return j::Fields(j::Field("schema", &R::schema), j::Field("manifest", &R::manifest),
                     j::Field("method_snapshot", &R::method_snapshot, j::kOmitEmpty),
                     j::Field("requirement_plan", &R::requirement_plan, j::kOmitEmpty),
                     j::Field("compatibility_profile", &R::compatibility_profile, j::kOmitEmpty),
                     j::Field("compatibility_receipt", &R::compatibility_receipt, j::kOmitEmpty),
                     j::Field("threshold_profile_pins", &R::threshold_profile_pins, j::kOmitEmpty),
                     j::Field("binding", &R::binding));
  }
};
BASE_JSON_RECORD_CODEC(ProductionRunContext);

// The video contracts' checks that a production run context relies on. Each returns the
// video contract's own error unchanged. The unavailable form (the default) refuses every
// record with "production_video_contracts_unavailable": a context is never taken as
// valid without these checks.
class ProductionVideoContracts {
 public:
  virtual ~ProductionVideoContracts() = default;
  [[nodiscard]] virtual base::Status ValidateMethodSnapshot(const base::json::Object& snapshot) const = 0;
  [[nodiscard]] virtual base::Status ValidateRequirementPlan(const base::json::Object& plan) const = 0;
  // The profile's content hash as sealing a copy computes it.
  [[nodiscard]] virtual base::Result<std::string> SealCompatibilityProfile(
      const base::json::Object& profile) const = 0;
  [[nodiscard]] virtual base::Status ValidateCompatibilityReceipt(
      const base::json::Object& receipt) const = 0;
  [[nodiscard]] virtual base::Status ValidateThresholdProfilePins(
      const std::vector<base::json::Object>& pins, std::string_view expected_set_hash) const = 0;
  [[nodiscard]] virtual base::Status ValidateMethodThresholdProfilePins(
      const std::vector<base::json::Object>& pins, const base::json::Object& snapshot) const = 0;
};

// The process-wide unavailable form; every check fails with kVideoContractsUnavailable.
const ProductionVideoContracts& UnavailableProductionVideoContracts();

[[nodiscard]] base::Status ValidateProductionRunBinding(const ProductionRunBinding& binding);
[[nodiscard]] base::Status ValidateProductionRunContext(
    const ProductionRunContext& context,
    const ProductionVideoContracts& video = UnavailableProductionVideoContracts());

// Field by field, lists element by element.
bool EqualCapabilityBinding(const ProductionCapabilityBinding& a, const ProductionCapabilityBinding& b);
bool EqualCapabilityBindings(const std::vector<ProductionCapabilityBinding>& a,
                             const std::vector<ProductionCapabilityBinding>& b);
bool EqualProductionRunBinding(const ProductionRunBinding& a, const ProductionRunBinding& b);

// Field readers of the nested video records: a missing member or another JSON type reads
// as empty ("" or 0).
std::string VideoRecordString(const base::json::Object& record, std::string_view key);
int64_t VideoRecordInt(const base::json::Object& record, std::string_view key);
std::vector<std::string> VideoRecordStrings(const base::json::Object& record, std::string_view key);

// A v1 pin copied from the context's binding, without a release; not validated here.
ExecutionPolicyPin ExecutionPolicyPinFromProductionRunContext(const ProductionRunContext& context);

}  // namespace workflow
