// The bridge and the fixture desktop of the real tessicore program at their limits: a
// capture larger than the core holds, a long text typed into a field, and a control
// peer that connects and sends nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/testkit/process_memory.h"
#include "base/testkit/temp_dir.h"
#include "rapidjson/document.h"
#include "tessicore/testkit/child_process.h"
#include "tessicore/testkit/desktop_control.h"
#include "tessicore/testkit/loopback.h"
#include "tessicore/uia/software_robot_uia_adapter.h"

namespace tessicore {
namespace {

using namespace std::chrono_literals;

constexpr char kPrlimit[] = "/usr/bin/prlimit";
constexpr char kAddressSpaceLimit[] = "--as=3221225472";  // 3 GiB

// A core on a fixture desktop, its HTTP listener and its control socket, optionally
// under an address-space limit.
struct LimitsCore {
  base::testkit::TempDir dir{"tessicore-limits"};
  std::string control = dir.File("control.sock");
  std::unique_ptr<testkit::ChildProcess> child;
  testkit::BootReport boot;
  int pid = 0;

  LimitsCore(const std::string& fixture_json, bool address_space_limit) {
    const std::string fixture = dir.File("desktop.json");
    std::ofstream(fixture) << fixture_json;
    const std::string core = std::string(TESSIVA_BIN_DIR) + "/tessicore";
    std::vector<std::string> args = {"--http-listen", "--desktop-fixture=" + fixture,
                                     "--desktop-control=" + control, "--serve"};
    if (address_space_limit) args.insert(args.begin(), {kAddressSpaceLimit, "--", core});
    child = testkit::ChildProcess::Start(address_space_limit ? kPrlimit : core, args,
                                         {"TESSI_NATIVE_CORE_TOKEN=tok"});
    if (child) boot = testkit::ReadBootReport(*child);
    // prlimit sets the limit on itself and becomes the core.
    if (boot.ok) pid = child->pid();
  }
  bool ok() const { return boot.ok && pid > 0; }

  // A bridge call; the error says what curl saw and after how long. The bound is wide:
  // a capture at the pixel limit is a 171 MiB reply, which a loaded machine takes its
  // time to encode and carry (more than ten seconds has been seen).
  base::Result<testkit::HttpReply> Bridge(const std::string& input) const {
    return testkit::HttpCall(
        "POST", "http://127.0.0.1:" + std::to_string(boot.http_port) + "/orvanta/v1/skills/invoke",
        R"({"input":)" + input + R"(,"skill_name":"software_robot_uia_bridge"})", kReplyBound);
  }
  // "ok", or what the health call got instead.
  std::string Health() const {
    auto health = testkit::HttpCall(
        "GET", "http://127.0.0.1:" + std::to_string(boot.http_port) + "/orvanta/v1/health", "", kReplyBound);
    if (!health) return health.error().text();
    return health->status == 200 ? "ok" : "status " + std::to_string(health->status);
  }

  static constexpr std::chrono::minutes kReplyBound{5};
};

std::string Window(int handle, int width, int height) {
  return R"({"handle":)" + std::to_string(handle) + R"(,"pid":4242,"title":"W)" + std::to_string(handle) +
         R"(","rect":[0,0,)" + std::to_string(width) + "," + std::to_string(height) +
         R"(],"capture":{"render":[1,2,3,4]}})";
}

std::string Capture(int handle) {
  return R"({"bridge_token":"tok","operation":"capture_window","scope":{"native_window":)" +
         std::to_string(handle) + R"(,"expected_process_id":4242,"authorization_receipt":"r"}})";
}

// A capture over the core's pixel limit is answered with the bounds error before a
// pixel is held, so the core lives on under a 3 GiB address space (a 16384 x 16384
// capture would need about 4 GiB); a capture at the limit still fits.
TEST(DesktopLimitsProcessTest, CaptureOverThePixelLimitAnswersTheBoundsErrorUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#endif
  ASSERT_TRUE(std::filesystem::exists(kPrlimit)) << kPrlimit << " (util-linux) is needed to limit the core";
  constexpr int kWide = 8192, kHigh = 4096;
  static_assert(int64_t{kWide} * kHigh == uia::kMaxCapturePixels);
  const std::string fixture = R"({"processes":[{"pid":4242,"path":"/opt/erp/erp.exe"}],"windows":[)" +
                              Window(2001, 16384, 16384) + "," + Window(2002, kWide + 1, kHigh) + "," +
                              Window(2003, kWide, kHigh) + "," + Window(2004, 4096, 4096) + "]}";
  LimitsCore core(fixture, /*address_space_limit=*/true);
  ASSERT_TRUE(core.ok()) << core.boot.json;

  for (int handle : {2001, 2002}) {
    SCOPED_TRACE(handle);
    const auto reply = core.Bridge(Capture(handle));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 422);
    EXPECT_NE(reply->body.find(R"("output":{"error_code":"software_robot_screenshot_bounds_invalid"})"),
              std::string::npos)
        << reply->body.substr(0, 300);
    EXPECT_EQ(core.Health(), "ok");
  }

  for (const auto& [handle, width, height] : {std::tuple{2003, kWide, kHigh}, std::tuple{2004, 4096, 4096}}) {
    SCOPED_TRACE(handle);
    const base::testkit::PeakProbe probe(core.pid);
    const auto started = std::chrono::steady_clock::now();
    const auto reply = core.Bridge(Capture(handle));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // What was measured, in every failure message and on the test's output.
    char measured[256];
    std::snprintf(measured, sizeof measured,
                  "capture %dx%d: %s after %lld ms, reply %.1f MiB, core's peak growth %.1f MiB", width,
                  height,
                  reply ? ("status " + std::to_string(reply->status)).c_str() : reply.error().text().c_str(),
                  static_cast<long long>(took.count()), reply ? reply->body.size() / 1048576.0 : 0.0,
                  probe.GrowthKiB() / 1024.0);
    std::printf("[ memory ] %s\n", measured);
    ASSERT_TRUE(reply) << measured << "; the core: " << core.Health();
    ASSERT_EQ(reply->status, 200) << measured << " " << reply->body.substr(0, 300);
    const std::string head = R"("output":{"width":)" + std::to_string(width) + R"(,"height":)" +
                             std::to_string(height) + R"(,"bgra_base64":"AQIDBAECAwQ)";
    EXPECT_NE(reply->body.find(head), std::string::npos) << measured << " " << reply->body.substr(0, 300);
    const size_t base64 = (size_t{4} * width * height + 2) / 3 * 4;
    EXPECT_GT(reply->body.size(), base64) << measured;
    EXPECT_LT(reply->body.size(), base64 + 1024) << measured;
  }
  EXPECT_EQ(core.Health(), "ok");
}

// Typing holds the text about once, not a copy of the field per character: the peak
// stays within 8 times the text plus 64 MiB, with and without a recording reading
// every change (which merges them into one action with the whole value).
TEST(DesktopLimitsProcessTest, TypingALongTextKeepsThePeakSmall) {
  const std::string fixture =
      R"({"processes":[{"pid":4242,"path":"/opt/erp/erp.exe"}],"focus":"customer","windows":[)"
      R"({"handle":1001,"pid":4242,"title":"Orders","rect":[0,0,4,2],"elements":[)"
      R"({"automation_id":"customer","name":"Customer","control_type":50004,"patterns":["value"],)"
      R"("rect":[0,0,4,1]}]}]})";
  LimitsCore core(fixture, /*address_space_limit=*/false);
  ASSERT_TRUE(core.ok()) << core.boot.json;
  const std::string scope =
      R"("scope":{"native_window":1001,"expected_process_id":4242,"authorization_receipt":"r"})";

  const struct {
    size_t bytes;
    bool recording;
  } cases[] = {{size_t{16} << 10, true}, {size_t{4} << 20, false}};
  std::string typed;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + (c.recording ? " bytes, recording" : " bytes"));
    if (c.recording) {
      const auto started =
          core.Bridge(R"({"bridge_token":"tok","operation":"recording_start",)" + scope + "}");
      ASSERT_TRUE(started && started->status == 200) << (started ? started->body : started.error().text());
    }
    const std::string text(c.bytes, c.recording ? 'r' : 't');
    const base::testkit::PeakProbe probe(core.pid);
    ASSERT_TRUE(probe.ok());
    EXPECT_EQ(testkit::DesktopControl(core.control, R"({"cmd":"type","text":")" + text + R"("})"),
              R"({"ok":true})");
    const long growth = probe.GrowthKiB();
    typed += text;
    std::printf("[ memory ] typing %zu bytes%s: peak growth %.1f MiB\n", c.bytes,
                c.recording ? " while recording" : "", growth / 1024.0);
    EXPECT_GE(growth, 0);
    EXPECT_LE(growth, static_cast<long>(8 * c.bytes / 1024) + 64 * 1024);
    if (c.recording) {
      const auto stopped =
          core.Bridge(R"({"bridge_token":"tok","operation":"recording_stop",)" + scope + "}");
      ASSERT_TRUE(stopped && stopped->status == 200)
          << (stopped ? stopped->body.substr(0, 300) : stopped.error().text());
      rapidjson::Document doc;
      doc.Parse(stopped->body.c_str(), stopped->body.size());
      ASSERT_TRUE(doc.IsObject()) << stopped->body.substr(0, 300);
      const auto& events = doc["output"]["events"];
      ASSERT_TRUE(events.IsArray() && events.Size() >= 1) << stopped->body.substr(0, 300);
      const auto& last = events[events.Size() - 1];
      EXPECT_STREQ(last["action_type"].GetString(), "set_value");
      EXPECT_EQ(std::string(last["value"].GetString(), last["value"].GetStringLength()), typed);
    }
  }
}

// A control peer that connects and sends nothing holds no one else up: the next peer's
// command is answered, and the silent peer is cut after the control socket's limit.
TEST(DesktopLimitsProcessTest, SilentControlPeerDoesNotBlockAnother) {
  const std::string fixture =
      R"({"processes":[{"pid":4242,"path":"/p"}],"windows":[)" + Window(1001, 4, 2) + "]}";
  LimitsCore core(fixture, /*address_space_limit=*/false);
  ASSERT_TRUE(core.ok()) << core.boot.json;
  const int silent = testkit::ConnectDesktopControl(core.control);
  ASSERT_GE(silent, 0);
  // Accepted first; then the other peer's command, which must be answered.
  auto answered = std::async(std::launch::async, [&] {
    return testkit::DesktopControl(core.control, R"({"cmd":"hide","window":1001})");
  });
  ASSERT_EQ(answered.wait_for(60s), std::future_status::ready) << "the other peer waited a minute";
  EXPECT_EQ(answered.get(), R"({"ok":true})");
  // The silent peer is closed by the core (the end of the stream), not by this test.
  timeval limit{60, 0};
  ASSERT_EQ(::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  char c;
  EXPECT_EQ(::recv(silent, &c, 1, 0), 0);
  ::close(silent);
  // A peer that sends half a line and stops is cut the same way.
  const int half = testkit::ConnectDesktopControl(core.control);
  ASSERT_GE(half, 0);
  ASSERT_EQ(::send(half, "{\"cmd\":", 7, MSG_NOSIGNAL), 7);
  ASSERT_EQ(::setsockopt(half, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  EXPECT_EQ(::recv(half, &c, 1, 0), 0);
  ::close(half);
  EXPECT_EQ(testkit::DesktopControl(core.control, R"({"cmd":"show","window":1001})"), R"({"ok":true})");
}

}  // namespace
}  // namespace tessicore
