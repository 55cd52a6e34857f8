/*
 * Checks execution policy pins and reports the first broken rule as an error code. The schema is
 * settled first, because it decides whether a release must be absent or present; the pin's own
 * fields follow, then the bindings in list order, sharing one set of capability codes. Two
 * independent predicates test identifiers and dotted paths against fixed ASCII ranges, so the
 * locale has no influence. No state survives a call.
 */
#include "workflow/execution_policy.h"

#include <set>

#include "base/json/reader.h"
#include "base/text.h"

namespace workflow {

namespace {

using base::Fail;

bool IsASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }

base::Status ValidateBinding(const ProductionCapabilityBinding& b, std::set<std::string>& seen) {
  if (base::IsBlank(b.capability_code) || base::IsBlank(b.provider_id) || base::IsBlank(b.provider_type) ||
      base::IsBlank(b.execution_target_id)) {
    return Fail(kPinBindingInvalid);
  }
  // The key is the trimmed code, so "video.render" and " video.render " count as the same
  // capability.
  if (!seen.insert(base::TrimSpace(b.capability_code)).second) return Fail(kPinBindingDuplicate);
  // Setting one of these seven fields makes the binding a resolved route, which then needs the
  // four tested below. A lone model ref "m" therefore fails for its blank adapter, while model,
  // provisioner and config may stay blank.
  const bool route = !base::IsBlank(b.provider_adapter_ref) || !base::IsBlank(b.provider_model_ref) ||
                     !base::IsBlank(b.provider_invocation_kind) || !base::IsBlank(b.provider_config_json) ||
                     !base::IsBlank(b.execution_target_kind) || !base::IsBlank(b.compute_provisioner) ||
                     !base::IsBlank(b.routing_strategy);
  if (route && (base::IsBlank(b.provider_adapter_ref) || base::IsBlank(b.provider_invocation_kind) ||
                base::IsBlank(b.execution_target_kind) || base::IsBlank(b.routing_strategy))) {
    return Fail(kPinResolvedRouteInvalid);
  }
  if (!base::IsBlank(b.provider_config_json)) {
    auto config = base::json::Read(b.provider_config_json);
    // "null" and "[]" parse as JSON but are not objects, so they fail here too; "{}" passes.
    if (!config || !config->IsObject()) return Fail(kPinProviderConfigInvalid);
  }
  const bool preset = !base::IsBlank(b.execution_preset_id);
  // Id and version go together: an id needs version 1 or higher, and without an id the version
  // must be exactly 0.
  if (preset ? b.execution_preset_version < 1 : b.execution_preset_version != 0)
    return Fail(kPinPresetInvalid);
  return {};
}

}  // namespace

base::Status ValidateWorkflowExecutionReleasePin(const WorkflowExecutionReleasePin& pin) {
  if (base::IsBlank(pin.release_id) || base::TrimSpace(pin.release_id) != pin.release_id ||
      pin.release_version < 1) {
    return Fail(kReleasePinInvalid);
  }
  return {};
}

base::Status ValidateExecutionPolicyPin(const ExecutionPolicyPin& pin) {
  const bool v1 = pin.schema == kExecutionPolicyPinSchemaV1;
  if (!v1 && pin.schema != kExecutionPolicyPinSchemaV2) return Fail(kPinSchemaInvalid);
  if (v1 && pin.execution_release) return Fail(kReleasePinForbidden);
  // The presence test comes first so that the dereference after it is valid.
  if (!v1 && (!pin.execution_release || !ValidateWorkflowExecutionReleasePin(*pin.execution_release))) {
    return Fail(kReleasePinInvalid);
  }
  if (base::IsBlank(pin.application_id) || base::IsBlank(pin.application_version) ||
      base::IsBlank(pin.workflow_id) || pin.workflow_version < 1 ||
      base::IsBlank(pin.deployment_profile_id) || pin.deployment_profile_version < 1 ||
      pin.selected_capability_bindings.empty()) {
    return Fail(kPinInvalid);
  }
  std::set<std::string> seen;
  for (const auto& b : pin.selected_capability_bindings) {
    if (auto st = ValidateBinding(b, seen); !st) return st;
  }
  return {};
}

bool ValidGovernedV2StableID(std::string_view value) {
  // Only this copy is trimmed: padded input passes, and the caller still holds the padded text.
  const std::string v = base::TrimSpace(value);
  if (v.empty() || !(IsASCIIAlpha(v[0]) || IsASCIIDigit(v[0]))) return false;
  for (char c : v) {
    if (!IsASCIIAlpha(c) && !IsASCIIDigit(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

bool SafeGovernedExecutionReleasePath(std::string_view value) {
  if (value.empty() || base::TrimSpace(value) != value) return false;
  if (value.find_first_of("$[]*/\\") != std::string_view::npos ||
      value.find("..") != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  while (true) {
    // For "a." the second round starts at index 2, the end of the text, where substr yields an
    // empty segment that is refused.
    size_t dot = value.find('.', start);
    std::string_view seg =
        value.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (seg.empty() || !(IsASCIIAlpha(seg[0]) || seg[0] == '_')) return false;
    for (char c : seg) {
      if (!IsASCIIAlpha(c) && !IsASCIIDigit(c) && c != '_' && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace workflow
