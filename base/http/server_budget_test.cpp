// The budget of bytes the loops hold for heads and bodies: a connection that needs room
// past it lets go of the holders that have brought nothing for the longest, never of
// itself, and an upload still coming keeps its room while a quieter holder is there to go.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/server.h"
#include "base/http/server_testing.h"

namespace base::http::budget_test {
namespace {

using namespace std::chrono_literals;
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
  // the holders' 200 of 256 KiB take 200 to 256 KiB each, the newcomer's 900 KiB its 900.
  // Under 1300 KiB in all, so that one holder must go; over 1212 KiB, so that one will do.
  auto srv = StartServer(EchoSize, Budget(1256 << 10));
  // Two holders each hold room for most of a body, as many bytes each; the first has
  // brought nothing for longer.
  RawConn quiet(srv->port(), kLimit);
  ASSERT_TRUE(quiet.Send(Upload(256 << 10, 200 << 10)));
  ASSERT_TRUE(ServerTookAll(quiet, srv->port()));
  std::this_thread::sleep_for(1s);
  RawConn lately(srv->port(), kLimit);
  ASSERT_TRUE(lately.Send(Upload(256 << 10, 200 << 10)));
  ASSERT_TRUE(ServerTookAll(lately, srv->port()));
  // A newcomer's 900 KiB need room one of them holds: the quiet one is let go for it.
  RawConn newcomer(srv->port(), kLimit);
  ASSERT_TRUE(newcomer.Send(Upload(900 << 10, 900 << 10)));
  EXPECT_THAT(newcomer.ReadUntil("\r\n\r\n921600"), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(quiet.ReadAll(), StartsWith("HTTP/1.1 503 Service Unavailable"));
  EXPECT_FALSE(Ended(lately));
  ASSERT_TRUE(lately.Send(std::string(56 << 10, 'u')));
  EXPECT_THAT(lately.ReadUntil("\r\n\r\n262144"), StartsWith("HTTP/1.1 200 OK"));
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

}  // namespace
}  // namespace base::http::budget_test
