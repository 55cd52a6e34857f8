/*
 * Runs TCP and UDP channels over loopback sockets and compares what reaches their server with
 * fixed lists of message ids, close codes and log lines. Host plays both server and station:
 * channel threads append to its lists under one mutex, and a test blocks in WaitFor for the last
 * event it expects before it reads them. Python processes act as the remote side in several tests
 * and report port numbers or received frames on their output. Log text is read back from files in
 * a temporary directory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/testkit/temp_dir.h"
#include "legacy/xmbs/result_codes.h"
#include "legacy/xmbs/tcp_channel.h"
#include "legacy/xmbs/test_peer.h"
#include "legacy/xmbs/udp_channel.h"

namespace legacy::xmbs {
namespace {

// Collects what the channels hand to their server.
class Host : public XMBS_ChannelServer, public XMBS_ChannelStation {
 public:
  void OnBusMessage(XMBS_CTpdu& msg, XMBS_TCPChannel*) override { Add(msg.msgId); }
  void OnConfigMessage(XMBS_CTpdu& msg) override { Add(msg.msgId); }
  void OnTCPClose(int error, XMBS_TCPChannel*) override {
    std::lock_guard lock(mutex_);
    closes_.push_back(error);
    cv_.notify_all();
  }
  // Timers share ids_ with messages so that their relative order can be checked; the top bit tells
  // them apart, so timer 112 is stored as 0x80000070.
  void OnTimer(XMBS_CTpdu& msg) override { Add(0x80000000u | msg.receiverObj); }
  XMBS_TraceLog* ServerLog() override { return nullptr; }
  const char* StationName() override { return "peer"; }
  XMBS_TraceLog* StationLog() override { return log_; }
  uint32_t CountReceived() override { return ++received_; }

  void Add(uint32_t id) {
    std::lock_guard lock(mutex_);
    ids_.push_back(id);
    cv_.notify_all();
  }
  // The predicate runs with mutex_ held, so it must use the lists passed to it; calling Ids() or
  // Closes() from it would lock the same mutex twice. The result is false if 20 seconds pass
  // first.
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return pred(ids_, closes_); });
  }
  // Returns a copy, so the caller can compare it while channel threads go on adding.
  std::vector<uint32_t> Ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  std::vector<int> Closes() {
    std::lock_guard lock(mutex_);
    return closes_;
  }

  // Not guarded by mutex_, so a test sets it before the channel's threads exist.
  XMBS_TraceLog* log_ = nullptr;
  uint32_t received_ = 0;  // only the receive thread counts

 private:
  std::mutex mutex_;  // guards ids_ and closes_
  std::condition_variable cv_;
  std::vector<uint32_t> ids_;
  std::vector<int> closes_;
};

// A file that cannot be read comes back as an empty string.
std::string Slurp(const std::string& path) { return base::ReadFile(path).value_or(""); }

TEST(XmbsTcpChannel, CutsSplitMergedAndGarbagePrefixedFramesFromAPythonPeer) {
  ASSERT_TRUE(XMBS_SocketStartup());
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string dir = temp.path().string();
  XMBS_TraceLog log((dir + "/station.log").c_str(), 1, 1000000);
  Host host;
  host.log_ = &log;
  testing::Peer peer({testing::TestData("xmbs_peer.py"), "tcp-listen"});
  ASSERT_TRUE(peer.Started()) << "python3 is needed for this test";
  // The peer's first line is its listening port; text that is not a number gives 0 and stops the
  // test at the next check.
  const int port = std::atoi(peer.ReadLine().c_str());
  ASSERT_GT(port, 0);
  XMBS_TCPChannel channel(&host, &host);
  ASSERT_TRUE(channel.Create(0, platform::kSockStream, nullptr));
  ASSERT_TRUE(channel.Connect("127.0.0.1", static_cast<uint32_t>(port)));
  // The close comes from the same receive thread that delivers the messages, so once it is seen
  // the id list is complete.
  ASSERT_TRUE(host.WaitFor([](auto&, auto& closes) { return !closes.empty(); }));
  EXPECT_EQ(peer.ReadLine(), "closed");
  // 66 came after two garbage bytes and is lost; the length-30000 block is dropped;
  // 0x7E7E7E7E came back as 9; the broken last frame is refused.
  EXPECT_EQ(host.Ids(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 7, 8, 9, 10}));
  EXPECT_EQ(host.Closes(), (std::vector<int>{0}));
  EXPECT_TRUE(channel.Closed());
  const std::string text = Slurp(dir + "/station.log");
  EXPECT_NE(text.find("[peer] recv 1 msg, 0x00000001 [0x0000016D <- 0x0000016A], len="), std::string::npos);
  EXPECT_NE(text.find("[peer] ###### alarm unpacket fail, pdu proccess bug detect\n"), std::string::npos);
  EXPECT_NE(text.find("[peer] OnClose Handle, Error Code = 0\n"), std::string::npos);
}

TEST(XmbsTcpServer, AcceptsAPeerIntoAChannelWithoutStation) {
  ASSERT_TRUE(XMBS_SocketStartup());
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string dir = temp.path().string();
  Host host;
  XMBS_TCPServer server(&host, dir.c_str());
  // Port 0 lets the system choose a free port, which LocalPort() then reports to the peer.
  ASSERT_TRUE(server.Create(0, platform::kSockStream, "127.0.0.1"));
  ASSERT_TRUE(server.Listen(4));
  testing::Peer peer({testing::TestData("xmbs_peer.py"), "tcp-connect", std::to_string(server.LocalPort())});
  ASSERT_TRUE(host.WaitFor([](auto& ids, auto& closes) { return ids.size() >= 2 && !closes.empty(); }));
  EXPECT_EQ(host.Ids(), (std::vector<uint32_t>{21, 22}));
  server.Close();
  // The test takes over the accepted channel and must delete it while host, its server, is still
  // alive.
  delete server.TakeLastAccepted();
  EXPECT_NE(
      Slurp(dir + "/XMBStcpserver.log").find("[XMBS_TCPServer]: tcp server OnAccept Handle sucessful \n"),
      std::string::npos);
}

TEST(XmbsUdpChannel, SendsQueuedFramesAndTakesTheFirstFrameOfEachDatagram) {
  ASSERT_TRUE(XMBS_SocketStartup());
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string dir = temp.path().string();
  Host host;
  testing::Peer peer({testing::TestData("xmbs_peer.py"), "udp"});
  ASSERT_TRUE(peer.Started());
  const int port = std::atoi(peer.ReadLine().c_str());
  ASSERT_GT(port, 0);
  XMBS_UDPChannel udp(&host, "127.0.0.1", static_cast<uint32_t>(port), dir.c_str());
  ASSERT_TRUE(udp.Create(0, platform::kSockDgram, "127.0.0.1"));
  // Armed before the hello is queued because the expected list starts with the timer. The peer
  // learns this channel's address from the hello, so its frames can't come earlier.
  udp.Queue().Timers().SetTimer(112, 0, 5);
  XMBS_CTpdu hello;
  hello.msgId = 0x77;
  ASSERT_EQ(udp.Queue().PutTail(hello), kXmbsOk);
  EXPECT_EQ(peer.ReadLine(), "got 0x00000077");
  ASSERT_TRUE(host.WaitFor([](auto& ids, auto&) { return !ids.empty() && ids.back() == 36; }));
  // the timer, then 31 (32 shared its datagram), 33 past garbage, 35 decompressed, 36
  EXPECT_EQ(host.Ids(), (std::vector<uint32_t>{0x80000000u | 112, 31, 33, 35, 36}));
  const std::string text = Slurp(dir + "/XMBSudpchannel.log");
  EXPECT_NE(
      text.find("]udpsend ConfigServerIP = 127.0.0.1, ConfigServerPort = " + std::to_string(port) + "\n"),
      std::string::npos);
  // The hello sets nothing but msgId, so the two words in brackets show their 0xFFFFFFFF defaults,
  // and a frame without pairs is 56 bytes long.
  EXPECT_NE(text.find("] <----- send 0x00000077 [0xFFFFFFFF <- 0xFFFFFFFF], len = 56\n"), std::string::npos);
}

TEST(XmbsUdpChannel, AnEmptyDatagramIsNotAClose) {
  ASSERT_TRUE(XMBS_SocketStartup());
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string dir = temp.path().string();
  Host host;
  // Port 9 is just the configured destination; this test queues nothing for it.
  XMBS_UDPChannel udp(&host, "127.0.0.1", 9, dir.c_str());
  ASSERT_TRUE(udp.Create(0, platform::kSockDgram, "127.0.0.1"));
  XMBS_Socket sender;
  ASSERT_TRUE(sender.Create(0, platform::kSockDgram, "127.0.0.1"));
  uint8_t frame[256];
  uint32_t len = 0;
  for (uint32_t id : {41u, 42u}) {
    // Several empty datagrams before each frame: the receiver must go on after every one.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(sender.SendTo(frame, 0, udp.LocalPort(), "127.0.0.1", 0), 0);
    XMBS_CTpdu msg;
    msg.msgId = id;
    ASSERT_EQ(msg.Pack(frame, sizeof frame, &len), kXmbsOk);
    ASSERT_EQ(sender.SendTo(frame, static_cast<int>(len), udp.LocalPort(), "127.0.0.1", 0),
              static_cast<int>(len));
    // Waiting here ties the result to this round: the frame can arrive only if the receiver
    // survived the empty datagrams sent before it.
    ASSERT_TRUE(host.WaitFor([id](auto& ids, auto&) { return !ids.empty() && ids.back() == id; })) << id;
  }
  EXPECT_EQ(host.Ids(), (std::vector<uint32_t>{41, 42}));
}

TEST(XmbsSocket, CreateRefusesANonDottedAddressWithEinval) {
  XMBS_Socket s;
  EXPECT_FALSE(s.Create(0, platform::kSockStream, "not-an-address"));
  EXPECT_EQ(platform::WSAGetLastError(), platform::kWsaEinval);
  EXPECT_EQ(s.Handle(), platform::kInvalidSocket);
  XMBS_Socket t;
  // A fresh socket with a valid handle, so the failure below comes from the address text given to
  // Connect.
  ASSERT_TRUE(t.Create(0, platform::kSockStream, nullptr));
  EXPECT_FALSE(t.Connect("no-such-host.invalid", 1));
  EXPECT_EQ(platform::WSAGetLastError(), platform::kWsaEinval);
}

TEST(XmbsSocket, SuspendedTransportThreadsDoNotRun) {
  Host host;
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string dir = temp.path().string();
  XMBS_UDPChannel udp(&host, "127.0.0.1", 9, dir.c_str(), true);
  // Has to come before Create, which is where the two threads are made.
  udp.SetStartThreadsSuspended(true);
  ASSERT_TRUE(udp.Create(0, platform::kSockDgram, "127.0.0.1"));
  ASSERT_NE(udp.ReceiveThread(), nullptr);
  // The thread objects exist, but an id of 0 shows that neither thread has run yet.
  EXPECT_EQ(udp.ReceiveThread()->ThreadId(), 0u);
  EXPECT_EQ(udp.SendThread()->ThreadId(), 0u);
  EXPECT_EQ(Slurp(dir + "/XMBSudpchannel.log").find("now starting"), std::string::npos);
}

}  // namespace
}  // namespace legacy::xmbs
