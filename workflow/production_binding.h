// The capability binding of a production run: which provider and execution target serve
// one capability code, with the optional resolved route and execution preset. Carried by
// execution policy pins and node execution requests.
//   workflow::ProductionCapabilityBinding b{.capability_code = "video.render", .provider_id = "p1"};
#pragma once

#include <cstdint>
#include <string>

#include "base/json/record.h"

namespace workflow {

// Plain data with no checks of its own: a default binding has empty strings and version 0, and it
// is up to the user of the binding to refuse that.
struct ProductionCapabilityBinding {
  std::string capability_code{}, provider_id{}, provider_type{}, execution_target_id{};
  // provider_config_json holds JSON as text, so it is encoded as a string member and not as a
  // nested object.
  std::string provider_adapter_ref{}, provider_model_ref{}, provider_invocation_kind{},
      provider_config_json{};
  std::string execution_target_kind{}, compute_provisioner{}, routing_strategy{};
  std::string execution_preset_id{};
  int64_t execution_preset_version = 0;
  std::string execution_preset_hash{};
  // Ties each JSON key to its member. A member added to the struct but not listed here would not
  // take part in encoding or decoding.
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ProductionCapabilityBinding;
    // The first four fields carry no kOmitEmpty and are written even when empty. The others are
    // left out when empty, so a binding without a preset shows no preset id, version or hash.
    return j::Fields(j::Field("capability_code", &R::capability_code),
                     j::Field("provider_id", &R::provider_id), j::Field("provider_type", &R::provider_type),
                     j::Field("execution_target_id", &R::execution_target_id),
                     j::Field("provider_adapter_ref", &R::provider_adapter_ref, j::kOmitEmpty),
                     j::Field("provider_model_ref", &R::provider_model_ref, j::kOmitEmpty),
                     j::Field("provider_invocation_kind", &R::provider_invocation_kind, j::kOmitEmpty),
                     j::Field("provider_config_json", &R::provider_config_json, j::kOmitEmpty),
                     j::Field("execution_target_kind", &R::execution_target_kind, j::kOmitEmpty),
                     j::Field("compute_provisioner", &R::compute_provisioner, j::kOmitEmpty),
                     j::Field("routing_strategy", &R::routing_strategy, j::kOmitEmpty),
                     j::Field("execution_preset_id", &R::execution_preset_id, j::kOmitEmpty),
                     j::Field("execution_preset_version", &R::execution_preset_version, j::kOmitEmpty),
                     j::Field("execution_preset_hash", &R::execution_preset_hash, j::kOmitEmpty));
  }
};
// Goes with BASE_JSON_RECORD_CODEC_DEFINE in production_binding_json.cpp; both have to name the
// same type.
BASE_JSON_RECORD_CODEC(ProductionCapabilityBinding);

}  // namespace workflow
