// The native core's minimal HTTP/1.1 messages: the request text it reads (method,
// path and body only), and the exact response text it writes.
//   HttpRequest req = ParseHttpRequest("GET /orvanta/v1/health HTTP/1.1\r\n\r\n");
//   std::string wire = WriteHttpResponse(MakeJsonResponse(200, "{}"));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessicore::http {

// Requests are read up to this many bytes in all; a longer request arrives cut.
inline constexpr size_t kMaxRequestBytes = 4096;

struct HttpRequest {
  std::string method;
  std::string path;
  std::string body;
};

struct HttpResponse {
  int32_t status = 200;
  std::string content_type;
  std::string body;
};

// First line up to CR LF: method and path are its first two words. The body is what
// follows the first blank line. Headers, version and query are not separated out.
HttpRequest ParseHttpRequest(std::string_view text);

// True once the text holds the end of the headers and as many body bytes as its
// Content-Length announces (none when the header is absent or unreadable).
bool IsHttpRequestComplete(std::string_view text);

HttpResponse MakeJsonResponse(int32_t status, std::string body);

// Status line, Content-Type, Content-Length, "Connection: close", blank line, body.
std::string WriteHttpResponse(const HttpResponse& response);
// Everything before the body: the listener sends it and then the body, so a large
// body is not copied into one buffer with its head.
std::string WriteHttpResponseHead(const HttpResponse& response);

}  // namespace tessicore::http
