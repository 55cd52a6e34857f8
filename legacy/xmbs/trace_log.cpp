#include "legacy/xmbs/trace_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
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

// The remembered values with every form each may take in a line; replaced whole on each
// change, so a printer holds the lock only to copy the pointer and searches unlocked.
struct KnownSecrets {
  std::vector<std::string> values;    // oldest first
  std::vector<bool> lasting;          // per value: never pushed out
  std::vector<std::string> patterns;  // the forms to look for, no two alike
};

std::mutex g_known_mu;  // guards g_known
std::shared_ptr<const KnownSecrets> g_known;
std::atomic<bool> g_any_known{false};  // set once g_known holds a value

// The value inside a JSON string as writers spell it; with slash, "/" as "\/" too.
std::string JsonEscaped(std::string_view v, bool slash) {
  std::string out;
  for (const char ch : v) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || (slash && c == '/')) {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

void AddForms(std::string_view value, std::vector<std::string>* patterns) {
  auto add = [patterns](std::string form) {
    if (form.size() >= kMinKnownSecretSize &&
        std::find(patterns->begin(), patterns->end(), form) == patterns->end())
      patterns->push_back(std::move(form));
  };
  // A cloud that echoes a request puts its JSON body inside a JSON string: twice escaped.
  const std::string once = JsonEscaped(value, false);
  add(std::string(value));
  add(once);
  add(JsonEscaped(once, false));
  if (value.find('/') != std::string_view::npos) add(JsonEscaped(value, true));
  add(EscapeTraceText(value));
}

}  // namespace

void RememberSecret(std::string_view value, SecretLife life) {
  if (value.size() < kMinKnownSecretSize) return;
  const bool lasting = life == SecretLife::kLasting;
  std::lock_guard lock(g_known_mu);
  auto next = std::make_shared<KnownSecrets>();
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
    next->values = g_known->values;
    next->lasting = g_known->lasting;
  }
  next->values.emplace_back(value);
  next->lasting.push_back(lasting);
  std::size_t passing =
      static_cast<std::size_t>(std::count(next->lasting.begin(), next->lasting.end(), false));
  for (std::size_t i = 0; passing > kMaxKnownSecrets && i < next->values.size();) {
    if (next->lasting[i]) {
      ++i;
      continue;
    }
    next->values.erase(next->values.begin() + static_cast<std::ptrdiff_t>(i));
    next->lasting.erase(next->lasting.begin() + static_cast<std::ptrdiff_t>(i));
    --passing;
  }
  for (const std::string& v : next->values) AddForms(v, &next->patterns);
  g_known = std::move(next);
  g_any_known.store(true, std::memory_order_release);
}

void ForgetSecret(std::string_view value) {
  std::lock_guard lock(g_known_mu);
  if (!g_known) return;
  const auto at = std::find(g_known->values.begin(), g_known->values.end(), value);
  if (at == g_known->values.end()) return;
  const auto i = at - g_known->values.begin();
  auto next = std::make_shared<KnownSecrets>();
  next->values = g_known->values;
  next->lasting = g_known->lasting;
  next->values.erase(next->values.begin() + i);
  next->lasting.erase(next->lasting.begin() + i);
  for (const std::string& v : next->values) AddForms(v, &next->patterns);
  g_known = std::move(next);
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
  if (!known) return false;
  const char* data = text->data();
  const size_t size = text->size();
  // A short line is searched fastest by first byte and compare, a long one by memmem,
  // whose set-up costs more than a short line's whole search.
  const bool long_text = size >= 1024;
  const std::string_view view(data, size);
  std::vector<std::pair<size_t, size_t>> hits;  // [begin, end) of each occurrence
  for (const std::string& p : known->patterns) {
    for (size_t from = 0; from + p.size() <= size;) {
      size_t pos = std::string_view::npos;
      if (long_text) {
        const void* at = ::memmem(data + from, size - from, p.data(), p.size());
        if (at != nullptr) pos = static_cast<size_t>(static_cast<const char*>(at) - data);
      } else {
        pos = view.find(p, from);
      }
      if (pos == std::string_view::npos) break;
      hits.emplace_back(pos, pos + p.size());
      from = pos + 1;  // overlapping occurrences are covered too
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
