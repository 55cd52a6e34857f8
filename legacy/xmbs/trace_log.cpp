#include "legacy/xmbs/trace_log.h"

#include <sys/stat.h>

#include <cstdarg>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "legacy/platform/clock.h"

namespace legacy::xmbs {
namespace {

void MakeWritable(const std::string& path) { ::chmod(path.c_str(), S_IRUSR | S_IWUSR); }

// The formatted text of one line; its end is the caller's final "\n".
std::string FormatLine(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, args);
  std::string text;
  if (n < 0) {
    va_end(again);
    return text;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    text.resize(static_cast<size_t>(n) + 1);
    (void)std::vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return text;
}

}  // namespace

std::string EscapeTraceText(std::string_view text) {
  // The line's own end, "\n" or "\r\n", stays as it is.
  std::string_view end;
  if (text.ends_with("\r\n")) {
    end = "\r\n";
  } else if (text.ends_with('\n')) {
    end = "\n";
  }
  text.remove_suffix(end.size());
  std::string out;
  out.reserve(text.size() + 1);
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += end;
  return out;
}

namespace {

}  // namespace

void XMBS_GetLocalTime(XMBS_LocalTime* t) {
  const uint64_t ft = platform::GetSystemTimeAsFileTime() - platform::kFileTimeUnixEpoch;
  const int64_t secs = static_cast<int64_t>(ft / 10000000ULL);
  t->seconds = secs;
  t->microseconds = static_cast<int32_t>((ft % 10000000ULL) / 10);
  std::tm tm{};
  const std::time_t tt = static_cast<std::time_t>(secs);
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

XMBS_TraceLog::XMBS_TraceLog(const char* path, uint32_t level, int32_t size_limit)
    : level_(level), path_(path), size_limit_(size_limit) {
  const std::string p = path_.c_str();
  const std::string bak = p + ".bak";
  MakeWritable(bak);
  std::remove(bak.c_str());
  MakeWritable(p);
  std::rename(p.c_str(), bak.c_str());
  file_ = std::fopen(p.c_str(), "w");
}

XMBS_TraceLog::~XMBS_TraceLog() {
  std::lock_guard lock(lock_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void XMBS_TraceLog::Print(uint32_t level, const char* format, ...) {
  if (level > level_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(lock_);
  if (file_ == nullptr) return;
  XMBS_LocalTime t;
  XMBS_GetLocalTime(&t);
  std::fprintf(file_, "[%04d-%02d-%02d %02d:%02d:%02d:%06d]", t.year, t.month, t.day, t.hour, t.minute,
               t.second, t.microseconds);
  va_list args;
  va_start(args, format);
  // Values from peers land in lines: a line break or other control byte in them is
  // written as a visible escape, so no text can start a line with a stamp of its own.
  const std::string text = EscapeTraceText(FormatLine(format, args));
  va_end(args);
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
  const long size = std::ftell(file_);
  if (size > size_limit_) {
    std::fclose(file_);
    const std::string p = path_.c_str();
    const std::string bak = p + ".bak";
    std::remove(bak.c_str());
    std::rename(p.c_str(), bak.c_str());
    file_ = std::fopen(p.c_str(), "w");
  }
}

}  // namespace legacy::xmbs
