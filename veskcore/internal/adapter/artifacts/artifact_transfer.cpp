/*
 * Chooses the local name of a download, the media type and operation key of an upload, and
 * rewrites the strings inside JSON values. A name from a response header is parsed, cut to its
 * last element and then confined to one directory; the reference and the media type serve as
 * fallbacks. The Transfer constructor clears old temporary files from the cache directory, and
 * Hydrate, Publish and Promote pass their calls on to the methods that do the work. A Transfer
 * keeps its own copy of the settings but only borrows the client and the locks.
 */
#include "veskcore/internal/adapter/artifacts/artifact_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/crypto.h"
#include "base/text.h"
#include "veskcore/internal/adapter/artifacts/artifact_media_types.h"
#include "veskcore/internal/adapter/artifacts/artifact_refs.h"
#include "veskcore/internal/adapter/core/stale_temp_files.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace fs = std::filesystem;

namespace {

// The value of one parameter of a header like Content-Disposition ("attachment;
// filename="a b.png""), unquoted; a filename* parameter (RFC 5987) wins over filename.
std::optional<std::string> DispositionFileName(std::string_view header) {
  std::optional<std::string> plain;
  std::optional<std::string> extended;
  // The part before the first ";" is the disposition type and is skipped. A header without ";"
  // never enters the loop and gives no name.
  std::size_t i = header.find(';');
  while (i != std::string_view::npos && i < header.size()) {
    ++i;
    std::size_t eq = header.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name = base::ToLowerASCII(base::TrimSpace(header.substr(i, eq - i)));
    std::size_t j = eq + 1;
    while (j < header.size() && header[j] == ' ') ++j;
    std::string value;
    if (j < header.size() && header[j] == '"') {
      ++j;
      while (j < header.size() && header[j] != '"') {
        // A backslash inside quotes stands for the byte after it, so C:\\tmp\\a.png in the header
        // becomes C:\tmp\a.png.
        if (header[j] == '\\' && j + 1 < header.size()) ++j;
        value += header[j++];
      }
      if (j >= header.size()) return std::nullopt;  // unterminated quote: the header does not parse
      // The search starts at the closing quote, so a ";" inside the quoted name does not end the
      // parameter.
      i = header.find(';', j);
    } else {
      std::size_t end = header.find(';', j);
      value =
          base::TrimSpace(header.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j));
      i = end;
    }
    if (name == "filename") plain = value;
    if (name == "filename*") {
      // charset'language'percent-encoded
      auto q1 = value.find('\'');
      // For UTF-8''%E5%9B%BE.png the quotes are at 5 and 6, and decoding starts at 7. Without both
      // quotes the parameter is ignored; i already points to the next one, so continue cannot loop
      // forever.
      auto q2 = q1 == std::string::npos ? std::string::npos : value.find('\'', q1 + 1);
      if (q2 == std::string::npos) continue;
      std::string decoded;
      bool ok = true;
      for (std::size_t k = q2 + 1; k < value.size(); ++k) {
        if (value[k] != '%') {
          decoded += value[k];
          continue;
        }
        // An escape needs two more bytes: in "a%4" the "%" is at 1 and 1 + 2 is not below the size
        // 3, so it fails. A bad escape drops only this parameter, and a plain filename can still
        // be used.
        auto hex = k + 2 < value.size() ? base::HexDecode(value.substr(k + 1, 2))
                                        : base::Result<std::string>(base::Fail("percent_escape_short"));
        if (!hex) {
          ok = false;
          break;
        }
        decoded += *hex;
        k += 2;
      }
      if (ok) extended = decoded;
    }
  }
  return extended ? extended : plain;
}

// The last element after either separator (names from Windows peers use "\").
std::string LastElement(std::string_view name) {
  while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  // Trailing separators are already gone, so "dir/sub/" gives "sub". A bare "/" keeps its one byte
  // and gives "", which the caller takes as no name.
  auto sep = name.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? name : name.substr(sep + 1));
}

}  // namespace

// Builds a new value and leaves the input untouched. The first rewrite that fails ends the walk at
// every level, and what was built so far is discarded.
base::Result<json::Value> transformArtifactValues(const base::Context& ctx, const json::Value& value,
                                                  const ArtifactRewrite& rewrite) {
  if (const json::Object* o = value.IfObject()) {
    json::Object out;
    out.reserve(o->size());
    for (const auto& m : *o) {
      auto v = transformArtifactValues(ctx, m.value, rewrite);
      if (!v) return v;
      out.AppendUnique(m.key, std::move(*v));
    }
    return json::Value(std::move(out));
  }
  if (const json::Array* a = value.IfArray()) {
    json::Array out;
    out.reserve(a->size());
    for (const auto& e : *a) {
      auto v = transformArtifactValues(ctx, e, rewrite);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
    return json::Value(std::move(out));
  }
  if (const std::string* s = value.IfString()) {
    auto r = rewrite(*s);
    if (!r) return base::Fail(r.error());
    return json::Value(std::move(*r));
  }
  // Numbers, booleans and null are returned as they are.
  return value;
}

std::string artifactUploadContentType(std::string_view path) {
  std::string base = artifactBaseName(path);
  auto dot = base.rfind('.');
  if (dot != std::string::npos) {
    // An extension the table does not know gives an empty type and falls through to the default
    // below.
    if (std::string type = mediaTypeForExtension(base.substr(dot)); !type.empty()) return type;
  }
  return "application/octet-stream";
}

// The directory is not part of the key: the same base name and bytes give the same key wherever
// the file lies, and renaming the file changes it. The content is hashed in pieces of up to 1 MiB,
// so a large file is never held in memory whole.
base::Result<std::string> serviceWorkerArtifactOperationKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(std::string(kErrArtifactFileUnreadable), errno));
  base::Sha256Hasher content;
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before any data came, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::Fail(base::Error::FromErrno(std::string(kErrArtifactFileUnreadable), err));
    }
    if (n == 0) break;
    content.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  std::string material = artifactBaseName(path);
  // The NUL separates the fields. A file name cannot contain one, so the end of the name and the
  // start of the type cannot shift into each other.
  material += '\0';
  material += artifactUploadContentType(path);
  material += '\0';
  material += content.Finish();
  return std::string(kServiceWorkerOperationKeyPrefix) + base::Sha256Hex(material);
}

base::Result<std::string> artifactResponseFileName(std::string_view ref, const base::http::Headers& headers) {
  if (auto name = DispositionFileName(headers.Get("Content-Disposition"))) {
    std::string last = LastElement(base::TrimSpace(*name));
    // An empty name or "." moves on to the reference. Any other name is final: ".." or one with a
    // NUL fails here and is not replaced by a fallback.
    if (!last.empty() && last != ".") return confinedFileName(last);
  }
  std::string last = artifactRefLastElement(ref);
  // Without an extension the element is passed over, so "x/clip" sent as image/jpeg becomes
  // "artifact.jpe" and not "clip".
  if (!last.empty() && last != "." && !artifactRefExtension(ref).empty()) return confinedFileName(last);
  if (auto exts = extensionsForMediaType(headers.Get("Content-Type")); !exts.empty())
    return "artifact" + exts.front();
  return std::string("artifact.bin");
}

namespace artifacts {

Transfer::Transfer(Config cfg, const base::http::Client& client, base::LockMap<>& locks,
                   TransferLimits limits)
    : cfg_(std::move(cfg)), client_(client), locks_(locks), limits_(limits) {
  // Downloads a killed process left half-written: only their unique temporary names
  // exist, never the final ones; old ones are removed, young ones may still be writing.
  std::error_code ec;
  // If the directory does not exist yet, ec is set and the range is empty, so a first start passes
  // without an error.
  for (const auto& e : fs::directory_iterator(cacheDir(), ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with('.') || !name.ends_with(".tmp") || !e.is_regular_file(ec)) continue;
    auto written = e.last_write_time(ec);
    // ec is tested first because a failed last_write_time returns the smallest time, which is no
    // real age.
    if (ec || fs::file_time_type::clock::now() - written < kStaleTempAge) continue;
    // A failed removal is ignored; the file stays until a later construction tries again.
    fs::remove(e.path(), ec);
  }
}

base::Result<HydratedInputs> Transfer::Hydrate(const base::Context& ctx, const std::string& tool_name,
                                               const json::Object& arguments) {
  return hydrateSkillArtifacts(ctx, tool_name, arguments);
}

base::Result<json::Object> Transfer::Publish(const base::Context& ctx, const json::Object& result,
                                             const ArtifactOrigins& origins) {
  return publishLocalArtifacts(ctx, result, origins);
}

base::Result<json::Object> Transfer::Promote(const base::Context& ctx, const json::Object& input) {
  return promoteDesktopArtifacts(ctx, input);
}

// With a blank RuntimeDir this is ".runtime/artifacts/transport-cache", relative to the working
// directory.
std::string Transfer::cacheDir() const { return artifactRuntimeDir(cfg_) + "/artifacts/transport-cache"; }

}  // namespace artifacts
}  // namespace veskcore::adapter
