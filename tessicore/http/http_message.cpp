/*
 * Turns the text of one request into method, path, body and framing, and builds the text of an
 * answer. The completeness check and the parser both scan the header lines with ReadFraming, so
 * they agree on where the body ends. The parser stores the framing it found, and FramingRefusal
 * maps that to an error answer or to nothing. No state is kept between calls: each check scans the
 * head again from its start.
 */
#include "tessicore/http/http_message.h"

#include <algorithm>
#include <sstream>

namespace tessicore::http {

namespace {

// Folds only ASCII letters, so the result does not depend on the locale; other bytes must match
// exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimSpaces(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Beyond any request the listener reads: a longer announcement saturates here.
constexpr size_t kLengthCeiling = size_t{1} << 40;

// A length may stay set beside kInvalidLength: after "2" and then "3" it still holds 2, so look at
// framing before trusting it.
struct HeadFraming {
  HttpFraming framing = HttpFraming::kPlain;
  std::optional<size_t> length;  // a readable Content-Length
};

// The framing the header lines of `head` (the text before the blank line, or all that
// arrived of it) announce. A name is compared without case and without the blanks a
// sloppy or hostile client puts before the colon.
HeadFraming ReadFraming(std::string_view head) {
  HeadFraming out;
  // Starting at the first CR LF skips the request line, so a colon in the path is never taken for
  // a header.
  size_t line_start = head.find("\r\n");
  while (line_start != std::string_view::npos) {
    line_start += 2;
    const size_t line_end = head.find("\r\n", line_start);
    const std::string_view line = head.substr(
        line_start, line_end == std::string_view::npos ? std::string_view::npos : line_end - line_start);
    // Advances before any continue below, so that a skipped line cannot loop forever; npos here
    // ends the loop after the last line.
    line_start = line_end;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = TrimSpaces(line.substr(0, colon));
    if (EqualsNoCase(name, "transfer-encoding")) {
      out.framing = HttpFraming::kTransferCoding;
      continue;
    }
    if (!EqualsNoCase(name, "content-length")) continue;
    const std::string_view value = TrimSpaces(line.substr(colon + 1));
    size_t n = 0;
    bool digits = !value.empty();
    for (char c : value) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      // Clamping after each digit keeps the next n * 10 far from overflow, so a huge length cannot
      // wrap round to a small one.
      n = std::min(kLengthCeiling, n * 10 + static_cast<size_t>(c - '0'));
    }
    // Repeated lengths are compared as numbers: "002" and then "2" agree, "2" and then "3" do not.
    if (!digits || (out.length && *out.length != n)) {
      if (out.framing == HttpFraming::kPlain) out.framing = HttpFraming::kInvalidLength;
      continue;
    }
    out.length = n;
  }
  // A transfer coding is refused whatever the length says.
  return out;
}

}  // namespace

HttpRequest ParseHttpRequest(std::string_view text) {
  HttpRequest request;
  std::string_view first_line = text;
  if (text.size() >= 2) {
    const size_t eol = text.find("\r\n");
    if (eol != std::string_view::npos) first_line = text.substr(0, eol);
  }
  std::istringstream words{std::string(first_line)};
  words >> request.method >> request.path;
  // Without a blank line this is npos, so the whole text is scanned as head and the body stays
  // empty.
  const size_t blank = text.size() > 3 ? text.find("\r\n\r\n") : std::string_view::npos;
  const HeadFraming framing = ReadFraming(text.substr(0, blank));
  request.framing = framing.framing;
  if (blank != std::string_view::npos) {
    std::string_view body = text.substr(blank + 4);
    // substr stops at the end of the text: 9 announced with 2 bytes present gives those 2.
    if (framing.length) body = body.substr(0, *framing.length);
    request.body = std::string(body);
  }
  return request;
}

bool IsHttpRequestComplete(std::string_view text) {
  const size_t blank = text.find("\r\n\r\n");
  if (blank == std::string_view::npos) return false;
  const HeadFraming framing = ReadFraming(text.substr(0, blank));
  if (framing.framing != HttpFraming::kPlain) return true;
  // The blank line was found, so blank + 4 is at most the text size and the subtraction cannot
  // wrap. With length 5 and "{}" received, 2 >= 5 is false and more must be read.
  return text.size() - (blank + 4) >= framing.length.value_or(0);
}

std::optional<HttpResponse> FramingRefusal(HttpFraming framing) {
  switch (framing) {
    case HttpFraming::kPlain:
      return std::nullopt;
    case HttpFraming::kTransferCoding:
      return MakeJsonResponse(501, std::string(kTransferCodingBody));
    case HttpFraming::kInvalidLength:
      return MakeJsonResponse(400, std::string(kInvalidLengthBody));
  }
  return std::nullopt;
}

HttpResponse MakeJsonResponse(int32_t status, std::string body) {
  return HttpResponse{status, "application/json", std::move(body)};
}

std::string WriteHttpResponseHead(const HttpResponse& response) {
  // A status not listed here goes out with the reason "OK", so a new error status needs its own
  // entry.
  const char* reason = response.status == 404   ? "Not Found"
                       : response.status == 422 ? "Unprocessable Entity"
                       : response.status == 400 ? "Bad Request"
                       : response.status == 501 ? "Not Implemented"
                                                : "OK";
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason + "\r\n";
  out += "Content-Type: " + response.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

std::string WriteHttpResponse(const HttpResponse& response) {
  return WriteHttpResponseHead(response) + response.body;
}

}  // namespace tessicore::http
