// The governance a video workflow definition runs under: a sealed record in the
// definition's metadata ("video_governance_runtime_binding") pinning the governance
// package and, per capability code, the capability binding and contract its nodes must
// use. Read from a definition, re-bound when the definition's identity or content
// changes, and looked up per capability.
//   auto def2 = workflow::RebindVideoGovernanceRuntimeBindingToDefinition(def);   // store def2
//   auto pin = workflow::VideoGovernanceCapabilityPinFromRuntimeBinding(" video.generate ", binding);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "workflow/definition.h"
#include "workflow/video/video_application_policy_bundle.h"
#include "workflow/video/video_contract.h"

namespace workflow {

inline constexpr std::string_view kVideoGovernanceRuntimeBindingSchema =
    "tessiva.video_governance_runtime_binding.v1";
inline constexpr std::string_view kVideoGovernanceRuntimeBindingKey = "video_governance_runtime_binding";

struct VideoGovernancePackagePin {
  std::string package_id{};
  int64_t version = 0;
  std::string content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoGovernancePackagePin;
    return json::Fields(json::Field("package_id", &R::package_id), json::Field("version", &R::version),
                        json::Field("content_hash", &R::content_hash, json::kOmitEmpty))
        .CaseInsensitive();
  }
  bool operator==(const VideoGovernancePackagePin&) const = default;
};
BASE_JSON_RECORD_CODEC(VideoGovernancePackagePin);

struct VideoGovernanceCapabilityPin {
  std::string binding_id{};
  int64_t binding_version = 0;
  std::string binding_content_hash{}, capability_code{}, capability_contract_ref{};
  int64_t contract_version = 0;
  std::string contract_content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoGovernanceCapabilityPin;
    return json::Fields(json::Field("binding_id", &R::binding_id),
                        json::Field("binding_version", &R::binding_version),
                        json::Field("binding_content_hash", &R::binding_content_hash, json::kOmitEmpty),
                        json::Field("capability_code", &R::capability_code),
                        json::Field("capability_contract_ref", &R::capability_contract_ref),
                        json::Field("contract_version", &R::contract_version),
                        json::Field("contract_content_hash", &R::contract_content_hash, json::kOmitEmpty))
        .CaseInsensitive();
  }
  bool operator==(const VideoGovernanceCapabilityPin&) const = default;
};
BASE_JSON_RECORD_CODEC(VideoGovernanceCapabilityPin);

struct VideoGovernanceRuntimeBinding {
  std::string schema{}, authority_scope{}, application_id{}, workflow_id{};
  int64_t workflow_version = 0;
  std::string workflow_content_hash{};
  VideoGovernancePackagePin governance_package{};
  std::vector<VideoGovernanceCapabilityPin> capability_pins{};
  std::string content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoGovernanceRuntimeBinding;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("authority_scope", &R::authority_scope),
               json::Field("application_id", &R::application_id), json::Field("workflow_id", &R::workflow_id),
               json::Field("workflow_version", &R::workflow_version),
               json::Field("workflow_content_hash", &R::workflow_content_hash, json::kOmitEmpty),
               json::Field("governance_package", &R::governance_package),
               json::Field("capability_pins", &R::capability_pins, json::kOmitEmpty),
               json::Field("content_hash", &R::content_hash, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoGovernanceRuntimeBinding);

// "sha256:" and the lower-case hex SHA-256 of the bytes.
std::string HashVideoGovernanceBytes(std::string_view bytes);

// The package pin's id is a production identifier and its version above 0
// ("video_governance_package_pin_invalid"); its hash is not examined.
[[nodiscard]] base::Status ValidateVideoGovernancePackagePin(const VideoGovernancePackagePin& pin);

// The copy with its texts trimmed and its pins by capability code, then sealed.
[[nodiscard]] base::Result<VideoGovernanceRuntimeBinding> SealVideoGovernanceRuntimeBinding(
    const VideoGovernanceRuntimeBinding& binding);
[[nodiscard]] base::Status ValidateVideoGovernanceRuntimeBinding(
    const VideoGovernanceRuntimeBinding& binding);
[[nodiscard]] base::Status ValidateVideoGovernanceCapabilityPin(const VideoGovernanceCapabilityPin& pin);

// The binding the metadata holds, strictly decoded and validated; none when the key is
// absent or null. A binding that carries a seal must match it
// ("video_governance_runtime_binding_content_hash_mismatch"), so an edited binding is
// neither read nor re-sealed.
[[nodiscard]] base::Result<std::optional<VideoGovernanceRuntimeBinding>>
DecodeVideoGovernanceRuntimeBindingFromDefinition(const Definition& def);
// The same, and of this definition's application, workflow and version.
[[nodiscard]] base::Result<std::optional<VideoGovernanceRuntimeBinding>>
VideoGovernanceRuntimeBindingFromDefinition(const Definition& def);
// The definition with its binding set to its identity and governance digest and sealed
// again; unchanged when it has none. On an error the definition must not be stored.
[[nodiscard]] base::Result<Definition> RebindVideoGovernanceRuntimeBindingToDefinition(Definition def);

// The digest of a definition without its installation members and binding, with the
// application policy bundle and every node's copy of it hashed in record field order.
[[nodiscard]] base::Result<std::string> VideoGovernanceWorkflowDigest(const Definition& def);

// The value with every "performance_policy" member replaced by the bundle's performance
// policy and every "application_policy_bundle" member by the bundle (as generic values),
// each after its canonical JSON was found equal to theirs
// ("video_governance_runtime_binding_application_policy_mismatch").
[[nodiscard]] base::Result<base::json::Value> RestoreVideoApplicationPolicyBundleValues(
    const base::json::Value& value, const VideoApplicationPolicyBundle& bundle);

// A copy of the first pin of the trimmed capability code in a binding that validates;
// none when no pin names it.
[[nodiscard]] base::Result<std::optional<VideoGovernanceCapabilityPin>>
VideoGovernanceCapabilityPinFromRuntimeBinding(std::string_view capability_code,
                                               const VideoGovernanceRuntimeBinding& binding);

}  // namespace workflow
