#include "tessicore/mqtt/mqtt_session.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tessicore/net/socket_error.h"

namespace tessicore::mqtt {
namespace {

using net::SocketErrorText;

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

void SetErrorIfEmpty(std::string* error, const char* text) {
  if (error && error->empty()) *error = text;
}

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SetTimeouts(int fd, uint32_t timeout_ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout_ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connection broken rather than merely slow: anything but a receive time-out.
bool IsConnectionError(int winsock_error) { return winsock_error != net::kWsaEtimedout; }

}  // namespace

NativeMqttSession::~NativeMqttSession() { Disconnect(); }

int NativeMqttSession::SocketFd() const {
  std::lock_guard lock(mu_);
  return fd_;
}

void NativeMqttSession::ReleaseSocket() {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = fd_;
    fd_ = -1;
  }
  connected_.exchange(false);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

void NativeMqttSession::Disconnect() {
  bool interrupted;
  {
    std::lock_guard lock(mu_);
    interrupted = interrupted_;
  }
  // After Interrupt the DISCONNECT has been sent already and the socket is shut down.
  if (connected_.load() && !interrupted) {
    std::string ignored;
    (void)SendAll(EncodeMqttDisconnect(), &ignored);
  }
  ReleaseSocket();
}

void NativeMqttSession::Interrupt() {
  std::lock_guard lock(mu_);
  if (interrupted_) return;
  interrupted_ = true;
  if (fd_ < 0) return;
  if (connected_.load()) {
    std::lock_guard send_lock(send_mu_);
    const MqttPacket packet = EncodeMqttDisconnect();
    (void)::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
  }
  ::shutdown(fd_, SHUT_RDWR);
}

void NativeMqttSession::ResetInterrupt() {
  std::lock_guard lock(mu_);
  interrupted_ = false;
}

void NativeMqttSession::MarkDisconnected() { ReleaseSocket(); }

bool NativeMqttSession::Connect(const MqttBrokerSettings& settings, std::string* error) {
  Disconnect();
  io_timeout_ms_ = settings.io_timeout_ms;
  keepalive_seconds_ = settings.connect.keepalive_seconds;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(settings.port);
  if (::getaddrinfo(settings.host.c_str(), service.c_str(), &hints, &list) != 0) {
    net::SetLastSocketError(net::kWsaHostNotFound);
    SetError(error, SocketErrorText("getaddrinfo"));
    return false;
  }
  int fd = -1;
  for (addrinfo* entry = list; entry; entry = entry->ai_next) {
    const int candidate = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (candidate < 0) {
      net::SetLastSocketError(net::ToWinsockError(errno));
      continue;
    }
    SetTimeouts(candidate, settings.io_timeout_ms);
    int rc;
    do {
      rc = ::connect(candidate, entry->ai_addr, entry->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      fd = candidate;
      break;
    }
    net::SetLastSocketError(net::ToWinsockError(errno));
    ::close(candidate);
  }
  ::freeaddrinfo(list);
  if (fd < 0) {
    SetError(error, SocketErrorText("connect"));
    return false;
  }
  {
    std::lock_guard lock(mu_);
    if (interrupted_) {
      ::close(fd);
      SetError(error, "mqtt session interrupted");
      return false;
    }
    fd_ = fd;
  }
  lost_.store(false);
  if (!SendAll(EncodeMqttConnect(settings.connect), error)) {
    ReleaseSocket();
    return false;
  }
  MqttPacket packet;
  MqttConnackResult connack;
  if (!ReadMqttPacket(fd, &packet, error) || !CheckConnack(packet, &connack)) {
    ReleaseSocket();
    SetErrorIfEmpty(error, "invalid mqtt connack");
    return false;
  }
  if (connack.return_code != 0) {
    ReleaseSocket();
    SetError(error, "mqtt connack rejected: " + std::to_string(connack.return_code));
    return false;
  }
  lost_.store(false);
  connected_.exchange(true);
  next_packet_id_ = 1;
  return true;
}

bool NativeMqttSession::SendAll(const MqttPacket& packet, std::string* error) {
  if (packet.empty()) {
    SetError(error, "empty mqtt packet");
    return false;
  }
  const int fd = SocketFd();
  if (fd < 0) {
    SetError(error, "mqtt socket is not connected");
    return false;
  }
  std::lock_guard send_lock(send_mu_);
  return SendLocked(fd, packet, error);
}

bool NativeMqttSession::SendLocked(int fd, const MqttPacket& packet, std::string* error) {
  size_t sent = 0;
  while (sent < packet.size()) {
    const ssize_t n = ::send(fd, packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      net::SetLastSocketError(n < 0 ? net::ToWinsockError(errno) : net::kWsaEconnreset);
      lost_.store(true);
      SetError(error, SocketErrorText("send"));
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  last_send_ns_.store(SteadyNowNs());
  return true;
}

bool NativeMqttSession::SendPingIfDue(int64_t* due_in_ns, std::string* error) {
  const int64_t half_keepalive_ns = static_cast<int64_t>(keepalive_seconds_.load()) * 500'000'000;
  *due_in_ns = half_keepalive_ns;
  if (half_keepalive_ns <= 0) return true;
  std::lock_guard lock(mu_);
  if (fd_ < 0 || interrupted_ || !connected_.load()) return true;
  std::lock_guard send_lock(send_mu_);
  const int64_t due_in = last_send_ns_.load() + half_keepalive_ns - SteadyNowNs();
  if (due_in > 0) {
    *due_in_ns = due_in;
    return true;
  }
  return SendLocked(fd_, EncodeMqttPingreq(), error);
}

std::chrono::milliseconds NativeMqttSession::PingIfDue() {
  int64_t due_in_ns = 0;
  std::string ignored;  // a failed send marks the connection lost for the worker
  (void)SendPingIfDue(&due_in_ns, &ignored);
  if (due_in_ns <= 0) return std::chrono::seconds(1);
  return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(due_in_ns));
}

bool NativeMqttSession::RecvExact(int fd, uint8_t* buffer, size_t count, std::string* error) {
  size_t have = 0;
  while (have < count) {
    const ssize_t n = ::recv(fd, buffer + have, count - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      lost_.store(true);
      SetError(error, "socket closed");
      return false;
    }
    if (n < 0) {
      const int code = net::ToWinsockError(errno);
      net::SetLastSocketError(code);
      if (IsConnectionError(code)) lost_.store(true);
      SetError(error, SocketErrorText("recv"));
      return false;
    }
    have += static_cast<size_t>(n);
  }
  return true;
}

bool NativeMqttSession::ReadMqttPacket(int fd, MqttPacket* out, std::string* error) {
  if (!out || fd < 0) {
    SetError(error, "mqtt socket is not connected");
    return false;
  }
  MqttPacket packet(1);
  if (!RecvExact(fd, packet.data(), 1, error)) return false;
  size_t length = 0;
  size_t multiplier = 1;
  for (int i = 0;; ++i) {
    uint8_t byte = 0;
    if (!RecvExact(fd, &byte, 1, error)) return false;
    packet.push_back(byte);
    length += static_cast<size_t>(byte & 0x7F) * multiplier;
    if ((byte & 0x80) == 0) break;
    if (i == 3) {
      SetError(error, "invalid mqtt remaining length");
      return false;
    }
    multiplier *= 128;
  }
  // The body grows as its bytes arrive: a remaining length announced alone (up to
  // 256 MiB) pins no memory.
  constexpr size_t kChunk = 64 * 1024;
  for (size_t left = length; left > 0;) {
    const size_t at = packet.size();
    const size_t take = std::min(left, kChunk);
    packet.resize(at + take);
    if (!RecvExact(fd, packet.data() + at, take, error)) return false;
    left -= take;
  }
  *out = std::move(packet);
  return true;
}

bool NativeMqttSession::Publish(const std::string& topic, const std::string& payload, bool retain,
                                std::string* error) {
  MqttPublishMessage message;
  message.topic = topic;
  message.payload = payload;
  message.retain = retain;
  return SendAll(EncodeMqttPublish(message), error);
}

bool NativeMqttSession::Subscribe(const std::string& topic_filter, uint8_t requested_qos,
                                  std::string* error) {
  if (!connected_.load()) {
    SetError(error, "mqtt session is not connected");
    return false;
  }
  const uint16_t id = next_packet_id_;
  if (++next_packet_id_ == 0) next_packet_id_ = 1;
  if (!SendAll(EncodeMqttSubscribe({id, topic_filter, requested_qos}), error)) return false;
  // A PINGRESP for a ping sent meanwhile may come first.
  MqttPacket packet;
  bool read = false;
  while ((read = ReadMqttPacket(SocketFd(), &packet, error)) && IsMqttPingresp(packet)) {
  }
  if (!read || !CheckSuback(packet, id)) {
    SetErrorIfEmpty(error, "invalid mqtt suback");
    return false;
  }
  return true;
}

bool NativeMqttSession::WaitReadable(int fd, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(io_timeout_ms_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      net::SetLastSocketError(net::kWsaEtimedout);
      SetError(error, SocketErrorText("recv"));
      return false;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    int64_t due_in_ns = 0;
    if (!SendPingIfDue(&due_in_ns, error)) return false;
    if (due_in_ns > 0) {
      wait =
          std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(due_in_ns)));
    }
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) {
      net::SetLastSocketError(net::ToWinsockError(errno));
      lost_.store(true);
      SetError(error, SocketErrorText("recv"));
      return false;
    }
  }
}

bool NativeMqttSession::ReceivePublish(MqttPublishMessage* out, std::string* error) {
  const int fd = SocketFd();
  if (fd < 0) {
    SetError(error, "mqtt socket is not connected");
    return false;
  }
  for (;;) {
    if (!WaitReadable(fd, error)) return false;
    MqttPacket packet;
    if (!ReadMqttPacket(fd, &packet, error)) return false;
    if (IsMqttPingresp(packet)) continue;
    MqttPublishMessage message;
    if (!DecodeMqttPublish(packet, &message)) return false;
    if (message.qos == 1 && !SendAll(EncodeMqttPuback(message.packet_id), error)) return false;
    *out = std::move(message);
    return true;
  }
}

}  // namespace tessicore::mqtt
