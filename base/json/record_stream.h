// Record forms of many megabytes without a second copy of them: a record's form handed
// out in pieces as it is written (for a digest over a dispatch's form, or the size of an
// answer, either of which would otherwise hold the form whole), and a text told to be
// exactly the record form of what it decodes to without reading it into values (so that
// a stored record can be given out as its own bytes).
//   base::Sha256Hasher h;
//   auto st = json::EncodeWithoutInPieces(d, "idempotency_key", [&](std::string_view p) {
//     h.Update(p);
//     return base::Ok();
//   });
//   auto fields = json::RecordFormFields<Stored>(text);
//   if (fields) Send((*fields)[json::FieldIndex<Stored>("result")]);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace base::json {

// The number of fields of record T.
template <class T>
inline constexpr size_t kFieldCount = std::remove_cvref_t<decltype(T::JsonFields())>::kSize;

// --- writing in pieces ---

// Takes the next bytes of a form; an error ends the writing with it.
using PieceWriter = std::function<Status(std::string_view)>;
inline constexpr size_t kPieceBytes = size_t{64} << 10;

// The bytes of a form as they are written, handed to a PieceWriter once they pass the
// piece size (at the end of a container's item or member), the rest at Flush. The writer
// must outlive the buffer.
class PieceBuffer {
 public:
  PieceBuffer(const PieceWriter& write, size_t piece);
  std::string& out() { return out_; }
  [[nodiscard]] Status Spill() { return out_.size() >= piece_ ? Flush() : Status(); }
  [[nodiscard]] Status Flush();
  // AppendValue's and AppendObject's bytes (objects sorted, kept order or not).
  [[nodiscard]] Status AppendValue(const Value& v);
  [[nodiscard]] Status AppendObject(const Object& o);

 private:
  const PieceWriter& write_;
  size_t piece_;
  std::string out_;
};

// AppendValue's bytes of v, handed to write in pieces of about `piece` bytes, in order.
[[nodiscard]] Status AppendValueInPieces(const Value& v, const PieceWriter& write,
                                         size_t piece = kPieceBytes);

namespace detail {

// Free-form fields are the ones whose values can be as large as a document.
template <class M>
inline constexpr bool kFreeFormField = std::is_same_v<M, Value> || std::is_same_v<M, Object>;
template <class M>
inline constexpr bool kFreeFormField<std::optional<M>> = kFreeFormField<M>;

inline Status AppendInPieces(PieceBuffer& buf, const Value& v) { return buf.AppendValue(v); }
inline Status AppendInPieces(PieceBuffer& buf, const Object& o) { return buf.AppendObject(o); }
template <class M>
Status AppendInPieces(PieceBuffer& buf, const std::optional<M>& o) {
  if (!o) {
    buf.out().append("null", 4);
    return {};
  }
  return AppendInPieces(buf, *o);
}

// The I-th field of T as EncodeFieldAt writes it; a free-form value in pieces.
template <class T, size_t I>
Status EncodeFieldInPieces(PieceBuffer& buf, const T& v, bool& first) {
  static constexpr auto def = T::JsonFields();
  constexpr const auto& f = FieldAt<I>(def.fields);
  using F = std::remove_cvref_t<decltype(f)>;
  using M = typename F::Type;
  if constexpr (kFreeFormField<M> && std::is_same_v<typename F::FieldCodec, Codec<M>>) {
    // As EncodeField writes a field.
    const M& m = v.*f.member;
    const bool empty = (f.rules & (kOmitEmpty | kNullWhenEmpty)) != 0 && Codec<M>::IsEmpty(m);
    if (empty && (f.rules & kOmitEmpty)) return {};
    std::string& out = buf.out();
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(f.name);
    out.append("\":", 2);
    if (empty) {
      out.append("null", 4);
    } else if (auto st = AppendInPieces(buf, m); !st) {
      return st;
    }
  } else if (auto st = EncodeFieldAt<T, I>(buf.out(), v, first); !st) {
    return st;
  }
  return buf.Spill();
}

// The record form of v less its field `skipped` (none when it is out of range), in pieces.
template <class T>
Status EncodeFieldsInPieces(const T& v, size_t skipped, const PieceWriter& write, size_t piece) {
  constexpr size_t kN = kFieldCount<T>;
  using FieldEncoder = Status (*)(PieceBuffer&, const T&, bool&);
  static constexpr auto encoders = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<FieldEncoder, kN>{&EncodeFieldInPieces<T, I>...};
  }
  (std::make_index_sequence<kN>{});
  PieceBuffer buf(write, piece);
  buf.out().push_back('{');
  bool first = true;
  for (size_t i = 0; i < kN; ++i) {
    if (i == skipped) continue;
    if (auto st = encoders[i](buf, v, first); !st) return st;
  }
  buf.out().push_back('}');
  return buf.Flush();
}

}  // namespace detail

// Encode(v)'s bytes handed to write in pieces of about `piece` bytes, in order: free-form
// fields are written in pieces, any other field whole. The same errors.
template <class T>
requires JsonRecord<T>
[[nodiscard]] Status EncodeInPieces(const T& v, const PieceWriter& write, size_t piece = kPieceBytes) {
  return detail::EncodeFieldsInPieces(v, kFieldCount<T>, write, piece);
}

// EncodeWithout(v, name)'s bytes the same way.
template <class T>
requires JsonRecord<T>
[[nodiscard]] Status EncodeWithoutInPieces(const T& v, std::string_view name, const PieceWriter& write,
                                           size_t piece = kPieceBytes) {
  static constexpr auto def = T::JsonFields();
  constexpr size_t kN = kFieldCount<T>;
  static constexpr auto names =
      def.Apply([](const auto&... f) { return std::array<std::string_view, kN>{f.name...}; });
  static constexpr auto omits =
      def.Apply([](const auto&... f) { return std::array<bool, kN>{((f.rules & kOmitEmpty) != 0)...}; });
  size_t skipped = kN;
  for (size_t i = 0; i < kN; ++i) {
    if (names[i] == name) skipped = i;
  }
  if (skipped == kN || !omits[skipped]) return Fail(std::string(kUnknownMember), Error(std::string(name)));
  return detail::EncodeFieldsInPieces(v, skipped, write, piece);
}

// --- telling a text to be a record's form ---

// The index of record T's field named `name` (kFieldCount<T> when none is).
template <class T>
constexpr size_t FieldIndex(std::string_view name) {
  constexpr auto def = T::JsonFields();
  const auto names =
      def.Apply([](const auto&... f) { return std::array<std::string_view, kFieldCount<T>>{f.name...}; });
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return kFieldCount<T>;
}

namespace detail {

// Reads text in the record form token by token (it has no white space), telling of each
// token whether it is exactly what the writer writes for the value the reader makes of it.
class FormScanner {
 public:
  FormScanner(std::string_view text, size_t max_depth) : text_(text), max_depth_(max_depth) {}
  std::string_view text() const { return text_; }
  size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ == text_.size(); }
  // A container at this depth is within the reader's depth limit.
  bool Nests(size_t depth) const { return max_depth_ == 0 || depth <= max_depth_; }
  // The byte c next, taken.
  bool Take(char c);
  // `"name":` next (`,"name":` unless first), taken; nothing is taken otherwise.
  bool TakeField(std::string_view name, bool first);
  // One scalar in its written form; `empty` tells whether it is its codec's empty value.
  bool String(bool& empty);
  bool Signed(int64_t lo, int64_t hi, bool& empty);
  bool Unsigned(uint64_t hi, bool& empty);
  bool Bool(bool& empty);
  bool Null();
  // A free-form value (`null` tells a JSON null) or object, written as AppendValue
  // writes what the reader reads from it; a container of it at `depth`.
  bool FreeValue(size_t depth, bool& null);
  bool FreeObject(size_t depth, bool& empty);

 private:
  // A string token in its written form; `decoded` is its text, in the input or in
  // `scratch`, whose use `in_scratch` tells.
  bool StringToken(std::string_view& decoded, std::string& scratch, bool& in_scratch);
  std::optional<std::string_view> IntegerLiteral();
  bool FreeNumber();
  bool FreeArray(size_t depth);
  bool Word(std::string_view word);

  std::string_view text_;
  size_t pos_ = 0;
  size_t max_depth_;
};

// How a field's value is checked, by its type: false for kinds the check does not know.
template <class M>
struct FormOf {
  static bool Scan(FormScanner&, size_t, bool&) { return false; }
};
template <>
struct FormOf<std::string> {
  static bool Scan(FormScanner& s, size_t, bool& empty) { return s.String(empty); }
};
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct FormOf<I> {
  static bool Scan(FormScanner& s, size_t, bool& empty) {
    if constexpr (std::is_signed_v<I>) {
      return s.Signed(std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), empty);
    } else {
      return s.Unsigned(std::numeric_limits<I>::max(), empty);
    }
  }
};
template <>
struct FormOf<bool> {
  static bool Scan(FormScanner& s, size_t, bool& empty) { return s.Bool(empty); }
};
template <>
struct FormOf<Object> {
  static bool Scan(FormScanner& s, size_t depth, bool& empty) { return s.FreeObject(depth, empty); }
};
template <>
struct FormOf<Value> {
  static bool Scan(FormScanner& s, size_t depth, bool& empty) { return s.FreeValue(depth, empty); }
};
template <class M>
struct FormOf<std::optional<M>> {
  // null reads as absent and is written so; a present value is its own (an empty
  // container is the optional's empty value too).
  static bool Scan(FormScanner& s, size_t depth, bool& empty) {
    if (s.Null()) {
      empty = true;
      return true;
    }
    bool inner = false;
    if (!FormOf<M>::Scan(s, depth, inner)) return false;
    empty = Codec<M>::kContainer && inner;
    return true;
  }
};
template <class T>
bool ScanRecordForm(FormScanner& s, size_t depth, std::string_view* fields);
template <class R>
requires JsonRecord<R>
struct FormOf<R> {
  // A record is never empty: it is always written.
  static bool Scan(FormScanner& s, size_t depth, bool& empty) {
    empty = false;
    return ScanRecordForm<R>(s, depth, nullptr);
  }
};

template <class T, size_t I>
bool ScanFieldAt(FormScanner& s, size_t depth, bool& empty) {
  static constexpr auto def = T::JsonFields();
  constexpr const auto& f = FieldAt<I>(def.fields);
  using F = std::remove_cvref_t<decltype(f)>;
  using M = typename F::Type;
  // A field with a codec of its own writes what the check cannot know.
  if constexpr (!std::is_same_v<typename F::FieldCodec, Codec<M>>) {
    return false;
  } else {
    return FormOf<M>::Scan(s, depth, empty);
  }
}

// A record decoded from nothing: what the fields a text leaves out read back as.
template <class T>
const T& RecordDefaults() {
  static const T defaults{};
  return defaults;
}

// Whether the I-th field of a record decoded from nothing is empty (so that leaving it
// out of the text is what the writer does with it).
template <class T, size_t I>
bool DefaultEmptyAt() {
  static constexpr auto def = T::JsonFields();
  constexpr const auto& f = FieldAt<I>(def.fields);
  using F = std::remove_cvref_t<decltype(f)>;
  return F::FieldCodec::IsEmpty(RecordDefaults<T>().*f.member);
}

// The record at s, a container at `depth`, in its own form: its fields in declared
// order, each present unless the writer leaves it out, none other. fields[i] (when
// given) gets the text of the i-th field's value.
template <class T>
bool ScanRecordForm(FormScanner& s, size_t depth, std::string_view* fields) {
  static constexpr auto def = T::JsonFields();
  constexpr size_t kN = kFieldCount<T>;
  static constexpr auto names =
      def.Apply([](const auto&... f) { return std::array<std::string_view, kN>{f.name...}; });
  static constexpr auto rules =
      def.Apply([](const auto&... f) { return std::array<unsigned, kN>{f.rules...}; });
  // Two fields of one name decode into the first of them.
  static constexpr bool distinct = [] {
    for (size_t i = 0; i < kN; ++i) {
      for (size_t k = i + 1; k < kN; ++k) {
        if (names[i] == names[k]) return false;
      }
    }
    return true;
  }();
  using FieldScan = bool (*)(FormScanner&, size_t, bool&);
  static constexpr auto scans = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<FieldScan, kN>{&ScanFieldAt<T, I>...};
  }
  (std::make_index_sequence<kN>{});
  using DefaultEmpty = bool (*)();
  static constexpr auto default_empty = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<DefaultEmpty, kN>{&DefaultEmptyAt<T, I>...};
  }
  (std::make_index_sequence<kN>{});
  if (!distinct || !s.Nests(depth) || !s.Take('{')) return false;
  bool first = true;
  for (size_t i = 0; i < kN; ++i) {
    const unsigned r = rules[i];
    // An empty list written null reads back as absent: not worth telling apart here.
    if (r & kNullWhenEmpty) return false;
    if (!s.TakeField(names[i], first)) {
      // Left out: right only where the writer leaves out an empty field, which reads
      // back as the field of a record decoded from nothing.
      if (!(r & kOmitEmpty) || (r & kRequired) || !default_empty[i]()) return false;
      continue;
    }
    const size_t begin = s.pos();
    bool empty = false;
    if (!scans[i](s, depth + 1, empty)) return false;
    if (empty && (r & kOmitEmpty)) return false;
    if (fields) fields[i] = s.text().substr(begin, s.pos() - begin);
    first = false;
  }
  return s.Take('}');
}

}  // namespace detail

// The text of each field's value when `text` is exactly the record form of the T it
// decodes to (Encode(*Decode<T>(text)) == text, lenient or strict, the reader's depth
// limit max_depth), told without building a value; nullopt otherwise. A field left out
// has an empty view. The check knows strings, integers, booleans, free-form values and
// objects, optionals of these and records of them; a field of another kind, or with a
// codec of its own, makes it nullopt, and the caller decodes as ever.
template <class T>
requires JsonRecord<T>
[[nodiscard]] std::optional<std::array<std::string_view, kFieldCount<T>>> RecordFormFields(
    std::string_view text, size_t max_depth = kDefaultMaxDepth) {
  std::array<std::string_view, kFieldCount<T>> fields{};
  detail::FormScanner s(text, max_depth);
  if (!detail::ScanRecordForm<T>(s, 1, fields.data()) || !s.AtEnd()) return std::nullopt;
  return fields;
}

}  // namespace base::json
