#include "veskcore/internal/adapter/idempotency.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"

namespace veskcore::adapter {

namespace fs = std::filesystem;

fs::path runtimeRoot(const Config& cfg) {
  std::string dir = base::TrimSpace(cfg.RuntimeDir);
  if (dir.empty()) dir = std::string(kDefaultRuntimeDir);
  return fs::path(dir);
}

std::string nowStamp() {
  auto text = base::RealClock().Now().UTC().FormatRFC3339Nano();
  return text ? *text : std::string();
}

std::string dispatchFingerprint(const tool::ToolDispatch& d) {
  tool::ToolDispatch copy = d;
  copy.idempotency_key.clear();
  auto bytes = base::json::Encode(copy);
  // An encoding failure is not reported: the digest is then taken over no bytes.
  return "sha256:" + base::Sha256Hex(bytes ? std::string_view(*bytes) : std::string_view());
}

fs::path idempotencyPath(const Config& cfg, std::string_view trimmed_key) {
  return runtimeRoot(cfg) / "data" / "idempotency" / (base::Sha256Hex(trimmed_key) + ".json");
}

std::optional<IdempotencyRecord> loadIdempotency(const Config& cfg, std::string_view trimmed_key) {
  std::ifstream in(idempotencyPath(cfg, trimmed_key), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto rec = base::json::Decode<IdempotencyRecord>(ss.str());
  if (!rec || rec->schema != kIdempotencySchema || rec->key != trimmed_key) return std::nullopt;
  return std::move(*rec);
}

void storeIdempotency(const Config& cfg, int64_t code, std::string_view message, const tool::ToolDispatch& d,
                      const tool::ToolResult& result) {
  std::string key = base::TrimSpace(d.idempotency_key);
  if (key.empty()) return;
  IdempotencyRecord rec{std::string(kIdempotencySchema), key, dispatchFingerprint(d), code, std::string(message),
                        result, nowStamp()};
  auto bytes = base::json::Encode(rec);
  if (!bytes) return;
  fs::path path = idempotencyPath(cfg, key);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return;
  // A unique temporary name per writer (two writers never share, and tear, one file),
  // then a plain rename: a record lost to a power cut only means the key runs again.
  std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX.tmp")).string();
  int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) return;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  bool ok = rest.empty() && ::close(fd) == 0;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace veskcore::adapter
