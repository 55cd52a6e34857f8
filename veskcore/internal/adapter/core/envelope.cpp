/*
 * Fills HTTP responses with the adapter's JSON envelope or the plain 404. There are two ways to
 * the body: writeJSON encodes a JSON value, while writeEnvelope and the fixed error answers send
 * finished text through writeJSONText.
 */
#include "veskcore/internal/adapter/core/envelope.h"

#include "base/json/writer.h"

namespace veskcore::adapter {

namespace json = base::json;

json::Value Envelope(int code, std::string_view msg) {
  json::Object o;
  o.AppendUnique("code", code);
  o.AppendUnique("msg", msg);
  return o;
}

// Members go in as code, data, msg, the same order EnvelopeText writes by hand.
json::Value Envelope(int code, std::string_view msg, json::Value data) {
  json::Object o;
  o.AppendUnique("code", code);
  o.AppendUnique("data", std::move(data));
  o.AppendUnique("msg", msg);
  return o;
}

// Only msg is escaped; data_json goes in as it is and must be one complete JSON value. With code
// 0, "ok" and data {} the result is {"code":0,"data":{},"msg":"ok"}.
std::string EnvelopeText(int64_t code, std::string_view msg, const std::string* data_json) {
  std::string out;
  // The fixed text takes 26 characters with data, which leaves 6 for the code; a longer code or
  // escapes in msg only make the string grow.
  out.reserve(32 + msg.size() + (data_json ? data_json->size() : 0));
  out.append("{\"code\":").append(std::to_string(code));
  if (data_json) out.append(",\"data\":").append(*data_json);
  out.append(",\"msg\":");
  json::AppendString(out, msg);
  out.push_back('}');
  return out;
}

void writeEnvelope(base::http::Response& rs, int status, int64_t code, std::string_view msg,
                   const std::string* data_json) {
  writeJSONText(rs, status, EnvelopeText(code, msg, data_json));
}

// text must not point into rs.body, because reserve may move that storage before the copy.
void writeJSONText(base::http::Response& rs, int status, std::string_view text) {
  rs.status = status;
  rs.headers.Set("Content-Type", "application/json");
  rs.body.reserve(text.size() + 1);  // one allocation for the text and its newline
  rs.body.assign(text);
  rs.body.push_back('\n');
}

void writeJSON(base::http::Response& rs, int status, const json::Value& payload) {
  rs.status = status;
  rs.headers.Set("Content-Type", "application/json");
  auto text = json::Write(payload);
  if (!text) {
    rs.body.clear();
    return;
  }
  rs.body = std::move(*text);
  rs.body.push_back('\n');
}

void writeNotFound(base::http::Response& rs) {
  rs.status = 404;
  rs.headers.Set("Content-Type", "text/plain; charset=utf-8");
  rs.headers.Set("X-Content-Type-Options", "nosniff");
  rs.body = "404 page not found\n";
}

void writeMethodNotAllowed(base::http::Response& rs) {
  // Built once, on the first call. The literal repeats kMsgMethodNotAllowed, so the two must
  // change together.
  static const std::string kBody = R"({"code":405,"msg":"method_not_allowed"})";
  writeJSONText(rs, 405, kBody);
}

void writeTokenInvalid(base::http::Response& rs) {
  static const std::string kBody = R"({"code":401,"msg":"desktop_token_invalid"})";
  writeJSONText(rs, 401, kBody);
}

void writeJSONTooLarge(base::http::Response& rs) {
  static const std::string kBody = R"({"code":413,"msg":"json_too_large"})";
  writeJSONText(rs, 413, kBody);
}

void writeRouteUnavailable(base::http::Response& rs) {
  static const std::string kBody = R"({"code":503,"msg":"adapter_route_unavailable"})";
  writeJSONText(rs, 503, kBody);
}

}  // namespace veskcore::adapter
