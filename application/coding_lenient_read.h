// Lenient reads of the coding artifacts as parsed JSON: a member of another type than
// expected counts as empty (an empty list, an object without members, an empty string),
// and identifiers are compared trimmed. Shared by the link and consistency checks.
//   for (const auto& e : coding_read::ListOf(plan, "phases")) coding_read::Trimmed(coding_read::ObjectOf(e),
//   "id");
#pragma once

#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/text.h"

namespace application::coding_read {

inline const base::json::Object& EmptyObject() {
  static const base::json::Object empty;
  return empty;
}

inline const base::json::Array& ListOf(const base::json::Value* v) {
  static const base::json::Array empty;
  return v && v->IsArray() ? v->AsArray() : empty;
}
inline const base::json::Array& ListOf(const base::json::Object& o, std::string_view key) {
  return ListOf(o.Find(key));
}

inline const base::json::Object& ObjectOf(const base::json::Value& v) {
  return v.IsObject() ? v.AsObject() : EmptyObject();
}
inline const base::json::Object& ObjectOf(const base::json::Object& o, std::string_view key) {
  const base::json::Value* v = o.Find(key);
  return v ? ObjectOf(*v) : EmptyObject();
}

inline std::string_view StringOf(const base::json::Value& v) {
  return v.IsString() ? std::string_view(v.AsString()) : std::string_view();
}
inline std::string_view StringOf(const base::json::Object& o, std::string_view key) {
  const base::json::Value* v = o.Find(key);
  return v ? StringOf(*v) : std::string_view();
}

inline std::string TrimmedValue(const base::json::Value& v) { return base::TrimSpace(StringOf(v)); }
inline std::string Trimmed(const base::json::Object& o, std::string_view key) {
  return base::TrimSpace(StringOf(o, key));
}

}  // namespace application::coding_read
