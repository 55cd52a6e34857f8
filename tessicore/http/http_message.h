// The native core's minimal HTTP/1.1 messages: the request text it reads (method,
// path and body only), and the exact response text it writes.
//   HttpRequest req = ParseHttpRequest("GET /orvanta/v1/health HTTP/1.1\r\n\r\n");
//   std::string wire = WriteHttpResponse(MakeJsonResponse(200, "{}"));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessicore::http {

// Requests are read up to this many bytes in all; a longer request arrives cut.
inline constexpr size_t kMaxRequestBytes = 4096;

// The exact bodies of the two framing refusals.
inline constexpr std::string_view kTransferCodingBody =
    R"({"code":501,"message":"transfer_encoding_not_implemented"})";
inline constexpr std::string_view kInvalidLengthBody = R"({"code":400,"message":"invalid_content_length"})";

// How the head frames the body. Only Content-Length is read: a request that names a
// transfer coding, or a length that cannot be read (not digits, two that differ), is
// answered with its refusal instead of being run on bytes it did not frame.
enum class HttpFraming { kPlain, kTransferCoding, kInvalidLength };

struct HttpRequest {
  std::string method;
  std::string path;
  std::string body;
  HttpFraming framing = HttpFraming::kPlain;
};

struct HttpResponse {
  int32_t status = 200;
  std::string content_type;
  std::string body;
};

// First line up to CR LF: method and path are its first two words. The body is what
// follows the first blank line, and no more than Content-Length bytes of it when the
// head gives one (what a pipelined request sends after it is never part of it).
// Version and query are not separated out; the head's lines are read for the framing only.
HttpRequest ParseHttpRequest(std::string_view text);

// True once the text holds the end of the headers and as many body bytes as its
// Content-Length announces (none when the header is absent), or a head the listener
// refuses (a transfer coding, an unreadable length) without waiting for its body.
bool IsHttpRequestComplete(std::string_view text);

HttpResponse MakeJsonResponse(int32_t status, std::string body);

// The refusal of a request whose framing the listener does not read: 501 for a transfer
// coding, 400 for an unreadable Content-Length; nothing for a plain request.
std::optional<HttpResponse> FramingRefusal(HttpFraming framing);

// Status line, Content-Type, Content-Length, "Connection: close", blank line, body.
std::string WriteHttpResponse(const HttpResponse& response);
// Everything before the body: the listener sends it and then the body, so a large
// body is not copied into one buffer with its head.
std::string WriteHttpResponseHead(const HttpResponse& response);

}  // namespace tessicore::http
