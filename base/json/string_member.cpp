/*
 * Looks the key up as a string and trims what it finds, leaving the object untouched.
 */
#include "base/json/string_member.h"

#include "base/text.h"

namespace base::json {

std::string TrimmedString(const Object& o, std::string_view key) {
  const std::string* s = o.FindString(key);
  return s ? TrimSpace(*s) : std::string();
}

}  // namespace base::json
