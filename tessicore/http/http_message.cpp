#include "tessicore/http/http_message.h"

#include <sstream>

namespace tessicore::http {

HttpRequest ParseHttpRequest(std::string_view text) {
  HttpRequest request;
  std::string_view first_line = text;
  if (text.size() >= 2) {
    const size_t eol = text.find("\r\n");
    if (eol != std::string_view::npos) first_line = text.substr(0, eol);
  }
  std::istringstream words{std::string(first_line)};
  words >> request.method >> request.path;
  if (text.size() > 3) {
    const size_t blank = text.find("\r\n\r\n");
    if (blank != std::string_view::npos) request.body = std::string(text.substr(blank + 4));
  }
  return request;
}

namespace {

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

// The announced body length; 0 when absent or not a plain decimal number.
size_t ContentLength(std::string_view head) {
  size_t line_start = head.find("\r\n");
  while (line_start != std::string_view::npos) {
    line_start += 2;
    size_t line_end = head.find("\r\n", line_start);
    std::string_view line = head.substr(
        line_start, line_end == std::string_view::npos ? std::string_view::npos : line_end - line_start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsNoCase(line.substr(0, colon), "content-length")) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (value.empty() || value.size() > 9) return 0;
      size_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<size_t>(c - '0');
      }
      return n;
    }
    line_start = line_end;
  }
  return 0;
}

}  // namespace

bool IsHttpRequestComplete(std::string_view text) {
  const size_t blank = text.find("\r\n\r\n");
  if (blank == std::string_view::npos) return false;
  return text.size() - (blank + 4) >= ContentLength(text.substr(0, blank));
}

HttpResponse MakeJsonResponse(int32_t status, std::string body) {
  return HttpResponse{status, "application/json", std::move(body)};
}

std::string WriteHttpResponseHead(const HttpResponse& response) {
  const char* reason = response.status == 404   ? "Not Found"
                       : response.status == 422 ? "Unprocessable Entity"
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
