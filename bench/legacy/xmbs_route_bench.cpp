// Messages routed from a client of one started station to a client of another over TCP
// loopback, beside writing the same packed frames on a raw TCP socket (the floor).
//   build-x/bench/bench_legacy_xmbs_route --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "legacy/platform/profile.h"
#include "legacy/xmbs/server.h"
#include "legacy/xmbs/station_test_support.h"

namespace {

using namespace legacy::xmbs;

// Times batches of 2000 copies of one message over two paths and reports items per second for
// both. The routed case links two stations once, on first use, then sends from station a while a
// consumer thread empties bob's queue. The raw case packs the same payload once and writes its
// bytes to a loopback listener, whose reader thread counts them. Both wait for the receiving side
// before an iteration ends.
constexpr int kBatch = 2000;

std::string TempDir() {
  // mkdtemp overwrites the X characters in place, so the template must be a writable string;
  // afterwards it holds the directory's name.
  std::string tmpl = "/tmp/xmbs_route_bench_XXXXXX";
  return ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "/tmp";
}

XMBS_CTpdu Payload() {
  XMBS_CTpdu m;
  m.msgId = 0x00020007;
  m.sender = 0x00010001;
  m.receiver = 0x00020002;
  m.SetString(0x77, "device 4711 state on power 12.5W room kitchen");
  m.SetUInt(0x78, 4711);
  return m;
}

struct Linked {
  testing::FakeConfigServer cfg;
  std::unique_ptr<XMBS_Server> a, b;
  XMBS_LocalClient* bob = nullptr;
  bool ok = false;

  Linked() {
    if (!XMBS_SocketStartup()) return;
    std::string dirs[2] = {TempDir(), TempDir()};
    std::string inis[2];
    for (int i = 0; i < 2; ++i) {
      inis[i] = testing::WriteStationIni(dirs[i], cfg.Port());
      legacy::platform::WritePrivateProfileString("Trace", "tracelevel", "0", inis[i].c_str());
    }
    a = std::make_unique<XMBS_Server>("alpha", inis[0].c_str(), dirs[0].c_str());
    b = std::make_unique<XMBS_Server>("beta", inis[1].c_str(), dirs[1].c_str());
    bob = new XMBS_LocalClient(2, "bob");
    b->Clients()[2] = bob;
    sockaddr_in from_a{}, from_b{};
    // The chain stops at the first failure, so linking is tried only once both stations have
    // started; an empty result from LinkTwoStations counts as success.
    ok = a->Start() && b->Start() && testing::LinkTwoStations(cfg, *a, *b, &from_a, &from_b).empty();
    XMBS_CTpdu m;
    // Takes whatever linking left in bob's queue, until a take with a wait of 300 brings nothing,
    // so the timed batches start from an empty queue.
    while (bob->queue.TakeHead(&m, 300) == kXmbsOk) {
    }
  }
};

void BM_RoutedBetweenStations(benchmark::State& state) {
  static Linked linked;
  if (!linked.ok) {
    state.SkipWithError("stations did not link");
    return;
  }
  const XMBS_CTpdu msg = Payload();
  for (auto _ : state) {
    std::thread consumer([&] {
      XMBS_CTpdu m;
      for (int got = 0; got < kBatch;) {
        if (linked.bob->queue.TakeHead(&m, 5000) != kXmbsOk) break;
        if (m.msgId == msg.msgId) ++got;
      }
    });
    for (int i = 0; i < kBatch; ++i) (void)linked.a->SendToStation(2, msg, 0, 0);
    consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RoutedBetweenStations)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawTcpFloor(benchmark::State& state) {
  auto buf = std::make_unique<uint8_t[]>(kTcpBufferSize);
  uint32_t len = 0;
  if (Payload().Pack(buf.get(), kTcpBufferSize, &len) != kXmbsOk) return;
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free port; getsockname writes the choice back into sa, where
  // the peer below reads it.
  sockaddr_in sa = testing::Loopback(0);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(lfd, 1);
  socklen_t sl = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &sl);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bytes{0};
  std::thread reader([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    char tmp[65536];
    for (;;) {
      const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      bytes += static_cast<uint64_t>(n);
    }
    ::close(c);
  });
  testing::RawPeer peer(ntohs(sa.sin_port));
  // Grows over all iterations, as the reader's byte count does: with a 100-byte frame the second
  // iteration waits for 400000 bytes.
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) peer.SendAll(buf.get(), len);
    sent += static_cast<uint64_t>(kBatch) * len;
    while (bytes.load() < sent) std::this_thread::yield();  // received, like the routed case
  }
  ::shutdown(peer.Fd(), SHUT_WR);
  // The shutdown above ends the stream, so recv returns 0 and the reader leaves its loop; without
  // it this join would not return.
  reader.join();
  ::close(lfd);
  (void)stop;
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RawTcpFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
