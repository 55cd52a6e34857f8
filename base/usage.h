// A program's --help text: a head, then sections of settings (options or environment
// variables), each with its default and one line on what it does. The same names and
// defaults stand in the README's configuration tables.
//   static constexpr base::UsageEntry kVars[] = {{"TESSI_X", "unset", "what it does"}};
//   std::fputs(base::FormatUsage("Usage: prog [--help]", kOptions, kVars).c_str(), stdout);
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace base {

struct UsageEntry {
  std::string_view name;
  std::string_view fallback;  // as shown: a value, or a word such as "unset" or "off"
  std::string_view what;
};

struct UsageSection {
  std::string_view title;
  std::span<const UsageEntry> entries;
};

// "<head>\n", then per section "\n<title>:\n" and per entry "  <name>  <fallback>\n      <what>\n".
std::string FormatUsage(std::string_view head, std::span<const UsageSection> sections);
// The usual two sections, "Options" and "Environment".
std::string FormatUsage(std::string_view head, std::span<const UsageEntry> options,
                        std::span<const UsageEntry> environment);

}  // namespace base
