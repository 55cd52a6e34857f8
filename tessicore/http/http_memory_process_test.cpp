// Memory of the real tessicore program when an HTTP peer sends 31 MiB JSON bodies of
// the costliest shapes: the listener takes one request of at most 4096 bytes, so the
// peak growth of the exchange (VmHWM after clear_refs) stays within 8 times those
// bytes plus 64 MiB, however much more the peer pushes.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "base/testkit/process_memory.h"
#include "tessicore/http/http_message.h"
#include "tessicore/net/socket.h"
#include "tessicore/testkit/child_process.h"
#include "tessicore/testkit/json_shapes.h"
#include "tessicore/testkit/loopback.h"

namespace tessicore::http {
namespace {

constexpr size_t kShapeBytes = size_t{31} << 20;

TEST(HttpMemoryProcessTest, LargestBodiesOfEveryShapeStayWithinTheirBudget) {
  const std::string fixture = std::string(TESSIVA_SOURCE_DIR) + "/tessicore/desktop/testdata/desktop.json";
  for (const std::string kind : testkit::kJsonShapeKinds) {
    // The skill name first, so that the bridge is reached with what arrives.
    for (const std::string skill : {"desktop.echo", "software_robot_uia_bridge"}) {
      SCOPED_TRACE(kind + " to " + skill);
      const std::string body = R"({"skill_name":")" + skill +
                               R"(","input":{"bridge_token":"tok","operation":"readiness","x":)" +
                               testkit::JsonShape(kind, kShapeBytes) + "}}";
      const std::string request = "POST /orvanta/v1/skills/invoke HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
      auto child = testkit::ChildProcess::Start(std::string(TESSIVA_BIN_DIR) + "/tessicore",
                                                {"--http-listen", "--desktop-fixture=" + fixture, "--serve"},
                                                {"TESSI_NATIVE_CORE_TOKEN=tok"});
      ASSERT_TRUE(child);
      const testkit::BootReport boot = testkit::ReadBootReport(*child);
      ASSERT_TRUE(boot.ok) << boot.json;
      const base::testkit::PeakProbe probe(child->pid());
      ASSERT_TRUE(probe.ok());

      // The listener answers after its first 4096 bytes and closes; the rest of the
      // push then fails, which is the point.
      (void)testkit::RawExchange(boot.http_port, {request}, false, std::chrono::seconds(60));
      const auto health = testkit::HttpRequest(
          "GET", "http://127.0.0.1:" + std::to_string(boot.http_port) + "/orvanta/v1/health");
      ASSERT_TRUE(health);
      EXPECT_EQ(health->status, 200);

      const long growth = probe.GrowthKiB();
      const long budget = static_cast<long>(8 * kMaxRequestBytes / 1024) + 64 * 1024;
      std::printf("[ memory ] %-16s %-26s %5.1f MiB sent, peak growth %6.2f MiB\n", kind.c_str(),
                  skill.c_str(), request.size() / 1048576.0, growth / 1024.0);
      EXPECT_GE(growth, 0);
      EXPECT_LE(growth, budget);
    }
  }
}

}  // namespace
}  // namespace tessicore::http
