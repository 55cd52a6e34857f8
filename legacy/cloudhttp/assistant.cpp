// The assistant and workflow cloud calls: the shell's assistant questions to the cloud's
// intent service (answers and errors back to the shell), the workflow engine's cloud steps
// and final reports, and the device requests' shared answer handler.
#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "legacy/cloudhttp/http_client.h"
#include "legacy/cloudhttp/transport.h"
#include "legacy/devices/host_data.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/text_utils.h"

namespace legacy::cloudhttp {
namespace {

constexpr uint32_t kKeyRequestId = 0x5A004E;
constexpr uint32_t kKeyRequestText = 0x5A0059;
constexpr uint32_t kMsgCloudStepNotice = 0x402D00CC;
// Counts only sends that fail with something other than -2. The one retry after a session refresh
// is extra, so a single question can be posted up to six times.
constexpr int kAssistantAttempts = 5;
constexpr int kSidWaitMs = 4000;

// True only means that the text parsed. The top value may still be an array or a plain value, so
// callers test isObject() before they treat it as an object.
bool Parse(const std::string& text, Json::Value* out) {
  Json::Reader reader;
  return xmbs::ParseJsonDocument(reader, text, *out, false);
}

std::string TextOf(const Json::Value& v, const char* name) {
  // JsonCpp's const operator[] takes only an object or null, so any other type has to be turned
  // away before the lookup. A missing member then reads as null and ends up as "".
  if (!v.isObject()) return {};
  const Json::Value& m = v[name];
  return m.isString() ? m.asString() : std::string();
}

// An integer member: numbers truncated, a string by its leading decimal number.
bool IntOf(const Json::Value& v, const char* name, int* out) {
  // On false, *out is left untouched. Callers rely on this: they preset code to 500, and a missing
  // code keeps that value.
  if (!v.isObject() || !v.isMember(name)) return false;
  const Json::Value& m = v[name];
  // For example, 200 gives 200, 200.9 gives 200, "200 OK" gives 200 and "abc" gives 0, the last
  // still with a true result.
  if (m.isInt()) {
    *out = m.asInt();
  } else if (m.isDouble()) {
    *out = static_cast<int>(m.asDouble());
  } else if (m.isString()) {
    *out = std::atoi(m.asCString());
  } else {
    // Booleans, null, arrays and objects count as no number, so the caller's preset stays.
    return false;
  }
  return true;
}

std::string WithoutFinalLf(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

// Puts the current sid over whatever "session" the question carried. The sid is read at the moment
// of the call, so the body must be built again from the original text after each refresh. Text
// that is not a JSON object is returned unchanged and carries no new sid.
std::string HttpserverClient::AssistantBody(const std::string& text) const {
  Json::Value v;
  if (!Parse(text, &v) || !v.isObject()) return text;
  v["session"] = devices::SmartHostData::Instance().sid;
  return xmbs::JsonToCompactText(v);
}

// Addresses the shell through assistant_shell_pid_, assistant_shell_cid_ and
// assistant_request_id_, which Request_http_AssistantAsk fills before it sends anything. With a
// pid of 0 or no socket module the answer is dropped without a log line. log_line is a format that
// must hold exactly one %s, for the masked text.
void HttpserverClient::SendAssistantEnvelope(bool ok, int code, const std::string& message,
                                             const Json::Value& payload, const char* log_line) {
  if (assistant_shell_pid_ == 0 || xmbs::XMBS_FindModule(xmbs::kModuleIdSocket) == nullptr) return;
  Json::Value env;
  xmbs::BuildReplyEnvelope(assistant_request_id_, assistant_request_id_, ok ? "ack" : "final",
                           ok ? "assistant_task" : "error", code, message, payload, env);
  MaskAnswerForShell(env);  // the cloud may echo the question's session id
  const std::string text = WithoutFinalLf(xmbs::JsonToCompactText(env));
  LogLine(log_line, xmbs::MaskJsonSecrets(text).c_str());
  SendShellFrame(assistant_shell_pid_, assistant_shell_cid_, text, 0x5F);
}

void HttpserverClient::Request_http_AssistantAsk(const xmbs::XMBS_CTpdu& pdu) {
  xmbs::XMBS_CTstring rid, text_s;
  uint32_t word = 0;
  (void)pdu.GetString(kKeyRequestId, &rid);
  (void)pdu.GetUInt(kKeyConnection, &word);
  (void)pdu.GetString(kKeyRequestText, &text_s);
  const std::string text = text_s.c_str();
  std::string body = AssistantBody(text);
  const std::string host = GetCloudHost();
  const int port = CloudPort();
  const char* path = "/api/v1/vesk/intent";
  // The connection word packs two ids: 0x00120034 gives pid 0x12 and cid 0x34.
  assistant_shell_pid_ = word >> 16;
  assistant_shell_cid_ = word & 0xFFFF;
  assistant_request_id_ = rid.c_str();
  devices::SmartHostData& host_data = devices::SmartHostData::Instance();

  // A session about to expire is renewed before the question goes out.
  const int64_t updated = host_data.devvar.GetInt("self", "SIDUpdateTs", -1);
  // The -1 defaults make an unknown update time or lifetime fail the test below, so no early
  // refresh is tried then.
  const int64_t expires = host_data.devvar.GetInt("self", "SIDExpiresIn", -1);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.SystemNow().time_since_epoch()).count();
  // With updated 1000 and expires 3600, the refresh starts once now reaches 4570, 30 seconds
  // before the end.
  if (updated > 0 && expires > 0 && now - updated >= expires - 30) {
    const std::string old = host_data.sid;
    Log("[Assistant ask] sid near expiry, refresh before request sid=[%s]\n", xmbs::MaskSecret(old).c_str());
    RequestSidRefresh("assistant_ask_preflight");
    // If the sid does not change in time, the question still goes out with the old body, and the
    // -2 branch in the loop gets its own chance to refresh.
    if (WaitForSidChange(old, kSidWaitMs)) body = AssistantBody(text);
  }
  Log("Request_http_AssistantAsk request_id=[%s] sid=[%s]\n", assistant_request_id_.c_str(),
      xmbs::MaskSecret(host_data.sid).c_str());
  Log("Assistant ask target=[%s:%d%s] body=[%s]\n", host.c_str(), port, path,
      xmbs::MaskJsonSecrets(WithoutFinalLf(Utf8ToAnsi(body))).c_str());

  bool refreshed = false;
  // n moves only on failures other than -2, so the header has no step of its own. The loop is left
  // by a return or a break, never by its condition.
  for (int n = 0; n < kAssistantAttempts;) {
    // A fresh string for each attempt keeps one attempt's answer out of the next.
    std::string kept;
    const int rc = SendHttpPost(
        log_, host, port, path, body, [&kept](const std::string& a) { kept = a; }, host, 5, 40);
    Log("[Assistant ask] SendHttpPost ret=%d attempt=%d request_id=[%s]\n", rc, n + 1,
        assistant_request_id_.c_str());
    if (rc == 0) {
      handle_http_assistant_ask(kept);
      Log("Success [Assistant ask]................ \n");
      return;
    }
    if (rc == -2 && !refreshed) {
      refreshed = true;
      const std::string old = host_data.sid;
      Log("[Assistant ask] auth failed, refresh sid and retry once\n");
      RequestSidRefresh("assistant_ask_auth");
      // The old sid is copied before the refresh is requested, because the wait needs it to notice
      // the change.
      if (!WaitForSidChange(old, kSidWaitMs)) {
        Log("[Assistant ask] sid refresh wait failed request_id=[%s] old_sid=[%s] new_sid=[%s]\n",
            assistant_request_id_.c_str(), xmbs::MaskSecret(old).c_str(),
            xmbs::MaskSecret(host_data.sid).c_str());
        break;
      }
      body = AssistantBody(text);
      Log("[Assistant ask] retry with refreshed sid request_id=[%s] sid=[%s] body=[%s]\n",
          assistant_request_id_.c_str(), xmbs::MaskSecret(host_data.sid).c_str(),
          xmbs::MaskJsonSecrets(WithoutFinalLf(body)).c_str());
      continue;  // the retry does not count
    }
    if (rc == -2) {
      Log("[Assistant ask] auth failed after refresh retry, stop\n");
      // Nobody waits for this refresh; the current question is given up either way.
      RequestSidRefresh("assistant_ask_auth_final");
      break;
    }
    if (++n == kAssistantAttempts) {
      Log("[Assistant ask]:error,repeat_num[%d]\n", kAssistantAttempts);
      return;
    }
  }
  // Reached only through the two breaks above, that is, when the session could not be renewed or
  // was refused again after renewal.
  Json::Value payload(Json::objectValue);
  payload["error_code"] = 5001;
  payload["detail"] = "session_refresh_failed";
  payload["intent"] = "assistant";
  SendAssistantEnvelope(false, 5001, "server_error", payload,
                        "[Assistant ask] send shell final error after retry fail=[%s]\n");
}

// Code and msg start as a server error, so an unreadable answer, or one without a code, takes the
// error path below.
void HttpserverClient::handle_http_assistant_ask(const std::string& answer) {
  Log("[handle_http_assistant_ask] rsp=[%s]\n", xmbs::MaskJsonSecrets(Utf8ToAnsi(answer)).c_str());
  int code = 500;
  std::string msg = "server_error";
  Json::Value doc;
  const bool parsed = Parse(answer, &doc);
  if (parsed) {
    (void)IntOf(doc, "code", &code);
    if (doc.isObject() && doc["msg"].isString()) msg = doc["msg"].asString();
  }
  if (parsed && code >= 200 && code <= 299) {
    // The shell gets an object as payload in every case; "data" that is missing, null or an array
    // becomes {}.
    const Json::Value payload =
        doc.isObject() && doc["data"].isObject() ? doc["data"] : Json::Value(Json::objectValue);
    SendAssistantEnvelope(true, code, msg, payload,
                          "[handle_http_assistant_ask] forward success rsp to shell=[%s]\n");
    return;
  }
  Json::Value payload(Json::objectValue);
  payload["error_code"] = 5001;
  payload["detail"] = msg;
  payload["intent"] = "assistant";
  // The cloud's own code is not passed on: an answer with code 403 and msg "denied" reaches the
  // shell as 5001 with "denied".
  SendAssistantEnvelope(false, 5001, msg, payload,
                        "[handle_http_assistant_ask] send shell system error=[%s]\n");
}

// Makes one attempt and posts one notice to the workflow engine whatever the outcome. The reply
// starts as failed and turns to accepted in a single branch. The request text is sent as received
// even when it does not parse; the ids in the notice are then empty.
void HttpserverClient::Request_http_WorkflowCloudExecute(const xmbs::XMBS_CTpdu& pdu) {
  xmbs::XMBS_CTstring text_s;
  (void)pdu.GetString(kKeyRequestText, &text_s);
  const std::string text = text_s.c_str();
  Json::Value req;
  const bool parsed = Parse(text, &req) && req.isObject();
  Json::Value reply(Json::objectValue);
  reply["trace_id"] = parsed ? TextOf(req, "trace_id") : "";
  reply["step_id"] = parsed && req["task"].isObject() ? TextOf(req["task"], "step_id") : "";
  reply["workflow_id"] = parsed ? TextOf(req, "workflow_id") : "";
  reply["status"] = "failed";
  reply["message"] = "cloud_request_not_sent";
  const std::string host = GetCloudHost();
  const int port = CloudPort();
  const char* path = "/api/v1/vesk/workflow/task/execute";
  Log("Request_http_WorkflowCloudExecute trace=[%s] step=[%s]\n", reply["trace_id"].asCString(),
      reply["step_id"].asCString());
  Log("Workflow cloud target=[%s:%d%s] body=[%s]\n", host.c_str(), port, path,
      xmbs::MaskJsonSecrets(Utf8ToAnsi(text)).c_str());
  std::string kept;
  const int rc = SendHttpPost(
      log_, host, port, path, text, [&kept](const std::string& a) { kept = a; }, host, 5, 40);
  if (rc != 0) {
    reply["message"] = "http_transport_error";
  } else {
    Log("[Workflow cloud execute] response=[%s]\n", xmbs::MaskJsonSecrets(Utf8ToAnsi(kept)).c_str());
    Json::Value doc;
    if (!Parse(kept, &doc) || !doc.isObject()) {
      reply["message"] = "invalid_http_response";
    } else {
      int code = 500;
      (void)IntOf(doc, "code", &code);
      // Taken from the "code" member of the answer's body, and set only when that body is a JSON
      // object.
      reply["http_code"] = code;
      // Both conditions must hold: code 200 with status "queued" is still reported as failed.
      if (code >= 200 && code <= 299 && doc["status"].isString() && doc["status"].asString() == "accepted") {
        reply["status"] = "accepted";
        reply["message"] = "accepted";
      } else {
        std::string why = TextOf(doc, "message");
        if (why.empty()) why = TextOf(doc, "msg");
        reply["message"] = why.empty() ? "cloud_request_rejected" : why;
      }
    }
  }
  xmbs::XMBS_CTpdu notice;
  notice.sender = own_id_;
  notice.receiver = xmbs::kModuleIdWorkflowEngine;
  notice.msgId = kMsgCloudStepNotice;
  (void)notice.SetString(kKeyPayload, xmbs::JsonToCompactText(reply).c_str());
  (void)PostMessage(notice);
}

// Forwards the report unchanged, once. The outcome is only logged; neither the engine nor the
// shell hears of a failure.
void HttpserverClient::Request_http_WorkflowFinalCallback(const xmbs::XMBS_CTpdu& pdu) {
  xmbs::XMBS_CTstring text_s;
  (void)pdu.GetString(kKeyRequestText, &text_s);
  const std::string text = text_s.c_str();
  const std::string host = GetCloudHost();
  const int port = CloudPort();
  const char* path = "/api/v1/vesk/workflow/callback";
  Log("Request_http_WorkflowFinalCallback target=[%s:%d%s] body=[%s]\n", host.c_str(), port, path,
      xmbs::MaskJsonSecrets(text).c_str());
  std::string kept;
  const int rc = SendHttpPost(
      log_, host, port, path, text, [&kept](const std::string& a) { kept = a; }, host, 5, 20);
  if (rc != 0)
    Log("[Workflow final callback] http transport failed\n");
  else
    Log("[Workflow final callback] response=[%s]\n", xmbs::MaskJsonSecrets(kept).c_str());
}

void HttpserverClient::simple_resp(const std::string& answer) {
  const std::string shown = xmbs::MaskJsonSecrets(answer);
  Json::Value doc;
  if (!Parse(answer, &doc)) {
    Log("JSON parse error: %s\n", shown.c_str());
    return;
  }
  // isInt() guards asInt(), so a code written as the string "100000" does not pass. "data" only
  // has to be there; null is enough.
  if (doc.isObject() && doc["code"].isInt() && doc["code"].asInt() == 100000 && doc.isMember("data")) {
    Log("Valid response: %s\n", shown.c_str());
    return;
  }
  // Code 100006 asks for a new sid without waiting or repeating the request, and the answer is
  // still logged as invalid.
  if (doc.isObject() && doc["code"].isInt() && doc["code"].asInt() == 100006)
    RequestSidRefresh("simple_resp");
  Log("Invalid response JSON: %s\n", shown.c_str());
}

}  // namespace legacy::cloudhttp
