#include "tessicore/net/accept_loop.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>

namespace tessicore::net {
namespace {

// Each connection is served in turn and closed after: a client reads the reply and
// then the end of the stream.
TEST(AcceptLoopTest, ServesConnectionsInTurnAndClosesEach) {
  Socket listening = CreateTcpSocket();
  ASSERT_TRUE(Bind(listening, *ParseIpv4Address("127.0.0.1"), 0));
  ASSERT_TRUE(Listen(listening, 4));
  const uint16_t port = *LocalPort(listening);
  AcceptLoop loop;
  int served = 0;
  loop.Start(std::move(listening), [&](const Socket& connection) {
    // Every served connection answers without Nagle's wait.
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    EXPECT_EQ(::getsockopt(connection.fd(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
    char c = 0;
    if (ReceiveExactly(connection, &c, 1))
      (void)SendAll(connection, std::string(1, c) + std::to_string(++served));
  });
  for (const char* want : {"a1", "b2"}) {
    Socket client = Connect("127.0.0.1", port);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(SendAll(client, std::string(1, want[0])));
    char reply[2] = {};
    ASSERT_TRUE(ReceiveExactly(client, reply, sizeof reply));
    EXPECT_EQ(std::string(reply, 2), want);
    char more = 0;
    EXPECT_EQ(Receive(client, &more, 1), 0);
  }
  // Stop wakes the accept the loop is blocked in; a second stop is a no-op.
  loop.Stop();
  loop.Stop();
  EXPECT_EQ(served, 2);
  EXPECT_FALSE(Connect("127.0.0.1", port).valid());
}

TEST(AcceptLoopTest, StopWithoutStartIsANoOp) {
  AcceptLoop loop;
  loop.Stop();
}

}  // namespace
}  // namespace tessicore::net
