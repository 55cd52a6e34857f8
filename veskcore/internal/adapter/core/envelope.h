// How the adapter's HTTP routes answer: writeJSON (Content-Type application/json, the
// record form with "<", ">", "&" escaped, one line feed), the response envelope
// {code, data, msg} and the plain-text 404 of a path without a route.
//   writeJSON(rs, 405, Envelope(405, "method_not_allowed"));
//   writeJSON(rs, 200, Envelope(0, "ok", base::json::Object{{"ready", true}}));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/http/server.h"
#include "base/json/value.h"

namespace veskcore::adapter {

inline constexpr std::string_view kMsgOK = "ok";
inline constexpr std::string_view kMsgMethodNotAllowed = "method_not_allowed";
inline constexpr std::string_view kMsgDesktopTokenInvalid = "desktop_token_invalid";
inline constexpr std::string_view kMsgInvalidJSON = "invalid_json";
// Application codes of the envelope: a background submission refused, a dispatch that
// failed, a result callback that failed.
inline constexpr int kCodeBackgroundRejected = 4002;
inline constexpr int kCodeDispatchFailed = 5001;
inline constexpr int kCodeCallbackFailed = 5002;
// A JSON body whose value would take more than one request may hold (the route table's
// value limit) is answered 413 with this message: base::json::kTooLarge.
inline constexpr std::string_view kMsgJSONTooLarge = "json_too_large";
// A route whose service is not part of this build answers 503 with this message.
inline constexpr std::string_view kMsgRouteUnavailable = "adapter_route_unavailable";

// {code, msg} without data.
base::json::Value Envelope(int code, std::string_view msg);
// {code, data, msg}.
base::json::Value Envelope(int code, std::string_view msg, base::json::Value data);

// The envelope as text, members in the order every route writes them: {"code":code,
// "data":<data_json>,"msg":msg}; data_json is already encoded (a record codec's output),
// and without it there is no data member.
std::string EnvelopeText(int64_t code, std::string_view msg, const std::string* data_json = nullptr);
// writeJSONText of EnvelopeText.
void writeEnvelope(base::http::Response& rs, int status, int64_t code, std::string_view msg,
                   const std::string* data_json = nullptr);

// Status, "Content-Type: application/json" and the payload in record form plus "\n".
// A payload that cannot be encoded leaves the body empty (the status still goes out).
void writeJSON(base::http::Response& rs, int status, const base::json::Value& payload);
// writeJSON of already encoded JSON text (a record codec's output); "\n" is appended.
void writeJSONText(base::http::Response& rs, int status, std::string_view json);

// 404 "404 page not found\n" as text/plain.
void writeNotFound(base::http::Response& rs);
// 405 {code 405, msg "method_not_allowed"}.
void writeMethodNotAllowed(base::http::Response& rs);
// 401 {code 401, msg "desktop_token_invalid"}.
void writeTokenInvalid(base::http::Response& rs);
// 413 {code 413, msg "json_too_large"}.
void writeJSONTooLarge(base::http::Response& rs);
// 503 {code 503, msg "adapter_route_unavailable"}.
void writeRouteUnavailable(base::http::Response& rs);

}  // namespace veskcore::adapter
