#include "veskcore/internal/adapter/core/route_paths.h"

#include <vector>

#include "base/url.h"

namespace veskcore::adapter {

bool IsCleanRequestPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t start = 1;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == "..") return false;
    // An empty segment is a doubled "/", except the one after a trailing "/" (or "/" alone).
    if (seg.empty() && slash != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p(path);
  if (p.front() != '/') p.insert(p.begin(), '/');
  std::vector<std::string_view> segments;
  std::string_view rest(p);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  for (auto seg : segments) out.append("/").append(seg);
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) {
      for (char k : std::string_view("-._~$&+,/:;=@")) keep = keep || c == static_cast<unsigned char>(k);
    }
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '&':
        out.append("&amp;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      case '"':
        out.append("&#34;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string QueryUnescape(std::string_view s) { return base::QueryUnescape(s); }

std::string QueryValue(std::string_view raw_query, std::string_view name) {
  return base::QueryParam(raw_query, name).value_or("");
}

}  // namespace veskcore::adapter
