/*
 * Turns identifiers and paths from outside into names the runtime can use on disk, and hashes and
 * reads file contents. The name and path functions work on text alone: they neither look at the
 * disk nor resolve links. safeFileName rewrites a value, and isSafePathSegment accepts one only if
 * that rewriting would change nothing.
 */
#include "veskcore/internal/skillruntime/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text.h"

namespace veskcore::skillruntime {

// Lossy, so the result is no unique key: "a/b" and "a b" both give "a_b". "." and ".." pass
// through unchanged.
std::string safeFileName(std::string_view value) {
  const std::string trimmed = base::TrimSpace(value);
  if (trimmed.empty()) return "unknown";
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    const unsigned char c = static_cast<unsigned char>(trimmed[i]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
      out.push_back(keep ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One '_' per character: skip the continuation bytes of a well-formed sequence,
    // and count a stray byte as a character of its own.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    std::size_t n = 1;
    while (n < len && i + n < trimmed.size() && (static_cast<unsigned char>(trimmed[i + n]) & 0xC0) == 0x80)
      ++n;
    // A sequence cut short counts byte by byte: E8 A1 followed by 'x' gives "__x".
    if (n != len) n = 1;
    out.push_back('_');
    i += n;
  }
  return out;
}

// The empty value fails too, since safeFileName turns it into "unknown".
bool isSafePathSegment(std::string_view value) {
  return value != "." && value != ".." && safeFileName(value) == value;
}

bool isFolderNameAsIs(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set of refused characters.
  return !value.empty() && value.size() <= kMaxFolderNameBytes && value != "." && value != ".." &&
         value.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A leading ".." survives in a relative path: "a/../../b" gives "../b", but "/../b" gives "/b".
// Blank input gives "", while "a/.." gives ".".
std::string cleanRelativePath(std::string_view path) {
  std::string p = base::TrimSpace(path);
  if (p.empty()) return "";
  for (char& c : p)
    if (c == '\\') c = '/';
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(p);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

// Both slashes separate and trailing ones are dropped, so "x\demo.py/" gives "demo.py".
std::string entryBaseName(std::string_view entry) {
  std::size_t end = entry.size();
  while (end > 0 && (entry[end - 1] == '/' || entry[end - 1] == '\\')) --end;
  if (end == 0) return entry.empty() ? "." : "/";
  std::size_t begin = end;
  while (begin > 0 && entry[begin - 1] != '/' && entry[begin - 1] != '\\') --begin;
  return std::string(entry.substr(begin, end - begin));
}

std::string sha256HexBytes(std::string_view bytes) { return base::Sha256Hex(bytes); }

base::Result<std::string> readFileBytes(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of child processes started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail("open " + path.string(), base::Error::FromErrno(errno));
  auto out = base::ReadAll(fd);
  ::close(fd);
  if (!out) return base::Fail("read " + path.string(), out.error());
  return out;
}

}  // namespace veskcore::skillruntime
