#include "veskcore/internal/adapter/core/listen_address.h"

#include <gtest/gtest.h>

namespace veskcore::adapter {
namespace {

TEST(ListenAddress, SplitsHostAndPort) {
  struct Case {
    std::string address;
    bool ok;
    std::string host, port;
  } cases[] = {
      {":19190", true, "", "19190"},
      {"127.0.0.1:0", true, "127.0.0.1", "0"},
      {"[::1]:19090", true, "::1", "19090"},
      {"localhost:80", true, "localhost", "80"},
      {"19190", false, "", ""},
      {"::1:80", false, "", ""},
      {"[::1:80", false, "", ""},
      {"127.0.0.1:65535", true, "127.0.0.1", "65535"},
      {"127.0.0.1:000065535", true, "127.0.0.1", "000065535"},
      {"127.0.0.1:65536", false, "", ""},
      {"127.0.0.1:70000", false, "", ""},
      {"127.0.0.1:99999999999999999999", false, "", ""},
      {"127.0.0.1:-1", false, "", ""},
      {"127.0.0.1:", true, "127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto hp = SplitHostPort(c.address);
    ASSERT_EQ(hp.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

TEST(ListenAddress, PortOutsideTheRangeIsNamed) {
  for (const char* address : {"127.0.0.1:70000", ":65536", "[::1]:-1"}) {
    SCOPED_TRACE(address);
    auto hp = SplitHostPort(address);
    ASSERT_FALSE(hp);
    EXPECT_TRUE(hp.error().Is(kErrListenPortOutOfRange)) << hp.error().text();
  }
  EXPECT_EQ(SplitHostPort("127.0.0.1:70000").error().text(), "listen_port_out_of_range:70000");
}

TEST(ListenAddress, LoopbackHosts) {
  for (const char* host : {"127.0.0.1", "127.9.8.7", "::1", "localhost", "LocalHost", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"", "0.0.0.0", "::", "10.0.0.1", "192.168.1.5", "example.com", "128.0.0.1",
                           "localhost.example.com", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

TEST(ListenAddress, NarrowsEverythingButLoopback) {
  struct Case {
    std::string in, out;
    bool narrowed;
  } cases[] = {
      {":19190", "127.0.0.1:19190", true},   {"0.0.0.0:8080", "127.0.0.1:8080", true},
      {"[::]:8080", "127.0.0.1:8080", true}, {"192.168.1.5:1", "127.0.0.1:1", true},
      {"127.0.0.1:5", "127.0.0.1:5", false}, {"[::1]:5", "[::1]:5", false},
      {"localhost:5", "localhost:5", false}, {"garbage", "garbage", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    bool narrowed = false;
    EXPECT_EQ(NarrowToLoopback(c.in, &narrowed), c.out);
    EXPECT_EQ(narrowed, c.narrowed);
  }
}

}  // namespace
}  // namespace veskcore::adapter
