// The desktop token check takes one credential: a request that carries the token header
// twice, or X-Vesk-Token and Authorization with different tokens, is refused as one
// without the token, in either order, on every kind of route. Through the real
// tessiadapter over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace veskcore::adapter::desktop_token_test {
namespace {

using testing::AdapterProcess;
using testing::HttpAnswer;

constexpr const char* kToken = "T0k3n";

// One request with its header lines as given, in order.
HttpAnswer Send(const std::string& addr, const std::string& method, const std::string& target,
                const std::vector<std::string>& lines, const std::string& body) {
  std::string rq = method + " " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n";
  for (const auto& l : lines) rq += l + "\r\n";
  if (method == "POST")
    rq += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return testing::RawHttp(addr, rq + "\r\n" + body);
}

TEST(DesktopTokenProcess, TwoCredentialsAreNone) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string addr = (*p)->http_addr;
  const std::filesystem::path written =
      std::filesystem::path((*p)->runtime_dir) / "data/desktop_bootstrap.json";
  const std::string right = kToken;

  struct Route {
    const char* method;
    const char* target;
    const char* body;
  };
  const std::vector<Route> routes = {
      {"POST", "/orvanta/v1/runtime/policy", "{}"},     // writes the policy cache
      {"GET", "/orvanta/v1/tasks/status?id=none", ""},  // a dispatch route
      {"POST", "/orvanta/v1/runtime/session/invalidate", "{}"},
      {"GET", "/orvanta/v1/worker/status", ""},           // the worker host's own
      {"GET", "/orvanta/v1/software-robot/catalog", ""},  // an application's route
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"the token", {"X-Vesk-Token: " + right}, true},
      {"the token as a bearer", {"Authorization: Bearer " + right}, true},
      {"the token bare in Authorization", {"Authorization: " + right}, true},
      {"both headers with the token", {"X-Vesk-Token: " + right, "Authorization: Bearer " + right}, true},
      {"a blank X-Vesk-Token and a bearer", {"X-Vesk-Token: ", "Authorization: Bearer " + right}, true},
      {"the token twice", {"X-Vesk-Token: " + right, "X-Vesk-Token: " + right}, false},
      {"the token and a wrong one", {"X-Vesk-Token: " + right, "X-Vesk-Token: wrong"}, false},
      {"names in other cases", {"x-vesk-token: " + right, "X-VESK-TOKEN: wrong"}, false},
      {"two bearers", {"Authorization: Bearer " + right, "Authorization: Bearer wrong"}, false},
      {"the token and a wrong bearer", {"X-Vesk-Token: " + right, "Authorization: Bearer wrong"}, false},
      {"a wrong token and the bearer", {"X-Vesk-Token: wrong", "Authorization: Bearer " + right}, false},
      {"the token and a wrong bare Authorization", {"X-Vesk-Token: " + right, "Authorization: wrong"}, false},
  };
  for (const auto& route : routes) {
    for (const auto& c : cases) {
      for (bool reversed : {false, true}) {
        std::vector<std::string> lines = c.lines;
        if (reversed) std::reverse(lines.begin(), lines.end());
        SCOPED_TRACE(std::string(route.method) + " " + route.target + ": " + c.name +
                     (reversed ? " (reversed)" : ""));
        std::filesystem::remove(written);
        const HttpAnswer rs = Send(addr, route.method, route.target, lines, route.body);
        ASSERT_NE(rs.status, 0) << "no answer";
        if (c.passes) {
          EXPECT_NE(rs.status, 401) << rs.raw;
        } else {
          EXPECT_EQ(rs.status, 401) << rs.raw;
          EXPECT_NE(rs.body.find("desktop_token_invalid"), std::string::npos) << rs.raw;
          EXPECT_FALSE(std::filesystem::exists(written));
        }
        if (c.passes && std::string_view(route.target) == "/orvanta/v1/runtime/policy") {
          EXPECT_TRUE(std::filesystem::exists(written));
        }
      }
    }
  }
}

}  // namespace
}  // namespace veskcore::adapter::desktop_token_test
