// Record codecs: a record declares its JSON fields once, in written order, and gets the
// record-form encoder, strict and lenient decoders, canonical and indented forms.
//   struct ResultCallbackRef {
//     std::string protocol_version, method;
//     static constexpr auto JsonFields() {
//       namespace j = base::json;
//       using R = ResultCallbackRef;
//       return j::Fields(j::Field("protocol_version", &R::protocol_version),
//                        j::Field("method", &R::method, j::kOmitEmpty));
//     }
//   };
//   auto bytes = base::json::Encode(ref);                                 // Result<string>
//   auto back = base::json::Decode<ResultCallbackRef>(*bytes, {.members = base::json::Members::kStrict});
//
// The field kind follows the member's C++ type: std::string, bool, integers, double,
// base::Timestamp, Value (any JSON), Object (free-form map), RawJson, records with
// JsonFields(), std::vector / std::map<std::string, T> / std::array of those, and
// std::optional<T> for "absent" (written null, or left out with kOmitEmpty). A plain
// container is written [] / {} when empty; std::optional<container> and Nullable<container>
// tell absent (null) from empty. Specialise Codec<T> (or derive it from StringCodec) for
// other types.
#pragma once

#include <array>
#include <bitset>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/timestamp.h"

namespace base::json {

// Field rules, combined with |.
enum FieldRule : unsigned {
  kPlain = 0,
  // Left out when empty: "", 0, false, an absent optional, an empty list or map.
  // A record held by value and a Timestamp are never left out.
  kOmitEmpty = 1u << 0,
  // Strict and lenient decoding fail (kMemberRequired) when the member is missing.
  kRequired = 1u << 1,
  // A plain list or map written as null when empty (for records that never tell
  // absent from empty but whose peers write nil lists as null).
  kNullWhenEmpty = 1u << 2,
};

// kStrict: a member no field declares is an error (kUnknownMember), at any depth.
// kLenient: such members are skipped.
enum class Members : uint8_t { kLenient, kStrict };

// Decoding state: the member mode, the text being decoded (for raw members) and the
// path of the member being decoded, for error texts like "nodes[2].config".
class DecodeContext {
 public:
  explicit DecodeContext(Members members, std::string_view source = {})
      : members_(members), source_(source) {}
  bool strict() const { return members_ == Members::kStrict; }
  // Set by the decoders that own the value they decode: strings and free-form values are
  // then moved out of it instead of copied. Codecs of our own read each part of their
  // input once; around any other codec this is switched off (detail::DecodeWith).
  bool may_move() const { return may_move_; }
  void set_may_move(bool may_move) { may_move_ = may_move; }
  std::string_view source() const { return source_; }

  void PushKey(std::string_view key) { path_.push_back({key, 0, false}); }
  void PushIndex(size_t index) { path_.push_back({{}, index, true}); }
  void Pop() { path_.pop_back(); }
  std::string Path() const;

  // code with the cause "path" or "path: detail".
  Error Fail(std::string_view code, std::string_view detail = {}) const;
  // kTypeMismatch with "path: want <expected>, got <kind>".
  Error Mismatch(std::string_view expected, const Value& got) const;

 private:
  struct Segment {
    std::string_view key;
    size_t index;
    bool is_index;
  };
  Members members_;
  bool may_move_ = false;
  std::string_view source_;
  std::vector<Segment> path_;
};

// Codec<T> has: static Status Encode(std::string& out, const T&);
//               static Status Decode(const Value&, T&, DecodeContext&);
//               static bool IsEmpty(const T&);   static constexpr bool kContainer;
template <class T>
struct Codec;

template <class T, class M, class C = Codec<M>>
struct FieldDef {
  using Type = M;
  using FieldCodec = C;
  std::string_view name;
  M T::*member;
  unsigned rules;
};

// One field: JSON name (written verbatim; plain ASCII), member pointer, rules.
template <class T, class M>
constexpr FieldDef<T, M> Field(std::string_view name, M T::*member, unsigned rules = kPlain) {
  return {name, member, rules};
}
// One field with its own codec: j::FieldWith<StatusCodec>("status", &R::status).
template <class C, class T, class M>
constexpr FieldDef<T, M, C> FieldWith(std::string_view name, M T::*member, unsigned rules = kPlain) {
  return {name, member, rules};
}

namespace detail {
// The fields of a record as a flat aggregate, one base per field. Every unit that parses
// a record's JsonFields() instantiates this type, and std::tuple's constrained
// constructors made that the largest cost of compiling a header full of records.
template <size_t I, class F>
struct FieldSlot {
  F field;
};
template <class Seq, class... F>
struct FieldSlots;
template <size_t... I, class... F>
struct FieldSlots<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {};
}  // namespace detail

template <class... F>
struct RecordDef {
  static constexpr size_t kSize = sizeof...(F);
  detail::FieldSlots<std::index_sequence_for<F...>, F...> fields;
  bool case_insensitive = false;
  // Decoding tries an exact name match first, then one without regard to letter case.
  constexpr RecordDef CaseInsensitive() const {
    RecordDef r = *this;
    r.case_insensitive = true;
    return r;
  }
  // fn(field...) over every field in declared order.
  template <class Fn>
  constexpr decltype(auto) Apply(Fn&& fn) const {
    return ApplyAt(fn, std::index_sequence_for<F...>{});
  }

 private:
  template <class Fn, size_t... I>
  constexpr decltype(auto) ApplyAt(Fn& fn, std::index_sequence<I...>) const {
    return fn(static_cast<const detail::FieldSlot<I, F>&>(fields).field...);
  }
};

template <class... F>
constexpr RecordDef<F...> Fields(F... f) {
  return RecordDef<F...>{{{f}...}, false};
}

template <class T>
concept JsonRecord = requires {
  T::JsonFields();
};

namespace detail {
bool EqualFoldKey(std::string_view a, std::string_view b);

// Codecs of this header mark themselves with kReadsOnce.
template <class C>
concept ReadsOnce = requires {
  C::kReadsOnce;
}
&&C::kReadsOnce;

// Decodes with codec C; a codec of elsewhere never sees a value it may move from.
template <class C, class M>
Status DecodeWith(const Value& in, M& out, DecodeContext& ctx) {
  if constexpr (ReadsOnce<C>) {
    return C::Decode(in, out, ctx);
  } else {
    const bool may_move = ctx.may_move();
    ctx.set_may_move(false);
    auto st = C::Decode(in, out, ctx);
    ctx.set_may_move(may_move);
    return st;
  }
}

// The value a decoder may take over: moved from when the context allows it.
template <class T>
T& Movable(const T& v) {
  return const_cast<T&>(v);
}

template <class Obj, class F>
Status EncodeField(std::string& out, const Obj& v, const F& f, bool& first) {
  using C = typename F::FieldCodec;
  const auto& m = v.*f.member;
  const bool empty = (f.rules & (kOmitEmpty | kNullWhenEmpty)) != 0 && C::IsEmpty(m);
  if (empty && (f.rules & kOmitEmpty)) return {};
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(f.name);
  out.append("\":", 2);
  if (empty) {
    out.append("null", 4);
    return {};
  }
  return C::Encode(out, m);
}

// The I-th field of record T's declaration.
template <size_t I, class F>
constexpr const F& FieldAt(const FieldSlot<I, F>& slot) {
  return slot.field;
}

// Encodes the I-th field of T, as DecodeFieldAt decodes it.
template <class T, size_t I>
Status EncodeFieldAt(std::string& out, const T& v, bool& first) {
  static constexpr auto def = T::JsonFields();
  return EncodeField(out, v, FieldAt<I>(def.fields), first);
}

// Decodes the I-th field of T: one small function a field, reached through a table, so
// that a record of many fields decodes through a loop rather than a chain of every
// field's decoder inlined into one body (which outgrew the instruction cache).
template <class T, size_t I>
Status DecodeFieldAt(const Value& in, T& v, DecodeContext& ctx) {
  static constexpr auto def = T::JsonFields();
  constexpr const auto& f = FieldAt<I>(def.fields);
  using F = std::remove_cvref_t<decltype(f)>;
  return DecodeWith<typename F::FieldCodec>(in, v.*f.member, ctx);
}
}  // namespace detail

// A record's codec compiled once: the record's header declares the entry points with
// BASE_JSON_RECORD_CODEC(T) beside the struct, and one .cpp of its module defines them
// with BASE_JSON_RECORD_CODEC_DEFINE(T). Every other unit calls them instead of
// instantiating (and optimising) the field machinery again. The tag keeps a derived
// record from being written through its base's entry points.
template <class T>
struct RecordTag {};

template <class T>
concept DeclaredRecord = requires(std::string& out, const T& v, const Value& in, T& o, DecodeContext& ctx) {
  { JsonEncodeRecord(out, v, RecordTag<T>{}) } -> std::same_as<Status>;
  { JsonDecodeRecord(in, o, ctx, RecordTag<T>{}) } -> std::same_as<Status>;
};

namespace detail {
// The field machinery behind a record's codec.
template <class T>
Status EncodeRecord(std::string& out, const T& v) {
  static constexpr auto def = T::JsonFields();
  constexpr size_t kN = std::remove_cvref_t<decltype(def)>::kSize;
  using FieldEncoder = Status (*)(std::string&, const T&, bool&);
  static constexpr auto encoders = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<FieldEncoder, kN>{&EncodeFieldAt<T, I>...};
  }
  (std::make_index_sequence<kN>{});
  out.push_back('{');
  bool first = true;
  for (const FieldEncoder encode : encoders) {
    if (auto st = encode(out, v, first); !st) return st;
  }
  out.push_back('}');
  return {};
}

template <class T>
Status DecodeRecord(const Value& in, T& v, DecodeContext& ctx) {
  static constexpr auto def = T::JsonFields();
  constexpr size_t kN = std::remove_cvref_t<decltype(def)>::kSize;
  if (in.IsNull()) return {};
  const Object* obj = in.IfObject();
  if (!obj) return std::unexpected(ctx.Mismatch("object", in));
  static constexpr auto names =
      def.Apply([](const auto&... f) { return std::array<std::string_view, kN>{f.name...}; });
  // Members mostly come in declared order: the search starts after the last match,
  // which finds the same field as long as no two fields share a name.
  static constexpr bool distinct = [] {
    for (size_t i = 0; i < kN; ++i) {
      for (size_t k = i + 1; k < kN; ++k) {
        if (names[i] == names[k]) return false;
      }
    }
    return true;
  }();
  using FieldDecoder = Status (*)(const Value&, T&, DecodeContext&);
  static constexpr auto decoders = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<FieldDecoder, kN>{&DecodeFieldAt<T, I>...};
  }
  (std::make_index_sequence<kN>{});
  static constexpr auto required =
      def.Apply([](const auto&... f) { return std::array<bool, kN>{((f.rules & kRequired) != 0)...}; });
  std::bitset<kN == 0 ? 1 : kN> seen;
  size_t next = 0;
  for (const Member& m : *obj) {
    Status st;
    size_t index = kN;
    ctx.PushKey(m.key);
    for (size_t k = 0; k < kN; ++k) {
      size_t i = distinct ? next + k : k;
      if (i >= kN) i -= kN;
      if (names[i] == m.key) {
        index = i;
        break;
      }
    }
    if (index == kN && def.case_insensitive) {
      for (size_t i = 0; i < kN; ++i) {
        if (EqualFoldKey(names[i], m.key)) {
          index = i;
          break;
        }
      }
    }
    const bool found = index < kN;
    if (found) {
      st = decoders[index](m.value, v, ctx);
      next = index + 1;
    }
    if (!found && ctx.strict()) st = std::unexpected(ctx.Fail(kUnknownMember));
    ctx.Pop();
    if (!st) return st;
    if (found) seen.set(index);
  }
  // The first required field in declared order that the text left out.
  for (size_t i = 0; i < kN; ++i) {
    if (!required[i] || seen.test(i)) continue;
    ctx.PushKey(names[i]);
    Status missing = std::unexpected(ctx.Fail(kMemberRequired));
    ctx.Pop();
    return missing;
  }
  return {};
}
}  // namespace detail

template <class T>
requires JsonRecord<T>
struct Codec<T> {
  static constexpr bool kContainer = false;
  static constexpr bool kReadsOnce = true;
  static bool IsEmpty(const T&) { return false; }

  static Status Encode(std::string& out, const T& v) {
    if constexpr (DeclaredRecord<T>) {
      return JsonEncodeRecord(out, v, RecordTag<T>{});
    } else {
      return detail::EncodeRecord(out, v);
    }
  }
  static Status Decode(const Value& in, T& v, DecodeContext& ctx) {
    if constexpr (DeclaredRecord<T>) {
      return JsonDecodeRecord(in, v, ctx, RecordTag<T>{});
    } else {
      return detail::DecodeRecord(in, v, ctx);
    }
  }
};

// --- codecs of the built-in kinds ---

template <>
struct Codec<std::string> {
  static constexpr bool kContainer = false;
  static constexpr bool kReadsOnce = true;
  static bool IsEmpty(const std::string& s) { return s.empty(); }
  static Status Encode(std::string& out, const std::string& s) {
    AppendString(out, s);
    return {};
  }
  static Status Decode(const Value& in, std::string& out, DecodeContext& ctx);
};

template <>
struct Codec<bool> {
  static constexpr bool kContainer = false;
  static constexpr bool kReadsOnce = true;
  static bool IsEmpty(bool b) { return !b; }
  static Status Encode(std::string& out, bool b) {
    out.append(b ? "true" : "false");
    return {};
  }
  static Status Decode(const Value& in, bool& out, DecodeContext& ctx);
};

namespace detail {
// Reads an integer member: a number without fraction or exponent, in [lo, hi].
Status DecodeSigned(const Value& in, int64_t& out, int64_t lo, int64_t hi, DecodeContext& ctx);
Status DecodeUnsigned(const Value& in, uint64_t& out, uint64_t hi, DecodeContext& ctx);
}  // namespace detail

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct Codec<I> {
  static constexpr bool kContainer = false;
  static constexpr bool kReadsOnce = true;
  static bool IsEmpty(I i) { return i == 0; }
  static Status Encode(std::string& out, I i) {
    if constexpr (std::is_signed_v<I>) {
      AppendInt(out, i);
    } else {
      AppendUint(out, i);
    }
    return {};
  }
  static Status Decode(const Value& in, I& out, DecodeContext& ctx) {
    if (in.IsNull()) return {};
    if constexpr (std::is_signed_v<I>) {
      int64_t v = 0;
      auto st =
          detail::DecodeSigned(in, v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), ctx);
      if (st) out = static_cast<I>(v);
      return st;
    } else {
      uint64_t v = 0;
      auto st = detail::DecodeUnsigned(in, v, std::numeric_limits<I>::max(), ctx);
      if (st) out = static_cast<I>(v);
      return st;
    }
  }
};

template <>
struct Codec<double> {
  static constexpr bool kContainer = false;
  static constexpr bool kReadsOnce = true;
  static bool IsEmpty(double d) { return d == 0; }
  static Status Encode(std::string& out, double d) { return AppendDouble(out, d); }
  static Status Decode(const Value& in, double& out, DecodeContext& ctx);
};

template <>
struct Codec<base::Timestamp> {
  static constexpr bool kContainer = false;
  static constexpr bool kReadsOnce = true;
  static bool IsEmpty(const base::Timestamp&) { return false; }  // a time is always written
  // RFC 3339 with up to nine fraction digits, in the time's own offset.
  static Status Encode(std::string& out, const base::Timestamp& t);
  static Status Decode(const Value& in, base::Timestamp& out, DecodeContext& ctx);
};

template <>
struct Codec<Value> {
  static constexpr bool kContainer = false;
  static constexpr bool kReadsOnce = true;
  static bool IsEmpty(const Value& v) { return v.IsNull(); }
  static Status Encode(std::string& out, const Value& v) { return AppendValue(out, v); }
  static Status Decode(const Value& in, Value& out, DecodeContext& ctx) {
    if (ctx.may_move()) {
      out = std::move(detail::Movable(in));
    } else {
      out = in;
    }
    return {};
  }
};

template <>
struct Codec<Object> {
  static constexpr bool kContainer = true;
  static constexpr bool kReadsOnce = true;
  static bool IsEmpty(const Object& o) { return o.empty(); }
  static Status Encode(std::string& out, const Object& o);
  static Status Decode(const Value& in, Object& out, DecodeContext& ctx);
};

template <>
struct Codec<RawJson> {
  static constexpr bool kContainer = false;
  static constexpr bool kReadsOnce = true;
  static bool IsEmpty(const RawJson& r) { return r.empty(); }
  static Status Encode(std::string& out, const RawJson& r) {
    if (r.empty()) {
      out.append("null", 4);
      return {};
    }
    return AppendRaw(out, r.text);
  }
  // Keeps the member's bytes as they stand in the decoded text.
  static Status Decode(const Value& in, RawJson& out, DecodeContext& ctx);
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr bool kContainer = true;
  static constexpr bool kReadsOnce = true;
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
  static Status Encode(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      if (auto st = Codec<T>::Encode(out, v[i]); !st) return st;
    }
    out.push_back(']');
    return {};
  }
  static Status Decode(const Value& in, std::vector<T>& out, DecodeContext& ctx) {
    if (in.IsNull()) {
      out.clear();
      return {};
    }
    const Array* a = in.IfArray();
    if (!a) return std::unexpected(ctx.Mismatch("array", in));
    out.clear();
    out.resize(a->size());
    for (size_t i = 0; i < a->size(); ++i) {
      ctx.PushIndex(i);
      auto st = detail::DecodeWith<Codec<T>>((*a)[i], out[i], ctx);
      ctx.Pop();
      if (!st) return st;
    }
    return {};
  }
};

template <class T, size_t N>
struct Codec<std::array<T, N>> {
  static constexpr bool kContainer = false;
  static constexpr bool kReadsOnce = true;
  static bool IsEmpty(const std::array<T, N>&) { return N == 0; }
  static Status Encode(std::string& out, const std::array<T, N>& v) {
    out.push_back('[');
    for (size_t i = 0; i < N; ++i) {
      if (i) out.push_back(',');
      if (auto st = Codec<T>::Encode(out, v[i]); !st) return st;
    }
    out.push_back(']');
    return {};
  }
  // Extra items are ignored, missing ones keep their value.
  static Status Decode(const Value& in, std::array<T, N>& out, DecodeContext& ctx) {
    if (in.IsNull()) return {};
    const Array* a = in.IfArray();
    if (!a) return std::unexpected(ctx.Mismatch("array", in));
    for (size_t i = 0; i < N && i < a->size(); ++i) {
      ctx.PushIndex(i);
      auto st = detail::DecodeWith<Codec<T>>((*a)[i], out[i], ctx);
      ctx.Pop();
      if (!st) return st;
    }
    return {};
  }
};

// Typed maps: keys in ascending byte order (std::map's order for std::string).
template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr bool kContainer = true;
  static constexpr bool kReadsOnce = true;
  static bool IsEmpty(const std::map<std::string, T>& m) { return m.empty(); }
  static Status Encode(std::string& out, const std::map<std::string, T>& m) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, k);
      out.push_back(':');
      if (auto st = Codec<T>::Encode(out, v); !st) return st;
    }
    out.push_back('}');
    return {};
  }
  static Status Decode(const Value& in, std::map<std::string, T>& out, DecodeContext& ctx) {
    if (in.IsNull()) {
      out.clear();
      return {};
    }
    const Object* o = in.IfObject();
    if (!o) return std::unexpected(ctx.Mismatch("object", in));
    out.clear();
    for (const Member& m : *o) {
      ctx.PushKey(m.key);
      auto st = detail::DecodeWith<Codec<T>>(m.value, out[std::string(m.key)], ctx);
      ctx.Pop();
      if (!st) return st;
    }
    return {};
  }
};

// Absent: written null (or left out with kOmitEmpty); a JSON null reads as absent.
template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool kContainer = false;
  static constexpr bool kReadsOnce = true;
  static bool IsEmpty(const std::optional<T>& o) {
    if (!o) return true;
    if constexpr (Codec<T>::kContainer) return Codec<T>::IsEmpty(*o);
    return false;
  }
  static Status Encode(std::string& out, const std::optional<T>& o) {
    if (!o) {
      out.append("null", 4);
      return {};
    }
    return Codec<T>::Encode(out, *o);
  }
  static Status Decode(const Value& in, std::optional<T>& out, DecodeContext& ctx) {
    if (in.IsNull()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return detail::DecodeWith<Codec<T>>(in, *out, ctx);
  }
};

// A list, map or free-form object whose absence is part of its value, for unmarked
// fields that a peer writes null when absent and [] / {} when empty. It is absent until
// something is put in it, it is assigned a container, or it is read from a present
// non-null member; absent is written null (and left out with kOmitEmpty, as is empty),
// otherwise the container is written as is, [] / {} when empty. Everything else is the
// container itself, so code that fills or reads the field is unchanged (one filled in
// place and emptied again is absent: only assignment and reading mark it present).
//   base::json::Nullable<Object> evidence;        // written null
//   evidence = Object{};                          // written {}
//   evidence = {};                                // absent again
template <class C>
class Nullable : public C {
 public:
  using C::C;
  Nullable() = default;
  Nullable(const C& c) : C(c), assigned_(true) {}
  Nullable(C&& c) : C(std::move(c)), assigned_(true) {}
  // Present once assigned or read as a value, or whenever it holds something.
  bool present() const { return assigned_ || !this->empty(); }
  void set_present() { assigned_ = true; }
  void reset() {
    this->clear();
    assigned_ = false;
  }
  C& items() { return *this; }
  const C& items() const { return *this; }

 private:
  bool assigned_ = false;
};

template <class C>
struct Codec<Nullable<C>> {
  static constexpr bool kContainer = false;
  static constexpr bool kReadsOnce = true;
  static bool IsEmpty(const Nullable<C>& v) { return v.empty(); }
  static Status Encode(std::string& out, const Nullable<C>& v) {
    if (!v.present()) {
      out.append("null", 4);
      return {};
    }
    return Codec<C>::Encode(out, v.items());
  }
  static Status Decode(const Value& in, Nullable<C>& out, DecodeContext& ctx) {
    if (in.IsNull()) {
      out.reset();
      return {};
    }
    auto st = detail::DecodeWith<Codec<C>>(in, out.items(), ctx);
    out.set_present();
    return st;
  }
};

// A type written as a JSON string through two functions:
//   std::string ToText(const T&);  base::Result<T> FromText(std::string_view);
//   template <> struct base::json::Codec<Level> : base::json::StringCodec<Level, LevelText, ParseLevel> {};
template <class T, auto ToText, auto FromText>
struct StringCodec {
  static constexpr bool kContainer = false;
  static constexpr bool kReadsOnce = true;
  static bool IsEmpty(const T& v) { return std::string_view(ToText(v)).empty(); }
  static Status Encode(std::string& out, const T& v) {
    AppendString(out, ToText(v));
    return {};
  }
  static Status Decode(const Value& in, T& out, DecodeContext& ctx) {
    if (in.IsNull()) return {};
    const std::string* s = in.IfString();
    if (!s) return std::unexpected(ctx.Mismatch("string", in));
    auto r = FromText(*s);
    if (!r) return std::unexpected(ctx.Fail(kTypeMismatch, r.error().text()));
    out = std::move(*r);
    return {};
  }
};

// --- entry points ---

struct DecodeOptions {
  Members members = Members::kLenient;
  ReadOptions read = {};
};

template <class T>
[[nodiscard]] Status EncodeTo(std::string& out, const T& v) {
  return Codec<T>::Encode(out, v);
}

// Record form.
template <class T>
[[nodiscard]] Result<std::string> Encode(const T& v) {
  std::string out;
  if (auto st = Codec<T>::Encode(out, v); !st) return std::unexpected(st.error());
  return out;
}

// Canonical form: the record form read back and written with every object sorted.
template <class T>
[[nodiscard]] Result<std::string> EncodeCanonical(const T& v) {
  auto bytes = Encode(v);
  if (!bytes) return bytes;
  return Canonicalize(*bytes);
}

// Two-space indented record form.
template <class T>
[[nodiscard]] Result<std::string> EncodeIndented(const T& v) {
  auto bytes = Encode(v);
  if (!bytes) return bytes;
  return Indent(*bytes);
}

// A record's own record form read back, every object marked to keep its order, so that
// writing the value gives those bytes again.
[[nodiscard]] Result<Value> ReadRecordForm(std::string_view bytes);

// The record as a generic value (its record form read back): written again by Write,
// alone or inside another value, it keeps the record's declared member order. Held in
// a record's free-form field it is sorted like any free-form object.
template <class T>
[[nodiscard]] Result<Value> ToValue(const T& v) {
  auto bytes = Encode(v);
  if (!bytes) return std::unexpected(bytes.error());
  return ReadRecordForm(*bytes);
}

// Fills out from JSON text; members the text does not carry keep their values.
template <class T>
[[nodiscard]] Status DecodeInto(std::string_view json, T& out, const DecodeOptions& options = {}) {
  auto value = Read(json, options.read);
  if (!value) return std::unexpected(value.error());
  DecodeContext ctx(options.members, json);
  ctx.set_may_move(true);  // the value is ours and read once
  return detail::DecodeWith<Codec<T>>(*value, out, ctx);
}

template <class T>
[[nodiscard]] Result<T> Decode(std::string_view json, const DecodeOptions& options = {}) {
  // Decoded in place and returned as the one named result, so a record of many fields
  // is not moved once more on its way out.
  Result<T> out(std::in_place);
  if (auto st = DecodeInto(json, *out, options); !st) out = std::unexpected(st.error());
  return out;
}

// Strict contract decoding: exactly one value (else kContractTrailingValue), unknown
// members at any depth, wrong types, fractions in integers and bad times are errors.
template <class T>
[[nodiscard]] Status DecodeStrictContract(std::string_view json, T& out) {
  DecodeOptions options;
  options.members = Members::kStrict;
  options.read.contract = true;
  return DecodeInto(json, out, options);
}

// Fills out from a value built in memory or read earlier (raw members are written back
// from the value, members in stored order).
template <class T>
[[nodiscard]] Status FromValue(const Value& value, T& out, Members members = Members::kLenient) {
  DecodeContext ctx(members);
  return Codec<T>::Decode(value, out, ctx);
}

// The same from a value the caller gives up: its strings and free-form members are moved
// into the record rather than copied.
template <class T>
[[nodiscard]] Status FromValue(Value&& value, T& out, Members members = Members::kLenient) {
  DecodeContext ctx(members);
  ctx.set_may_move(true);
  return detail::DecodeWith<Codec<T>>(value, out, ctx);
}

}  // namespace base::json

// Declares the codec entry points of record T, at namespace scope in T's namespace, right
// after the struct:   struct Job { ... };  BASE_JSON_RECORD_CODEC(Job);
#define BASE_JSON_RECORD_CODEC(T)                                                                        \
  ::base::Status JsonEncodeRecord(::std::string& out, const T& v, ::base::json::RecordTag<T>);           \
  ::base::Status JsonDecodeRecord(const ::base::json::Value& in, T& v, ::base::json::DecodeContext& ctx, \
                                  ::base::json::RecordTag<T>)

// Defines them, once, in a .cpp of the record's module, inside T's namespace.
#define BASE_JSON_RECORD_CODEC_DEFINE(T)                                                                 \
  ::base::Status JsonEncodeRecord(::std::string& out, const T& v, ::base::json::RecordTag<T>) {          \
    return ::base::json::detail::EncodeRecord(out, v);                                                   \
  }                                                                                                      \
  ::base::Status JsonDecodeRecord(const ::base::json::Value& in, T& v, ::base::json::DecodeContext& ctx, \
                                  ::base::json::RecordTag<T>) {                                          \
    return ::base::json::detail::DecodeRecord(in, v, ctx);                                               \
  }
