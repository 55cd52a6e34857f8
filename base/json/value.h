// The in-memory JSON value of the adapter: null, bool, number, string, array, object.
// Numbers keep their literal text beside their value; objects keep member order; an
// absent member (Find returns nullptr), a null and an empty array/object stay distinct.
//   base::json::Object o;
//   o.Set("n", 1.5); o.Set("tags", base::json::Array{"a", "b"});
//   if (const auto* v = o.Find("n"); v && v->IsNumber()) v->AsNumber().AsDouble();
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base::json {

class Value;
struct Member;
using Array = std::vector<Value>;
namespace internal {
struct ValueAccess;  // the reader's way to build values in place
}

// A member name (and a number's literal): a string of its own kind, 16 bytes, that keeps
// up to 15 bytes in place. Member names are mostly short, and a read document holds one
// per member, so this is what keeps members small. Reads as a std::string_view.
class Key {
 public:
  Key() noexcept { SetInline(0); }
  Key(std::string_view s) { Assign(s.data(), s.size()); }
  Key(const char* s) : Key(std::string_view(s)) {}
  Key(const std::string& s) : Key(std::string_view(s)) {}
  Key(const Key& o) {
    if (o.IsHeap()) {
      Assign(o.data(), o.size());
    } else {
      std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    }
  }
  Key(Key&& o) noexcept {
    std::memcpy(bytes_, o.bytes_, sizeof bytes_);
    o.SetInline(0);
  }
  Key& operator=(const Key& o) {
    if (this != &o) *this = Key(o);
    return *this;
  }
  Key& operator=(Key&& o) noexcept {
    if (this != &o) {
      Release();
      std::memcpy(bytes_, o.bytes_, sizeof bytes_);
      o.SetInline(0);
    }
    return *this;
  }
  ~Key() { Release(); }

  const char* data() const {
    if (!IsHeap()) return reinterpret_cast<const char*>(bytes_);
    const char* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  // Always followed by a NUL, as std::string's is.
  const char* c_str() const { return data(); }
  size_t size() const {
    if (!IsHeap()) return kInline - bytes_[kInline];
    uint64_t n;
    std::memcpy(&n, bytes_ + 8, sizeof n);
    return static_cast<size_t>(n & ~kHeapBit);
  }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }
  // A copy, asked for where a name is kept as a std::string.
  explicit operator std::string() const { return std::string(view()); }
  std::string str() const { return std::string(view()); }

  // The reading half of std::string's interface.
  char operator[](size_t i) const { return data()[i]; }
  char front() const { return data()[0]; }
  char back() const { return data()[size() - 1]; }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size(); }
  bool starts_with(std::string_view s) const { return view().starts_with(s); }
  bool starts_with(char c) const { return view().starts_with(c); }
  bool ends_with(std::string_view s) const { return view().ends_with(s); }
  bool ends_with(char c) const { return view().ends_with(c); }
  bool contains(std::string_view s) const { return view().find(s) != std::string_view::npos; }
  bool contains(char c) const { return view().find(c) != std::string_view::npos; }
  size_t find(std::string_view s, size_t pos = 0) const { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const { return view().find(c, pos); }
  size_t rfind(std::string_view s, size_t pos = std::string_view::npos) const { return view().rfind(s, pos); }
  size_t rfind(char c, size_t pos = std::string_view::npos) const { return view().rfind(c, pos); }
  size_t find_first_of(std::string_view s, size_t pos = 0) const { return view().find_first_of(s, pos); }
  size_t find_first_not_of(std::string_view s, size_t pos = 0) const {
    return view().find_first_not_of(s, pos);
  }
  std::string substr(size_t pos = 0, size_t n = std::string_view::npos) const {
    return std::string(view().substr(pos, n));
  }
  int compare(std::string_view s) const { return view().compare(s); }
  static constexpr size_t npos = std::string_view::npos;

 private:
  friend struct internal::ValueAccess;
  struct Padded {};
  // n <= 15 with s[0, 16) readable (a name inside the text it was read from): one fixed
  // move, no branch on the length, which a reader could not predict from one name to
  // the next. The bytes past the name are not part of it.
  Key(const char* s, size_t n, Padded) {
    std::memcpy(bytes_, s, sizeof bytes_);
    SetInline(n);
  }

 public:
  friend bool operator==(const Key& a, const Key& b) { return a.view() == b.view(); }
  friend bool operator==(const Key& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Key& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const Key& a, const char* b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Key& a, const Key& b) { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const Key& a, std::string_view b) { return a.view() <=> b; }
  friend std::string operator+(std::string a, const Key& b) { return a.append(b.data(), b.size()); }
  friend std::string operator+(const Key& a, std::string_view b) { return std::string(a.view()).append(b); }

 private:
  // In place: the bytes, then (at bytes_[15]) 15 minus the size, so a 15-byte name ends
  // in its own NUL. On the heap: a pointer, then the size with its top bit set.
  static constexpr size_t kInline = 15;
  static constexpr uint64_t kHeapBit = uint64_t{1} << 63;

  bool IsHeap() const { return (bytes_[kInline] & 0x80) != 0; }
  void SetInline(size_t n) {
    bytes_[n] = 0;
    bytes_[kInline] = static_cast<unsigned char>(kInline - n);
  }
  void Assign(const char* s, size_t n) {
    if (n <= kInline) {
      CopyShort(s, n);
      SetInline(n);
      return;
    }
    char* p = static_cast<char*>(::operator new(n + 1));
    std::memcpy(p, s, n);
    p[n] = 0;
    const uint64_t size = uint64_t{n} | kHeapBit;
    std::memcpy(bytes_, &p, sizeof p);
    std::memcpy(bytes_ + 8, &size, sizeof size);
  }
  // Up to 15 bytes as two overlapping fixed-size moves: no call into memcpy for the
  // names and literals a document is mostly made of.
  void CopyShort(const char* s, size_t n) {
    if (n >= 8) {
      uint64_t head, tail;
      std::memcpy(&head, s, 8);
      std::memcpy(&tail, s + n - 8, 8);
      std::memcpy(bytes_, &head, 8);
      std::memcpy(bytes_ + n - 8, &tail, 8);
    } else if (n >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, s, 4);
      std::memcpy(&tail, s + n - 4, 4);
      std::memcpy(bytes_, &head, 4);
      std::memcpy(bytes_ + n - 4, &tail, 4);
    } else if (n > 0) {
      bytes_[0] = static_cast<unsigned char>(s[0]);
      bytes_[n / 2] = static_cast<unsigned char>(s[n / 2]);
      bytes_[n - 1] = static_cast<unsigned char>(s[n - 1]);
    }
  }
  void Release() {
    if (IsHeap()) ::operator delete(const_cast<char*>(data()));
  }

  alignas(8) unsigned char bytes_[16];
};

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

  Number() : text_(std::string_view("0", 1)) {}
  explicit Number(int64_t i);
  explicit Number(uint64_t u);
  explicit Number(double d);
  // A literal read from JSON text (must be valid JSON number syntax; the reader checks).
  static Number FromText(std::string literal);
  // A number kept as its text everywhere (checked when written).
  static Number Literal(std::string literal);

  Origin origin() const { return origin_; }
  // The literal text: as read, the decimal of an integer, or the shortest form of a double.
  std::string_view text() const { return text_.view(); }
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

  Key text_;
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
  Value& Set(Key key, Value value);
  // Appends without looking for an existing key; the caller knows the key is new.
  Value& AppendUnique(Key key, Value value);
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
  Value() noexcept { SetKind(Kind::kNull); }  // null
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept {
    u_.b = b;
    SetKind(Kind::kBool);
  }
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value(I i)
      : Value(std::is_signed_v<I> ? Number(static_cast<int64_t>(i)) : Number(static_cast<uint64_t>(i))) {}
  Value(double d) : Value(Number(d)) {}
  Value(Number n) noexcept { Emplace<Kind::kNumber>(u_.n, std::move(n)); }
  Value(std::string s) noexcept { Emplace<Kind::kString>(u_.s, std::move(s)); }
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(const Key& s) : Value(std::string(s.view())) {}
  Value(Array a) noexcept;
  Value(Object o) noexcept;
  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value() { Destroy(); }

  Kind kind() const { return static_cast<Kind>(meta_ >> kKindShift); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // Precondition: the value has that kind (a breach throws std::logic_error).
  bool AsBool() const { return Expect(Kind::kBool), u_.b; }
  const Number& AsNumber() const { return Expect(Kind::kNumber), u_.n; }
  const std::string& AsString() const { return Expect(Kind::kString), u_.s; }
  std::string& AsString() { return Expect(Kind::kString), u_.s; }
  const Array& AsArray() const { return Expect(Kind::kArray), u_.a; }
  Array& AsArray() { return Expect(Kind::kArray), u_.a; }
  const Object& AsObject() const { return Expect(Kind::kObject), u_.o; }
  Object& AsObject() { return Expect(Kind::kObject), u_.o; }

  // nullptr when the value has another kind.
  const std::string* IfString() const { return IsString() ? &u_.s : nullptr; }
  const Number* IfNumber() const { return IsNumber() ? &u_.n : nullptr; }
  const Array* IfArray() const { return IsArray() ? &u_.a : nullptr; }
  const Object* IfObject() const { return IsObject() ? &u_.o : nullptr; }
  Object* IfObject() { return IsObject() ? &u_.o : nullptr; }
  Array* IfArray() { return IsArray() ? &u_.a : nullptr; }

  // Deep equality; objects compare as maps (member order does not count).
  bool operator==(const Value& o) const;

  // Byte range of this value in the text it was read from (begin == end when built in
  // memory, and for a value of 512 MiB or more, whose length has no room here). Used for
  // raw JSON members, which keep their bytes as given.
  uint32_t source_begin() const { return src_begin_; }
  uint32_t source_end() const { return src_begin_ + (meta_ & kLengthMask); }
  void set_source(uint32_t begin, uint32_t end) {
    const uint32_t length = end - begin;
    if (end < begin || length > kLengthMask) {
      src_begin_ = 0;
      meta_ &= ~kLengthMask;
      return;
    }
    src_begin_ = begin;
    meta_ = (meta_ & ~kLengthMask) | length;
  }

 private:
  friend struct internal::ValueAccess;
  // The kind sits in the top bits of the word that holds the source length, which keeps a
  // value at 40 bytes: a document holds one per item and member.
  static constexpr unsigned kKindShift = 29;
  static constexpr uint32_t kLengthMask = (uint32_t{1} << kKindShift) - 1;

  union Payload {
    Payload() noexcept {}
    ~Payload() {}
    bool b;
    Number n;
    std::string s;
    Array a;
    Object o;
  };

  void SetKind(Kind k) { meta_ = (meta_ & kLengthMask) | (static_cast<uint32_t>(k) << kKindShift); }
  void Expect(Kind k) const {
    if (kind() != k) [[unlikely]]
      WrongKind(k);
  }
  [[noreturn]] void WrongKind(Kind wanted) const;
  template <Kind K, class T, class... A>
  void Emplace(T& slot, A&&... args) {
    ::new (static_cast<void*>(std::addressof(slot))) T(std::forward<A>(args)...);
    SetKind(K);
  }
  // Ends the payload's life; the kind is left to the caller. Scalars inline: most of a
  // document's values are, and its teardown walks them all.
  void Destroy() noexcept {
    switch (kind()) {
      case Kind::kNull:
      case Kind::kBool:
        return;
      case Kind::kNumber:
        u_.n.~Number();
        return;
      case Kind::kString:
        u_.s.~basic_string();
        return;
      case Kind::kArray:
      case Kind::kObject:
        DestroyContainer();
    }
  }
  void DestroyContainer() noexcept;
  // Constructs this (whose payload is dead) from o's payload, kind and source: a copy
  // from an lvalue, a move from an rvalue.
  template <class V>
  void ConstructFrom(V&& o);

  Payload u_;
  uint32_t src_begin_ = 0;
  uint32_t meta_ = 0;
};

struct Member {
  Key key;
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
inline Value::Value(Array a) noexcept { Emplace<Kind::kArray>(u_.a, std::move(a)); }
inline Value::Value(Object o) noexcept { Emplace<Kind::kObject>(u_.o, std::move(o)); }

}  // namespace base::json
