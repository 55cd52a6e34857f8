// The budget of bytes the loops hold for heads and bodies: a connection that needs room
// past it lets go of the quiet holders first, the largest first, never of itself; an
// upload still coming keeps its room while a quieter holder is there to go, and a client
// whose requests wait on a starved loop keeps its room while any other holder is there.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/server.h"
#include "base/http/server_testing.h"

namespace base::http::budget_test {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::RawConn;
using testing::StartServer;
using ::testing::StartsWith;

constexpr auto kLimit = 20s;

// A POST of a body of `bytes` declared, of which `sent` are sent.
std::string Upload(std::size_t bytes, std::size_t sent) {
  return "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n" +
         std::string(sent, 'u');
}

// Waits (bounded) until the server has read everything the client sent on the connection:
// its end of it, in the kernel's table of TCP sockets, has nothing left to receive. A
// client's send returns once its bytes are on their way; the server's loop reads them in
// its own time.
bool ServerTookAll(const RawConn& c, int server_port) {
  char want[32];
  std::snprintf(want, sizeof want, ":%04X %08X:%04X", server_port, 0x0100007F, c.local_port());
  for (auto until = std::chrono::steady_clock::now() + kLimit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(want) == std::string::npos) continue;
      // "sl local remote st tx_queue:rx_queue ..."
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (queues.substr(queues.find(':') + 1) == "00000000") return true;
    }
  }
  return false;
}

// Whether the server has closed or answered the connection by now.
bool Ended(const RawConn& c) {
  tcp_info info{};
  socklen_t len = sizeof info;
  ::getsockopt(c.fd(), IPPROTO_TCP, TCP_INFO, &info, &len);
  char byte;
  return info.tcpi_state != TCP_ESTABLISHED || ::recv(c.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

ServerOptions Budget(std::size_t bytes) {
  ServerOptions o;
  o.max_buffered_bytes = bytes;
  return o;
}

void EchoSize(Request& rq, Response& rs) { rs.body = std::to_string(rq.body.size()); }

TEST(ServerBudgetTest, AFullBudgetLetsGoOfTheHolderThatBroughtLeastLately) {
  // A body's room is what came, up to twice that and no more than its declared length:
  // the quiet holder's 250 of 320 KiB take 250 to 320 KiB, the later one's 150 of 200
  // take 150 to 200, the newcomer's 900 KiB its 900. Over 1256 KiB in all, so that one
  // holder must go; either would do.
  auto srv = StartServer(EchoSize, Budget(1256 << 10));
  // Two holders each hold room for most of a body; the first has brought nothing for
  // longer, and holds more, so that it goes first whether or not the second still counts
  // as coming when the newcomer comes (a slow machine may take over a second to get there).
  RawConn quiet(srv->port(), kLimit);
  ASSERT_TRUE(quiet.Send(Upload(320 << 10, 250 << 10)));
  ASSERT_TRUE(ServerTookAll(quiet, srv->port()));
  std::this_thread::sleep_for(1s);
  RawConn lately(srv->port(), kLimit);
  ASSERT_TRUE(lately.Send(Upload(200 << 10, 150 << 10)));
  ASSERT_TRUE(ServerTookAll(lately, srv->port()));
  // A newcomer's 900 KiB need room one of them holds: the quiet one is let go for it.
  RawConn newcomer(srv->port(), kLimit);
  ASSERT_TRUE(newcomer.Send(Upload(900 << 10, 900 << 10)));
  EXPECT_THAT(newcomer.ReadUntil("\r\n\r\n921600"), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(quiet.ReadAll(), StartsWith("HTTP/1.1 503 Service Unavailable"));
  EXPECT_FALSE(Ended(lately));
  ASSERT_TRUE(lately.Send(std::string(50 << 10, 'u')));
  EXPECT_THAT(lately.ReadUntil("\r\n\r\n204800"), StartsWith("HTTP/1.1 200 OK"));
}

// An upload that has only begun has brought fewer bytes than a holder whose burst came a
// moment before it, and is still coming: the holder goes, not the upload.
TEST(ServerBudgetTest, AnUploadThatHasJustBegunKeepsItsRoomWhileAQuieterHolderGoes) {
  // The holder's 400 of 512 KiB take 512 KiB, the upload's 16 KiB of 1 MiB 16 to 32, the
  // newcomer's 900 KiB its 900: about 180 KiB over, which the holder alone covers and the
  // upload does not.
  auto srv = StartServer(EchoSize, Budget(1250 << 10));
  RawConn holder(srv->port(), kLimit);
  ASSERT_TRUE(holder.Send(Upload(512 << 10, 400 << 10)));
  ASSERT_TRUE(ServerTookAll(holder, srv->port()));
  RawConn upload(srv->port(), kLimit);
  ASSERT_TRUE(upload.Send(Upload(1 << 20, 16 << 10)));
  ASSERT_TRUE(ServerTookAll(upload, srv->port()));
  RawConn newcomer(srv->port(), kLimit);
  ASSERT_TRUE(newcomer.Send(Upload(900 << 10, 900 << 10)));
  EXPECT_THAT(newcomer.ReadUntil("\r\n\r\n921600"), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(holder.ReadAll(), StartsWith("HTTP/1.1 503 Service Unavailable"));
  EXPECT_FALSE(Ended(upload));
  ASSERT_TRUE(upload.Send(std::string((1 << 20) - (16 << 10), 'u')));
  EXPECT_THAT(upload.ReadUntil("\r\n\r\n1048576"), StartsWith("HTTP/1.1 200 OK"));
}

// Past the second in which a holder that brought bytes counts as still coming.
constexpr auto kQuiet = 1100ms;

// One holder of a table's case: a body of `declared` bytes of which `sent` come.
struct Holding {
  std::size_t declared;
  std::size_t sent;
};

// The newcomer's body. A byte short of it, its room is the whole 1 MiB, however the
// loop's reads cut it.
constexpr std::size_t kNewcomerBody = 1 << 20;

// The end of EchoSize's answer to a body of `bytes`.
std::string Echoed(std::size_t bytes) { return "\r\n\r\n" + std::to_string(bytes); }

// Quiet holders, oldest first, and a newcomer of 1 MiB that needs the room one of them
// holds: `goes` is let go (503) and the others keep theirs.
TEST(ServerBudgetTest, TheLargestQuietHolderGoesFirstThenTheOneQuietTheLongest) {
  struct Case {
    const char* name;
    std::size_t budget;
    std::vector<Holding> holders;
    std::size_t goes;
  };
  // Each holder's room is what came, up to twice that and no more than its declared
  // length; its head (about 50 bytes) counts too. 16 to 32 KiB and 400 to 512 KiB beside
  // the newcomer's 1 MiB: 240 to 370 KiB over, more than the small one holds and no more
  // than the large one. Two of 4 KiB (a body's first room): 2 KiB over, which either
  // covers.
  constexpr Holding kSmall{32 << 10, 16 << 10}, kLarge{512 << 10, 400 << 10}, kFirstRoom{4096, 4000};
  const Case cases[] = {
      {"a small holder older than a large one", 1200 << 10, {kSmall, kLarge}, 1},
      {"a large holder older than a small one", 1200 << 10, {kLarge, kSmall}, 0},
      {"equal holders", kNewcomerBody + 55 + (4096 + 52) + 2048, {kFirstRoom, kFirstRoom}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions o = Budget(k.budget);
    o.event_loops = 1;  // whom it lets go of is let go before the loop reads on
    auto srv = StartServer(EchoSize, o);
    std::vector<std::unique_ptr<RawConn>> holders;
    for (const Holding& h : k.holders) {
      holders.push_back(std::make_unique<RawConn>(srv->port(), kLimit));
      ASSERT_TRUE(holders.back()->Send(Upload(h.declared, h.sent)));
      ASSERT_TRUE(ServerTookAll(*holders.back(), srv->port()));
    }
    std::this_thread::sleep_for(kQuiet);
    RawConn newcomer(srv->port(), kLimit);
    ASSERT_TRUE(newcomer.Send(Upload(kNewcomerBody, kNewcomerBody - 1)));
    EXPECT_THAT(holders[k.goes]->ReadAll(), StartsWith("HTTP/1.1 503 Service Unavailable"));
    ASSERT_TRUE(newcomer.Send("u"));
    EXPECT_THAT(newcomer.ReadUntil(Echoed(kNewcomerBody)), StartsWith("HTTP/1.1 200 OK"));
    // The others keep their room: the rest of their bodies is read, and they are answered.
    for (std::size_t i = 0; i < holders.size(); ++i) {
      if (i == k.goes) continue;
      SCOPED_TRACE("holder " + std::to_string(i));
      EXPECT_FALSE(Ended(*holders[i]));
      const Holding& h = k.holders[i];
      ASSERT_TRUE(holders[i]->Send(std::string(h.declared - h.sent, 'u')));
      EXPECT_THAT(holders[i]->ReadUntil(Echoed(h.declared)), StartsWith("HTTP/1.1 200 OK"));
    }
  }
}

// With `pad` bytes of a header of no meaning.
std::string GetKept(std::string_view target, std::size_t pad = 0) {
  const std::string padding = pad > 0 ? "X-Pad: " + std::string(pad, 'p') + "\r\n" : "";
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + padding + "\r\n";
}

// The answers in a stream of them, each as its status line, a blank and its body.
std::vector<std::string> Answers(std::string_view stream) {
  std::vector<std::string> out;
  while (!stream.empty()) {
    const std::size_t end = stream.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      out.emplace_back(stream);
      break;
    }
    const std::string_view head = stream.substr(0, end);
    const std::size_t at = head.find("Content-Length: ");
    const std::size_t length =
        at == std::string_view::npos ? 0 : std::stoul(std::string(head.substr(at + 16)));
    out.push_back(
        std::string(head.substr(0, head.find("\r\n"))).append(" ").append(stream.substr(end + 4, length)));
    stream.remove_prefix(std::min(stream.size(), end + 4 + length));
  }
  return out;
}

// A client pipelines requests to a loop that is slow to answer them (its handler blocks
// in the loop, as a loop starved of the processor would be): it brings nothing while it
// waits, whether it holds less than the hogs or more. The hogs, which brought their
// bodies after its accept and then nothing, are let go for a newcomer instead, and the
// client gets every answer in order.
TEST(ServerBudgetTest, AClientWhoseRequestsWaitOnAStarvedLoopKeepsItsRoom) {
  struct Case {
    const char* name;
    std::size_t budget;
    Holding hog;
    int pipelined;    // requests behind the one that blocks
    std::size_t pad;  // of a header each of them carries
  };
  // Six hogs of 400 to 512 KiB beside the client's few hundred bytes and the newcomer's
  // 1 MiB: 220 to 900 KiB over. Or six hogs of 4 KiB and a head (a body's first room), the
  // client's 8 KiB of requests (a single read, whose room it keeps) and the
  // newcomer's 1 MiB: 12 KiB over, which three of the hogs cover.
  constexpr std::size_t kOverSmallHogs = kNewcomerBody + 55 + 6 * (4096 + 52) + (8 << 10) - (12 << 10);
  const Case cases[] = {
      {"it holds less than the hogs", 3200 << 10, {512 << 10, 400 << 10}, 8, 0},
      {"it holds more than any hog", kOverSmallHogs, {4096, 4000}, 10, 760},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Gate starved;
    ServerOptions o = Budget(k.budget);
    o.event_loops = 2;
    o.admit = [](const Request& head) {
      Admission a;
      a.answer_in_loop = head.path.starts_with("/loop");
      return a;
    };
    auto srv = StartServer(
        [&](Request& rq, Response& rs) {
          if (rq.path == "/loop/block") starved.Enter();
          if (rq.path == "/loop/who") {
            char name[32] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            rs.body = std::string(name) + " " + std::to_string(::pthread_self()) + "|";
            return;
          }
          if (rq.path.starts_with("/loop")) {
            rs.body = rq.target;
            return;
          }
          EchoSize(rq, rs);
        },
        o);
    const auto open_on_exit = starved.OpenOnExit();
    // Eight connections, four in each loop. The last one's answer comes once every one of
    // them is accepted, so that each loop answers in itself (a loop's only connection is
    // served on a handler thread).
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 8; ++i) conns.push_back(std::make_unique<RawConn>(srv->port(), kLimit));
    std::map<std::string, std::vector<RawConn*>> by_loop;
    for (std::size_t i = conns.size(); i-- > 0;) {
      ASSERT_TRUE(conns[i]->Send(GetKept("/loop/who")));
      const std::string got = conns[i]->ReadUntil("|");
      const std::string who = got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4));
      ASSERT_THAT(who, StartsWith("http-loop "));
      by_loop[who].push_back(conns[i].get());
    }
    ASSERT_EQ(by_loop.size(), 2u);
    // The client in one loop, the newcomer in the other, the hogs in both.
    RawConn& client = *by_loop.begin()->second.back();
    RawConn& newcomer = *by_loop.rbegin()->second.back();
    std::vector<RawConn*> hogs;
    for (auto& [loop, in] : by_loop) hogs.insert(hogs.end(), in.begin(), in.end() - 1);
    ASSERT_EQ(hogs.size(), 6u);
    for (RawConn* hog : hogs) {
      ASSERT_TRUE(hog->Send(Upload(k.hog.declared, k.hog.sent)));
      ASSERT_TRUE(ServerTookAll(*hog, srv->port()));
    }
    // In one write: the second blocks its loop, and the rest wait behind it, read.
    std::string pipelined = GetKept("/loop/fast?0") + GetKept("/loop/block");
    std::vector<std::string> expected = {"HTTP/1.1 200 OK /loop/fast?0", "HTTP/1.1 200 OK /loop/block"};
    for (int i = 1; i <= k.pipelined; ++i) {
      pipelined += GetKept("/loop/fast?" + std::to_string(i), k.pad);
      expected.push_back("HTTP/1.1 200 OK /loop/fast?" + std::to_string(i));
    }
    pipelined += "GET /loop/fast?end HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    expected.push_back("HTTP/1.1 200 OK /loop/fast?end");
    ASSERT_TRUE(client.Send(pipelined));
    ASSERT_TRUE(starved.WaitInside(1));
    ASSERT_TRUE(ServerTookAll(client, srv->port()));
    // All of them quiet, the client too: it is not for its pace that it keeps its room.
    std::this_thread::sleep_for(kQuiet);
    ASSERT_TRUE(newcomer.Send(Upload(kNewcomerBody, kNewcomerBody - 1)));
    ASSERT_TRUE(ServerTookAll(newcomer, srv->port()));
    ASSERT_TRUE(newcomer.Send("u"));
    EXPECT_THAT(newcomer.ReadUntil(Echoed(kNewcomerBody)), StartsWith("HTTP/1.1 200 OK"));
    starved.Open();
    EXPECT_THAT(Answers(client.ReadAll()), ::testing::ElementsAreArray(expected));
    EXPECT_TRUE(client.closed_by_peer());
    // The starved loop let go of its hogs before it read on: each hog let go has its 503.
    std::size_t let_go = 0;
    for (RawConn* hog : hogs) {
      if (!Ended(*hog)) continue;
      EXPECT_THAT(hog->ReadAll(), StartsWith("HTTP/1.1 503 Service Unavailable"));
      ++let_go;
    }
    EXPECT_GE(let_go, 1u);
  }
}

}  // namespace
}  // namespace base::http::budget_test
