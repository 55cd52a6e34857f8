#include "base/usage.h"

namespace base {

std::string FormatUsage(std::string_view head, std::span<const UsageSection> sections) {
  constexpr std::size_t kNameColumn = 40;
  std::string out(head);
  out += '\n';
  for (const UsageSection& section : sections) {
    out += '\n';
    out += section.title;
    out += ":\n";
    for (const UsageEntry& e : section.entries) {
      out += "  ";
      out += e.name;
      out.append(e.name.size() + 2 < kNameColumn ? kNameColumn - e.name.size() - 2 : 2, ' ');
      out += e.fallback;
      out += "\n      ";
      out += e.what;
      out += '\n';
    }
  }
  return out;
}

std::string FormatUsage(std::string_view head, std::span<const UsageEntry> options,
                        std::span<const UsageEntry> environment) {
  const UsageSection sections[] = {{"Options", options}, {"Environment", environment}};
  return FormatUsage(head, sections);
}

}  // namespace base
