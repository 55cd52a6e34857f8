/*
 * Turns a value tree into compact JSON text, and re-spaces or indents JSON text that already
 * exists. AppendValueIn and AppendObjectIn call each other down the tree and append to one output
 * string, while the Form passed along decides member order and number spelling. A failure comes
 * back as a Status and ends the walk with the partial text still in the string; the functions that
 * return a Result drop it. The raw and indenting passes work on text alone: they run IsValid
 * first, and their scans rely on that check.
 */
#include "base/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json/indent.h"
#include "base/json/reader.h"
#include "base/json/utf8_internal.h"
#include "base/thread_runner.h"

namespace base::json {
namespace {

// 0: copy as is; 1: needs an escape; 2: start of a multi-byte sequence (check it).
constexpr std::array<uint8_t, 256> MakeClass() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  // Continuation bytes get 2 as well, so a stray one is checked rather than copied through.
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr auto kClass = MakeClass();
constexpr char kHex[] = "0123456789abcdef";

void AppendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\b':
      out.append("\\b", 2);
      return;
    case '\f':
      out.append("\\f", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    default: {
      const char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(buf, 6);
    }
  }
}

// The HTML and line-separator escapes only (inside raw members' strings).
void AppendRawStringBytes(std::string& out, std::string_view s) {
  // s[start..i) is the run not yet copied; it is flushed when an escape is due and once more after
  // the loop.
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    size_t skip = 1;
    if (c == '<')
      esc = "\\u003c";
    else if (c == '>')
      esc = "\\u003e";
    else if (c == '&')
      esc = "\\u0026";
    else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9, so masking the last bit matches both and this
      // test picks one.
      esc = static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      skip = 3;
    } else if (c == '\\') {
      ++i;  // the escaped character stays as written
      continue;
    }
    if (!esc) continue;
    out.append(s.data() + start, i - start);
    out.append(esc, 6);
    // The loop's own ++i adds the last step, so a three-byte separator moves i by 3 in total.
    i += skip - 1;
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

// kRecord sorts every object (record fields and the building blocks, so that stored
// records and digests depend on the value alone); kValue is the record form of a value
// written on its own, where objects read back from a record's bytes keep their order.
enum class Form { kRecord, kValue, kAsIs, kCanonical };

// Declared ahead because members hold values and values hold objects, so the functions recurse
// into each other.
Status AppendValueIn(std::string& out, const Value& v, Form form);

Status AppendMember(std::string& out, const Member& m, Form form) {
  AppendString(out, m.key);
  out.push_back(':');
  return AppendValueIn(out, m.value, form);
}

Status AppendObjectIn(std::string& out, const Object& o, Form form) {
  // A large document is a long computation: other work may come first between its parts.
  base::ComputePoint();
  const auto& ms = o.members();
  out.push_back('{');
  // True here means "write in stored order". It stays true for kAsIs, and for kValue when the
  // object keeps its order, without looking at the keys.
  bool sorted = true;
  if (form == Form::kCanonical || form == Form::kRecord || (form == Form::kValue && !o.keeps_order())) {
    // Stops at the first pair out of order; an object whose keys already ascend skips the sort.
    for (size_t i = 1; i < ms.size() && sorted; ++i) sorted = ms[i - 1].key < ms[i].key;
  }
  if (sorted) {
    for (size_t i = 0; i < ms.size(); ++i) {
      if (i) out.push_back(',');
      if (auto st = AppendMember(out, ms[i], form); !st) return st;
    }
  } else {
    // Small objects sort pointers on the stack; larger ones on the heap.
    std::array<const Member*, 32> small;
    std::vector<const Member*> big;
    // Up to 32 members use the array and leave the vector unallocated; 33 or more use the vector.
    // Only pointers are sorted, so the object itself stays unchanged.
    const Member** order = small.data();
    if (ms.size() > small.size()) {
      big.resize(ms.size());
      order = big.data();
    }
    for (size_t i = 0; i < ms.size(); ++i) order[i] = &ms[i];
    std::sort(order, order + ms.size(), [](const Member* a, const Member* b) { return a->key < b->key; });
    for (size_t i = 0; i < ms.size(); ++i) {
      if (i) out.push_back(',');
      if (auto st = AppendMember(out, *order[i], form); !st) return st;
    }
  }
  out.push_back('}');
  return {};
}

// Checks the whole text against the JSON number grammar: "-", "1." and "1e+" fail for want of
// digits, and "01" fails because i stops after the zero, short of n.
bool ValidNumberLiteral(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    const size_t d = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == d) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t d = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == d) return false;
  }
  return i == n;
}

Status AppendValueIn(std::string& out, const Value& v, Form form) {
  switch (v.kind()) {
    case Kind::kNull:
      out.append("null", 4);
      return {};
    case Kind::kBool:
      v.AsBool() ? out.append("true", 4) : out.append("false", 5);
      return {};
    case Kind::kNumber: {
      const Number& n = v.AsNumber();
      // These two forms keep a number's spelling: text read as 1.0 stays 1.0 here, while
      // AppendNumber would write 1. Doubles fall through to AppendNumber, which also refuses the
      // non-finite ones.
      if ((form == Form::kAsIs || form == Form::kCanonical) && n.origin() != Number::Origin::kDouble) {
        if (n.origin() == Number::Origin::kLiteral && !ValidNumberLiteral(n.text()))
          return Fail(std::string(kNumberInvalid), Error(std::string(n.text())));
        out.append(n.text());
        return {};
      }
      return AppendNumber(out, n);
    }
    case Kind::kString:
      AppendString(out, v.AsString());
      return {};
    case Kind::kArray: {
      const Array& a = v.AsArray();
      out.push_back('[');
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        // Runs at items 255, 511 and so on, since an array of scalars would otherwise reach no
        // compute point however long it is.
        if ((i & 255) == 255) base::ComputePoint();
        if (auto st = AppendValueIn(out, a[i], form); !st) return st;
      }
      out.push_back(']');
      return {};
    }
    case Kind::kObject:
      return AppendObjectIn(out, v.AsObject(), form);
  }
  return {};
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies one string token starting at s[i] == '"'; returns the index after it.
size_t StringTokenEnd(std::string_view s, size_t i) {
  // The character after a backslash is stepped over, so an escaped quote does not end the token. A
  // token with no closing quote ends at the end of the text.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

}  // namespace

namespace {
// Index of the first byte that needs an escape or a UTF-8 check (n when none).
inline size_t SafePrefix(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i + 4 <= n && !(kClass[p[i]] | kClass[p[i + 1]] | kClass[p[i + 2]] | kClass[p[i + 3]])) i += 4;
  while (i < n && !kClass[p[i]]) ++i;
  return i;
}

// Lengthens out by n bytes and returns where they start. The pointer holds only until out next
// grows.
inline char* Grow(std::string& out, size_t n) {
  const size_t pos = out.size();
  out.resize(pos + n);
  return out.data() + pos;
}
}  // namespace

// Appends s quoted and escaped. s must not view into out, because growing out may move its bytes.
void AppendString(std::string& out, std::string_view s) {
  const size_t n = s.size();
  size_t i = SafePrefix(s);
  if (i == n) {
    // Nothing to escape: one resize makes room for the text and both quotes.
    char* p = Grow(out, n + 2);
    p[0] = '"';
    std::memcpy(p + 1, s.data(), n);
    p[n + 1] = '"';
    return;
  }
  out.push_back('"');
  // As in the raw version, s[start..i) is pending text, copied in one piece when an escape
  // interrupts it.
  size_t start = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    const uint8_t cls = kClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      const size_t len = internal::Utf8SeqLen(s, i);
      // The length is tested first, so the two following bytes are read only when a three-byte
      // sequence was found.
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out.append(s.data() + start, i - start);
        out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
        i += 3;
        start = i;
      } else if (len == 0) {
        out.append(s.data() + start, i - start);
        out.append("\\ufffd", 6);
        ++i;
        start = i;
      } else {
        i += len;
      }
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '<':
        out.append("\\u003c", 6);
        break;
      case '>':
        out.append("\\u003e", 6);
        break;
      case '&':
        out.append("\\u0026", 6);
        break;
      default:
        AppendEscapedAscii(out, c);
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

// Writes the shortest digits that read back as the same double, with an exponent below 1e-6 or
// from 1e21 up and plainly in between. Infinity and NaN fail before anything is appended.
Status AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return Fail(std::string(kNumberNotFinite));
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  char* end = r.ptr;
  const double a = std::fabs(d);
  // Zero is kept out of the exponent branch, as it would pass the test for small values.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // e-07 → e-7: no leading zero in the exponent.
    if (end - buf >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --end;
    }
    out.append(buf, end);
    return {};
  }
  // Plain notation from the shortest digits: the digits themselves, zeros to fill.
  const char* p = buf;
  // The sign goes out first, so negative zero comes out as -0.
  if (*p == '-') out.push_back(*p++);
  char digits[24];
  size_t nd = 0;
  for (; *p != 'e'; ++p) {
    // Collects the digits without the point: 1.2345e+02 gives 12345, with nd 5.
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  ++p;
  // from_chars accepts a minus but no plus, so a plus is skipped by hand.
  std::from_chars(p + (*p == '+'), end, exp);
  if (a == 0) {
    out.push_back('0');
  } else if (exp >= 0) {
    // 1.2345e+02 has 3 integer digits of its 5, giving 123.45; 1.5e+03 has 4 but only 2 digits, so
    // two zeros follow, giving 1500.
    const size_t int_digits = static_cast<size_t>(exp) + 1;
    if (nd <= int_digits) {
      out.append(digits, nd);
      out.append(int_digits - nd, '0');
    } else {
      out.append(digits, int_digits);
      out.push_back('.');
      out.append(digits + int_digits, nd - int_digits);
    }
  } else {
    out.append("0.", 2);
    // 1.5e-03 needs two zeros after the point, giving 0.0015.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
  return {};
}

void AppendInt(std::string& out, int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

// Writes a number in record form, where the origin decides whether its text can be used directly.
// A literal is checked first, since its text may not be a JSON number.
Status AppendNumber(std::string& out, const Number& n) {
  switch (n.origin()) {
    case Number::Origin::kInt:
    case Number::Origin::kUint:
      out.append(n.text());
      return {};
    case Number::Origin::kLiteral:
      if (!ValidNumberLiteral(n.text()))
        return Fail(std::string(kNumberInvalid), Error(std::string(n.text())));
      out.append(n.text());
      return {};
    case Number::Origin::kText: {
      // An integer literal of at most 15 digits reads back as itself from a double.
      const std::string_view t = n.text();
      const size_t digits = t.size() - (!t.empty() && t[0] == '-');
      // Fifteen digits stay below 2^53, so the text can be copied without a conversion. Longer
      // integers, fractions and exponents go through the double: 1e2 becomes 100.
      if (digits > 0 && digits <= 15 && t.find_first_of(".eE") == std::string::npos) {
        out.append(t);
        return {};
      }
      return AppendDouble(out, n.AsDouble());
    }
    case Number::Origin::kDouble:
      // The text of a finite float is already its shortest form.
      if (!n.text().empty()) {
        out.append(n.text());
        return {};
      }
      return AppendDouble(out, n.AsDouble());
  }
  return {};
}

Status AppendValue(std::string& out, const Value& v) { return AppendValueIn(out, v, Form::kRecord); }
Status AppendObject(std::string& out, const Object& o) { return AppendObjectIn(out, o, Form::kRecord); }

Status WriteTo(std::string& out, const Value& value) { return AppendValueIn(out, value, Form::kValue); }

namespace {
// Room for a small document at once instead of four doublings from the inline buffer;
// a scalar keeps to the inline buffer.
constexpr size_t kWriteStart = 128;
void ReserveFor(std::string& out, const Value& value) {
  if (value.IsObject() || value.IsArray()) out.reserve(kWriteStart);
}
}  // namespace

Result<std::string> Write(const Value& value) {
  std::string out;
  ReserveFor(out, value);
  if (auto st = WriteTo(out, value); !st) return std::unexpected(st.error());
  return out;
}

Result<std::string> WriteAsIs(const Value& value) {
  std::string out;
  ReserveFor(out, value);
  if (auto st = AppendValueIn(out, value, Form::kAsIs); !st) return std::unexpected(st.error());
  return out;
}

// Sorts the members of every object but leaves number spelling as it was read, so 1.0 and 1 give
// different text.
Result<std::string> Canonicalize(std::string_view json) {
  auto v = Read(json);
  if (!v) return std::unexpected(v.error());
  std::string out;
  if (auto st = AppendValueIn(out, *v, Form::kCanonical); !st) return std::unexpected(st.error());
  return out;
}

Result<std::string> WriteCanonical(const Value& value) {
  // Writing first settles the number spelling, which Canonicalize alone would keep; reading the
  // result back then sorts objects that Write left in their kept order.
  auto bytes = Write(value);
  if (!bytes) return bytes;
  return Canonicalize(*bytes);
}

Status AppendRaw(std::string& out, std::string_view raw) {
  // Checked before the first append, so invalid input leaves out untouched.
  if (!IsValid(raw)) return Fail(std::string(kRawInvalid));
  for (size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (IsJsonSpace(c)) {
      ++i;
    } else if (c == '"') {
      const size_t end = StringTokenEnd(raw, i);
      // Strings go through whole, so spaces inside them survive while those between tokens are
      // dropped. Member order and number spelling stay as given.
      AppendRawStringBytes(out, raw.substr(i, end - i));
      i = end;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return {};
}

Result<std::string> CompactRaw(std::string_view raw) {
  std::string out;
  if (auto st = AppendRaw(out, raw); !st) return std::unexpected(st.error());
  return out;
}

namespace {

// The indenting pass over valid compact or spaced text. `full` is called with out
// whenever it holds chunk bytes or more, and may empty it.
template <class Full>
Status IndentPass(std::string_view json, std::string_view indent, std::string& out, size_t chunk,
                  Full&& full) {
  // Counts open non-empty containers. It is unsigned and drops at each closing bracket reached
  // below, so the input must be balanced, which the callers' IsValid check ensures.
  size_t depth = 0;
  const auto newline = [&] {
    out.push_back('\n');
    for (size_t k = 0; k < depth; ++k) out.append(indent);
  };
  const auto next_token = [&](size_t i) {
    while (i < json.size() && IsJsonSpace(json[i])) ++i;
    return i;
  };
  for (size_t i = next_token(0); i < json.size(); i = next_token(i)) {
    // Tested once per token, so out can pass chunk by a whole string or a deep indent.
    if (out.size() >= chunk) {
      if (auto st = full(out); !st) return st;
    }
    const char c = json[i];
    if (c == '"') {
      const size_t end = StringTokenEnd(json, i);
      out.append(json.substr(i, end - i));
      i = end;
      continue;
    }
    ++i;
    switch (c) {
      case '{':
      case '[': {
        out.push_back(c);
        const size_t j = next_token(i);
        // Looks past spaces for the matching close, so "[ ]" becomes "[]" on one line and leaves
        // depth alone.
        if (j < json.size() && json[j] == (c == '{' ? '}' : ']')) {
          out.push_back(json[j]);
          i = j + 1;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out.append(": ", 2);
        break;
      default:
        // Numbers, true, false and null pass through one character at a time.
        out.push_back(c);
    }
  }
  return {};
}

}  // namespace

Result<std::string> Indent(std::string_view json, std::string_view indent) {
  if (!IsValid(json)) return Fail(std::string(kSyntaxError));
  std::string out;
  out.reserve(json.size() * 2);
  // With npos as the chunk size the callback is not reached and the whole text gathers in out.
  auto st = IndentPass(json, indent, out, std::string::npos, [](std::string&) { return Status(); });
  if (!st) return std::unexpected(st.error());
  return out;
}

// Hands the indented text to write in pieces of roughly chunk bytes. Invalid input fails before
// the first call, and a failed write stops the pass and is returned.
Status IndentTo(std::string_view json, const std::function<Status(std::string_view)>& write, size_t chunk,
                std::string_view indent) {
  if (!IsValid(json)) return Fail(std::string(kSyntaxError));
  // With 0 the size test would hold even for an empty buffer and call write with nothing.
  if (chunk == 0) chunk = 1;
  std::string out;
  out.reserve(chunk + 4096);
  auto st = IndentPass(json, indent, out, chunk, [&](std::string& full) {
    auto written = write(full);
    // The buffer is reused, so the view given to write is good only during that call.
    full.clear();
    return written;
  });
  if (!st) return st;
  // Whatever remains below the chunk size goes out as the last piece.
  return out.empty() ? Status() : write(out);
}

Result<std::string> WriteIndented(const Value& value) {
  auto bytes = Write(value);
  if (!bytes) return bytes;
  return Indent(*bytes);
}

}  // namespace base::json
