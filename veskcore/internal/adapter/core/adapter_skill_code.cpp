/*
 * Narrows a view over a trimmed local copy, then copies the last segment out.
 */
#include "veskcore/internal/adapter/core/adapter_skill_code.h"

#include "base/text.h"

namespace veskcore::adapter {

std::string skillCodeFromAdapter(std::string_view adapter_ref) {
  std::string ref = base::TrimSpace(adapter_ref);
  std::string_view rest(ref);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return {};
  std::size_t slash = rest.rfind('/');
  if (slash != std::string_view::npos) rest.remove_prefix(slash + 1);
  // Trims again for blanks beside a slash: "skills/ clip_cut" gives "clip_cut", not " clip_cut".
  return base::TrimSpace(rest);
}

}  // namespace veskcore::adapter
