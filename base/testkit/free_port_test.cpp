#include "base/testkit/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace base::testkit {
namespace {

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

TEST(HeldPortTest, CannotBeBoundWhileItLivesAndTakesConnections) {
  HeldPort held;
  ASSERT_NE(held.port(), 0);
  sockaddr_in a = LoopbackAddress(held.port());
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as servers set it
  EXPECT_NE(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(server);
  const int client = ConnectLoopback(held.port());
  EXPECT_GE(client, 0);
  if (client >= 0) ::close(client);
}

TEST(RefusedPortTest, RefusesConnectionsWhileItLives) {
  EXPECT_NE(FreePort(), 0);
  RefusedPort refused;
  ASSERT_NE(refused.port(), 0);
  EXPECT_EQ(ConnectLoopback(refused.port()), -1);
}

}  // namespace
}  // namespace base::testkit
