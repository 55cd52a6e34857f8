// What tells two values apart to the byte (not part of the API): the readers' tests and
// fuzz target compare the direct reader with the RapidJSON reader through it.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include "base/json/value.h"

namespace base::json::internal {

// Empty when the two values are the same in every respect, else where they differ.
inline std::string Difference(const Value& a, const Value& b, const std::string& path = "$") {
  if (a.kind() != b.kind()) return path + ": kind";
  if (a.source_begin() != b.source_begin() || a.source_end() != b.source_end())
    return path + ": source range";
  switch (a.kind()) {
    case Kind::kNull:
      return "";
    case Kind::kBool:
      return a.AsBool() == b.AsBool() ? "" : path + ": bool";
    case Kind::kNumber: {
      const Number &x = a.AsNumber(), &y = b.AsNumber();
      if (x.text() != y.text() || x.origin() != y.origin() ||
          std::bit_cast<uint64_t>(x.AsDouble()) != std::bit_cast<uint64_t>(y.AsDouble())) {
        return path + ": number " + std::string(x.text()) + " / " + std::string(y.text());
      }
      return "";
    }
    case Kind::kString:
      return a.AsString() == b.AsString() ? "" : path + ": string";
    case Kind::kArray: {
      if (a.AsArray().size() != b.AsArray().size()) return path + ": size";
      for (size_t i = 0; i < a.AsArray().size(); ++i) {
        if (auto d = Difference(a.AsArray()[i], b.AsArray()[i], path + "[" + std::to_string(i) + "]");
            !d.empty())
          return d;
      }
      return "";
    }
    case Kind::kObject: {
      const auto &x = a.AsObject().members(), &y = b.AsObject().members();
      if (x.size() != y.size()) return path + ": size";
      for (size_t i = 0; i < x.size(); ++i) {
        if (x[i].key != y[i].key) return path + ": key " + std::to_string(i);
        if (auto d = Difference(x[i].value, y[i].value, path + "." + x[i].key); !d.empty()) return d;
      }
      return "";
    }
  }
  return path + ": unknown";
}

}  // namespace base::json::internal
