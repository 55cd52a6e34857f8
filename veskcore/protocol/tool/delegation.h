// The native resource delegation view: what the software-robot application writes into a
// dispatch's invocation_policy when it binds a native run, for the application adapter
// that receives the dispatch. Every member is always written.
//   policy.Set("native_resource_delegation", *base::json::ToValue(view));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "base/timestamp.h"

namespace veskcore::tool {

inline constexpr std::string_view kNativeResourceDelegationSchema = "veskcore.native_resource_delegation.v1";

struct NativeResourceDelegationView {
  std::string schema;
  std::string delegation_ref;
  std::string run_id;  // the dispatch's idempotency key
  std::string application_id;
  std::string adapter_id;
  std::string tool_name;
  uint64_t native_window = 0;
  uint32_t expected_process_id = 0;
  std::optional<std::vector<std::string>> operations;
  base::Timestamp expires_at;
  std::string definition_ref;
  std::string operation_id;
  base::json::RawJson definition;  // the robot definition, copied as is

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = NativeResourceDelegationView;
    return j::Fields(j::Field("schema", &R::schema), j::Field("delegation_ref", &R::delegation_ref),
                     j::Field("run_id", &R::run_id), j::Field("application_id", &R::application_id),
                     j::Field("adapter_id", &R::adapter_id), j::Field("tool_name", &R::tool_name),
                     j::Field("native_window", &R::native_window),
                     j::Field("expected_process_id", &R::expected_process_id),
                     j::Field("operations", &R::operations), j::Field("expires_at", &R::expires_at),
                     j::Field("definition_ref", &R::definition_ref),
                     j::Field("operation_id", &R::operation_id), j::Field("definition", &R::definition));
  }
  bool operator==(const NativeResourceDelegationView&) const = default;
};
BASE_JSON_RECORD_CODEC(NativeResourceDelegationView);

}  // namespace veskcore::tool
