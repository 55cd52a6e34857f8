// The adapter's own request handling on arbitrary input: the canonical-path cleaner and
// its quick check agree and are idempotent, escaping round-trips, query decoding never
// grows its input, and the route table answers every method, path and query without
// crashing (a redirect's Location is always clean and escaped).
//   input: method "\n" path "\n" raw query
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/server.h"
#include "veskcore/internal/adapter/core/adapter_fuzz_testing.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/route_paths.h"
#include "veskcore/internal/adapter/core/server.h"

namespace {

namespace adapter = veskcore::adapter;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict percent-decoding of what EscapePath writes (upper-case hex, "+" kept).
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0) std::abort();
    out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
    i += 2;
  }
  return out;
}

void CheckPath(std::string_view path) {
  const std::string clean = adapter::CleanRequestPath(path);
  if (adapter::IsCleanRequestPath(path) != (clean == path)) std::abort();
  if (clean.empty() || clean.front() != '/') std::abort();
  if (!adapter::IsCleanRequestPath(clean) || adapter::CleanRequestPath(clean) != clean) std::abort();
  const std::string escaped = adapter::EscapePath(clean);
  for (unsigned char c : escaped) {
    if (c <= 0x20 || c >= 0x7f || c == '?' || c == '#' || c == '"' || c == '<' || c == '>') std::abort();
  }
  if (PercentDecode(escaped) != clean) std::abort();
  for (char c : adapter::HTMLEscape(path)) {
    if (c == '<' || c == '>' || c == '"' || c == '\'') std::abort();
  }
}

const base::http::Handler& RouteTable() {
  static const base::http::Handler handler = [] {
    adapter::Config cfg = adapter::LoadConfig([](std::string_view) { return std::nullopt; });
    cfg.RuntimeDir = "/nonexistent/tessiva-fuzz-runtime";
    cfg.Token = "fuzz-token";
    return adapter::NewServer(cfg)->ProcessHandler();  // the handler keeps the server
  }();
  return handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  const std::string_view method = adapter::testing::FuzzNextLine(query);
  const std::string_view path = adapter::testing::FuzzNextLine(query);

  CheckPath(path);
  if (adapter::QueryUnescape(query).size() > query.size()) std::abort();
  if (adapter::QueryValue(query, "id").size() > query.size()) std::abort();

  // Methods that never start a dispatch: the table's admission, redirects and the
  // read-only routes.
  if (method != "GET" && method != "HEAD" && method != "DELETE" && method != "OPTIONS") return 0;
  base::http::Request rq;
  rq.method = std::string(method);
  rq.path = std::string(path);
  rq.raw_path = rq.path;
  rq.raw_query = std::string(query);
  rq.target = rq.path + (query.empty() ? "" : "?" + rq.raw_query);
  if (query.starts_with("t")) rq.headers.Add("X-Vesk-Token", "fuzz-token");
  base::http::Response rs;
  RouteTable()(rq, rs);
  if (rs.status == 301) {
    const std::string location(rs.headers.Get("Location"));
    const std::string loc_path = location.substr(0, location.find('?'));
    if (PercentDecode(loc_path) != adapter::CleanRequestPath(path)) std::abort();
  } else if (rs.status == 0) {
    std::abort();
  }
  return 0;
}
