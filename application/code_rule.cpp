#include "application/code_rule.h"

#include <re2/re2.h>

#include "base/text.h"

namespace application {

bool validCode(std::string_view value) {
  // Compiled once; RE2 objects are safe to share read-only between threads.
  static const re2::RE2 kCodePattern("^[a-z][a-z0-9]*(?:[._-][a-z0-9]+)*$");
  return re2::RE2::FullMatch(base::TrimSpace(value), kCodePattern);
}

}  // namespace application
