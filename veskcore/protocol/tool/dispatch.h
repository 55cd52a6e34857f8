// The tool dispatch: the request record of every tool run (invoke route, framed socket,
// MCP, background jobs, idempotency records), its validation and derived identifiers.
//   auto d = base::json::Decode<tool::ToolDispatch>(body);
//   if (auto st = tool::Validate(*d); !st) return st.error();   // "tool_dispatch_..."
//   std::string id = tool::DispatchID(*d);                      // key, or "<task_id>.dispatch"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"
#include "base/text.h"

namespace veskcore::tool {

inline constexpr std::string_view kDispatchProtocol = "orvanta.ai_task_tool_dispatch.v1";
inline constexpr std::string_view kResultProtocol = "orvanta.ai_task_tool_result.v1";

inline constexpr std::string_view kProtocolUnsupported = "tool_dispatch_protocol_unsupported";
inline constexpr std::string_view kTaskIDRequired = "tool_dispatch_task_id_required";
inline constexpr std::string_view kIdentityRequired = "tool_dispatch_identity_required";
inline constexpr std::string_view kExecutorTypeRequired = "tool_dispatch_executor_type_required";
inline constexpr std::string_view kArgumentsRequired = "tool_dispatch_arguments_required";
inline constexpr std::string_view kResultCallbackProtocolUnsupported =
    "tool_dispatch_result_callback_protocol_unsupported";
inline constexpr std::string_view kConfirmationRequired = "tool_dispatch_confirmation_required";

// Where and how the result of a dispatch is posted back to the cloud.
struct ResultCallbackRef {
  std::string protocol_version;
  std::string method;
  std::string path;
  std::string routing_key;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ResultCallbackRef;
    return j::Fields(j::Field("protocol_version", &R::protocol_version),
                     j::Field("method", &R::method, j::kOmitEmpty), j::Field("path", &R::path, j::kOmitEmpty),
                     j::Field("routing_key", &R::routing_key, j::kOmitEmpty));
  }
  bool operator==(const ResultCallbackRef&) const = default;
};
BASE_JSON_RECORD_CODEC(ResultCallbackRef);

struct ToolDispatch {
  std::string protocol_version;
  int64_t tenant_id = 0;
  std::string user_id;
  std::string enterprise_code;
  std::string application_code;
  std::string app_code;
  std::string source_app;
  std::string instance_code;
  std::string session_generation;
  std::string authorization_epoch;
  std::string system_code;
  std::string task_id;
  std::string domain_code;
  std::string task_code;
  std::string tool_name;
  std::string executor_type;
  std::string executor_ref;
  std::string binding_code;
  std::string system_instance;
  std::string capability_package_code;
  std::string permission_action;
  // Absent (null or no key) fails validation; an empty object passes.
  std::optional<base::json::Object> arguments;
  // execution_mode, background, max_attempts, retry_on_restart,
  // native_resource_delegation, capability_ref, deadline_at; other keys are carried.
  base::json::Object invocation_policy;
  bool requires_confirmation = false;
  bool confirmed = false;
  std::string side_effect_level;
  std::string commit_phase;
  std::string idempotency_key;
  ResultCallbackRef result_callback;
  std::string execution_checkpoint_ref;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ToolDispatch;
    return j::Fields(
        j::Field("protocol_version", &R::protocol_version),
        j::Field("tenant_id", &R::tenant_id, j::kOmitEmpty), j::Field("user_id", &R::user_id, j::kOmitEmpty),
        j::Field("enterprise_code", &R::enterprise_code, j::kOmitEmpty),
        j::Field("application_code", &R::application_code, j::kOmitEmpty),
        j::Field("app_code", &R::app_code, j::kOmitEmpty),
        j::Field("source_app", &R::source_app, j::kOmitEmpty),
        j::Field("instance_code", &R::instance_code, j::kOmitEmpty),
        j::Field("session_generation", &R::session_generation, j::kOmitEmpty),
        j::Field("authorization_epoch", &R::authorization_epoch, j::kOmitEmpty),
        j::Field("system_code", &R::system_code, j::kOmitEmpty), j::Field("task_id", &R::task_id),
        j::Field("domain_code", &R::domain_code), j::Field("task_code", &R::task_code),
        j::Field("tool_name", &R::tool_name), j::Field("executor_type", &R::executor_type),
        j::Field("executor_ref", &R::executor_ref, j::kOmitEmpty),
        j::Field("binding_code", &R::binding_code, j::kOmitEmpty),
        j::Field("system_instance", &R::system_instance, j::kOmitEmpty),
        j::Field("capability_package_code", &R::capability_package_code, j::kOmitEmpty),
        j::Field("permission_action", &R::permission_action, j::kOmitEmpty),
        j::Field("arguments", &R::arguments),
        j::Field("invocation_policy", &R::invocation_policy, j::kOmitEmpty),
        j::Field("requires_confirmation", &R::requires_confirmation, j::kOmitEmpty),
        j::Field("confirmed", &R::confirmed, j::kOmitEmpty),
        j::Field("side_effect_level", &R::side_effect_level, j::kOmitEmpty),
        j::Field("commit_phase", &R::commit_phase, j::kOmitEmpty),
        j::Field("idempotency_key", &R::idempotency_key, j::kOmitEmpty),
        j::Field("result_callback", &R::result_callback),
        j::Field("execution_checkpoint_ref", &R::execution_checkpoint_ref, j::kOmitEmpty));
  }
  bool operator==(const ToolDispatch&) const = default;
};
BASE_JSON_RECORD_CODEC(ToolDispatch);

// The first error of the dispatch rules, in order; the dispatch is not changed.
[[nodiscard]] base::Status Validate(const ToolDispatch& d);

// The first candidate whose trimmed form (Unicode White_Space) is non-empty, unchanged.
using base::FirstNonBlank;

// idempotency_key, else task_id + ".dispatch".
std::string DispatchID(const ToolDispatch& d);
// idempotency_key, else task_id + ".invoke".
std::string InvocationID(const ToolDispatch& d);

}  // namespace veskcore::tool
