// Execution policy pins (what a production instance may use: application, workflow and
// deployment profile versions, capability bindings, from v2 on an execution release),
// the governed invocation digests of node inputs, and two identifier tests of the video
// governance receipt.
//   if (auto st = workflow::ValidateExecutionPolicyPin(pin); !st) return st;
//   auto hash = workflow::DigestGovernedCapabilityValue(instance.input);   // "sha256:..."
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "workflow/contenthash.h"
#include "workflow/production_binding.h"

namespace workflow {

inline constexpr std::string_view kExecutionPolicyPinSchemaV1 = "tessiva.workflow_execution_policy_pin.v1";
inline constexpr std::string_view kExecutionPolicyPinSchemaV2 = "tessiva.workflow_execution_policy_pin.v2";
inline constexpr std::string_view kGovernedCapabilityContextRefSchema =
    "tessiva.cloud_capability_context_ref.v1";
inline constexpr std::string_view kPinSchemaInvalid = "workflow_execution_policy_pin_schema_invalid";
inline constexpr std::string_view kReleasePinForbidden = "workflow_execution_release_pin_forbidden";
inline constexpr std::string_view kReleasePinInvalid = "workflow_execution_release_pin_invalid";
inline constexpr std::string_view kPinInvalid = "workflow_execution_policy_pin_invalid";
inline constexpr std::string_view kPinBindingInvalid = "workflow_execution_policy_binding_invalid";
inline constexpr std::string_view kPinBindingDuplicate = "workflow_execution_policy_binding_duplicate";
inline constexpr std::string_view kPinResolvedRouteInvalid =
    "workflow_execution_policy_resolved_route_invalid";
inline constexpr std::string_view kPinProviderConfigInvalid =
    "workflow_execution_policy_provider_config_invalid";
inline constexpr std::string_view kPinPresetInvalid = "workflow_execution_policy_preset_invalid";
inline constexpr std::string_view kGovernedInvocationInvalid = "governed_invocation_invalid";

struct WorkflowExecutionReleasePin {
  std::string release_id{};
  int64_t release_version = 0;
  std::string manifest_content_hash{}, commit_receipt_content_hash{};
  bool operator==(const WorkflowExecutionReleasePin&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = WorkflowExecutionReleasePin;
    return json::Fields(
        json::Field("release_id", &R::release_id), json::Field("release_version", &R::release_version),
        json::Field("manifest_content_hash", &R::manifest_content_hash, json::kOmitEmpty),
        json::Field("commit_receipt_content_hash", &R::commit_receipt_content_hash, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(WorkflowExecutionReleasePin);

struct ExecutionPolicyPin {
  std::string schema{}, application_id{}, application_version{}, workflow_id{};
  int64_t workflow_version = 0;
  std::string workflow_content_hash{}, deployment_profile_id{};
  int64_t deployment_profile_version = 0;
  std::string provider_policy_hash{};
  std::vector<ProductionCapabilityBinding> selected_capability_bindings{};
  std::optional<WorkflowExecutionReleasePin> execution_release{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ExecutionPolicyPin;
    return json::Fields(json::Field("schema", &R::schema), json::Field("application_id", &R::application_id),
                        json::Field("application_version", &R::application_version),
                        json::Field("workflow_id", &R::workflow_id),
                        json::Field("workflow_version", &R::workflow_version),
                        json::Field("workflow_content_hash", &R::workflow_content_hash, json::kOmitEmpty),
                        json::Field("deployment_profile_id", &R::deployment_profile_id),
                        json::Field("deployment_profile_version", &R::deployment_profile_version),
                        json::Field("provider_policy_hash", &R::provider_policy_hash, json::kOmitEmpty),
                        json::Field("selected_capability_bindings", &R::selected_capability_bindings),
                        json::Field("execution_release", &R::execution_release, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(ExecutionPolicyPin);

// Carried as `context_ref` by the video governance execution receipt, checked there.
struct GovernedCapabilityContextRef {
  std::string schema{}, artifact_ref{}, content_hash{}, instance_id{}, node_id{};
  int64_t attempt = 0;
  std::string application_id{}, application_version{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = GovernedCapabilityContextRef;
    return json::Fields(json::Field("schema", &R::schema), json::Field("artifact_ref", &R::artifact_ref),
                        json::Field("content_hash", &R::content_hash),
                        json::Field("instance_id", &R::instance_id), json::Field("node_id", &R::node_id),
                        json::Field("attempt", &R::attempt),
                        json::Field("application_id", &R::application_id),
                        json::Field("application_version", &R::application_version));
  }
};
BASE_JSON_RECORD_CODEC(GovernedCapabilityContextRef);

[[nodiscard]] base::Status ValidateExecutionPolicyPin(const ExecutionPolicyPin& pin);
[[nodiscard]] base::Status ValidateWorkflowExecutionReleasePin(const WorkflowExecutionReleasePin& pin);

// Content hash of a value's record form (declared field order, sorted map keys, HTML-safe
// escapes, shortest doubles); "governed_invocation_invalid" when it cannot be written.
template <class T>
[[nodiscard]] base::Result<std::string> HashGovernedValue(const T& value) {
  auto bytes = base::json::Encode(value);
  if (!bytes) return base::Fail(kGovernedInvocationInvalid);
  return ContentHashOfBytes(*bytes);
}

// The hash of the instance's workflow input handed to a node.
template <class T>
[[nodiscard]] base::Result<std::string> DigestGovernedCapabilityValue(const T& value) {
  return HashGovernedValue(value);
}

// What a governed node was given: its input (null when absent) and, when present, the
// production manifest slice, method slice and quality threshold pins. Hashed, never stored.
template <class Manifest, class Method, class Pin>
struct CoreGovernedCapabilitySourceInput {
  std::optional<base::json::Object> input{};
  std::optional<Manifest> production_manifest{};
  std::optional<Method> production_method{};
  std::vector<Pin> quality_threshold_pins{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CoreGovernedCapabilitySourceInput;
    return json::Fields(json::Field("input", &R::input),
                        json::Field("production_manifest", &R::production_manifest, json::kOmitEmpty),
                        json::Field("production_method", &R::production_method, json::kOmitEmpty),
                        json::Field("quality_threshold_pins", &R::quality_threshold_pins, json::kOmitEmpty));
  }
};

template <class Manifest, class Method, class Pin>
[[nodiscard]] base::Result<std::string> DigestCoreGovernedCapabilitySourceInput(
    const std::optional<base::json::Object>& input, const std::optional<Manifest>& manifest,
    const std::optional<Method>& method, const std::vector<Pin>& pins) {
  return HashGovernedValue(
      CoreGovernedCapabilitySourceInput<Manifest, Method, Pin>{.input = input,
                                                               .production_manifest = manifest,
                                                               .production_method = method,
                                                               .quality_threshold_pins = pins});
}

// Trimmed, not empty, an ASCII letter or digit first, then letters, digits, ".", "_", ":", "-".
bool ValidGovernedV2StableID(std::string_view value);
// Dotted segments of [A-Za-z_][A-Za-z0-9_-]*, not padded, none of "$[]*/\" and no "..".
bool SafeGovernedExecutionReleasePath(std::string_view value);

}  // namespace workflow
