// The shared-compute node against the python3 cloud of testdata/shared_compute_cloud.py,
// with a delegate of the test's own in place of the adapter executor, so that the node's
// tasks (decryption, the run beside its lease loop) run without the adapter; the node
// over the real adapter is tested in adapterexecutor/.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/testkit/child_process.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/worker/shared_compute_cloud_testing.h"
#include "veskcore/internal/worker/shared_compute_executor.h"

namespace veskcore::worker {
namespace {

using base::testkit::ChildProcess;
using namespace std::chrono_literals;
namespace json = base::json;
namespace fs = std::filesystem;

constexpr auto kNodeWait = 90s;

struct NodeCloud : SharedComputeCloud {
  NodeCloud()
      : SharedComputeCloud(std::string(TESSIVA_TESTDATA_DIR) + "/shared_compute_cloud.py", kNodeWait) {}
  size_t Count(std::string_view path) const { return LogOf(std::string(path)).size(); }
};

// Copies its decrypted input into its result, once the cloud has seen `leases` renewals.
class HoldingDelegate final : public Executor {
 public:
  HoldingDelegate(const NodeCloud& cloud, size_t leases) : cloud_(cloud), leases_(leases) {}
  base::Result<std::optional<json::Object>> Execute(const base::Context& ctx, const Command& cmd) override {
    const std::string* path = cmd.Input.FindString("source");
    if (!path) return base::Fail("no_source");
    auto until = std::chrono::steady_clock::now() + kNodeWait;
    while (cloud_.Count(kSharedComputeLeasePath) < leases_ && std::chrono::steady_clock::now() < until) {
      if (ctx.WaitFor(20ms)) return base::Fail("stopped");
    }
    auto text = base::ReadFile(*path);
    if (!text) return std::unexpected(text.error());
    return std::optional<json::Object>(json::Object{{"copied", std::move(*text)}});
  }

 private:
  const NodeCloud& cloud_;
  const size_t leases_;
};

// The lease loop renews while the delegate runs, and the task goes from dispatch to
// upload with nothing left behind.
TEST(SharedComputeNode, LeaseRenewalsRunBesideTheDelegate) {
  NodeCloud cloud;
  ASSERT_FALSE(cloud.url.empty());
  base::testkit::TempDir dir{"sc-node"};
  const fs::path runtime = dir.path() / "shared-compute";
  auto made = NewSharedComputeExecutor(std::make_shared<HoldingDelegate>(cloud, 3),
                                       {.InstanceCode = "node-1",
                                        .CoreCredentialToken = "core-tok",
                                        .VeskCloudBaseURL = cloud.url + "/",
                                        .RuntimeDir = runtime.string(),
                                        .SigningPublicKey = cloud.signing_key,
                                        .LeaseRenewInterval = 50ms});
  ASSERT_TRUE(made) << made.error().text();
  std::shared_ptr<SharedComputeExecutor> ex = *made;

  const std::string job = R"({"node_public":")" + ex->PublicKey() +
                          R"(","instance":"node-1","task_id":"t-node","sequence":1,"skill_code":"sc.copy",)"
                          R"("inputs":[{"artifact_id":"in.1","text":"hello node"}],)"
                          R"("arguments":{"source":"shared-artifact://in.1"}})";
  auto rs = cloud.Call("POST", "/test/dispatch", job);
  ASSERT_TRUE(rs && rs->status == 200);
  auto d = json::Decode<application::SharedComputeDispatch>(rs->body);
  ASSERT_TRUE(d) << d.error().text();
  Command cmd;
  cmd.LocalRunID = "run-node";
  cmd.SharedComputeDispatch = *d;

  auto out = ex->Execute(base::Context::WithTimeout({}, kNodeWait), cmd);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->Status, "success");
  EXPECT_EQ(*out->Output->FindString("state"), "succeeded");
  EXPECT_GE(cloud.Count(kSharedComputeLeasePath), 3u);
  EXPECT_EQ(cloud.Count("/upload/"), 1u);
  size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(runtime)) ++left;
  EXPECT_EQ(left, 0u) << "a task directory was left behind";
}

}  // namespace
}  // namespace veskcore::worker
