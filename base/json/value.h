// The in-memory JSON value of the adapter: null, bool, number, string, array, object.
// Numbers keep their literal text beside their value; objects keep member order; an
// absent member (Find returns nullptr), a null and an empty array/object stay distinct.
//   base::json::Object o;
//   o.Set("n", 1.5); o.Set("tags", base::json::Array{"a", "b"});
//   if (const auto* v = o.Find("n"); v && v->IsNumber()) v->AsNumber().AsDouble();
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace base::json {

class Value;
struct Member;
using Array = std::vector<Value>;
namespace internal {
struct ValueAccess;  // the reader's way to build values in place
}

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
std::string_view KindName(Kind k);  // "null", "boolean", "number", "string", "array", "object"

// A JSON number. How it is written depends on where it came from:
//   kText    read from JSON text: behaves as a 64-bit float in the record form (1.0 → 1),
//            its literal is kept for the canonical form;
//   kInt/kUint  an integer built in memory: plain decimal everywhere;
//   kDouble  a float built in memory: shortest round-trip form;
//   kLiteral a number carried as its JSON text: that text in every form.
class Number {
 public:
  enum class Origin : uint8_t { kText, kInt, kUint, kDouble, kLiteral };

  Number() : text_(1, '0') {}
  explicit Number(int64_t i);
  explicit Number(uint64_t u);
  explicit Number(double d);
  // A literal read from JSON text (must be valid JSON number syntax; the reader checks).
  static Number FromText(std::string literal);
  // A number kept as its text everywhere (checked when written).
  static Number Literal(std::string literal);

  Origin origin() const { return origin_; }
  // The literal text: as read, the decimal of an integer, or the shortest form of a double.
  const std::string& text() const { return text_; }
  // Worked out from the text on each call (a float built in memory reads back from its
  // shortest form exactly); the text is all a number keeps, which keeps values small.
  double AsDouble() const;
  // True when the literal has no fraction and no exponent (or the number is an integer).
  bool IsIntegerLiteral() const;
  // The integer readings, when the literal is an integer in range (or a double built in
  // memory holds an integral value in range).
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;

  // Same value: integers compare exactly, others by their double value.
  bool operator==(const Number& o) const;

 private:
  friend struct internal::ValueAccess;
  // A float built in memory that is not finite has no text; this says which it is.
  enum class NonFinite : uint8_t { kNone, kNan, kNegativeNan, kInfinity, kNegativeInfinity };

  std::string text_;
  Origin origin_ = Origin::kInt;
  NonFinite non_finite_ = NonFinite::kNone;
};

class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  // Special members are defined below, once Member is complete.
  Object();
  ~Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  Object(std::initializer_list<Member> members);
  // Takes members whose keys the caller knows to be distinct (readers, builders).
  static Object FromUniqueMembers(std::vector<Member> members);

  size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  const std::vector<Member>& members() const { return members_; }
  void reserve(size_t n);
  void clear();

  // nullptr when there is no member with exactly this key.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // Typed lookups: nullptr when absent or of another kind.
  const std::string* FindString(std::string_view key) const;
  const Object* FindObject(std::string_view key) const;
  const Array* FindArray(std::string_view key) const;
  const Number* FindNumber(std::string_view key) const;
  std::optional<bool> FindBool(std::string_view key) const;

  // Replaces the value of an existing member in place (it keeps its position) or
  // appends a new member. Returns the stored value.
  Value& Set(std::string key, Value value);
  // Appends without looking for an existing key; the caller knows the key is new.
  Value& AppendUnique(std::string key, Value value);
  // Finds the member or appends a null one.
  Value& operator[](std::string_view key);
  bool Erase(std::string_view key);

  // Same keys with equal values, in any order.
  bool operator==(const Object& o) const;

  // The record form writes a free-form object's keys in ascending byte order; Write gives
  // an object that keeps its order as its members stand. ToValue marks the objects it
  // reads back from a record's bytes, so a record carried in an answer built as a value
  // is written in its declared order (its free-form maps were sorted when the record was
  // encoded). Inside a record's fields every object is sorted, marked or not.
  bool keeps_order() const { return keeps_order_; }
  void set_keeps_order(bool keep) { keeps_order_ = keep; }

 private:
  friend struct internal::ValueAccess;
  std::vector<Member> members_;
  bool keeps_order_ = false;
};

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value(I i)
      : v_(std::is_signed_v<I> ? Number(static_cast<int64_t>(i)) : Number(static_cast<uint64_t>(i))) {}
  Value(double d) : v_(Number(d)) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a);
  Value(Object o);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // Precondition: the value has that kind.
  bool AsBool() const { return std::get<bool>(v_); }
  const Number& AsNumber() const { return std::get<Number>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  std::string& AsString() { return std::get<std::string>(v_); }
  const Array& AsArray() const { return std::get<Array>(v_); }
  Array& AsArray() { return std::get<Array>(v_); }
  const Object& AsObject() const { return std::get<Object>(v_); }
  Object& AsObject() { return std::get<Object>(v_); }

  // nullptr when the value has another kind.
  const std::string* IfString() const { return std::get_if<std::string>(&v_); }
  const Number* IfNumber() const { return std::get_if<Number>(&v_); }
  const Array* IfArray() const { return std::get_if<Array>(&v_); }
  const Object* IfObject() const { return std::get_if<Object>(&v_); }
  Object* IfObject() { return std::get_if<Object>(&v_); }
  Array* IfArray() { return std::get_if<Array>(&v_); }

  // Deep equality; objects compare as maps (member order does not count).
  bool operator==(const Value& o) const;

  // Byte range of this value in the text it was read from (begin == end when built in
  // memory). Used for raw JSON members, which keep their bytes as given.
  uint32_t source_begin() const { return src_begin_; }
  uint32_t source_end() const { return src_end_; }
  void set_source(uint32_t begin, uint32_t end) { src_begin_ = begin, src_end_ = end; }

 private:
  friend struct internal::ValueAccess;
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
  uint32_t src_begin_ = 0;
  uint32_t src_end_ = 0;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

// A raw JSON member: JSON text kept as given (Go's json.RawMessage). Empty means absent
// and is written as null. Written compacted with the HTML and line-separator escapes.
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawJson&) const = default;
};

// --- inline definitions needing the complete types ---
inline Object::Object() = default;
inline Object::~Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::Object(std::initializer_list<Member> members) {
  for (const auto& m : members) Set(m.key, m.value);
}
inline Object Object::FromUniqueMembers(std::vector<Member> members) {
  Object o;
  o.members_ = std::move(members);
  return o;
}
inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline void Object::reserve(size_t n) { members_.reserve(n); }
inline void Object::clear() { members_.clear(); }
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}

}  // namespace base::json
