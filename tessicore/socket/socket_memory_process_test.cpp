// Memory of the real tessicore program for the largest frames the framed socket takes:
// 31 MiB JSON values of the costliest shapes, through every command that holds them.
// The peak growth of one exchange (VmHWM after clear_refs) stays within 8 times the
// bytes received plus 64 MiB.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/testkit/process_memory.h"
#include "tessicore/socket/socket_frame.h"
#include "tessicore/testkit/child_process.h"
#include "tessicore/testkit/json_shapes.h"
#include "tessicore/testkit/loopback.h"

namespace tessicore::socket {
namespace {

constexpr size_t kShapeBytes = size_t{31} << 20;
constexpr long kFixedAllowanceKiB = 64 * 1024;

// The frame body that carries the shape through one command. The bridge parses its
// whole input; observe streams its "elements"; echo and workflow_run hand it on whole.
std::string Body(const std::string& path, const std::string& shape) {
  const std::string scope =
      R"("scope":{"native_window":1001,"expected_process_id":4242,"authorization_receipt":"r"})";
  if (path == "echo") return R"({"cmd":"run_skill","skill_name":"desktop.echo","input":{"x":)" + shape + "}}";
  if (path == "workflow_run") {
    return R"({"cmd":"workflow_run","workflow_id":"w","skill_name":"desktop.echo","input":{"x":)" + shape +
           "}}";
  }
  if (path == "bridge") {
    return R"({"cmd":"run_skill","skill_name":"software_robot_uia_bridge","input":{"bridge_token":"tok",)"
           R"("operation":"readiness","x":)" +
           shape + "}}";
  }
  const std::string elements = shape.starts_with("[") ? shape : "[" + shape + "]";
  return R"({"cmd":"run_skill","skill_name":"software_robot_uia_bridge","input":{"bridge_token":"tok",)"
         R"("operation":"observe",)" +
         scope + R"(,"elements":)" + elements + "}}";
}

TEST(SocketMemoryProcessTest, LargestFramesOfEveryShapeStayWithinTheirBudget) {
  const std::string fixture = std::string(TESSIVA_SOURCE_DIR) + "/tessicore/desktop/testdata/desktop.json";
  for (const std::string kind : testkit::kJsonShapeKinds) {
    const std::string shape = testkit::JsonShape(kind, kShapeBytes);
    for (const std::string path : {"echo", "bridge", "observe", "workflow_run"}) {
      SCOPED_TRACE(kind + " through " + path);
      const std::string frame = EncodeSocketFrame(path == "workflow_run" ? 0x5F : 0x80, Body(path, shape));
      ASSERT_LE(frame.size(), size_t{0x2000000} + 8);
      // A fresh process each time: memory a previous exchange left to the allocator
      // would hide this one's peak.
      auto child = testkit::ChildProcess::Start(
          std::string(TESSIVA_BIN_DIR) + "/tessicore",
          {"--socket-listen", "--desktop-fixture=" + fixture, "--serve"}, {"TESSI_NATIVE_CORE_TOKEN=tok"});
      ASSERT_TRUE(child);
      const testkit::BootReport boot = testkit::ReadBootReport(*child);
      ASSERT_TRUE(boot.ok) << boot.json;
      const base::testkit::PeakProbe probe(child->pid());
      ASSERT_TRUE(probe.ok());

      const std::string answer =
          testkit::RawExchange(boot.socket_port, {frame}, false, std::chrono::seconds(120));
      // Read by hand: the observe reply is larger than the shell's frames may be.
      ASSERT_GT(answer.size(), 9u);
      const auto byte = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(answer[i]));
      };
      ASSERT_EQ(size_t{(byte(4) << 24) | (byte(5) << 16) | (byte(6) << 8) | byte(7)} + 8, answer.size());
      const std::string_view reply = std::string_view(answer).substr(9);
      // Echo and workflow_run answer with the input inside; the bridge refuses a
      // nesting it cannot read, and answers otherwise.
      const bool refused = kind == "deep nesting" && (path == "bridge" || path == "observe");
      EXPECT_NE(reply.find(refused ? R"("status":"failed")" : R"("status":"success")"), std::string::npos)
          << reply.substr(0, 300);

      const long growth = probe.GrowthKiB();
      const long budget = static_cast<long>(8 * frame.size() / 1024) + kFixedAllowanceKiB;
      std::printf("[ memory ] %-16s %-13s %5.1f MiB received, peak growth %6.1f MiB (%.2fx)\n", kind.c_str(),
                  path.c_str(), frame.size() / 1048576.0, growth / 1024.0, growth * 1024.0 / frame.size());
      EXPECT_GE(growth, 0);
      EXPECT_LE(growth, budget) << "received " << frame.size() << " bytes";
    }
  }
}

}  // namespace
}  // namespace tessicore::socket
