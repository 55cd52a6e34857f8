/*
 * Recognises and builds the "sha256:" references used for content hashes.
 */
#include "workflow/contenthash.h"

#include "base/text.h"

namespace workflow {

bool ValidSHA256Ref(std::string_view value) {
  const std::string trimmed = base::TrimSpace(value);
  // A view into trimmed, which must therefore outlive it.
  std::string_view v = trimmed;
  // The length, 7 + 64 = 71, is settled before the digits are read.
  if (v.size() != kContentHashPrefix.size() + 64 || !v.starts_with(kContentHashPrefix)) return false;
  for (char c : v.substr(kContentHashPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string ContentHashOfBytes(std::string_view bytes) {
  return std::string(kContentHashPrefix) + base::Sha256Hex(bytes);
}

}  // namespace workflow
