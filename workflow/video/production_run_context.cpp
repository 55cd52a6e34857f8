/*
 * Decides whether a production run context is consistent, and derives an execution policy pin from
 * its binding. The schema version sets what must be present: v1 forbids method and quality data,
 * v2 requires the method, and v3 requires both. Validation first checks the manifest and the
 * binding on their own, then compares the binding's ids and hashes with the records the context
 * carries, handing the JSON records to a ProductionVideoContracts for their inner rules. The first
 * failure is returned, so the order of checks decides which code a caller sees. The pin function
 * does no checking, so validate the context before calling it.
 */
#include "workflow/video/production_run_context.h"

#include <set>
#include <tuple>

#include "base/text.h"
#include "workflow/contenthash.h"
#include "workflow/video/video_contract.h"

namespace workflow {

namespace {

using base::Fail;
using base::json::Object;

// Holds no state and ignores its arguments, so one shared instance can serve every caller.
class UnavailableVideoContracts final : public ProductionVideoContracts {
 public:
  base::Status ValidateMethodSnapshot(const Object&) const override {
    return Fail(kVideoContractsUnavailable);
  }
  base::Status ValidateRequirementPlan(const Object&) const override {
    return Fail(kVideoContractsUnavailable);
  }
  base::Result<std::string> SealCompatibilityProfile(const Object&) const override {
    return Fail(kVideoContractsUnavailable);
  }
  base::Status ValidateCompatibilityReceipt(const Object&) const override {
    return Fail(kVideoContractsUnavailable);
  }
  base::Status ValidateThresholdProfilePins(const std::vector<Object>&, std::string_view) const override {
    return Fail(kVideoContractsUnavailable);
  }
  base::Status ValidateMethodThresholdProfilePins(const std::vector<Object>&, const Object&) const override {
    return Fail(kVideoContractsUnavailable);
  }
};

enum class Version { kV1, kV2, kV3, kNone };

// Matches the whole schema string exactly; a padded or unknown one gives kNone, which the
// validators turn into an unsupported-schema failure.
Version BindingVersion(std::string_view schema) {
  if (schema == kProductionRunBindingSchemaV1) return Version::kV1;
  if (schema == kProductionRunBindingSchemaV2) return Version::kV2;
  if (schema == kProductionRunBindingSchemaV3) return Version::kV3;
  return Version::kNone;
}

Version ContextVersion(std::string_view schema) {
  if (schema == kProductionRunContextSchemaV1) return Version::kV1;
  if (schema == kProductionRunContextSchemaV2) return Version::kV2;
  if (schema == kProductionRunContextSchemaV3) return Version::kV3;
  return Version::kNone;
}

// With presets false the execution preset fields are not looked at, so a v1 binding may leave them
// empty or filled. With presets true each capability needs a preset id, a version of at least 1
// and a valid hash.
base::Status ValidateCapabilities(const ProductionRunBinding& b, bool presets) {
  if (b.selected_capability_bindings.empty()) return Fail(kBindingCapabilitiesRequired);
  std::set<std::string, std::less<>> seen;
  for (const ProductionCapabilityBinding& c : b.selected_capability_bindings) {
    if (base::AnyBlank({c.capability_code, c.provider_id, c.provider_type, c.execution_target_id})) {
      return Fail(kBindingCapabilityInvalid);
    }
    if (presets && (base::IsBlank(c.execution_preset_id) || c.execution_preset_version <= 0 ||
                    !ValidSHA256Ref(c.execution_preset_hash))) {
      return Fail(kBindingCapabilityPresetInvalid);
    }
    // Exact codes: a padded code is another code here.
    if (!seen.insert(c.capability_code).second) return Fail(kBindingCapabilityDuplicate);
  }
  return {};
}

}  // namespace

const ProductionVideoContracts& UnavailableProductionVideoContracts() {
  // A function-local static is built once, on first use and safely across threads, so the returned
  // reference stays usable as the default argument of ValidateProductionRunContext.
  static const UnavailableVideoContracts unavailable;
  return unavailable;
}

namespace {
// Builds a tuple of references into c without copying, so it must not outlive c. A field added to
// the struct takes part in equality only once it is listed here.
auto Tie(const ProductionCapabilityBinding& c) {
  return std::tie(c.capability_code, c.provider_id, c.provider_type, c.execution_target_id,
                  c.provider_adapter_ref, c.provider_model_ref, c.provider_invocation_kind,
                  c.provider_config_json, c.execution_target_kind, c.compute_provisioner, c.routing_strategy,
                  c.execution_preset_id, c.execution_preset_version, c.execution_preset_hash);
}
// Leaves out selected_capability_bindings, which EqualProductionRunBinding compares separately.
// Other new fields must be added here to count in equality.
auto Tie(const ProductionRunBinding& b) {
  return std::tie(b.schema, b.run_origin, b.coordinator_owner, b.coordinator_epoch, b.application_id,
                  b.application_version, b.workflow_id, b.workflow_version, b.workflow_content_hash,
                  b.manifest_id, b.manifest_revision, b.manifest_content_hash, b.method_snapshot_id,
                  b.method_snapshot_content_hash, b.resolved_method_id, b.resolved_method_version,
                  b.resolved_module_refs, b.requirement_plan_hash, b.compatibility_profile_hash,
                  b.compatibility_receipt_hash, b.threshold_profile_set_hash, b.deployment_profile_id,
                  b.deployment_profile_version, b.provider_policy_hash);
}
}  // namespace

bool EqualCapabilityBinding(const ProductionCapabilityBinding& a, const ProductionCapabilityBinding& b) {
  return Tie(a) == Tie(b);
}

// Position matters: the same capabilities in another order are not equal.
bool EqualCapabilityBindings(const std::vector<ProductionCapabilityBinding>& a,
                             const std::vector<ProductionCapabilityBinding>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!EqualCapabilityBinding(a[i], b[i])) return false;
  }
  return true;
}

bool EqualProductionRunBinding(const ProductionRunBinding& a, const ProductionRunBinding& b) {
  return Tie(a) == Tie(b) &&
         EqualCapabilityBindings(a.selected_capability_bindings, b.selected_capability_bindings);
}

std::string VideoRecordString(const Object& record, std::string_view key) {
  const std::string* s = record.FindString(key);
  return s ? *s : std::string();
}

// A number that does not convert to int64_t also reads as 0. Zero cannot match a validated v2 or
// v3 binding, whose resolved_method_version is above 0.
int64_t VideoRecordInt(const Object& record, std::string_view key) {
  const base::json::Number* n = record.FindNumber(key);
  if (!n) return 0;
  return n->AsInt64().value_or(0);
}

std::vector<std::string> VideoRecordStrings(const Object& record, std::string_view key) {
  std::vector<std::string> out;
  if (const base::json::Array* a = record.FindArray(key)) {
    // A non-string element becomes "" instead of being skipped, which keeps length and positions.
    // The array ["a", 7] reads as "a", "" and so does not equal a binding that lists only "a".
    for (const base::json::Value& v : *a) out.push_back(v.IsString() ? v.AsString() : std::string());
  }
  return out;
}

// Checks the binding alone, without the records it refers to; ValidateProductionRunContext does
// that comparison afterwards.
base::Status ValidateProductionRunBinding(const ProductionRunBinding& b) {
  const Version version = BindingVersion(b.schema);
  if (version == Version::kNone) return Fail(kBindingSchemaUnsupported);
  const std::string origin = base::TrimSpace(b.run_origin);
  const std::string owner = base::TrimSpace(b.coordinator_owner);
  if ((origin != "shell_desktop" && origin != "cloud_schedule" && origin != "server_automation") ||
      (owner != "veskcore" && owner != "veskcloud")) {
    return Fail(kBindingOwnerInvalid);
  }
  // Paired on the values as given: a padded origin counts as a cloud origin.
  const std::string_view expected_owner = b.run_origin == "shell_desktop" ? "veskcore" : "veskcloud";
  if (b.coordinator_owner != expected_owner) return Fail(kBindingOwnerMismatch);
  // Epochs start at 1, so a field left at its default of 0 is refused.
  if (b.coordinator_epoch <= 0) return Fail(kBindingEpochInvalid);
  if (base::AnyBlank({b.application_id, b.application_version, b.workflow_id}) || b.workflow_version <= 0 ||
      !ValidSHA256Ref(b.workflow_content_hash)) {
    return Fail(kBindingWorkflowInvalid);
  }
  if (!ValidVideoProductionID(b.manifest_id) || b.manifest_revision <= 0 ||
      !ValidSHA256Ref(b.manifest_content_hash)) {
    return Fail(kBindingManifestInvalid);
  }
  // A v1 binding must leave all five method fields at their defaults; even a lone
  // resolved_method_version of 1 fails. Later versions need all of them filled.
  if (version == Version::kV1) {
    if (!b.method_snapshot_id.empty() || !b.method_snapshot_content_hash.empty() ||
        !b.resolved_method_id.empty() || b.resolved_method_version != 0 || !b.resolved_module_refs.empty()) {
      return Fail(kBindingV1MethodNotAllowed);
    }
  } else {
    if (!ValidVideoProductionID(b.method_snapshot_id) || !ValidSHA256Ref(b.method_snapshot_content_hash) ||
        !ValidVideoProductionID(b.resolved_method_id) || b.resolved_method_version <= 0 ||
        b.resolved_module_refs.empty()) {
      return Fail(kBindingMethodInvalid);
    }
    if (auto st = UniqueNonEmpty(kBindingModuleRefs, b.resolved_module_refs); !st) return st;
  }
  // The four quality hashes go together: v3 needs every one to be valid, while v1 and v2 fail if
  // even one is set.
  if (version == Version::kV3) {
    if (!ValidSHA256Ref(b.requirement_plan_hash) || !ValidSHA256Ref(b.compatibility_profile_hash) ||
        !ValidSHA256Ref(b.compatibility_receipt_hash) || !ValidSHA256Ref(b.threshold_profile_set_hash)) {
      return Fail(kBindingQualityInvalid);
    }
  } else if (!b.requirement_plan_hash.empty() || !b.compatibility_profile_hash.empty() ||
             !b.compatibility_receipt_hash.empty() || !b.threshold_profile_set_hash.empty()) {
    return Fail(kBindingQualityNotAllowed);
  }
  if (base::IsBlank(b.deployment_profile_id) || b.deployment_profile_version <= 0 ||
      !ValidSHA256Ref(b.provider_policy_hash)) {
    return Fail(kBindingPolicyInvalid);
  }
  return ValidateCapabilities(b, version != Version::kV1);
}

base::Status ValidateProductionRunContext(const ProductionRunContext& ctx,
                                          const ProductionVideoContracts& video) {
  const Version version = ContextVersion(ctx.schema);
  if (version == Version::kNone) return Fail(kContextSchemaUnsupported);
  if (auto st = ValidateVideoProductionManifest(ctx.manifest); !st) return st;
  const ProductionRunBinding& b = ctx.binding;
  if (auto st = ValidateProductionRunBinding(b); !st) return st;
  // Both records have passed their own checks by now, so this only asks whether they speak of the
  // same manifest revision and application.
  if (b.manifest_id != ctx.manifest.manifest_id || b.manifest_revision != ctx.manifest.revision ||
      b.manifest_content_hash != ctx.manifest.content_hash ||
      b.application_id != ctx.manifest.application_id) {
    return Fail(kContextManifestBindingMismatch);
  }
  // True if even one quality record or pin is present, so v1 and v2 contexts cannot carry a
  // partial set unnoticed.
  const bool quality_present = ctx.requirement_plan || ctx.compatibility_profile ||
                               ctx.compatibility_receipt || !ctx.threshold_profile_pins.empty();
  if (version == Version::kV1) {
    if (b.schema != kProductionRunBindingSchemaV1 || ctx.method_snapshot || quality_present) {
      return Fail(kContextV1MethodNotAllowed);
    }
    // A v1 context ends here without a call to video, so it can pass even with the unavailable
    // form.
    return {};
  }
  // Context and binding versions must move together: a v3 context with a v2 binding fails with
  // kContextMethodRequired, even when a method snapshot is present.
  const std::string_view want_binding =
      version == Version::kV2 ? kProductionRunBindingSchemaV2 : kProductionRunBindingSchemaV3;
  if (b.schema != want_binding || !ctx.method_snapshot) return Fail(kContextMethodRequired);
  const Object& method = *ctx.method_snapshot;
  if (auto st = video.ValidateMethodSnapshot(method); !st) return st;
  // The snapshot passed its own validation above; this ties it to the binding. Module refs must
  // agree in order as well as content.
  if (b.method_snapshot_id != VideoRecordString(method, "method_snapshot_id") ||
      b.method_snapshot_content_hash != VideoRecordString(method, "content_hash") ||
      b.resolved_method_id != VideoRecordString(method, "resolved_method_id") ||
      b.resolved_method_version != VideoRecordInt(method, "resolved_method_version") ||
      b.resolved_module_refs != VideoRecordStrings(method, "resolved_module_refs")) {
    return Fail(kContextMethodBindingMismatch);
  }
  if (version == Version::kV2) {
    if (quality_present) return Fail(kContextV2QualityNotAllowed);
    return {};
  }
  // Threshold pins are not part of this presence test; an empty list goes on to the pin checks at
  // the end, which decide.
  if (!ctx.requirement_plan || !ctx.compatibility_profile || !ctx.compatibility_receipt) {
    return Fail(kContextQualityRequired);
  }
  if (auto st = video.ValidateRequirementPlan(*ctx.requirement_plan); !st) return st;
  const Object& profile = *ctx.compatibility_profile;
  const std::string profile_hash = VideoRecordString(profile, "content_hash");
  if (VideoRecordString(profile, "schema") != kCompatibilityProfileSchema || !ValidSHA256Ref(profile_hash)) {
    return Fail(kContextCompatibilityProfileInvalid);
  }
  // The stored hash is compared with a freshly computed one, so a profile edited after sealing is
  // refused. A sealing error is reported under the context's own code, and its original error is
  // not passed on.
  auto sealed = video.SealCompatibilityProfile(profile);
  if (!sealed || *sealed != profile_hash) return Fail(kContextCompatibilityProfileInvalid);
  const Object& receipt = *ctx.compatibility_receipt;
  if (auto st = video.ValidateCompatibilityReceipt(receipt); !st) return st;
  const std::string plan_hash = VideoRecordString(*ctx.requirement_plan, "content_hash");
  // Closes the chain between the records: the binding must name this plan, profile and receipt,
  // and the receipt must name the same plan, profile and workflow. A receipt that is valid in
  // itself but issued for another workflow hash fails here.
  if (b.requirement_plan_hash != plan_hash || b.compatibility_profile_hash != profile_hash ||
      b.compatibility_receipt_hash != VideoRecordString(receipt, "content_hash") ||
      VideoRecordString(receipt, "requirement_plan_hash") != plan_hash ||
      VideoRecordString(receipt, "compatibility_profile_hash") != profile_hash ||
      VideoRecordString(receipt, "workflow_content_hash") != b.workflow_content_hash) {
    return Fail(kContextQualityBindingMismatch);
  }
  // The pins are first checked against the set hash the binding names, and only then against the
  // method snapshot.
  if (auto st = video.ValidateThresholdProfilePins(ctx.threshold_profile_pins, b.threshold_profile_set_hash);
      !st) {
    return st;
  }
  return video.ValidateMethodThresholdProfilePins(ctx.threshold_profile_pins, method);
}

ExecutionPolicyPin ExecutionPolicyPinFromProductionRunContext(const ProductionRunContext& context) {
  const ProductionRunBinding& b = context.binding;
  // Strings and the capability list are copied, so the pin does not depend on the context's
  // lifetime. Manifest, method, quality and coordinator fields are not carried over, so contexts
  // differing only in those give equal pins.
  return {.schema = std::string(kExecutionPolicyPinSchemaV1),
          .application_id = b.application_id,
          .application_version = b.application_version,
          .workflow_id = b.workflow_id,
          .workflow_version = b.workflow_version,
          .workflow_content_hash = b.workflow_content_hash,
          .deployment_profile_id = b.deployment_profile_id,
          .deployment_profile_version = b.deployment_profile_version,
          .provider_policy_hash = b.provider_policy_hash,
          .selected_capability_bindings = b.selected_capability_bindings,
          .execution_release = std::nullopt};
}

}  // namespace workflow
