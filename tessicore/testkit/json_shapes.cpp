#include "tessicore/testkit/json_shapes.h"

#include <cstdio>

namespace tessicore::testkit {

std::string JsonShape(std::string_view kind, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 64);
  if (kind == "empty objects" || kind == "empty arrays") {
    const char* unit = kind == "empty objects" ? "{}" : "[]";
    out += "[";
    out += unit;
    while (out.size() + 4 < bytes) (out += ",") += unit;
    return out + "]";
  }
  if (kind == "many small keys") {
    out += "{";
    for (std::size_t i = 0; out.size() + 16 < bytes; ++i) {
      char member[24];
      std::snprintf(member, sizeof member, "%s\"%zx\":0", i ? "," : "", i);
      out += member;
    }
    return out + "}";
  }
  if (kind == "long string") return "\"" + std::string(bytes - 2, 'a') + "\"";
  return std::string(bytes / 2, '[') + std::string(bytes / 2, ']');
}

}  // namespace tessicore::testkit
