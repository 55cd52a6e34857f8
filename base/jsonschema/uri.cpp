/*
 * Resolves references as plain text and walks JSON pointers through a parsed value. Resolve first
 * settles the references that need no path merging, then splits the base into scheme, authority
 * and path and sends the merged path through RemoveDotSegments. FollowPointer works apart from
 * that and undoes the escapes that EscapeToken writes. The functions share no state.
 */
#include "base/jsonschema/uri.h"

#include <cctype>
#include <vector>

namespace base::jsonschema::uri {
namespace {

// A character outside the scheme alphabet ends the scan before any later colon counts: "urn:x" has
// a scheme, "a/b:c" has none.
bool HasScheme(std::string_view u) {
  if (u.empty() || !std::isalpha(static_cast<unsigned char>(u[0]))) return false;
  for (size_t i = 1; i < u.size(); ++i) {
    char c = u[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

std::string RemoveDotSegments(std::string_view path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  // The leading slash is set aside so that it doesn't yield an empty first segment; it is put back
  // when the result is joined.
  std::string_view rest = path.substr(absolute ? 1 : 0);
  while (true) {
    size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::vector<std::string_view> out;
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    if (parts[i] == ".") {
      // A final dot segment leaves an empty one behind, which keeps the trailing slash: "/a/b/."
      // gives "/a/b/" and "/a/b/.." gives "/a/".
      if (last) out.emplace_back();
    } else if (parts[i] == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else {
      out.push_back(parts[i]);
    }
  }
  std::string r = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  return r;
}

}  // namespace

Split SplitFragment(std::string_view u) {
  auto hash = u.find('#');
  if (hash == std::string_view::npos) return {std::string(u), ""};
  return {std::string(u.substr(0, hash)), std::string(u.substr(hash + 1))};
}

std::optional<std::string> Resolve(std::string_view base, std::string_view ref) {
  if (HasScheme(ref)) return std::string(ref);
  std::string b = SplitFragment(base).uri;
  if (ref.empty()) return b;
  if (ref[0] == '#') return b + std::string(ref);
  if (b.empty()) return std::string(ref);
  auto colon = b.find(':');
  if (colon == std::string::npos) {
    // A relative base (no scheme): resolve by path only.
    if (ref[0] == '/') return RemoveDotSegments(ref);
    auto slash = b.rfind('/');
    return RemoveDotSegments((slash == std::string::npos ? "" : b.substr(0, slash + 1)) + std::string(ref));
  }
  std::string scheme = b.substr(0, colon + 1);
  std::string rest = b.substr(colon + 1);
  // Without an authority, as in "urn:x", there is no path to merge with. Empty and fragment-only
  // references were answered above, so they still work on such a base.
  if (rest.rfind("//", 0) != 0) return std::nullopt;
  if (ref.rfind("//", 0) == 0) return scheme + std::string(ref);
  auto path_start = rest.find('/', 2);
  std::string authority = rest.substr(0, path_start == std::string::npos ? rest.size() : path_start);
  std::string path = path_start == std::string::npos ? "" : rest.substr(path_start);
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  std::string merged;
  if (ref[0] == '/') {
    merged = std::string(ref);
  } else if (ref[0] == '?') {
    return scheme + authority + path + std::string(ref);
  } else {
    auto slash = path.rfind('/');
    merged = (slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1)) + std::string(ref);
  }
  // The query is cut off first so that dots inside it survive: "../c?p=../d" against the path
  // "/a/b/x" gives "/a/c?p=../d".
  auto qpos = merged.find('?');
  std::string query = qpos == std::string::npos ? "" : merged.substr(qpos);
  std::string p = qpos == std::string::npos ? merged : merged.substr(0, qpos);
  return scheme + authority + RemoveDotSegments(p) + query;
}

std::string EscapeToken(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

const base::json::Value* FollowPointer(const base::json::Value& root, std::string_view pointer) {
  const base::json::Value* cur = &root;
  if (pointer.empty()) return cur;
  if (pointer[0] != '/') return nullptr;
  size_t i = 1;
  while (true) {
    size_t end = pointer.find('/', i);
    std::string_view raw =
        pointer.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    // Unescaping comes after the split at slashes, so "/a~1b" is one token, the key "a/b". The
    // single pass turns "~01" into "~1", not "/".
    std::string tok;
    for (size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] != '~') {
        tok += raw[k];
      } else if (k + 1 < raw.size() && (raw[k + 1] == '0' || raw[k + 1] == '1')) {
        tok += raw[++k] == '0' ? '~' : '/';
      } else {
        return nullptr;
      }
    }
    if (const auto* o = cur->IfObject()) {
      cur = o->Find(tok);
      if (!cur) return nullptr;
    } else if (const auto* a = cur->IfArray()) {
      // Nine digits at most keep the index below 1000000000, so the sum can't overflow. "0" is an
      // index, while "01" names nothing.
      if (tok.empty() || tok.size() > 9 || (tok.size() > 1 && tok[0] == '0')) return nullptr;
      size_t idx = 0;
      for (char c : tok) {
        if (c < '0' || c > '9') return nullptr;
        idx = idx * 10 + static_cast<size_t>(c - '0');
      }
      if (idx >= a->size()) return nullptr;
      cur = &(*a)[idx];
    } else {
      return nullptr;
    }
    if (end == std::string_view::npos) return cur;
    i = end + 1;
  }
}

}  // namespace base::jsonschema::uri
