// Test support for the README's tests: the README's text, its lines and sections, and
// the small text helpers the tests share.
//   for (const std::string& line : ReadmeSection("## Adapter routes")) ...;
//   std::string script = Replaced(block, "127.0.0.1:19190", addr);
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"

namespace veskcore::programs::testing {

inline std::string Readme() {
  return base::ReadFile((std::filesystem::path(TESSIVA_SOURCE_DIR) / "README.md").string()).value_or("");
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The README's lines from the heading (an exact "## ..." line) to the next "## " heading.
inline std::vector<std::string> ReadmeSection(const std::string& heading) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& line : Lines(Readme())) {
    if (line.starts_with("## ")) in = line == heading;
    if (in) out.push_back(line);
  }
  return out;
}

// "`x`" -> "x"; anything else unchanged.
inline std::string Unquoted(std::string cell) {
  if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') return cell.substr(1, cell.size() - 2);
  return cell;
}

inline std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace veskcore::programs::testing
