// One command at a time through a real mosquitto, published at QoS 1 and at QoS 0: the
// time from a command's PUBLISH to its result arriving, as p50 and p99 of 300 commands
// sent back to back. At QoS 1 the core answers PUBACK and then the result, two small
// writes in a row; without TCP_NODELAY the second waits for the broker's delayed ACK.
// The broker does the same towards this client (PUBACK, then the result) and mosquitto
// leaves Nagle on by default, so the client acknowledges every read at once
// (TCP_QUICKACK) and sets TCP_NODELAY itself: only the core's socket is measured.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/testkit/mosquitto_broker.h"
#include "bench/tessicore/core_on_broker.h"
#include "tessicore/manager/native_manager.h"
#include "tessicore/mqtt/mqtt_codec.h"
#include "tessicore/net/socket.h"

namespace {

using bench_tessicore::CoreOnBroker;
using tessicore::mqtt::MqttPacket;

constexpr char kCommands[] = "veskshell/local-tenant/local-desktop/commands/manager";
constexpr char kResults[] = "veskshell/local-tenant/local-desktop/results/qos";
constexpr char kCommand[] = R"({"local_run_id":"qos","skill_name":"desktop.echo","input":{"a":1}})";
constexpr int kCommandsPerRun = 300;

// A bare MQTT client on a blocking socket: enough to publish at QoS 1 and read packets.
class RawClient {
 public:
  bool Connect(uint16_t port) {
    socket_ = tessicore::net::Connect("127.0.0.1", port);
    if (!socket_.valid()) return false;
    const int one = 1;
    (void)::setsockopt(socket_.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    tessicore::mqtt::MqttConnectOptions options;
    options.client_id = "qos-bench-client";
    if (!Send(tessicore::mqtt::EncodeMqttConnect(options))) return false;
    MqttPacket packet;
    if (!Read(&packet) || packet.size() != 4 || packet[0] != 0x20 || packet[3] != 0) return false;
    if (!Send(tessicore::mqtt::EncodeMqttSubscribe({1, kResults, 0}))) return false;
    return Read(&packet) && packet[0] == 0x90;
  }

  // A PUBLISH at QoS 1 (packet identifier `id`) or QoS 0 (id 0).
  bool Publish(const std::string& topic, const std::string& payload, uint16_t id) {
    MqttPacket body;
    body.push_back(static_cast<uint8_t>(topic.size() >> 8));
    body.push_back(static_cast<uint8_t>(topic.size()));
    body.insert(body.end(), topic.begin(), topic.end());
    if (id != 0) {
      body.push_back(static_cast<uint8_t>(id >> 8));
      body.push_back(static_cast<uint8_t>(id));
    }
    body.insert(body.end(), payload.begin(), payload.end());
    return Send(tessicore::mqtt::EncodeMqttRemainingLength(id != 0 ? 0x32 : 0x30, body));
  }

  // Reads packets until a PUBLISH comes in (a PUBACK for our own QoS 1 command first).
  bool AwaitResult() {
    for (MqttPacket packet; Read(&packet);) {
      if ((packet[0] >> 4) == 0x3) return true;
    }
    return false;
  }

 private:
  bool Send(const MqttPacket& packet) {
    return tessicore::net::SendAll(
        socket_, std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()));
  }
  bool ReadExactly(uint8_t* out, size_t n) {
    // Not sticky: the kernel falls back to delayed acknowledgements, so set before each read.
    const int one = 1;
    (void)::setsockopt(socket_.fd(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    return tessicore::net::ReceiveExactly(socket_, reinterpret_cast<char*>(out), n,
                                          tessicore::net::DeadlineIn(std::chrono::seconds(30)));
  }
  bool Read(MqttPacket* packet) {
    packet->assign(1, 0);
    if (!ReadExactly(packet->data(), 1)) return false;
    size_t length = 0;
    for (size_t multiplier = 1, i = 0; i < 4; ++i, multiplier *= 128) {
      uint8_t byte = 0;
      if (!ReadExactly(&byte, 1)) return false;
      packet->push_back(byte);
      length += static_cast<size_t>(byte & 0x7F) * multiplier;
      if ((byte & 0x80) == 0) break;
    }
    const size_t head = packet->size();
    packet->resize(head + length);
    return length == 0 || ReadExactly(packet->data() + head, length);
  }

  tessicore::net::Socket socket_;
};

// state.range(0): the QoS the commands are published at.
void BM_CoreCommandLatency(benchmark::State& state) {
  const int qos = static_cast<int>(state.range(0));
  CoreOnBroker env("qos-bench-core");
  RawClient client;
  if (!env.core) {
    state.SkipWithError(("broker or core did not start: " + env.error).c_str());
    return;
  }
  if (!client.Connect(env.broker->port())) {
    state.SkipWithError("bench client did not connect and subscribe");
    return;
  }
  std::vector<double> micros;
  micros.reserve(kCommandsPerRun);
  uint16_t id = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCommandsPerRun; ++i) {
      if (qos == 1 && ++id == 0) id = 1;
      const auto begin = std::chrono::steady_clock::now();
      if (!client.Publish(kCommands, kCommand, qos == 1 ? id : 0) || !client.AwaitResult()) {
        state.SkipWithError("command or result lost");
        return;
      }
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["commands"] = static_cast<double>(micros.size());
}
BENCHMARK(BM_CoreCommandLatency)->ArgName("qos")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
