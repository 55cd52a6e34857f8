// QoS 0 publications of 1 KiB payloads to a real mosquitto: through the worker's
// MQTTSession, and as the floor the same pre-encoded PUBLISH packets written on a raw
// TCP socket. Each iteration is a batch of publications closed by a SUBSCRIBE and its
// SUBACK, so a batch counts only once the broker has read all of it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/testkit/mosquitto_broker.h"
#include "veskcore/internal/worker/mqtt_session.h"

namespace {

using base::testkit::MosquittoBroker;
using veskcore::worker::Config;

constexpr int kBatch = 256;
constexpr char kTopic[] = "veskshell/bench/desk-1/results/run";

std::unique_ptr<MosquittoBroker> StartBroker(benchmark::State& state) {
  auto started = MosquittoBroker::Start({});
  if (!started) {
    state.SkipWithError(("mosquitto did not start: " + started.error().text()).c_str());
    return nullptr;
  }
  return std::move(*started);
}

Config BenchConfig(uint16_t port, const std::string& client_id) {
  return Config{.EnterpriseCode = "bench",
                .DesktopInstanceCode = "desk-1",
                .ClientID = client_id,
                .BrokerAddr = "127.0.0.1:" + std::to_string(port)};
}

void BM_SessionPublishQoS0(benchmark::State& state) {
  auto broker = StartBroker(state);
  if (!broker) return;
  veskcore::worker::MQTTSession session;
  const base::Context ctx;
  if (auto st = session.Connect(ctx, BenchConfig(broker->port(), "bench-session")); !st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  const std::string payload(1024, 'p');
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!session.Publish(ctx, kTopic, payload)) state.SkipWithError("publish failed");
    }
    if (!session.Subscribe(ctx, "veskshell/bench/barrier")) state.SkipWithError("barrier failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  (void)session.Close();
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool ReadExactly(int fd, size_t n) {
  char buf[64];
  while (n > 0) {
    const ssize_t got = ::recv(fd, buf, std::min(n, sizeof buf), 0);
    if (got <= 0) return false;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void BM_RawSocketPublishQoS0(benchmark::State& state) {
  auto broker = StartBroker(state);
  if (!broker) return;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(broker->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto connect = veskcore::worker::encodeConnect(BenchConfig(broker->port(), "bench-raw"),
                                                 base::Timestamp::Now(base::RealClock()));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !connect ||
      !SendAll(fd, *connect) || !ReadExactly(fd, 4)) {
    state.SkipWithError("raw connect failed");
    ::close(fd);
    return;
  }
  const auto publish = veskcore::worker::encodePublishWithHeader(veskcore::worker::kPublishHeader, kTopic,
                                                                 std::string(1024, 'p'));
  uint16_t id = 1;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!SendAll(fd, *publish)) state.SkipWithError("send failed");
    }
    auto subscribe =
        veskcore::worker::encodeSubscribe(veskcore::worker::nextPacketID(id), "veskshell/bench/barrier");
    if (!SendAll(fd, *subscribe) || !ReadExactly(fd, 5)) state.SkipWithError("barrier failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  ::close(fd);
}

BENCHMARK(BM_SessionPublishQoS0)->UseRealTime();
BENCHMARK(BM_RawSocketPublishQoS0)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
