// What the dispatch path tells the cloud: diagnostic events when a dispatch or one of
// its steps fails, runtime audit records of completed runs, and result callbacks posted
// to the path a dispatch names. Reports never fail their caller; callbacks make one
// attempt and return its error (background jobs retry).
//   reportDispatchFailure(server, "veskcore.dispatch.rejected", "dispatch", err, std::nullopt, d);
//   if (callbacksDue(server.cfg(), d)) st = sendCallback(server, d, result);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "veskcore/protocol/tool/dispatch.h"
#include "veskcore/protocol/tool/result.h"

namespace veskcore::adapter {

class Server;
struct Config;

inline constexpr std::string_view kErrBaseURLInvalid = "veskcloud_base_url_invalid";
inline constexpr std::string_view kErrCallbackBadStatus = "veskcloud_callback_bad_status";
inline constexpr std::string_view kErrRuntimeAuditBadStatus = "veskcloud_runtime_audit_bad_status";
inline constexpr std::string_view kDiagnosticsPath = "/api/v1/desktop/diagnostics/events";
inline constexpr std::string_view kRuntimeAuditPath = "/api/v1/desktop/runtime/audit";

// Event codes of the diagnostic events.
inline constexpr std::string_view kEventDispatchRejected = "veskcore.dispatch.rejected";
inline constexpr std::string_view kEventWorkflowFailed = "veskcore.workflow.failed";
inline constexpr std::string_view kEventSkillFailed = "veskcore.skill.failed";
inline constexpr std::string_view kEventArtifactPromotionFailed = "veskcore.artifact.promotion_failed";
inline constexpr std::string_view kEventArtifactDownloadFailed = "veskcore.artifact.download_failed";
inline constexpr std::string_view kEventArtifactUploadFailed = "veskcore.artifact.upload_failed";

struct RuntimeAuditPayload {
  std::string enterprise_code;
  std::string instance_code;
  std::string task_id;
  std::string dispatch_id;
  std::string invocation_id;
  std::string standard_tool_code;
  std::string status;
  std::optional<base::json::Object> request;
  std::optional<base::json::Object> result;
  std::string completed_at;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = RuntimeAuditPayload;
    return j::Fields(j::Field("enterprise_code", &R::enterprise_code, j::kOmitEmpty),
                     j::Field("instance_code", &R::instance_code), j::Field("task_id", &R::task_id),
                     j::Field("dispatch_id", &R::dispatch_id, j::kOmitEmpty),
                     j::Field("invocation_id", &R::invocation_id, j::kOmitEmpty),
                     j::Field("standard_tool_code", &R::standard_tool_code, j::kOmitEmpty),
                     j::Field("status", &R::status), j::Field("request", &R::request, j::kOmitEmpty),
                     j::Field("result", &R::result, j::kOmitEmpty),
                     j::Field("completed_at", &R::completed_at, j::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(RuntimeAuditPayload);

// CallbackMode "async" (any case), a cloud base URL and a callback path.
bool callbacksDue(const Config& cfg, const tool::ToolDispatch& d);
// The callback path joined onto the base URL (its path prefix kept, its query dropped).
[[nodiscard]] base::Result<std::string> joinURL(std::string_view base_url, std::string_view path);

void reportDispatchFailure(const Server& s, std::string_view event_code, std::string_view category,
                           std::string_view message, const std::optional<base::json::Object>& extra,
                           const tool::ToolDispatch& d);
void reportRuntimeAudit(const Server& s, const tool::ToolDispatch& d, const tool::ToolResult& r);
[[nodiscard]] base::Status sendRuntimeAuditPayload(const Server& s, const RuntimeAuditPayload& p);
// One attempt; "veskcloud_callback_bad_status" outside 2xx.
[[nodiscard]] base::Status sendCallback(const Server& s, const tool::ToolDispatch& d,
                                        const tool::ToolResult& r);
// As above; ending ctx ends the attempt (the server's Stop does, for background deliveries).
[[nodiscard]] base::Status sendCallback(const Server& s, const base::Context& ctx,
                                        const tool::ToolDispatch& d, const tool::ToolResult& r);

}  // namespace veskcore::adapter
