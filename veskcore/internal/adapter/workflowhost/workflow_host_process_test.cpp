// The workflow host over real HTTP against the real tessiadapter binary: the guard of
// every workflow route (token first, then the bound identity), and a restart whose state
// file holds a running and a queued instance: both are run in the background, their skill
// nodes go to the node executor's cloud path and fail fast on a desktop without a cloud,
// and every step reaches the state file; a paused instance is left alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/state_paths.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/test_fixture.h"

namespace veskcore::adapter {
namespace {

namespace rt = workflow::runtimev1;
using testing::AdapterProcess;
using namespace std::chrono_literals;

struct RouteCase {
  std::string path, method;
};
const RouteCase kRoutes[] = {
    {"/orvanta/v1/workflow/instances", "GET"},
    {"/orvanta/v1/workflow/instances", "POST"},
    {"/orvanta/v1/workflow/instances/start-receipt", "GET"},
    {"/orvanta/v1/workflow/instances/detail", "GET"},
    {"/orvanta/v1/workflow/instances/runtime", "GET"},
    {"/orvanta/v1/workflow/instances/real-joint-acceptances", "GET"},
    {"/orvanta/v1/workflow/instances/events", "GET"},
    {"/orvanta/v1/workflow/instances/control", "POST"},
    {"/orvanta/v1/workflow/local-revisions/readiness", "GET"},
    {"/orvanta/v1/workflow/local-revisions", "GET"},
    {"/orvanta/v1/workflow/local-revisions/preflight", "POST"},
    {"/orvanta/v1/workflow/local-revisions/start-candidate", "POST"},
    {"/orvanta/v1/workflow/local-revisions/decision", "POST"},
    {"/orvanta/v1/workflow/interactions/complete", "POST"},
    {"/orvanta/v1/video/production/progress", "GET"},
    {"/orvanta/v1/video/production/shot-sequence", "GET"},
    {"/orvanta/v1/video/production/shot-sequence", "POST"},
};

constexpr const char* kTokenInvalid = "{\"code\":401,\"msg\":\"desktop_token_invalid\"}\n";
constexpr const char* kNotBound = "{\"code\":409,\"msg\":\"core_workflow_identity_not_bound\"}\n";

TEST(WorkflowHostProcess, EveryRouteChecksTheTokenThenTheBoundIdentity) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "tok"}});
  ASSERT_TRUE(p) << p.error().text();
  for (const auto& r : kRoutes) {
    SCOPED_TRACE(r.method + " " + r.path);
    // The local-revision POST routes decode their body before the guard: an empty body is
    // refused as such, and the guard is met with a body that decodes.
    const bool decode_first =
        r.method == "POST" && r.path.starts_with("/orvanta/v1/workflow/local-revisions");
    if (decode_first) {
      auto empty = testing::Http((*p)->http_addr, r.method, r.path);
      EXPECT_EQ(empty.status, 400);
      EXPECT_EQ(empty.body, "{\"code\":400,\"msg\":\"workflow_local_revision_request_invalid\"}\n");
    }
    auto call = [&](const std::string& method, const std::vector<std::string>& headers) {
      if (!decode_first || method != "POST") return testing::Http((*p)->http_addr, method, r.path, headers);
      std::string rq = method + " " + r.path + " HTTP/1.1\r\nHost: " + (*p)->http_addr +
                       "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: 2\r\n";
      for (const auto& h : headers) rq += h + "\r\n";
      return testing::RawHttp((*p)->http_addr, rq + "\r\n{}");
    };
    auto no_token = call(r.method, {});
    EXPECT_EQ(no_token.status, 401);
    EXPECT_EQ(no_token.body, kTokenInvalid);
    auto wrong = call(r.method, {"X-Vesk-Token: nope"});
    EXPECT_EQ(wrong.status, 401);
    // A wrong method with a wrong token is still the token's answer, except on the progress
    // and local-revision routes, which refuse another method before the guard.
    const bool method_first = r.path == "/orvanta/v1/video/production/progress" ||
                              r.path.starts_with("/orvanta/v1/workflow/local-revisions");
    auto wrong_method = testing::Http((*p)->http_addr, "DELETE", r.path, {"Authorization: Bearer nope"});
    EXPECT_EQ(wrong_method.status, method_first ? 405 : 401);
    auto unbound = call(r.method, {"Authorization: Bearer tok"});
    EXPECT_EQ(unbound.status, 409);
    EXPECT_EQ(unbound.body, kNotBound);
  }
}

TEST(WorkflowHostProcess, ABoundIdentityPassesTheGuardToTheMethodCheck) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "tok"},
                                  {"TESSI_DESKTOP_ENTERPRISE_CODE", " ent "},
                                  {"TESSI_DESKTOP_USER_ID", "u1"}});
  ASSERT_TRUE(p) << p.error().text();
  auto rs = testing::Http((*p)->http_addr, "DELETE", "/orvanta/v1/workflow/instances", {"X-Vesk-Token: tok"});
  EXPECT_EQ(rs.status, 405);
  EXPECT_EQ(rs.body, "{\"code\":405,\"msg\":\"method_not_allowed\"}\n");
}

class RestartProcess : public ::testing::Test {
 protected:
  RestartProcess() {
    cfg_.RuntimeDir = dir_ + "/runtime";
    cfg_.EnterpriseCode = "ent";
    cfg_.UserID = "u1";
    state_ = workflowV1StatePath(cfg_);
  }

  // The state file a previous process left: its instances with the given statuses.
  void WriteState(const std::vector<std::pair<std::string, std::string>>& instances) {
    base::FakeClock clock{rt::testing::T0()};
    rt::Service svc(clock);
    for (const auto& [id, status] : instances) {
      rt::InstanceRecord r = rt::testing::PlainInstance("ent", "u1", id, 2);
      r.status = status;
      ASSERT_TRUE(svc.InsertInstance(r)) << id;
      if (status == "running") {
        ASSERT_TRUE(svc.SaveNodeRun(
            {"ent", "u1"}, {.instance_id = id, .node_id = "start", .attempt = 1, .status = "succeeded"}));
      }
    }
    std::filesystem::create_directories(std::filesystem::path(state_).parent_path());
    ASSERT_TRUE(svc.SaveMemory(state_));
  }

  // The state file as a service reads it; waits until every named instance is in status.
  std::unique_ptr<rt::Service> WaitForStatus(const std::vector<std::string>& ids, const std::string& status) {
    auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
      auto svc = std::make_unique<rt::Service>();
      if (svc->LoadMemory(state_)) {
        bool all = true;
        for (const auto& id : ids) {
          auto inst = svc->GetInstance({"ent", "u1"}, id);
          all = all && inst && inst->status == status;
        }
        if (all) return svc;
      }
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }

  const base::testkit::TempDir temp_{"workflow-restart"};
  const std::string dir_ = temp_.path().string();
  Config cfg_;
  std::string state_;
};

TEST_F(RestartProcess, RunningAndQueuedInstancesRunAgainAndFailFastWithoutACloud) {
  WriteState({{"wfi_running", "running"}, {"wfi_queued", "queued"}, {"wfi_paused", "paused"}});
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_RUNTIME_DIR", cfg_.RuntimeDir},
                                  {"TESSI_DESKTOP_ENTERPRISE_CODE", "ent"},
                                  {"TESSI_DESKTOP_USER_ID", "u1"}});
  ASSERT_TRUE(p) << p.error().text();
  auto svc = WaitForStatus({"wfi_running", "wfi_queued"}, "failed");
  ASSERT_NE(svc, nullptr) << (*p)->Log();
  for (const char* id : {"wfi_running", "wfi_queued"}) {
    SCOPED_TRACE(id);
    auto latest = rt::LatestNodeRuns(*svc->NodeRuns({"ent", "u1"}, id));
    ASSERT_TRUE(latest.contains("s1"));
    EXPECT_EQ(latest.at("s1").status, "failed");
    ASSERT_TRUE(latest.at("s1").error.has_value());
    // The desktop executor took the node (not the stand-in) and sent it to the cloud path.
    EXPECT_FALSE(latest.at("s1").error->message.empty());
    EXPECT_NE(latest.at("s1").error->message, "workflow_node_executor_required");
    EXPECT_TRUE(latest.at("s1").desktop_run_id.empty());
    EXPECT_FALSE(latest.contains("s2"));  // the run stopped at the failed node
    auto inst = svc->GetInstance({"ent", "u1"}, id);
    ASSERT_TRUE(inst->error.has_value());
    EXPECT_FALSE(inst->error->code.empty());
  }
  EXPECT_EQ(svc->GetInstance({"ent", "u1"}, "wfi_paused")->status, "paused");
  EXPECT_TRUE(svc->NodeRuns({"ent", "u1"}, "wfi_paused")->empty());
}

TEST_F(RestartProcess, TheTemporaryStateFileOfAKilledProcessGoesAtTheNextStart) {
  WriteState({{"wfi_paused", "paused"}});
  const AdapterProcess::Env env = {{"TESSI_DESKTOP_RUNTIME_DIR", cfg_.RuntimeDir},
                                   {"TESSI_DESKTOP_ENTERPRISE_CODE", "ent"},
                                   {"TESSI_DESKTOP_USER_ID", "u1"}};
  const std::filesystem::path dir = std::filesystem::path(state_).parent_path();
  const std::filesystem::path leftover = dir / ".u1.json.4711.tmp";
  {
    auto killed = AdapterProcess::Start(env);
    ASSERT_TRUE(killed) << killed.error().text();
    // What a save cut short leaves beside the state file, a moment before the kill.
    ASSERT_TRUE(base::WriteFile(leftover.string(), std::string(1 << 20, '{')));
  }  // SIGKILL, and waited for
  auto next = AdapterProcess::Start(env);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_FALSE(std::filesystem::exists(leftover)) << (*next)->Log();
  rt::Service svc;
  ASSERT_TRUE(svc.LoadMemory(state_));
  EXPECT_EQ(svc.GetInstance({"ent", "u1"}, "wfi_paused")->status, "paused");

  // A second adapter on the directory while the first runs is refused before it removes
  // anything: the first may be in the middle of a save.
  const std::filesystem::path young = dir / ".u1.json.99.tmp";
  ASSERT_TRUE(base::WriteFile(young.string(), "{"));
  auto second = AdapterProcess::Start(env, false);
  ASSERT_TRUE(second) << second.error().text();
  auto ended = (*second)->WaitExit();
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(ended->exit_code, 1);
  EXPECT_NE((*second)->Log().find("another tessiadapter (pid " + std::to_string((*next)->pid()) + ")"),
            std::string::npos)
      << (*second)->Log();
  EXPECT_TRUE(std::filesystem::exists(young));
}

}  // namespace
}  // namespace veskcore::adapter
