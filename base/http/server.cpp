// Thread-per-connection HTTP/1.1 server on Boost.Beast's parser. See README.md for the
// thread model and shutdown.
//
// Lock order: Impl::mu_ is the only lock, and the request path never takes it (phases
// and deadlines are atomics); Context::Cancel and handler code never run under it.
#include <utility>  // before Asio: Boost 1.74 needs std::exchange declared

#include "base/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "base/http/server_internal.h"
#include "base/log.h"
#include "base/url.h"

namespace base::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using namespace std::string_view_literals;

namespace {
// What a handler sees of a body whose declared length is over its cap.
constexpr std::uint64_t kDeclaredOverPrefix = 64 * 1024;
// The most room a connection keeps from one request to the next for a body or a head.
constexpr std::size_t kKeptRoom = 64 * 1024;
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
}  // namespace

std::string StatusText(int status) {
  for (const auto& [code, text] : kReasons) {
    if (code == status) return std::string(text);
  }
  return "status code " + std::to_string(status);
}

namespace {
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
}  // namespace

namespace {

// The characters of an HTTP token, by byte value.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](char c) { return kTokenChars[static_cast<unsigned char>(c)]; });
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

// Splits the request target into raw path and raw query; false for a target that is
// neither origin-form, absolute-form nor "*". Fills a renewed request (raw_query empty)
// in place, so its strings keep their room from one request to the next.
bool SplitTarget(std::string_view target, Request& rq) {
  std::string_view rest = target;
  if (rest == "*") {
    rq.raw_path = "*";
    rq.path = "*";
    return true;
  }
  if (!rest.starts_with('/')) {
    std::size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    rest.remove_prefix(scheme_end + 3);
    std::size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest.starts_with('?')) {
      rq.raw_query.assign(rest.substr(1));
      rq.raw_path = "/";
      rq.path = "/";
      return true;
    }
  }
  std::size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) rq.raw_query.assign(rest.substr(q + 1));
  if (raw_path.find('%') == std::string_view::npos) {
    rq.path.assign(raw_path);  // nothing to decode
  } else {
    auto decoded = base::PercentDecode(raw_path);
    if (!decoded) return false;
    rq.path = std::move(*decoded);
  }
  rq.raw_path.assign(raw_path);
  return true;
}

// Beast's parser with the request as its store: the head goes straight into the Request
// (no field store to copy it from), body bytes into the room the reader gives
// (need_buffer once it is full).
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& rq) : rq_(rq) {}

  char* body_data = nullptr;
  std::size_t body_room = 0;

  // What is left of the head's limit before the next put. Beast's own limit bounds only
  // the bytes not yet parsed, so a head arriving in pieces could grow to thrice it.
  void SetHeadRoom(std::uint32_t room) {
    head_room_ = room;
    header_limit(room);
  }

 private:
  using ErrorCode = boost::system::error_code;

  void on_request_impl(bhttp::verb, std::string_view method, std::string_view target, int version,
                       ErrorCode&) override {
    rq_.method.assign(method);
    rq_.target.assign(target);
    rq_.version = version;
    // The fields that follow in the same put have what the request line left: method,
    // blank, target, blank, "HTTP/1.x", CRLF.
    const std::size_t line = method.size() + target.size() + 12;
    SetHeadRoom(static_cast<std::uint32_t>(head_room_ - std::min<std::size_t>(head_room_, line)));
  }
  void on_response_impl(int, std::string_view, int, ErrorCode&) override {}
  void on_field_impl(bhttp::field f, std::string_view name, std::string_view value, ErrorCode& ec) override {
    // The bound of Beast's own field store (16-bit offsets): a field this large makes
    // the head too large all the same.
    constexpr std::size_t kFieldPartMax = std::numeric_limits<std::uint16_t>::max() - 2;
    if (name.size() > kFieldPartMax || value.size() > kFieldPartMax) {
      ec = bhttp::error::header_limit;
      return;
    }
    // Trailer fields came after the route table decided from the head: they are read and
    // dropped, never merged into it.
    if (is_header_done()) return;
    if (f == bhttp::field::transfer_encoding) transfer_encoding_ = true;
    rq_.headers.Add(std::string(name), std::string(value));  // the parser trimmed it
  }
  void on_header_impl(ErrorCode& ec) override {
    // Beast frames a body by Transfer-Encoding only when chunked is its last coding, and
    // takes any other for no body at all: the body would be read as the next request.
    if (transfer_encoding_ && !chunked()) ec = bhttp::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(std::string_view body, ErrorCode& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, std::string_view, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, std::string_view body, ErrorCode& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  std::size_t Take(std::string_view body, ErrorCode& ec) {
    const std::size_t n = body_data ? std::min(body.size(), body_room) : 0;
    if (n > 0) std::memcpy(body_data, body.data(), n);
    body_data += n;
    body_room -= n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  Request& rq_;
  std::uint32_t head_room_ = 0;
  bool transfer_encoding_ = false;  // the head has a Transfer-Encoding field
};

// What reading a head or a body came to, when it is not 0 (all in): the connection ended
// first (the peer, Stop or a time limit), or the status of the server's own answer.
constexpr int kConnectionEnded = -1;

// Reads the next request head from buf, taking more bytes with more(buf) while the
// parser needs them, as Beast's read_header does. The whole head (request line, fields,
// blank line) is held to max_bytes.
template <class More>
int ReadHead(RequestParser& parser, beast::flat_buffer& buf, std::size_t max_bytes, More&& more) {
  const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(max_bytes, UINT32_MAX));
  std::uint32_t used = 0;
  parser.eager(false);
  boost::system::error_code ec;
  for (;;) {
    if (buf.size() > 0) {
      parser.SetHeadRoom(limit - used);
      const std::size_t n = parser.put(buf.data(), ec);
      buf.consume(n);
      used += static_cast<std::uint32_t>(std::min<std::size_t>(n, limit - used));
      if (ec && ec != bhttp::error::need_more) {
        if (ec == bhttp::error::header_limit) return 431;
        if (ec == bhttp::error::bad_transfer_encoding) return 501;
        return 400;
      }
      if (!ec) {
        if (parser.is_header_done()) return 0;
        continue;
      }
    }
    if (!more(buf)) return kConnectionEnded;  // in the middle of a head or before one
  }
}

// Reads body bytes into the parser's room (body_data, body_room) until it is full or the
// body is in, as Beast's read does. What the parser holds whole before it goes on (a
// chunk's size line, the last chunk and the trailer section) is held to max_held bytes:
// Beast's parser has no bound there. It is shown at most that much at once, so the
// bound is the same however the bytes arrived.
template <class More>
int ReadBody(RequestParser& parser, beast::flat_buffer& buf, std::size_t max_held, More&& more) {
  parser.eager(true);
  max_held = std::max<std::size_t>(max_held, 1);
  boost::system::error_code ec;
  for (;;) {
    if (buf.size() > 0) {
      const std::size_t window = std::min(buf.size(), max_held);
      const std::size_t n = parser.put(asio::const_buffer(buf.data().data(), window), ec);
      buf.consume(n);
      if (ec == bhttp::error::need_buffer) return 0;
      if (ec && ec != bhttp::error::need_more) return 400;
      if (!ec) {
        // A full room needs no more bytes now (Beast's read would wait for one more).
        if (parser.is_done() || parser.body_room == 0) return 0;
        continue;
      }
      if (n > 0) continue;  // what it holds now starts at the front
      if (window == max_held) return 400;
    }
    if (!more(buf)) return kConnectionEnded;  // a body cut short
  }
}

// How much of a request's body is read, decided from its head before any of it is.
struct BodyPlan {
  bool declared_over = false;    // its Content-Length is over the cap
  std::uint64_t prefix_cap = 0;  // the most of it that is read
  bool too_large = false;        // over the cap before a byte is read
};

// A fixed answer over the cap needs no byte of the body. A handler gets the body's first
// bytes, so that it can tell what kind of body was cut off: up to the cap for a body
// found too large while reading it, at most kDeclaredOverPrefix of one declared too
// large, and none when the client waits for a "100 Continue" such a body is not given.
BodyPlan PlanBody(const RequestParser& parser, std::uint64_t cap, bool fixed_answer, bool expects_continue) {
  BodyPlan plan;
  const auto length = parser.content_length();
  plan.declared_over = length && *length > cap;
  plan.prefix_cap = plan.declared_over ? std::min<std::uint64_t>(cap, kDeclaredOverPrefix) : cap;
  plan.too_large = plan.declared_over && (fixed_answer || expects_continue || plan.prefix_cap == 0);
  return plan;
}

// Reads the rest of the body into rq.body as planned: 0 when it is in or found over the
// cap (too_large set; the bytes up to it kept when keep_prefix), else as ReadBody.
template <class More>
int ReadPlannedBody(RequestParser& parser, Request& rq, beast::flat_buffer& buf, const BodyPlan& plan,
                    bool keep_prefix, std::size_t max_held, More&& more, bool& too_large) {
  std::array<char, 64 * 1024> chunk;
  while (!parser.is_done()) {
    parser.body_data = chunk.data();
    // A declared-too-large body is read no further than its prefix.
    const std::size_t offered = plan.declared_over ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                                         chunk.size(), plan.prefix_cap - rq.body.size()))
                                                   : chunk.size();
    parser.body_room = offered;
    if (const int status = ReadBody(parser, buf, max_held, more); status != 0) return status;
    const std::size_t got = offered - parser.body_room;
    if (rq.body.size() + got > plan.prefix_cap) {
      if (keep_prefix) rq.body.append(chunk.data(), plan.prefix_cap - rq.body.size());
      too_large = true;
      return 0;
    }
    rq.body.append(chunk.data(), got);
    if (plan.declared_over && rq.body.size() >= plan.prefix_cap) {
      too_large = true;
      return 0;
    }
  }
  return 0;
}

// Whether the client's first Connection header names "close", as Beast's message reads it.
bool AsksToClose(const Request& rq) {
  for (const auto& [name, value] : rq.headers) {
    if (HeaderNameEquals(name, "Connection")) return bhttp::token_list(value).exists("close");
  }
  return false;
}

// Empties s, keeping its room for the next request unless that is unusually large.
void ClearKeepingRoom(std::string& s) {
  if (s.capacity() > kKeptRoom) {
    s = std::string();
  } else {
    s.clear();
  }
}

// Copied over a request's or an answer's list: a move would take the list's room away.
const Headers kNoHeaders;

// Readies the connection's request for its next head once an answer is out: every
// member as a new Request has it (the context let go), the strings and the header list
// keeping their room.
void Renew(Request& rq) {
  rq.method.clear();
  rq.target.clear();
  rq.path.clear();
  rq.raw_path.clear();
  rq.raw_query.clear();
  rq.version = 11;
  // A long list's room goes with it, as a long string's does.
  if (rq.headers.entries().capacity() * sizeof(Headers::Entry) > kKeptRoom) {
    rq.headers = Headers();
  } else {
    rq.headers = kNoHeaders;
  }
  ClearKeepingRoom(rq.body);
  rq.body_too_large = false;
  rq.remote_address.clear();
  rq.context = Context();
}

// The same for the answer: what the handler gave is let go (its stream's captures too),
// and a new one starts as a new Response.
void Renew(Response& rs) {
  rs.status = 200;
  rs.headers = kNoHeaders;
  ClearKeepingRoom(rs.body);
  rs.stream = nullptr;
  rs.drop = false;
}

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// The server's own answer to a request it could not parse; the handler never sees it.
std::string PlainAnswer(int status) {
  std::string text = std::to_string(status) + " " + StatusText(status);
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
         text;
}

// The answer to a connection refused for want of room (the bound, memory, a thread).
// Fixed, so that sending it needs no memory.
constexpr std::string_view kRefusedAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "503 Service Unavailable";

// Answers a refused connection without blocking and without allocating: what the client
// sent so far is read first (up to 64 KiB), so that the close that follows sends the
// answer and a FIN rather than a reset.
void SendRefusal(int fd) {
  char sink[4096];
  for (int i = 0; i < 16; ++i) {
    if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
  }
  [[maybe_unused]] auto n =
      ::send(fd, kRefusedAnswer.data(), kRefusedAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// True when bytes are waiting to be read (not merely the end of the stream).
bool HasPendingBytes(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

std::optional<SteadyClock::time_point> Earlier(std::optional<SteadyClock::time_point> a,
                                               std::optional<SteadyClock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Sends a, then b; one call while the socket takes all it is given.
bool WriteAll(int fd, std::string_view a, std::string_view b = {}) {
  if (b.empty()) {
    while (!a.empty()) {
      ssize_t n = ::send(fd, a.data(), a.size(), MSG_NOSIGNAL);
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
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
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

// Blocks for the next bytes of the connection and appends up to `size` of them to buf;
// false at the end of the stream or on an error.
bool ReadSome(int fd, beast::flat_buffer& buf, std::size_t size = 4096) {
  auto space = buf.prepare(size);
  for (;;) {
    ssize_t n = ::recv(fd, space.data(), space.size(), 0);
    if (n > 0) {
      buf.commit(static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

enum class Phase {
  kIdle,     // waiting for the first byte of a request
  kReading,  // reading a request
  kRunning,  // handler (and stream) running; peer hang-up cancels the context
  kWriting,  // writing a whole answer
};

struct Conn {
  explicit Conn(asio::io_context& ioc) : sock(ioc) {}
  std::uint64_t id = 0;
  tcp::socket sock;
  int fd = -1;
  std::string remote;
  SteadyClock::time_point accepted{};
  // Has its thread: set by the monitor under Impl::mu_ when the first bytes came. Until
  // then the connection waits in the monitor's epoll set and holds no thread.
  bool serving = false;
  // Parent of each request's context: cancelled by the monitor when the peer hangs up
  // and by Stop through the server's context. Set before the connection is shared.
  Context ctx;
  bool watched = false;  // registered with the monitor's epoll set; set before sharing
  // Written by the connection's thread; Stop reads it (seq_cst against stopping_).
  std::atomic<Phase> phase{Phase::kIdle};
  // Steady-clock nanoseconds of the current time limit, 0 for none. Written by the
  // connection's thread; the monitor clears it when it shuts the socket at the limit.
  std::atomic<std::int64_t> deadline_ns{0};
  // The connection thread's: each answer's head is built here, in the room the last
  // one left.
  std::string answer_head;
};

class Stream final : public ResponseStream {
 public:
  Stream(int fd, bool chunked, std::optional<std::uint64_t> length)
      : fd_(fd), chunked_(chunked), remaining_(length) {}

  Status Write(std::string_view bytes) override {
    if (failed_) return Fail(std::string(kErrClientGone));
    if (bytes.empty()) return Ok();
    if (remaining_) {
      if (bytes.size() > *remaining_) {
        over_ = true;
        return Fail(std::string(kErrStreamOverLength));
      }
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
  bool over_ = false;
};

}  // namespace

namespace internal {

// ServeOne's reading of a request, with the bytes taken from `bytes` instead of a socket
// and each request's handler in place of admission, handler and answer.
int ReadConnection(std::string_view bytes, const ReadLimits& limits, std::span<const std::size_t> pieces,
                   const ReadHandler& handler) {
  std::size_t fed = 0;
  std::size_t turn = 0;
  const auto more = [&](beast::flat_buffer& b) {
    if (fed == bytes.size()) return false;
    std::size_t n = std::min(bytes.size() - fed, beast::read_size(b, 65536));
    if (!pieces.empty()) n = std::min(n, std::max<std::size_t>(1, pieces[turn++ % pieces.size()]));
    std::memcpy(b.prepare(n).data(), bytes.data() + fed, n);
    b.commit(n);
    fed += n;
    return true;
  };
  beast::flat_buffer buf;
  Request rq;
  for (;;) {
    const std::size_t begin = fed - buf.size();
    RequestParser parser(rq);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (const int status = ReadHead(parser, buf, limits.max_header_bytes, more); status != 0) {
      return status == kConnectionEnded ? 0 : status;
    }
    if (!SplitTarget(rq.target, rq)) return 400;
    const bool keep_alive = rq.version >= 11 && !AsksToClose(rq);
    const bool expects_continue = HeaderNameEquals(rq.headers.Get("Expect"), "100-continue");
    const BodyPlan plan = PlanBody(parser, limits.max_body_bytes, limits.fixed_too_large, expects_continue);
    bool too_large = plan.too_large;
    if (!too_large && !parser.is_done()) {
      const int status = ReadPlannedBody(parser, rq, buf, plan, !limits.fixed_too_large,
                                         limits.max_header_bytes, more, too_large);
      if (status != 0) return status == kConnectionEnded ? 0 : status;
    }
    rq.body_too_large = too_large;
    handler(rq, begin, fed - buf.size());
    if (too_large || !keep_alive) return 0;
    Renew(rq);
  }
}

}  // namespace internal

class Server::Impl {
 public:
  Impl(Handler handler, ServerOptions options)
      : handler_(std::move(handler)),
        options_(std::move(options)),
        acceptor_(ioc_),
        stop_ctx_(Context::WithCancel(Context::Background())) {}

  ~Impl() {
    if (event_fd_ >= 0) ::close(event_fd_);
    if (accept_wake_fd_ >= 0) ::close(accept_wake_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
  }

  Status Listen(std::string_view address);
  Status Wait();
  void Stop(std::optional<std::chrono::milliseconds> grace);

  int port() const { return port_.load(); }
  std::string address() const {
    std::lock_guard lock(mu_);
    return bound_;
  }

 private:
  void AcceptLoop();
  void MonitorLoop();
  void Serve(std::shared_ptr<Conn> conn);
  // Returns false when the connection must close.
  // rq (but for its remote address and context) and rs are blank; the caller renews them
  // after each answer.
  bool ServeOne(Conn& conn, beast::flat_buffer& buf, Request& rq, Response& rs, bool first);
  bool Answer(Conn& conn, const Request& rq, Response& rs, bool must_close);
  void Linger(Conn& conn);

  void SetPhase(Conn& conn, Phase phase, std::optional<SteadyClock::time_point> deadline);
  // Lets the monitor know of a deadline set outside SetPhase (a waiting connection's).
  void WakeFor(std::int64_t deadline_ns);
  void Wake();
  // Joins connection threads that have ended (taken from finished_ under mu_).
  void JoinFinished();

  // Under mu_: a waiting connection's first bytes (or its end) came; it gets its thread,
  // or the refusal when none may or can be had.
  void StartServing(std::map<std::uint64_t, std::shared_ptr<Conn>>::iterator it, bool hangup,
                    std::vector<Context>& to_cancel);
  // Under mu_, for Stop: closes the connections that wait for a request (those without a
  // thread at once, the others by shutting their sockets down).
  void CloseIdle();
  // Under mu_: closes a connection that has no thread and forgets it; returns the next.
  std::map<std::uint64_t, std::shared_ptr<Conn>>::iterator CloseWaiting(
      std::map<std::uint64_t, std::shared_ptr<Conn>>::iterator it);

  // Why a connection was refused; counted, and told in one log line a minute at most.
  enum Refusal : std::size_t { kAtBound, kTooManyWaiting, kNoRoom, kRefusalKinds };
  // Any thread, any lock held: it takes none and allocates nothing.
  void NoteRefusal(Refusal why);
  // The monitor's: writes the line when one is due; returns how long until the next one
  // may be written, when refusals wait for it.
  std::optional<std::chrono::milliseconds> LogRefusals();

  Handler handler_;
  const ServerOptions options_;
  asio::io_context ioc_;  // owns no work: sockets are used synchronously
  tcp::acceptor acceptor_;
  Context stop_ctx_;  // parent of every request context; cancelled when Stop gives up
  std::atomic<int> port_{0};
  int event_fd_ = -1;        // wakes the monitor thread (which drains it)
  int accept_wake_fd_ = -1;  // wakes the accept thread at Stop (never drained)
  int epoll_fd_ = -1;
  std::thread accept_thread_;
  std::thread monitor_thread_;

  mutable std::mutex mu_;       // guards everything below and every Conn's monitored fields
  std::condition_variable cv_;  // signalled when a connection ends and when stopping ends
  std::string bound_;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns_;
  // Every connection thread is joined, by the monitor soon after it ends or by Stop,
  // so none outlives the server.
  std::map<std::uint64_t, std::thread> threads_;
  // Moved here from threads_ by node, so that a thread ending needs no memory.
  std::map<std::uint64_t, std::thread> finished_;
  std::size_t serving_ = 0;  // connections with a thread
  std::size_t waiting_ = 0;  // accepted connections waiting for their first bytes
  // Steady-clock nanoseconds at which the monitor next wakes by itself (0: not before it
  // is woken), so a new deadline wakes it only when it is earlier. No lock: the monitor
  // sets 0 while it scans, so every deadline set meanwhile wakes it again.
  std::atomic<std::int64_t> monitor_until_ns_{0};
  std::uint64_t next_id_ = 1;
  bool listening_ = false;
  // Written under mu_; read without it on the request path (seq_cst: a connection
  // stores its phase, then loads this; Stop stores this, then loads the phases).
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;
  bool joined_ = false;  // Stop has joined every thread
  bool accept_ended_ = false;
  std::optional<Error> accept_error_;

  // Refusals since the last line, by kind; no lock.
  std::array<std::atomic<std::uint64_t>, kRefusalKinds> refused_{};
  std::atomic<bool> refusal_pending_{false};     // a refusal waits for its line
  SteadyClock::time_point next_refusal_line_{};  // the monitor's
};

namespace {

struct HostPort {
  std::string host;
  unsigned short port = 0;
};

std::optional<HostPort> ParseAddress(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned value = 0;
  if (port.empty() || port.size() > 5) return std::nullopt;
  auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  if (r.ec != std::errc() || r.ptr != port.data() + port.size() || value > 65535) return std::nullopt;
  return HostPort{std::string(host), static_cast<unsigned short>(value)};
}

}  // namespace

Status Server::Impl::Listen(std::string_view address) {
  {
    std::lock_guard lock(mu_);
    if (listening_ || stopping_) return Fail(std::string(kErrListenFailed), Error("already_listening"));
  }
  auto hp = ParseAddress(address);
  if (!hp) return Fail(std::string(kErrAddressInvalid), Error(std::string(address)));

  std::vector<tcp::endpoint> candidates;
  if (hp->host.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), hp->port);
    candidates.emplace_back(asio::ip::address_v4::any(), hp->port);
  } else {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      candidates.emplace_back(addr, hp->port);
    } else {
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(hp->host, std::to_string(hp->port), ec);
      if (ec) return Fail(std::string(kErrAddressInvalid), Error(ec.message()));
      for (const auto& r : results) {  // IPv4 first, as most callers expect of "localhost"
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      }
      for (const auto& r : results) {
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      }
      if (candidates.empty()) return Fail(std::string(kErrAddressInvalid), Error(hp->host));
    }
  }

  boost::system::error_code ec;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    ec = {};
    acceptor_.open(ep.protocol(), ec);
    if (ec) {
      // No IPv6 on this machine: the IPv4 "any" candidate follows.
      if (i + 1 < candidates.size()) continue;
      break;
    }
    if (ep.address().is_v6() && ep.address().is_unspecified()) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    ec = {};
    acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // An address in use stays an error; only a missing address family falls through.
    if (ec != asio::error::address_family_not_supported && ec.value() != EADDRNOTAVAIL) break;
  }
  if (ec || !acceptor_.is_open()) {
    int err = ec ? ec.value() : EINVAL;
    return Fail(Error::FromErrno(std::string(kErrListenFailed), err));
  }

  auto local = acceptor_.local_endpoint(ec);
  port_ = local.port();
  std::string host =
      local.address().is_unspecified()
          ? "127.0.0.1"
          : (local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string());

  event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  accept_wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (event_fd_ < 0 || accept_wake_fd_ < 0 || epoll_fd_ < 0) {
    int err = errno;
    acceptor_.close(ec);
    return Fail(Error::FromErrno(std::string(kErrListenFailed), err));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, event_fd_, &ev);
  acceptor_.non_blocking(true, ec);
  {
    std::lock_guard lock(mu_);
    bound_ = host + ":" + std::to_string(local.port());
    listening_ = true;
  }
  monitor_thread_ = std::thread([this] { MonitorLoop(); });
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return Ok();
}

void Server::Impl::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(event_fd_, &one, sizeof one);
}

void Server::Impl::AcceptLoop() {
  int lfd = acceptor_.native_handle();
  boost::system::error_code ec;
  const tcp protocol = acceptor_.local_endpoint(ec).protocol();
  // The first request's head is counted from accept (the read limit, when shorter,
  // bounds it with the body).
  std::optional<std::chrono::milliseconds> head_limit = options_.header_timeout;
  if (options_.read_timeout && (!head_limit || *options_.read_timeout < *head_limit)) {
    head_limit = options_.read_timeout;
  }
  int backoff_ms = 5;
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{lfd, POLLIN, 0}, pollfd{accept_wake_fd_, POLLIN, 0}};
    int n = ::poll(fds.data(), fds.size(), -1);
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    if (n < 0) continue;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      // Resource shortages and aborted handshakes pass; anything else ends serving.
      if (e == ECONNABORTED || e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        backoff_ms = std::min(backoff_ms * 2, 1000);
        continue;
      }
      std::lock_guard lock(mu_);
      accept_error_ = Error::FromErrno(std::string(kErrAcceptFailed), e);
      break;
    }
    backoff_ms = 5;
    const auto accepted = SteadyClock::now();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::shared_ptr<Conn> conn;
    bool owned = false;  // the Conn's socket closes the descriptor
    try {
      conn = std::make_shared<Conn>(ioc_);
      conn->sock.assign(protocol, fd, ec);
      owned = !ec;
      if (!owned) {
        ::close(fd);
        continue;
      }
      conn->fd = fd;
      conn->accepted = accepted;
      auto remote = conn->sock.remote_endpoint(ec);
      conn->remote = ec ? std::string() : EndpointText(remote);
      conn->ctx = Context::WithCancel(stop_ctx_);
    } catch (const std::exception&) {
      if (!owned) ::close(fd);
      NoteRefusal(kNoRoom);
      continue;
    }
    std::lock_guard lock(mu_);
    if (stopping_) break;
    // A connection that has sent nothing holds no thread: it waits in the monitor's
    // epoll set, and only so many of them at once.
    if (waiting_ >= options_.max_waiting_connections) {
      NoteRefusal(kTooManyWaiting);
      continue;
    }
    conn->id = next_id_++;
    try {
      conns_.emplace(conn->id, conn);
    } catch (const std::exception&) {
      NoteRefusal(kNoRoom);
      continue;
    }
    // Edge-triggered: the first bytes (or the end) fire once; once the connection has
    // its thread only hang-ups are asked for, so request bytes never wake the monitor.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = conn->id;
    conn->watched = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, conn->fd, &ev) == 0;
    if (!conn->watched) {
      conns_.erase(conn->id);
      NoteRefusal(kNoRoom);
      continue;
    }
    ++waiting_;
    if (head_limit) {
      const std::int64_t d = std::max<std::int64_t>(1, (accepted + *head_limit).time_since_epoch().count());
      conn->deadline_ns.store(d);
      WakeFor(d);
    }
  }
  std::lock_guard lock(mu_);
  accept_ended_ = true;
  cv_.notify_all();
}

std::map<std::uint64_t, std::shared_ptr<Conn>>::iterator Server::Impl::CloseWaiting(
    std::map<std::uint64_t, std::shared_ptr<Conn>>::iterator it) {
  Conn& conn = *it->second;
  if (conn.watched) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, conn.fd, nullptr);
  boost::system::error_code ec;
  conn.sock.close(ec);
  --waiting_;
  cv_.notify_all();
  return conns_.erase(it);
}

void Server::Impl::StartServing(std::map<std::uint64_t, std::shared_ptr<Conn>>::iterator it, bool hangup,
                                std::vector<Context>& to_cancel) {
  Conn& conn = *it->second;
  // A client that left without sending a byte needs no thread to see it go.
  if (stopping_ || (hangup && !HasPendingBytes(conn.fd))) {
    CloseWaiting(it);
    return;
  }
  const auto refuse = [&](Refusal why) {
    SendRefusal(conn.fd);
    CloseWaiting(it);
    NoteRefusal(why);
  };
  if (serving_ >= options_.max_connections) return refuse(kAtBound);
  if (conn.watched) {
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = conn.id;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, conn.fd, &ev);
  }
  const std::uint64_t id = conn.id;
  try {
    // The slot first: a thread started and then not kept would end the process.
    auto [slot, added] = threads_.try_emplace(id);
    try {
      slot->second = std::thread([this, c = it->second]() mutable { Serve(std::move(c)); });
    } catch (...) {
      threads_.erase(slot);
      throw;
    }
  } catch (const std::exception&) {
    // No memory or no thread to be had: this connection alone is refused.
    return refuse(kNoRoom);
  }
  conn.serving = true;
  --waiting_;
  ++serving_;
  if (hangup) to_cancel.push_back(conn.ctx);
}

void Server::Impl::NoteRefusal(Refusal why) {
  refused_[why].fetch_add(1, std::memory_order_relaxed);
  if (!refusal_pending_.exchange(true)) Wake();
}

std::optional<std::chrono::milliseconds> Server::Impl::LogRefusals() {
  if (!refusal_pending_.load()) return std::nullopt;
  const auto now = SteadyClock::now();
  if (now < next_refusal_line_) {
    return std::chrono::ceil<std::chrono::milliseconds>(next_refusal_line_ - now);
  }
  // Cleared before the counts are taken: a refusal counted after them sets it again.
  refusal_pending_.store(false);
  std::array<std::uint64_t, kRefusalKinds> n{};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kRefusalKinds; ++i) {
    n[i] = refused_[i].exchange(0);
    total += n[i];
  }
  if (total == 0) return std::nullopt;
  next_refusal_line_ = now + std::chrono::minutes(1);
  try {
    Log("http: refused ", total, total == 1 ? " connection" : " connections",
        " since the last count (one line a minute at most): ", n[kAtBound], " at the bound of ",
        options_.max_connections, " served at once, ", n[kTooManyWaiting], " at the bound of ",
        options_.max_waiting_connections, " waiting for a first request, ", n[kNoRoom],
        " for want of memory or a thread");
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void Server::Impl::MonitorLoop() {
  std::array<epoll_event, 64> events;
  for (;;) {
    int timeout_ms = -1;
    std::vector<Context> to_cancel;
    JoinFinished();
    if (auto next_line = LogRefusals()) timeout_ms = static_cast<int>(next_line->count());
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      monitor_until_ns_.store(0);
      const std::int64_t now = SteadyClock::now().time_since_epoch().count();
      std::int64_t earliest = 0;
      for (auto it = conns_.begin(); it != conns_.end();) {
        Conn& conn = *it->second;
        std::int64_t d = conn.deadline_ns.load();
        if (d != 0 && d <= now) {
          // Unless the connection has just moved on to another phase.
          if (conn.deadline_ns.compare_exchange_strong(d, 0)) {
            if (!conn.serving) {
              it = CloseWaiting(it);  // silent until its head limit
              continue;
            }
            ::shutdown(conn.fd, SHUT_RDWR);
          }
        } else if (d != 0 && (earliest == 0 || d < earliest)) {
          earliest = d;
        }
        ++it;
      }
      // A deadline set during the scan has woken the monitor already; keep it.
      std::int64_t none = 0;
      monitor_until_ns_.compare_exchange_strong(none, earliest);
      if (earliest != 0) {
        const int until_deadline = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(earliest - now)).count());
        timeout_ms = timeout_ms < 0 ? until_deadline : std::min(timeout_ms, until_deadline);
      }
    }
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout_ms);
    if (n < 0) continue;
    {
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) {
        std::uint64_t id = events[i].data.u64;
        if (id == 0) {
          std::uint64_t v;
          [[maybe_unused]] auto r = ::read(event_fd_, &v, sizeof v);
          continue;
        }
        auto it = conns_.find(id);
        if (it == conns_.end()) continue;
        const bool hangup = (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        if (!it->second->serving) {
          StartServing(it, hangup, to_cancel);
          continue;
        }
        // A hang-up ends the connection's context, so the running request (or the
        // next one, for a client that half-closed after sending) sees it cancelled.
        if (hangup) to_cancel.push_back(it->second->ctx);
      }
    }
    for (auto& ctx : to_cancel) ctx.Cancel();
  }
}

void Server::Impl::SetPhase(Conn& conn, Phase phase, std::optional<SteadyClock::time_point> deadline) {
  const std::int64_t d = deadline ? std::max<std::int64_t>(1, deadline->time_since_epoch().count()) : 0;
  conn.deadline_ns.store(d);
  conn.phase = phase;
  if (d != 0) WakeFor(d);
}

void Server::Impl::WakeFor(std::int64_t d) {
  std::int64_t until = monitor_until_ns_.load();
  while (until == 0 || d < until) {
    if (monitor_until_ns_.compare_exchange_weak(until, d)) {
      Wake();
      return;
    }
  }
}

void Server::Impl::JoinFinished() {
  std::map<std::uint64_t, std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (auto& [id, t] : done) t.join();
}

void Server::Impl::Serve(std::shared_ptr<Conn> conn) {
  // A thread's first allocation takes its heap from the system. Asked for with malloc,
  // which answers null where operator new may end the process, so a connection whose
  // thread cannot have a heap is refused. Kept to the end, so the heap stays this
  // thread's.
  void* heap = std::malloc(1);
  bool started = false;  // the first request is being read
  if (!heap) {
    SendRefusal(conn->fd);
    NoteRefusal(kNoRoom);
  } else {
    try {
      beast::flat_buffer buf;
      // Each request of the connection and its answer in turn, in the room the last ones
      // left; renewed once the answer is out, so what they held is not kept while idle.
      Request rq;
      Response rs;
      for (bool first = true;; first = false) {
        // The request's context is made before its bytes arrive, not on the way to its
        // answer: a child of the connection's (its parent lock is this connection's own,
        // not one shared by every request of the server).
        rq.remote_address.assign(conn->remote);
        rq.context = Context::WithCancel(conn->ctx);
        started = true;
        if (!ServeOne(*conn, buf, rq, rs, first)) break;
        Renew(rq);
        Renew(rs);
      }
    } catch (const std::bad_alloc&) {
      // Counted, not logged: a log line needs memory too.
      if (!started) SendRefusal(conn->fd);
      NoteRefusal(kNoRoom);
    } catch (const std::exception& e) {
      try {
        Log("http: connection from ", conn->remote, " ended: ", e.what());
      } catch (const std::exception&) {
      }
    }
  }
  if (conn->watched) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, conn->fd, nullptr);
  conn->ctx.Cancel();
  // Closed under mu_: Stop and the monitor shut sockets down by descriptor under it,
  // so they never reach a number the system has handed out again.
  {
    std::lock_guard lock(mu_);
    boost::system::error_code ec;
    conn->sock.close(ec);
    conns_.erase(conn->id);
    --serving_;
    if (auto node = threads_.extract(conn->id)) finished_.insert(std::move(node));
    conn.reset();
    cv_.notify_all();
  }
  Wake();  // the monitor joins this thread
  std::free(heap);
}

bool Server::Impl::ServeOne(Conn& conn, beast::flat_buffer& buf, Request& rq, Response& rs, bool first) {
  // The head must be in within the head limit (the read limit, when shorter, bounds
  // head and body together), counted from accept for the first request; a kept-alive
  // connection waits at most the idle limit for the first byte of its next request.
  // Until the head is in, Stop counts the connection as idle.
  std::optional<std::chrono::milliseconds> head_limit = options_.header_timeout;
  if (options_.read_timeout && (!head_limit || *options_.read_timeout < *head_limit)) {
    head_limit = options_.read_timeout;
  }
  const bool body_timed = options_.body_stall_timeout || options_.body_timeout;
  const bool timed = head_limit || options_.idle_timeout || body_timed;
  std::optional<SteadyClock::time_point> body_deadline;
  if (timed) {
    if (!first && buf.size() == 0 && options_.idle_timeout) {
      SetPhase(conn, Phase::kIdle, SteadyClock::now() + *options_.idle_timeout);
      if (stopping_) return false;
      // The wait for the first byte is the first read of the head: one call where a
      // wait and then a read would be two. Nothing read means the peer or Stop ended it.
      if (!ReadSome(conn.fd, buf)) return false;
    }
    const auto start = first ? conn.accepted : SteadyClock::now();
    SetPhase(conn, Phase::kIdle, head_limit ? std::optional(start + *head_limit) : std::nullopt);
    if (options_.read_timeout) body_deadline = start + *options_.read_timeout;
  } else {
    conn.phase = Phase::kIdle;
  }
  if (stopping_) return false;

  RequestParser parser(rq);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // boost::none misbehaves in 1.74
  // Reads as Beast's own reads do, as much as the buffer has room for (at most 64 KiB).
  const auto more = [fd = conn.fd](beast::flat_buffer& b) {
    return ReadSome(fd, b, beast::read_size(b, 65536));
  };
  if (const int status = ReadHead(parser, buf, options_.max_header_bytes, more); status != 0) {
    if (status == kConnectionEnded) return false;
    WriteAll(conn.fd, PlainAnswer(status));
    Linger(conn);
    return false;
  }

  if (timed) {
    SetPhase(conn, Phase::kReading, body_deadline);
  } else {
    conn.phase = Phase::kReading;
  }
  if (!SplitTarget(rq.target, rq)) {
    WriteAll(conn.fd, PlainAnswer(400));
    Linger(conn);
    return false;
  }
  const bool client_keep_alive = rq.version >= 11 && !AsksToClose(rq);
  bool must_close = !client_keep_alive;

  // Admission: the route table's decision from the head alone.
  Admission admission;
  const Response* too_large_answer = nullptr;
  if (options_.admit) {
    try {
      admission = options_.admit(rq);
    } catch (const std::exception& e) {
      Log("http: admission of ", rq.method, " ", rq.target, " threw: ", e.what());
      admission.refuse = Response{.drop = true};
    }
    if (admission.too_large) too_large_answer = &*admission.too_large;
  } else {
    admission.max_body_bytes = options_.body_limit ? options_.body_limit(rq) : options_.max_body_bytes;
    if (options_.too_large_answer) too_large_answer = &*options_.too_large_answer;
  }
  if (admission.refuse) {
    // The body stays unread, so a request that has one cannot be followed on this
    // connection.
    const bool body_pending = !parser.is_done();
    Response refusal = std::move(*admission.refuse);
    const bool close = must_close || body_pending || !client_keep_alive || (stopping_ && client_keep_alive);
    bool keep = Answer(conn, rq, refusal, close);
    conn.phase = Phase::kWriting;
    rq.context.Cancel();
    if (!keep && !refusal.drop && body_pending) Linger(conn);
    return keep;
  }
  const std::uint64_t cap = admission.max_body_bytes;

  const bool expects_continue = HeaderNameEquals(rq.headers.Get("Expect"), "100-continue");
  const BodyPlan plan = PlanBody(parser, cap, too_large_answer != nullptr, expects_continue);
  bool too_large = plan.too_large;
  if (!too_large && !parser.is_done()) {
    if (expects_continue && !WriteAll(conn.fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
    // The body has a limit of its own from here, and each read must bring bytes within
    // the stall limit: a body that stops coming is cut, one still coming is read.
    std::optional<SteadyClock::time_point> body_until = body_deadline;
    if (options_.body_timeout) body_until = Earlier(body_until, SteadyClock::now() + *options_.body_timeout);
    const auto body_more = [&, fd = conn.fd](beast::flat_buffer& b) {
      if (body_timed) {
        std::optional<SteadyClock::time_point> d = body_until;
        if (options_.body_stall_timeout) d = Earlier(d, SteadyClock::now() + *options_.body_stall_timeout);
        SetPhase(conn, Phase::kReading, d);
      }
      return ReadSome(fd, b, beast::read_size(b, 65536));
    };
    const int status = ReadPlannedBody(parser, rq, buf, plan, !too_large_answer, options_.max_header_bytes,
                                       body_more, too_large);
    if (status != 0) {
      if (status != kConnectionEnded) {
        WriteAll(conn.fd, PlainAnswer(status));
        Linger(conn);
      }
      return false;
    }
  }
  if (too_large) {
    rq.body_too_large = true;
    must_close = true;
  }

  if (too_large && too_large_answer) {
    rs = *too_large_answer;
  } else {
    if (timed) {
      SetPhase(conn, Phase::kRunning, std::nullopt);
    } else {
      conn.phase = Phase::kRunning;
    }
    bool handler_failed = false;
    try {
      handler_(rq, rs);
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
  }
  if (stopping_ && client_keep_alive) must_close = true;
  bool keep = Answer(conn, rq, rs, must_close || !client_keep_alive);
  conn.phase = Phase::kWriting;
  rq.context.Cancel();  // the request is over: release anything still waiting on it
  // A body left unread would make the close reset the connection under the answer.
  if (!keep && !rs.drop && too_large) Linger(conn);
  return keep;
}

// Writes the answer; returns whether the connection stays open.
bool Server::Impl::Answer(Conn& conn, const Request& rq, Response& rs, bool must_close) {
  if (rs.drop) {
    ::shutdown(conn.fd, SHUT_RDWR);
    return false;
  }
  const bool head_only = rq.method == "HEAD";
  const bool no_body_status = (rs.status >= 100 && rs.status < 200) || rs.status == 204 || rs.status == 304;
  const bool streamed = static_cast<bool>(rs.stream) && !head_only && !no_body_status;

  // A small body goes out in the head's buffer: copying it costs less than a second
  // piece for the kernel to gather.
  const bool body_in_head = !streamed && !head_only && !no_body_status && rs.body.size() <= kBodyInHeadBytes;
  std::string& out = conn.answer_head;
  ClearKeepingRoom(out);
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
    if (!WriteAll(conn.fd, out, body)) return false;
    return !must_close;
  }
  if (!WriteAll(conn.fd, out)) return false;
  Stream stream(conn.fd, chunked, declared);
  try {
    rs.stream(stream);
  } catch (const std::exception& e) {
    Log("http: stream for ", rq.method, " ", rq.target, " threw: ", e.what());
    ::shutdown(conn.fd, SHUT_RDWR);
    return false;
  }
  if (!stream.Finish()) return false;
  return !must_close;
}

// Half-closes and reads what the client still sends, so that the close does not reset
// the connection before the client has read the answer. Bounded in time and bytes.
// A client that writes its whole body before it reads keeps sending for as long as its
// body lasts, so the bound is generous; a client that goes quiet for the idle gap is done.
void Server::Impl::Linger(Conn& conn) {
  ::shutdown(conn.fd, SHUT_WR);
  constexpr auto kLingerTime = std::chrono::seconds(20);
  constexpr auto kLingerIdleGap = std::chrono::seconds(2);
  constexpr std::size_t kLingerBytes = std::size_t{512} << 20;
  timeval tv{0, 200 * 1000};
  ::setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto until = SteadyClock::now() + kLingerTime;
  auto quiet_until = SteadyClock::now() + kLingerIdleGap;
  std::size_t total = 0;
  std::vector<char> sink(64 * 1024);
  while (total < kLingerBytes) {
    const auto now = SteadyClock::now();
    if (now >= until || now >= quiet_until) break;
    ssize_t n = ::recv(conn.fd, sink.data(), sink.size(), 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;
    }
    total += static_cast<std::size_t>(n);
    quiet_until = SteadyClock::now() + kLingerIdleGap;
  }
}

Status Server::Impl::Wait() {
  std::unique_lock lock(mu_);
  if (!listening_) return Ok();
  cv_.wait(lock, [&] { return stopped_ || accept_ended_; });
  if (accept_error_) return Fail(*accept_error_);
  return Ok();
}

void Server::Impl::CloseIdle() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    Conn& conn = *it->second;
    if (!conn.serving) {
      it = CloseWaiting(it);
      continue;
    }
    if (conn.phase == Phase::kIdle) ::shutdown(conn.fd, SHUT_RDWR);
    ++it;
  }
}

void Server::Impl::Stop(std::optional<std::chrono::milliseconds> grace) {
  {
    std::unique_lock lock(mu_);
    if (!listening_) {
      stopping_ = true;
      stopped_ = true;
      joined_ = true;
      return;
    }
    if (stopping_) {
      cv_.wait(lock, [&] { return joined_; });
      return;
    }
    stopping_ = true;
    CloseIdle();
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(accept_wake_fd_, &one, sizeof one);
  Wake();
  if (accept_thread_.joinable()) accept_thread_.join();
  boost::system::error_code ec;
  acceptor_.close(ec);

  std::unique_lock lock(mu_);
  auto drained = [&] {
    // Connections that went idle after Stop began are closed here.
    CloseIdle();
    return conns_.empty();
  };
  auto poll_every = std::chrono::milliseconds(50);
  if (grace) {
    auto until = SteadyClock::now() + *grace;
    while (!drained() && SteadyClock::now() < until) cv_.wait_for(lock, poll_every);
    if (!conns_.empty()) {
      for (auto& [id, conn] : conns_) ::shutdown(conn->fd, SHUT_RDWR);
      lock.unlock();
      stop_ctx_.Cancel();
      lock.lock();
    }
  }
  while (!drained()) cv_.wait_for(lock, poll_every);
  stopped_ = true;
  cv_.notify_all();
  lock.unlock();
  Wake();
  if (monitor_thread_.joinable()) monitor_thread_.join();
  // Every connection has left the map; their threads end now, before Stop returns.
  JoinFinished();
  std::map<std::uint64_t, std::thread> left;
  {
    std::lock_guard guard(mu_);
    left.swap(threads_);
  }
  for (auto& [id, t] : left) t.join();
  std::lock_guard guard(mu_);
  joined_ = true;
  cv_.notify_all();
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() { Stop(); }

Status Server::Listen(std::string_view address) { return impl_->Listen(address); }
int Server::port() const { return impl_->port(); }
std::string Server::address() const { return impl_->address(); }
Status Server::Wait() { return impl_->Wait(); }
void Server::Stop(std::optional<std::chrono::milliseconds> grace) { impl_->Stop(grace); }

}  // namespace base::http
