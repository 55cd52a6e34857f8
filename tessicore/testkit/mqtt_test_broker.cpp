/*
 * Plays the broker side of MQTT on a loopback socket so that tests can script and inspect a
 * client. A background thread accepts connections one after another, asks the script what to do on
 * each, answers packets and records them in an event list. Test threads wait on that list through
 * a condition variable and may send raw bytes meanwhile. Two mutexes are involved: mu_ for the
 * shared state and send_mu_ for writes, the second taken after the first when both are held.
 */
#include "tessicore/testkit/mqtt_test_broker.h"

#include <sys/socket.h>

namespace tessicore::testkit {
namespace {

std::string Frame(uint8_t first_byte, const std::string& body) {
  std::string out(1, static_cast<char>(first_byte));
  size_t length = body.size();
  // Seven bits go in each byte, low group first, and the top bit says that more follow: 321 is 65
  // + 2 * 128 and becomes C1 02. The loop runs once even for length 0, which must still be written
  // as one zero byte.
  do {
    uint8_t byte = length % 128;
    length /= 128;
    if (length > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (length > 0);
  return out + body;
}

std::string Uint16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

uint16_t ReadUint16(const std::string& s, size_t at) {
  if (at + 2 > s.size()) return 0;
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

// One packet: its first byte and its body; false when the client closed or sent a
// remaining length this broker does not read.
bool ReadPacket(const net::Socket& s, uint8_t* first, std::string* body) {
  char c;
  if (!net::ReceiveExactly(s, &c, 1)) return false;
  *first = static_cast<uint8_t>(c);
  size_t length = 0;
  for (size_t multiplier = 1, i = 0;; multiplier *= 128, ++i) {
    // A fifth length byte is refused, so a body is at most 268435455 bytes.
    if (i == 4 || !net::ReceiveExactly(s, &c, 1)) return false;
    length += (static_cast<uint8_t>(c) & 0x7F) * multiplier;
    if ((static_cast<uint8_t>(c) & 0x80) == 0) break;
  }
  body->assign(length, '\0');
  return length == 0 || net::ReceiveExactly(s, body->data(), length);
}

}  // namespace

std::string MqttPublishBytes(uint8_t first_byte, const std::string& topic, const std::string& payload,
                             uint16_t packet_id) {
  std::string body = Uint16(static_cast<uint16_t>(topic.size())) + topic;
  // These are the QoS bits: 0x32 (QoS 1) gets a packet id, 0x30 (QoS 0) has none.
  if ((first_byte & 0x06) != 0) body += Uint16(packet_id);
  return Frame(first_byte, body + payload);
}

size_t CountMqttEvents(const std::vector<MqttBrokerEvent>& events,
                       const std::function<bool(const MqttBrokerEvent&)>& match) {
  size_t n = 0;
  for (const auto& e : events) n += match(e) ? 1 : 0;
  return n;
}

std::unique_ptr<MqttTestBroker> MqttTestBroker::Start(std::function<MqttBrokerScript(int)> script) {
  std::unique_ptr<MqttTestBroker> broker(new MqttTestBroker());
  broker->script_ = std::move(script);
  broker->listener_ = net::CreateTcpSocket();
  const auto loopback = net::ParseIpv4Address("127.0.0.1");
  if (!broker->listener_.valid() || !net::Bind(broker->listener_, *loopback, 0) ||
      !net::Listen(broker->listener_, 8)) {
    return nullptr;
  }
  broker->port_ = net::LocalPort(broker->listener_).value_or(0);
  broker->thread_ = std::thread([b = broker.get()] { b->Serve(); });
  return broker;
}

MqttTestBroker::~MqttTestBroker() {
  {
    // Serve checks the flag and stores a new connection under this same lock, so either it sees
    // the flag or its connection is shut down here. Without that, the join could wait on a client
    // that stays connected.
    std::lock_guard lock(mu_);
    stopping_ = true;
    connection_.Shutdown();
  }
  listener_.Shutdown();
  if (thread_.joinable()) thread_.join();
}

void MqttTestBroker::Serve() {
  for (int index = 0;; ++index) {
    net::Socket peer = net::Accept(listener_);
    if (!peer.valid()) return;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      connection_ = std::move(peer);
    }
    // Runs without mu_, so that tests can send, wait and read events while this thread blocks on
    // the client.
    ServeConnection(index);
    std::lock_guard lock(mu_);
    connection_.Close();
    if (stopping_) return;
  }
}

bool MqttTestBroker::Send(const std::string& bytes) {
  std::lock_guard lock(send_mu_);
  return net::SendAll(connection_, bytes);
}

bool MqttTestBroker::SendRaw(const std::string& bytes) {
  std::lock_guard lock(mu_);
  if (!connection_.valid()) return false;
  return Send(bytes);
}

void MqttTestBroker::ServeConnection(int index) {
  const MqttBrokerScript script = script_(index);
  uint8_t first = 0;
  std::string body;
  while (ReadPacket(connection_, &first, &body)) {
    MqttBrokerEvent e{.connection = index,
                      .type = static_cast<uint8_t>(first >> 4),
                      .flags = static_cast<uint8_t>(first & 0x0F)};
    switch (e.type) {
      case kMqttConnect:
        // 00 04 "MQTT" 04 flags keep-alive(2) ...
        if (body.size() > 7) e.flags = static_cast<uint8_t>(body[7]);
        // Recording comes before the reply, so a test that sees the client react already finds the
        // event.
        Record(e);
        if (!Send(std::string("\x20\x02", 2) + static_cast<char>(script.session_present ? 1 : 0) + '\0') ||
            !Send(script.after_connack)) {
          return;
        }
        break;
      case kMqttSubscribe: {
        e.packet_id = ReadUint16(body, 0);
        const uint16_t length = ReadUint16(body, 2);
        e.topic = body.substr(4, length);
        Record(e);
        const uint8_t granted = body.empty() ? 0 : static_cast<uint8_t>(body.back() & 0x03);
        if (!Send(script.before_suback) ||
            !Send(std::string("\x90\x03", 2) + Uint16(e.packet_id) + static_cast<char>(granted))) {
          return;
        }
        break;
      }
      case kMqttPublish: {
        const uint16_t length = ReadUint16(body, 0);
        e.topic = body.substr(2, length);
        // For topic a/b at QoS 1 the packet id is at bytes 5 and 6 and the payload starts at 7. No
        // PUBACK is sent from here; a test that wants one uses SendRaw.
        size_t at = 2 + e.topic.size();
        if ((first & 0x06) != 0) {
          e.packet_id = ReadUint16(body, at);
          at += 2;
        }
        e.payload = body.substr(std::min(at, body.size()));
        Record(e);
        break;
      }
      case kMqttPuback:
        e.packet_id = ReadUint16(body, 0);
        Record(e);
        break;
      case kMqttPingreq:
        Record(e);
        // The explicit length keeps the zero byte, which would otherwise end the string.
        if (!Send(std::string("\xD0\x00", 2))) return;
        break;
      default:
        Record(e);
        break;
    }
  }
  // Also reached when a packet length is refused, but not when a send fails, which returns without
  // this event.
  Record(MqttBrokerEvent{.connection = index, .type = kMqttClosed});
}

void MqttTestBroker::Record(MqttBrokerEvent event) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

// The predicate runs with mu_ held, so it must not call Events, SendRaw or WaitFor on this broker.
bool MqttTestBroker::WaitFor(const std::function<bool(const std::vector<MqttBrokerEvent>&)>& done,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return done(events_); });
}

std::vector<MqttBrokerEvent> MqttTestBroker::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace tessicore::testkit
