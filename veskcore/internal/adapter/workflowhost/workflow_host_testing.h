// Test support only: a run of the workflow host that records which instances it was asked
// to run and ends each run at once without touching the instance, the answer of a route,
// and a dispatch server behind a real loopback listener for the route tests.
//   auto runner = std::make_shared<testing::RecordingInstanceRunner>();
//   host->SetRunner(runner);  ...  ASSERT_TRUE(runner->WaitRuns(1));
//   testing::WorkflowRouteServer route("workflow-queries");
//   route.Start(runner);  testing::EnvelopeAnswer a = route.Call("GET", "/orvanta/v1/workflow/instances");
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"

namespace veskcore::adapter::testing {

class RecordingInstanceRunner final : public WorkflowInstanceRunner {
 public:
  base::Status Run(const base::Context&, const workflow::runtimev1::Identity&,
                   std::string_view instance_id) override {
    std::lock_guard lock(mu_);
    runs_.emplace_back(instance_id);
    cv_.notify_all();
    return base::Ok();
  }
  // False when fewer than n runs were asked for within 30 seconds.
  bool WaitRuns(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return runs_.size() >= n; });
  }
  std::vector<std::string> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> runs_;
};

// One answer of a workflow route: its status and its envelope {code, msg, data}.
struct EnvelopeAnswer {
  int status = 0;
  base::json::Object body;
  int64_t code() const {
    const base::json::Number* n = body.FindNumber("code");
    return n ? n->AsInt64().value_or(-1) : -1;
  }
  std::string msg() const {
    const std::string* m = body.FindString("msg");
    return m ? *m : "";
  }
  const base::json::Object& data() const {
    static const base::json::Object kNone;
    const base::json::Object* d = body.FindObject("data");
    return d ? *d : kNone;
  }
  const base::json::Array& items() const {
    static const base::json::Array kNone;
    const base::json::Array* a = data().FindArray("items");
    return a ? *a : kNone;
  }
};

// An answer of status whose body is read as one JSON object; a body that is not one leaves
// the envelope empty, and fails the test when must_be_object.
inline EnvelopeAnswer ReadEnvelopeAnswer(int status, std::string_view body, bool must_be_object = false) {
  EnvelopeAnswer out{.status = status};
  auto v = base::json::Read(body);
  if (must_be_object) {
    EXPECT_TRUE(v && v->IsObject()) << body;
  }
  if (v && v->IsObject()) out.body = v->AsObject();
  return out;
}

// The dispatch server of a private runtime directory behind a real loopback listener: user
// u1 of enterprise ent on desk, the desktop token kToken, no cloud and no sync at start.
// Change cfg before Start.
class WorkflowRouteServer {
 public:
  static constexpr std::string_view kToken = "desk-token";

  explicit WorkflowRouteServer(std::string_view dir_prefix) : dir(dir_prefix) {
    cfg = LoadConfig([](std::string_view) { return std::nullopt; });
    cfg.RuntimeDir = dir.path().string();
    cfg.EnterpriseCode = "ent";
    cfg.UserID = "u1";
    cfg.InstanceCode = "desk";
    cfg.Token = std::string(kToken);
    cfg.AutoSyncOnStart = false;
  }
  ~WorkflowRouteServer() { Stop(); }
  WorkflowRouteServer(const WorkflowRouteServer&) = delete;
  WorkflowRouteServer& operator=(const WorkflowRouteServer&) = delete;

  // Builds the server of cfg with runner in place of the coordinator, lets its start-up
  // tasks (the restart recovery) end so that they race nothing a test does next, and
  // listens.
  void Start(std::shared_ptr<WorkflowInstanceRunner> runner) {
    server = NewServer(cfg);
    host().SetRunner(std::move(runner));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server->tasks().running() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    http = std::make_unique<base::http::Server>(server->Handler());
    ASSERT_TRUE(http->Listen("127.0.0.1:0").has_value());
  }
  // Ends the listener and the server; the runtime directory stays for the next Start.
  void Stop() {
    if (http) http->Stop();
    http.reset();
    server.reset();
  }
  WorkflowV1Host& host() const { return *server->workflowV1(); }

  // One request to target (a path and its query), with the desktop token unless told
  // otherwise; a non-empty body goes as JSON. The answer as it came (status 0 when the
  // exchange failed).
  base::http::ClientResponse Send(const std::string& method, const std::string& target,
                                  const std::string& body = "", bool with_token = true) const {
    base::http::Client client;
    base::http::ClientRequest rq{.method = method, .url = "http://" + http->address() + target};
    if (with_token) rq.headers.Add("Authorization", "Bearer " + std::string(kToken));
    if (!body.empty()) {
      rq.headers.Add("Content-Type", "application/json");
      rq.body = body;
    }
    auto rs = client.Do(base::Context::Background(), rq);
    EXPECT_TRUE(rs) << (rs ? "" : rs.error().text());
    return rs ? std::move(*rs) : base::http::ClientResponse{};
  }
  // Send, its body read as one JSON object.
  EnvelopeAnswer Call(const std::string& method, const std::string& target, const std::string& body = "",
                      bool with_token = true) const {
    const base::http::ClientResponse rs = Send(method, target, body, with_token);
    if (rs.status == 0) return {};
    return ReadEnvelopeAnswer(rs.status, rs.body, /*must_be_object=*/true);
  }

  base::testkit::TempDir dir;
  Config cfg;
  std::shared_ptr<Server> server;
  std::unique_ptr<base::http::Server> http;
};

}  // namespace veskcore::adapter::testing
