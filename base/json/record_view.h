// Writing a record's form without copying it: the form of a record less one of its
// fields, or with one written from a value held elsewhere, and a field that writes a
// value held elsewhere. For digests and files over a request's large parts (a
// dispatch's arguments, a run's result), which a copy would hold a second time.
//   auto bytes = base::json::EncodeWithout(dispatch, "idempotency_key");
//   st = base::json::EncodeReplacingTo(out, dispatch, "arguments", Borrowed<Object>{&moved});
//   struct Out { std::string key; base::json::Borrowed<ToolResult> result; ... };
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/json/record.h"

namespace base::json {

// Record form of v as a copy of it whose field `name` were empty: the field is left
// out. The field must be one of kOmitEmpty (else, or when no field has that name,
// kUnknownMember), so the bytes are exactly those of the emptied copy.
template <class T>
requires JsonRecord<T>
[[nodiscard]] Result<std::string> EncodeWithout(const T& v, std::string_view name) {
  static constexpr auto def = T::JsonFields();
  constexpr size_t kN = std::remove_cvref_t<decltype(def)>::kSize;
  static constexpr auto names =
      def.Apply([](const auto&... f) { return std::array<std::string_view, kN>{f.name...}; });
  static constexpr auto omits =
      def.Apply([](const auto&... f) { return std::array<bool, kN>{((f.rules & kOmitEmpty) != 0)...}; });
  using FieldEncoder = Status (*)(std::string&, const T&, bool&);
  static constexpr auto encoders = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<FieldEncoder, kN>{&detail::EncodeFieldAt<T, I>...};
  }
  (std::make_index_sequence<kN>{});
  size_t skipped = kN;
  for (size_t i = 0; i < kN; ++i) {
    if (names[i] == name) skipped = i;
  }
  if (skipped == kN || !omits[skipped]) return Fail(std::string(kUnknownMember), Error(std::string(name)));
  std::string out;
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < kN; ++i) {
    if (i == skipped) continue;
    if (auto st = encoders[i](out, v, first); !st) return std::unexpected(st.error());
  }
  out.push_back('}');
  return out;
}

// Record form of v as a copy of it whose field `name` held what `value` writes (a
// Borrowed<M> of a value of the field's type, say), appended to out: for a record whose
// large member was taken over by another, written with it from where it went. The
// field's rules apply to `value`. kUnknownMember when no field has that name.
template <class T, class R>
requires JsonRecord<T>
[[nodiscard]] Status EncodeReplacingTo(std::string& out, const T& v, std::string_view name, const R& value) {
  static constexpr auto def = T::JsonFields();
  constexpr size_t kN = std::remove_cvref_t<decltype(def)>::kSize;
  static constexpr auto names =
      def.Apply([](const auto&... f) { return std::array<std::string_view, kN>{f.name...}; });
  static constexpr auto rules =
      def.Apply([](const auto&... f) { return std::array<unsigned, kN>{f.rules...}; });
  using FieldEncoder = Status (*)(std::string&, const T&, bool&);
  static constexpr auto encoders = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<FieldEncoder, kN>{&detail::EncodeFieldAt<T, I>...};
  }
  (std::make_index_sequence<kN>{});
  size_t replaced = kN;
  for (size_t i = 0; i < kN; ++i) {
    if (names[i] == name) replaced = i;
  }
  if (replaced == kN) return Fail(std::string(kUnknownMember), Error(std::string(name)));
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < kN; ++i) {
    if (i != replaced) {
      if (auto st = encoders[i](out, v, first); !st) return st;
      continue;
    }
    // As detail::EncodeField writes a field, with value's codec.
    const bool empty = (rules[i] & (kOmitEmpty | kNullWhenEmpty)) != 0 && Codec<R>::IsEmpty(value);
    if (empty && (rules[i] & kOmitEmpty)) continue;
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(names[i]);
    out.append("\":", 2);
    if (empty) {
      out.append("null", 4);
    } else if (auto st = Codec<R>::Encode(out, value); !st) {
      return st;
    }
  }
  out.push_back('}');
  return {};
}

// A field written as the value it points at, for a record built only to be written
// (never decoded) around a large member that lives elsewhere. The value must outlive
// the writing.
template <class T>
struct Borrowed {
  const T* value = nullptr;
};

template <class T>
struct Codec<Borrowed<T>> {
  static constexpr bool kContainer = false;
  static constexpr bool kReadsOnce = true;
  static bool IsEmpty(const Borrowed<T>& b) { return b.value == nullptr || Codec<T>::IsEmpty(*b.value); }
  static Status Encode(std::string& out, const Borrowed<T>& b) {
    if (b.value == nullptr) {
      out.append("null", 4);
      return {};
    }
    return Codec<T>::Encode(out, *b.value);
  }
};

}  // namespace base::json
