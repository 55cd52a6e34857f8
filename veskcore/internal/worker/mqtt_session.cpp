/*
 * Speaks the client side of MQTT 3.1.1 over a TCP or TLS socket, with encoders that build whole
 * packets and a reader and decoder for the way back. Connect dials, sends CONNECT and checks the
 * CONNACK, and until it succeeds the calls that need the socket fail as not connected. Subscribe
 * reads up to its SUBACK and queues messages that come first, which Receive hands out before it
 * reads the socket. One mutex guards the connection and session state. Receive reads on its own
 * reference without holding it, so pings, acknowledgements and publishes can go out while a read
 * is blocked.
 */
#include "veskcore/internal/worker/mqtt_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

#include "base/file.h"
#include "base/text.h"

namespace veskcore::worker {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// Used when the context has no deadline, for each write and for the replies that Connect and
// Subscribe wait for. Receive does not use it.
constexpr std::chrono::seconds kIOWait{5};
// Covers the TCP connection and the TLS handshake together, not each of them.
constexpr std::chrono::seconds kDialWait{5};
// A TLS reader rechecks the session's buffer this often, in case a concurrent writer's
// call consumed a record meanwhile.
constexpr std::chrono::milliseconds kTLSPollSlice{500};

// Uses the context's own deadline text, so a socket wait that ran out reads like an expired
// context.
base::Error DeadlineError() { return base::Error(std::string(base::kContextDeadlineExceeded)); }

// A context deadline wins even when it is later than the fallback: with 90 seconds left the result
// is 90 seconds away, not 5.
SteadyTime deadlineOr(const base::Context& ctx, std::chrono::nanoseconds fallback) {
  if (auto d = ctx.Deadline()) return *d;
  return std::chrono::steady_clock::now() + fallback;
}

// Empties this thread's error queue and joins the entries, oldest first. Entries left behind could
// be mistaken for the cause of a later failure.
std::string openSSLErrorText() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown TLS error" : text;
}

// Waits for the events on fd until the deadline (none: forever). Ok when they came;
// the deadline error when the time passed.
base::Status waitFd(int fd, short events, std::optional<SteadyTime> deadline,
                    std::optional<std::chrono::milliseconds> slice = std::nullopt) {
  // The time left is worked out again from the fixed deadline on each round, so interrupted polls
  // do not lengthen the wait.
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounded up, because 0.4 ms rounded down would be 0 and would end the wait before its time.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Fail(DeadlineError());
      // The cap keeps the value within an int. 1 << 30 ms is about 12 days, and if that runs out
      // the loop simply polls again.
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    // The slice only shortens a wait: with 200 ms left and a 500 ms slice the timeout stays 200,
    // while without a deadline it becomes 500.
    if (slice && (timeout < 0 || timeout > slice->count())) timeout = static_cast<int>(slice->count());
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, timeout);
    // A hang-up or socket error also counts as ready. The caller's next call on the socket then
    // reports the actual cause.
    if (rc > 0) return base::Ok();
    if (rc == 0) {
      if (slice) return base::Ok();  // the caller retries its call
      continue;
    }
    if (errno != EINTR) return base::Fail(base::Error::FromErrno(errno));
  }
}

// Holds SIGPIPE back on this thread while OpenSSL writes to a socket whose peer may be
// gone, and drops a SIGPIPE that the write raised.
class SigpipeGuard {
 public:
  // Blocks the signal for this thread only, and notes beforehand whether one was already pending.
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeGuard() {
    // A SIGPIPE that was pending before the guard belongs to someone else and is left alone. One
    // raised during the write is taken off here with a zero wait, before the old mask returns,
    // since unblocking would deliver it and its default action ends the process.
    if (!was_pending_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

struct HostPort {
  std::string host;
  std::string port;
};

// host:port or [v6]:port; the error texts follow the dialer's.
base::Result<HostPort> splitHostPort(std::string_view addr) {
  const std::string a(addr);
  // In "[::1]:8883" the bracket closes at index 4, so the host is "::1" and the port starts at
  // index 6.
  if (!a.empty() && a.front() == '[') {
    const size_t close = a.find(']');
    if (close == std::string::npos) return base::Fail("address " + a + ": missing ']' in address");
    if (close + 1 >= a.size() || a[close + 1] != ':')
      return base::Fail("address " + a + ": missing port in address");
    return HostPort{a.substr(1, close - 1), a.substr(close + 2)};
  }
  const size_t colon = a.rfind(':');
  if (colon == std::string::npos) return base::Fail("address " + a + ": missing port in address");
  // The first and last colon differ, as in a bare "::1", where host and port cannot be told apart,
  // so IPv6 needs brackets. An empty host or port passes through.
  if (a.find(':') != colon) return base::Fail("address " + a + ": too many colons in address");
  return HostPort{a.substr(0, colon), a.substr(colon + 1)};
}

// High byte first, as MQTT orders its integers: 30 becomes 00 1E.
void putUint16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

base::Status putString(std::string& out, std::string_view s) {
  // The length prefix has two bytes, so a longer string cannot be expressed. The check comes
  // before anything is appended.
  if (s.size() > kMaxMQTTString) return base::Fail(kMQTTFieldTooLong);
  putUint16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
  return base::Ok();
}

// First byte, remaining length, body: the one buffer a packet is written from.
base::Result<std::string> framePacket(uint8_t first, std::string_view body) {
  if (body.size() > kMaxRemainingLength) return base::Fail(kMQTTPacketTooLarge);
  std::string out;
  // Five is the first byte plus at most four length bytes.
  out.reserve(body.size() + 5);
  out.push_back(static_cast<char>(first));
  size_t n = body.size();
  // Writes seven bits per byte, lowest group first, with the top bit set while more follow. A body
  // of 321 bytes gives C1 02. The test is at the end so that an empty body still gets its single
  // 00.
  do {
    uint8_t b = n & 0x7F;
    n >>= 7;
    if (n > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
  out.append(body);
  return out;
}

base::Status readFull(ByteReader& r, uint8_t* buf, size_t n, bool at_start) {
  size_t got = 0;
  while (got < n) {
    auto read = r.ReadSome(buf + got, n - got);
    if (!read) return base::Fail(std::move(read.error()));
    // Only a stream that ends before the first byte of a packet counts as a normal end. Once part
    // of a packet has been read, the same end is reported as unexpected.
    if (*read == 0) return base::Fail(got == 0 && at_start ? kEOF : kUnexpectedEOF);
    got += *read;
  }
  return base::Ok();
}

bool isPingresp(std::string_view p) { return p.size() == 2 && uint8_t(p[0]) == 0xD0 && p[1] == 0; }
// The low four bits carry DUP, QoS and RETAIN, so they are masked off: both 0x30 and 0x32 are a
// PUBLISH.
bool isPublish(std::string_view p) { return !p.empty() && (uint8_t(p[0]) & 0xF0) == 0x30; }

}  // namespace

// One broker connection, TCP or TLS over a non-blocking socket. Reads and writes may
// run on two threads at once; TLS calls are serialised by sslMu_ because a TLS session
// is not safe for concurrent use. Close shuts the socket down, which wakes a blocked
// reader; the descriptor is released with the last reference, so it is never reused
// under a reader.
class Conn final : public ByteReader {
 public:
  // Takes ownership of the descriptor, which the destructor closes.
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() override {
    // The TLS session goes first because it still refers to the descriptor. SSL_set_fd does not
    // hand over ownership, so freeing the session leaves the socket open for the close that
    // follows.
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs before the connection is shared with another thread, which is why it makes its TLS calls
  // without sslMu_. After a failure the caller drops the connection.
  base::Status Handshake(const TLSConfig& tls, SteadyTime deadline) {
    ssl_ = SSL_new(tls.Context.get());
    if (!ssl_) return base::Fail("tls: " + openSSLErrorText());
    SSL_set_fd(ssl_, fd_);
    // Without this mode OpenSSL refuses a retried write whose buffer has moved to another address.
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    in6_addr ip6;
    in_addr ip4;
    // A literal address is compared with the certificate's IP entries and any other name with its
    // host names. Server name indication is sent only for the latter, since the extension does not
    // allow addresses.
    const bool is_ip = inet_pton(AF_INET, tls.ServerName.c_str(), &ip4) == 1 ||
                       inet_pton(AF_INET6, tls.ServerName.c_str(), &ip6) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int named = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, tls.ServerName.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, tls.ServerName.c_str(), 0);
    // Stops here because without an expected name only the certificate chain would be checked, not
    // whom it was issued to.
    if (named != 1) return base::Fail("tls: invalid server name " + tls.ServerName);
    if (!is_ip) SSL_set_tlsext_host_name(ssl_, tls.ServerName.c_str());
    for (;;) {
      // SSL_get_error also looks at this thread's error queue, so a stale entry could turn a plain
      // "want read" into a failure.
      ERR_clear_error();
      int rc;
      {
        SigpipeGuard guard;
        rc = SSL_connect(ssl_);
      }
      if (rc == 1) return base::Ok();
      const int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto st = waitFd(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !st) return st;
        continue;
      }
      // Asked for first, so that a refused certificate is reported with its reason instead of as a
      // general handshake failure.
      const long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        return base::Fail(std::string("tls: failed to verify certificate: ") +
                          X509_verify_cert_error_string(verify));
      }
      // An empty error queue means that the failure came from the socket. With errno at 0 the peer
      // simply closed the connection.
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return base::Fail(errno != 0 ? base::Error::FromErrno(errno) : base::Error(std::string(kEOF)));
      }
      return base::Fail("tls: handshake failed: " + openSSLErrorText());
    }
  }

  // Applies to the next reads; none means wait until data comes or the connection closes.
  void SetReadDeadline(std::optional<SteadyTime> deadline) { readDeadline_ = deadline; }

  base::Result<size_t> ReadSome(uint8_t* buf, size_t n) override {
    for (;;) {
      if (closed_.load()) return base::Fail(kClosedConnection);
      if (!ssl_) {
        const ssize_t got = ::recv(fd_, buf, n, 0);
        if (got > 0) return static_cast<size_t>(got);
        if (got == 0) {
          // recv returns 0 both when the peer closes and after this side's own shutdown. The flag
          // separates them, so that 0 is returned only for the peer's end.
          if (closed_.load()) return base::Fail(kClosedConnection);
          return size_t{0};
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(readError(errno));
        if (auto st = waitFd(fd_, POLLIN, readDeadline_); !st) return base::Fail(std::move(st.error()));
        continue;
      }
      int rc, err;
      {
        // Held for the TLS call and the inspection of its result, not for the wait further down. A
        // writer can therefore send while the reader waits for data.
        std::lock_guard lock(sslMu_);
        ERR_clear_error();
        // SSL_read takes an int, hence the cap on the size.
        rc = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      if (rc > 0) return static_cast<size_t>(rc);
      if (closed_.load()) return base::Fail(kClosedConnection);
      // The peer ended the stream properly with close_notify.
      if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        // A wait that merely used up its slice returns Ok and leads to another SSL_read. A passed
        // deadline is found at the start of the next wait.
        if (auto st =
                waitFd(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, readDeadline_, kTLSPollSlice);
            !st)
          return base::Fail(std::move(st.error()));
        continue;
      }
      if (err == SSL_ERROR_SYSCALL && errno != 0 && ERR_peek_error() == 0)
        return base::Fail(readError(errno));
      const unsigned long e = ERR_peek_error();
      // A missing close_notify shows up in one of two forms depending on the OpenSSL version: a
      // system call failure with nothing queued, or an explicit unexpected-EOF reason.
      if ((err == SSL_ERROR_SYSCALL && e == 0) ||
          (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        ERR_clear_error();
        return size_t{0};  // the peer went away without close_notify: the end of the stream
      }
      return base::Fail("tls: " + openSSLErrorText());
    }
  }

  // Returns Ok only when all bytes were handed over, and a failure may leave part of them sent.
  // The caller must keep other writers out for the whole call, because sslMu_ covers single TLS
  // calls and not a whole packet.
  base::Status WriteAll(std::string_view data, SteadyTime deadline) {
    size_t sent = 0;
    while (sent < data.size()) {
      if (closed_.load()) return base::Fail(kClosedConnection);
      if (!ssl_) {
        const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
          return base::Fail(base::Error::FromErrno(errno));
        if (auto st = waitFd(fd_, POLLOUT, deadline); !st) return st;
        continue;
      }
      int rc, err;
      {
        std::lock_guard lock(sslMu_);
        // The plain branch passes MSG_NOSIGNAL to send. OpenSSL makes its own write call, so there
        // the signal has to be held back around it.
        SigpipeGuard guard;
        ERR_clear_error();
        const size_t chunk = std::min<size_t>(data.size() - sent, 1 << 30);
        rc = SSL_write(ssl_, data.data() + sent, static_cast<int>(chunk));
        err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      if (rc > 0) {
        sent += static_cast<size_t>(rc);
        continue;
      }
      if (closed_.load()) return base::Fail(kClosedConnection);
      // sent is unchanged here, so the next round passes the same bytes and length again, as
      // OpenSSL requires after an unfinished write. A write may have to wait for incoming data
      // too.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto st = waitFd(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline); !st) return st;
        continue;
      }
      if (err == SSL_ERROR_SYSCALL && errno != 0) return base::Fail(base::Error::FromErrno(errno));
      return base::Fail("tls: " + openSSLErrorText());
    }
    return base::Ok();
  }

  // Ends the connection; a second call reports the connection as closed.
  base::Status Close() {
    // The exchange lets exactly one caller go on, even when two threads close at once. The flag is
    // set before the shutdown so that a woken reader finds it.
    if (closed_.exchange(true)) return base::Fail(kClosedConnection);
    if (ssl_) {
      // Keeps the shutdown from running alongside a read or write on the same TLS session.
      std::lock_guard lock(sslMu_);
      SigpipeGuard guard;
      (void)SSL_shutdown(ssl_);  // close_notify, best effort on the non-blocking socket
      ERR_clear_error();
    }
    ::shutdown(fd_, SHUT_RDWR);
    return base::Ok();
  }

 private:
  // After this side's own Close a socket error is only a consequence of it, so the
  // closed-connection error is reported instead.
  base::Error readError(int errnum) const {
    if (closed_.load()) return base::Error(std::string(kClosedConnection));
    return base::Error::FromErrno(errnum);
  }

  const int fd_;
  // Null for plain TCP, and this alone selects the branch in reads and writes. It is set in
  // Handshake and not changed afterwards.
  SSL* ssl_ = nullptr;
  std::mutex sslMu_;  // serialises calls on ssl_
  // Atomic because Close may run while another thread is inside ReadSome.
  std::atomic<bool> closed_{false};
  std::optional<SteadyTime> readDeadline_;  // touched only by the one reader at a time
};

namespace {

// One TCP connection to addr within the deadline, tried address by address.
base::Result<int> dialTCP(const std::string& addr, SteadyTime deadline) {
  auto hp = splitHostPort(addr);
  if (!hp) return base::Fail("dial tcp " + addr, hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // An empty host is passed as null, which getaddrinfo resolves to the loopback address, so
  // ":1883" dials this machine.
  const int gai =
      ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &list);
  if (gai != 0) return base::Fail("dial tcp: lookup " + hp->host + ": " + ::gai_strerror(gai));
  base::Error last("dial tcp " + addr + ": no address");
  int fd = -1;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // Non-blocking, so connect returns at once and the wait below can be limited by the deadline.
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = base::Error("dial tcp " + addr, base::Error::FromErrno(errno), ": ");
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (auto st = waitFd(fd, POLLOUT, deadline); !st) {
        last = base::Error("dial tcp " + addr, st.error(), ": ");
        ::close(fd);
        fd = -1;
        break;  // the time is spent for every address
      }
      // Being writable only says that the attempt is over, not that it succeeded. The outcome is
      // read from SO_ERROR and stored in errno, so both kinds of failure share the code below.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc == 0) break;
    last = base::Error("dial tcp " + addr, base::Error::FromErrno(errno), ": ");
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(list);
  // A negative descriptor means that no address worked, and last then holds the error of the
  // latest attempt.
  if (fd < 0) return base::Fail(std::move(last));
  // Small packets such as a PUBACK then leave at once instead of being held back to be merged with
  // later data. The result is ignored, as the connection also works without the option.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The connection to the configured broker: TCP within 5 seconds (sooner when the
// context ends sooner), then the TLS handshake within the same time.
base::Result<std::shared_ptr<Conn>> dialMQTT(const base::Context& ctx, const Config& cfg) {
  std::optional<TLSConfig> tls;
  // The TLS settings are prepared before dialing, so an unreadable CA file or a missing server
  // name fails without opening a connection.
  if (cfg.MQTTTLS) {
    auto made = mqttTLSConfig(cfg);
    if (!made) return base::Fail(std::move(made.error()));
    tls = std::move(*made);
  }
  // One deadline serves both steps: if TCP takes 3 seconds, 2 remain for the handshake.
  SteadyTime deadline = std::chrono::steady_clock::now() + kDialWait;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto fd = dialTCP(cfg.BrokerAddr, deadline);
  if (!fd) return base::Fail(std::move(fd.error()));
  // From here the connection owns the descriptor, so a failed handshake closes it when conn goes
  // out of scope.
  auto conn = std::make_shared<Conn>(*fd);
  if (tls) {
    if (auto st = conn->Handshake(*tls, deadline); !st) return base::Fail(std::move(st.error()));
  }
  return conn;
}

}  // namespace

// Prints a packet's bytes in decimal for error texts: a CONNACK refusing with code 5 becomes "[32
// 2 0 5]". The cast keeps bytes from 0x80 up from showing as negative numbers.
std::string packetText(std::string_view packet) {
  std::string out = "[";
  for (size_t i = 0; i < packet.size(); ++i) {
    if (i) out.push_back(' ');
    out += std::to_string(static_cast<uint8_t>(packet[i]));
  }
  out.push_back(']');
  return out;
}

base::Result<std::string> encodeConnect(const Config& cfg, base::Timestamp now) {
  // The broker keeps a session under its client ID. Both choices stay the same across reconnects
  // with the same settings, so the worker finds its session again.
  const std::string client_id =
      cfg.ClientID.empty() ? std::string(kClientIDPrefix) + cfg.DesktopInstanceCode : cfg.ClientID;
  // The broker stores these bytes and publishes them unchanged if the connection is lost, so the
  // time passed in is that of connecting, not of the loss.
  auto will = presencePayload(cfg, kPresenceOffline, now);
  if (!will) return base::Fail(std::move(will.error()));
  const bool with_user = !cfg.MQTTUsername.empty();
  // MQTT 3.1.1 does not allow a password without a user name, so a lone password is left out.
  const bool with_password = with_user && !cfg.MQTTPassword.empty();
  // 0x20, 0x08 and 0x04 make 0x2C, and with user and password the byte becomes 0xEC. Since the
  // session is not a clean one, the broker keeps the subscription and unacknowledged QoS 1
  // messages between connections.
  uint8_t flags = 0x2C;  // will flag, will QoS 1, will retain; never a clean session
  if (with_user) flags |= 0x80;
  if (with_password) flags |= 0x40;
  std::string body;
  // The length is given because the text starts with a null byte. The last byte, 4, is the
  // protocol level of MQTT 3.1.1.
  body.append("\x00\x04MQTT\x04", 7);
  body.push_back(static_cast<char>(flags));
  // The keep-alive in seconds. A broker drops a client that it has not heard from for one and a
  // half times this, 45 seconds, so pings must come more often than that.
  putUint16(body, 30);
  const std::string will_topic = presenceTopic(cfg);
  // The protocol fixes this order: client ID, will topic, will payload, then user name and
  // password. The flags above must agree with the fields that follow.
  for (std::string_view field :
       {std::string_view(client_id), std::string_view(will_topic), std::string_view(*will)}) {
    if (auto st = putString(body, field); !st) return base::Fail(std::move(st.error()));
  }
  if (with_user) {
    if (auto st = putString(body, cfg.MQTTUsername); !st) return base::Fail(std::move(st.error()));
  }
  if (with_password) {
    if (auto st = putString(body, cfg.MQTTPassword); !st) return base::Fail(std::move(st.error()));
  }
  return framePacket(0x10, body);
}

base::Result<std::string> encodeSubscribe(uint16_t packet_id, std::string_view filter) {
  std::string body;
  putUint16(body, packet_id);
  if (auto st = putString(body, filter); !st) return base::Fail(std::move(st.error()));
  // Asks for QoS 1. The 2 in the header byte 0x82 is a fixed bit pattern that the protocol demands
  // for SUBSCRIBE.
  body.push_back(0x01);
  return framePacket(0x82, body);
}

// Writes no packet identifier, so the header must be one for QoS 0. With a higher QoS the receiver
// would take the first payload bytes as the identifier.
base::Result<std::string> encodePublishWithHeader(uint8_t header, std::string_view topic,
                                                  std::string_view payload) {
  if (topic.size() > kMaxMQTTString) return base::Fail(kMQTTFieldTooLong);
  // Checks the total before memory is reserved for the body.
  if (2 + topic.size() + payload.size() > kMaxRemainingLength) return base::Fail(kMQTTPacketTooLarge);
  std::string body;
  body.reserve(2 + topic.size() + payload.size());
  if (auto st = putString(body, topic); !st) return base::Fail(std::move(st.error()));
  body.append(payload);
  return framePacket(header, body);
}

// Identifier 258 gives 40 02 01 02.
std::string encodePuback(uint16_t packet_id) {
  std::string out("\x40\x02", 2);
  putUint16(out, packet_id);
  return out;
}

// The explicit length keeps the second byte, which is null and would otherwise end the string.
std::string encodePingreq() { return std::string("\xC0\x00", 2); }

std::string encodeDisconnect() { return std::string("\xE0\x00", 2); }

base::Result<ReceivedPacket> readPacket(ByteReader& reader) {
  uint8_t first = 0;
  if (auto st = readFull(reader, &first, 1, true); !st) return base::Fail(std::move(st.error()));
  ReceivedPacket out;
  std::string& packet = out.bytes;
  packet.push_back(static_cast<char>(first));
  size_t length = 0;
  for (int i = 0;; ++i) {
    // A length field has at most four bytes. If the fourth still announces another, the packet is
    // refused.
    if (i == 4) return base::Fail(kUnexpectedEOF);
    uint8_t b = 0;
    if (auto st = readFull(reader, &b, 1, false); !st) return base::Fail(std::move(st.error()));
    packet.push_back(static_cast<char>(b));
    // The reverse of framePacket: C1 02 gives 65 + 2 * 128 = 321.
    length += static_cast<size_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  out.remaining_length = length;
  const size_t head = packet.size();
  if (length <= kMaxReceivedRemainingLength) {
    packet.resize(head + length);
    if (auto st = readFull(reader, reinterpret_cast<uint8_t*>(packet.data()) + head, length, false); !st)
      return base::Fail(std::move(st.error()));
    return out;
  }
  // Too long to hold. A PUBLISH keeps what comes first, its topic and (QoS 1) packet
  // identifier, so that it can be acknowledged; a topic always fits in the cap.
  out.cut = true;
  size_t kept = 0;
  if (isPublish(packet)) {
    uint8_t len[2];
    if (auto st = readFull(reader, len, 2, false); !st) return base::Fail(std::move(st.error()));
    const size_t topic_len = (size_t{len[0]} << 8) | len[1];
    // The topic's length field, the topic, and two identifier bytes unless the QoS is 0: "a/b" at
    // QoS 1 keeps 2 + 3 + 2 = 7 bytes.
    kept = 2 + topic_len + (((first >> 1) & 3) != 0 ? 2 : 0);
    packet.append(reinterpret_cast<const char*>(len), 2);
    packet.resize(head + kept);
    if (auto st = readFull(reader, reinterpret_cast<uint8_t*>(packet.data()) + head + 2, kept - 2, false);
        !st)
      return base::Fail(std::move(st.error()));
  }
  std::array<uint8_t, 64 * 1024> sink;
  // Reads the rest and throws it away, so the next call starts at a packet boundary and the
  // connection stays usable. The subtraction cannot go below zero, since length is over the cap
  // and kept fits within it.
  for (size_t left = length - kept; left > 0;) {
    const size_t take = std::min(left, sink.size());
    if (auto st = readFull(reader, sink.data(), take, false); !st) return base::Fail(std::move(st.error()));
    left -= take;
  }
  return out;
}

// A cut packet still decodes because the other overload skips the length field without comparing
// it with the bytes present. The payload is emptied and TooLarge set, so the caller can
// acknowledge the message without taking it for an empty one.
base::Result<Message> decodePublishPacket(const ReceivedPacket& packet) {
  auto msg = decodePublishPacket(packet.bytes);
  if (msg && packet.cut) {
    msg->Payload.clear();
    msg->TooLarge = true;
  }
  return msg;
}

base::Result<Message> decodePublishPacket(std::string_view packet) {
  // The shortest PUBLISH has four bytes: the first byte, one length byte and two for the topic's
  // length.
  if (packet.size() < 4 || !isPublish(packet)) return base::Fail(kUnexpectedEOF);
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(packet[i]); };
  const uint8_t qos = (byte(0) >> 1) & 3;
  // QoS 2 would need a further exchange of packets that this session does not implement, and 3 is
  // not a valid value.
  if (qos >= 2) return base::Fail(kMQTTPublishQoSUnsupported);
  size_t i = 1;
  while (i < packet.size() && (byte(i) & 0x80) != 0) ++i;
  ++i;
  if (i + 2 > packet.size()) return base::Fail(kUnexpectedEOF);
  const size_t topic_len = (size_t{byte(i)} << 8) | byte(i + 1);
  i += 2;
  // Compared by subtraction, which cannot wrap because the check above guarantees that i is within
  // the packet.
  if (topic_len > packet.size() - i) return base::Fail(kUnexpectedEOF);
  Message msg;
  msg.Topic = std::string(packet.substr(i, topic_len));
  i += topic_len;
  msg.QoS = qos;
  // For 32 07 00 01 61 00 05 68 69 the topic is "a", the identifier 5 and the payload "hi". At QoS
  // 0 the payload would begin where the identifier stands here.
  if (qos == 1) {
    if (i + 2 > packet.size()) return base::Fail(kUnexpectedEOF);
    msg.PacketID = static_cast<uint16_t>((byte(i) << 8) | byte(i + 1));
    i += 2;
    if (msg.PacketID == 0) return base::Fail(kMQTTPublishPacketIDInvalid);
  }
  msg.Payload = std::string(packet.substr(i));
  return msg;
}

// Zero is not a valid identifier, so the count wraps past it: after 65535 comes 1.
uint16_t nextPacketID(uint16_t& next) {
  const uint16_t id = next == 0 ? 1 : next;
  next = id == 65535 ? 1 : static_cast<uint16_t>(id + 1);
  return id;
}

base::Result<TLSConfig> mqttTLSConfig(const Config& cfg) {
  TLSConfig tls;
  tls.ServerName = base::TrimSpace(cfg.MQTTTLSServerName);
  if (tls.ServerName.empty()) {
    auto hp = splitHostPort(base::TrimSpace(cfg.BrokerAddr));
    // A certificate cannot be checked against an empty name, so that fails here too.
    if (!hp || base::TrimSpace(hp->host).empty()) return base::Fail(kMQTTTLSServerNameRequired);
    tls.ServerName = base::TrimSpace(hp->host);
  }
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return base::Fail("tls: " + openSSLErrorText());
  // Handed to the owning pointer at once, so each early return below also frees the context.
  tls.Context.reset(raw, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // A client context does not verify by default. Without this the handshake would accept any
  // certificate.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  // Without them the system store stays empty and only the file's roots count.
  (void)SSL_CTX_set_default_verify_paths(raw);
  // Missing system paths may leave errors queued, which must not be taken for the cause of a later
  // failure.
  ERR_clear_error();
  const std::string ca_file = base::TrimSpace(cfg.MQTTCAFile);
  if (!ca_file.empty()) {
    auto pem = base::ReadFile(ca_file);
    if (!pem) return base::Fail(kMQTTTLSCAReadFailed, std::move(pem.error()));
    // The BIO reads from pem's memory without copying it, so pem must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                  BIO_free);
    X509_STORE* store = SSL_CTX_get_cert_store(raw);
    int added = 0;
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      // Each successful call allocates the three buffers that are freed at the end of the round.
      // The loop ends at the first read that yields no block, whether at the end of the data or at
      // a damaged block.
      if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
      // Other kinds of PEM block in the file are passed over.
      if (std::string_view(name) == "CERTIFICATE") {
        // d2i_X509 moves the pointer it is given, so it gets a copy, and data keeps the address
        // that must be freed.
        const unsigned char* p = data;
        if (X509* cert = d2i_X509(nullptr, &p, len)) {
          // The store takes its own reference, so the certificate can be released right away.
          if (X509_STORE_add_cert(store, cert) == 1) ++added;
          X509_free(cert);
        }
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    ERR_clear_error();
    // A configured file without a usable certificate is an error, and the connection does not
    // quietly fall back to the system roots alone.
    if (added == 0) return base::Fail(kMQTTTLSCAInvalid);
  }
  return tls;
}

MQTTSession::MQTTSession(const base::Clock& clock) : clock_(clock) {}

// Closes without a DISCONNECT, so a broker that still holds the session's will publishes it.
MQTTSession::~MQTTSession() {
  std::lock_guard lock(mu_);
  closeLocked();
}

// The caller holds mu_, and holding it for the whole write keeps two packets from mixing on the
// wire.
base::Status MQTTSession::writeLocked(const base::Context& ctx, std::string_view packet) {
  if (!conn_) return base::Fail(kMQTTNotConnected);
  return conn_->WriteAll(packet, deadlineOr(ctx, kIOWait));
}

// Needs mu_ as well. It does not take readMu_, so Connect and Subscribe must not read a connection
// on which a Receive is still reading.
base::Result<ReceivedPacket> MQTTSession::readLocked(const base::Context& ctx) {
  if (!conn_) return base::Fail(kMQTTNotConnected);
  conn_->SetReadDeadline(deadlineOr(ctx, kIOWait));
  return readPacket(*conn_);
}

// Drops only the session's reference. A Receive in progress keeps its own, finds the connection
// closed and returns an error.
void MQTTSession::closeLocked() {
  if (!conn_) return;
  (void)conn_->Close();
  conn_.reset();
}

base::Status MQTTSession::Connect(const base::Context& ctx, const Config& cfg) {
  if (cfg.BrokerAddr.empty()) return base::Fail(kMQTTBrokerAddrRequired);
  std::lock_guard lock(mu_);
  // An earlier connection is closed first, so Connect can be called again to reconnect, and a
  // failed attempt leaves the session without a connection.
  closeLocked();
  // Encoded before dialing: an over-long field fails without opening a connection.
  auto connect = encodeConnect(cfg, clock_.Now());
  if (!connect) return base::Fail(std::move(connect.error()));
  auto conn = dialMQTT(ctx, cfg);
  if (!conn) return base::Fail(std::move(conn.error()));
  conn_ = std::move(*conn);
  cfg_ = cfg;
  nextID_ = 1;
  // Messages queued from the earlier connection are dropped. The broker sends unacknowledged QoS 1
  // messages again, because the session is not a clean one.
  pending_.clear();
  if (auto st = writeLocked(ctx, *connect); !st) {
    closeLocked();
    return st;
  }
  // Without a context deadline this read gets 5 seconds of its own, on top of those for dialing
  // and writing.
  auto ack = readLocked(ctx);
  if (!ack) {
    closeLocked();
    return base::Fail(std::move(ack.error()));
  }
  const std::string& p = ack->bytes;
  // The third byte, the session-present flag, is not checked, so a resumed and a new session are
  // both accepted. Only return code 0 passes.
  if (!(p.size() == 4 && uint8_t(p[0]) == 0x20 && p[1] == 0x02 && p[3] == 0x00)) {
    closeLocked();
    return base::Fail(std::string(kMQTTConnackRejected) + ":" + packetText(p));
  }
  return base::Ok();
}

base::Status MQTTSession::Subscribe(const base::Context& ctx, std::string_view filter) {
  if (filter.empty()) return base::Fail(kMQTTTopicRequired);
  std::lock_guard lock(mu_);
  const uint16_t id = nextPacketIDLocked();
  auto packet = encodeSubscribe(id, filter);
  if (!packet) return base::Fail(std::move(packet.error()));
  if (auto st = writeLocked(ctx, *packet); !st) return st;
  for (;;) {
    auto read = readLocked(ctx);
    if (!read) return base::Fail(std::move(read.error()));
    const std::string& p = read->bytes;
    if (p.size() == 5 && uint8_t(p[0]) == 0x90 && p[1] == 0x03) {
      const uint16_t acked = static_cast<uint16_t>((uint8_t(p[2]) << 8) | uint8_t(p[3]));
      // The identifier must be the one just sent, and 0x80 is the broker's refusal. A lower
      // granted QoS is accepted.
      if (acked == id && uint8_t(p[4]) != 0x80) return base::Ok();
      return base::Fail(std::string(kMQTTSubackRejected) + ":" + packetText(p));
    }
    // In a resumed session the broker may deliver stored messages before the SUBACK. They are
    // queued unacknowledged for Receive.
    if (isPublish(p)) {
      auto msg = decodePublishPacket(*read);
      if (!msg) return base::Fail(std::move(msg.error()));
      pending_.push_back(std::move(*msg));
      continue;
    }
    if (isPingresp(p) || read->cut) continue;
    return base::Fail(std::string(kMQTTSubackUnexpectedPacket) + ":" + packetText(p));
  }
}

base::Status MQTTSession::publish(const base::Context& ctx, uint8_t header, std::string_view topic,
                                  std::string_view payload) {
  if (topic.empty()) return base::Fail(kMQTTTopicRequired);
  // Encoding needs no session state, so it is done before the lock is taken and a large payload
  // does not hold up other writers.
  auto packet = encodePublishWithHeader(header, topic, payload);
  if (!packet) return base::Fail(std::move(packet.error()));
  std::lock_guard lock(mu_);
  return writeLocked(ctx, *packet);
}

base::Status MQTTSession::Publish(const base::Context& ctx, std::string_view topic,
                                  std::string_view payload) {
  return publish(ctx, kPublishHeader, topic, payload);
}

base::Status MQTTSession::PublishRetained(const base::Context& ctx, std::string_view topic,
                                          std::string_view payload) {
  // The broker stores a retained message and gives it to later subscribers too.
  return publish(ctx, kPublishRetainedHeader, topic, payload);
}

// Only sends the request. The reply is read and skipped by whichever call reads the socket next,
// so Ok does not mean that the broker answered.
base::Status MQTTSession::Ping(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  return writeLocked(ctx, encodePingreq());
}

base::Status MQTTSession::Ack(const base::Context& ctx, const Message& msg) {
  if (msg.QoS == 0) return base::Ok();
  // decodePublishPacket does not return such a message, so this catches one that was built or
  // changed elsewhere.
  if (msg.QoS != 1 || msg.PacketID == 0) return base::Fail(kMQTTMessageAckInvalid);
  std::lock_guard lock(mu_);
  return writeLocked(ctx, encodePuback(msg.PacketID));
}

base::Result<Message> MQTTSession::Receive(const base::Context& ctx) {
  // Allows one Receive at a time and is taken before mu_, which is then held only for the short
  // look at the queue and the connection.
  std::lock_guard read_lock(readMu_);
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    // Queued messages came before anything still in the socket, so they go first to keep the order
    // of arrival.
    if (!pending_.empty()) {
      Message msg = std::move(pending_.front());
      pending_.pop_front();
      return msg;
    }
    if (!conn_) return base::Fail(kMQTTNotConnected);
    // This reference keeps the descriptor open during the read, even if Close or Connect drops the
    // session's own meanwhile.
    conn = conn_;
  }
  // Without a deadline the read waits until data comes, the connection fails or Close shuts it
  // down.
  conn->SetReadDeadline(ctx.Deadline());
  for (;;) {
    auto read = readPacket(*conn);
    if (!read) return base::Fail(std::move(read.error()));
    if (isPingresp(read->bytes)) continue;
    // Only a PUBLISH is ever that long; anything else read past is nothing to answer.
    if (read->cut && !isPublish(read->bytes)) continue;
    // Any other packet type fails in the decoder, so an unexpected packet ends the call with an
    // error instead of being skipped.
    return decodePublishPacket(*read);
  }
}

base::Status MQTTSession::Close() {
  std::lock_guard lock(mu_);
  // Closing a session without a connection succeeds, unlike a second Close on the connection
  // itself.
  if (!conn_) return base::Ok();
  // The DISCONNECT tells the broker to discard the will, so an offline notice must be published
  // before this call. The write is best effort and limited to 5 seconds, and the socket is closed
  // whether or not it succeeds.
  const auto deadline = std::chrono::steady_clock::now() + kIOWait;
  (void)conn_->WriteAll(encodeDisconnect(), deadline);
  base::Status closed = conn_->Close();
  conn_.reset();
  return closed;
}

}  // namespace veskcore::worker
