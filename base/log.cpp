/*
 * Turns each message into a timestamped line and hands it either to the innermost live LogCapture
 * or to standard error. Captures form a linked chain through previous_, headed by g_capture, and
 * one mutex covers the chain, the captured lines and the writing.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace base {
namespace {

std::mutex& LogMutex() {
  static std::mutex mu;  // guards g_capture, every LogCapture's lines_, and stderr writes
  return mu;
}
LogCapture* g_capture = nullptr;

constexpr size_t kPrefixSize = 20;  // "YYYY/MM/DD HH:MM:SS "

std::string Prefix() {
  char buf[32];
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  const size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    // A signal may interrupt the write before any byte is out, so it is tried again; any other
    // failure drops the rest of the line silently.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

namespace log_internal {

void Write(std::string message) {
  if (!message.empty() && message.back() == '\n') message.pop_back();
  std::string line = Prefix() + message;
  // The lock is held through the whole write, so a line that needs several partial writes still
  // comes out in one piece.
  std::lock_guard<std::mutex> g(LogMutex());
  if (g_capture != nullptr) {
    g_capture->lines_.push_back(std::move(line));
    return;
  }
  line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

void WriteFatal(std::string message) {
  Write(std::move(message));
  std::exit(1);
}

}  // namespace log_internal

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> g(LogMutex());
  previous_ = g_capture;
  g_capture = this;
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> g(LogMutex());
  if (g_capture == this) {
    g_capture = previous_;
    return;
  }
  // Destroyed out of order: unlink from the chain.
  for (LogCapture* c = g_capture; c != nullptr; c = c->previous_) {
    // With captures A, B and C nested in that order, ending B first makes C point to A, so C's own
    // end later restores A and not a dead object.
    if (c->previous_ == this) {
      c->previous_ = previous_;
      break;
    }
  }
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> g(LogMutex());
  return lines_;
}

std::vector<std::string> LogCapture::Messages() const {
  std::lock_guard<std::mutex> g(LogMutex());
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (const auto& l : lines_) out.push_back(l.size() >= kPrefixSize ? l.substr(kPrefixSize) : l);
  return out;
}

}  // namespace base
