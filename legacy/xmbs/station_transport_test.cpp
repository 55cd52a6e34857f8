/*
 * Exercises the station side of the message bus, from reading single messages to whole stations
 * talking over loopback sockets. Two tests only parse messages they build themselves; the others
 * create XMBS_Server objects that log into a temporary directory, with the test or a helper script
 * as the configuration server and, where needed, as a remote station. Bringing a station up
 * follows a fixed order: it registers, learns its number from the response, requests the station
 * pages and then sends ConfigOK. The tests wait for one step before answering with the next.
 * Results are read from client queues, server accessors and log files, and log text is awaited
 * where a running server may not have written it yet.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/testkit/temp_dir.h"
#include "legacy/xmbs/bus_ids.h"
#include "legacy/xmbs/result_codes.h"
#include "legacy/xmbs/server.h"
#include "legacy/xmbs/station_pages.h"
#include "legacy/xmbs/station_test_support.h"
#include "legacy/xmbs/test_peer.h"

namespace legacy::xmbs {
namespace {

using testing::FakeConfigServer;
using testing::RawPeer;
using testing::WaitForText;

// A file that can't be read gives an empty string, so a search that must find text fails as an
// ordinary expectation.
std::string FileText(const std::string& path) { return base::ReadFile(path).value_or(""); }

using testing::PutStationList;

TEST(XmbsStationPages, TakeWhatTheListsCarryAndRefuseHugeTotals) {
  struct Case {
    const char* what;
    bool has_number;
    uint32_t number;
    bool has_total;
    uint32_t total;
    // The message's own count field, as opposed to listed, which is the real length of the lists.
    // The smaller of the two decides entries: 1000000 announced with 1 listed gives 1, and 1
    // announced with 3 listed gives 1 as well.
    uint32_t announced;
    uint32_t listed;
    bool valid;
    size_t entries;
  };
  // The total describes the whole table and may exceed what one page carries, so a total of 3 with
  // a single entry is valid. Only the limit, a zero station number or an absent field makes a page
  // invalid.
  const Case cases[] = {
      {"a whole page", true, 5, true, 2, 2, 2, true, 2},
      {"announces more than it lists", true, 5, true, 3, 1000000, 1, true, 1},
      {"announces fewer than it lists", true, 5, true, 3, 1, 3, true, 1},
      {"no entries", true, 5, true, 0, 0, 0, true, 0},
      {"the largest total", true, 5, true, kMaxStationTotal, 1, 1, true, 1},
      {"a total above the limit", true, 5, true, kMaxStationTotal + 1, 1, 1, false, 0},
      {"station number 0", true, 0, true, 1, 1, 1, false, 0},
      {"no station number", false, 0, true, 1, 1, 1, false, 0},
      {"no total", true, 5, false, 0, 1, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XMBS_CTpdu m;
    // An absent field is really left out of the message, which keeps "no station number" apart
    // from "station number 0".
    if (c.has_number) m.SetUInt(kKeyStationNumber, c.number);
    if (c.has_total) m.SetUInt(kKeyPageTotal, c.total);
    std::vector<std::string> names;
    std::vector<uint32_t> numbers;
    for (uint32_t i = 0; i < c.listed; ++i) {
      names.push_back("s" + std::to_string(i));
      numbers.push_back(10 + i);
    }
    // One vector serves as four of the lists because only the name and the number of the first
    // entry are checked.
    PutStationList(&m, c.announced, names, numbers, numbers, numbers, numbers);
    XMBS_StationPage page;
    EXPECT_EQ(ReadStationPage(m, &page), c.valid);
    // After a refusal the page's contents are left unchecked; callers may rely on the return value
    // alone.
    if (c.valid) {
      ASSERT_EQ(page.entries.size(), c.entries);
      if (!page.entries.empty()) {
        EXPECT_EQ(page.entries[0].name, "s0");
        EXPECT_EQ(page.entries[0].number, 10u);
      }
    }
  }
  // One list shorter than the rest bounds the entries.
  XMBS_CTpdu m;
  // No station number or total is set: ReadStationEntries works from the lists and their count,
  // without the checks that ReadStationPage adds.
  PutStationList(&m, 3, {"a", "b", "c"}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1});
  EXPECT_EQ(ReadStationEntries(m).size(), 1u);
}

TEST(XmbsStationPages, HandClientListsAreCutToTheShorterList) {
  XMBS_CTpdu m;
  m.SetUInt(kKeyHandStationNumber, 4);
  // The count is as large as the field allows, so the lists alone must bound the result: two names
  // and three addresses give two clients, and 0x40003 is dropped.
  m.SetUInt(kKeyHandClientCount, 0xFFFFFFFF);
  XMBS_CTstring names[] = {"a", "b"};
  uint32_t addresses[] = {0x40001, 0x40002, 0x40003};
  m.SetStringArray(kKeyHandClientNames, names, 2);
  m.SetUIntArray(kKeyHandClientAddresses, addresses, 3);
  const XMBS_PeerHand h = ReadPeerHand(m);
  EXPECT_EQ(h.station_number, 4u);
  ASSERT_EQ(h.clients.size(), 2u);
  EXPECT_EQ(h.clients[1].name, "b");
  EXPECT_EQ(h.clients[1].address, 0x40002u);
  // The lists are still in the message, but a count of zero is the smallest bound and leaves no
  // clients.
  m.SetUInt(kKeyHandClientCount, 0);
  EXPECT_TRUE(ReadPeerHand(m).clients.empty());
}

TEST(XmbsStation, StaysIdleUntilStartedAndDeliversByReceiverAddress) {
  ASSERT_TRUE(XMBS_SocketStartup());
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string dir = temp.path().string();
  FakeConfigServer cfg;
  const std::string ini = testing::WriteStationIni(dir, cfg.Port());
  XMBS_Server s("idle", ini.c_str(), dir.c_str());
  ASSERT_FALSE(s.ConstructionFailed());
  // Construction alone must open neither socket; that is left to Start(), which this test never
  // calls.
  EXPECT_EQ(s.UdpChannel()->Handle(), platform::kInvalidSocket);
  EXPECT_EQ(s.TcpServer()->Handle(), platform::kInvalidSocket);
  // A negative check: the wait has to run out without a register message.
  EXPECT_FALSE(cfg.Expect(kCmdXMBS_IXMBSConfig_Register, 600).has_value());

  auto* client = new XMBS_LocalClient(3, "carol");
  // The client is put straight into slot 3 without any registration. That slot is the low half of
  // a receiver address, so 0x00000003 reaches it.
  s.Clients()[3] = client;
  // queued is the running total in the client's queue, not what one call added. An ok result does
  // not prove delivery: 0x00070003 names station 7 and 0x00000009 an empty slot, and both return
  // kXmbsOk with nothing queued. 0x00000000 names no single client and still reaches this one,
  // raising the total from 1 to 2.
  struct Case {
    uint32_t receiver;
    int result;
    uint32_t queued;
  };
  // Before registering the own station part is 0xFFFF; part 0 means this station too.
  const Case cases[] = {
      {0xFFFFFFFF, kXmbsBadReceiver, 0}, {0x0000FFFF, kXmbsBadReceiver, 0}, {0x00070003, kXmbsOk, 0},
      {0x0000FFFF, kXmbsBadReceiver, 0}, {0x00000009, kXmbsOk, 0},          {0x00000003, kXmbsOk, 1},
      {0x00000000, kXmbsOk, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receiver);
    XMBS_CTpdu m;
    m.msgId = 0x00020001;
    m.receiver = c.receiver;
    EXPECT_EQ(s.DeliverToClients(m, 0), c.result);
    EXPECT_EQ(client->queue.GetCount(), c.queued);
  }
  client->state = 3;  // not active: nothing is delivered
  XMBS_CTpdu m;
  // The same address was delivered in the table above, so the unchanged count of 2 can only come
  // from the client's state.
  m.receiver = 3;
  EXPECT_EQ(s.DeliverToClients(m, 0), kXmbsOk);
  EXPECT_EQ(client->queue.GetCount(), 2u);
  // No station page was ever received, so station 7 is not in the table.
  EXPECT_EQ(s.SendToStation(7, m, 0, 0), kXmbsNoStation);

  // A client queue one short of full raises the alarm and still takes the message; a
  // full one refuses after the timed put.
  client->state = kClientActive;
  // Fills the queue directly, leaving one free place, so that the next delivery is the one that
  // makes it full.
  while (client->queue.GetCount() < XMBS_LocalClient::kQueueCapacity - 1)
    ASSERT_EQ(client->queue.PutTail(m), 0);
  EXPECT_EQ(s.DeliverToClients(m, 0), kXmbsOk);
  EXPECT_EQ(client->queue.GetCount(), XMBS_LocalClient::kQueueCapacity);
  // The result is kXmbsOk again although the full queue takes nothing; only the unchanged count
  // shows the refusal.
  EXPECT_EQ(s.DeliverToClients(m, 0), kXmbsOk);
  EXPECT_EQ(client->queue.GetCount(), XMBS_LocalClient::kQueueCapacity);
  EXPECT_NE(FileText(dir + "/XMBSserver.log").find("[紧急告警] carol的接收队列满\n"), std::string::npos);
}

TEST(XmbsStation, PlaysTheConfigurationExchangeWithAPythonConfigServer) {
  ASSERT_TRUE(XMBS_SocketStartup());
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string dir = temp.path().string();
  // The configuration server is a script in its own process here. It reports its ports, its
  // progress and its verdict as lines of text.
  legacy::xmbs::testing::Peer peer({legacy::xmbs::testing::TestData("xmbs_config_server.py"), "hub-a"});
  ASSERT_TRUE(peer.Started());
  // Reads one line and returns the number behind the prefix, so "udp 5000" gives 5000. The calls
  // must follow the order in which the script prints its lines.
  auto port_of = [&](const std::string& prefix) {
    const std::string line = peer.ReadLine();
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    return static_cast<uint16_t>(std::atoi(line.c_str() + prefix.size()));
  };
  const uint16_t udp = port_of("udp ");
  // These two ports are not needed, but their lines must be consumed or the loop below would take
  // them for progress output.
  port_of("other ");
  port_of("tcp ");
  const std::string ini = testing::WriteStationIni(dir, udp);
  {
    // The inner scope destroys the server before its logs are searched, so lines written while it
    // shuts down can be found too.
    XMBS_Server s("hub-a", ini.c_str(), dir.c_str());
    ASSERT_TRUE(s.Start());
    std::vector<std::string> lines;
    for (;;) {
      std::string line = peer.ReadLine(60000);
      // An empty line ends the loop as well as a verdict does. The last line is kept with the
      // rest, so a failed assertion prints the whole transcript.
      if (line.empty() || line == "done" || line.rfind("FAIL", 0) == 0) {
        lines.push_back(line);
        break;
      }
      lines.push_back(line);
    }
    ASSERT_EQ(lines.back(), "done") << ::testing::PrintToString(lines);
    EXPECT_EQ(s.StationNumber(), 5u);
    EXPECT_EQ(s.State(), 4u);
    EXPECT_EQ(s.StationCount(), 2u);  // west was deleted
    EXPECT_EQ(peer.Wait(), 0);
    // Waits for the end mark while the server still runs, so the snapshot read below is complete.
    EXPECT_TRUE(WaitForText(dir + "/XMBSsnapshot.log", "XMBS Server Snapshot End"));
  }
  const std::string snapshot = FileText(dir + "/XMBSsnapshot.log");
  EXPECT_NE(snapshot.find("\tXMBS StationName = hub-a, StaitonNo = 5, Version = 2.39\n"), std::string::npos);
  // The snapshot counts three stations where the table ended with two, so it was written before
  // west was deleted.
  EXPECT_NE(snapshot.find("\t***** XMBS Station Table, Count = 3 *****\n"), std::string::npos);
  EXPECT_NE(snapshot.find("Name = east, StationNo = 7, IP = 127.0.0.1"), std::string::npos);
  EXPECT_NE(FileText(dir + "/XMBSudpchannel.log").find("is not the configuration server's, dropped"),
            std::string::npos);
  const std::string log = FileText(dir + "/XMBSserver.log");
  EXPECT_NE(log.find("[XMBS_Server]: Receive CmdXMBS_IXMBSConfig_ReadLog message\n"), std::string::npos);
  EXPECT_NE(log.find("[XMBS_Server::OnTimer] hand timer, station no = 7\n"), std::string::npos);
  EXPECT_NE(log.find("[XMBS_Server]: Send TCP test message[hub-a-->north] to remote station\n"),
            std::string::npos);
  EXPECT_NE(log.find("[严重告警] 连接到west失败"), std::string::npos);
  EXPECT_NE(log.find("[XMBS_Server::UnRegisterConfigServer] UnRegister \n"), std::string::npos);
}

TEST(XmbsStation, ReportsOf1200StationsAreCompressedAndPaged) {
  ASSERT_TRUE(XMBS_SocketStartup());
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string dir = temp.path().string();
  FakeConfigServer cfg;
  XMBS_Server s("big", testing::WriteStationIni(dir, cfg.Port()).c_str(), dir.c_str());
  ASSERT_TRUE(s.Start());
  auto reg = cfg.Expect(kCmdXMBS_IXMBSConfig_Register);
  ASSERT_TRUE(reg.has_value());
  XMBS_CTpdu r;
  r.msgId = kRespXMBS_IXMBSConfig_Register;
  r.SetUInt(kKeyStationNumber, 4);
  cfg.Send(r, reg->from);
  // 1200 stations at 240 to a page make five pages, seq 0 to 4.
  constexpr uint32_t kStations = 1200, kPage = 240;
  for (uint32_t seq = 0; seq * kPage < kStations; ++seq) {
    auto req = cfg.Expect(kCmdXMBS_IXMBSConfig_Request);
    ASSERT_TRUE(req.has_value());
    // The station names the page it wants in senderObj, and the answer carries the same number
    // back.
    ASSERT_EQ(req->msg.senderObj, seq);
    std::vector<std::string> names;
    // All connect actively, none now: the status report lists them all.
    std::vector<uint32_t> numbers, types(kPage, kLinkConnects), states(kPage, 0);
    for (uint32_t i = 0; i < kPage; ++i) {
      // Names and numbers run on across pages: the first entry of page 1 is "s240" with number
      // 340. No number occurs twice, which the set of seen stations below depends on.
      names.push_back("s" + std::to_string(seq * kPage + i));
      numbers.push_back(100 + seq * kPage + i);
    }
    XMBS_CTpdu page;
    page.msgId = kRespXMBS_IXMBSConfig_Request;
    page.senderObj = seq;
    // Status 1 announces that another page follows. Page 3 ends at 960, below 1200, and gets 1;
    // page 4 ends at 1200 and gets 0.
    page.status = (seq + 1) * kPage < kStations ? 1 : 0;
    page.SetUInt(kKeyStationNumber, 4);
    // Each page repeats the total of the whole table, while the count given to PutStationList is
    // that of this page alone.
    page.SetUInt(kKeyPageTotal, kStations);
    PutStationList(&page, kPage, names, numbers, numbers, types, states);
    cfg.Send(page, req->from);
  }
  // ConfigOK comes once the last page is in, so the station count can be checked right after it
  // without polling.
  auto ok = cfg.Expect(kCmdXMBS_IXMBSConfig_ConfigOK);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(s.StationCount(), kStations);
  XMBS_CTpdu confirm;
  confirm.msgId = kRespXMBS_IXMBSConfig_ConfigOK;
  confirm.status = 0;
  confirm.SetUInt(kKeyStationNumber, 4);
  confirm.SetUInt(kKeyPageTotal, 0);
  cfg.Send(confirm, ok->from);
  XMBS_CTpdu start;
  start.msgId = kCmdXMBS_IXMBSConfig_StartFlowMonitor;
  start.SetUInt(kKeyFlowPeriod, 100);
  cfg.Send(start, ok->from);
  ASSERT_TRUE(cfg.Expect(kRespXMBS_IXMBSConfig_StartFlowMonitor).has_value());
  // One report: two full station pages, then the last 200 with the client page.
  std::vector<uint32_t> counts;
  std::set<uint32_t> seen;
  for (int i = 0; i < 3; ++i) {
    auto flow = cfg.Expect(kEvtXMBS_IXMBSConfig_FlowMonitor);
    ASSERT_TRUE(flow.has_value());
    uint32_t n = 0;
    ASSERT_EQ(flow->msg.GetUInt(kKeyStationNumber, &n), kXmbsOk);
    counts.push_back(n);
    EXPECT_TRUE(flow->compressed) << i;  // full pages, and a table of more than 100
    const uint32_t* list = nullptr;
    uint32_t listed = 0;
    ASSERT_EQ(flow->msg.GetUIntArray(kKeyFlowStations, &list, &listed), kXmbsOk);
    ASSERT_EQ(listed, n);
    // The set drops repeats. As the three counts add up to 1200, a set of 1200 means that each
    // station was reported exactly once.
    seen.insert(list, list + listed);
    // Starts at a value that can't pass for the expected 0, should the field be missing.
    uint32_t clients = 0xFFFF;
    // The client count must be present on the last page and absent from the two before it, so both
    // outcomes of the read are checked here.
    EXPECT_EQ(flow->msg.GetUInt(kKeyFlowClientCount, &clients) == kXmbsOk, i == 2) << i;
    if (i == 2) {
      EXPECT_EQ(clients, 0u);
    }
  }
  EXPECT_EQ(counts, (std::vector<uint32_t>{500, 500, 200}));
  EXPECT_EQ(seen.size(), kStations);
  // The status report carries more than 250 stations, so it is compressed too.
  auto status = cfg.Expect(kEvtXMBS_IXMBSConfig_StationStatus);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->compressed);
  uint32_t reported = 0;
  // The status report holds the 1200 stations in a single message, while the flow report above is
  // split at 500.
  ASSERT_EQ(status->msg.GetUInt(kKeyStatusStationCount, &reported), kXmbsOk);
  EXPECT_EQ(reported, kStations);
}

// Two started stations, with the test as their configuration server over UDP.
class LinkedStations : public ::testing::Test {
 protected:
  // The clients are in the maps before Start(), so the lists the stations exchange on linking
  // already contain them. The keepalive setting is made before Start() too.
  void SetUp() override {
    ASSERT_TRUE(XMBS_SocketStartup());
    dir_a_ = temp_a_.path().string();
    dir_b_ = temp_b_.path().string();
    a_ = std::make_unique<XMBS_Server>("alpha", testing::WriteStationIni(dir_a_, cfg_.Port()).c_str(),
                                       dir_a_.c_str());
    b_ = std::make_unique<XMBS_Server>("beta", testing::WriteStationIni(dir_b_, cfg_.Port()).c_str(),
                                       dir_b_.c_str());
    alice_ = new XMBS_LocalClient(1, "alice");
    a_->Clients()[1] = alice_;
    bob_ = new XMBS_LocalClient(2, "bob");
    b_->Clients()[2] = bob_;
    a_->SetKeepAlivePolls(3);
    b_->SetKeepAlivePolls(3);
    ASSERT_TRUE(a_->Start());
    ASSERT_TRUE(b_->Start());
    Configure();
  }

  // LinkTwoStations returns an error text, empty on success, so a failure prints its reason. It
  // also fills in the addresses at which the test reaches each station as configuration server.
  void Configure() { ASSERT_EQ(testing::LinkTwoStations(cfg_, *a_, *b_, &addr_a_, &addr_b_), ""); }

  // The next message a local client is given with this id; others are dropped.
  static std::optional<XMBS_CTpdu> Take(XMBS_LocalClient* c, uint32_t msg_id, const char* name = nullptr) {
    // Each read uses up one of the 100 tries, whether it times out or brings another message.
    // Messages that don't match are gone for good, so callers must ask for events in the order
    // they arrive: asking for an insertion first would discard an earlier StationRegistered.
    for (int i = 0; i < 100; ++i) {
      XMBS_CTpdu m;
      if (c->queue.TakeHead(&m, 200) != kXmbsOk) continue;
      XMBS_CTstring n;
      if (m.msgId == msg_id && (name == nullptr || (m.GetString(kKeyClientName, &n) == kXmbsOk && n == name)))
        return m;
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so the servers go before the directories they log into
  // and before this configuration server.
  FakeConfigServer cfg_;
  const base::testkit::TempDir temp_a_{"legacy_xmbs"}, temp_b_{"legacy_xmbs"};
  std::string dir_a_, dir_b_;
  std::unique_ptr<XMBS_Server> a_, b_;
  // Plain pointers to the clients placed in the servers' maps, kept so that tests can drain their
  // queues.
  XMBS_LocalClient* alice_ = nullptr;
  XMBS_LocalClient* bob_ = nullptr;
  sockaddr_in addr_a_{}, addr_b_{};
};

TEST_F(LinkedStations, HandExchangesClientListsAndRoutesAMessageToThePeersClient) {
  EXPECT_TRUE(Take(alice_, kEvtXMBS_StationRegistered).has_value());
  EXPECT_TRUE(Take(alice_, kEvtXMBS_RemoteClientInserted, "bob").has_value());
  EXPECT_TRUE(Take(bob_, kEvtXMBS_RemoteClientInserted, "alice").has_value());
  // An address holds the station in its high half and the client in its low half: 0x00020002 is
  // client 2 of station 2, 0x00010001 client 1 of station 1.
  EXPECT_EQ(a_->RemoteClientName(0x00020002), "bob");
  EXPECT_EQ(b_->RemoteClientName(0x00010001), "alice");

  XMBS_CTpdu m;
  m.msgId = 0x00020007;
  m.sender = 0x00010001;
  m.receiver = 0x00020002;
  m.SetString(0x77, "hello bob");
  ASSERT_EQ(a_->SendToStation(2, m, 0, 0), kXmbsOk);
  auto got = Take(bob_, 0x00020007);
  ASSERT_TRUE(got.has_value());
  XMBS_CTstring text;
  ASSERT_EQ(got->GetString(0x77, &text), kXmbsOk);
  EXPECT_EQ(text, "hello bob");
  // The sender must arrive as it was set, since it tells the receiving client whom to answer.
  EXPECT_EQ(got->sender, 0x00010001u);

  // A client appears on alpha and leaves again.
  XMBS_CTpdu inserted;
  // The test builds this event itself and sends it over alpha's link. Alpha never gets such a
  // client, so only beta's handling of remote clients is exercised.
  inserted.msgId = kEvtXMBS_IBusAction_ClientInserted;
  inserted.SetUInt(kKeyHandStationNumber, 1);
  // A single value stands under the same key that a hand fills with an array.
  inserted.SetUInt(kKeyHandClientAddresses, 0x00010004);
  inserted.SetString(kKeyHandClientNames, "dave");
  ASSERT_EQ(a_->SendToStation(2, inserted, 0, 0), kXmbsOk);
  EXPECT_TRUE(Take(bob_, kEvtXMBS_RemoteClientInserted, "dave").has_value());
  EXPECT_EQ(b_->RemoteClientName(0x00010004), "dave");
  XMBS_CTpdu deleted;
  deleted.msgId = kEvtXMBS_IBusAction_ClientDeleted;
  deleted.SetUInt(kKeyHandClientAddresses, 0x00010004);
  deleted.SetString(kKeyHandClientNames, "dave");
  ASSERT_EQ(a_->SendToStation(2, deleted, 0, 0), kXmbsOk);
  EXPECT_TRUE(Take(bob_, kEvtXMBS_RemoteClientDeleted, "dave").has_value());
  // An empty name means the address is no longer known.
  EXPECT_EQ(b_->RemoteClientName(0x00010004), "");

  // The link test: the configuration server asks alpha, beta reports back.
  XMBS_CTpdu test;
  test.msgId = kCmdXMBS_IXMBSConfig_TCPTest;
  test.SetString(kKeyTestMaster, "alpha");
  test.SetString(kKeyTestSlave, "beta");
  test.SetUInt(kKeyTestMasterNo, 1);
  test.SetUInt(kKeyTestSlaveNo, 2);
  cfg_.Send(test, addr_a_);
  auto report = cfg_.Expect(kRespXMBS_IXMBSConfig_TCPTest);
  ASSERT_TRUE(report.has_value());
  XMBS_CTstring slave;
  report->msg.GetString(kKeyTestSlave, &slave);
  EXPECT_EQ(slave, "beta");
  // Both stations are on the loopback address, so the port is what shows that beta, not alpha,
  // sent the report.
  EXPECT_EQ(report->from.sin_port, addr_b_.sin_port);

  // With three idle polls each side sends keepalives, which the other ignores.
  EXPECT_TRUE(WaitForText(dir_b_ + "/XMBSstation.log", ", 0x40018005 ["));
  EXPECT_TRUE(WaitForText(dir_a_ + "/XMBSstation.log", "[beta] send "));
}

TEST_F(LinkedStations, ABurstArrivesWholeAndInOrder) {
  // Messages queued faster than the link sends share sends; none may be lost or reordered.
  constexpr uint32_t kCount = 1500;
  XMBS_CTpdu m;
  m.msgId = 0x00020009;
  m.receiver = 0x00020002;
  for (uint32_t i = 0; i < kCount; ++i) {
    m.SetUInt(0x70, i);
    // Lengths run from 0 to 699 and start over, so messages 0, 700 and 1400 carry an empty text.
    m.SetString(0x71, std::string(i % 700, 'x').c_str());  // frames of many lengths
    ASSERT_EQ(a_->SendToStation(2, m, 0, 0), kXmbsOk);
  }
  for (uint32_t i = 0; i < kCount; ++i) {
    auto got = Take(bob_, 0x00020009);
    ASSERT_TRUE(got.has_value()) << i;
    uint32_t seq = 0;
    ASSERT_EQ(got->GetUInt(0x70, &seq), kXmbsOk);
    // Comparing with the running index catches loss and reordering alike: if message 5 were
    // missing, 6 would turn up in its place. Take() drops only other ids here, so it can't hide a
    // gap.
    ASSERT_EQ(seq, i);
    XMBS_CTstring text;
    ASSERT_EQ(got->GetString(0x71, &text), kXmbsOk);
    ASSERT_EQ(text.GetLength(), i % 700);
  }
}

TEST_F(LinkedStations, ASecondHandReplacesTheLinkAndTheOldOneCloses) {
  // Shows that the first link is up before it is replaced. It also consumes the first insertion,
  // so the one expected after the deletion must come from the second hand.
  ASSERT_TRUE(Take(bob_, kEvtXMBS_RemoteClientInserted, "alice").has_value());
  RawPeer raw(b_->TcpPort());
  ASSERT_TRUE(raw.Connected());
  XMBS_CTpdu hand;
  hand.msgId = kCmdXMBS_IBusAction_Hand;
  // The hand claims to be station 1, with alpha's name, port and client, so beta must treat it as
  // a new link of a station it already has. The response goes back to this address.
  hand.sender = 0x00010000;
  hand.SetString(kKeyHandStationName, "alpha");
  hand.SetUInt(kKeyHandStationNumber, 1);
  hand.SetUInt(kKeyHandTcpPort, a_->TcpPort());
  hand.SetString(kKeyHandIp, "127.0.0.1");
  // The count must match the two lists, as the reader takes the shortest of the three.
  hand.SetUInt(kKeyHandClientCount, 1);
  XMBS_CTstring names[] = {"alice"};
  uint32_t addresses[] = {0x00010001};
  hand.SetStringArray(kKeyHandClientNames, names, 1);
  hand.SetUIntArray(kKeyHandClientAddresses, addresses, 1);
  ASSERT_TRUE(raw.SendMsg(hand));
  auto resp = raw.ReadMsg(20000);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->msgId, kRespXMBS_IBusAction_Hand);
  EXPECT_EQ(resp->receiver, 0x00010000u);
  uint32_t number = 0;
  resp->GetUInt(kKeyHandStationNumber, &number);
  // The response carries the answering station's own number, 2 for beta, not the one sent in the
  // hand.
  EXPECT_EQ(number, 2u);
  // Deleted first, then inserted again, for the new list.
  EXPECT_TRUE(Take(bob_, kEvtXMBS_RemoteClientDeleted, "alice").has_value());
  EXPECT_TRUE(Take(bob_, kEvtXMBS_RemoteClientInserted, "alice").has_value());
  // Alpha's own link was closed under it: its clients of beta are gone.
  EXPECT_TRUE(Take(alice_, kEvtXMBS_RemoteClientDeleted, "bob").has_value());
  EXPECT_EQ(a_->RemoteClientName(0x00020002), "");
  EXPECT_TRUE(WaitForText(dir_a_ + "/XMBSstation.log", "deleting TCPChannel 88888888888888888888888\n"));
}

// A TCP peer that accepts one link, takes what it is sent and never answers.
class SilentPeer {
 public:
  SilentPeer() {
    // Binding to port 0 lets the system choose a free port, and getsockname() writes it back into
    // sa. The port is meaningful only when ok() returns true.
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = testing::Loopback(0);
    socklen_t len = sizeof sa;
    ok_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(listen_, 1) == 0 &&
          ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
    port_ = ntohs(sa.sin_port);
  }
  ~SilentPeer() {
    // The link stays at -1 when nobody connected, so there may be only the listening socket to
    // close.
    if (link_ >= 0) ::close(link_);
    ::close(listen_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // Accepts the link and reads until the hand has come (its first bytes).
  bool AwaitHand(int timeout_ms) {
    // The timeout applies twice, once to the connection and once to the first bytes, so the call
    // can last up to twice timeout_ms.
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    link_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (link_ < 0) return false;
    pollfd q{link_, POLLIN, 0};
    if (::poll(&q, 1, timeout_ms) != 1) return false;
    // The time is taken when the bytes are noticed, which can be a little after the station sent
    // them. The bytes stay unread until MsUntilClosed() drains them.
    hand_at_ = std::chrono::steady_clock::now();
    return true;
  }
  // Milliseconds from the hand until the station closed the link; -1 when it stayed
  // open for timeout_ms.
  int64_t MsUntilClosed(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd q{link_, POLLIN, 0};
      // Short polls let the loop return to its deadline check while the link is quiet.
      if (::poll(&q, 1, 50) != 1) continue;
      const ssize_t n = ::recv(link_, buf, sizeof buf, 0);
      // Received data, the hand included, is thrown away so that the end of the stream can be
      // seen. Both 0, an orderly close, and a negative result, such as a reset, count as closed.
      if (n > 0) continue;
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                   hand_at_)
          .count();
    }
    return -1;
  }

 private:
  int listen_ = -1;
  int link_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::chrono::steady_clock::time_point hand_at_{};
};

// Stations added while others' hands are still unanswered: each link's hand timer runs on
// its own, so every link closes once its own 3000 ms have passed, none held behind another.
TEST(XmbsStation, EveryUnansweredHandClosesItsOwnLink) {
  ASSERT_TRUE(XMBS_SocketStartup());
  // Runs the whole scenario with two and then five peers, each time with a new server, directory
  // and configuration server.
  for (size_t peers : {2u, 5u}) {
    SCOPED_TRACE(std::to_string(peers) + " silent peers");
    const base::testkit::TempDir temp("legacy_xmbs");
    const std::string dir = temp.path().string();
    FakeConfigServer cfg;
    XMBS_Server s("hub", testing::WriteStationIni(dir, cfg.Port()).c_str(), dir.c_str());
    ASSERT_TRUE(s.Start());
    auto reg = cfg.Expect(kCmdXMBS_IXMBSConfig_Register);
    ASSERT_TRUE(reg.has_value());
    XMBS_CTpdu r;
    r.msgId = kRespXMBS_IXMBSConfig_Register;
    r.SetUInt(kKeyStationNumber, 5);
    cfg.Send(r, reg->from);
    auto req = cfg.Expect(kCmdXMBS_IXMBSConfig_Request);
    ASSERT_TRUE(req.has_value());
    XMBS_CTpdu page;
    page.msgId = kRespXMBS_IXMBSConfig_Request;
    page.senderObj = 0;
    page.status = 0;
    page.SetUInt(kKeyStationNumber, 5);
    page.SetUInt(kKeyPageTotal, 1);
    // The lists after the names are numbers, ports, types and states, so this is station 9 with
    // port 1, type 2 and state 0. It only completes the initial table; the silent peers are added
    // later.
    PutStationList(&page, 1, {"idle"}, {9}, {1}, {2}, {0});
    cfg.Send(page, req->from);
    // The additions below must meet a finished table, so the test first waits until the station
    // reports its configuration complete.
    ASSERT_TRUE(cfg.Expect(kCmdXMBS_IXMBSConfig_ConfigOK).has_value());

    // Held by pointer because a peer closes its sockets on destruction; a copy made while the
    // vector grows would close them twice.
    std::vector<std::unique_ptr<SilentPeer>> silent;
    std::vector<std::string> names;
    std::vector<uint32_t> numbers, ports;
    for (size_t i = 0; i < peers; ++i) {
      silent.push_back(std::make_unique<SilentPeer>());
      ASSERT_TRUE(silent.back()->ok());
      names.push_back("quiet" + std::to_string(i));
      // Numbers from 20 up stay clear of the station's own 5 and of station 9.
      numbers.push_back(20 + static_cast<uint32_t>(i));
      ports.push_back(silent.back()->port());
    }
    XMBS_CTpdu add;
    add.msgId = kCmdXMBS_IXMBSConfig_AddConnection;
    add.SetUInt(kKeyStationNumber, 5);
    PutStationList(&add, static_cast<uint32_t>(peers), names, numbers, ports,
                   std::vector<uint32_t>(peers, kLinkConnects),
                   std::vector<uint32_t>(peers, kLinkStateConnectNow));
    cfg.Send(add, reg->from);
    ASSERT_TRUE(cfg.Expect(kRespXMBS_IXMBSConfig_AddConnection).has_value());
    // Every hand must be out before closings are measured, so that the hand timers overlap.
    for (auto& p : silent) ASSERT_TRUE(p->AwaitHand(20000));
    for (size_t i = 0; i < peers; ++i) {
      SCOPED_TRACE(names[i]);
      // Peers are measured one after another, so a link that closed while an earlier one was being
      // watched is noticed late and its time comes out too long, never too short. That is why only
      // a lower bound is checked.
      const int64_t ms = silent[i]->MsUntilClosed(20000);
      EXPECT_NE(ms, -1) << "the link stayed open";
      if (ms != -1) {
        // The bound is 100 ms below the 3000 ms timer, because the peer's clock starts only when
        // it notices the hand.
        EXPECT_GE(ms, 2900) << "closed before its hand timer";
      }
    }
    // The lower bound can't show a timer held up by another, so the server's log is searched for
    // the line that would tell of it.
    const std::string log = FileText(dir + "/XMBSserver.log");
    EXPECT_EQ(log.find("a hand is still pending"), std::string::npos) << "a hand timer waited behind another";
  }
}

TEST(XmbsStation, HostilePeersAreClosedOrIgnoredAndTheStationCarriesOn) {
  ASSERT_TRUE(XMBS_SocketStartup());
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string dir = temp.path().string();
  FakeConfigServer cfg;
  XMBS_Server s("lone", testing::WriteStationIni(dir, cfg.Port()).c_str(), dir.c_str());
  ASSERT_TRUE(s.Start());
  auto reg = cfg.Expect(kCmdXMBS_IXMBSConfig_Register);
  ASSERT_TRUE(reg.has_value());

  // The station table is empty, so no TCP peer is anyone's station: closed unread.
  RawPeer stranger(s.TcpPort());
  ASSERT_TRUE(stranger.Connected());
  EXPECT_TRUE(stranger.WaitClosed(20000));

  // Datagrams that are no frame, cut, or larger than any frame.
  std::string huge(60000, 'F');
  // The explicit lengths keep the zero bytes, at which a plain string literal would end.
  const std::string cut = std::string("FST\0", 4) + std::string("\x40\0\0\0", 4) + "short";
  const std::string long_length =
      std::string("FST\0", 4) + std::string("\xFF\xFF\x00\x00", 4) + std::string(40, 'x');
  // None of these may stop the station: it must still accept the register response sent next
  // through the same socket.
  for (const std::string& d : {huge, cut, long_length, std::string("x")})
    cfg.SendRaw(d.data(), d.size(), reg->from);
  // A page announcing far more than it carries and a total above the limit.
  XMBS_CTpdu r;
  r.msgId = kRespXMBS_IXMBSConfig_Register;
  r.SetUInt(kKeyStationNumber, 3);
  cfg.Send(r, reg->from);
  auto req = cfg.Expect(kCmdXMBS_IXMBSConfig_Request);
  ASSERT_TRUE(req.has_value());
  XMBS_CTpdu page;
  page.msgId = kRespXMBS_IXMBSConfig_Request;
  page.senderObj = 0;
  page.status = 0;
  page.SetUInt(kKeyStationNumber, 3);
  // The total alone gets this page refused. The announced count is just as large, yet it stays in
  // place below, where the page is accepted with its one listed entry.
  page.SetUInt(kKeyPageTotal, 0xFFFFFFFF);
  PutStationList(&page, 0xFFFFFFFF, {"x"}, {9}, {1}, {2}, {0});
  cfg.Send(page, reg->from);
  auto again = cfg.Expect(kCmdXMBS_IXMBSConfig_Request);  // refused: asked again at once
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(s.StationCount(), 0u);
  page.SetUInt(kKeyPageTotal, 2);
  cfg.Send(page, reg->from);
  ASSERT_TRUE(cfg.Expect(kCmdXMBS_IXMBSConfig_ConfigOK).has_value());
  // The total promised two stations, but the table holds only what was listed.
  EXPECT_EQ(s.StationCount(), 1u);  // the one entry the page carried
  // Not linked: nothing is queued for it.
  XMBS_CTpdu to_nine;
  to_nine.receiver = 0x00090001;
  // Both values of the last argument must give the same refusal while the station has no link, and
  // the queue must stay empty.
  EXPECT_EQ(s.SendToStation(9, to_nine, 0, 0), kXmbsNotHandshaken);
  EXPECT_EQ(s.SendToStation(9, to_nine, 0, 1), kXmbsNotHandshaken);
  EXPECT_EQ(s.FindStation(9)->queue.GetCount(), 0u);

  // Station 9 lives at 127.0.0.1 now: a peer from there may speak, but broken frames,
  // an absurd length and a hand for an unknown station change nothing.
  RawPeer peer(s.TcpPort());
  ASSERT_TRUE(peer.Connected());
  // A multiple of three, so the frame after it is found again.
  const std::string junk =
      std::string("FST\0", 4) + std::string("\x00\x50\x00\x00", 4) + std::string(298, 'j');
  // 4 + 4 + 298 bytes make 306, which is 3 × 102.
  ASSERT_TRUE(peer.SendAll(junk.data(), junk.size()));
  XMBS_CTpdu unknown;
  unknown.msgId = kCmdXMBS_IBusAction_Hand;
  unknown.SetUInt(kKeyHandStationNumber, 44);
  ASSERT_TRUE(peer.SendMsg(unknown));
  // This line appears only if the hand behind the junk was found and read, so it also proves that
  // the receiver got back in step.
  EXPECT_TRUE(WaitForText(dir + "/XMBSserver.log", "握手失败，找不到远程站点44"));
  // A message before any hand is not routed.
  XMBS_CTpdu early;
  early.msgId = 0x00020001;
  early.receiver = 0x00030000;
  ASSERT_TRUE(peer.SendMsg(early));
  // A peer that sends half a frame and then nothing holds only its own channel.
  RawPeer silent(s.TcpPort());
  ASSERT_TRUE(silent.Connected());
  // Sends just the eight header bytes and leaves the connection open during the checks that
  // follow.
  ASSERT_TRUE(silent.SendAll("FST\0\x60\0\0\0", 8));
  // The full exchange with the script ends in state 4; here ConfigOK is never answered and the
  // state stays at 3.
  EXPECT_EQ(s.State(), 3u);
  EXPECT_EQ(s.StationNumber(), 3u);

  // The InsertClient response confirms a pending client (status 0) or marks it failed.
  auto* pending = new XMBS_PendingClient;
  s.PendingClients()[12] = pending;
  auto* other = new XMBS_PendingClient;
  s.PendingClients()[13] = other;
  (void)s.PendingClients().GetCount();  // the slots were written after the map's lock: publish them
  // Client 12 gets status 0 and must become active, 13 gets a failure status, and 99 matches no
  // pending client and must change nothing.
  for (auto [number, status] : {std::pair{12u, 0u}, std::pair{13u, 5u}, std::pair{99u, 0u}}) {
    XMBS_CTpdu insert;
    insert.msgId = kRespXMBS_IXMBSConfig_InsertClient;
    insert.status = status;
    insert.SetUInt(kKeyClientNumbers, number);
    cfg.Send(insert, reg->from);
  }
  // The responses are handled on the server's side while this loop polls the atomic states. It
  // stops once both have left 0, or after 400 rounds, when the checks below report what is
  // missing.
  for (int i = 0; i < 400 && (pending->state.load() == 0 || other->state.load() == 0); ++i)
    platform::Sleep(50);
  EXPECT_EQ(pending->state.load(), kClientActive);
  EXPECT_EQ(other->state.load(), 3u);
}

}  // namespace
}  // namespace legacy::xmbs
