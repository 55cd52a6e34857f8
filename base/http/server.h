// The HTTP/1.1 server under every listener of the system: event loops (one a core) hold
// every connection while it waits (for its head, its body, its next request), and a
// bounded set of handler threads runs whole requests; keep-alive, and a handler that decides every
// answer byte (status, headers in order, exact body). The server adds only
// Content-Length or chunked framing.
//   base::http::Server srv([](base::http::Request& rq, base::http::Response& rs) {
//     rs.status = 200; rs.headers.Add("Content-Type", "text/plain"); rs.body = "ok\n"; });
//   if (auto st = srv.Listen(":19190"); !st) base::LogFatal("stopped: ", st.error());
//   srv.Wait();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/headers.h"

namespace base::http {

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Error codes of the server (Listen, Wait) and of ResponseStream::Write.
inline constexpr std::string_view kErrAddressInvalid = "http_address_invalid";
inline constexpr std::string_view kErrListenFailed = "http_listen_failed";
inline constexpr std::string_view kErrAcceptFailed = "http_accept_failed";
inline constexpr std::string_view kErrClientGone = "http_client_gone";
inline constexpr std::string_view kErrStreamOverLength = "http_stream_over_length";

// One request as received. Header names keep the client's spelling; Get() ignores case.
struct Request {
  std::string method{};     // as sent: "GET", "HEAD", "get" stays "get"
  std::string target{};     // the request target as sent: "/a%20b/c?x=1"
  std::string path{};       // the path of the target, percent-decoded: "/a b/c"
  std::string raw_path{};   // the path of the target as sent: "/a%20b/c"
  std::string raw_query{};  // after the first "?", without it; "" when there is none
  int version = 11;         // 10 or 11
  Headers headers{};
  std::string body{};
  // True when the body was longer than the cap; body then holds at most its first cap
  // bytes (none under a fixed too-large answer); the connection closes after the answer.
  bool body_too_large = false;
  std::string remote_address{};  // "127.0.0.1:51234", "[::1]:51234"
  // Cancelled when the client goes away (EOF or reset) while the handler or its stream
  // runs, when Stop gives up waiting, and once the answer is written. No deadline.
  Context context{};
};

class ResponseStream;

// The answer. Without `stream` the body is sent whole with a Content-Length. With it,
// the status line and headers go out first, then `stream` writes the body piece by
// piece: chunked, or exactly as many bytes as a Content-Length the handler set. For
// HEAD and for 1xx/204/304 answers the stream is not called.
struct Response {
  int status = 200;
  Headers headers{};
  std::string body{};
  std::function<void(ResponseStream&)> stream{};
  // Close the connection without sending anything (a peer that drops the request).
  bool drop = false;
};

// Body writer for streamed answers; each Write goes to the socket at once.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Fails with "http_client_gone" once the client cannot be written to, and with
  // "http_stream_over_length" past a Content-Length the handler set.
  [[nodiscard]] virtual Status Write(std::string_view bytes) = 0;
};

using Handler = std::function<void(Request& request, Response& response)>;

// What a route table decides from a request's head (method, target, path, headers)
// before any byte of its body is read.
struct Admission {
  // Set: the request is answered with this and its body is never read; a request that
  // has a body then ends its connection after the answer. The handler is not called.
  std::optional<Response> refuse{};
  // Body cap of an admitted request.
  std::uint64_t max_body_bytes = kNoLimit;
  // Sent instead of calling the handler when the body is over the cap; unset: the
  // handler sees body_too_large.
  std::optional<Response> too_large{};
  // The handler answers this request at once and waits on nothing (no I/O, no lock held
  // for long, no stream): the event loop that read it runs the handler itself instead of
  // handing it to a handler thread, so it takes no thread and no place among the
  // requests in progress. Answers the server decides from the head (refuse, a fixed
  // too-large answer) are written by the loop in any case.
  bool answer_in_loop = false;
};

struct ServerOptions {
  // Limit on reading one request (head and body) once its first byte arrived; none by
  // default. Exceeded: the connection is closed without an answer.
  std::optional<std::chrono::milliseconds> read_timeout{};
  // Limit on waiting for the next request of a kept-alive connection. Exceeded: the
  // connection is closed.
  std::optional<std::chrono::milliseconds> idle_timeout = std::chrono::minutes(5);
  // Largest request head (request line and headers); beyond it the server answers 431.
  std::size_t max_header_bytes = 1 << 20;
  // Body cap for every request unless body_limit decides.
  std::uint64_t max_body_bytes = kNoLimit;
  // Per-route or per-request cap: sees the request without its body (method, target,
  // path, headers) and returns the cap in bytes.
  std::function<std::uint64_t(const Request& head)> body_limit{};
  // When set, a request over its cap is answered with this instead of reaching the
  // handler; otherwise the handler sees body_too_large.
  std::optional<Response> too_large_answer{};
  // Limit on receiving a request head (request line and headers): from its first byte,
  // and from accept for the first request of a connection. Exceeded: the connection is
  // closed without an answer. Bodies have limits of their own (below); handlers none.
  std::optional<std::chrono::milliseconds> header_timeout = std::chrono::seconds(30);
  // When set, decides every request from its head in place of body_limit,
  // max_body_bytes and too_large_answer: refuse it unread, or admit it with a body cap.
  std::function<Admission(const Request& head)> admit{};
  // Limit on a body that makes no progress: once its reading starts, each wait for more
  // of it ends within this. Exceeded: the connection is closed without an answer.
  std::optional<std::chrono::milliseconds> body_stall_timeout = std::chrono::seconds(30);
  // Limit on receiving a whole body, from the start of its reading, however steadily it
  // comes (README.md says why ten minutes). Exceeded: closed without an answer.
  std::optional<std::chrono::milliseconds> body_timeout = std::chrono::minutes(10);
  // Requests in progress at once, each on a handler thread: from the moment it is read
  // whole (or refused from its head) until its answer is out. A connection waiting for
  // its head, its body or its next request holds no place. A request read while this
  // many are in progress waits for a place (see queue_timeout). Must be greater than zero.
  std::size_t max_connections = 128;
  // Open connections: at most this many, and no more than the descriptor limit leaves
  // (the soft RLIMIT_NOFILE at Listen, less descriptors kept for files, children and the
  // requests in progress). A connection accepted beyond the bound, or when accept finds
  // no descriptor, closes the oldest one that has not sent a whole head (a silent one, a
  // slow head, an idle kept-alive one) to make room.
  std::size_t max_open_connections = 16384;
  // Bytes the event loops hold for heads and bodies of requests not yet handed to a
  // handler, and for answers a client has not taken, over every connection. A connection
  // that needs room past it makes it by letting go of others (answered 503): the quiet
  // ones first, the largest first, those whose requests wait on the server last (README,
  // Bounds); never of a request a handler holds. With none to let go it is answered 503
  // and closed.
  std::size_t max_buffered_bytes = std::size_t{256} << 20;
  // Event loops, each holding its own share of the connections (accepted connections go
  // to the loop with the fewest); 0: one for each core the process may run on.
  std::size_t event_loops = 0;
  // How long a request read while max_connections are in progress waits for a place;
  // then it is answered 503 and its connection closed. Unset or zero: answered at once.
  std::optional<std::chrono::milliseconds> queue_timeout = std::chrono::seconds(5);
  // Limit on an answer's write that makes no progress (the client takes no bytes):
  // exceeded, the connection is closed and a stream's Write fails.
  std::optional<std::chrono::milliseconds> write_stall_timeout = std::chrono::seconds(30);
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts accepting in the background. The address is "host:port";
  // ":19190" listens on every interface, port 0 takes a free port. Fails with
  // "http_address_invalid" or "http_listen_failed:<system text>" (address in use).
  [[nodiscard]] Status Listen(std::string_view address);
  // The bound port, 0 before Listen succeeded.
  [[nodiscard]] int port() const;
  // "127.0.0.1:41234": the bound address, for building URLs in tests.
  [[nodiscard]] std::string address() const;

  // Blocks until the server stops. Ok after Stop; "http_accept_failed:<text>" when
  // accepting failed.
  [[nodiscard]] Status Wait();

  // Stops accepting, closes the connections that wait (for a request, a body, a place),
  // lets running handlers finish their answers, then returns. With a grace period, handlers still running
  // after it have their request contexts cancelled (and their sockets shut) before Stop waits again.
  // Idempotent; safe from any thread except a handler's.
  void Stop(std::optional<std::chrono::milliseconds> grace = std::nullopt);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_{};
};

// The standard reason phrase of a status ("OK", "Not Found"), "status code 599" when
// there is none.
[[nodiscard]] std::string StatusText(int status);

}  // namespace base::http
