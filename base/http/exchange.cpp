// The handling of a request the event loop (loop.cpp) has read, on a handler thread
// (handler_pool.cpp): the handler's run, the answer's bytes and the decision on the
// connection.
// See README.md for what goes on the wire.
//
// Invariants:
// - Every answer byte is the handler's but the framing (Content-Length or chunked), an
//   added "Connection: close" and the blanking of line breaks in header values; HEAD and
//   1xx/204/304 answers carry no body.
// - A connection stays open after an answer only when the client and the handler both
//   keep it, its request's body was read whole, and the server is not stopping.
// - A handler thread holds one connection at a time and writes only to its socket; it
//   never closes a descriptor (the loop does, once the connection is handed back).
// - Writes wait for a slow reader, never for one that takes nothing: the socket's send
//   time-out (the write-stall limit, set at accept) ends a write that makes no progress,
//   and the connection closes. Such a wait is marked (base::WaitScope), so that the
//   thread's place among those that compute goes to other work meanwhile.
//
// No lock here: the handler threads and their lock are handler_pool.cpp's.
#include "base/http/exchange.h"
#include "base/http/headers.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/thread_runner.h"

namespace base::http {

namespace {
namespace answering {

using namespace std::string_view_literals;
using SteadyClock = std::chrono::steady_clock;

// Bodies up to this size are sent in one piece with the answer's head.
constexpr std::size_t kBodyInHeadBytes = 4096;

constexpr std::pair<int, std::string_view> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Appends "HTTP/1.1 <status> <reason>\r\n"; the lines of the statuses with a standard
// reason are built once.
void AppendStatusLine(std::string& out, int status) {
  static const auto* const kLines = [] {
    auto* lines = new std::array<std::string, std::size(kReasons)>;  // never destroyed
    for (std::size_t i = 0; i < std::size(kReasons); ++i) {
      (*lines)[i] =
          "HTTP/1.1 " + std::to_string(kReasons[i].first) + " " + std::string(kReasons[i].second) + "\r\n";
    }
    return lines;
  }();
  for (std::size_t i = 0; i < std::size(kReasons); ++i) {
    if (kReasons[i].first == status) {
      out += (*kLines)[i];
      return;
    }
  }
  out += "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::all_of(name, IsTokenChar);
}

bool BreaksHeaderLine(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// Appends the pieces after one look at the room.
void AppendAll(std::string& out, std::initializer_list<std::string_view> pieces) {
  std::size_t n = 0;
  for (std::string_view piece : pieces) n += piece.size();
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + n, [&](char* data, std::size_t size) {
    char* to = data + at;
    for (std::string_view piece : pieces) {
      std::memcpy(to, piece.data(), piece.size());
      to += piece.size();
    }
    return size;
  });
}

// Copied over an answer's list: a move would take the list's room away.
const Headers kNoAnswerHeaders;

// Readies the thread's answer for the next request: what the handler gave is let go (its
// stream's captures too), and a new one starts as a new Response.
void RenewAnswer(Response& rs) {
  rs.status = 200;
  rs.headers = kNoAnswerHeaders;
  internal::ClearKeepingRoom(rs.body);
  rs.stream = nullptr;
  rs.drop = false;
}

// Sends a, then b: one call while the socket takes all it is given. What the socket does
// not take at once is a wait for the client, marked as one (base::WaitScope: the thread's
// place goes to other work meanwhile), in one blocking call up to the socket's send
// time-out, the write-stall limit: a send that could put nothing out within it gives up.
// False once the client cannot be written to or took nothing for that long.
bool WriteAll(int fd, std::string_view a, std::string_view b = {}) {
  if (b.empty()) {
    while (!a.empty()) {
      ssize_t n = ::send(fd, a.data(), a.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        base::WaitScope waiting;
        n = ::send(fd, a.data(), a.size(), MSG_NOSIGNAL);
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      a.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::array<iovec, 2> iov{iovec{const_cast<char*>(a.data()), a.size()},
                           iovec{const_cast<char*>(b.data()), b.size()}};
  std::size_t idx = 0;
  while (idx < iov.size()) {
    if (iov[idx].iov_len == 0) {
      ++idx;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov.data() + idx;
    msg.msg_iovlen = iov.size() - idx;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      base::WaitScope waiting;
      n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (idx < iov.size() && left >= iov[idx].iov_len) {
      left -= iov[idx].iov_len;
      ++idx;
    }
    if (idx < iov.size()) {
      iov[idx].iov_base = static_cast<char*>(iov[idx].iov_base) + left;
      iov[idx].iov_len -= left;
    }
  }
  return true;
}

class Stream final : public ResponseStream {
 public:
  Stream(int fd, bool chunked, std::optional<std::uint64_t> length)
      : fd_(fd), chunked_(chunked), remaining_(length) {}

  Status Write(std::string_view bytes) override {
    if (failed_) return Fail(std::string(kErrClientGone));
    if (bytes.empty()) return Ok();
    if (remaining_) {
      if (bytes.size() > *remaining_) return Fail(std::string(kErrStreamOverLength));
      *remaining_ -= bytes.size();
    }
    bool ok;
    if (chunked_) {
      char size[24];
      auto r = std::to_chars(size, size + sizeof size - 2, bytes.size(), 16);
      *r.ptr++ = '\r';
      *r.ptr++ = '\n';
      std::string framed(bytes);
      framed += "\r\n";
      ok = WriteAll(fd_, std::string_view(size, r.ptr), framed);
    } else {
      ok = WriteAll(fd_, bytes);
    }
    if (!ok) {
      failed_ = true;
      return Fail(std::string(kErrClientGone));
    }
    return Ok();
  }

  // Writes the last chunk; false when the connection cannot be kept.
  bool Finish() {
    if (failed_) return false;
    if (chunked_) return WriteAll(fd_, "0\r\n\r\n");
    return remaining_.has_value() && *remaining_ == 0;
  }

 private:
  int fd_;
  bool chunked_;
  std::optional<std::uint64_t> remaining_;
  bool failed_ = false;
};

// Writes the answer, or with `held` puts its bytes there whole; returns whether the
// connection stays open.
bool Answer(int fd, const Request& rq, const Response& rs, bool must_close, std::string& head,
            std::string* held) {
  if (rs.drop) {
    ::shutdown(fd, SHUT_RDWR);
    return false;
  }
  const bool head_only = rq.method == "HEAD";
  const bool no_body_status = (rs.status >= 100 && rs.status < 200) || rs.status == 204 || rs.status == 304;
  const bool streamed = static_cast<bool>(rs.stream) && !head_only && !no_body_status;
  if (streamed && held) {
    Log("http: ", rq.method, " ", rq.target, " is answered by the event loop and cannot stream: dropped");
    ::shutdown(fd, SHUT_RDWR);
    return false;
  }

  // A small body goes out in the head's buffer: copying it costs less than a second
  // piece for the kernel to gather. A held answer is one piece.
  const bool body_in_head =
      !streamed && !head_only && !no_body_status && (held || rs.body.size() <= kBodyInHeadBytes);
  std::string& out = held ? *held : head;
  internal::ClearKeepingRoom(out);
  std::size_t room = 128 + (body_in_head ? rs.body.size() : 0);  // status line, framing
  for (const auto& [name, value] : rs.headers) room += name.size() + value.size() + 4;
  out.reserve(room);
  AppendStatusLine(out, rs.status);

  std::optional<std::uint64_t> declared;  // a Content-Length the handler set
  bool handler_connection_close = false;
  bool handler_connection = false;
  bool length_written = false;
  char length_text[24];
  const std::string_view body_length(
      length_text, std::to_chars(length_text, length_text + sizeof length_text, rs.body.size()).ptr);
  std::string cleaned;  // a value with CR, LF or NUL in it, blanked
  for (const auto& [name, raw_value] : rs.headers) {
    if (!ValidHeaderName(name)) continue;
    std::string_view value = raw_value;
    if (std::ranges::any_of(value, BreaksHeaderLine)) {
      cleaned = raw_value;
      std::ranges::replace_if(cleaned, BreaksHeaderLine, ' ');  // no header injection
      value = cleaned;
    }
    if (HeaderNameEquals(name, "Transfer-Encoding")) continue;  // framing is ours
    if (HeaderNameEquals(name, "Content-Length")) {
      if (length_written) continue;
      std::uint64_t v = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), v);
      if (r.ec == std::errc() && r.ptr == value.data() + value.size()) declared = v;
      if (!head_only && !streamed && !no_body_status) value = body_length;  // the true length
      if (streamed && !declared) continue;
      length_written = true;
    }
    if (HeaderNameEquals(name, "Connection")) {
      handler_connection = true;
      for (std::size_t i = 0; i + 5 <= value.size(); ++i) {
        if (HeaderNameEquals(value.substr(i, 5), "close")) handler_connection_close = true;
      }
    }
    AppendAll(out, {name, ": "sv, value, "\r\n"sv});
  }

  bool chunked = false;
  if (streamed) {
    if (!declared) {
      if (rq.version >= 11) {
        out.append("Transfer-Encoding: chunked\r\n"sv);
        chunked = true;
      } else {
        must_close = true;  // an HTTP/1.0 client reads to the end of the connection
      }
    }
  } else if (!length_written && !no_body_status && (!head_only || !rs.body.empty())) {
    AppendAll(out, {"Content-Length: "sv, body_length, "\r\n"sv});
  }
  if (handler_connection_close) must_close = true;
  if (must_close && !handler_connection && rq.version >= 11) out.append("Connection: close\r\n"sv);
  out.append("\r\n"sv);

  if (!streamed) {
    std::string_view body = (head_only || no_body_status) ? std::string_view() : std::string_view(rs.body);
    if (body_in_head) {
      out += body;
      body = {};
    }
    if (held) return !must_close;
    if (!WriteAll(fd, out, body)) return false;
    return !must_close;
  }
  if (!WriteAll(fd, out)) return false;
  Stream stream(fd, chunked, declared);
  try {
    rs.stream(stream);
  } catch (const std::exception& e) {
    Log("http: stream for ", rq.method, " ", rq.target, " threw: ", e.what());
    ::shutdown(fd, SHUT_RDWR);
    return false;
  }
  if (!stream.Finish()) return false;
  return !must_close;
}

}  // namespace answering
}  // namespace

std::string StatusText(int status) {
  for (const auto& [code, text] : answering::kReasons) {
    if (code == status) return std::string(text);
  }
  return "status code " + std::to_string(status);
}

namespace internal {

void GiveBackPages(std::string& s) {
  // Below this the pages are few and the allocator's own reuse is near.
  constexpr std::size_t kGivenBackBytes = std::size_t{1} << 20;
  if (s.capacity() < kGivenBackBytes) return;
  static const auto kPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<std::uintptr_t>(s.data());
  const std::uintptr_t lo = (from + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t hi = (from + s.capacity()) & ~(kPage - 1);
  // The room stays the string's until it is freed; its pages read as zeros if touched.
  if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

std::string PlainAnswer(int status) {
  std::string text = std::to_string(status) + " " + StatusText(status);
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         text;
}

bool SendNow(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

AfterAnswer Serve(const Handler& handler, const Exchange& x, HandlerRoom& room,
                  const std::atomic<bool>& stopping, std::string* held) {
  Request& rq = *x.request;
  Response& rs = room.response;
  bool must_close = !x.client_keep_alive || x.body_unread;
  const Response* answer = x.fixed_answer;
  if (!answer) {
    bool handler_failed = false;
    try {
      handler(rq, rs);
    } catch (const std::exception& e) {
      Log("http: handler for ", rq.method, " ", rq.target, " threw: ", e.what());
      handler_failed = true;
    } catch (...) {
      Log("http: handler for ", rq.method, " ", rq.target, " threw");
      handler_failed = true;
    }
    if (handler_failed) {
      rs = Response();
      rs.drop = true;
    }
    answer = &rs;
  }
  if (stopping.load()) must_close = true;
  const bool keep = answering::Answer(x.fd, rq, *answer, must_close, room.answer_head, held);
  const bool dropped = answer->drop;
  rq.context.Cancel();  // the request is over: release anything still waiting on it
  answering::RenewAnswer(rs);
  if (keep) return AfterAnswer::kKeep;
  // A body left unread would make the close reset the connection under the answer.
  if (!dropped && x.body_unread) return AfterAnswer::kDrain;
  return AfterAnswer::kClose;
}

}  // namespace internal
}  // namespace base::http
