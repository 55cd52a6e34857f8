/*
 * Implements the parts of the value tree that are not inline: numbers kept as text and parsed on
 * demand, objects searched member by member, and a tagged union whose payload is built and ended
 * by hand. Copying, moving and assigning a Value all end in ConstructFrom, which needs a dead
 * payload, so assignment calls Destroy first. Equality comes in two forms: operator== compares
 * numbers by value, while EqualBy lets the caller supply the number test and bounds the depth.
 */
#include "base/json/value.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "base/json/compare.h"
#include "base/json/reader_internal.h"
#include "base/json/writer.h"
#include "base/thread_runner.h"

namespace base::json {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "unknown";
}

namespace {

// Short literals with few digits: the digits as an integer below 2^53 and a power of ten
// up to 22 are both exact doubles, so one multiplication or division rounds correctly.
std::optional<double> ParseShortDouble(std::string_view s) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  size_t i = 0;
  const bool negative = !s.empty() && s[0] == '-';
  i += negative;
  int64_t mantissa = 0;
  int digits = 0;
  int exp10 = 0;
  bool any = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, any = true) {
    mantissa = mantissa * 10 + (s[i] - '0');
    // Leading zeros are not counted, so 0.00012 has two digits. Stopping after 15 keeps the
    // mantissa below 10^15, which is under 2^53 and far from overflowing.
    if (mantissa != 0 && ++digits > 15) return std::nullopt;
  }
  if (!any) return std::nullopt;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      mantissa = mantissa * 10 + (s[i] - '0');
      if (mantissa != 0 && ++digits > 15) return std::nullopt;
      // Each fraction digit moves the power down by one: "1.50" becomes 150 with exp10 -2, and 150
      // / 100 gives 1.5.
      --exp10;
    }
  }
  if (i != s.size()) return std::nullopt;  // exponents take the general path
  // Zeros right after the point lower exp10 without counting as digits, so the digit limit alone
  // would not keep the index inside kPow10.
  if (exp10 < -22) return std::nullopt;
  const double m = static_cast<double>(mantissa);
  const double d = exp10 == 0 ? m : m / kPow10[-exp10];
  // The sign is applied to the double, not the integer, so "-0" yields negative zero.
  return negative ? -d : d;
}

double ParseDouble(std::string_view s) {
  // Only a shortcut: nullopt here is no error, it hands the literal to from_chars below.
  if (s.size() <= 40) {
    if (auto d = ParseShortDouble(s)) return *d;
  }
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // strtod gives the infinity of an overflow and the (sub)normal or zero of an underflow.
    return std::strtod(std::string(s).c_str(), nullptr);
  }
  // No number at the start of the text, as with an empty literal.
  if (ec != std::errc()) return std::numeric_limits<double>::quiet_NaN();
  return d;
}

bool HasFractionOrExponent(std::string_view s) { return s.find_first_of(".eE") != std::string_view::npos; }

}  // namespace

// Members are mostly read values: a number is its text and an origin, nothing more.
static_assert(sizeof(Key) == 16 && sizeof(Number) <= 24 && sizeof(Value) <= 40 && sizeof(Member) <= 56);

namespace {
// 24 bytes are enough: the longest results, such as -9223372036854775808, take 20 characters.
// to_chars writes no leading zeros or plus sign, so equal integers get equal text, which
// operator== relies on.
template <class I>
Key DecimalKey(I i) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  return Key(std::string_view(buf, static_cast<size_t>(end - buf)));
}
}  // namespace

Number::Number(int64_t i) : text_(DecimalKey(i)), origin_(Origin::kInt) {}
Number::Number(uint64_t u) : text_(DecimalKey(u)), origin_(Origin::kUint) {}
Number::Number(double d) : origin_(Origin::kDouble) {
  if (std::isfinite(d)) {
    std::string text;
    (void)AppendDouble(text, d);
    text_ = Key(text);
  } else if (std::isnan(d)) {
    // A comparison with zero is false for NaN, so its sign has to come from signbit. The text
    // stays empty for every non-finite value, and AsDouble goes by this field.
    non_finite_ = std::signbit(d) ? NonFinite::kNegativeNan : NonFinite::kNan;
  } else {
    non_finite_ = d < 0 ? NonFinite::kNegativeInfinity : NonFinite::kInfinity;
  }
}

Number Number::FromText(std::string literal) {
  Number n;
  n.text_ = Key(literal);
  n.origin_ = Origin::kText;
  return n;
}

// Swaps v's payload for a number in place. Destroy leaves the old kind standing, so SetKind has to
// follow once the new payload exists. The source range of v is kept, since SetKind changes just
// the kind bits.
void internal::ValueAccess::EmplaceNumber(Value& v, Key literal) {
  v.Destroy();
  Number& n = *::new (static_cast<void*>(&v.u_.n)) Number();
  n.text_ = std::move(literal);
  n.origin_ = Number::Origin::kText;
  v.SetKind(Kind::kNumber);
}

Number Number::Literal(std::string literal) {
  Number n = FromText(std::move(literal));
  n.origin_ = Origin::kLiteral;
  return n;
}

// Integers are parsed as integers and then converted, so above 2^53 the result is rounded:
// 9007199254740993 gives 9007199254740992. Finite doubles, read text and literals all end in
// ParseDouble.
double Number::AsDouble() const {
  switch (origin_) {
    case Origin::kInt: {
      int64_t i = 0;
      std::from_chars(text_.data(), text_.data() + text_.size(), i);
      return static_cast<double>(i);
    }
    case Origin::kUint: {
      uint64_t u = 0;
      std::from_chars(text_.data(), text_.data() + text_.size(), u);
      return static_cast<double>(u);
    }
    case Origin::kDouble:
      switch (non_finite_) {
        case NonFinite::kNone:
          break;
        case NonFinite::kNan:
          return std::numeric_limits<double>::quiet_NaN();
        case NonFinite::kNegativeNan:
          return -std::numeric_limits<double>::quiet_NaN();
        case NonFinite::kInfinity:
          return std::numeric_limits<double>::infinity();
        case NonFinite::kNegativeInfinity:
          return -std::numeric_limits<double>::infinity();
      }
      break;
    case Origin::kText:
    case Origin::kLiteral:
      break;
  }
  return ParseDouble(text_);
}

// The answer depends on the origin: a double goes by its value, read text and literals by their
// spelling. Number(1.0) is therefore an integer here, while "1.0" or "1e3" read from JSON is not.
bool Number::IsIntegerLiteral() const {
  if (origin_ == Origin::kInt || origin_ == Origin::kUint) return true;
  if (origin_ == Origin::kDouble) {
    const double d = AsDouble();
    return std::isfinite(d) && std::trunc(d) == d;
  }
  return !text_.empty() && !HasFractionOrExponent(text_);
}

std::optional<int64_t> Number::AsInt64() const {
  if (origin_ == Origin::kDouble) {
    const double d = AsDouble();
    // Both bounds, -2^63 and 2^63, are exact doubles. The upper one is excluded because 2^63 is
    // one more than int64_t holds, and converting an out-of-range double is undefined behavior.
    if (!IsIntegerLiteral() || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (!IsIntegerLiteral()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  // The whole text must be consumed and fit: 9223372036854775808 is out of range and gives
  // nullopt.
  if (ec != std::errc() || p != text_.data() + text_.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> Number::AsUint64() const {
  if (origin_ == Origin::kDouble) {
    const double d = AsDouble();
    if (!IsIntegerLiteral() || d < 0 || d >= 18446744073709551616.0) return std::nullopt;
    return static_cast<uint64_t>(d);
  }
  if (!IsIntegerLiteral() || (!text_.empty() && text_.front() == '-')) {
    // from_chars accepts no minus sign for an unsigned type, so negative zero is picked out by its
    // text; other negative literals have no unsigned reading.
    if (text_ == "-0") return uint64_t{0};
    return std::nullopt;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec != std::errc() || p != text_.data() + text_.size()) return std::nullopt;
  return v;
}

bool Number::operator==(const Number& o) const {
  const bool int_a = origin_ == Origin::kInt || origin_ == Origin::kUint;
  const bool int_b = o.origin_ == Origin::kInt || o.origin_ == Origin::kUint;
  // Both texts are canonical decimals, so comparing them is exact: 9007199254740993 and
  // 9007199254740992 differ here, though as doubles they would be equal. If either side is not an
  // integer origin, the double comparison below decides.
  if (int_a && int_b) return text_ == o.text_;
  return AsDouble() == o.AsDouble();
}

// A linear scan in member order, where the first match wins. The pointer leads into the member
// vector, so appending or erasing members can invalidate it.
const Value* Object::Find(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Object::Find(std::string_view key) {
  for (auto& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

const std::string* Object::FindString(std::string_view key) const {
  const Value* v = Find(key);
  return v ? v->IfString() : nullptr;
}
const Object* Object::FindObject(std::string_view key) const {
  const Value* v = Find(key);
  return v ? v->IfObject() : nullptr;
}
const Array* Object::FindArray(std::string_view key) const {
  const Value* v = Find(key);
  return v ? v->IfArray() : nullptr;
}
const Number* Object::FindNumber(std::string_view key) const {
  const Value* v = Find(key);
  return v ? v->IfNumber() : nullptr;
}
// An optional rather than a plain bool keeps a member that is false apart from one that is absent
// or of another kind.
std::optional<bool> Object::FindBool(std::string_view key) const {
  const Value* v = Find(key);
  if (!v || !v->IsBool()) return std::nullopt;
  return v->AsBool();
}

// The returned reference points into the member vector: use it before the next append or erase,
// which may move the members.
Value& Object::Set(Key key, Value value) {
  if (Value* v = Find(key)) {
    *v = std::move(value);
    return *v;
  }
  return AppendUnique(std::move(key), std::move(value));
}

// Passing a key that is already there leaves two members with it, and Find, Set and Erase would
// then reach just the first.
Value& Object::AppendUnique(Key key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value)});
  return members_.back().value;
}

// Even a read through this adds a null member when the key is absent; use Find to look without
// changing the object.
Value& Object::operator[](std::string_view key) {
  if (Value* v = Find(key)) return *v;
  return AppendUnique(Key(key), Value());
}

bool Object::Erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->key == key) {
      // The later members move down and keep their order. The iterator is invalid after this,
      // hence the immediate return.
      members_.erase(it);
      return true;
    }
  }
  return false;
}

// With distinct keys on both sides, equal sizes plus a match for each member here mean the key
// sets are the same, so no second pass from the other side is needed. The keeps_order mark is not
// compared.
bool Object::operator==(const Object& o) const {
  if (size() != o.size()) return false;
  for (const auto& m : members_) {
    const Value* v = o.Find(m.key);
    if (!v || !(*v == m.value)) return false;
  }
  return true;
}

// A logic error, thrown as std::get threw before: a server's guard around a handler turns
// it into one failed request instead of the end of the process.
void Value::WrongKind(Kind wanted) const {
  throw std::logic_error("base::json::Value: " + std::string(KindName(wanted)) + " asked of a " +
                         std::string(KindName(kind())));
}

// Called for arrays and objects only: the else branch takes whatever is not an array to be an
// object.
void Value::DestroyContainer() noexcept {
  // Letting a large document go is a long computation too.
  base::ComputePoint();
  if (kind() == Kind::kArray) {
    u_.a.~vector();
  } else {
    u_.o.~Object();
  }
}

// The source keeps its kind even when moved from, so its own destructor still ends the emptied
// payload; moving out of an array does not turn it into null.
template <class V>
void Value::ConstructFrom(V&& o) {
  switch (o.kind()) {
    case Kind::kNull:
      break;
    case Kind::kBool:
      u_.b = o.u_.b;
      break;
    case Kind::kNumber:
      ::new (static_cast<void*>(&u_.n)) Number(std::forward<V>(o).u_.n);
      break;
    case Kind::kString:
      ::new (static_cast<void*>(&u_.s)) std::string(std::forward<V>(o).u_.s);
      break;
    case Kind::kArray:
      // For a copy V deduces to an lvalue reference, so V&& is an rvalue reference only when
      // moving, and a move just hands over the vector's storage.
      if constexpr (!std::is_rvalue_reference_v<V&&>) base::ComputePoint();  // a copy of a large one is long
      ::new (static_cast<void*>(&u_.a)) Array(std::forward<V>(o).u_.a);
      break;
    case Kind::kObject:
      if constexpr (!std::is_rvalue_reference_v<V&&>) base::ComputePoint();
      ::new (static_cast<void*>(&u_.o)) Object(std::forward<V>(o).u_.o);
      break;
  }
  src_begin_ = o.src_begin_;
  // This word holds the kind together with the source length, so one assignment carries both.
  // During an assignment the old kind stands until this point.
  meta_ = o.meta_;
}

Value::Value(const Value& o) { ConstructFrom(o); }

Value::Value(Value&& o) noexcept { ConstructFrom(std::move(o)); }

Value& Value::operator=(const Value& o) {
  // The copy is complete before anything here changes, so if it throws, this value is still whole.
  // It also covers an o that lives inside this value.
  if (this != &o) *this = Value(o);
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this == &o) return *this;
  // o may live inside this (a value replaced by one of its own items): take it out
  // before this payload ends.
  Value taken(std::move(o));
  Destroy();
  ConstructFrom(std::move(taken));
  return *this;
}

// The source range is ignored, so a value read from text can equal one built in memory. Kinds must
// match first, which makes null differ from an empty array or object.
bool Value::operator==(const Value& o) const {
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return u_.b == o.u_.b;
    case Kind::kNumber:
      return u_.n == o.u_.n;
    case Kind::kString:
      return u_.s == o.u_.s;
    case Kind::kArray:
      return u_.a == o.u_.a;
    case Kind::kObject:
      return u_.o == o.u_.o;
  }
  return false;
}

namespace {

// Works like operator==, but with the caller's number test and a depth limit. Arrays and objects
// below max_depth count as unequal whatever they hold, even when both are empty; scalars are not
// checked for depth. With max_depth 1, [1] equals [1], but [[1]] does not equal [[1]], because the
// inner array is at depth 2.
bool EqualAt(const Value& a, const Value& b, SameNumber same_number, size_t depth, size_t max_depth) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Kind::kNumber:
      return same_number(a.AsNumber(), b.AsNumber());
    case Kind::kString:
      return a.AsString() == b.AsString();
    case Kind::kArray: {
      const auto& x = a.AsArray();
      const auto& y = b.AsArray();
      if (x.size() != y.size() || depth > max_depth) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!EqualAt(x[i], y[i], same_number, depth + 1, max_depth)) return false;
      }
      return true;
    }
    case Kind::kObject: {
      const auto& x = a.AsObject();
      const auto& y = b.AsObject();
      if (x.size() != y.size() || depth > max_depth) return false;
      for (const auto& m : x) {
        // Looked up by key, not position, so member order does not matter.
        const Value* other = y.Find(m.key);
        if (!other || !EqualAt(m.value, *other, same_number, depth + 1, max_depth)) return false;
      }
      return true;
    }
  }
  return false;
}

// Compares spelling, not value: 1.0 and 1 read from JSON differ, while an integer 1 built in
// memory matches a read "1".
bool SameLiteral(const Number& a, const Number& b) { return a.text() == b.text(); }

}  // namespace

// The outermost value is at depth 1, so max_depth is the number of nested array and object levels
// that can still compare equal; 0 admits scalars alone.
bool EqualBy(const Value& a, const Value& b, SameNumber same_number, size_t max_depth) {
  return EqualAt(a, b, same_number, 1, max_depth);
}

bool SameLiterally(const Value& a, const Value& b) { return EqualBy(a, b, SameLiteral); }

}  // namespace base::json
