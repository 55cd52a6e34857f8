/*
 * Turns paths into artifact references and takes references and paths apart, keeping no state
 * between calls. Most of it works on text alone; only the runtime root and the link check ask the
 * file system. The containment tests depend on an order: the root must come from
 * artifactRuntimeRoot, which ends it in a slash, and the path must have been through cleanPath.
 * The escaping functions share one set of unreserved characters and differ in what else they let
 * through.
 */
#include "veskcore/internal/adapter/artifacts/artifact_refs.h"

#include <cctype>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"

namespace veskcore::adapter {

namespace fs = std::filesystem;

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The byte must be unsigned, so that c >> 4 stays within 0 to 15 as an index. A slash, 0x2F,
// becomes "%2F".
void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The percent-decoded path of a URL "scheme://authority/path?query#fragment", or nullopt
// when the text does not parse: no scheme, a control byte, or a bad escape.
std::optional<std::string> UrlPath(std::string_view ref) {
  auto colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(ref[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  for (unsigned char c : ref) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = ref.substr(colon + 1);
  // The fragment is cut before the query, so a '?' after a '#' goes with the fragment. Both cuts
  // precede decoding, so an encoded "%3F" stays part of the path.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      out += rest[i];
      continue;
    }
    // An escape needs two hex digits after the percent sign, so "%4" at the end or "%zz" rejects
    // the whole text.
    if (i + 2 >= rest.size() || HexDigit(rest[i + 1]) < 0 || HexDigit(rest[i + 2]) < 0) return std::nullopt;
    // For "%41" this gives 4 * 16 + 1 = 65, the letter A.
    out += static_cast<char>(HexDigit(rest[i + 1]) * 16 + HexDigit(rest[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace

std::string artifactRefLastElement(std::string_view ref) {
  auto path = UrlPath(ref);
  if (!path) return {};
  auto slash = path->rfind('/');
  return base::TrimSpace(slash == std::string::npos ? *path : path->substr(slash + 1));
}

// The dot is included and the last one counts, so "a.tar.gz" gives ".gz". Case is kept.
std::string artifactRefExtension(std::string_view ref) {
  auto path = UrlPath(ref);
  if (!path) return {};
  auto slash = path->rfind('/');
  std::string last = slash == std::string::npos ? *path : path->substr(slash + 1);
  auto dot = last.rfind('.');
  return dot == std::string::npos ? std::string() : last.substr(dot);
}

// A space becomes '+', so a literal '+' must be written as "%2B" to stay distinct.
std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

// Unlike queryEscape, this writes a space as "%20" and keeps '+'. A slash is escaped, so the
// result stays a single path segment.
std::string pathSegmentEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

// Works on text only and does not follow links: "/rt//out/./b.txt" becomes "/rt/out/b.txt", and an
// empty path becomes ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    auto next = path.find('/', i);
    std::string_view part =
        path.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
    i = next == std::string_view::npos ? path.size() : next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the name before it. With none left, a rooted path drops it, so "/../a" is
      // "/a", while a relative path keeps it, so "../a" stays.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Backslashes count as separators too, and a path ending in a separator gives an empty name.
std::string artifactBaseName(std::string_view path) {
  auto sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::string artifactRuntimeDir(const Config& cfg) {
  std::string dir = base::TrimSpace(cfg.RuntimeDir);
  return dir.empty() ? std::string(kDefaultRuntimeDir) : dir;
}

base::Result<std::string> artifactRuntimeRoot(const Config& cfg) {
  std::error_code ec;
  fs::path abs = fs::absolute(artifactRuntimeDir(cfg), ec);
  if (ec) return base::Fail("runtime_dir_absolute_failed", base::Error(ec.message()));
  std::string root = cleanPath(abs.string());
  if (!root.ends_with('/')) root += '/';
  return root;
}

// The added slash lets the root directory itself match, and the slash ending root keeps a sibling
// out: "/rt2/a" does not start with "/rt/".
bool insideRuntimeRoot(std::string_view cleaned, std::string_view root) {
  return (std::string(cleaned) + "/").starts_with(root);
}

// The root is resolved as well, because it may itself be reached through a link. canonical needs
// an existing path, so a missing file counts as outside.
bool realPathInsideRoot(std::string_view cleaned, std::string_view root) {
  std::error_code ec;
  fs::path real = fs::canonical(fs::path(cleaned), ec);
  if (ec) return false;
  fs::path real_root = fs::canonical(fs::path(root), ec);
  if (ec) return false;
  std::string r = cleanPath(real_root.string());
  if (!r.ends_with('/')) r += '/';
  return insideRuntimeRoot(cleanPath(real.string()), r);
}

// The relative path is encoded with the URL alphabet and no padding, so its slashes cannot add
// segments to the reference.
std::string desktopRuntimeArtifactRef(std::string_view instance_code, std::string_view relative_path) {
  return std::string(kDesktopArtifactPrefix) + pathSegmentEscape(base::TrimSpace(instance_code)) +
         "/runtime/" + base::Base64Encode(relative_path, base::Base64::kRawURL);
}

// Accepts only a name that stays in the directory it is joined to: no separators of either kind,
// no dot names and no zero byte, which would cut the name short in a C call.
base::Result<std::string> confinedFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return base::Fail(kErrArtifactFileNameInvalid);
  }
  return std::string(name);
}

}  // namespace veskcore::adapter
