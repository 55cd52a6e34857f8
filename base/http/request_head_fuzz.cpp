// The server reading arbitrary request bytes, in process: the input is what one
// connection receives, read by the server's own reader request after request, each into
// a Request of its own as the event loop reads them (server_internal.h), under a small
// and a large set of limits (and stretched, to reach the bound of one field).
// Checked for each input:
// - the requests read do not depend on how the bytes were cut into reads;
// - each request is what it is when its bytes are read alone on a fresh connection
//   (nothing of the one before is left behind), and the requests' bytes follow one
//   another;
// - each request keeps the limits and the grammar: the head within max_header_bytes,
//   fields that are tokens and trimmed values, the path decoded from the raw path, the
//   body within its cap and as long as its Content-Length says, and the room its body
//   took bounded.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/server_internal.h"
#include "base/url.h"

namespace {

using base::http::Headers;
using base::http::Request;
using base::http::internal::ReadConnection;
using base::http::internal::ReadLimits;

constexpr std::size_t kKeptRoom = 64 * 1024;  // room any store may take, whatever it holds
constexpr std::size_t kFieldPartMax = 65535 - 2;

// What a handler sees of a request, without what differs from one connection to another.
struct Seen {
  std::string method, target, path, raw_path, raw_query;
  int version = 0;
  std::vector<Headers::Entry> headers;
  std::string body;
  bool body_too_large = false;
  bool operator==(const Seen&) const = default;
};

struct Read {
  std::vector<Seen> requests;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  int status = 0;
};

[[noreturn]] void Fail(const char* what, const Seen& rq) {
  std::fprintf(stderr, "%s: %s %s (%zu headers, %zu body bytes)\n", what, rq.method.c_str(),
               rq.target.c_str(), rq.headers.size(), rq.body.size());
  std::abort();
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::ranges::all_of(s, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

// The first Content-Length value when it is one plain number.
std::optional<std::uint64_t> DeclaredLength(const Headers& h) {
  if (!h.Has("Content-Length")) return std::nullopt;
  const std::string_view v = h.Get("Content-Length");
  std::uint64_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

// What every request read must hold, whatever the bytes were.
void Check(const Request& rq, const ReadLimits& limits) {
  Seen s{rq.method,  rq.target, rq.path, rq.raw_path,      rq.raw_query,
         rq.version, {},        rq.body, rq.body_too_large};
  if (rq.version != 10 && rq.version != 11) Fail("version", s);
  if (!IsToken(rq.method)) Fail("method not a token", s);
  if (rq.target.empty() || std::ranges::any_of(rq.target, [](char c) { return c == ' ' || IsControl(c); }))
    Fail("target", s);

  // The head as read is at least the request line, each field's name, colon, value and
  // line end, and the blank line; folded values and blanks around values only add to it.
  std::size_t head = rq.method.size() + rq.target.size() + 12 + 2;
  for (const auto& [name, value] : rq.headers) {
    if (!IsToken(name)) Fail("field name not a token", s);
    if (std::ranges::any_of(value, IsControl)) Fail("control byte in a field value", s);
    if (!value.empty() &&
        (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t'))
      Fail("field value not trimmed", s);
    if (name.size() > kFieldPartMax || value.size() > kFieldPartMax) Fail("field over 64 KiB", s);
    head += name.size() + value.size() + 3;
  }
  if (head > limits.max_header_bytes) Fail("head over max_header_bytes", s);

  if (rq.raw_path == "*") {
    if (rq.path != "*") Fail("asterisk form", s);
  } else {
    if (!rq.raw_path.starts_with('/')) Fail("raw path", s);
    if (rq.raw_path.find('%') == std::string::npos) {
      if (rq.path != rq.raw_path) Fail("path is not the raw path", s);
    } else if (auto decoded = base::PercentDecode(rq.raw_path); !decoded || *decoded != rq.path) {
      Fail("path is not the decoded raw path", s);
    }
  }
  if (rq.target.starts_with('/')) {
    const bool query = rq.target.find('?') != std::string::npos;
    if (rq.target != rq.raw_path + (query ? "?" + rq.raw_query : "")) Fail("origin form split", s);
  }

  const std::uint64_t cap = limits.max_body_bytes;
  if (rq.body.size() > cap) Fail("body over its cap", s);
  if (rq.body_too_large && limits.fixed_too_large && !rq.body.empty())
    Fail("body kept under a fixed answer", s);
  const bool chunked = rq.headers.Has("Transfer-Encoding");
  if (!chunked && !rq.headers.Has("Content-Length") && (!rq.body.empty() || rq.body_too_large))
    Fail("a body without framing", s);
  if (auto length = DeclaredLength(rq.headers);
      length && !chunked && !rq.body_too_large && rq.body.size() != *length)
    Fail("body not as long as its Content-Length", s);

  // A request takes at most kKeptRoom of room in each of its stores beyond twice what it
  // holds.
  const std::size_t entries = rq.headers.entries().capacity();
  if (entries > std::max(kKeptRoom / sizeof(Headers::Entry), 2 * rq.headers.size()))
    Fail("header list kept its room", s);
  if (rq.body.capacity() > std::max(kKeptRoom, 2 * rq.body.size()) + 32) Fail("body kept its room", s);
}

// A request's bytes are its head, up to the first blank line (no field value holds a
// CR), and then exactly the body its head frames: none without Content-Length or
// Transfer-Encoding, as many bytes as the length says, or chunks up to the last chunk and
// the trailer section. Each of the head's fields stands on a line of the head.
void CheckFraming(const Seen& rq, std::string_view span) {
  const std::size_t blank = span.find("\r\n\r\n");
  if (blank == std::string_view::npos) Fail("a request without the end of its head", rq);
  const std::size_t head_end = blank + 4;
  const std::size_t lines = static_cast<std::size_t>(std::ranges::count(span.substr(0, head_end), '\n'));
  if (rq.headers.size() + 2 > lines) Fail("more fields than the head has lines", rq);
  if (rq.body_too_large) return;
  Headers h;
  for (const auto& [name, value] : rq.headers) h.Add(name, value);
  const std::size_t body = span.size() - head_end;
  if (h.Has("Transfer-Encoding")) {
    if (body < 5 || !span.ends_with("\r\n\r\n")) Fail("a Transfer-Encoding without a chunked body", rq);
  } else if (!h.Has("Content-Length")) {
    if (body != 0) Fail("body bytes without framing", rq);
  } else if (auto length = DeclaredLength(h); length && body != *length) {
    Fail("body bytes other than the Content-Length", rq);
  }
}

Read ReadAll(std::string_view bytes, const ReadLimits& limits, std::span<const std::size_t> pieces) {
  Read out;
  out.status = ReadConnection(bytes, limits, pieces, [&](Request& rq, std::size_t begin, std::size_t end) {
    Check(rq, limits);
    out.requests.push_back(Seen{rq.method, rq.target, rq.path, rq.raw_path, rq.raw_query, rq.version,
                                rq.headers.entries(), rq.body, rq.body_too_large});
    out.spans.emplace_back(begin, end);
  });
  return out;
}

void Run(std::string_view bytes, const ReadLimits& limits, std::span<const std::size_t> pieces) {
  const Read whole = ReadAll(bytes, limits, {});
  std::size_t at = 0;
  for (std::size_t i = 0; i < whole.requests.size(); ++i) {
    const auto [begin, end] = whole.spans[i];
    if (begin != at || end <= begin || end > bytes.size())
      Fail("requests' bytes do not follow one another", whole.requests[i]);
    at = end;
    CheckFraming(whole.requests[i], bytes.substr(begin, end - begin));
    // Read alone, on a connection of its own, the request is the same.
    const Read alone = ReadAll(bytes.substr(begin, end - begin), limits, {});
    if (alone.requests.size() != 1 || alone.requests[0] != whole.requests[i])
      Fail("a request read after others differs from itself read alone", whole.requests[i]);
  }
  const Read cut = ReadAll(bytes, limits, pieces);
  if (cut.requests != whole.requests) {
    std::fprintf(stderr, "%zu requests read at once, %zu in pieces\n", whole.requests.size(),
                 cut.requests.size());
    Fail("the requests depend on how the bytes were cut",
         whole.requests.empty() ? cut.requests.at(0) : whole.requests[0]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The input is plain request bytes; how they are cut and which cap applies come from a
  // hash of them, so that the seeds stay real requests.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  const std::array<std::size_t, 4> pieces{1 + h % 7, 1 + (h >> 8) % 61, 1, 1 + (h >> 16) % 509};
  const std::array<std::size_t, 1> bytewise{1};
  const std::span<const std::size_t> cut =
      (h >> 32) % 4 == 0 ? std::span<const std::size_t>(bytewise) : std::span<const std::size_t>(pieces);
  Run(bytes, {.max_header_bytes = 1 << 20}, cut);
  // Inputs stay short, so the 64 KiB bound of one field is reached by stretching: each of
  // the first four 0x01 bytes (never valid in a head) becomes half that bound and a byte
  // more, so that two in one value take it over.
  if (bytes.find('\x01') != std::string_view::npos) {
    std::string stretched;
    int left = 4;
    for (char c : bytes) {
      if (c == '\x01' && left > 0) {
        --left;
        stretched.append(kFieldPartMax / 2 + 1, 'a');
      } else {
        stretched.push_back(c);
      }
    }
    Run(stretched, {.max_header_bytes = 1 << 20}, pieces);
  }
  Run(bytes,
      {.max_header_bytes = 256,
       .max_body_bytes = std::array<std::uint64_t, 4>{0, 5, 16, 100}[(h >> 40) % 4],
       .fixed_too_large = ((h >> 48) & 1) != 0},
      cut);
  return 0;
}
