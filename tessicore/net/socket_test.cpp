#include "tessicore/net/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

#include "tessicore/net/socket_error.h"

namespace tessicore::net {
namespace {

const uint32_t kLoopback = *ParseIpv4Address("127.0.0.1");

Socket Listening() {
  Socket s = CreateTcpSocket();
  EXPECT_TRUE(Bind(s, kLoopback, 0));
  EXPECT_TRUE(Listen(s, 4));
  return s;
}

TEST(SocketTest, ShutdownWakesBlockedAccept) {
  Socket listener = Listening();
  auto accepted = std::async(std::launch::async, [&] { return Accept(listener).valid(); });
  ASSERT_EQ(accepted.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  listener.Shutdown();
  EXPECT_FALSE(accepted.get());
}

TEST(SocketTest, ShutdownWakesBlockedReceive) {
  Socket listener = Listening();
  Socket client = Connect("127.0.0.1", *LocalPort(listener));
  ASSERT_TRUE(client.valid());
  Socket server = Accept(listener);
  auto received = std::async(std::launch::async, [&] {
    char c;
    return Receive(server, &c, 1);
  });
  ASSERT_EQ(received.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  server.Shutdown();
  EXPECT_EQ(received.get(), 0);
}

// The deadline bounds the whole read: bytes that keep trickling in do not extend it.
TEST(SocketTest, DeadlineBoundsAWholeReadNotEachReceive) {
  Socket listener = Listening();
  Socket client = Connect("127.0.0.1", *LocalPort(listener));
  ASSERT_TRUE(client.valid());
  Socket server = Accept(listener);
  std::thread trickler([&] {
    for (int i = 0; i < 10; ++i) {
      if (!SendAll(client, "x")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Ten bytes sent 100 ms apart cannot all be in within 300 ms.
  char buf[10];
  EXPECT_FALSE(ReceiveExactly(server, buf, sizeof buf, DeadlineIn(std::chrono::milliseconds(300))));
  EXPECT_EQ(LastSocketError(), kWsaEtimedout);
  trickler.join();

  // Bytes already there are read at once.
  ASSERT_TRUE(SendAll(client, "0123456789"));
  EXPECT_TRUE(ReceiveExactly(server, buf, sizeof buf, DeadlineIn(std::chrono::seconds(30))));
  // A peer that has closed ends the read with 0, before the deadline.
  client.Close();
  char c;
  long n;
  while ((n = Receive(server, &c, 1, DeadlineIn(std::chrono::seconds(30)))) > 0) {
  }
  EXPECT_EQ(n, 0);
}

TEST(SocketTest, WinsockNumbersOfCommonFailures) {
  Socket listener = Listening();
  const uint16_t port = *LocalPort(listener);

  Socket again = CreateTcpSocket();
  EXPECT_FALSE(Bind(again, kLoopback, port));
  EXPECT_EQ(LastSocketError(), kWsaEaddrinuse);
  EXPECT_EQ(SocketErrorText("bind/listen"), "bind/listen failed: 10048");

  Socket client = Connect("127.0.0.1", port);
  Socket server = Accept(listener);
  ASSERT_TRUE(SetIoTimeouts(server, std::chrono::milliseconds(50)));
  char c;
  EXPECT_EQ(Receive(server, &c, 1), -1);
  EXPECT_EQ(LastSocketError(), kWsaEtimedout);

  listener.Close();
  EXPECT_FALSE(Connect("127.0.0.1", port).valid());
  EXPECT_EQ(LastSocketError(), kWsaEconnrefused);
  EXPECT_FALSE(Connect("no.such.host", port).valid());
  EXPECT_EQ(LastSocketError(), kWsaHostNotFound);
  EXPECT_EQ(ToWinsockError(ECONNRESET), kWsaEconnreset);
}

TEST(SocketTest, SendAllDeliversLargeWrites) {
  Socket listener = Listening();
  Socket client = Connect("127.0.0.1", *LocalPort(listener));
  Socket server = Accept(listener);
  const std::string data(8 << 20, 'x');  // more than the socket buffers hold at once
  auto sent = std::async(std::launch::async, [&] { return SendAll(client, data); });
  std::string got(data.size(), '\0');
  ASSERT_TRUE(ReceiveExactly(server, got.data(), got.size()));
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace tessicore::net
