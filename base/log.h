// The one-line logger: "YYYY/MM/DD HH:MM:SS message" on standard error, local time,
// one write per line so concurrent lines never interleave. Pieces are joined without
// separators; strings, numbers, bools and base::Error (its text) can be mixed.
//   base::Log("skill sync failed: ", err, " after ", attempts, " attempts");
//   base::LogCapture cap;  // in tests: lines go to cap.Lines() instead of stderr
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

namespace log_internal {
inline void Append(std::string& out, std::string_view s) { out.append(s); }
inline void Append(std::string& out, const char* s) { out.append(s ? s : "(null)"); }
inline void Append(std::string& out, const std::string& s) { out.append(s); }
inline void Append(std::string& out, char c) { out.push_back(c); }
inline void Append(std::string& out, bool b) { out.append(b ? "true" : "false"); }
inline void Append(std::string& out, const Error& e) { out.append(e.text()); }
template <class T>
requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>) void Append(std::string& out,
                                                                                           T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
template <std::floating_point T>
void Append(std::string& out, T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void Write(std::string message);
[[noreturn]] void WriteFatal(std::string message);
}  // namespace log_internal

// Joins the pieces into one message.
template <class... A>
std::string StrCat(const A&... parts) {
  std::string out;
  (log_internal::Append(out, parts), ...);
  return out;
}

// Writes one line; a trailing line feed in the message is not doubled.
template <class... A>
void Log(const A&... parts) {
  log_internal::Write(StrCat(parts...));
}
// Writes one line and ends the process with status 1.
template <class... A>
[[noreturn]] void LogFatal(const A&... parts) {
  log_internal::WriteFatal(StrCat(parts...));
}

// While alive, logged lines (with their time prefix, without the line feed) are kept here
// instead of going to standard error. Captures nest; the innermost one receives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> Lines() const;
  // Messages without the time prefix.
  std::vector<std::string> Messages() const;

 private:
  friend void log_internal::Write(std::string);
  LogCapture* previous_ = nullptr;
  std::vector<std::string> lines_;  // guarded by the logger's mutex
};

}  // namespace base
