#include "legacy/xmbs/trace_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "legacy/platform/clock.h"

namespace legacy::xmbs {
namespace {

void MakeWritable(const std::string& path) { ::chmod(path.c_str(), S_IRUSR | S_IWUSR); }

// Only a log file of our own is rotated: a device or pipe named as the log (/dev/null, a
// terminal) is written as it is, never renamed away and replaced by a regular file.
bool Rotatable(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

bool NeedsEscape(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// Appends text as EscapeTraceText gives it, copying the runs between escapes whole: a
// trace line may carry a whole pulled data set.
void AppendEscaped(std::string* out, std::string_view text) {
  out->reserve(out->size() + text.size());
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Eight bytes at a time while none is below 0x20 or 0x7F (a tab only slows this down).
    while (i + 8 <= text.size()) {
      uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
      const uint64_t del = w ^ (0x7F * kOnes);
      if ((((w - 0x20 * kOnes) & ~w) | ((del - kOnes) & ~del)) & kHigh) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!NeedsEscape(c)) continue;
    out->append(text.data() + run, i - run);
    run = i + 1;
    if (c == '\r') {
      *out += "\\r";
    } else if (c == '\n') {
      *out += "\\n";
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      *out += "\\x";
      *out += kHex[c >> 4];
      *out += kHex[c & 0xF];
    }
  }
  out->append(text.data() + run, text.size() - run);
}

// One conversion of a format ("%-08.3lld"), its argument taken from args.
void AppendConversion(std::string* out, const std::string& spec, va_list* args) {
  char buf[512];
  int n = 0;
  const char conv = spec.back();
  const size_t stars = static_cast<size_t>(std::count(spec.begin(), spec.end(), '*'));
  int star[2] = {0, 0};
  for (size_t i = 0; i < stars && i < 2; ++i) star[i] = va_arg(*args, int);
  auto print = [&](auto value) {
    if (stars == 0) {
      n = std::snprintf(buf, sizeof buf, spec.c_str(), value);
    } else if (stars == 1) {
      n = std::snprintf(buf, sizeof buf, spec.c_str(), star[0], value);
    } else {
      n = std::snprintf(buf, sizeof buf, spec.c_str(), star[0], star[1], value);
    }
  };
  const bool ll = spec.find("ll") != std::string::npos || spec.find('j') != std::string::npos;
  const bool l = !ll && spec.find('l') != std::string::npos;
  const bool z = spec.find('z') != std::string::npos || spec.find('t') != std::string::npos;
  const bool big_l = spec.find('L') != std::string::npos;
  switch (conv) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      if (ll) {
        print(va_arg(*args, long long));
      } else if (l) {
        print(va_arg(*args, long));
      } else if (z) {
        print(va_arg(*args, size_t));
      } else {
        print(va_arg(*args, int));
      }
      break;
    case 'c':
      print(va_arg(*args, int));
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (big_l) {
        print(va_arg(*args, long double));
      } else {
        print(va_arg(*args, double));
      }
      break;
    case 'p':
      print(va_arg(*args, void*));
      break;
    case 's': {
      // A text argument may be longer than the buffer: printed in full.
      const char* text = va_arg(*args, const char*);
      if (stars == 0 && spec == "%s") {
        AppendEscaped(out, text != nullptr ? text : "(null)");
        return;
      }
      print(text);
      if (n >= static_cast<int>(sizeof buf)) {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        if (stars == 0) {
          (void)std::snprintf(big.data(), big.size(), spec.c_str(), text);
        } else if (stars == 1) {
          (void)std::snprintf(big.data(), big.size(), spec.c_str(), star[0], text);
        } else {
          (void)std::snprintf(big.data(), big.size(), spec.c_str(), star[0], star[1], text);
        }
        big.resize(static_cast<size_t>(n));
        AppendEscaped(out, big);
        return;
      }
      break;
    }
    default:
      return;  // %n and unknown conversions print nothing
  }
  if (n > 0)
    AppendEscaped(out, std::string_view(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1)));
}

// The line as the format gives it, every converted argument escaped: the format's
// own text (its line breaks included) is the program's, the arguments may be a peer's.
std::string FormatLine(const char* format, va_list args) {
  std::string out;
  va_list ap;
  va_copy(ap, args);
  if (std::strcmp(format, "%s") == 0) {
    // A whole line handed over as one text (TraceLine without arguments): its line end
    // is the line's own, anything before it is escaped.
    const char* text = va_arg(ap, const char*);
    va_end(ap);
    std::string_view t = text != nullptr ? text : "(null)";
    std::string_view end = t.ends_with("\r\n") ? "\r\n" : t.ends_with('\n') ? "\n" : "";
    t.remove_suffix(end.size());
    AppendEscaped(&out, t);
    out += end;
    return out;
  }
  for (const char* p = format; *p != '\0';) {
    if (*p != '%') {
      const char* q = std::strchr(p, '%');
      const size_t n = q != nullptr ? static_cast<size_t>(q - p) : std::strlen(p);
      out.append(p, n);
      p += n;
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      p += 2;
      continue;
    }
    const char* q = p + 1;
    while (*q != '\0' && std::strchr("-+ #0", *q) != nullptr) ++q;
    while (*q == '*' || (*q >= '0' && *q <= '9')) ++q;
    if (*q == '.') {
      ++q;
      while (*q == '*' || (*q >= '0' && *q <= '9')) ++q;
    }
    while (*q != '\0' && std::strchr("hljztL", *q) != nullptr) ++q;
    if (*q == '\0') break;  // a format cut inside a conversion ends the line there
    AppendConversion(&out, std::string(p, static_cast<size_t>(q - p + 1)), &ap);
    p = q + 1;
  }
  va_end(ap);
  return out;
}

}  // namespace

std::string EscapeTraceText(std::string_view text) {
  std::string out;
  AppendEscaped(&out, text);
  return out;
}

namespace {

// One form a remembered value may take in a line.
struct SecretForm {
  std::string bytes;
  bool whole_value = false;  // the value is short: masked only where it stands alone
};

// Forms are found as a multi-pattern search over their first kMinKnownSecretSize bytes
// (every form is at least that long): a line is read in windows of that size, and the
// two bytes that end a window say how far the next one that could begin a form lies
// (the distance from the last place they stand among the forms' first bytes to their
// end, the full window where they stand nowhere), so most windows are passed by two
// loads. At a window that could begin one, a bit per hash of its first four bytes rejects
// almost all, and the forms of a bucket are compared at the rest. The pair indexes its
// table as it is: a hash would lengthen the chain of loads each step waits on.
constexpr size_t kWindow = kMinKnownSecretSize;
constexpr size_t kShiftSlots = 1 << 16;
constexpr size_t kFilterBits = 1 << 16;
constexpr size_t kBuckets = 1 << 10;

uint32_t PrefixHash(const char* at) {
  uint32_t w;
  std::memcpy(&w, at, 4);
  return (w * 0x9E3779B1u) >> 16;
}

// The slot of the two bytes ending at `at` (inclusive): the bytes themselves.
uint32_t PairSlot(const char* at) {
  uint16_t w;
  std::memcpy(&w, at - 1, 2);
  return w;
}

// The remembered values with every form each may take in a line; replaced whole on each
// change, so a printer holds the lock only to copy the pointer and searches unlocked.
struct KnownSecrets {
  std::vector<std::string> values;  // oldest first
  std::vector<bool> lasting;        // per value: never pushed out
  std::vector<SecretForm> forms;    // no two alike
  std::vector<uint8_t> shift = std::vector<uint8_t>(kShiftSlots, kWindow - 1);
  std::vector<uint64_t> filter = std::vector<uint64_t>(kFilterBits / 64);
  std::vector<uint32_t> bucket_start = std::vector<uint32_t>(kBuckets + 1);  // into bucket_forms
  std::vector<uint32_t> bucket_forms;                                        // form indexes
};

std::mutex g_known_mu;  // guards g_known
std::shared_ptr<const KnownSecrets> g_known;
std::atomic<bool> g_any_known{false};  // set once g_known holds a value

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// How a JSON writer spells a string's content.
struct JsonStyle {
  const char* hex = nullptr;  // non-ASCII as \uXXXX in these digits; null: as UTF-8
  bool slash = false;         // "/" as "\/"
  bool html = false;          // "<", ">", "&", U+2028 and U+2029 as \uXXXX
};

// The code point of the UTF-8 sequence at s[i] and its length; an invalid byte is itself
// with length 1 and code point -1.
int32_t DecodeUtf8(std::string_view s, size_t i, size_t* length) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  *length = 1;
  if (c < 0x80) return c;
  const size_t n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return -1;
  int32_t cp = c & (0x3F >> (n - 1));
  for (size_t k = 1; k < n; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (d & 0x3F);
  }
  static constexpr int32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return -1;
  *length = n;
  return cp;
}

void AppendU(std::string* out, uint32_t unit, const char* hex) {
  *out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) *out += hex[(unit >> shift) & 0xF];
}

// The value inside a JSON string as a writer of that style spells it.
std::string JsonForm(std::string_view v, const JsonStyle& style) {
  std::string out;
  for (size_t i = 0; i < v.size();) {
    size_t n = 1;
    const int32_t cp = DecodeUtf8(v, i, &n);
    const char c = v[i];
    const char* digits = style.hex != nullptr ? style.hex : kLowerHex;
    if (c == '"' || c == '\\' || (style.slash && c == '/')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (cp >= 0 && cp < 0x20) {
      AppendU(&out, static_cast<uint32_t>(cp), digits);
    } else if (style.html && (c == '<' || c == '>' || c == '&' || cp == 0x2028 || cp == 0x2029)) {
      AppendU(&out, static_cast<uint32_t>(cp), digits);
    } else if (cp >= 0x80 && style.hex != nullptr) {
      if (cp < 0x10000) {
        AppendU(&out, static_cast<uint32_t>(cp), style.hex);
      } else {
        const uint32_t u = static_cast<uint32_t>(cp) - 0x10000;
        AppendU(&out, 0xD800 + (u >> 10), style.hex);
        AppendU(&out, 0xDC00 + (u & 0x3FF), style.hex);
      }
    } else {
      out.append(v.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Percent-encoded: strict leaves only the unreserved characters as they are (a query
// value's encoders); otherwise only what cannot stand in a URL is encoded (a path's).
std::string PercentForm(std::string_view v, const char* hex, bool strict) {
  std::string out;
  for (const char ch : v) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool unreserved = std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
    const bool plain =
        strict ? unreserved : c > 0x20 && c < 0x7F && std::strchr("\"%<>\\^`{|}", ch) == nullptr;
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

size_t CountCharacters(std::string_view v) {
  size_t count = 0;
  for (const char ch : v) count += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

void AddForms(std::string_view value, std::vector<SecretForm>* forms) {
  const bool whole_value = CountCharacters(value) < kWholeValueSecretSize;
  auto add = [&](std::string form) {
    if (form.size() < kMinKnownSecretSize) return;
    for (const SecretForm& f : *forms)
      if (f.bytes == form) return;
    forms->push_back({std::move(form), whole_value});
  };
  auto has = [](std::string_view v, std::string_view any) { return v.find_first_of(any) != v.npos; };
  auto non_ascii = [](std::string_view v) {
    return std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  };
  add(std::string(value));
  add(EscapeTraceText(value));
  // As JSON writers spell it (UTF-8 or \u escapes of either case, "/" escaped or not,
  // the HTML-safe escapes), and once more for a cloud that echoes a request's JSON body
  // inside a JSON string.
  std::vector<const char*> hexes = {nullptr};
  if (non_ascii(value)) hexes = {nullptr, kLowerHex, kUpperHex};
  std::vector<std::string> once;
  for (const char* hex : hexes)
    for (const bool slash : {false, true})
      for (const bool html : {false, true}) {
        if ((slash && !has(value, "/")) || (html && !has(value, "<>&") && !non_ascii(value))) continue;
        once.push_back(JsonForm(value, {.hex = hex, .slash = slash, .html = html}));
      }
  for (const std::string& form : once) {
    add(form);
    for (const char* hex : non_ascii(form) ? std::vector<const char*>{nullptr, kLowerHex, kUpperHex}
                                           : std::vector<const char*>{nullptr})
      add(JsonForm(form, {.hex = hex}));
  }
  for (const char* hex : {kUpperHex, kLowerHex})
    for (const bool strict : {true, false}) add(PercentForm(value, hex, strict));
}

void BuildIndex(KnownSecrets* known) {
  std::vector<uint32_t> hashes;
  hashes.reserve(known->forms.size());
  for (const SecretForm& form : known->forms) {
    for (size_t end = 1; end < kWindow; ++end) {
      uint8_t& slot = known->shift[PairSlot(form.bytes.data() + end)];
      slot = std::min<uint8_t>(slot, static_cast<uint8_t>(kWindow - 1 - end));
    }
    const uint32_t h = PrefixHash(form.bytes.data());
    hashes.push_back(h);
    known->filter[h >> 6] |= uint64_t{1} << (h & 63);
    ++known->bucket_start[(h & (kBuckets - 1)) + 1];
  }
  for (size_t b = 1; b <= kBuckets; ++b) known->bucket_start[b] += known->bucket_start[b - 1];
  known->bucket_forms.resize(known->forms.size());
  std::vector<uint32_t> next(known->bucket_start.begin(), known->bucket_start.end() - 1);
  for (uint32_t i = 0; i < hashes.size(); ++i) known->bucket_forms[next[hashes[i] & (kBuckets - 1)]++] = i;
}

std::shared_ptr<KnownSecrets> WithForms(std::vector<std::string> values, std::vector<bool> lasting) {
  auto next = std::make_shared<KnownSecrets>();
  next->values = std::move(values);
  next->lasting = std::move(lasting);
  for (const std::string& v : next->values) AddForms(v, &next->forms);
  BuildIndex(next.get());
  return next;
}

// Whether a character continues the word a value stands in: letters and digits of any
// script, and "_", "-", ".", "/", "+", "~", which continue names, ids, paths, topics and
// host and file names.
bool ContinuesWord(int32_t c) {
  if (c >= 0x80) return true;
  if (c < 0) return false;
  return std::isalnum(c) != 0 || c == '_' || c == '-' || c == '.' || c == '/' || c == '+' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int32_t HexAt(std::string_view t, size_t at, size_t digits) {
  if (at + digits > t.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < digits; ++k) {
    const int d = HexValue(t[at + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The character a line shows right after `end`, with an escape there read as what it
// stands for (JSON escapes at any depth, the trace log's \xHH, %XX).
int32_t CharacterAfter(std::string_view t, size_t end) {
  if (end >= t.size()) return -1;
  if (t[end] == '%') {
    const int32_t v = HexAt(t, end + 1, 2);
    return v >= 0 ? v : '%';
  }
  if (t[end] != '\\') return static_cast<unsigned char>(t[end]);
  size_t i = end;
  while (i < t.size() && t[i] == '\\') ++i;
  if (i >= t.size()) return '\\';
  switch (t[i]) {
    case 'u': {
      const int32_t v = HexAt(t, i + 1, 4);
      return v >= 0 ? v : '\\';
    }
    case 'x':
      return HexAt(t, i + 1, 2) >= 0 ? 0x01 : '\\';
    case '"':
    case '/':
      return t[i];
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return '\n';
    default:
      return '\\';
  }
}

// The same for the character right before `begin`.
int32_t CharacterBefore(std::string_view t, size_t begin) {
  if (begin == 0) return -1;
  if (begin >= 3 && t[begin - 3] == '%' && HexAt(t, begin - 2, 2) >= 0) return HexAt(t, begin - 2, 2);
  if (begin >= 6 && t[begin - 6] == '\\' && t[begin - 5] == 'u' && HexAt(t, begin - 4, 4) >= 0)
    return HexAt(t, begin - 4, 4);
  if (begin >= 4 && t[begin - 4] == '\\' && t[begin - 3] == 'x' && HexAt(t, begin - 2, 2) >= 0) return 0x01;
  const char c = t[begin - 1];
  if (begin >= 2 && t[begin - 2] == '\\' && std::strchr("\"/bfnrt", c) != nullptr)
    return c == '"' || c == '/' ? c : '\n';
  return static_cast<unsigned char>(c);
}

bool StandsAlone(std::string_view t, size_t begin, size_t end) {
  return !ContinuesWord(CharacterBefore(t, begin)) && !ContinuesWord(CharacterAfter(t, end));
}

}  // namespace

void RememberSecret(std::string_view value, SecretLife life) {
  if (value.size() < kMinKnownSecretSize) return;
  const bool lasting = life == SecretLife::kLasting;
  std::lock_guard lock(g_known_mu);
  std::vector<std::string> values;
  std::vector<bool> lasting_flags;
  if (g_known) {
    const auto at = std::find(g_known->values.begin(), g_known->values.end(), value);
    if (at != g_known->values.end()) {
      const std::size_t i = static_cast<std::size_t>(at - g_known->values.begin());
      if (!lasting || g_known->lasting[i]) return;
      auto upgraded = std::make_shared<KnownSecrets>(*g_known);
      upgraded->lasting[i] = true;
      g_known = std::move(upgraded);
      return;
    }
    values = g_known->values;
    lasting_flags = g_known->lasting;
  }
  values.emplace_back(value);
  lasting_flags.push_back(lasting);
  std::size_t passing =
      static_cast<std::size_t>(std::count(lasting_flags.begin(), lasting_flags.end(), false));
  for (std::size_t i = 0; passing > kMaxKnownSecrets && i < values.size();) {
    if (lasting_flags[i]) {
      ++i;
      continue;
    }
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(i));
    lasting_flags.erase(lasting_flags.begin() + static_cast<std::ptrdiff_t>(i));
    --passing;
  }
  g_known = WithForms(std::move(values), std::move(lasting_flags));
  g_any_known.store(true, std::memory_order_release);
}

void ForgetSecret(std::string_view value) {
  std::lock_guard lock(g_known_mu);
  if (!g_known) return;
  const auto at = std::find(g_known->values.begin(), g_known->values.end(), value);
  if (at == g_known->values.end()) return;
  const auto i = at - g_known->values.begin();
  std::vector<std::string> values = g_known->values;
  std::vector<bool> lasting = g_known->lasting;
  values.erase(values.begin() + i);
  lasting.erase(lasting.begin() + i);
  g_known = WithForms(std::move(values), std::move(lasting));
}

void ForgetKnownSecrets() {
  std::lock_guard lock(g_known_mu);
  g_known.reset();
  g_any_known.store(false, std::memory_order_release);
}

bool MaskKnownSecrets(std::string* text) {
  if (text == nullptr || text->size() < kMinKnownSecretSize || !g_any_known.load(std::memory_order_acquire))
    return false;
  std::shared_ptr<const KnownSecrets> known;
  {
    std::lock_guard lock(g_known_mu);
    known = g_known;
  }
  if (!known || known->forms.empty()) return false;
  const char* data = text->data();
  const size_t size = text->size();
  const std::string_view view(data, size);
  const uint64_t* filter = known->filter.data();
  const uint8_t* shift = known->shift.data();
  std::vector<std::pair<size_t, size_t>> hits;  // [begin, end) of each occurrence
  for (size_t last = kWindow - 1; last < size;) {
    if (const uint8_t s = shift[PairSlot(data + last)]; s != 0) {
      last += s;
      continue;
    }
    const size_t i = last - (kWindow - 1);
    ++last;
    const uint32_t h = PrefixHash(data + i);
    if ((filter[h >> 6] & (uint64_t{1} << (h & 63))) == 0) continue;
    const size_t bucket = h & (kBuckets - 1);
    for (uint32_t k = known->bucket_start[bucket]; k < known->bucket_start[bucket + 1]; ++k) {
      const SecretForm& form = known->forms[known->bucket_forms[k]];
      const size_t n = form.bytes.size();
      if (n > size - i || std::memcmp(data + i, form.bytes.data(), n) != 0) continue;
      if (form.whole_value && !StandsAlone(view, i, i + n)) continue;
      hits.emplace_back(i, i + n);  // overlapping occurrences are covered too
    }
  }
  if (hits.empty()) return false;
  std::sort(hits.begin(), hits.end());
  std::string out;
  out.reserve(size);
  size_t copied = 0;
  for (size_t i = 0; i < hits.size();) {
    size_t begin = hits[i].first, end = hits[i].second;
    for (++i; i < hits.size() && hits[i].first < end; ++i) end = std::max(end, hits[i].second);
    out.append(data + copied, begin - copied);
    out += "***";
    copied = end;
  }
  out.append(data + copied, size - copied);
  *text = std::move(out);
  return true;
}

std::string MaskedKnownSecrets(std::string_view text) {
  std::string out(text);
  (void)MaskKnownSecrets(&out);
  return out;
}

namespace {

// The clock's reading: seconds since 1970 and the microseconds within, nothing else.
XMBS_LocalTime ClockNow() {
  const uint64_t ft = platform::GetSystemTimeAsFileTime() - platform::kFileTimeUnixEpoch;
  XMBS_LocalTime t;
  t.seconds = static_cast<int64_t>(ft / 10000000ULL);
  t.microseconds = static_cast<int32_t>((ft % 10000000ULL) / 10);
  return t;
}

// The local date and time of day of t.seconds; left at zero when it has no local form.
void FillLocalFields(XMBS_LocalTime* t) {
  std::tm tm{};
  const std::time_t tt = static_cast<std::time_t>(t->seconds);
  if (::localtime_r(&tt, &tm) == nullptr) return;
  t->second = tm.tm_sec;
  t->minute = tm.tm_min;
  t->hour = tm.tm_hour;
  t->day = tm.tm_mday;
  t->month = tm.tm_mon + 1;
  t->year = tm.tm_year + 1900;
  t->weekday = tm.tm_wday;
  t->yearday = tm.tm_yday;
  t->dst = tm.tm_isdst;
}

}  // namespace

void XMBS_GetLocalTime(XMBS_LocalTime* t) {
  *t = ClockNow();
  FillLocalFields(t);
}

XMBS_TraceLog::XMBS_TraceLog(const char* path, uint32_t level, int32_t size_limit)
    : level_(level), path_(path), size_limit_(size_limit) {
  const std::string p = path_.c_str();
  const std::string bak = p + ".bak";
  if (Rotatable(p)) {
    MakeWritable(bak);
    std::remove(bak.c_str());
    MakeWritable(p);
    std::rename(p.c_str(), bak.c_str());
  }
  file_ = std::fopen(p.c_str(), "w");
}

XMBS_TraceLog::~XMBS_TraceLog() {
  std::lock_guard lock(lock_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void XMBS_TraceLog::Print(uint32_t level, const char* format, ...) {
  if (level > level_.load(std::memory_order_relaxed)) return;
  va_list args;
  va_start(args, format);
  // Values from peers land in lines: a line break or other control byte in an argument
  // is written as a visible escape, so no value can start a line with a stamp of its own.
  std::string text = FormatLine(format, args);
  va_end(args);
  // Secrets that reached the line in any form, not only as JSON members, are masked.
  (void)MaskKnownSecrets(&text);
  std::lock_guard lock(lock_);
  if (file_ == nullptr) return;
  // Taken under the lock, so the stamps of one file never go back from line to line.
  XMBS_LocalTime t = ClockNow();
  if (t.seconds != stamp_second_) {
    stamp_second_ = t.seconds;
    FillLocalFields(&t);
    std::snprintf(stamp_prefix_, sizeof stamp_prefix_, "[%04d-%02d-%02d %02d:%02d:%02d:", t.year, t.month,
                  t.day, t.hour, t.minute, t.second);
  }
  char stamp[96];
  const int n = std::snprintf(stamp, sizeof stamp, "%s%06d]", stamp_prefix_, t.microseconds);
  const size_t stamp_size = n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof stamp - 1) : 0;
  // One buffered line, one write: readers of the file see whole lines as they come.
  std::fwrite(stamp, 1, stamp_size, file_);
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
  // The size is counted rather than asked of the file: a seek per line was most of the
  // cost of a busy module's log.
  written_ += static_cast<int64_t>(stamp_size + text.size());
  if (written_ <= size_limit_) return;
  if (!Rotatable(path_.c_str())) {
    written_ = 0;  // a pipe or device is never rotated; look again after another limit's worth
    return;
  }
  std::fclose(file_);
  const std::string p = path_.c_str();
  const std::string bak = p + ".bak";
  std::remove(bak.c_str());
  std::rename(p.c_str(), bak.c_str());
  file_ = std::fopen(p.c_str(), "w");
  written_ = 0;
}

}  // namespace legacy::xmbs
