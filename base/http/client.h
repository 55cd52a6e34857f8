// The HTTP client for calls to the cloud, the native core and local peers (libcurl).
// A Client holds connection reuse and defaults; each call may override the time-out,
// the response cap, redirects and proxies. Thread-safe; cancellation through Context.
//   base::http::Client cloud({.timeout = std::chrono::seconds(10)});
//   auto rs = cloud.Do(ctx, {.method = "POST", .url = url, .headers = h, .body = json});
//   if (!rs) return base::Fail("callback_failed", rs.error());
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/body_source.h"
#include "base/http/headers.h"

namespace base::http {

// Error codes of Client::Do. Cancellation wraps the context's own error:
// "http_canceled:context canceled", "http_canceled:context deadline exceeded".
inline constexpr std::string_view kErrUrlInvalid = "http_url_invalid";
inline constexpr std::string_view kErrResolveFailed = "http_resolve_failed";
inline constexpr std::string_view kErrConnectRefused = "http_connect_refused";
inline constexpr std::string_view kErrConnectFailed = "http_connect_failed";
inline constexpr std::string_view kErrTimeout = "http_timeout";
inline constexpr std::string_view kErrCanceled = "http_canceled";
inline constexpr std::string_view kErrTooLarge = "http_response_too_large";
inline constexpr std::string_view kErrTooManyRedirects = "http_too_many_redirects";
inline constexpr std::string_view kErrBodySink = "http_body_sink_failed";
inline constexpr std::string_view kErrBodySource = "http_body_source_failed";
inline constexpr std::string_view kErrTransport = "http_transport_failed";

struct ClientRequest {
  std::string method = "GET";
  std::string url{};
  // Sent as given, in order. Without a "Content-Type" none is sent; libcurl's own
  // "Accept" and "Expect" are not sent unless given here.
  Headers headers{};
  std::string body{};
  // When set, the body is read from here while it is sent, instead of `body` (which is
  // then ignored): with a "Content-Length" of its Length(), or chunked without one.
  // The call rewinds it first, so one source may serve several calls in turn.
  std::shared_ptr<BodySource> body_source{};
  // Overrides of the client's defaults. A zero time-out means none.
  std::optional<std::chrono::milliseconds> timeout{};
  std::optional<std::uint64_t> max_response_bytes{};
  std::optional<bool> follow_redirects{};
  std::optional<bool> use_env_proxy{};
  // When set, body bytes go here as they arrive instead of into the response; a
  // failed Status ends the call with "http_body_sink_failed:<its text>".
  std::function<Status(std::string_view)> body_sink{};
  // When set, called once with the status and headers of the final response (not of
  // an interim answer or a redirect that is followed) before its first body byte is
  // delivered, or when the call ends for an answer without a body. A failed Status ends
  // the call with "http_body_sink_failed:<its text>".
  std::function<Status(int status, const Headers& headers)> on_headers{};
};

struct ClientResponse {
  int status = 0;
  Headers headers{};  // of the final response, in order
  std::string body{};
  std::string url{};  // the final URL after redirects
};

struct ClientOptions {
  // Whole-call limit (connect to last byte); none by default. Ends with "http_timeout".
  std::optional<std::chrono::milliseconds> timeout{};
  // A body longer than this ends the call with "http_response_too_large".
  std::optional<std::uint64_t> max_response_bytes{};
  bool follow_redirects = true;  // at most 10, http and https only
  // Honour http_proxy, https_proxy, all_proxy and no_proxy; loopback is always direct.
  bool use_env_proxy = true;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Any status is a response; only transport failures are errors.
  [[nodiscard]] Result<ClientResponse> Do(const Context& ctx, const ClientRequest& request) const;

  [[nodiscard]] const ClientOptions& options() const { return options_; }

  class Pool;

 private:
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;  // reusable transfer handles (keep connections alive)
};

}  // namespace base::http
