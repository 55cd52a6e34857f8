// Managed application adapters against a real python3 adapter program: start from the
// installed asset, leased dispatches, the adapter's wrong answers, a crash and the
// restart after it, revocation during a running call, and the start-up refusals.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/text.h"
#include "veskcore/internal/adapter/applications/application_adapters_testing.h"

namespace srt = veskcore::skillruntime::testing;

namespace veskcore::adapter {
namespace {

using namespace testing;
namespace json = base::json;

std::string Code(const std::optional<DispatchOutcome>& out) {
  if (!out) return "<not handled>";
  return out->status ? std::string("ok") : out->status.error().text();
}

const json::Object& ResultObject(const DispatchOutcome& out) {
  static const json::Object empty;
  return out.result.result ? *out.result.result : empty;
}

int64_t PidOf(const DispatchOutcome& out) {
  const json::Value* pid = ResultObject(out).Find("pid");
  return pid && pid->IsNumber() ? static_cast<int64_t>(pid->AsNumber().AsDouble()) : -1;
}

bool GoneWithin(int64_t pid, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(ManagedAdapters, StartsOnceAndRunsLeasedDispatches) {
  ::setenv("TESSI_DESKTOP_TOKEN", "desktop-secret", 1);
  ManagedAdapterFixture fx(R"({"tools": ["app.tool", "app.other"]})");
  auto first =
      fx.host->Offer(base::Context::Background(), fx.Dispatch("app.tool", R"({"mode":"echo","n":1})"));
  ASSERT_EQ(Code(first), "ok");
  EXPECT_EQ(first->result.status, "success");
  const json::Object& r = ResultObject(*first);
  EXPECT_EQ(*r.FindString("executor_ref"), "application-adapter:adp");
  const json::Object* policy = r.FindObject("policy");
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->size(), 2u);
  EXPECT_EQ(*policy->FindString("capability_ref"), "cap.tool");
  EXPECT_TRUE(policy->FindString("deadline_at")->ends_with("Z"));

  // The second tool of the same adapter shares its process.
  auto other = fx.host->Offer(base::Context::Background(), fx.Dispatch("app.other", "{}", "key-2"));
  ASSERT_EQ(Code(other), "ok");
  EXPECT_EQ(PidOf(*other), PidOf(*first));

  // The process saw only the allowed environment and got its state directory.
  json::Object start = fx.StartRecord();
  const json::Array* names = start.Find("environ") ? start.Find("environ")->IfArray() : nullptr;
  ASSERT_TRUE(names);
  for (const auto& n : *names) {
    EXPECT_NE(n.AsString(), "PATH");
    EXPECT_NE(n.AsString(), "TESSI_DESKTOP_TOKEN");
  }
  const json::Object* boot = start.FindObject("bootstrap");
  ASSERT_TRUE(boot);
  EXPECT_EQ(*boot->FindString("resource_endpoint"), "http://127.0.0.1:19999/orvanta/v1/resources/native");
  EXPECT_TRUE(boot->FindString("state_directory")
                  ->ends_with("/application_state/617070/454e542d31/" + base::HexEncode(srt::kUser) + "/" +
                              base::HexEncode(srt::kInstance)));
  EXPECT_EQ(boot->FindString("token")->size(), 64u);

  // A tool served by an adapter cannot be reached around it.
  tool::ToolDispatch around = fx.Dispatch("app.tool");
  around.executor_ref.clear();
  EXPECT_EQ(Code(fx.host->Offer(base::Context::Background(), around)), "application_adapter_policy_required");
  ::unsetenv("TESSI_DESKTOP_TOKEN");
}

TEST(ManagedAdapters, TwoToolsArrivingTogetherStartOneProcess) {
  ManagedAdapterFixture fx(R"({"tools": ["app.tool", "app.other"]})");
  std::optional<DispatchOutcome> a, b;
  std::thread ta(
      [&] { a = fx.host->Offer(base::Context::Background(), fx.Dispatch("app.tool", "{}", "ka")); });
  std::thread tb(
      [&] { b = fx.host->Offer(base::Context::Background(), fx.Dispatch("app.other", "{}", "kb")); });
  ta.join();
  tb.join();
  ASSERT_EQ(Code(a), "ok");
  ASSERT_EQ(Code(b), "ok");
  EXPECT_EQ(PidOf(*a), PidOf(*b));
}

TEST(ManagedAdapters, OverTheInvokeRoute) {
  ManagedAdapterFixture fx;
  base::http::Server http(fx.server->Handler());
  ASSERT_TRUE(http.Listen("127.0.0.1:0").has_value());
  base::http::Client client;
  base::http::ClientRequest rq{.method = "POST",
                               .url = "http://" + http.address() + "/orvanta/v1/skills/invoke"};
  rq.headers.Add("Content-Type", "application/json");
  rq.body = json::Encode(fx.Dispatch("app.tool", R"({"mode":"echo"})", "route-1")).value();
  auto rs = client.Do(base::Context::Background(), rq);
  ASSERT_TRUE(rs.has_value());
  EXPECT_EQ(rs->status, 200) << rs->body;
  EXPECT_NE(rs->body.find("\"executor_ref\":\"application-adapter:adp\""), std::string::npos) << rs->body;
}

TEST(ManagedAdapters, AdapterAnswersOutOfRule) {
  ManagedAdapterFixture fx;
  struct Case {
    const char* args;
    std::string want;
    std::string status = "";
  };
  const std::vector<Case> cases = {
      {R"({"mode":"status","code":500})", "application_adapter_bad_status"},
      {R"({"mode":"status","code":302})", "application_adapter_bad_status"},
      {R"({"mode":"foreign"})", "application_adapter_result_identity_invalid"},
      {R"({"mode":"oversize","size":4194304})", "ok", "success"},
      {R"({"mode":"oversize","size":4194305})", "application_adapter_result_invalid"},
      {R"({"mode":"failed"})", "ok", "failed"},
      {R"({"mode":"slow","seconds":0.3})", "ok", "success"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto out = fx.host->Offer(base::Context::Background(),
                              fx.Dispatch("app.tool", c.args, "key-" + std::to_string(++n)));
    ASSERT_EQ(Code(out), c.want);
    if (!c.status.empty()) {
      EXPECT_EQ(out->result.status, c.status);
    }
  }
  // Route and identity refusals before any call.
  tool::ToolDispatch d = fx.Dispatch("app.tool");
  d.session_generation.clear();
  EXPECT_EQ(Code(fx.host->Offer(base::Context::Background(), d)), "application_adapter_identity_invalid");
  d = fx.Dispatch("app.tool");
  d.app_code = " ";
  EXPECT_EQ(Code(fx.host->Offer(base::Context::Background(), d)), "application_adapter_identity_invalid");
  d = fx.Dispatch("app.tool");
  d.executor_ref = "application-adapter:other";
  EXPECT_EQ(Code(fx.host->Offer(base::Context::Background(), d)), "application_adapter_policy_mismatch");
  d = fx.Dispatch("app.tool");
  d.idempotency_key.clear();
  EXPECT_EQ(Code(fx.host->Offer(base::Context::Background(), d)), "application_adapter_invocation_required");
}

TEST(ManagedAdapters, SlowAnswerEndsAtTheMaximumDuration) {
  ApplicationAdapterTimings t;
  t.managed_max_duration = std::chrono::milliseconds(500);
  ManagedAdapterFixture fx("{}", t);
  ASSERT_EQ(Code(fx.host->Offer(base::Context::Background(), fx.Dispatch("app.tool", "{}", "k0"))), "ok");
  auto out = fx.host->Offer(base::Context::Background(),
                            fx.Dispatch("app.tool", R"({"mode":"slow","seconds":30})", "k1"));
  EXPECT_EQ(Code(out), base::kContextDeadlineExceeded);
}

TEST(ManagedAdapters, CrashedAdapterIsStartedAgain) {
  ManagedAdapterFixture fx;
  auto first = fx.host->Offer(base::Context::Background(), fx.Dispatch("app.tool", "{}", "k1"));
  ASSERT_EQ(Code(first), "ok");
  const int64_t pid = PidOf(*first);
  auto crash =
      fx.host->Offer(base::Context::Background(), fx.Dispatch("app.tool", R"({"mode":"crash"})", "k2"));
  // The connection drops with the process and its lease ends: the process's exit decides.
  EXPECT_EQ(Code(crash), "application_adapter_process_exited");
  ASSERT_TRUE(GoneWithin(pid, std::chrono::seconds(60)));
  // The lease ends with the process; once it is reaped a dispatch starts a new one.
  std::optional<DispatchOutcome> again;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    again = fx.host->Offer(base::Context::Background(), fx.Dispatch("app.tool", "{}", "k3"));
  } while (Code(again) == "application_adapter_authorization_expired" &&
           std::chrono::steady_clock::now() < until);
  ASSERT_EQ(Code(again), "ok");
  EXPECT_NE(PidOf(*again), pid);
}

// A process that exits right after a valid health answer: every dispatch that started it
// is answered from that exit, never from which wait happened to end first.
TEST(ManagedAdapters, ExitRightAfterHealthIsTheProcessExit) {
  ManagedAdapterFixture fx(R"({"exit_after_health": true})");
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto out =
        fx.host->Offer(base::Context::Background(), fx.Dispatch("app.tool", "{}", "k" + std::to_string(i)));
    EXPECT_EQ(Code(out), "application_adapter_process_exited");
  }
  // And over the invoke route of a real server.
  base::http::Server http(fx.server->Handler());
  ASSERT_TRUE(http.Listen("127.0.0.1:0").has_value());
  base::http::Client client;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    base::http::ClientRequest rq{.method = "POST",
                                 .url = "http://" + http.address() + "/orvanta/v1/skills/invoke"};
    rq.headers.Add("Content-Type", "application/json");
    rq.body = json::Encode(fx.Dispatch("app.tool", "{}", "route-" + std::to_string(i))).value();
    auto rs = client.Do(base::Context::Background(), rq);
    ASSERT_TRUE(rs.has_value());
    EXPECT_NE(rs->body.find("application_adapter_process_exited"), std::string::npos) << rs->body;
  }
}

// A revocation while the adapter holds a call ends the call as its lease's end, whichever
// end the call meets first: its lease's, or its connection dropping with the process. In
// the second case the process goes with the lease of the tool that started it, which the
// revocation may end before the call's own lease.
TEST(ManagedAdapters, RevocationDuringARunningCall) {
  struct Case {
    const char* name;
    const char* starter;  // the tool whose dispatch starts the process
  };
  for (const Case& c : {Case{"the call's lease started the process", "app.tool"},
                        Case{"another tool's lease started the process", "app.other"}}) {
    SCOPED_TRACE(c.name);
    ManagedAdapterFixture fx(R"({"tools": ["app.tool", "app.other"]})");
    auto first = fx.host->Offer(base::Context::Background(), fx.Dispatch(c.starter, "{}", "k0"));
    ASSERT_EQ(Code(first), "ok");
    const int64_t pid = PidOf(*first);
    auto warm = fx.host->Offer(base::Context::Background(), fx.Dispatch("app.tool", "{}", "k1"));
    ASSERT_EQ(Code(warm), "ok");
    ASSERT_EQ(PidOf(*warm), pid);
    std::optional<DispatchOutcome> hung;
    std::thread call([&] {
      hung = fx.host->Offer(base::Context::Background(), fx.Dispatch("app.tool", R"({"mode":"hang"})", "k2"));
    });
    // Revoked once the adapter holds the call.
    const std::string state = *fx.StartRecord().FindObject("bootstrap")->FindString("state_directory");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(state + "/hanging") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool held = std::filesystem::exists(state + "/hanging");
    fx.host->invalidateLocalApplicationAdapters();
    call.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(Code(hung), "application_adapter_authorization_expired");
    EXPECT_TRUE(GoneWithin(pid, std::chrono::seconds(60)));
    for (const char* tool : {"app.tool", "app.other"}) {
      EXPECT_EQ(Code(fx.host->Offer(base::Context::Background(), fx.Dispatch(tool, "{}", "k3"))),
                "application_adapter_authorization_expired")
          << tool;
    }
  }
}

TEST(ManagedAdapters, StartRefusals) {
  struct Case {
    const char* name;
    std::string config;
    std::string want;
    bool tamper = false;
    bool link_state = false;
  };
  const std::vector<Case> cases = {
      {"tool listed twice", R"({"tools": ["app.tool", "app.tool"]})",
       "application_adapter_readiness_invalid"},
      {"not json", R"({"readiness_line": "hello"})", "application_adapter_readiness_invalid"},
      {"health in another order", R"({"tools": ["app.tool", "app.other"], "health_tools_reversed": true})",
       "application_adapter_health_invalid"},
      {"endpoint with a slash", R"({"endpoint_suffix": "/"})", "application_adapter_endpoint_invalid"},
      {"late readiness", R"({"readiness_delay": 30})", "application_adapter_readiness_timeout"},
      {"over-long line", R"({"readiness_line": ")" + std::string(70000, 'x') + "\"}",
       "application_adapter_readiness_invalid"},
      {"executable changed after its receipt", "{}", "application_adapter_asset_digest_mismatch", true},
      {"state directory behind a link", "{}", "application_adapter_state_path_invalid", false, true},
  };
  ApplicationAdapterTimings t;
  t.startup_window = std::chrono::seconds(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedAdapterFixture fx(c.config, t);
    if (c.tamper) {
      std::ofstream(fx.dir() / kInstallRoot / "app_adapter.py", std::ios::app) << "# changed\n";
    }
    if (c.link_state) {
      std::filesystem::create_directories(fx.dir() / "elsewhere");
      std::filesystem::create_directory_symlink(fx.dir() / "elsewhere", fx.dir() / "application_state");
    }
    EXPECT_EQ(Code(fx.host->Offer(base::Context::Background(), fx.Dispatch("app.tool"))), c.want);
    // A failed start is not retried.
    EXPECT_EQ(Code(fx.host->Offer(base::Context::Background(), fx.Dispatch("app.tool", "{}", "k2"))), c.want);
  }
}

// The bootstrap record is written while the start-up window is open. With a record larger
// than a pipe holds, a program that never reads its stdin keeps the write waiting, and one
// that closes it makes the write fail, whenever either happens; the program is then killed
// and the failed start is not retried.
TEST(ManagedAdapters, BootstrapNotTakenByTheProgram) {
  struct Case {
    const char* name;
    const char* program;
    std::chrono::milliseconds window;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"never reads", "#!/bin/sh\necho $$ > pid\nexec /bin/sleep 120\n", std::chrono::seconds(1),
       "application_adapter_bootstrap_timeout"},
      {"closes its stdin", "#!/bin/sh\necho $$ > pid\nexec 0<&-\nexec /bin/sleep 120\n",
       std::chrono::seconds(60), "application_adapter_bootstrap_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplicationAdapterTimings t;
    t.startup_window = c.window;
    ManagedAdapterFixture fx({.program = c.program, .session_generation = std::string(256 * 1024, 'g')}, "{}",
                             t);
    EXPECT_EQ(Code(fx.host->Offer(base::Context::Background(), fx.Dispatch("app.tool"))), c.want);
    const std::string pid = base::TrimSpace(ReadFile(fx.dir() / kInstallRoot / "pid"));
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(GoneWithin(std::stoll(pid), std::chrono::seconds(60)));
    EXPECT_EQ(Code(fx.host->Offer(base::Context::Background(), fx.Dispatch("app.tool", "{}", "k2"))), c.want);
  }
}

// Plans are reused between dispatches only while the deployment file stays the same one.
TEST(ManagedAdapters, DeploymentChangesReachTheNextDispatch) {
  ManagedAdapterFixture fx(R"({"tools": ["app.tool", "app.other"]})");
  auto offer = [&](const std::string& key) {
    return Code(fx.host->Offer(base::Context::Background(), fx.Dispatch("app.tool", "{}", key)));
  };
  ASSERT_EQ(offer("k1"), "ok");
  ASSERT_EQ(offer("k2"), "ok");

  // The capability's provider now names the other tool: the running lease no longer fits.
  std::string moved = ManagedProfile();
  const std::string from = R"("adapter_ref":"adapters/app.tool")";
  moved.replace(moved.find(from), from.size(), R"("adapter_ref":"adapters/app.other")");
  auto profile = base::json::Decode<application::DeploymentProfile>(moved);
  ASSERT_TRUE(profile);
  ASSERT_TRUE(fx.server->capabilityStore().Save(*profile));
  EXPECT_EQ(offer("k3"), "application_adapter_policy_mismatch");

  // Gone (as after a session ends): no plan at all.
  const auto file = fx.server->capabilityStore().dataDir() / "application_deployments" / "app.json";
  ASSERT_TRUE(std::filesystem::remove(file));
  EXPECT_EQ(offer("k4"), "application_adapter_policy_unavailable");

  auto back = base::json::Decode<application::DeploymentProfile>(ManagedProfile());
  ASSERT_TRUE(back);
  ASSERT_TRUE(fx.server->capabilityStore().Save(*back));
  EXPECT_EQ(offer("k5"), "ok");
}

}  // namespace
}  // namespace veskcore::adapter
