// The tool result: the answer record of every tool run, written back to HTTP callers,
// socket clients, background job records and the cloud's result callbacks. The base
// result of a dispatch is built by the dispatch server from DispatchID / InvocationID.
//   tool::ToolResult r{.protocol_version = std::string(tool::kResultProtocol), .status = "success"};
//   auto bytes = base::json::Encode(r);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.h"

namespace veskcore::tool {

struct ToolResult {
  std::string protocol_version;
  int64_t tenant_id = 0;
  std::string user_id;
  std::string enterprise_code;
  std::string application_code;
  std::string app_code;
  std::string source_app;
  std::string instance_code;
  std::string system_instance;
  std::string system_code;
  std::string capability_package_code;
  std::string permission_action;
  std::string domain_code;
  std::string task_id;
  std::string dispatch_id;
  std::string invocation_id;
  std::string job_id;
  std::string task_code;
  std::string tool_name;
  std::string status;
  std::optional<base::json::Object> result;
  std::string error_code;
  std::string error_message;
  // UTC, RFC 3339 with whole seconds ("2026-01-02T03:04:05Z").
  std::string completed_at;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ToolResult;
    return j::Fields(
        j::Field("protocol_version", &R::protocol_version),
        j::Field("tenant_id", &R::tenant_id, j::kOmitEmpty), j::Field("user_id", &R::user_id, j::kOmitEmpty),
        j::Field("enterprise_code", &R::enterprise_code, j::kOmitEmpty),
        j::Field("application_code", &R::application_code, j::kOmitEmpty),
        j::Field("app_code", &R::app_code, j::kOmitEmpty),
        j::Field("source_app", &R::source_app, j::kOmitEmpty),
        j::Field("instance_code", &R::instance_code, j::kOmitEmpty),
        j::Field("system_instance", &R::system_instance, j::kOmitEmpty),
        j::Field("system_code", &R::system_code, j::kOmitEmpty),
        j::Field("capability_package_code", &R::capability_package_code, j::kOmitEmpty),
        j::Field("permission_action", &R::permission_action, j::kOmitEmpty),
        j::Field("domain_code", &R::domain_code), j::Field("task_id", &R::task_id),
        j::Field("dispatch_id", &R::dispatch_id, j::kOmitEmpty),
        j::Field("invocation_id", &R::invocation_id, j::kOmitEmpty),
        j::Field("job_id", &R::job_id, j::kOmitEmpty), j::Field("task_code", &R::task_code),
        j::Field("tool_name", &R::tool_name), j::Field("status", &R::status),
        j::Field("result", &R::result, j::kOmitEmpty), j::Field("error_code", &R::error_code, j::kOmitEmpty),
        j::Field("error_message", &R::error_message, j::kOmitEmpty),
        j::Field("completed_at", &R::completed_at, j::kOmitEmpty));
  }
  bool operator==(const ToolResult&) const = default;
};
BASE_JSON_RECORD_CODEC(ToolResult);

}  // namespace veskcore::tool
