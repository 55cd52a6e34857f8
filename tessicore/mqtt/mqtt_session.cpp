#include "tessicore/mqtt/mqtt_session.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tessicore/net/socket.h"
#include "tessicore/net/socket_error.h"

namespace tessicore::mqtt {
namespace {

using net::SocketErrorText;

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
    (void)SendAll(EncodeMqttDisconnect());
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

base::Status NativeMqttSession::Connect(const MqttBrokerSettings& settings, net::EndpointFailure* failure) {
  Disconnect();
  const auto name = [&](std::string reason) {
    if (failure) *failure = net::EndpointFailure{settings.host, settings.port, std::move(reason)};
  };
  io_timeout_ms_ = settings.io_timeout_ms;
  keepalive_seconds_ = settings.connect.keepalive_seconds;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(settings.port);
  if (const int rc = ::getaddrinfo(settings.host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    net::SetLastSocketError(net::kWsaHostNotFound);
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    name(std::move(reason));
    return base::Fail(SocketErrorText("getaddrinfo"));
  }
  int fd = -1;
  for (addrinfo* entry = list; entry; entry = entry->ai_next) {
    const int candidate = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (candidate < 0) {
      net::SetLastSocketErrorFromErrno(errno);
      continue;
    }
    SetTimeouts(candidate, settings.io_timeout_ms);
    int rc;
    do {
      rc = ::connect(candidate, entry->ai_addr, entry->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      // A PUBACK and the command's result leave back to back: without this the result
      // waits for the broker's delayed acknowledgement of the PUBACK (about 40 ms).
      (void)net::SetNoDelay(candidate);
      fd = candidate;
      break;
    }
    net::SetLastSocketErrorFromErrno(errno);
    ::close(candidate);
  }
  ::freeaddrinfo(list);
  if (fd < 0) {
    name(net::LastSocketErrorReason());
    return base::Fail(SocketErrorText("connect"));
  }
  {
    std::lock_guard lock(mu_);
    if (interrupted_) {
      ::close(fd);
      return base::Fail("mqtt session interrupted");
    }
    fd_ = fd;
  }
  lost_.store(false);
  framing_broken_.store(false);
  // What the last connection delivered before its SUBACK is that connection's: a broker
  // delivers it again on this one, so nothing runs twice.
  pending_.clear();
  pending_bytes_ = 0;
  if (auto sent = SendAll(EncodeMqttConnect(settings.connect)); !sent) {
    ReleaseSocket();
    return sent;
  }
  const auto packet = ReadMqttPacket(fd);
  if (!packet) {
    ReleaseSocket();
    return base::Fail(packet.error());
  }
  MqttConnackResult connack;
  if (!CheckConnack(packet->packet, &connack)) {
    ReleaseSocket();
    return base::Fail("invalid mqtt connack");
  }
  if (connack.return_code != 0) {
    ReleaseSocket();
    return base::Fail("mqtt connack rejected: " + std::to_string(connack.return_code));
  }
  lost_.store(false);
  framing_broken_.store(false);
  connected_.exchange(true);
  next_packet_id_ = 1;
  return base::Ok();
}

base::Status NativeMqttSession::SendAll(const MqttPacket& packet) {
  if (packet.empty()) return base::Fail("empty mqtt packet");
  const int fd = SocketFd();
  if (fd < 0) return base::Fail("mqtt socket is not connected");
  std::lock_guard send_lock(send_mu_);
  return SendLocked(fd, packet);
}

base::Status NativeMqttSession::SendLocked(int fd, const MqttPacket& packet) {
  size_t sent = 0;
  while (sent < packet.size()) {
    const ssize_t n = ::send(fd, packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      net::SetLastSocketError(n < 0 ? net::ToWinsockError(errno) : net::kWsaEconnreset);
      lost_.store(true);
      return base::Fail(SocketErrorText("send"));
    }
    sent += static_cast<size_t>(n);
  }
  last_send_ns_.store(SteadyNowNs());
  return base::Ok();
}

base::Result<int64_t> NativeMqttSession::SendPingIfDue() {
  const int64_t half_keepalive_ns = static_cast<int64_t>(keepalive_seconds_.load()) * 500'000'000;
  if (half_keepalive_ns <= 0) return half_keepalive_ns;
  std::lock_guard lock(mu_);
  if (fd_ < 0 || interrupted_ || !connected_.load()) return half_keepalive_ns;
  std::lock_guard send_lock(send_mu_);
  const int64_t due_in = last_send_ns_.load() + half_keepalive_ns - SteadyNowNs();
  if (due_in > 0) return due_in;
  if (auto sent = SendLocked(fd_, EncodeMqttPingreq()); !sent) return base::Fail(std::move(sent.error()));
  return half_keepalive_ns;
}

std::chrono::milliseconds NativeMqttSession::PingIfDue() {
  // A failed send marks the connection lost for the worker; the next is due a half
  // keep-alive later, as after a send.
  const int64_t half_keepalive_ns = static_cast<int64_t>(keepalive_seconds_.load()) * 500'000'000;
  const int64_t due_in_ns = SendPingIfDue().value_or(half_keepalive_ns);
  if (due_in_ns <= 0) return std::chrono::seconds(1);
  return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(due_in_ns));
}

base::Status NativeMqttSession::RecvExact(int fd, uint8_t* buffer, size_t count) {
  size_t have = 0;
  while (have < count) {
    const ssize_t n = ::recv(fd, buffer + have, count - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      lost_.store(true);
      return base::Fail("socket closed");
    }
    if (n < 0) {
      const int code = net::ToWinsockError(errno);
      net::SetLastSocketError(code);
      if (IsConnectionError(code)) lost_.store(true);
      return base::Fail(SocketErrorText("recv"));
    }
    have += static_cast<size_t>(n);
  }
  return base::Ok();
}

base::Result<NativeMqttSession::ReadPacket> NativeMqttSession::ReadMqttPacket(int fd) {
  if (fd < 0) return base::Fail("mqtt socket is not connected");
  uint8_t first = 0;
  if (auto got = RecvExact(fd, &first, 1); !got) return base::Fail(std::move(got.error()));
  auto rest = ReadMqttPacketRest(fd, first);
  if (!rest) {
    // The stream stops inside a packet: what follows cannot be read as packets.
    lost_.store(true);
    framing_broken_.store(true);
  }
  return rest;
}

base::Result<NativeMqttSession::ReadPacket> NativeMqttSession::ReadMqttPacketRest(int fd, uint8_t first) {
  ReadPacket out;
  MqttPacket& packet = out.packet;
  packet.push_back(first);
  size_t length = 0;
  size_t multiplier = 1;
  for (int i = 0;; ++i) {
    uint8_t byte = 0;
    if (auto got = RecvExact(fd, &byte, 1); !got) return base::Fail(std::move(got.error()));
    packet.push_back(byte);
    length += static_cast<size_t>(byte & 0x7F) * multiplier;
    if ((byte & 0x80) == 0) break;
    if (i == 3) return base::Fail("invalid mqtt remaining length");
    multiplier *= 128;
  }
  constexpr size_t kChunk = 64 * 1024;
  if (length <= kMaxReceivedRemainingLength) {
    // The body grows as its bytes arrive: a remaining length announced alone pins no memory.
    for (size_t left = length; left > 0;) {
      const size_t at = packet.size();
      const size_t take = std::min(left, kChunk);
      packet.resize(at + take);
      if (auto got = RecvExact(fd, packet.data() + at, take); !got) return base::Fail(std::move(got.error()));
      left -= take;
    }
    return out;
  }
  // Too long to hold. A PUBLISH keeps its topic and packet identifier (a topic always
  // fits in the cap); the stream goes on with the next packet.
  out.cut = true;
  MqttPacket kept;
  if ((first >> 4) == 0x3) {
    kept.resize(2);
    if (auto got = RecvExact(fd, kept.data(), 2); !got) return base::Fail(std::move(got.error()));
    const size_t rest = ((static_cast<size_t>(kept[0]) << 8) | kept[1]) + ((first & 0x06) != 0 ? 2 : 0);
    kept.resize(2 + rest);
    if (auto got = RecvExact(fd, kept.data() + 2, rest); !got) return base::Fail(std::move(got.error()));
  }
  std::vector<uint8_t> sink(std::min(kChunk, length - kept.size()));
  for (size_t left = length - kept.size(); left > 0;) {
    const size_t take = std::min(left, sink.size());
    if (auto got = RecvExact(fd, sink.data(), take); !got) return base::Fail(std::move(got.error()));
    left -= take;
  }
  packet = kept.empty() ? MqttPacket{first} : EncodeMqttRemainingLength(first, kept);
  return out;
}

base::Status NativeMqttSession::Publish(const std::string& topic, const std::string& payload, bool retain) {
  MqttPublishMessage message;
  message.topic = topic;
  message.payload = payload;
  message.retain = retain;
  return SendAll(EncodeMqttPublish(message));
}

base::Status NativeMqttSession::Subscribe(const std::string& topic_filter, uint8_t requested_qos) {
  if (!connected_.load()) return base::Fail("mqtt session is not connected");
  const uint16_t id = next_packet_id_;
  if (++next_packet_id_ == 0) next_packet_id_ = 1;
  if (auto sent = SendAll(EncodeMqttSubscribe({id, topic_filter, requested_qos})); !sent) return sent;
  for (;;) {
    auto packet = ReadMqttPacket(SocketFd());
    if (!packet) return base::Fail(std::move(packet.error()));
    if (IsMqttPingresp(packet->packet)) continue;  // for a ping sent meanwhile
    // A broker may deliver what the filter matches before it confirms the filter (a
    // retained message, a persistent session's queue): kept for the worker, in order.
    if ((packet->packet[0] >> 4) == 0x3) {
      if (auto kept = KeepPending(std::move(*packet)); !kept) return kept;
      continue;
    }
    if (!CheckSuback(packet->packet, id)) return base::Fail("invalid mqtt suback");
    return base::Ok();
  }
}

base::Status NativeMqttSession::KeepPending(ReadPacket packet) {
  if (pending_bytes_ + packet.packet.size() > kMaxPendingDeliveryBytes && !packet.cut) {
    // Cut to its head, as an over-long delivery is: acknowledged and reported, not held.
    MqttPublishMessage head;
    if (DecodeMqttPublish(packet.packet, &head)) {
      MqttPacket body(head.topic.size() + 2 + (head.qos == 1 ? 2 : 0));
      body[0] = static_cast<uint8_t>(head.topic.size() >> 8);
      body[1] = static_cast<uint8_t>(head.topic.size() & 0xFF);
      std::copy(head.topic.begin(), head.topic.end(), body.begin() + 2);
      if (head.qos == 1) {
        body[body.size() - 2] = static_cast<uint8_t>(head.packet_id >> 8);
        body[body.size() - 1] = static_cast<uint8_t>(head.packet_id & 0xFF);
      }
      packet.packet = EncodeMqttRemainingLength(packet.packet[0], body);
    } else {
      packet.packet.resize(1);  // refused whatever its size; its first byte says so
    }
    packet.cut = true;
  }
  if (pending_bytes_ + packet.packet.size() > kMaxPendingDeliveryBytes) {
    return base::Fail("mqtt deliveries before the suback over " +
                      std::to_string(kMaxPendingDeliveryBytes >> 20) + " MiB");
  }
  pending_bytes_ += packet.packet.size();
  pending_.push_back(std::move(packet));
  return base::Ok();
}

base::Status NativeMqttSession::WaitReadable(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(io_timeout_ms_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      net::SetLastSocketError(net::kWsaEtimedout);
      return base::Fail(SocketErrorText("recv"));
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const auto due_in_ns = SendPingIfDue();
    if (!due_in_ns) return base::Fail(due_in_ns.error());
    if (*due_in_ns > 0) {
      wait =
          std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(*due_in_ns)));
    }
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (rc > 0) return base::Ok();
    if (rc < 0 && errno != EINTR) {
      net::SetLastSocketError(net::ToWinsockError(errno));
      lost_.store(true);
      return base::Fail(SocketErrorText("recv"));
    }
  }
}

base::Result<std::optional<MqttPublishMessage>> NativeMqttSession::ReceivePublish() {
  const int fd = SocketFd();
  if (fd < 0) return base::Fail("mqtt socket is not connected");
  if (!pending_.empty()) {
    const ReadPacket packet = std::move(pending_.front());
    pending_.pop_front();
    pending_bytes_ -= packet.packet.size();
    return Deliver(packet);
  }
  for (;;) {
    if (auto readable = WaitReadable(fd); !readable) return base::Fail(std::move(readable.error()));
    const auto packet = ReadMqttPacket(fd);
    if (!packet) return base::Fail(packet.error());
    if (IsMqttPingresp(packet->packet)) continue;
    return Deliver(*packet);
  }
}

base::Result<std::optional<MqttPublishMessage>> NativeMqttSession::Deliver(const ReadPacket& packet) {
  MqttPublishMessage message;
  if (!DecodeMqttPublish(packet.packet, &message)) return std::nullopt;
  message.too_large = packet.cut;
  if (message.qos == 1) {
    if (auto acked = SendAll(EncodeMqttPuback(message.packet_id)); !acked) {
      return base::Fail(std::move(acked.error()));
    }
  }
  return message;
}

}  // namespace tessicore::mqtt
