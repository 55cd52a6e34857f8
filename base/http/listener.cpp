// The server's event loops: accepting, every connection while it waits (for its first
// bytes, the rest of a head, a body's next bytes, the next request of a kept-alive
// connection, a place among the requests in progress, a client that takes an answer
// slowly, or the end of a lingering close), the reading of heads and bodies on
// Boost.Beast's parser, the answers a loop writes itself, the time limits, and the
// budgets of descriptors and held bytes. A request read whole goes to a handler thread
// (exchange.cpp) unless its loop answers it; its connection comes back to its loop once
// the request is answered. See README.md for the thread model and the bounds.
//
// Invariants:
// - Each connection belongs to one loop for its whole life. That loop's thread alone
//   changes its state while no handler thread holds it, arms its time limits, lists and
//   evicts it, and closes its descriptor, so a descriptor a loop or Stop shuts down is
//   never one the system has handed out again. Other threads reach a loop only through
//   its inbox (adopt, make room, let go) and its list of connections handed back.
// - A handler thread holds a connection from Submit until Return and then alone touches
//   its request, reader and bytes; meanwhile the loop touches only what is its own (the
//   place-wait deadline, the lists), the connection's context (a client's hang-up
//   cancels it) and, at Stop's grace, the socket's shutdown.
// - A connection holds a place among max_connections, and a thread, only while a handler
//   thread holds it: its request is handled, or the thread waits a moment after an answer
//   for the next request (only while no request waits for a thread). An answer a loop
//   writes holds neither.
// - buffered_ is what the loops hold of heads, bodies and unsent answers not handed to a
//   handler; once it passes max_buffered_bytes the connection that grew lets go of others
//   (never itself, never one a handler holds) until their holdings, less what is already
//   being let go (releasing_), cover the excess, or is refused itself.
// - Every open connection is counted in open_ (and its loop's open) from its accept to
//   its close, and is in its loop's conns_ once adopted; a connection without a whole head
//   is in its loop's eviction list, in order of when it began to wait.
//
// Lock order: holders_mu_ before a loop's inbox_mu_; returned_mu_ and the pool's lock are
// never held with another; a loop's own state has no lock (one thread); Context::Cancel
// and handler code run under none.
#include <utility>  // before Asio: Boost 1.74 needs std::exchange declared

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "base/http/exchange.h"
#include "base/http/server.h"
#include "base/http/server_internal.h"
#include "base/log.h"
#include "base/url.h"

// The allocator the programs link (mimalloc) takes back a block another thread freed only
// when the owner thread allocates from the same page or collects. Absent (the sanitizer
// builds keep their own allocator), there is nothing to collect.
extern "C" void mi_collect(bool force) __attribute__((weak));

namespace base::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {
namespace reading {

// What a handler sees of a body whose declared length is over its cap.
constexpr std::uint64_t kDeclaredOverPrefix = 64 * 1024;
// What reading a head or a body came to when it is neither done (0) nor the status of the
// server's own answer.
constexpr int kNeedMore = -1;

// The characters of an HTTP token, by byte value.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool IsTokenByte(char c) { return kTokenBytes[static_cast<unsigned char>(c)]; }

// A Transfer-Encoding value read as a list of transfer codings: elements separated by
// commas (empty ones are ignored), each a token with parameters ";name=value" (a token
// or a quoted string), white space around. False for anything else; `last` is the name
// of the last coding.
bool ReadCodings(std::string_view v, std::string_view& last) {
  std::size_t i = 0;
  const std::size_t n = v.size();
  const auto blanks = [&] {
    while (i < n && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  const auto token = [&] {
    const std::size_t from = i;
    while (i < n && IsTokenByte(v[i])) ++i;
    return v.substr(from, i - from);
  };
  for (;;) {
    blanks();
    if (i == n) return true;
    if (v[i] == ',') {
      ++i;
      continue;
    }
    const std::string_view name = token();
    if (name.empty()) return false;
    last = name;
    blanks();
    while (i < n && v[i] == ';') {
      ++i;
      blanks();
      if (token().empty()) return false;
      blanks();
      if (i == n || v[i] != '=') return false;
      ++i;
      blanks();
      if (i < n && v[i] == '"') {
        for (++i; i < n && v[i] != '"'; ++i) {
          const auto c = static_cast<unsigned char>(v[i]);
          if (c == '\\') {
            if (++i == n) return false;
            continue;
          }
          if (c < 0x20 && c != '\t') return false;
          if (c == 0x7f) return false;
        }
        if (i == n) return false;
        ++i;
      } else if (token().empty()) {
        return false;
      }
      blanks();
    }
    if (i == n) return true;
    if (v[i] != ',') return false;
    ++i;
  }
}

// Splits the request target into raw path and raw query; false for a target that is
// neither origin-form, absolute-form nor "*".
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

// Whether the client's first Connection header names "close", as Beast's message reads it.
bool AsksToClose(const Request& rq) {
  for (const auto& [name, value] : rq.headers) {
    if (HeaderNameEquals(name, "Connection")) return bhttp::token_list(value).exists("close");
  }
  return false;
}

// Beast's parser with the request as its store: the head goes straight into the Request
// (no field store to copy it from), body bytes onto the end of its body, up to the room
// the reader gives (need_buffer once it is used up).
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& rq) : rq_(rq) {}

  // What is left of the head's limit before the next put. Beast's own limit bounds only
  // the bytes not yet parsed, so a head arriving in pieces could grow to thrice it.
  void SetHeadRoom(std::uint32_t room) {
    head_room_ = room;
    header_limit(room);
  }
  // How many more body bytes it may take, and the largest the body can become (its
  // declared length, or the cap and a byte): the body's room grows towards that.
  void SetBodyRoom(std::uint64_t room, std::uint64_t ceiling) {
    body_room_ = room;
    body_ceiling_ = ceiling;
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
    if (f == bhttp::field::transfer_encoding) {
      transfer_encoding_ = true;
      // Beast takes a list it cannot read (a coding after blanks, a parameter without a
      // name, a folded line) for chunked when that word comes last among what it read.
      std::string_view last;
      if (!ReadCodings(value, last)) {
        ec = bhttp::error::bad_value;
        return;
      }
      if (!last.empty()) last_chunked_ = HeaderNameEquals(last, "chunked");
    }
    rq_.headers.Add(std::string(name), std::string(value));  // the parser trimmed it
  }
  void on_header_impl(ErrorCode& ec) override {
    if (!transfer_encoding_) return;
    // Beast frames a body by Transfer-Encoding only when chunked is its last coding, and
    // takes any other for no body at all: the body would be read as the next request.
    if (!last_chunked_) {
      ec = bhttp::error::bad_transfer_encoding;
    } else if (!chunked()) {
      ec = bhttp::error::bad_value;  // read otherwise than Beast framed it
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(std::string_view body, ErrorCode& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, std::string_view, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, std::string_view body, ErrorCode& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  std::size_t Take(std::string_view body, ErrorCode& ec) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(body.size(), body_room_));
    if (n > 0) {
      std::string& to = rq_.body;
      const std::size_t need = to.size() + n;
      if (need > to.capacity()) {
        // Twice the room each time, never past what the body can become, so a body of
        // a declared length ends in room of exactly its length.
        std::uint64_t grown = std::max<std::uint64_t>(std::uint64_t{2} * to.capacity(), 4096);
        grown = std::max<std::uint64_t>(std::min(grown, body_ceiling_), need);
        // The room it leaves goes back to the system first: the allocator would keep it
        // resident in this thread's heap, one body's worth in each loop.
        std::string bigger;
        bigger.reserve(static_cast<std::size_t>(grown));
        bigger.append(to);
        internal::GiveBackPages(to);
        to.swap(bigger);
      }
      to.append(body.data(), n);
      body_room_ -= n;
    }
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  Request& rq_;
  std::uint32_t head_room_ = 0;
  std::uint64_t body_room_ = 0;
  std::uint64_t body_ceiling_ = 0;
  bool transfer_encoding_ = false;  // the head has a Transfer-Encoding field
  bool last_chunked_ = false;       // the last coding of its Transfer-Encoding fields is chunked
};

// How much of a request's body is read, decided from its head before any of it is.
struct BodyPlan {
  bool declared_over = false;    // its Content-Length is over the cap
  std::uint64_t prefix_cap = 0;  // the most of it that is read
  bool too_large = false;        // over the cap before a byte is read
};

// One request's reading: its head into the Request, then its body as planned, from bytes
// given in pieces of any size. The event loop reads the server's requests with it, and
// ReadConnection the fuzz target's, so that both read alike.
class RequestReader {
 public:
  RequestReader(Request& rq, std::size_t max_header_bytes)
      : rq_(rq),
        parser_(rq),
        limit_(static_cast<std::uint32_t>(std::min<std::size_t>(max_header_bytes, UINT32_MAX))),
        max_held_(std::max<std::size_t>(max_header_bytes, 1)) {
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());  // boost::none misbehaves in 1.74
    parser_.eager(false);
  }

  // Reads the head from the front of `in` (what it takes is removed): 0 once it is in,
  // kNeedMore, or the status of the server's own answer. The whole head (request line,
  // fields, blank line) is held to max_header_bytes.
  int Head(std::string_view& in) {
    if (!started_) {
      // One empty line before the request line is ignored, as old clients send one after
      // a POST body.
      if (!skipped_line_ && !in.empty() && (in[0] == '\r' || in[0] == '\n')) {
        if (in[0] == '\n') {
          in.remove_prefix(1);
          skipped_line_ = true;
        } else if (in.size() < 2) {
          return kNeedMore;
        } else if (in[1] == '\n') {
          in.remove_prefix(2);
          skipped_line_ = true;
        }
      }
      if (in.empty()) return kNeedMore;
      started_ = true;
    }
    boost::system::error_code ec;
    for (;;) {
      if (in.empty()) return kNeedMore;
      parser_.SetHeadRoom(limit_ - used_);
      const std::size_t n = parser_.put(asio::const_buffer(in.data(), in.size()), ec);
      in.remove_prefix(n);
      used_ += static_cast<std::uint32_t>(std::min<std::size_t>(n, limit_ - used_));
      head_bytes_ += n;
      if (ec && ec != bhttp::error::need_more) {
        if (ec == bhttp::error::header_limit) return 431;
        if (ec == bhttp::error::bad_transfer_encoding) return 501;
        return 400;
      }
      if (!ec) {
        if (parser_.is_header_done()) return 0;
        continue;
      }
      return kNeedMore;
    }
  }
  // A byte of the head itself (past a skipped empty line) has come.
  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] std::size_t head_bytes() const { return head_bytes_; }

  // Once the head is in: how much of the body is read. A fixed answer over the cap needs
  // no byte of the body. A handler gets the body's first bytes, so that it can tell what
  // kind of body was cut off: up to the cap for a body found too large while reading it,
  // at most kDeclaredOverPrefix of one declared too large, and none when the client waits
  // for a "100 Continue" such a body is not given. keep_prefix: the bytes up to the cap
  // stay in the body (no fixed answer).
  void Plan(std::uint64_t cap, bool fixed_answer, bool expects_continue) {
    const auto length = parser_.content_length();
    plan_.declared_over = length && *length > cap;
    plan_.prefix_cap = plan_.declared_over ? std::min<std::uint64_t>(cap, kDeclaredOverPrefix) : cap;
    plan_.too_large = plan_.declared_over && (fixed_answer || expects_continue || plan_.prefix_cap == 0);
    keep_prefix_ = !fixed_answer;
    too_large_ = plan_.too_large;
    ceiling_ = plan_.prefix_cap == kNoLimit ? kNoLimit : plan_.prefix_cap + 1;
    if (length) ceiling_ = std::min(ceiling_, *length);
    parser_.eager(true);
  }
  // The body is still to be read (after Plan).
  [[nodiscard]] bool WantsBody() const { return !too_large_ && !parser_.is_done(); }
  // There is a body the head announced (read or not).
  [[nodiscard]] bool HasBody() const { return !parser_.is_done(); }
  [[nodiscard]] bool too_large() const { return too_large_; }

  // Reads body bytes from the front of `bytes` (what it takes is removed) into the
  // request's body: 0 once it is in or found over the cap, kNeedMore, or a status. What
  // the parser holds whole before it goes on (a chunk's size line, the last chunk and the
  // trailer section) is held to max_header_bytes: Beast's parser has no bound there. It is
  // shown at most that much at once, so the bound is the same however the bytes arrived.
  int Body(std::string_view& bytes) {
    std::string& body = rq_.body;
    boost::system::error_code ec;
    for (;;) {
      if (bytes.empty()) return kNeedMore;
      const std::uint64_t have = body.size();
      // A body found over its cap shows itself by one byte more; a declared-too-large
      // one is read no further than its prefix.
      const std::uint64_t room = plan_.prefix_cap - std::min(have, plan_.prefix_cap) +
                                 (plan_.declared_over || plan_.prefix_cap == kNoLimit ? 0 : 1);
      parser_.SetBodyRoom(room, ceiling_);
      const std::size_t window = std::min(bytes.size(), max_held_);
      const std::size_t n = parser_.put(asio::const_buffer(bytes.data(), window), ec);
      bytes.remove_prefix(n);
      if (body.size() > plan_.prefix_cap) {
        if (keep_prefix_) {
          body.resize(static_cast<std::size_t>(plan_.prefix_cap));
        } else {
          body = std::string();
        }
        too_large_ = true;
        return 0;
      }
      if (plan_.declared_over && body.size() >= plan_.prefix_cap) {
        too_large_ = true;
        return 0;
      }
      if (ec == bhttp::error::need_buffer) {
        too_large_ = true;  // room is given up to the cap and a byte, or up to the prefix
        return 0;
      }
      if (ec && ec != bhttp::error::need_more) return 400;
      if (!ec) {
        if (parser_.is_done()) return 0;
        continue;
      }
      if (n > 0) continue;  // what it holds now starts at the front
      if (window == max_held_) return 400;
      return kNeedMore;
    }
  }

 private:
  Request& rq_;
  RequestParser parser_;
  const std::uint32_t limit_;
  const std::size_t max_held_;
  std::uint32_t used_ = 0;
  std::size_t head_bytes_ = 0;
  bool started_ = false;
  bool skipped_line_ = false;
  BodyPlan plan_{};
  bool keep_prefix_ = true;
  bool too_large_ = false;
  std::uint64_t ceiling_ = kNoLimit;
};

// Copied over a request's list: a move would take the list's room away.
const Headers kNoRequestHeaders;

// Readies a request for the next one read on the same handler thread: every member as a
// new Request has it (the context let go), the strings and the header list keeping their
// room, unless that is unusually large.
void Renew(Request& rq) {
  rq.method.clear();
  rq.target.clear();
  rq.path.clear();
  rq.raw_path.clear();
  rq.raw_query.clear();
  rq.version = 11;
  if (rq.headers.entries().capacity() * sizeof(Headers::Entry) > internal::kKeptRoom) {
    rq.headers = Headers();
  } else {
    rq.headers = kNoRequestHeaders;
  }
  internal::ClearKeepingRoom(rq.body);
  rq.body_too_large = false;
  rq.remote_address.clear();
  rq.context = Context();
}

std::string EndpointText(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
      return std::string(text) + ":" + std::to_string(ntohs(a.sin6_port));
    }
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  return {};
}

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

std::optional<SteadyClock::time_point> Earlier(std::optional<SteadyClock::time_point> a,
                                               std::optional<SteadyClock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A handler thread's stack: handlers run on it (the deepest documents the readers take
// fit in a quarter of it); the sanitizers need several times the room per frame.
constexpr std::size_t kHandlerStackBytes = kSanitized ? std::size_t{16} << 20 : std::size_t{4} << 20;
// Descriptors kept for what is not a connection: files, children's pipes, outbound
// connections, a few for each request in progress and the rest of the process.
constexpr std::size_t kKeptDescriptors = 256;
constexpr std::size_t kDescriptorsPerRequest = 5;  // with the wake-up of its handler thread
constexpr std::size_t kDescriptorsPerLoop = 2;     // its epoll set and its wake-up
// How long a handler thread waits after an answer for the next request of its
// connection, which a client with a pool of connections sends at once.
constexpr auto kNextRequestWait = std::chrono::milliseconds(2);
// The most of one connection the loop reads before it turns to the others.
constexpr std::size_t kReadSlice = 1 << 20;
// A lingering close: until the client is quiet for 2 s, at most 20 s and 512 MiB.
constexpr auto kDrainTime = std::chrono::seconds(20);
constexpr auto kDrainQuiet = std::chrono::seconds(2);
constexpr std::size_t kDrainBytes = std::size_t{512} << 20;
// A pause in accepting when descriptors or kernel memory ran out and nothing could be
// closed to make room.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// The shrinking of a connection's held bytes once a request is out of them.
constexpr std::size_t kHeldRoomKept = 16 * 1024;
// A body this large, read into a loop's heap and let go on a handler thread, has the loop
// collect what its heap holds for nothing, at most once in kCollectEvery: each loop would
// keep the room of its last large body resident otherwise.
constexpr std::size_t kLargeBodyBytes = std::size_t{1} << 20;
constexpr auto kCollectEvery = std::chrono::milliseconds(10);
// When the budget of held bytes needs room, the holders that have brought nothing for
// the longest go first, and one still coming only after them. A holder counts as coming
// while it brings kComingBytes within a second (a steady 4 KB/s, or a single read of that
// much), counted in four slots of a quarter second each. A drip of a byte now and then
// never does, however often it comes, and a burst that stopped is quiet from its end on:
// unlike a count that fades, a second later nothing of it is left.
constexpr auto kComingSlot = std::chrono::milliseconds(250);
constexpr std::size_t kComingSlots = 4;
constexpr std::size_t kComingBytes = 4 * 1024;

// epoll ids that are not connections.
constexpr std::uint64_t kWakeId = 0;
constexpr std::uint64_t kListenId = 1;

}  // namespace reading
}  // namespace

namespace internal {

int ReadConnection(std::string_view bytes, const ReadLimits& limits, std::span<const std::size_t> pieces,
                   const ReadHandler& handler) {
  using reading::kNeedMore;
  std::size_t fed = 0;
  std::size_t turn = 0;
  std::string in;
  const auto more = [&] {
    if (fed == bytes.size()) return false;
    std::size_t n = std::min<std::size_t>(bytes.size() - fed, kScratchBytes);
    if (!pieces.empty()) n = std::min(n, std::max<std::size_t>(1, pieces[turn++ % pieces.size()]));
    in.append(bytes.substr(fed, n));
    fed += n;
    return true;
  };
  for (;;) {
    const std::size_t begin = fed - in.size();
    Request rq;
    reading::RequestReader reader(rq, limits.max_header_bytes);
    int status;
    for (;;) {
      std::string_view view = in;
      status = reader.Head(view);
      in.erase(0, in.size() - view.size());
      if (status != kNeedMore) break;
      if (!more()) return 0;
    }
    if (status != 0) return status;
    if (!reading::SplitTarget(rq.target, rq)) return 400;
    const bool keep_alive = rq.version >= 11 && !reading::AsksToClose(rq);
    const bool expects_continue = HeaderNameEquals(rq.headers.Get("Expect"), "100-continue");
    reader.Plan(limits.max_body_bytes, limits.fixed_too_large, expects_continue);
    if (reader.WantsBody()) {
      for (;;) {
        std::string_view view = in;
        status = reader.Body(view);
        in.erase(0, in.size() - view.size());
        if (status != kNeedMore) break;
        if (!more()) return 0;
      }
      if (status != 0) return status;
    }
    rq.body_too_large = reader.too_large();
    handler(rq, begin, fed - in.size());
    if (rq.body_too_large || !keep_alive) return 0;
  }
}

}  // namespace internal

namespace {
namespace reading {

std::int64_t Ns(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// When a connection last brought bytes at the pace of an upload still coming (see
// kComingBytes). Written only by the connection's holder; coming_at is read by whoever
// looks for room in the budget of held bytes, under holders_mu_.
class Arrivals {
 public:
  // A connection is quiet from its accept until it brings bytes at that pace.
  void Start(std::int64_t now) { coming_at_.store(now, std::memory_order_relaxed); }
  void Add(std::size_t n, std::int64_t now) {
    const std::int64_t slot = now / kSlotNs;
    if (slot > slot_) {
      const std::int64_t passed = std::min<std::int64_t>(slot - slot_, kComingSlots);
      for (std::int64_t i = 1; i <= passed; ++i)
        slots_[static_cast<std::size_t>(slot_ + i) % kComingSlots] = 0;
      slot_ = slot;
    }
    slots_[static_cast<std::size_t>(slot_) % kComingSlots] += n;
    std::size_t second = 0;
    for (const std::size_t s : slots_) second += s;
    if (second >= kComingBytes) coming_at_.store(now, std::memory_order_relaxed);
  }
  // The last moment it was coming: the holder with the earliest is quiet the longest.
  [[nodiscard]] std::int64_t coming_at() const { return coming_at_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::int64_t kSlotNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kComingSlot).count();
  // The holder's alone: bytes by quarter second, the newest at slot_ % kComingSlots.
  std::array<std::size_t, kComingSlots> slots_{};
  std::int64_t slot_ = 0;
  std::atomic<std::int64_t> coming_at_{0};
};

// The loops a server runs when its options leave it open: one for each core the process
// may run on, as many as workers an event-driven server would run.
std::size_t LoopCount(std::size_t asked) {
  if (asked > 0) return asked;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace reading
}  // namespace

class Server::Impl {
 public:
  Impl(Handler handler, ServerOptions options)
      : handler_(std::move(handler)),
        options_(std::move(options)),
        acceptor_(ioc_),
        stop_ctx_(Context::WithCancel(Context::Background())),
        pool_({.max_threads = std::max<std::size_t>(options_.max_connections, 1),
               .stack_bytes = reading::kHandlerStackBytes,
               .ended = &Impl::ThreadEnded,
               .ended_arg = this}) {
    head_limit_ = options_.header_timeout;
    if (options_.read_timeout && (!head_limit_ || *options_.read_timeout < *head_limit_)) {
      head_limit_ = options_.read_timeout;
    }
    next_request_wait_ =
        timeval{0, static_cast<suseconds_t>(std::chrono::microseconds(reading::kNextRequestWait).count())};
    if (options_.write_stall_timeout) {
      const auto d =
          std::max<std::chrono::microseconds>(*options_.write_stall_timeout, std::chrono::microseconds(1));
      write_stall_ =
          timeval{static_cast<time_t>(d.count() / 1000000), static_cast<suseconds_t>(d.count() % 1000000)};
    }
  }
  ~Impl();

  Status Listen(std::string_view address);
  Status Wait();
  void Stop(std::optional<std::chrono::milliseconds> grace);

  int port() const { return port_.load(); }
  std::string address() const {
    std::lock_guard lock(state_mu_);
    return bound_;
  }

 private:
  class Loop;
  struct Conn;

  enum class State {
    kHead,      // waiting for a head, or the rest of one (an idle kept-alive one too)
    kBody,      // reading a body
    kReady,     // read whole (or refused from its head): for a handler thread or the loop
    kWriting,   // the loop's answer waits for the client to take the rest of it
    kDraining,  // answered and half-closed: reading and dropping what still comes
  };
  // What a connection's reading came to.
  enum class Outcome {
    kMore,      // waits for more bytes
    kRequest,   // a request to answer
    kAnswered,  // the server answered it itself and it drains
    kClosed,    // the client ended it, or it cannot go on: closed without an answer
  };
  // Why a connection was refused; counted, and told in one log line a minute at most.
  enum Refusal : std::size_t {
    kAtBound,
    kAtOpenBound,
    kMadeRoom,
    kLetGo,
    kOverBuffers,
    kNoRoom,
    kRefusalKinds
  };
  // What one loop asks of another.
  struct Command {
    enum Kind {
      kAdopt,            // serve this accepted connection
      kAdoptMakingRoom,  // at the open bound: close the oldest without a whole head, then serve it
      kMakeRoom,         // no descriptor was left: close the oldest without a whole head
      kLetGo,            // the budget of held bytes needs what this connection holds
    };
    Kind kind = kAdopt;
    int fd = -1;
    sockaddr_storage peer{};
    SteadyClock::time_point accepted{};
    std::uint64_t id = 0;
    std::int64_t marked = 0;  // what was counted as being let go
    std::size_t hops = 0;     // loops a request to make room went through
  };

  struct Conn final : internal::HandlerJob {
    Conn(Loop& loop_in, std::uint64_t id_in, int fd_in) : loop(loop_in), id(id_in), fd(fd_in) {}
    // internal::HandlerJob
    void Run(internal::HandlerRoom& room) override;
    void HandBack() override;
    void Refuse() override;

    Loop& loop;  // its owner
    const std::uint64_t id;
    const int fd;
    std::string remote;
    // Parent of each request's context: cancelled when the client hangs up, when the
    // connection closes, and by Stop through the server's context.
    Context ctx;

    // The holder's (the loop's, or the handler thread's between Submit and Return).
    State state = State::kHead;
    bool first = true;      // no request has been read yet
    bool peer_eof = false;  // the client's end of the stream has been read
    // The last read took less than it asked for: what the client sends next comes with an
    // event of its own, so nothing is read before it.
    bool socket_drained = false;
    // An event told of the client's end (or an error): it may have come with the last
    // bytes, in the same edge, so a short read no longer means that nothing is left.
    bool hung_up = false;
    // Its next request came within a handler thread's wait last time.
    bool comes_at_once = false;
    SteadyClock::time_point accepted{};
    SteadyClock::time_point idle_since{};                 // waiting for a next request since
    std::optional<SteadyClock::time_point> head_started;  // the head's first byte came
    SteadyClock::time_point request_started{};            // from accept for the first, else its first byte
    SteadyClock::time_point body_started{};
    SteadyClock::time_point last_progress{};  // of a body, a drain, or an answer the loop writes
    std::string in;                           // bytes read and not yet taken
    std::unique_ptr<Request> request;
    std::optional<reading::RequestReader> reader;
    std::optional<Response> own_answer;  // admission's refusal or too-large answer
    const Response* fixed_answer = nullptr;
    const Response* too_large_answer = nullptr;
    bool client_keep_alive = false;
    bool body_unread = false;
    bool answer_in_loop = false;  // the admission's word: the loop runs the handler
    bool more_now = false;        // bytes may be waiting that were left for others' turn
    std::string out;              // the rest of an answer the loop writes
    std::size_t drained = 0;
    internal::AfterAnswer after = internal::AfterAnswer::kKeep;
    Conn* returned_next = nullptr;  // under the loop's returned_mu_
    // Set by the handler thread while it waits for the next request.
    std::atomic<bool> between{false};
    // Counted in its loop's waiting_for_next from the handler thread's wait (or its giving
    // the connection back to wait for a next request) until the loop takes it back.
    bool waiting_counted = false;

    // Written by the holder, read by anyone looking for room in the budget (under
    // holders_mu_, which keeps the connection alive meanwhile).
    std::atomic<std::int64_t> charged{0};  // its part of buffered_
    reading::Arrivals arrivals;
    std::atomic<bool> letting_go{false};  // chosen to make room; its loop lets it go

    // The loop's alone.
    bool held = false;                                   // a handler thread holds it, or it waits for one
    std::optional<SteadyClock::time_point> place_until;  // waiting for a thread until
    std::optional<SteadyClock::time_point> armed;        // its earliest entry in timers_
    Conn* older = nullptr;                               // the eviction list
    Conn* newer = nullptr;
    bool listed = false;
    SteadyClock::time_point listed_at{};
    bool shut = false;           // shut down to make room while a handler thread held it
    bool closed = false;         // closed, and freed at the end of the loop's turn
    bool large_request = false;  // handed to a handler thread with a large body
    bool holding = false;        // in the list of holders (its links under holders_mu_)
    Conn* holder_prev = nullptr;
    Conn* holder_next = nullptr;
  };

  // One event loop: an epoll set with its own connections, a wake-up eventfd and, for the
  // first loop, the listening socket. Only its thread touches its connections while the
  // loop holds them; other threads reach it through Post (and handler threads through
  // Return).
  class Loop {
   public:
    Loop(Impl& impl, std::size_t index) : impl_(impl), index_(index) {}
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // The epoll set and the wake-up; the first loop also watches the listening socket.
    [[nodiscard]] Status Open(int listen_fd);
    void Start() {
      thread_ = std::thread([this] { Run(); });
    }
    void Join() {
      if (thread_.joinable()) thread_.join();
    }
    void Wake();
    // Any thread: hands the loop a command, to be carried out on its own thread.
    void Post(const Command& command);
    // After Join: closes the connections handed to it too late to be served.
    void CloseUnadopted();

    // On the handler thread that holds c.
    void RunOnHandlerThread(Conn& c, internal::HandlerRoom& room);
    void RefuseOnHandlerThread(Conn& c);
    void Return(Conn& c);

    // Read by other threads.
    std::atomic<std::size_t> open{0};  // its connections
    // When its oldest connection without a whole head began to wait (steady ns), kNever
    // when it has none; and how many of its connections' handler threads wait for their
    // next request. Where the open bound makes room.
    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
    std::atomic<std::int64_t> oldest_listed{kNever};
    std::atomic<std::int64_t> pending_since{kNever};  // accepted, not yet adopted: under inbox_mu_
    std::atomic<std::size_t> waiting_for_next{0};

   private:
    void Run();
    void Accept();
    void Adopt(int fd, const sockaddr_storage& peer, SteadyClock::time_point accepted);
    void PauseAccepting(SteadyClock::time_point until);
    void ResumeAccepting();
    void OnEvent(Conn& c, std::uint32_t events);
    void TakeInbox();
    // Carries out a request to make room (with a newcomer to adopt, or none): closes the
    // oldest connection without a whole head if this loop holds it, else hands the request
    // on to the loop that does.
    void MakeRoomFor(Command command);
    void LetGo(std::uint64_t id, std::int64_t marked);
    void TakeReturned();
    void OnReturned(Conn& c);
    void ProcessAgain();
    void Fire(SteadyClock::time_point now);
    std::optional<SteadyClock::time_point> Deadline(const Conn& c) const;
    void Arm(Conn& c);
    // Reads the connection on (either holder's thread): what it holds, then the socket,
    // until a request is whole, the socket has nothing more, or reading cannot go on.
    // `already`: bytes read into scratch before the call.
    Outcome ReadOn(Conn& c, char* scratch, std::size_t already = 0);
    Outcome AfterHead(Conn& c);
    void StartRequest(Conn& c);
    // After an answer, on either holder's thread: the request is let go, the connection
    // waits for its next one.
    void FinishRequest(Conn& c);
    void Settle(Conn& c, Outcome o);
    void Dispatch(Conn& c);
    // Whether a request the loop could answer itself is better served on a handler thread:
    // its connection is the loop's only one, and threads and places are to be had (fewer
    // busy than there are loops). A thread then reads the connection's next requests
    // itself, one blocking read each, where the loop would wait for each in epoll; a loop
    // with other connections answers them all in its turns instead, and a thread gives
    // such a connection back to its loop once the loop has others.
    [[nodiscard]] bool BetterOnAThread() const;
    // Runs the handler (or the fixed answer) here and writes what the socket takes now.
    void AnswerHere(Conn& c);
    // Writes more of an answer the client has not taken whole.
    void Flush(Conn& c);
    // After an answer the loop wrote: the connection's fate.
    void Continue(Conn& c, internal::AfterAnswer after);
    // Closes or drains the connection as its answer's fate says; false when it is kept.
    bool Ended(Conn& c, internal::AfterAnswer after);
    void StartDrain(Conn& c);
    void Drain(Conn& c);
    void Close(Conn& c);
    // Closes the oldest connection without a whole head; false when there is none.
    bool Evict();
    void List(Conn& c);
    void Unlist(Conn& c);
    void PublishOldest();
    // Brings c's part of buffered_ up to date; with the request, what the request holds
    // counts too (not once it is handed to a handler thread).
    void Recharge(Conn& c, bool with_request);
    // Puts c in the list of holders when the loop holds it with bytes, out of it otherwise.
    void SyncHolding(Conn& c);
    enum class Want { kRead, kHangUp, kWrite };
    void Watch(Conn& c, Want want);
    void BeginStop();

    Impl& impl_;
    const std::size_t index_;
    std::thread thread_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;  // wakes the loop (which drains it)
    std::unique_ptr<char[]> scratch_;
    // For the answers the loop writes itself: the handler's Response, and the bytes.
    internal::HandlerRoom room_;
    std::string answer_;

    std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
    std::vector<std::unique_ptr<Conn>> closed_;  // closed this turn
    using Timer = std::pair<SteadyClock::time_point, std::uint64_t>;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
    std::vector<std::uint64_t> again_;  // connections to read on without a new event
    Conn* oldest_ = nullptr;            // the eviction list
    Conn* newest_ = nullptr;
    bool stop_begun_ = false;
    bool cancelled_ = false;
    // The first loop's: accepting.
    bool accepting_ = false;
    std::optional<SteadyClock::time_point> accept_paused_until_;
    std::uint64_t room_events_at_pause_ = 0;
    std::size_t next_loop_ = 0;
    // When the heap is collected next (a large body came back), and when it was last.
    std::optional<SteadyClock::time_point> collect_due_;
    SteadyClock::time_point last_collect_{};

    std::mutex returned_mu_;  // guards returned_ (and the links of the connections on it)
    Conn* returned_ = nullptr;
    std::mutex inbox_mu_;  // guards inbox_
    std::vector<Command> inbox_;
    // Set under their locks with each addition, cleared under them as the loop takes the
    // lot: a turn with nothing handed to it takes neither lock.
    std::atomic<bool> returned_waiting_{false};
    std::atomic<bool> inbox_waiting_{false};
    std::vector<Command> taken_;  // the loop's: the inbox being carried out
  };

  // Any thread, any lock held: it takes none and allocates nothing.
  void NoteRefusal(Refusal why);
  // Any loop's, at the end of its turn: writes the line when one is due (so the loop that
  // refused tells the first refusal at once); returns when the next one may be written,
  // when refusals wait for it (the first loop waits for that).
  std::optional<SteadyClock::time_point> LogRefusals();
  // A handler thread ended: the first loop joins it.
  static void ThreadEnded(void* self) {
    auto* impl = static_cast<Impl*>(self);
    impl->reap_due_.store(true);
    impl->loops_.front()->Wake();
  }
  // Called by c's holder when the budget of held bytes is passed by `excess`: lets go of
  // the holders quiet the longest, those still coming last (never c, never one a handler
  // holds), until what they hold covers the excess. False, letting go of none, when they
  // cannot.
  [[nodiscard]] bool MakeRoom(const Conn& c, std::int64_t excess);
  // The first loop's: where a new connection goes, and where one is closed to make room
  // for it (none when no connection is without a whole head).
  Loop& LeastLoaded(std::size_t& next);
  Loop* WhereToMakeRoom();
  // The loop that holds a connection without a whole head older than `mine` (here's own
  // oldest), or, when no loop holds one, a loop with a handler thread waiting for its
  // connection's next request unless `here` has one: none when `here` is the place.
  Loop* OlderElsewhere(const Loop& here, std::int64_t mine, bool waiting_here);
  void LoopStarted();
  void LoopEnded();
  // A connection closed, or a request to make room was carried out: a paused accept goes on.
  void RoomEvent() {
    room_events_.fetch_add(1);
    if (accept_paused_.load()) loops_.front()->Wake();
  }

  Handler handler_;
  const ServerOptions options_;
  std::optional<std::chrono::milliseconds> head_limit_;
  asio::io_context ioc_;  // owns no work: the acceptor is used synchronously
  tcp::acceptor acceptor_;
  Context stop_ctx_;  // parent of every connection's context; cancelled when Stop gives up
  std::atomic<int> port_{0};
  int listen_fd_ = -1;
  std::vector<std::unique_ptr<Loop>> loops_;
  internal::HandlerPool pool_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> grace_over_{false};
  std::atomic<bool> reap_due_{false};  // a handler thread ended
  timeval next_request_wait_{};        // the sockets' receive time-out
  timeval write_stall_{};              // the sockets' send time-out
  std::atomic<std::uint64_t> next_id_{reading::kListenId + 1};
  // The bounds of the whole process, over every loop.
  std::size_t open_bound_ = 0;
  std::atomic<std::size_t> open_{0};
  // Connections closed and requests to make room carried out: what a paused accept waits
  // for.
  std::atomic<std::uint64_t> room_events_{0};
  std::atomic<bool> accept_paused_{false};
  // Bytes of heads, bodies and answers the loops hold outside handler threads, and what
  // of it is being let go.
  std::atomic<std::int64_t> buffered_{0};
  std::atomic<std::int64_t> releasing_{0};

  // The connections the loops hold with bytes counted in buffered_, for MakeRoom. Lock
  // order: holders_mu_ before a loop's inbox_mu_; neither is held with any other lock.
  std::mutex holders_mu_;
  Conn* holders_ = nullptr;
  struct Candidate {
    std::int64_t coming_at;
    std::uint64_t id;
    std::int64_t held;
    Conn* conn;
  };
  std::vector<Candidate> candidates_;  // MakeRoom's, under holders_mu_

  mutable std::mutex state_mu_;  // guards what follows
  std::condition_variable state_cv_;
  std::string bound_;
  bool listening_ = false;
  std::size_t loops_started_ = 0;
  std::size_t loops_ended_ = 0;
  bool joined_ = false;
  bool stop_running_ = false;
  bool accept_ended_ = false;
  std::optional<Error> accept_error_;

  // Refusals since the last line, by kind; no lock.
  std::array<std::atomic<std::uint64_t>, kRefusalKinds> refused_{};
  std::atomic<bool> refusal_pending_{false};
  std::atomic<std::int64_t> next_refusal_line_{0};  // steady ns; the loop that moves it writes
};

void Server::Impl::Conn::Run(internal::HandlerRoom& room) { loop.RunOnHandlerThread(*this, room); }
void Server::Impl::Conn::HandBack() { loop.Return(*this); }
void Server::Impl::Conn::Refuse() { loop.RefuseOnHandlerThread(*this); }

Server::Impl::~Impl() = default;

Status Server::Impl::Listen(std::string_view address) {
  {
    std::lock_guard lock(state_mu_);
    if (listening_ || stopping_) return Fail(std::string(kErrListenFailed), Error("already_listening"));
  }
  auto hp = reading::ParseAddress(address);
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

  listen_fd_ = acceptor_.native_handle();
  acceptor_.non_blocking(true, ec);
  const std::size_t loops = reading::LoopCount(options_.event_loops);
  for (std::size_t i = 0; i < loops; ++i) {
    auto loop = std::make_unique<Loop>(*this, i);
    if (auto st = loop->Open(i == 0 ? listen_fd_ : -1); !st) {
      loops_.clear();
      acceptor_.close(ec);
      return st;
    }
    loops_.push_back(std::move(loop));
  }

  // Open connections are bounded by the descriptors the process may have, less those
  // kept for its files, children, the loops and the requests in progress.
  rlimit nofile{};
  std::size_t by_descriptors = options_.max_open_connections;
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    const std::size_t kept = reading::kKeptDescriptors +
                             reading::kDescriptorsPerRequest * options_.max_connections +
                             reading::kDescriptorsPerLoop * loops;
    const auto soft = static_cast<std::size_t>(nofile.rlim_cur);
    by_descriptors = soft > kept + 64 ? soft - kept : 64;
  }
  open_bound_ = std::max<std::size_t>(1, std::min(options_.max_open_connections, by_descriptors));
  for (auto& loop : loops_) loop->Start();
  std::unique_lock lock(state_mu_);
  state_cv_.wait(lock, [&] { return loops_started_ == loops_.size(); });
  bound_ = host + ":" + std::to_string(local.port());
  listening_ = true;
  return Ok();
}

void Server::Impl::NoteRefusal(Refusal why) {
  refused_[why].fetch_add(1, std::memory_order_relaxed);
  if (!refusal_pending_.exchange(true)) loops_.front()->Wake();
}

std::optional<SteadyClock::time_point> Server::Impl::LogRefusals() {
  if (!refusal_pending_.load()) return std::nullopt;
  const auto now = SteadyClock::now();
  std::int64_t due = next_refusal_line_.load();
  if (reading::Ns(now) < due) return SteadyClock::time_point(std::chrono::nanoseconds(due));
  if (!next_refusal_line_.compare_exchange_strong(due, reading::Ns(now + std::chrono::minutes(1)))) {
    return std::nullopt;  // another loop writes this line
  }
  // Cleared before the counts are taken: a refusal counted after them sets it again.
  refusal_pending_.store(false);
  std::array<std::uint64_t, kRefusalKinds> n{};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kRefusalKinds; ++i) {
    n[i] = refused_[i].exchange(0);
    total += n[i];
  }
  if (total == 0) {
    next_refusal_line_.store(due);  // nothing told: the next refusal is told at once
    return std::nullopt;
  }
  try {
    Log("http: refused ", total, total == 1 ? " connection" : " connections",
        " since the last count (one line a minute at most): ", n[kAtBound], " at the bound of ",
        options_.max_connections, " requests in progress, ", n[kAtOpenBound], " at the bound of ",
        open_bound_, " open connections, ", n[kMadeRoom],
        " closed without a whole head to make room for newer ones, ", n[kLetGo],
        " let go for bringing nothing for the longest when others needed room in the ",
        options_.max_buffered_bytes >> 20, " MiB held for heads and bodies, ", n[kOverBuffers],
        " over those MiB with none to let go, ", n[kNoRoom], " for want of memory or a thread");
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool Server::Impl::MakeRoom(const Conn& c, std::int64_t excess) {
  // One that is being let go itself makes no room for its own growth.
  if (c.letting_go.load()) return false;
  std::lock_guard lock(holders_mu_);
  candidates_.clear();
  std::int64_t total = 0;
  for (Conn* h = holders_; h != nullptr; h = h->holder_next) {
    if (h == &c || h->letting_go.load()) continue;
    const std::int64_t held = h->charged.load(std::memory_order_relaxed);
    if (held <= 0) continue;
    candidates_.push_back({h->arrivals.coming_at(), h->id, held, h});
    total += held;
  }
  if (total < excess) return false;
  // The one quiet longest first, those still coming last; of equals, the older.
  std::ranges::sort(candidates_, [](const Candidate& a, const Candidate& b) {
    return a.coming_at != b.coming_at ? a.coming_at < b.coming_at : a.id < b.id;
  });
  for (const Candidate& k : candidates_) {
    if (excess <= 0) break;
    k.conn->letting_go.store(true);
    releasing_.fetch_add(k.held);
    excess -= k.held;
    Command let_go{.kind = Command::kLetGo, .id = k.conn->id, .marked = k.held};
    k.conn->loop.Post(let_go);
  }
  return true;
}

Server::Impl::Loop& Server::Impl::LeastLoaded(std::size_t& next) {
  // The fewest connections; among equals, in turn.
  const std::size_t n = loops_.size();
  Loop* best = nullptr;
  std::size_t fewest = std::numeric_limits<std::size_t>::max();
  for (std::size_t i = 0; i < n; ++i) {
    Loop& l = *loops_[(next + i) % n];
    const std::size_t open = l.open.load(std::memory_order_relaxed);
    if (open < fewest) {
      fewest = open;
      best = &l;
    }
  }
  next = (next + 1) % n;
  return *best;
}

Server::Impl::Loop* Server::Impl::WhereToMakeRoom() {
  // The loop of the oldest connection without a whole head; else one with a connection
  // whose handler thread waits for its next request.
  Loop* oldest = nullptr;
  std::int64_t at = Loop::kNever;
  Loop* waiting = nullptr;
  for (auto& l : loops_) {
    const std::int64_t since = std::min(l->oldest_listed.load(std::memory_order_relaxed),
                                        l->pending_since.load(std::memory_order_relaxed));
    if (since < at) {
      at = since;
      oldest = l.get();
    }
    if (!waiting && l->waiting_for_next.load(std::memory_order_relaxed) > 0) waiting = l.get();
  }
  return oldest ? oldest : waiting;
}

Server::Impl::Loop* Server::Impl::OlderElsewhere(const Loop& here, std::int64_t mine, bool waiting_here) {
  Loop* older = nullptr;
  std::int64_t at = mine;
  for (auto& l : loops_) {
    if (l.get() == &here) continue;
    const std::int64_t since = std::min(l->oldest_listed.load(std::memory_order_relaxed),
                                        l->pending_since.load(std::memory_order_relaxed));
    if (since < at) {
      at = since;
      older = l.get();
    }
  }
  if (older || mine != Loop::kNever || waiting_here) return older;
  for (auto& l : loops_) {
    if (l.get() != &here && l->waiting_for_next.load(std::memory_order_relaxed) > 0) return l.get();
  }
  return nullptr;
}

void Server::Impl::LoopStarted() {
  std::lock_guard lock(state_mu_);
  ++loops_started_;
  state_cv_.notify_all();
}

void Server::Impl::LoopEnded() {
  std::lock_guard lock(state_mu_);
  ++loops_ended_;
  state_cv_.notify_all();
}

Server::Impl::Loop::~Loop() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

Status Server::Impl::Loop::Open(int listen_fd) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = reading::kWakeId;
  if (wake_fd_ < 0 || epoll_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) != 0) {
    return Fail(Error::FromErrno(std::string(kErrListenFailed), errno));
  }
  if (listen_fd >= 0) {
    epoll_event listen{};
    listen.events = EPOLLIN;
    listen.data.u64 = reading::kListenId;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd, &listen) != 0) {
      return Fail(Error::FromErrno(std::string(kErrListenFailed), errno));
    }
    accepting_ = true;
  }
  return Ok();
}

void Server::Impl::Loop::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void Server::Impl::Loop::Post(const Command& command) {
  bool was_empty;
  {
    std::lock_guard lock(inbox_mu_);
    was_empty = inbox_.empty();
    inbox_.push_back(command);
    inbox_waiting_.store(true);
    // Adoptions come in the order of their accepts: the first waiting is the oldest.
    if (command.fd >= 0 && pending_since.load(std::memory_order_relaxed) == kNever) {
      pending_since.store(reading::Ns(command.accepted), std::memory_order_relaxed);
    }
  }
  if (was_empty) Wake();
}

void Server::Impl::Loop::CloseUnadopted() {
  std::lock_guard lock(inbox_mu_);
  for (const Command& command : inbox_) {
    if (command.fd >= 0) ::close(command.fd);
  }
  inbox_.clear();
}

void Server::Impl::Loop::List(Conn& c) {
  if (c.listed) return;
  c.listed = true;
  // A new connection counts from its accept, which may come before the listing of one
  // that the loop adopted earlier: the list stays in order of these times.
  c.listed_at = c.first ? c.accepted : SteadyClock::now();
  Conn* before = newest_;
  while (before && before->listed_at > c.listed_at) before = before->older;
  c.older = before;
  c.newer = before ? before->newer : oldest_;
  if (c.newer) {
    c.newer->older = &c;
  } else {
    newest_ = &c;
  }
  if (before) {
    before->newer = &c;
  } else {
    oldest_ = &c;
    PublishOldest();
  }
}

void Server::Impl::Loop::Unlist(Conn& c) {
  if (!c.listed) return;
  c.listed = false;
  if (c.older) {
    c.older->newer = c.newer;
  } else {
    oldest_ = c.newer;
    PublishOldest();
  }
  if (c.newer) {
    c.newer->older = c.older;
  } else {
    newest_ = c.older;
  }
  c.older = c.newer = nullptr;
}

void Server::Impl::Loop::PublishOldest() {
  oldest_listed.store(oldest_ ? reading::Ns(oldest_->listed_at) : kNever, std::memory_order_relaxed);
}

bool Server::Impl::Loop::Evict() {
  // Connections on their way back from a handler thread wait for a next request: listed
  // once taken back.
  TakeReturned();
  if (oldest_) {
    Close(*oldest_);
    impl_.NoteRefusal(kMadeRoom);
    return true;
  }
  // None waits here: a connection whose handler thread waits for its next request is the
  // next to go, the oldest first. Its socket is shut; the thread hands it back, and it
  // closes then.
  Conn* oldest = nullptr;
  for (auto& [id, conn] : conns_) {
    if (conn->held && !conn->shut && conn->between.load() && (!oldest || conn->id < oldest->id)) {
      oldest = conn.get();
    }
  }
  if (!oldest) return false;
  oldest->shut = true;
  ::shutdown(oldest->fd, SHUT_RDWR);
  impl_.NoteRefusal(kMadeRoom);
  return true;
}

void Server::Impl::Loop::Recharge(Conn& c, bool with_request) {
  // A string's own room (no allocation) is not counted.
  static const std::size_t kInPlace = std::string().capacity();
  const auto room = [](const std::string& s) {
    return s.capacity() > kInPlace ? static_cast<std::int64_t>(s.capacity()) : 0;
  };
  std::int64_t now = room(c.in) + room(c.out);
  if (with_request && c.request) {
    now += static_cast<std::int64_t>(c.request->body.capacity());
    if (c.reader) now += static_cast<std::int64_t>(c.reader->head_bytes());
  }
  const std::int64_t was = c.charged.load(std::memory_order_relaxed);
  if (now != was) {
    impl_.buffered_.fetch_add(now - was);
    c.charged.store(now, std::memory_order_relaxed);
  }
}

void Server::Impl::Loop::SyncHolding(Conn& c) {
  const bool want = !c.held && c.state != State::kDraining && c.charged.load(std::memory_order_relaxed) > 0;
  if (want == c.holding) return;
  std::lock_guard lock(impl_.holders_mu_);
  if (want) {
    c.holder_prev = nullptr;
    c.holder_next = impl_.holders_;
    if (impl_.holders_) impl_.holders_->holder_prev = &c;
    impl_.holders_ = &c;
  } else {
    if (c.holder_prev) {
      c.holder_prev->holder_next = c.holder_next;
    } else {
      impl_.holders_ = c.holder_next;
    }
    if (c.holder_next) c.holder_next->holder_prev = c.holder_prev;
    c.holder_prev = c.holder_next = nullptr;
    // What holds it now (a handler thread, a drain, nothing) owes the budget nothing.
    c.letting_go.store(false);
  }
  c.holding = want;
}

void Server::Impl::Loop::Watch(Conn& c, Want want) {
  // Edge-triggered. While a handler thread holds the connection only a hang-up is asked
  // for, so that its next request's bytes wake nobody; the client's FIN or RST cancels
  // the running request's context.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLET;
  if (want == Want::kRead) ev.events |= EPOLLIN;
  if (want == Want::kWrite) ev.events |= EPOLLOUT;
  ev.data.ptr = &c;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
}

void Server::Impl::Loop::PauseAccepting(SteadyClock::time_point until) {
  if (accept_paused_until_ || !accepting_) return;
  accept_paused_until_ = until;
  room_events_at_pause_ = impl_.room_events_.load();
  impl_.accept_paused_.store(true);
  epoll_event ev{};
  ev.data.u64 = reading::kListenId;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, impl_.listen_fd_, &ev);
}

void Server::Impl::Loop::ResumeAccepting() {
  if (!accept_paused_until_ || !accepting_) return;
  accept_paused_until_.reset();
  impl_.accept_paused_.store(false);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = reading::kListenId;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, impl_.listen_fd_, &ev);
}

void Server::Impl::Loop::Accept() {
  // A turn of accepts, then the other connections have theirs.
  for (int turn = 0; turn < 64 && accepting_ && !impl_.stopping_; ++turn) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(impl_.listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      // Aborted handshakes pass; anything else but a shortage ends serving.
      if (e == ECONNABORTED || e == EINTR || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE) {
        // Out of descriptors: the oldest connection without a whole head makes room, and
        // accepting goes on once it (or any other) is closed.
        if (Loop* room = impl_.WhereToMakeRoom()) room->Post({.kind = Command::kMakeRoom});
        PauseAccepting(SteadyClock::now() + reading::kAcceptPause);
        return;
      }
      if (e == ENOBUFS || e == ENOMEM) {
        PauseAccepting(SteadyClock::now() + reading::kAcceptPause);
        return;
      }
      accepting_ = false;
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, impl_.listen_fd_, nullptr);
      std::lock_guard lock(impl_.state_mu_);
      impl_.accept_error_ = Error::FromErrno(std::string(kErrAcceptFailed), e);
      impl_.accept_ended_ = true;
      impl_.state_cv_.notify_all();
      return;
    }
    const auto now = SteadyClock::now();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The socket blocks: the loops read and write it with MSG_DONTWAIT, a handler thread
    // waits in a read for the next request of a connection that sends it at once (up to
    // the receive time-out) and in its writes for a slow reader (up to the send time-out,
    // the write-stall limit), one call each, as a thread of its own would.
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &impl_.next_request_wait_, sizeof impl_.next_request_wait_);
    if (impl_.options_.write_stall_timeout)
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &impl_.write_stall_, sizeof impl_.write_stall_);
    if (impl_.open_.load() >= impl_.open_bound_) {
      Loop* room = impl_.WhereToMakeRoom();
      if (!room) {
        ::close(fd);
        impl_.NoteRefusal(kAtOpenBound);
        continue;
      }
      // The next accept waits until that loop has made room, so that each newcomer closes
      // one connection and the oldest left is known by then.
      room->Post({.kind = Command::kAdoptMakingRoom, .fd = fd, .peer = peer, .accepted = now});
      PauseAccepting(now + reading::kAcceptPause);
      return;
    }
    Loop& to = impl_.LeastLoaded(next_loop_);
    // Counted at once, so that the next accepts see it wherever it goes.
    impl_.open_.fetch_add(1);
    to.open.fetch_add(1);
    if (&to == this) {
      Adopt(fd, peer, now);
    } else {
      to.Post({.kind = Command::kAdopt, .fd = fd, .peer = peer, .accepted = now});
    }
  }
}

void Server::Impl::Loop::Adopt(int fd, const sockaddr_storage& peer, SteadyClock::time_point accepted) {
  if (stop_begun_) {
    ::close(fd);
    impl_.open_.fetch_sub(1);
    open.fetch_sub(1);
    return;
  }
  auto owned = std::make_unique<Conn>(*this, impl_.next_id_.fetch_add(1), fd);
  Conn& c = *owned;
  c.remote = reading::EndpointText(peer);
  c.ctx = Context::WithCancel(impl_.stop_ctx_);
  c.accepted = c.idle_since = accepted;
  c.arrivals.Start(reading::Ns(accepted));
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &c;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    impl_.open_.fetch_sub(1);
    open.fetch_sub(1);
    impl_.NoteRefusal(kNoRoom);
    return;
  }
  conns_.emplace(c.id, std::move(owned));
  // A connection that has sent nothing holds no thread and no place: it waits here,
  // and is the first to make room for newer ones.
  List(c);
  Arm(c);
}

std::optional<SteadyClock::time_point> Server::Impl::Loop::Deadline(const Conn& c) const {
  const ServerOptions& o = impl_.options_;
  if (c.held) return c.place_until;
  switch (c.state) {
    case State::kHead: {
      // The first head is counted from accept; a kept-alive connection waits for its next
      // request under the idle limit, and the head limit starts with its first byte.
      const auto& head_limit = impl_.head_limit_;
      if (c.first) return head_limit ? std::optional(c.accepted + *head_limit) : std::nullopt;
      if (c.head_started) return head_limit ? std::optional(*c.head_started + *head_limit) : std::nullopt;
      return o.idle_timeout ? std::optional(c.idle_since + *o.idle_timeout) : std::nullopt;
    }
    case State::kBody: {
      // A body that stops coming is cut; one still coming is read on, up to its whole
      // limit; the read limit, when set, bounds head and body together.
      std::optional<SteadyClock::time_point> d;
      if (o.body_timeout) d = reading::Earlier(d, c.body_started + *o.body_timeout);
      if (o.body_stall_timeout) d = reading::Earlier(d, c.last_progress + *o.body_stall_timeout);
      if (o.read_timeout) d = reading::Earlier(d, c.request_started + *o.read_timeout);
      return d;
    }
    case State::kWriting:
      return o.write_stall_timeout ? std::optional(c.last_progress + *o.write_stall_timeout) : std::nullopt;
    case State::kDraining:
      return std::min(c.body_started + reading::kDrainTime, c.last_progress + reading::kDrainQuiet);
    case State::kReady:
      return std::nullopt;
  }
  return std::nullopt;
}

void Server::Impl::Loop::Arm(Conn& c) {
  const auto d = Deadline(c);
  if (!d) return;
  // One entry at or before the deadline is enough: when it fires, it arms the next.
  if (c.armed && *c.armed <= *d) return;
  timers_.emplace(*d, c.id);
  c.armed = *d;
}

void Server::Impl::Loop::Fire(SteadyClock::time_point now) {
  while (!timers_.empty() && timers_.top().first <= now) {
    const auto [at, id] = timers_.top();
    timers_.pop();
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    Conn& c = *it->second;
    if (c.armed != at) continue;  // an earlier entry stands for it
    c.armed.reset();
    const auto d = Deadline(c);
    if (!d) continue;
    if (*d > now) {
      Arm(c);
      continue;
    }
    if (c.held) {
      // Waited its time for a place among the requests in progress.
      c.place_until.reset();
      if (!impl_.pool_.Withdraw(&c)) continue;  // a thread took it meanwhile
      c.held = false;
      impl_.NoteRefusal(kAtBound);
      internal::SendNow(c.fd, internal::kRefusedAnswer);
      StartDrain(c);
      continue;
    }
    // Past a limit a connection is closed without an answer.
    Close(c);
  }
}

void Server::Impl::Loop::StartRequest(Conn& c) {
  // A request renewed on its handler thread keeps its room for the next.
  if (!c.request) c.request = std::make_unique<Request>();
  // The request's context is made before it is handled: a child of the connection's
  // (its parent lock is this connection's own, not one shared by every request).
  c.request->context = Context::WithCancel(c.ctx);
  c.request->remote_address = c.remote;
  c.reader.emplace(*c.request, impl_.options_.max_header_bytes);
  c.fixed_answer = nullptr;
  c.too_large_answer = nullptr;
  c.own_answer.reset();
  c.body_unread = false;
  c.answer_in_loop = false;
}

void Server::Impl::Loop::FinishRequest(Conn& c) {
  reading::Renew(*c.request);
  c.reader.reset();
  c.own_answer.reset();
  c.fixed_answer = c.too_large_answer = nullptr;
  c.state = State::kHead;
  c.head_started.reset();
  c.idle_since = SteadyClock::now();
}

Server::Impl::Outcome Server::Impl::Loop::AfterHead(Conn& c) {
  const ServerOptions& o = impl_.options_;
  Request& rq = *c.request;
  if (!reading::SplitTarget(rq.target, rq)) {
    internal::SendNow(c.fd, internal::PlainAnswer(400));
    return Outcome::kAnswered;
  }
  c.client_keep_alive = rq.version >= 11 && !reading::AsksToClose(rq);
  // Admission: the route table's decision from the head alone.
  std::uint64_t cap = o.max_body_bytes;
  if (o.admit) {
    Admission admission;
    try {
      admission = o.admit(rq);
    } catch (const std::exception& e) {
      Log("http: admission of ", rq.method, " ", rq.target, " threw: ", e.what());
      admission.refuse = Response{.drop = true};
    }
    if (admission.refuse) {
      // The body stays unread, so a request that has one cannot be followed on this
      // connection.
      c.own_answer = std::move(admission.refuse);
      c.fixed_answer = &*c.own_answer;
      c.body_unread = c.reader->HasBody();
      return Outcome::kRequest;
    }
    cap = admission.max_body_bytes;
    c.answer_in_loop = admission.answer_in_loop;
    if (admission.too_large) {
      c.own_answer = std::move(admission.too_large);
      c.too_large_answer = &*c.own_answer;
    }
  } else {
    if (o.body_limit) cap = o.body_limit(rq);
    if (o.too_large_answer) c.too_large_answer = &*o.too_large_answer;
  }
  const bool expects_continue = HeaderNameEquals(rq.headers.Get("Expect"), "100-continue");
  c.reader->Plan(cap, c.too_large_answer != nullptr, expects_continue);
  if (!c.reader->WantsBody()) return Outcome::kRequest;
  if (expects_continue && !internal::SendNow(c.fd, "HTTP/1.1 100 Continue\r\n\r\n")) return Outcome::kClosed;
  c.state = State::kBody;
  c.body_started = c.last_progress = SteadyClock::now();
  return Outcome::kMore;
}

Server::Impl::Outcome Server::Impl::Loop::ReadOn(Conn& c, char* scratch, std::size_t already) {
  using reading::kNeedMore;
  c.more_now = false;
  const auto finish = [&](Outcome o) {
    if (o == Outcome::kRequest) {
      Request& rq = *c.request;
      if (c.reader->too_large()) {
        rq.body_too_large = true;
        c.body_unread = true;
        c.fixed_answer = c.too_large_answer;
      }
      c.state = State::kReady;
    }
    Recharge(c, o == Outcome::kMore);
    return o;
  };
  // Takes what it can of the bytes (their front): an outcome once reading is over for now,
  // none while it wants more.
  const auto take = [&](std::string_view& bytes) -> std::optional<Outcome> {
    for (;;) {
      if (c.state == State::kHead) {
        if (bytes.empty() && !c.reader) return std::nullopt;
        if (!c.reader) StartRequest(c);
        const int status = c.reader->Head(bytes);
        if (!c.head_started && c.reader->started()) c.head_started = SteadyClock::now();
        if (status == kNeedMore) return std::nullopt;
        if (status > 0) {
          internal::SendNow(c.fd, internal::PlainAnswer(status));
          return Outcome::kAnswered;
        }
        c.request_started = c.first ? c.accepted : c.head_started.value_or(SteadyClock::now());
        c.first = false;
        if (const Outcome o = AfterHead(c); o != Outcome::kMore) return o;
        continue;  // the body's first bytes may be here too
      }
      if (c.state != State::kBody || bytes.empty()) return std::nullopt;
      const int status = c.reader->Body(bytes);
      if (status == kNeedMore) return std::nullopt;
      if (status > 0) {
        internal::SendNow(c.fd, internal::PlainAnswer(status));
        return Outcome::kAnswered;
      }
      return Outcome::kRequest;
    }
  };
  // What is held first.
  if (!c.in.empty() || (c.state == State::kHead && c.reader)) {
    std::string_view held = c.in;
    const auto o = take(held);
    c.in.erase(0, c.in.size() - held.size());
    if (o) return finish(*o);
  }
  // Then the socket.
  for (std::size_t slice = 0;;) {
    if (impl_.stopping_ || c.peer_eof)
      return finish(Outcome::kClosed);  // in the middle of a request, or before one
    // Emptied by the last read: what comes next is told by an event.
    if (c.socket_drained && already == 0) return finish(Outcome::kMore);
    if (slice >= reading::kReadSlice) {
      c.more_now = true;
      return finish(Outcome::kMore);
    }
    ssize_t n = static_cast<ssize_t>(std::exchange(already, 0));
    if (n == 0) n = ::recv(c.fd, scratch, internal::kScratchBytes, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c.socket_drained = true;
        return finish(Outcome::kMore);
      }
      return finish(Outcome::kClosed);
    }
    if (n == 0) {
      c.peer_eof = true;
      continue;
    }
    // Once the client's end was told, reads go on until they find it.
    c.socket_drained = static_cast<std::size_t>(n) < internal::kScratchBytes && !c.hung_up;
    slice += static_cast<std::size_t>(n);
    const auto now = SteadyClock::now();
    c.arrivals.Add(static_cast<std::size_t>(n), reading::Ns(now));
    if (c.state == State::kBody) c.last_progress = now;
    std::string_view got(scratch, static_cast<std::size_t>(n));
    std::optional<Outcome> o;
    if (c.in.empty()) {
      // Straight from the read; only what is not taken yet is held.
      o = take(got);
      c.in.assign(got);
    } else {
      c.in.append(got);
      std::string_view held = c.in;
      o = take(held);
      c.in.erase(0, c.in.size() - held.size());
    }
    if (o) return finish(*o);
    Recharge(c, true);
    const std::int64_t excess = impl_.buffered_.load() - impl_.releasing_.load() -
                                static_cast<std::int64_t>(impl_.options_.max_buffered_bytes);
    if (excess > 0 && !impl_.MakeRoom(c, excess)) {
      // Past the total the loops hold, with nobody to let go: answered rather than held.
      impl_.NoteRefusal(kOverBuffers);
      internal::SendNow(c.fd, internal::kRefusedAnswer);
      return finish(Outcome::kAnswered);
    }
  }
}

void Server::Impl::Loop::Settle(Conn& c, Outcome o) {
  switch (o) {
    case Outcome::kMore:
      if (c.state == State::kHead) {
        List(c);
      } else {
        Unlist(c);
      }
      SyncHolding(c);
      if (c.more_now) again_.push_back(c.id);
      Arm(c);
      return;
    case Outcome::kRequest:
      if (c.fixed_answer || (c.answer_in_loop && !BetterOnAThread())) return AnswerHere(c);
      Dispatch(c);
      return;
    case Outcome::kAnswered:
      StartDrain(c);
      return;
    case Outcome::kClosed:
      Close(c);
      return;
  }
}

void Server::Impl::Loop::Dispatch(Conn& c) {
  Unlist(c);
  // What the request holds is the handler's from here.
  if (c.in.empty()) {
    std::string().swap(c.in);
  } else if (c.in.capacity() > reading::kHeldRoomKept && c.in.size() < c.in.capacity() / 4) {
    c.in.shrink_to_fit();
  }
  Recharge(c, false);
  c.held = true;
  c.large_request = c.request && c.request->body.capacity() >= reading::kLargeBodyBytes;
  SyncHolding(c);
  Watch(c, Want::kHangUp);
  const auto& queue_timeout = impl_.options_.queue_timeout;
  const bool may_wait = queue_timeout.has_value() && queue_timeout->count() > 0;
  switch (impl_.pool_.Submit(&c, may_wait)) {
    case internal::HandlerPool::Start::kRunning:
      return;
    case internal::HandlerPool::Start::kWaiting:
      c.place_until = SteadyClock::now() + *queue_timeout;
      Arm(c);
      return;
    case internal::HandlerPool::Start::kFull:
      c.held = false;
      impl_.NoteRefusal(kAtBound);
      break;
    case internal::HandlerPool::Start::kNoThread:
      c.held = false;
      impl_.NoteRefusal(kNoRoom);
      break;
  }
  internal::SendNow(c.fd, internal::kRefusedAnswer);
  StartDrain(c);
}

bool Server::Impl::Loop::BetterOnAThread() const {
  const std::size_t threads = std::min(impl_.loops_.size(), impl_.options_.max_connections);
  return open.load(std::memory_order_relaxed) == 1 && impl_.pool_.Busy() < threads;
}

void Server::Impl::Loop::AnswerHere(Conn& c) {
  Unlist(c);
  const internal::Exchange x{.fd = c.fd,
                             .request = c.request.get(),
                             .fixed_answer = c.fixed_answer,
                             .client_keep_alive = c.client_keep_alive,
                             .body_unread = c.body_unread};
  const internal::AfterAnswer after = internal::Serve(impl_.handler_, x, room_, impl_.stopping_, &answer_);
  FinishRequest(c);
  std::string_view rest = answer_;
  while (!rest.empty()) {
    const ssize_t n = ::send(c.fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return Close(c);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (rest.empty()) {
    internal::ClearKeepingRoom(answer_);
    return Continue(c, after);
  }
  // The client takes its answer slowly: the rest waits here, and nothing more is read
  // from it meanwhile, so that its answers keep their order and their room stays one.
  c.out.assign(rest);
  internal::ClearKeepingRoom(answer_);
  c.after = after;
  c.state = State::kWriting;
  c.last_progress = SteadyClock::now();
  Recharge(c, false);
  SyncHolding(c);
  Watch(c, Want::kWrite);
  Arm(c);
}

void Server::Impl::Loop::Flush(Conn& c) {
  std::size_t sent = 0;
  while (sent < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + sent, c.out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return Close(c);
    sent += static_cast<std::size_t>(n);
  }
  if (sent > 0) c.last_progress = SteadyClock::now();
  c.out.erase(0, sent);
  if (!c.out.empty()) return Arm(c);
  std::string().swap(c.out);
  Recharge(c, false);
  Watch(c, Want::kRead);
  Continue(c, c.after);
}

bool Server::Impl::Loop::Ended(Conn& c, internal::AfterAnswer after) {
  switch (after) {
    case internal::AfterAnswer::kClose:
      Close(c);
      return true;
    case internal::AfterAnswer::kDrain:
      StartDrain(c);
      return true;
    case internal::AfterAnswer::kKeep:
      break;
  }
  return false;
}

void Server::Impl::Loop::Continue(Conn& c, internal::AfterAnswer after) {
  if (after == internal::AfterAnswer::kKeep && impl_.stopping_) after = internal::AfterAnswer::kClose;
  if (Ended(c, after)) return;
  c.state = State::kHead;
  SyncHolding(c);
  // The next request may be here already; it is read in its turn.
  if (!c.in.empty() || !c.socket_drained) {
    again_.push_back(c.id);
    return;
  }
  Recharge(c, false);
  List(c);
  Arm(c);
}

void Server::Impl::Loop::StartDrain(Conn& c) {
  // Half-closed, what the client still sends is read and dropped, so that the close does
  // not reset the connection before the client has read the answer: a client that writes
  // its whole body before it reads keeps sending for as long as its body lasts.
  ::shutdown(c.fd, SHUT_WR);
  Unlist(c);
  c.state = State::kDraining;
  c.request.reset();
  c.reader.reset();
  c.own_answer.reset();
  std::string().swap(c.in);
  std::string().swap(c.out);
  Recharge(c, false);
  SyncHolding(c);
  c.body_started = c.last_progress = SteadyClock::now();
  c.drained = 0;
  Watch(c, Want::kRead);
  Drain(c);
}

void Server::Impl::Loop::Drain(Conn& c) {
  std::size_t slice = 0;
  for (;;) {
    if (slice >= reading::kReadSlice) {
      again_.push_back(c.id);
      Arm(c);
      return;
    }
    const ssize_t n = ::recv(c.fd, scratch_.get(), internal::kScratchBytes, MSG_DONTWAIT);
    if (n > 0) {
      c.drained += static_cast<std::size_t>(n);
      slice += static_cast<std::size_t>(n);
      c.last_progress = SteadyClock::now();
      if (c.drained >= reading::kDrainBytes) return Close(c);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Arm(c);
      return;
    }
    return Close(c);
  }
}

void Server::Impl::Loop::Close(Conn& c) {
  Unlist(c);
  impl_.buffered_.fetch_sub(c.charged.load(std::memory_order_relaxed));
  c.charged.store(0, std::memory_order_relaxed);
  SyncHolding(c);
  c.ctx.Cancel();
  // Closing removes the descriptor from the epoll set.
  ::close(c.fd);
  impl_.open_.fetch_sub(1);
  open.fetch_sub(1);
  // Accepting may wait for a descriptor: this one is free now.
  impl_.RoomEvent();
  // Gone once the events of this turn are seen to: one of them may still name it.
  c.closed = true;
  auto node = conns_.extract(c.id);
  closed_.push_back(std::move(node.mapped()));
}

void Server::Impl::Loop::OnEvent(Conn& c, std::uint32_t events) {
  if (c.closed) return;
  // A hang-up ends the connection's context, so the running request (or the next one,
  // for a client that half-closed after sending) sees it cancelled.
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.ctx.Cancel();
  if (c.held) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.socket_drained = false;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.hung_up = true;
  switch (c.state) {
    case State::kDraining:
      return Drain(c);
    case State::kWriting:
      return Flush(c);
    default:
      return Settle(c, ReadOn(c, scratch_.get()));
  }
}

void Server::Impl::Loop::ProcessAgain() {
  if (again_.empty()) return;
  std::vector<std::uint64_t> ids;
  ids.swap(again_);
  for (std::uint64_t id : ids) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    Conn& c = *it->second;
    if (c.held) continue;
    switch (c.state) {
      case State::kDraining:
        Drain(c);
        break;
      case State::kWriting:
        break;  // its event comes when the client takes more
      default:
        Settle(c, ReadOn(c, scratch_.get()));
        break;
    }
  }
}

void Server::Impl::Loop::TakeInbox() {
  if (!inbox_waiting_.load()) return;
  {
    std::lock_guard lock(inbox_mu_);
    inbox_waiting_.store(false);
    if (inbox_.empty()) return;
    taken_.swap(inbox_);
  }
  for (const Command& command : taken_) {
    switch (command.kind) {
      case Command::kAdopt:
        Adopt(command.fd, command.peer, command.accepted);
        break;
      case Command::kAdoptMakingRoom:
      case Command::kMakeRoom:
        MakeRoomFor(command);
        break;
      case Command::kLetGo:
        LetGo(command.id, command.marked);
        break;
    }
  }
  taken_.clear();
  // What was waiting to be adopted stays published until it is listed, so that a loop
  // looking for the oldest connection never misses one in between; now only what came
  // since is pending.
  std::lock_guard lock(inbox_mu_);
  std::int64_t pending = kNever;
  for (const Command& command : inbox_) {
    if (command.fd >= 0) pending = std::min(pending, reading::Ns(command.accepted));
  }
  pending_since.store(pending, std::memory_order_relaxed);
}

void Server::Impl::Loop::MakeRoomFor(Command command) {
  bool made = false;
  if (!stop_begun_) {
    // The loop was chosen from what the loops had published a moment ago: by now the
    // oldest may be elsewhere (its head came whole, or the loop that holds it had not
    // listed it yet). It goes where the oldest is, a bounded number of times.
    TakeReturned();
    const std::int64_t mine = oldest_ ? reading::Ns(oldest_->listed_at) : kNever;
    if (command.hops < impl_.loops_.size()) {
      if (Loop* there = impl_.OlderElsewhere(*this, mine, waiting_for_next.load() > 0)) {
        ++command.hops;
        there->Post(command);
        return;
      }
    }
    made = Evict();
  }
  if (command.kind == Command::kAdoptMakingRoom) {
    if (made) {
      impl_.open_.fetch_add(1);
      open.fetch_add(1);
      Adopt(command.fd, command.peer, command.accepted);
    } else {
      ::close(command.fd);
      impl_.NoteRefusal(kAtOpenBound);
    }
  }
  impl_.RoomEvent();
}

void Server::Impl::Loop::LetGo(std::uint64_t id, std::int64_t marked) {
  impl_.releasing_.fetch_sub(marked);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  // Handed to a handler (or drained) meanwhile: its bytes left the budget with it.
  if (!c.letting_go.exchange(false) || c.held) return;
  impl_.NoteRefusal(kLetGo);
  if (c.state == State::kWriting) return Close(c);  // in the middle of an answer
  internal::SendNow(c.fd, internal::kRefusedAnswer);
  StartDrain(c);
}

void Server::Impl::Loop::TakeReturned() {
  if (!returned_waiting_.load()) return;
  Conn* list;
  {
    std::lock_guard lock(returned_mu_);
    returned_waiting_.store(false);
    list = std::exchange(returned_, nullptr);
  }
  // Taken newest first; served in the order they came back.
  Conn* ordered = nullptr;
  while (list) {
    Conn* next = list->returned_next;
    list->returned_next = ordered;
    ordered = list;
    list = next;
  }
  while (ordered) {
    Conn* c = ordered;
    ordered = c->returned_next;
    c->returned_next = nullptr;
    OnReturned(*c);
  }
}

void Server::Impl::Loop::OnReturned(Conn& c) {
  c.held = false;
  if (std::exchange(c.waiting_counted, false)) waiting_for_next.fetch_sub(1);
  c.place_until.reset();
  if (std::exchange(c.large_request, false) && mi_collect && !collect_due_) {
    collect_due_ = std::max(SteadyClock::now(), last_collect_ + reading::kCollectEvery);
  }
  if (stop_begun_ || c.shut) return Close(c);
  if (Ended(c, c.after)) return;
  Watch(c, Want::kRead);  // bytes already there are told at once
  Recharge(c, true);
  SyncHolding(c);
  if (c.state == State::kHead) List(c);
  if (c.more_now || !c.in.empty()) again_.push_back(c.id);
  Arm(c);
}

void Server::Impl::Loop::Return(Conn& c) {
  bool was_empty;
  {
    std::lock_guard lock(returned_mu_);
    was_empty = returned_ == nullptr;
    c.returned_next = returned_;
    returned_ = &c;
    returned_waiting_.store(true);
  }
  if (was_empty) Wake();
}

void Server::Impl::Loop::RefuseOnHandlerThread(Conn& c) {
  impl_.NoteRefusal(kNoRoom);
  internal::SendNow(c.fd, internal::kRefusedAnswer);
  c.after = internal::AfterAnswer::kDrain;
  Return(c);
}

void Server::Impl::Loop::RunOnHandlerThread(Conn& c, internal::HandlerRoom& room) {
  internal::HandlerPool& pool = impl_.pool_;
  internal::AfterAnswer after = internal::AfterAnswer::kKeep;
  std::size_t already = 0;  // bytes its own read brought, in the scratch
  for (;;) {
    const internal::Exchange x{.fd = c.fd,
                               .request = c.request.get(),
                               .fixed_answer = c.fixed_answer,
                               .client_keep_alive = c.client_keep_alive,
                               .body_unread = c.body_unread};
    after = internal::Serve(impl_.handler_, x, room, impl_.stopping_);
    FinishRequest(c);
    if (after != internal::AfterAnswer::kKeep || impl_.stopping_) break;
    // A request its loop would have answered came here for want of other connections
    // there; once the loop has others, the connection goes back to it.
    if (c.answer_in_loop && open.load(std::memory_order_relaxed) > 1) break;
    // A client with a pool of connections sends its next request at once: it is read
    // here, as long as no other request wants the thread.
    if (!c.in.empty() || c.peer_eof) {
      if (pool.Wanted()) break;
    } else {
      // Without a whole head, the connection may be closed meanwhile to make room.
      c.between.store(true);
      waiting_for_next.fetch_add(1);
      c.waiting_counted = true;
      ssize_t got = -1;
      const auto more = pool.AwaitMore(room, c.fd, reading::kNextRequestWait, c.comes_at_once, got);
      c.between.store(false);
      using More = internal::HandlerPool::More;
      // Going back to the loop to wait there, it stays counted until the loop has it.
      if (more != More::kClaimed && more != More::kNotNow && more != More::kQuiet) {
        waiting_for_next.fetch_sub(1);
        c.waiting_counted = false;
      }
      if (more == More::kClaimed) {
        // Read before the thread was taken: the loop goes on from there.
        if (got > 0) c.in.assign(room.scratch.get(), static_cast<std::size_t>(got));
        if (got == 0) c.peer_eof = true;
        break;
      }
      if (more == More::kNotNow || more == More::kQuiet) {
        if (more == More::kQuiet) c.comes_at_once = false;
        break;  // back to the loop
      }
      if (more == More::kBroken) {
        after = internal::AfterAnswer::kClose;
        break;
      }
      c.comes_at_once = true;
      if (more == More::kEnded) c.peer_eof = true;
      already = more == More::kRead ? static_cast<std::size_t>(got) : 0;
    }
    const Outcome o = ReadOn(c, room.scratch.get(), std::exchange(already, 0));
    if (o == Outcome::kRequest) continue;
    if (o == Outcome::kAnswered) after = internal::AfterAnswer::kDrain;
    if (o == Outcome::kClosed) after = internal::AfterAnswer::kClose;
    break;
  }
  // A connection that waits for its next request holds no request of its own.
  if (!c.reader) c.request.reset();
  // One that goes back to wait for its next request is, until its loop has it, a
  // connection without a whole head that a newcomer at the open bound may need closed.
  if (after == internal::AfterAnswer::kKeep && c.state == State::kHead && !c.waiting_counted) {
    waiting_for_next.fetch_add(1);
    c.waiting_counted = true;
  }
  c.after = after;  // the pool hands it back (Conn::HandBack)
}

void Server::Impl::Loop::BeginStop() {
  stop_begun_ = true;
  if (accepting_) {
    accepting_ = false;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, impl_.listen_fd_, nullptr);
  }
  // Connections that wait (for a request, for a thread, or to drain) close at once;
  // running handlers finish, and their answers close their connections.
  std::vector<Conn*> now;
  for (auto& [id, conn] : conns_) {
    if (!conn->held || impl_.pool_.Withdraw(conn.get())) now.push_back(conn.get());
  }
  for (Conn* c : now) {
    c->held = false;
    Close(*c);
  }
}

void Server::Impl::Loop::Run() {
  ::pthread_setname_np(::pthread_self(), "http-loop");
  // Its first allocation gives the thread its heap, which the allocator reserves room
  // for: made before the server counts as listening, so that it is part of the process
  // at rest rather than of its first connections.
  scratch_.reset(new char[internal::kScratchBytes]);
  impl_.LoopStarted();
  std::array<epoll_event, 128> events;
  const bool first = index_ == 0;
  for (;;) {
    if (impl_.stopping_ && !stop_begun_) BeginStop();
    if (stop_begun_) {
      if (impl_.grace_over_ && !cancelled_) {
        // Handlers still running after the grace: their contexts end and their sockets
        // shut, so that they return.
        cancelled_ = true;
        impl_.stop_ctx_.Cancel();
        for (auto& [id, conn] : conns_) ::shutdown(conn->fd, SHUT_RDWR);
      }
      TakeInbox();
      if (conns_.empty()) break;
    }
    auto now = SteadyClock::now();
    Fire(now);
    std::optional<SteadyClock::time_point> next;
    if (!timers_.empty()) next = timers_.top().first;
    const auto refusals_due = impl_.LogRefusals();
    if (first) next = reading::Earlier(next, refusals_due);
    next = reading::Earlier(next, accept_paused_until_);
    next = reading::Earlier(next, collect_due_);
    int timeout_ms = -1;
    if (!again_.empty()) {
      timeout_ms = 0;
    } else if (next) {
      timeout_ms = static_cast<int>(
          std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*next - now).count()));
    }
    const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout_ms);
    if (accept_paused_until_ &&
        (SteadyClock::now() >= *accept_paused_until_ || impl_.room_events_.load() != room_events_at_pause_)) {
      ResumeAccepting();
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == reading::kWakeId) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wake_fd_, &v, sizeof v);
        continue;
      }
      if (id == reading::kListenId) {
        Accept();
        continue;
      }
      OnEvent(*static_cast<Conn*>(events[i].data.ptr), events[i].events);
    }
    TakeInbox();
    TakeReturned();
    ProcessAgain();
    closed_.clear();
    if (first && impl_.reap_due_.exchange(false)) impl_.pool_.Reap();
    if (collect_due_ && SteadyClock::now() >= *collect_due_) {
      collect_due_.reset();
      mi_collect(false);
      last_collect_ = SteadyClock::now();
    }
  }
  impl_.LoopEnded();
}

Status Server::Impl::Wait() {
  std::unique_lock lock(state_mu_);
  if (!listening_) return Ok();
  state_cv_.wait(lock, [&] { return joined_ || accept_ended_; });
  if (accept_error_) return Fail(*accept_error_);
  return Ok();
}

void Server::Impl::Stop(std::optional<std::chrono::milliseconds> grace) {
  {
    std::unique_lock lock(state_mu_);
    if (!listening_) {
      stopping_ = true;
      joined_ = true;
      state_cv_.notify_all();
      return;
    }
    if (stop_running_ || joined_) {
      state_cv_.wait(lock, [&] { return joined_; });
      return;
    }
    stop_running_ = true;
    stopping_ = true;
  }
  for (auto& loop : loops_) loop->Wake();
  if (grace) {
    {
      std::unique_lock lock(state_mu_);
      state_cv_.wait_for(lock, *grace, [&] { return loops_ended_ == loops_.size(); });
    }
    grace_over_ = true;
    for (auto& loop : loops_) loop->Wake();
  }
  for (auto& loop : loops_) loop->Join();
  // Connections handed to a loop that had stopped.
  for (auto& loop : loops_) loop->CloseUnadopted();
  pool_.Stop();
  boost::system::error_code ec;
  acceptor_.close(ec);
  std::lock_guard lock(state_mu_);
  joined_ = true;
  state_cv_.notify_all();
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
