/*
 * Turns tool dispatches and their results into JSON and posts it to the cloud as failure
 * diagnostics, runtime audits or result callbacks. All three go through one Post helper, which
 * sends the instance token and reduces a reply outside 2xx to "bad_status"; the audit and callback
 * senders then rename that to an error code of their own. Diagnostics and audits are best effort,
 * returning nothing and dropping what they cannot send, while callbacks hand their status to the
 * caller. Nothing is retried or stored here.
 */
#include "veskcore/internal/adapter/core/cloud_report.h"

#include <string>

#include "base/text.h"
#include "base/url.h"
#include "veskcore/internal/adapter/core/idempotency.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/cloudrequest/cloud_request.h"

namespace veskcore::adapter {

namespace json = base::json;

namespace {

// Body of a diagnostic event. An empty message or payload is left out of the JSON, while the other
// fields are written even when empty.
struct DiagnosticEventPayload {
  std::string enterprise_code;
  std::string instance_code;
  std::string source;
  std::string severity;
  std::string category;
  std::string event_code;
  std::string message;
  json::Object payload;
  std::string occurred_at;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = DiagnosticEventPayload;
    return j::Fields(j::Field("enterprise_code", &R::enterprise_code),
                     j::Field("instance_code", &R::instance_code), j::Field("source", &R::source),
                     j::Field("severity", &R::severity), j::Field("category", &R::category),
                     j::Field("event_code", &R::event_code), j::Field("message", &R::message, j::kOmitEmpty),
                     j::Field("payload", &R::payload, j::kOmitEmpty),
                     j::Field("occurred_at", &R::occurred_at));
  }
};

// Returns the client's own error unchanged when no reply came, so callers can tell a failed
// exchange from a refused one, which is "bad_status". The reply body is ignored.
base::Status Post(const Server& s, const std::string& url, std::string body,
                  const base::Context& ctx = base::Context::Background()) {
  // Reports go out even with a blank token, as "Bearer ".
  const auto rq = cloudrequest::JSONPost(url, std::move(body), s.cfg().InstanceToken,
                                         cloudrequest::BlankToken::kSendEmpty);
  auto rs = s.httpClient().Do(ctx, rq);
  if (!rs) return std::unexpected(rs.error());
  if (rs->status < 200 || rs->status > 299) return base::Fail("bad_status");
  return base::Ok();
}

// Splits "scheme://authority/path?query" without decoding; false without scheme or host.
struct URLParts {
  std::string scheme, authority, path, query;
};
bool SplitURL(std::string_view url, URLParts& out) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  out.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  out.authority = std::string(rest.substr(0, end));
  std::string_view host = out.authority;
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.empty() || host.front() == ':') return false;
  // The npos case needs its own branch, since substr(npos) would throw for a URL that ends at its
  // authority.
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The fragment goes before "?" is searched for, so "/a#b?c" yields path "/a" and no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto q = rest.find('?');
  out.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(rest.substr(q + 1));
  return true;
}

}  // namespace

// The mode is compared without regard to case.
bool callbacksDue(const Config& cfg, const tool::ToolDispatch& d) {
  return base::EqualFold(cfg.CallbackMode, "async") && !cfg.VeskCloudBaseURL.empty() &&
         !d.result_callback.path.empty();
}

base::Result<std::string> joinURL(std::string_view base_url, std::string_view path) {
  URLParts base;
  if (!SplitURL(base_url, base)) return base::Fail(kErrBaseURLInvalid);
  std::string_view ref = path;
  if (auto hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
  std::string ref_query;
  if (auto q = ref.find('?'); q != std::string_view::npos) {
    ref_query = std::string(ref.substr(q + 1));
    ref = ref.substr(0, q);
  }
  while (!ref.empty() && ref.front() == '/') ref.remove_prefix(1);
  std::string url =
      base.scheme + "://" + base.authority + base::TrimTrailingSlashes(base.path) + "/" + std::string(ref);
  if (!ref_query.empty()) url += "?" + ref_query;
  // Blanks and other bytes a path may not hold go out percent-encoded.
  std::string out;
  // Bytes are read as unsigned so that those from 0x80 up compare correctly and index kHex within
  // range. A space becomes "%20", and a two-byte UTF-8 character becomes two escapes. "%" itself
  // passes through, so a path that is already encoded is not encoded twice.
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      static const char* kHex = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Sends nothing, and tells the caller nothing, when diagnostics are off, the base URL or token is
// blank, or no enterprise or instance code can be found.
void reportDispatchFailure(const Server& s, std::string_view event_code, std::string_view category,
                           std::string_view message, const std::optional<json::Object>& extra,
                           const tool::ToolDispatch& d) {
  const Config& cfg = s.cfg();
  if (!cfg.DiagnosticEnabled || base::IsBlank(cfg.VeskCloudBaseURL) || base::IsBlank(cfg.InstanceToken))
    return;
  DiagnosticEventPayload ev;
  // Codes carried by the dispatch win over the configured ones, which only fill in blanks.
  ev.enterprise_code = base::FirstNonBlank(d.enterprise_code, cfg.EnterpriseCode);
  ev.instance_code = base::FirstNonBlank(d.instance_code, cfg.InstanceCode);
  if (ev.enterprise_code.empty() || ev.instance_code.empty()) return;
  ev.source = "veskcore";
  ev.severity = "error";
  ev.category = std::string(category);
  ev.event_code = std::string(event_code);
  ev.message = base::TrimSpace(message);
  ev.payload.Set("task_id", d.task_id);
  ev.payload.Set("domain_code", d.domain_code);
  ev.payload.Set("task_code", d.task_code);
  ev.payload.Set("tool_name", d.tool_name);
  ev.payload.Set("executor_type", d.executor_type);
  ev.payload.Set("dispatch_id", d.idempotency_key);
  ev.payload.Set("user_id", d.user_id);
  if (extra) {
    for (const auto& m : *extra) ev.payload.Set(m.key, m.value);
  }
  ev.occurred_at = nowStamp();
  auto bytes = json::Encode(ev);
  if (!bytes) return;
  (void)Post(s, base::TrimTrailingSlashes(cfg.VeskCloudBaseURL) + std::string(kDiagnosticsPath),
             std::move(*bytes));
}

// Does not check the configuration itself; reportRuntimeAudit does that before calling. Encoding
// and client errors pass through unchanged.
base::Status sendRuntimeAuditPayload(const Server& s, const RuntimeAuditPayload& p) {
  auto bytes = json::Encode(p);
  if (!bytes) return std::unexpected(bytes.error());
  base::http::ClientRequest rq;
  auto st = Post(s, base::TrimTrailingSlashes(s.cfg().VeskCloudBaseURL) + std::string(kRuntimeAuditPath),
                 std::move(*bytes));
  if (!st && st.error().Is("bad_status")) return base::Fail(kErrRuntimeAuditBadStatus);
  return st;
}

// Audits one finished dispatch, pairing what was asked with what came back.
void reportRuntimeAudit(const Server& s, const tool::ToolDispatch& d, const tool::ToolResult& r) {
  const Config& cfg = s.cfg();
  if (base::IsBlank(cfg.InstanceToken) || base::IsBlank(cfg.VeskCloudBaseURL)) return;
  // A result carrying an AI invocation receipt is audited with its receipt
  // (reportCoreDirectAIRuntimeAudit), so it is not audited a second time here.
  if (r.result && r.result->Contains("_ai_invocation_receipt")) return;
  RuntimeAuditPayload p;
  p.enterprise_code = base::FirstNonBlank(d.enterprise_code, r.enterprise_code, cfg.EnterpriseCode);
  p.instance_code = base::FirstNonBlank(d.instance_code, r.instance_code, cfg.InstanceCode);
  // Only the instance code and task id are required here; unlike a diagnostic, an audit still goes
  // out with an empty enterprise code.
  if (p.instance_code.empty() || base::IsBlank(r.task_id)) return;
  p.completed_at = base::TrimSpace(r.completed_at);
  // Settled before the result object is built, so the audit and its nested result carry the same
  // completion time.
  if (p.completed_at.empty()) p.completed_at = nowStamp();
  json::Object request{{"protocol_version", d.protocol_version},
                       {"tenant_id", d.tenant_id},
                       {"user_id", d.user_id},
                       {"enterprise_code", d.enterprise_code},
                       {"instance_code", d.instance_code},
                       {"task_id", d.task_id},
                       {"domain_code", d.domain_code},
                       {"task_code", d.task_code},
                       {"tool_name", d.tool_name},
                       {"executor_type", d.executor_type}};
  // Without arguments the key is still set, to a default value, so the request keeps the same set
  // of keys. The result below is treated alike.
  request.Set("arguments", d.arguments ? json::Value(*d.arguments) : json::Value());
  json::Object result{{"protocol_version", r.protocol_version},
                      {"domain_code", r.domain_code},
                      {"task_id", r.task_id},
                      {"task_code", r.task_code},
                      {"tool_name", r.tool_name},
                      {"status", r.status}};
  result.Set("result", r.result ? json::Value(*r.result) : json::Value());
  result.Set("error_code", r.error_code);
  result.Set("error_message", r.error_message);
  result.Set("completed_at", p.completed_at);
  p.task_id = r.task_id;
  // With an idempotency key both ids equal that key. Without one, task "T1" gets "T1.dispatch" and
  // "T1.invoke", so the ids stay distinct and can be derived again from the task.
  p.dispatch_id = base::FirstNonBlank(d.idempotency_key, r.task_id + ".dispatch");
  p.invocation_id = base::FirstNonBlank(d.idempotency_key, r.task_id + ".invoke");
  p.standard_tool_code = r.tool_name;
  p.status = base::FirstNonBlank(r.status, "unknown");
  p.request = std::move(request);
  p.result = std::move(result);
  (void)sendRuntimeAuditPayload(s, p);
}

// For callers without a context of their own; the background context never cancels the request.
base::Status sendCallback(const Server& s, const tool::ToolDispatch& d, const tool::ToolResult& r) {
  return sendCallback(s, base::Context::Background(), d, r);
}

// Does not consult callbacksDue, so callers decide beforehand whether a callback is wanted. A bad
// base URL or a failed encoding returns before anything is sent.
base::Status sendCallback(const Server& s, const base::Context& ctx, const tool::ToolDispatch& d,
                          const tool::ToolResult& r) {
  auto url = joinURL(s.cfg().VeskCloudBaseURL, d.result_callback.path);
  if (!url) return std::unexpected(url.error());
  auto bytes = json::Encode(r);
  if (!bytes) return std::unexpected(bytes.error());
  auto st = Post(s, *url, std::move(*bytes), ctx);
  if (!st && st.error().Is("bad_status")) return base::Fail(kErrCallbackBadStatus);
  return st;
}

}  // namespace veskcore::adapter
