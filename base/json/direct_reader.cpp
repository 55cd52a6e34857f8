// The direct reader: a first pass counts each container's items, a second builds the
// Value in place at those sizes; no SAX events, no copies of strings through a parser
// stack, nothing moved once read. It declines whatever it is not sure of, and Read then
// asks the RapidJSON reader, which owns every error text; so this file only has to be
// right about input that reads.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json/reader_internal.h"
#include "base/json/utf8_internal.h"
#include "base/thread_runner.h"

namespace base::json::internal {
namespace {

// The first pass offers other work its turn (base::ComputePoint) once in this many 16-byte
// blocks and one: 64 KiB, some tens of microseconds.
constexpr unsigned kBlocksBetweenTurns = 4095;

// Bytes a string takes as they are: printable ASCII other than the quote and the backslash.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// The first byte from s on that is not a plain string byte (or end).
inline const char* SkipPlain(const char* s, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  while (end - s >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    // Signed: bytes from 0x80 on compare below 0x20 with the control bytes.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmplt_epi8(v, space));
    if (const int mask = _mm_movemask_epi8(special)) return s + __builtin_ctz(static_cast<unsigned>(mask));
    s += 16;
  }
#endif
  while (s != end && kPlainByte[static_cast<uint8_t>(*s)]) ++s;
  return s;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first byte from s on that is not a decimal digit (or end), eight bytes at a time:
// a number's length differs from one to the next, so a loop per byte ends on a branch
// the processor cannot predict.
inline const char* SkipDigits(const char* s, const char* end) {
  while (end - s >= 8) {
    uint64_t v;
    std::memcpy(&v, s, sizeof v);
    // A digit xor '0' is 0..9; adding 0x76 sets the top bit of every byte above 9 (a
    // byte from 0x80 on has it already). A carry only leaves a byte that is no digit,
    // and only the first such byte counts.
    const uint64_t x = v ^ 0x3030303030303030ull;
    const uint64_t stop = ((x + 0x7676767676767676ull) | x) & 0x8080808080808080ull;
    if (stop != 0) return s + (std::countr_zero(stop) >> 3);
    s += 8;
  }
  while (s != end && IsDigit(*s)) ++s;
  return s;
}

void AppendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Hash of a member name for the index of a large object.
inline uint64_t KeyHash(std::string_view k) {
  uint64_t h = 1469598103934665603ull;
  for (const char c : k) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return h;
}

// kLimited: with a value limit; without one nothing is charged at all.
template <bool kLimited>
class DirectReader {
 public:
  DirectReader(std::string_view text, size_t max_depth, size_t max_value_bytes)
      : text_(text),
        base_(text.data()),
        cur_(text.data()),
        end_(text.data() + text.size()),
        max_depth_(max_depth),
        limit_(max_value_bytes) {}

  // The first pass alone: what the places and containers of well-formed text weigh and
  // how many values it holds, or nothing when the pass declines (text that may not read,
  // the depth limit, a weight past the limit).
  std::optional<StructureWeight> Structure() {
    if (!CountItems()) return std::nullopt;
    size_t values = 1;  // the top one
    for (const uint32_t n : counts_) values += n;
    return StructureWeight{charge_, values};
  }

  std::optional<FirstValue> Run() {
    if (!CountItems()) return std::nullopt;
    // Kept under 1 KiB: a larger block makes malloc sweep its fast bins first, and most
    // documents are only a few levels deep (deeper ones grow the vector).
    frames_.reserve(std::min<size_t>(max_depth_, 8));
    SkipSpace();
    for (;;) {
      if (cur_ == end_) return std::nullopt;
      const char c = *cur_;
      if (c == '{' || c == '[') {
        if (!Open(c == '{')) return std::nullopt;
        SkipSpace();
        if (cur_ == end_) return std::nullopt;
        if (*cur_ != (c == '{' ? '}' : ']')) {
          if (c == '{' && !Key()) return std::nullopt;
          continue;
        }
        Close();
      } else if (!Scalar()) {
        return std::nullopt;
      }
      // After a value: the next member or item, or the end of one or more containers.
      for (;;) {
        if (frames_.empty()) return FirstValue{std::move(root_), static_cast<size_t>(cur_ - base_)};
        SkipSpace();
        if (cur_ == end_) return std::nullopt;
        const bool is_object = frames_.back().members != nullptr;
        if (*cur_ == ',') {
          ++cur_;
          SkipSpace();
          if (is_object && !Key()) return std::nullopt;
          break;
        }
        if (*cur_ != (is_object ? '}' : ']')) return std::nullopt;
        Close();
      }
    }
  }

 private:
  // An open array or object, built in place at the size the first pass counted, so
  // that nothing is moved once it is read.
  struct Frame {
    Value* value;
    Array* items;                  // arrays
    std::vector<Member>* members;  // objects
    Value* pending;                // objects: where the value of the last name goes
    uint32_t begin;
    uint64_t name_bits = 0;       // small objects: a filter of the names seen so far
    std::vector<uint32_t> index;  // large objects: member positions + 1 by name hash
  };

  uint32_t Offset(const char* p) const { return static_cast<uint32_t>(p - base_); }

  void SkipSpace() {
    while (cur_ != end_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\r' || *cur_ == '\t')) ++cur_;
  }

  // First pass: how many items each container holds, in the order they open, so that
  // the second pass allocates each container once, and what the value will weigh (the
  // charges of reader_internal.h), which stops the pass as soon as it passes the limit.
  // The counts are right for well-formed text; elsewhere they are only hints, as the
  // second pass checks everything.
  bool CountItems() {
    const char* s = base_;
    while (s != end_ && IsSpace(*s)) ++s;
    if constexpr (kLimited) {
      charge_ = kItemCharge;  // the value at the top
      if (charge_ > limit_) return Over();
    }
    if (s == end_ || (*s != '{' && *s != '[')) return true;  // a scalar: nothing to count
    open_.clear();
    counts_.reserve(64);
    bool in_string = false;
    const char* escaped = nullptr;  // the byte after a backslash
    for (unsigned blocks = 0; s < end_; s += 16) {
      if ((++blocks & kBlocksBetweenTurns) == 0) base::ComputePoint();
      const Masks m = BlockMasks(s);
      if (m.backslashes == 0 && escaped != s) {
        // No escapes: the bytes inside strings are those after an odd number of quotes.
        uint32_t inside = m.quotes;
        inside ^= inside << 1;
        inside ^= inside << 2;
        inside ^= inside << 4;
        inside ^= inside << 8;
        inside &= 0xFFFF;
        if (in_string) inside ^= 0xFFFF;
        in_string = (inside >> 15) & 1;
        const uint32_t brackets = (m.opens | m.closes) & ~inside;
        const uint32_t commas = m.commas & ~inside;
        if (brackets == 0) {
          if (commas) {
            if (open_.empty()) return false;
            // Few commas a block: clearing the lowest bit beats popcount's library call.
            uint32_t n = 0;
            for (uint32_t c = commas; c; c &= c - 1) ++n;
            counts_[open_.back() & kIndexMask] += n;
            if (!Charge(n * slot_)) return Over();
          }
          continue;
        }
        for (uint32_t bits = brackets | commas; bits; bits &= bits - 1) {
          const char* p = s + __builtin_ctz(bits);
          if (*p == ',') {
            if (open_.empty()) return false;
            ++counts_[open_.back() & kIndexMask];
            if (!Charge(slot_)) return Over();
          } else if (!Bracket(p)) {
            return false;
          } else if (open_.empty()) {
            return true;
          }
        }
        continue;
      }
      for (uint32_t bits = m.quotes | m.backslashes | m.commas | m.opens | m.closes; bits; bits &= bits - 1) {
        const char* p = s + __builtin_ctz(bits);
        if (p == escaped) continue;
        const char c = *p;
        if (in_string) {
          if (c == '"') {
            in_string = false;
          } else if (c == '\\') {
            escaped = p + 1;
          }
          continue;
        }
        if (c == '"') {
          in_string = true;
        } else if (c == ',') {
          if (open_.empty()) return false;
          ++counts_[open_.back() & kIndexMask];
          if (!Charge(slot_)) return Over();
        } else if (c != '\\') {
          if (!Bracket(p)) return false;
          if (open_.empty()) return true;
        }
      }
    }
    return false;
  }

  // An opening or closing bracket outside strings in the first pass; false on text that
  // does not read or once the value weighs more than the limit.
  bool Bracket(const char* p) {
    if (*p == '{' || *p == '[') {
      if (open_.size() + 1 > max_depth_ || counts_.size() > kIndexMask) return false;
      const bool is_object = *p == '{';
      const bool empty = NextNonSpace(p + 1) == (is_object ? '}' : ']');
      open_.push_back(static_cast<uint32_t>(counts_.size()) | (is_object ? kObjectBit : 0));
      counts_.push_back(empty ? 0 : 1);
      if constexpr (kLimited) {
        slot_ = is_object ? kMemberCharge : kItemCharge;
        return Charge(kContainerCharge + (empty ? 0 : slot_ + kBlockCharge)) || Over();
      }
      return true;
    }
    if (open_.empty()) return false;
    if constexpr (kLimited) {
      const bool was_object = (open_.back() & kObjectBit) != 0;
      const size_t count = counts_[open_.back() & kIndexMask];
      open_.pop_back();
      if (!open_.empty()) slot_ = (open_.back() & kObjectBit) ? kMemberCharge : kItemCharge;
      return Charge(was_object ? IndexCharge(count) : 0) || Over();
    }
    open_.pop_back();
    return true;
  }

  // Nothing more is counted once the value weighs more than the limit: the reader that
  // owns the error texts says so, unless an error comes first.
  static bool Over() { return false; }

  // Adds to what the value weighs; false once that passes the limit. The second pass adds
  // what the first cannot see: the blocks of long strings, names and literals, before each
  // is made.
  bool Charge(size_t bytes) {
    if constexpr (!kLimited) return true;
    charge_ += bytes;
    return charge_ <= limit_;
  }

  struct Masks {
    uint32_t quotes, backslashes, commas, opens, closes;
  };

  // Bit k of each mask set when s[k] is that byte (bytes past the end are none).
  Masks BlockMasks(const char* s) const {
    const size_t n = std::min<size_t>(16, static_cast<size_t>(end_ - s));
#if defined(__SSE2__)
    __m128i v;
    if (n == 16) {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    } else {
      alignas(16) char tail[16] = {};
      std::memcpy(tail, s, n);
      v = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
    }
    const auto eq = [&](__m128i x, char c) {
      return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(c))));
    };
    // '{' '[' and '}' ']' differ in one bit (0x20).
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
    return Masks{eq(v, '"'), eq(v, '\\'), eq(v, ','), eq(folded, '{'), eq(folded, '}')};
#else
    Masks m{};
    for (size_t k = 0; k < n; ++k) {
      const char c = s[k];
      const uint32_t bit = 1u << k;
      if (c == '"') m.quotes |= bit;
      if (c == '\\') m.backslashes |= bit;
      if (c == ',') m.commas |= bit;
      if (c == '{' || c == '[') m.opens |= bit;
      if (c == '}' || c == ']') m.closes |= bit;
    }
    return m;
#endif
  }

  static bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  char NextNonSpace(const char* p) const {
    while (p != end_ && IsSpace(*p)) ++p;
    return p == end_ ? 0 : *p;
  }

  // Where the next value goes. A container only grows past its count on text that
  // does not read, and only while none of its items is open.
  Value* Slot() {
    if (frames_.empty()) return &root_;
    Frame& f = frames_.back();
    if (f.members) return f.pending;
    return &f.items->emplace_back(nullptr);
  }

  bool Open(bool is_object) {
    // A large document is a long computation: other work may come first between its parts.
    base::ComputePoint();
    if (frames_.size() + 1 > max_depth_ || next_count_ == counts_.size()) return false;
    Value* v = Slot();
    if (!v) return false;
    const uint32_t n = counts_[next_count_++];
    Frame& f = frames_.emplace_back(Frame{v, nullptr, nullptr, nullptr, Offset(cur_), 0, {}});
    if (is_object) {
      f.members = &ValueAccess::EmplaceObject(*v);
      f.members->reserve(n);
      if (n >= kIndexFrom) f.index.assign(std::bit_ceil(size_t{n} * 2), 0);
    } else {
      f.items = &ValueAccess::EmplaceArray(*v);
      f.items->reserve(n);
    }
    ++cur_;
    return true;
  }

  // At the closing bracket of the innermost container.
  void Close() {
    ++cur_;
    frames_.back().value->set_source(frames_.back().begin, Offset(cur_));
    frames_.pop_back();
  }

  // Bytes of the text itself as a name or literal: a short one with 16 bytes of text
  // after its start is copied as one block.
  json::Key TextKey(const char* s, size_t n) const {
    if (n <= 15 && end_ - s >= 16) return ValueAccess::PaddedKey(s, n);
    return json::Key(std::string_view(s, n));
  }

  // A member name and its colon. A repeated name keeps its first place, where its last
  // value goes.
  bool Key() {
    if (cur_ == end_ || *cur_ != '"') return false;
    Frame& f = frames_.back();
    std::vector<Member>& ms = *f.members;
    const char* const at = cur_;
    std::string_view name;
    if (!String(name)) return false;
    // Built from its parts: a value-initialised Member would be zero-filled first. A name
    // without escapes is the text itself.
    if (!Charge(TextCharge(name.size()))) return false;
    ms.emplace_back(name.data() == at + 1 ? TextKey(name.data(), name.size()) : json::Key(name), nullptr);
    SkipSpace();
    if (cur_ == end_ || *cur_ != ':') return false;
    ++cur_;
    SkipSpace();
    const size_t last = ms.size() - 1;
    if (f.index.empty()) {
      const json::Key& key = ms[last].key;
      const uint64_t bit = uint64_t{1}
                           << ((key.size() * 7 + (key.empty() ? 0 : key.front() + key.back() * 3)) & 63);
      const bool maybe_seen = (f.name_bits & bit) != 0;
      f.name_bits |= bit;
      for (size_t i = 0; maybe_seen && i < last; ++i) {
        if (ms[i].key == ms[last].key) {
          ms.pop_back();
          f.pending = &ms[i].value;
          return true;
        }
      }
    } else {
      if (ms.size() * 2 > f.index.size()) return false;  // more members than counted
      const size_t mask = f.index.size() - 1;
      for (size_t h = KeyHash(ms[last].key) & mask;; h = (h + 1) & mask) {
        const uint32_t at = f.index[h];
        if (at == 0) {
          f.index[h] = static_cast<uint32_t>(last + 1);
          break;
        }
        if (ms[at - 1].key == ms[last].key) {
          ms.pop_back();
          f.pending = &ms[at - 1].value;
          return true;
        }
      }
    }
    f.pending = &ms[last].value;
    return true;
  }

  bool Scalar() {
    const char* const at = cur_;
    Value* v = Slot();
    if (!v) return false;
    switch (*cur_) {
      case '"': {
        std::string_view str;
        if (!String(str) || !Charge(TextCharge(str.size()))) return false;
        ValueAccess::EmplaceString(*v, str);
        break;
      }
      case 't':
        if (end_ - cur_ < 4 || std::memcmp(cur_, "true", 4) != 0) return false;
        cur_ += 4;
        *v = Value(true);
        break;
      case 'f':
        if (end_ - cur_ < 5 || std::memcmp(cur_, "false", 5) != 0) return false;
        cur_ += 5;
        *v = Value(false);
        break;
      case 'n':
        if (end_ - cur_ < 4 || std::memcmp(cur_, "null", 4) != 0) return false;
        cur_ += 4;
        *v = Value();
        break;
      default:
        if (!NumberLiteral(*v)) return false;
    }
    v->set_source(Offset(at), Offset(cur_));
    return true;
  }

  // JSON number syntax. Declines what RapidJSON refuses as too big (an exponent above
  // 308, a long integer part) and whatever does not fit a double.
  bool NumberLiteral(Value& v) {
    const char* s = cur_;
    if (*s == '-') ++s;
    if (s == end_) return false;
    const char* const int_begin = s;
    if (*s == '0') {
      ++s;
    } else if (*s >= '1' && *s <= '9') {
      s = SkipDigits(s, end_);
    } else {
      return false;
    }
    const ptrdiff_t int_digits = s - int_begin;
    if (int_digits > 300) return false;
    if (s != end_ && *s == '.') {
      ++s;
      if (s == end_ || !IsDigit(*s)) return false;
      s = SkipDigits(s, end_);
    }
    int signed_exp = 0;
    if (s != end_ && (*s == 'e' || *s == 'E')) {
      ++s;
      bool negative = false;
      if (s != end_ && (*s == '+' || *s == '-')) negative = *s++ == '-';
      if (s == end_ || !IsDigit(*s)) return false;
      int exp = 0;
      for (; s != end_ && IsDigit(*s); ++s) {
        if (exp < 100000) exp = exp * 10 + (*s - '0');
      }
      if (!negative && exp > 308) return false;
      signed_exp = negative ? -exp : exp;
    }
    if (!Charge(TextCharge(static_cast<size_t>(s - cur_)))) return false;
    ValueAccess::EmplaceNumber(v, TextKey(cur_, static_cast<size_t>(s - cur_)));
    // Below 10^308 a literal is finite; only those that may reach the top of the range
    // are worked out here.
    if (int_digits + signed_exp > 308 && !std::isfinite(v.AsNumber().AsDouble())) return false;
    cur_ = s;
    return true;
  }

  // At the opening quote: the string's bytes, in the text itself when it has no escape
  // and is valid UTF-8, else decoded into scratch_.
  bool String(std::string_view& out) {
    const char* const body = cur_ + 1;
    const char* s = body;
    for (;;) {
      s = SkipPlain(s, end_);
      if (s == end_) return false;
      const auto c = static_cast<uint8_t>(*s);
      if (c == '"') {
        out = std::string_view(body, static_cast<size_t>(s - body));
        cur_ = s + 1;
        return true;
      }
      if (c < 0x80) break;
      const size_t len = Utf8SeqLen(text_, static_cast<size_t>(s - base_));
      if (len == 0) break;
      s += len;
    }
    return EscapedString(body, s, out);
  }

  // The same string from `body` with escapes decoded, `s` being the first byte that is
  // not plain. A lone surrogate escape reads as U+FFFD; invalid UTF-8 bytes become U+FFFD.
  bool EscapedString(const char* body, const char* s, std::string_view& out) {
    std::string& buf = unescaped_;
    buf.assign(body, s);
    // The bytes before `s` are valid and decoded escapes always are; a raw sequence from
    // 0x80 on is checked where it stands in the text, so the string is not walked again.
    bool invalid = false;
    for (;;) {
      if (s == end_) return false;
      const auto c = static_cast<uint8_t>(*s);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c != '\\') {
        size_t len = 1;
        if (c >= 0x80) {
          len = Utf8SeqLen(text_, static_cast<size_t>(s - base_));
          invalid |= len == 0;
          len += len == 0;
        }
        const char* run = SkipPlain(s + len, end_);
        buf.append(s, run);
        s = run;
        continue;
      }
      if (++s == end_) return false;
      switch (*s++) {
        case '"':
          buf.push_back('"');
          break;
        case '\\':
          buf.push_back('\\');
          break;
        case '/':
          buf.push_back('/');
          break;
        case 'b':
          buf.push_back('\b');
          break;
        case 'f':
          buf.push_back('\f');
          break;
        case 'n':
          buf.push_back('\n');
          break;
        case 'r':
          buf.push_back('\r');
          break;
        case 't':
          buf.push_back('\t');
          break;
        case 'u': {
          const int hi = HexDigits4(s, end_);
          if (hi < 0) return false;
          s += 4;
          uint32_t cp = static_cast<uint32_t>(hi);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            const int lo = (end_ - s >= 2 && s[0] == '\\' && s[1] == 'u') ? HexDigits4(s + 2, end_) : -1;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
              s += 6;
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          AppendCodePoint(buf, cp);
          break;
        }
        default:
          return false;
      }
    }
    cur_ = s + 1;
    if (invalid) {
      scratch_ = FixUtf8(buf.data(), buf.size());
      out = scratch_;
      return true;
    }
    out = buf;
    return true;
  }

  std::string_view text_;
  const char* base_;
  const char* cur_;
  const char* end_;
  size_t max_depth_;
  size_t limit_;
  size_t charge_ = 0;
  size_t slot_ = kItemCharge;  // the charge of one more value in the innermost open container
  // The open containers of the first pass: the index of each one's count, and whether it
  // is an object.
  static constexpr uint32_t kObjectBit = uint32_t{1} << 31;
  static constexpr uint32_t kIndexMask = kObjectBit - 1;
  std::vector<uint32_t> open_;
  std::vector<uint32_t> counts_;
  size_t next_count_ = 0;
  std::vector<Frame> frames_;
  std::string unescaped_;
  std::string scratch_;
  Value root_;
};

}  // namespace

std::optional<StructureWeight> WeighStructure(std::string_view text, size_t max_depth,
                                              size_t max_value_bytes) {
  return DirectReader<true>(text, max_depth, max_value_bytes).Structure();
}

std::optional<FirstValue> ReadDirect(std::string_view text, size_t max_depth, size_t max_value_bytes) {
  if (max_value_bytes == 0) return DirectReader<false>(text, max_depth, 0).Run();
  return DirectReader<true>(text, max_depth, max_value_bytes).Run();
}

}  // namespace base::json::internal
