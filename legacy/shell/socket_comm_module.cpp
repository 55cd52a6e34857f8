/*
 * Serves TCP channels that either listen or connect out, with one receive thread per connection.
 * Received bytes pass through a ShellStream: shell frames are handled on that thread, device
 * frames are queued as up events and decoded in OnUpEvent. Timers send heartbeats, close silent
 * connections and redial clients. mutex_ guards the channel map and connection lists, send_mutex a
 * connection's descriptor, and no method here holds both at once. Once a connection is registered
 * only its own thread closes the descriptor; others set closing and shut the socket down.
 */
#include "legacy/shell/socket_comm_module.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "legacy/devices/host_data.h"
#include "legacy/devices/packet_engine.h"
#include "legacy/platform/profile.h"
#include "legacy/shell/shell_commands.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/text_utils.h"
#include "veskcore/internal/socketipc/frame/frame.h"

namespace legacy::shell {

namespace {

constexpr uint32_t kTimerHeartbeat = 1, kTimerSweep = 2, kTimerReconnect = 3;
constexpr uint32_t kTimerPeriodMs = 1000;
constexpr int kSendTimeoutSeconds = 10;
// A shell connection that has delivered no complete frame by then is let go, as the
// adapter's socket does, so idle connections cannot hold the channel's places.
constexpr int64_t kFirstFrameLimitMs = 30000;

// A steady clock, so setting the system time neither fires nor delays a timeout. The values
// compare only with each other.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// host:port, [v6]:port or a bare host; the port is the text after the last colon.
bool SplitHostPort(const std::string& text, std::string* host, std::string* port) {
  // "[::1]:8080" gives host "::1" and port "8080", and "[::1]" gives an empty port. The brackets
  // are needed because an IPv6 address has colons of its own. A missing closing bracket fails and
  // leaves both outputs untouched.
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return false;
    *host = text.substr(1, close - 1);
    *port = close + 1 < text.size() && text[close + 1] == ':' ? text.substr(close + 2) : "";
    return true;
  }
  const size_t colon = text.rfind(':');
  *host = colon == std::string::npos ? text : text.substr(0, colon);
  *port = colon == std::string::npos ? "" : text.substr(colon + 1);
  return true;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

bool RemoteShellAllowed() {
  return platform::GetPrivateProfileInt("System", "AllowRemoteShellSocket", 0, "./data/Hostserver.ini") == 1;
}

// With the defaults 60, 10 and 3, an idle peer that vanished is noticed by the kernel after about
// 60 + 3 * 10 = 90 seconds.
void SetKeepAlive(int fd, const SocketChannelConfig& c) {
  const int on = c.tcp_keepalive != 0 ? 1 : 0;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (on == 0) return;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &c.tcpka_idle_s, sizeof c.tcpka_idle_s);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &c.tcpka_intvl_s, sizeof c.tcpka_intvl_s);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &c.tcpka_cnt, sizeof c.tcpka_cnt);
}

std::string PeerText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (a.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &s->sin_addr, host, sizeof host);
    port = ntohs(s->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &s->sin6_addr, host, sizeof host);
    port = ntohs(s->sin6_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

// A system error text as words in a sentence: "Address already in use" -> "address already in use".
std::string SystemReason(const char* text) {
  std::string s = text != nullptr ? text : "unknown error";
  // The second letter is tested so that a text opening with an acronym keeps its capitals.
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1])))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Resolves host:port for a listening or connecting TCP socket; null with why in words.
addrinfo* Resolve(const std::string& address, bool passive, std::string* why = nullptr) {
  // On success the caller owns the list and must free it with freeaddrinfo. The digit count is
  // checked before std::stoi, so a long run of digits is refused without reaching a conversion
  // that would throw. A port that is not all digits goes to getaddrinfo as a service name.
  std::string host, port, unused;
  if (why == nullptr) why = &unused;
  if (!SplitHostPort(address, &host, &port) || port.empty()) {
    *why = "no port in the address";
    return nullptr;
  }
  // getaddrinfo keeps only the low 16 bits of a numeric port: 99999 would bind 34463.
  if (port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoi(port) > 65535)) {
    *why = "port " + port + " is outside 0-65535";
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // With an empty host, AI_PASSIVE yields the wildcard address for a listener; without it
  // getaddrinfo yields the loopback address.
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    *why = SystemReason(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
    return nullptr;
  }
  return res;
}

}  // namespace

// Gives the form in which a JSON text may appear in a log line. Only text of at most 2000 bytes
// that parses reaches MaskJsonSecrets; the other two results carry a size and nothing of the
// content.
std::string MaskedForLog(std::string_view json) {
  // A long text is not scanned for a log line, and a broken one is not shown: only
  // their sizes are.
  constexpr size_t kShown = 2000;
  if (json.size() > kShown) return "(" + std::to_string(json.size()) + " bytes)";
  const std::string text(json);
  Json::Reader reader;
  Json::Value v;
  if (!xmbs::ParseJsonDocument(reader, text, v, false))
    return "(unparsable text, " + std::to_string(text.size()) + " bytes)";
  return xmbs::MaskJsonSecrets(text);
}

// Turns a channel record into a config with defaults filled in. A role on the record itself wins
// over the "role" setting. Unless allow_remote is set, a channel that will listen is held to
// loopback, and narrowed reports whether its bind was changed.
SocketChannelConfig ReadChannelConfig(const xmbs::ChannelRecord& record, bool allow_remote, bool* narrowed) {
  const xmbs::PortSettings s(record.settings.begin(), record.settings.end());
  SocketChannelConfig c;
  c.section = record.section;
  c.pid = record.pid;
  c.role = !record.role.empty() ? record.role : xmbs::GetPortConfigString(s, "role", std::string("north"));
  c.endpoint = xmbs::GetPortConfigString(s, "socket.endpoint");
  c.bind = xmbs::GetPortConfigString(s, "socket.bind");
  c.remote = xmbs::GetPortConfigString(s, "socket.remote");
  c.hb_text = xmbs::GetPortConfigString(s, "socket.hb_text");
  c.framing_mode = xmbs::GetPortConfigString(s, "framing.mode", std::string("idle"));
  c.framing_idle_ms = xmbs::GetPortConfigInt(s, "framing.idle_ms", 50);
  c.hb_interval_ms = xmbs::GetPortConfigInt(s, "socket.hb_interval_ms", 15000);
  c.hb_timeout_ms = xmbs::GetPortConfigInt(s, "socket.hb_timeout_ms", 45000);
  c.tcp_keepalive = xmbs::GetPortConfigInt(s, "socket.tcp_keepalive", 1);
  c.tcpka_idle_s = xmbs::GetPortConfigInt(s, "socket.tcpka_idle_s", 60);
  c.tcpka_intvl_s = xmbs::GetPortConfigInt(s, "socket.tcpka_intvl_s", 10);
  c.tcpka_cnt = xmbs::GetPortConfigInt(s, "socket.tcpka_cnt", 3);
  c.reconnect_ms = xmbs::GetPortConfigInt(s, "socket.reconnect_ms", 3000);
  c.framing_fixed_length = xmbs::GetPortConfigInt(s, "framing.fixed_length", 0);
  if (narrowed != nullptr) *narrowed = false;
  if (c.endpoint != "client") {
    std::string host, port;
    SplitHostPort(c.bind, &host, &port);
    if (!allow_remote && !IsLoopbackHost(host)) {
      c.bind = "127.0.0.1:" + port;
      if (narrowed != nullptr) *narrowed = true;
    }
  }
  return c;
}

// Decides whether peers of a channel may act as the shell. The role is compared trimmed and
// without case, so " South " counts as south. Every other role on a listening channel runs
// commands, including the default "north"; a client channel never does.
bool RunsShellCommands(const SocketChannelConfig& config) {
  return config.endpoint != "client" && !base::EqualFold(base::TrimSpace(config.role), "south");
}

// One served pid. The config is not changed once the channel is in channels_, so threads read it
// without the lock. Channel and Connection point at each other through shared_ptr; the cycle ends
// when the receive thread erases its connection from the map.
struct CSocketCommModule::Channel {
  SocketChannelConfig config;
  bool server = true;
  int listen_fd = -1;
  // The port really bound, read back after listen, so a configured port 0 shows the one the system
  // chose. It stays 0 for a client channel.
  int port = 0;
  std::thread accept_thread;
  std::map<int32_t, std::shared_ptr<Connection>> connections;  // by cid; guarded by the module
  int32_t next_cid = 1;
  uint64_t accepted = 0;  // connections taken so far; guarded by the module
  int64_t last_heartbeat_ms = 0;
  // Atomic because ConnectClient writes it without mutex_ while the reconnect timer reads it.
  std::atomic<int64_t> next_connect_ms{0};
  std::atomic<bool> connecting{false};
  std::vector<std::shared_ptr<const devices::PacketDef>> candidates;
  bool candidates_filled = false;
};

// One accepted or dialled socket, shared by the map, its receive thread and any sender at work.
// last_rx_ms serves the silence timeout, connected_ms the first-frame limit, and last_active and
// order the choice of whom to let go on a full channel.
struct CSocketCommModule::Connection {
  std::shared_ptr<Channel> channel;
  int32_t pid = 0, cid = 0;
  std::string peer;
  std::mutex send_mutex;  // guards fd against the close on the connection's thread
  int fd = -1;
  std::atomic<int64_t> last_rx_ms{0};
  // The module's activity count when the peer last sent bytes: the lowest is the peer
  // silent longest, whatever the clock's resolution.
  std::atomic<uint64_t> last_active{0};
  int64_t connected_ms = 0;
  uint64_t order = 0;               // accepted after every connection of its channel with a lower one
  std::atomic<bool> framed{false};  // a complete frame (shell or device) has arrived
  // Set by whoever wants the connection gone. It stays in the map until its own thread has ended,
  // so code walking the map has to test this flag.
  std::atomic<bool> closing{false};
  std::thread thread;
};

CSocketCommModule::CSocketCommModule(uint32_t id, const xmbs::XMBS_CTstring& name, xmbs::XMBS_TraceLog* log)
    : NetCommAgentBase(log), log_(log) {
  BindUpEventHandler();
  (void)::pipe2(wake_, O_CLOEXEC);
  registered_ = xmbs::XMBS_RegisterModule(this, id);
  if (name.c_str()[0] != '\0') (void)xmbs::XMBS_RegisterAgentName(this, name.c_str());
  Start();
  SetTimer(kTimerHeartbeat, kTimerPeriodMs, 0);
  SetTimer(kTimerSweep, kTimerPeriodMs, 0);
  SetTimer(kTimerReconnect, kTimerPeriodMs, 0);
  Log(1, "[Socket] module %u started\n", id);
}

// The threads poll the wake pipe, so they must have ended in StopAll before its descriptors are
// closed here.
CSocketCommModule::~CSocketCommModule() {
  StopAll();
  Stop();
  for (int& w : wake_)
    if (w >= 0) ::close(w), w = -1;
}

void CSocketCommModule::Log(uint32_t level, const char* fmt, ...) const {
  if (log_ == nullptr) return;
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // The finished text goes through "%s", so a percent sign from a peer or a setting is not read as
  // a format. Text beyond 2047 bytes is cut.
  log_->Print(level, "%s", buf);
}

// The returned shared_ptr keeps the channel alive after the lock is released; null means the pid
// is not served.
std::shared_ptr<CSocketCommModule::Channel> CSocketCommModule::FindChannel(int32_t pid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = channels_.find(pid);
  return it == channels_.end() ? nullptr : it->second;
}

// Keeps the reason of the latest refusal. A later success does not clear it, so it has a meaning
// only after AddPort has returned 0.
void CSocketCommModule::RefusePort(std::string why) {
  std::lock_guard<std::mutex> lock(mutex_);
  add_port_failure_ = std::move(why);
}

std::string CSocketCommModule::LastAddPortFailure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return add_port_failure_;
}

// Returns 1 when the channel is served and 0 with a reason stored by RefusePort. A client channel
// returns 1 even if its first connect fails, since the reconnect timer goes on trying; the call
// may block while that first attempt runs.
int CSocketCommModule::AddPort(const xmbs::ChannelRecord& record) {
  if (record.pid < 1) {
    Log(0, "[Socket] invalid pid\n");
    RefusePort("invalid pid " + std::to_string(record.pid));
    return 0;
  }
  if (FindChannel(record.pid) != nullptr) {
    Log(0, "[Socket] pid=%d already served\n", record.pid);
    RefusePort("pid " + std::to_string(record.pid) + " already served");
    return 0;
  }
  bool narrowed = false;
  auto channel = std::make_shared<Channel>();
  channel->config = ReadChannelConfig(record, RemoteShellAllowed(), &narrowed);
  const SocketChannelConfig& c = channel->config;
  if (narrowed) {
    const std::string asked = record.settings.count("socket.bind") ? record.settings.at("socket.bind") : "";
    if (xmbs::g_main_log != nullptr)
      xmbs::g_main_log->Print(
          0, "[LegacyXMBS] shell socket bind %s narrowed to %s ([System] AllowRemoteShellSocket is not 1)\n",
          asked.c_str(), c.bind.c_str());
    Log(0, "[Socket] bind %s narrowed to %s\n", asked.c_str(), c.bind.c_str());
  }
  if (c.endpoint != "server" && c.endpoint != "client")
    Log(0, "[Socket] section=%s endpoint '%s' unknown; served as server\n", c.section.c_str(),
        c.endpoint.c_str());
  channel->server = c.endpoint != "client";
  Log(1, "[Socket] AddPort section=%s pid=%d role=%s endpoint=%s bind=%s remote=%s hb=%d/%d framing=%s\n",
      c.section.c_str(), c.pid, c.role.c_str(), channel->server ? "server" : "client", c.bind.c_str(),
      c.remote.c_str(), c.hb_interval_ms, c.hb_timeout_ms, c.framing_mode.c_str());
  if (!channel->server) {
    {
      // The client channel is entered before it dials, so SendFrame and the timers find the
      // connection as soon as it is up. The connecting flag keeps the reconnect timer from
      // dialling in parallel.
      std::lock_guard<std::mutex> lock(mutex_);
      channels_[c.pid] = channel;
    }
    ConnectClient(channel);  // and again on the reconnect timer while it is down
    return 1;
  }
  std::string why;
  addrinfo* res = Resolve(c.bind, true, &why);
  if (res == nullptr) {
    Log(0, "[Socket] pid=%d bind address '%s' unusable: %s\n", c.pid, c.bind.c_str(), why.c_str());
    RefusePort(why);
    return 0;
  }
  int fd = -1, error = 0;
  // Tries each resolved address until one both binds and listens. If none does, error holds the
  // errno of the last attempt, and that is the reason reported.
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    // Lets a restarted host bind the port while connections of its former run are still in
    // TIME_WAIT.
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
      error = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    why = SystemReason(std::strerror(error));
    Log(0, "[Socket] pid=%d listen on %s failed: %s\n", c.pid, c.bind.c_str(), why.c_str());
    RefusePort(why);
    return 0;
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  channel->listen_fd = fd;
  channel->port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  {
    // The thread is started under the same lock that publishes the channel, so StopAll, which
    // copies the map under it, never sees a listening channel whose accept_thread is not yet set.
    std::lock_guard<std::mutex> lock(mutex_);
    channels_[c.pid] = channel;
    channel->accept_thread = std::thread([this, channel] { AcceptLoop(channel); });
  }
  Log(1, "[Socket] pid=%d listening on %s (port %d)\n", c.pid, c.bind.c_str(), channel->port);
  return 1;
}

int CSocketCommModule::ListeningPort(int32_t pid) const {
  auto ch = FindChannel(pid);
  return ch == nullptr ? 0 : ch->port;
}

size_t CSocketCommModule::ConnectionCount(int32_t pid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = channels_.find(pid);
  return it == channels_.end() ? 0 : it->second->connections.size();
}

void CSocketCommModule::AcceptLoop(const std::shared_ptr<Channel>& channel) {
  for (;;) {
    pollfd fds[2] = {{channel->listen_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0 || stopping_) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // The listening socket is non-blocking, so a peer that vanished after poll makes this fail at
    // once instead of holding the thread past a stop. The accepted socket does not inherit that
    // and blocks, as the send timeout requires.
    const int fd = ::accept4(channel->listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ReapThreads();
    (void)StartConnection(channel, fd, PeerText(peer));
  }
}

// Registers a connected socket and starts its receive thread. It takes over fd in every case: on
// refusal it closes fd and returns false. Both AcceptLoop and ConnectClient end here.
bool CSocketCommModule::StartConnection(const std::shared_ptr<Channel>& channel, int fd,
                                        const std::string& peer) {
  SetKeepAlive(fd, channel->config);
  // An answer and the re-sync frames after it are small writes: none may wait for the
  // peer's delayed acknowledgement of the one before.
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Bounds a write to a peer that does not read. Without it a sender could stay blocked while
  // holding that connection's send_mutex.
  const timeval send_limit{kSendTimeoutSeconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  auto conn = std::make_shared<Connection>();
  conn->channel = channel;
  conn->pid = channel->config.pid;
  conn->peer = peer;
  conn->fd = fd;
  conn->last_rx_ms = conn->connected_ms = NowMs();
  conn->last_active = ++activity_;
  // The desktop shell must always find a place on its channel; a device channel's peers
  // may wait for the host to speak first, so none of them is let go for a newcomer.
  const bool shell = channel->server && RunsShellCommands(channel->config);
  bool fill_candidates = false;
  std::shared_ptr<Connection> replaced;
  const char* why_replaced = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A full shell channel makes room by letting go of its oldest connection that never
    // sent a frame, else of the one whose peer has been silent longest.
    size_t live = 0;
    std::shared_ptr<Connection> frameless, quiet;
    // Connections already closing are still in the map but do not count as live. So the map may
    // briefly hold more than kMaxConnectionsPerChannel entries while a replaced one winds down.
    for (auto& [id, c] : channel->connections) {
      if (c->closing) continue;
      ++live;
      if (!c->framed) {
        if (frameless == nullptr || c->order < frameless->order) frameless = c;
      } else if (quiet == nullptr || c->last_active < quiet->last_active) {
        quiet = c;
      }
    }
    // Say the channel is full with A (framed, last_active 50), B (framed, 70) and C (no frame). C
    // goes, though its peer may have sent bytes last. Were C framed with last_active 90, A would
    // go. On a channel that runs no shell commands replaced stays null and the newcomer is
    // refused.
    if (live >= kMaxConnectionsPerChannel && shell) {
      replaced = frameless != nullptr ? frameless : quiet;
      why_replaced = frameless != nullptr ? "it sent no frame" : "its peer was silent longest";
    }
    if (stopping_ || (live >= kMaxConnectionsPerChannel && replaced == nullptr)) {
      ::close(fd);
      Log(0, "[Socket] PID=%d connection from %s refused: %zu connections\n", conn->pid, peer.c_str(), live);
      return false;
    }
    if (replaced != nullptr) replaced->closing = true;  // no longer counted by the next accept
    conn->order = ++channel->accepted;
    // A cid is never one a live connection holds, so a stored word cannot reach another client.
    int32_t cid = channel->next_cid;
    while (channel->connections.count(cid) != 0 || cid == 0) cid = cid >= 0xFFFF ? 1 : cid + 1;
    // Numbering moves on after each connection and wraps from 65535 to 1, since a connection word
    // has 16 bits for the cid. 0 is left out because SendFrame takes it as every connection of the
    // channel.
    channel->next_cid = cid >= 0xFFFF ? 1 : cid + 1;
    conn->cid = cid;
    channel->connections[cid] = conn;
    // Marked live before the receive thread exists, so the thread's own mark at its end is sure to
    // come later.
    xmbs::MarkShellConnection(ConnectionWord(conn->pid, cid), true);
    fill_candidates = !channel->candidates_filled;
    channel->candidates_filled = true;
  }
  // The definitions are collected once per channel, on its first connection, and without mutex_
  // held. They must be stored before the thread below starts, because it copies them at its
  // beginning.
  if (fill_candidates) {
    std::vector<std::shared_ptr<const devices::PacketDef>> list;
    devices::CollectPacketDefViewsOfPid(devices::SmartHostData::Instance(), conn->pid, &list);
    std::lock_guard<std::mutex> lock(mutex_);
    channel->candidates = std::move(list);
  }
  if (replaced != nullptr) {
    Log(1, "[Socket] PID=%d CID=%d closing: channel full and %s; CID=%d takes its place\n", replaced->pid,
        replaced->cid, why_replaced, conn->cid);
    // The fd is tested under send_mutex because its own thread sets it to -1 there. shutdown only
    // wakes that thread out of poll; it then closes the descriptor itself.
    std::lock_guard<std::mutex> send_lock(replaced->send_mutex);
    if (replaced->fd >= 0) ::shutdown(replaced->fd, SHUT_RDWR);
  }
  Log(1, "[Socket] PID=%d CID=%d connected peer=%s\n", conn->pid, conn->cid, peer.c_str());
  // The lock covers the assignment because a thread that ends at once moves conn->thread into
  // finished_ under the same mutex. Without it an empty handle could be moved, and the real one
  // would be left joinable in conn, whose destruction would end the process.
  std::lock_guard<std::mutex> lock(mutex_);
  conn->thread = std::thread([this, conn] { ConnectionRecvThread(conn); });
  return true;
}

// Body of a connection's thread: waits for bytes, feeds them to its own ShellStream, handles what
// is complete and finally takes the connection down. No other thread touches the stream, so it
// needs no lock.
void CSocketCommModule::ConnectionRecvThread(const std::shared_ptr<Connection>& conn) {
  ShellStream in;
  // A device on the other end must not act as the desktop shell (log in, run workflows,
  // change the host's network).
  const bool shell_commands = RunsShellCommands(conn->channel->config);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in.device().candidates = conn->channel->candidates;
  }
  in.device().log = log_;
  Log(1, "[Socket] PID=%d CID=%d Final Candidates: %d\n", conn->pid, conn->cid,
      static_cast<int>(in.device().candidates.size()));
  uint8_t buf[kReceiveChunk];
  std::vector<ShellFrame> frames;
  const char* why = "peer closed";
  while (!stopping_ && !conn->closing) {
    pollfd fds[2] = {{conn->fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The 500 ms limit makes the loop look at stopping_ and closing again even when nothing
    // arrives.
    const int r = ::poll(fds, 2, 500);
    if (r < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    // A hang-up or an error also goes on to recv, whose result tells how the connection ended.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::recv(conn->fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) why = "receive failed";
      break;
    }
    // Any byte counts as a sign of life here, while framed below needs a complete frame.
    conn->last_rx_ms = NowMs();
    conn->last_active = ++activity_;
    frames.clear();
    const FeedResult fed = in.Feed(buf, static_cast<size_t>(n), &frames);
    // A refusal leaves the loop before any command is run, so frames completed earlier in the same
    // read are dropped as well.
    if (fed == FeedResult::kFrameTooLarge) {
      Log(0, "[Socket] PID=%d CID=%d frame length over %u bytes; connection closed\n", conn->pid, conn->cid,
          veskcore::socketipc::kMaxFrameBody);
      why = "frame too large";
      break;
    }
    if (fed == FeedResult::kHttpRequest) {
      Log(0, "[Socket] PID=%d CID=%d opened with an HTTP request; connection closed\n", conn->pid, conn->cid);
      why = "http request";
      break;
    }
    // Set before the commands run, so a connection busy with its first command is not closed for
    // having sent no frame.
    if (!frames.empty()) conn->framed = true;
    for (const ShellFrame& f : frames) {
      if (shell_commands) {
        HandleShellFrame(*this, conn->pid, conn->cid, f);
      } else {
        Log(0, "[Socket] PID=%d CID=%d shell command type=0x%02X on a device channel dropped (%zu bytes)\n",
            conn->pid, conn->cid, f.type, f.body.size());
      }
    }
    devices::RxMatchResult match;
    std::vector<uint8_t> frame;
    // One read may complete several device frames. Each is copied into an event of its own, with
    // pid and cid as its origin, and decoded later in OnUpEvent rather than on this thread.
    while (in.NextDeviceFrame(&match, &frame)) {
      conn->framed = true;
      xmbs::UpEvent e;
      e.kind = xmbs::kUpEventSocketData;
      e.portId = conn->pid;
      e.connId = conn->cid;
      e.data.assign(reinterpret_cast<const char*>(frame.data()), frame.size());
      PushUpEvent(e);
    }
  }
  // A shutdown from another thread shows up here as an ordinary end of stream, so the flag decides
  // the reason that is logged.
  if (conn->closing) why = "closed";
  {
    // Closing and resetting fd under send_mutex keeps a sender from writing to a descriptor number
    // that the system has already given to another socket.
    std::lock_guard<std::mutex> send_lock(conn->send_mutex);
    ::close(conn->fd);
    conn->fd = -1;
  }
  // Unmarked before the entry leaves the map. Until then the cid cannot be given out again, so
  // this cannot unmark a newer connection with the same word.
  xmbs::MarkShellConnection(ConnectionWord(conn->pid, conn->cid), false);
  Log(1, "[Socket] PID=%d CID=%d disconnected (%s)\n", conn->pid, conn->cid, why);
  std::lock_guard<std::mutex> lock(mutex_);
  auto& list = conn->channel->connections;
  // Erasing the entry and handing over the thread happen under one lock. When StopAll finds the
  // lists empty, the handles of all ended threads are therefore already in finished_.
  if (auto it = list.find(conn->cid); it != list.end() && it->second == conn) list.erase(it);
  // This thread cannot join itself: it is handed to the reaper.
  finished_.push_back(std::move(conn->thread));
  ended_.notify_all();
}

// Joins threads that have handed themselves over. The list is swapped out first and the joins run
// without mutex_, so others need not wait for a thread to wind down.
void CSocketCommModule::ReapThreads() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done.swap(finished_);
  }
  for (std::thread& t : done)
    if (t.joinable()) t.join();
}

// Asks for the close and returns without waiting: the entry disappears once the receive thread has
// ended. An unknown pid or cid is ignored, as the connection may have gone in the meantime.
void CSocketCommModule::CloseConnection(int32_t pid, int32_t cid, const char* why) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto ch = channels_.find(pid);
    if (ch == channels_.end()) return;
    auto it = ch->second->connections.find(cid);
    if (it == ch->second->connections.end()) return;
    conn = it->second;
  }
  Log(1, "[Socket] PID=%d CID=%d closing: %s\n", pid, cid, why);
  conn->closing = true;
  std::lock_guard<std::mutex> send_lock(conn->send_mutex);
  if (conn->fd >= 0) ::shutdown(conn->fd, SHUT_RDWR);
}

// Sends one frame to a connection, or to every connection of the channel when cid is 0. True means
// at least one of them took the whole frame. The targets are copied under mutex_ and written to
// without it, so a slow peer does not hold up the module.
bool CSocketCommModule::SendFrame(int32_t pid, int32_t cid, uint8_t type, std::string_view body) {
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto ch = channels_.find(pid);
    if (ch == channels_.end()) return false;
    if (cid == 0) {
      for (auto& [id, c] : ch->second->connections) targets.push_back(c);
    } else if (auto it = ch->second->connections.find(cid); it != ch->second->connections.end()) {
      targets.push_back(it->second);
    }
  }
  const std::string bytes = veskcore::socketipc::EncodeFrame(type, body);
  bool sent = false;
  for (auto& c : targets) {
    bool failed = false;
    {
      // Held for the whole frame, so frames sent by different threads do not mix on the wire.
      std::lock_guard<std::mutex> lock(c->send_mutex);
      if (c->fd < 0 || c->closing) continue;
      failed = !veskcore::socketipc::WriteAll(c->fd, bytes).has_value();
      if (failed) ::shutdown(c->fd, SHUT_RDWR);  // a peer that does not read is let go
    }
    if (failed) {
      c->closing = true;
      Log(1, "[Socket] PID=%d CID=%d send failed; closing\n", c->pid, c->cid);
    } else {
      sent = true;
    }
  }
  return sent;
}

// Dials a client channel's remote address and hands the socket to StartConnection. An address that
// does not resolve leaves the list null, skips the loop and counts as a failed attempt.
void CSocketCommModule::ConnectClient(const std::shared_ptr<Channel>& channel) {
  const SocketChannelConfig& c = channel->config;
  // The exchange lets one attempt run at a time; a second caller returns at once.
  if (stopping_ || channel->connecting.exchange(true)) return;
  addrinfo* res = Resolve(c.remote, false);
  int fd = -1;
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      fd = -1;
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // A socket becomes writable on failure as well as on success, so SO_ERROR has to be read to
    // tell them apart. Each address gets up to 3 seconds: two dead ones may cost 6.
    if (::poll(&p, 1, 3000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (res != nullptr) ::freeaddrinfo(res);
  // The socket goes back to blocking mode, because the send timeout set in StartConnection works
  // only on blocking writes.
  if (fd >= 0) {
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (StartConnection(channel, fd, c.remote))
      Log(1, "[Socket] pid=%d connected to %s\n", c.pid, c.remote.c_str());
  } else {
    Log(1, "[Socket] pid=%d connect to %s failed; again in %d ms\n", c.pid, c.remote.c_str(), c.reconnect_ms);
  }
  // Counted from the end of the attempt, and after a success too, so a connection that drops at
  // once is not redialled immediately. A reconnect_ms of 0 still waits 100 ms.
  channel->next_connect_ms = NowMs() + std::max(c.reconnect_ms, 100);
  channel->connecting = false;
}

// Picks the due channels and their cids under mutex_, then sends without it. An interval of 0 or
// less turns heartbeats off. A channel with hb_text sends exactly that text, unframed; the others
// send a JSON frame naming pid and cid.
void CSocketCommModule::SendHeartbeats() {
  const int64_t now = NowMs();
  std::vector<std::pair<std::shared_ptr<Channel>, std::vector<int32_t>>> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [pid, ch] : channels_) {
      if (ch->config.hb_interval_ms <= 0 || now - ch->last_heartbeat_ms < ch->config.hb_interval_ms) continue;
      ch->last_heartbeat_ms = now;
      std::vector<int32_t> cids;
      for (auto& [cid, c] : ch->connections) cids.push_back(cid);
      due.emplace_back(ch, std::move(cids));
    }
  }
  for (auto& [ch, cids] : due) {
    for (int32_t cid : cids) {
      if (!ch->config.hb_text.empty()) {
        // A device channel's own heartbeat text goes out as raw bytes.
        std::shared_ptr<Connection> c;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          auto it = ch->connections.find(cid);
          if (it != ch->connections.end()) c = it->second;
        }
        // The connection may have ended since the cids were collected.
        if (c == nullptr) continue;
        std::lock_guard<std::mutex> lock(c->send_mutex);
        if (c->fd >= 0) (void)veskcore::socketipc::WriteAll(c->fd, ch->config.hb_text);
      } else {
        Json::Value hb(Json::objectValue);
        hb["type"] = "heartbeat";
        hb["pid"] = ch->config.pid;
        hb["cid"] = cid;
        std::string text = xmbs::JsonToCompactText(hb);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        (void)SendFrame(ch->config.pid, cid, kFrameReply, text);
      }
    }
  }
}

// Closes connections that have gone quiet and joins ended threads. The victims are collected
// first, because CloseConnection locks mutex_ itself and a std::mutex must not be locked twice by
// one thread.
void CSocketCommModule::SweepSilent() {
  const int64_t now = NowMs();
  std::vector<std::pair<int32_t, int32_t>> silent, frameless;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [pid, ch] : channels_) {
      const bool shell = ch->server && RunsShellCommands(ch->config);
      for (auto& [cid, c] : ch->connections) {
        if (c->closing) continue;
        // A shell peer that sends a stray byte every 10 seconds never counts as silent, but
        // without a complete frame it falls to the second test after 30 seconds. A timeout of 0 or
        // less turns off the first test only.
        if (ch->config.hb_timeout_ms > 0 && now - c->last_rx_ms.load() >= ch->config.hb_timeout_ms) {
          silent.emplace_back(pid, cid);
        } else if (shell && !c->framed && now - c->connected_ms >= kFirstFrameLimitMs) {
          frameless.emplace_back(pid, cid);
        }
      }
    }
  }
  for (auto [pid, cid] : silent) CloseConnection(pid, cid, "heartbeat timeout");
  for (auto [pid, cid] : frameless) CloseConnection(pid, cid, "no complete frame within 30 s");
  ReapThreads();
}

// Does the work of one timer and sets that timer again. After a stop, or for an id it does not
// know, it returns without setting it.
void CSocketCommModule::OnTimer(uint32_t timer_id, uint32_t param) {
  if (stopping_) return;
  if (timer_id == kTimerHeartbeat) {
    SendHeartbeats();
  } else if (timer_id == kTimerSweep) {
    SweepSilent();
  } else if (timer_id == kTimerReconnect) {
    std::vector<std::shared_ptr<Channel>> down;
    const int64_t now = NowMs();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [pid, ch] : channels_)
        if (!ch->server && ch->connections.empty() && now >= ch->next_connect_ms) down.push_back(ch);
    }
    // Dialled outside the lock, since StartConnection takes mutex_ and a connect may wait for
    // seconds.
    for (auto& ch : down) ConnectClient(ch);
  } else {
    return;
  }
  // Periods short enough for the smallest interval asked, never busier than 50 ms.
  int32_t period = kTimerPeriodMs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [pid, ch] : channels_) {
      const SocketChannelConfig& c = ch->config;
      const int32_t want = timer_id == kTimerHeartbeat ? c.hb_interval_ms
                           : timer_id == kTimerSweep   ? c.hb_timeout_ms / 4
                                                       : c.reconnect_ms;
      // The base period of 1000 ms is the upper bound. For the sweep, a timeout of 45000 asks for
      // 11250 and leaves 1000, one of 2000 gives 500, and one of 100 asks for 25 and ends at 50.
      // Values of 0 or less have no say.
      if (want > 0) period = std::min(period, want);
    }
  }
  SetTimer(timer_id, static_cast<uint32_t>(std::max(period, 50)), param);
}

int CSocketCommModule::OnMessage(xmbs::XMBS_CTpdu& msg) {
  switch (msg.msgId) {
    case kMsgSkillUiRender:
    case kMsgSendSocketCmd: {
      xmbs::XMBS_CTstring text;
      int32_t pid = 0;
      uint32_t type = kFrameDefault, word = 0;
      const bool has_text = msg.GetString(kKeyText, &text) == 0;
      (void)msg.GetInt(kKeyShellPid, &pid);
      (void)msg.GetUInt(kKeyFrameType, &type);
      (void)msg.GetUInt(kKeyConnection, &word);
      int32_t cid = 0;
      // A connection word names both parts and overrides the pid key: 0x00050003 means pid 5, cid
      // 3. Without a word cid stays 0, and the frame goes to every connection of the pid.
      if (word != 0) {
        pid = static_cast<int32_t>(word >> 16);
        cid = static_cast<int32_t>(word & 0xFFFF);
      }
      const char* what = msg.msgId == kMsgSkillUiRender ? "SkillUIRender" : "SendSocketCmd";
      // A command needs text. A render message without text passes this test and is dropped with a
      // log line in Socket_SendJsonFrame.
      if (pid < 1 || (msg.msgId == kMsgSendSocketCmd && (!has_text || text.c_str()[0] == '\0'))) {
        Log(1, "[Socket] %s skipped: pid=%d text=%s\n", what, pid,
            has_text && text.c_str()[0] ? "set" : "empty");
        return 0;
      }
      (void)Socket_SendJsonFrame(this, pid, has_text ? text.c_str() : nullptr, cid,
                                 static_cast<uint8_t>(type));
      return 0;
    }
    case kMsgPlcSend:
    case kMsgBleSend:
      Log(1, "[Socket] 0x%08X: %s sender does not run here\n", msg.msgId,
          msg.msgId == kMsgPlcSend ? "PLC" : "BLE");
      return 0;
    default:
      return NetCommAgentBase::OnMessage(msg);  // 0xA100 drains the up events; the rest is ignored
  }
}

// Decodes one device frame queued by a receive thread: it is matched to a definition for the pid,
// unpacked into at most 32 fields and printed. The ids collected at the start serve only the log
// line for a frame that matches nothing.
void CSocketCommModule::OnUpEvent(const xmbs::UpEvent& event) {
  if (event.kind != xmbs::kUpEventSocketData || event.data.empty()) return;
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const auto* frame = reinterpret_cast<const uint8_t*>(event.data.data());
  const int32_t len = static_cast<int32_t>(event.data.size());
  std::vector<std::string> ids;
  devices::CollectPacketIdsOfPid(host, event.portId, &ids);
  devices::RxMatchResult match;
  bool matched = false;
  // An exception from the matcher costs this one frame and does not leave the handler.
  try {
    matched = devices::RxMatcher(event.portId, frame, len, &match, log_);
  } catch (const std::exception& e) {
    Log(0, "[Socket] RxMatcher exception: %s\n", e.what());
    return;
  }
  if (!matched) {
    Log(2, "[Socket] PID=%d CID=%d frame of %d bytes matched no definition (%zu up ids)\n", event.portId,
        event.connId, len, ids.size());
    return;
  }
  // Looked up again by id, so a definition that can no longer be found ends the handling here.
  std::shared_ptr<const devices::PacketDef> def = host.FindPacketDefById(match.id);
  if (def == nullptr) return;
  devices::DecodedField fields[32];
  devices::PacketSummary summary;
  int32_t crc_ok = 0;
  const int32_t count = devices::UnpackUpPacket(def.get(), frame, len, fields, 32, &summary, &crc_ok, log_);
  host.RunOnReceiveActions(def.get(), fields, count, event.portId, frame, len, log_);
  devices::PrintDecodedPacket(log_, match.id.c_str(), fields, count, &summary, crc_ok);
  // A frame with a failed checksum has been printed but is not turned into a key-value set. A
  // definition without a checksum is let through whatever crc_ok says.
  if (crc_ok == 0 && def->crc.kind != devices::kCrcNone) return;
  xmbs::XMBS_CTkeyValueSet set;
  devices::FieldsToKvSet(&set, fields, count);
  const int32_t product = match.product_codes.empty() ? 0 : match.product_codes.front();
  // The product's uplink handler belongs to a module this runtime does not have yet.
  Log(1, "[Socket] OnUp_ProductDispatch id=%s product=%d fields=%d: product dispatch not built; skipped\n",
      match.id.c_str(), product, count);
}

// Ends every thread of the channels, once; the destructor's call after an earlier one does
// nothing. It must not run on an accept or connection thread, because it waits for these to end.
void CSocketCommModule::StopAll() {
  std::call_once(stop_once_, [this] {
    stopping_ = true;
    // Neither loop reads this byte, so the pipe stays readable and wakes every accept and
    // connection thread, not just the first to look.
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    std::vector<std::shared_ptr<Channel>> channels;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [pid, ch] : channels_) channels.push_back(ch);
    }
    for (auto& ch : channels) {
      // The accept threads go first: after the join no listener can add a connection, and the
      // descriptor is no longer polled when it is closed.
      if (ch->accept_thread.joinable()) ch->accept_thread.join();
      if (ch->listen_fd >= 0) ::close(ch->listen_fd);
      ch->listen_fd = -1;
    }
    // Connection threads end on the wake pipe and hand themselves to the reaper.
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ended_.wait(lock, [&] {
        return std::all_of(channels.begin(), channels.end(),
                           [](auto& ch) { return ch->connections.empty(); });
      });
    }
    ReapThreads();
  });
}

// Sends a JSON text as one frame, with a single trailing newline removed and a masked form written
// to the log. Null is logged and dropped. The result is that of SendFrame, and a cid of 0
// addresses the whole channel.
bool Socket_SendJsonFrame(CSocketCommModule* module, int32_t pid, const char* json, int32_t cid,
                          uint8_t type) {
  if (module == nullptr) return false;
  if (json == nullptr) {
    module->Log(1, "Socket_SendJsonFrame drop: null json\n");
    return false;
  }
  std::string_view text(json);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  module->Log(1, "Socket_SendJsonFrame send pid=%u cid=%d type=0x%02X len=%d %s\n",
              static_cast<uint32_t>(pid), cid, type, static_cast<int>(text.size()),
              MaskedForLog(text).c_str());
  return module->SendFrame(pid, cid, type, text);
}

}  // namespace legacy::shell
