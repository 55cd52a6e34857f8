// The worker routes over the real adapter HTTP server: the host installed as the
// server's worker host, requests over loopback.
#include "veskcore/internal/runtimehost/host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/mosquitto_broker.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/envelope.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/dispatch/invoke.h"

namespace veskcore::runtimehost {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;
namespace http = base::http;

struct HostRig {
  explicit HostRig(std::string token = "") {
    cfg = adapter::LoadConfig([](std::string_view) { return std::nullopt; });
    cfg.RuntimeDir = dir.path().string();
    cfg.AutoSyncOnStart = false;
    cfg.Token = token;
    server = adapter::NewServer(cfg);
    host = std::make_shared<Host>(server, cfg);
    server->services().worker_host = host;
    http_server = std::make_unique<http::Server>(server->ProcessHandler(), adapter::invokeServerOptions());
    EXPECT_TRUE(http_server->Listen("127.0.0.1:0"));
    base_url = "http://127.0.0.1:" + std::to_string(http_server->port());
  }
  ~HostRig() {
    host->Close();
    host->waitForWorkers();
    http_server->Stop();
    server->Stop();
  }

  struct Answer {
    int status = 0;
    json::Value body;
    std::string text;
  };
  Answer Do(std::string method, std::string path, http::Headers headers = {}, std::string body = "") {
    http::ClientRequest rq{.method = std::move(method),
                           .url = base_url + path,
                           .headers = std::move(headers),
                           .body = std::move(body)};
    auto rs = client.Do(base::Context::WithTimeout({}, 60s), rq);
    if (!rs) return {0, {}, rs.error().text()};
    auto v = json::Read(rs->body);
    return {rs->status, v ? *v : json::Value(), rs->body};
  }
  Answer Connect(const std::string& body, http::Headers extra = {}) {
    extra.Add("Content-Type", "application/json");
    return Do("POST", "/orvanta/v1/worker/connect", std::move(extra), body);
  }
  json::Object Status() {
    http::Headers h;
    if (!cfg.Token.empty()) h.Add("X-Vesk-Token", cfg.Token);
    auto a = Do("GET", "/orvanta/v1/worker/status", h);
    const json::Object* data = a.body.IsObject() ? a.body.AsObject().FindObject("data") : nullptr;
    return data ? *data : json::Object{};
  }
  // Waits for the state record to show status (a worker reports from its own task).
  bool WaitForStatus(std::string_view status) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      const json::Object snap = host->snapshot();
      const std::string* s = snap.FindString("status");
      if (s && *s == status) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  base::testkit::TempDir dir{"runtimehost"};
  adapter::Config cfg;
  std::shared_ptr<adapter::Server> server;
  std::shared_ptr<Host> host;
  std::unique_ptr<http::Server> http_server;
  http::Client client{{.follow_redirects = false, .use_env_proxy = false}};
  std::string base_url;
};

std::string Msg(const HostRig::Answer& a) {
  const std::string* m = a.body.IsObject() ? a.body.AsObject().FindString("msg") : nullptr;
  return m ? *m : "<" + a.text + ">";
}

std::string Str(const json::Object& o, std::string_view key) {
  const std::string* s = o.FindString(key);
  return s ? *s : "<absent>";
}

// Credential exchange over plain HTTP to another machine is refused before anything is
// sent, so such a worker keeps failing its attempts without a network.
constexpr char kValidConnect[] =
    R"({"enterprise_code":"ent-1","instance_code":"desk-1","client_id":"c1","broker_addr":"b:1883",)"
    R"("mqtt_credential_url":"http://192.0.2.1/cred","core_credential_token":"tok"})";

// Through a caller with the token: without one, a foreign page is refused by the token
// check before the connect route's own checks.
TEST(WorkerHostRoutes, ChecksInOrder) {
  HostRig rig("tok");
  struct Case {
    const char* name;
    std::string method, path, content_type, origin, body;
    int status;
    std::string msg;
  } cases[] = {
      {"status answers", "GET", "/orvanta/v1/worker/status", "", "", "", 200, "ok"},
      {"status POST", "POST", "/orvanta/v1/worker/status", "", "", "", 405, "method_not_allowed"},
      {"connect GET", "GET", "/orvanta/v1/worker/connect", "", "", "", 405, "method_not_allowed"},
      {"connect without JSON type", "POST", "/orvanta/v1/worker/connect", "text/plain", "", kValidConnect,
       415, "worker_connect_json_required"},
      {"connect from a foreign page", "POST", "/orvanta/v1/worker/connect", "application/json",
       "http://evil.example", kValidConnect, 403, "worker_configuration_local_only"},
      {"connect from an opaque origin", "POST", "/orvanta/v1/worker/connect", "application/json", "null",
       kValidConnect, 403, "worker_configuration_local_only"},
      {"empty object", "POST", "/orvanta/v1/worker/connect", "application/json", "", "{}", 400,
       "worker_identity_or_credential_exchange_required"},
      {"blank token", "POST", "/orvanta/v1/worker/connect", "application/json; charset=utf-8", "",
       R"({"enterprise_code":"e","instance_code":"d","mqtt_credential_url":"u","core_credential_token":"  "})",
       400, "worker_identity_or_credential_exchange_required"},
      {"not JSON", "POST", "/orvanta/v1/worker/connect", "application/json", "", "enterprise", 400,
       "invalid_json"},
      {"empty body", "POST", "/orvanta/v1/worker/connect", "application/json", "", "", 400, "invalid_json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    h.Add("X-Vesk-Token", "tok");
    if (!c.content_type.empty()) h.Add("Content-Type", c.content_type);
    if (!c.origin.empty()) h.Add("Origin", c.origin);
    auto a = rig.Do(c.method, c.path, h, c.body);
    EXPECT_EQ(a.status, c.status) << a.text;
    EXPECT_EQ(Msg(a), c.msg);
    const json::Object& o = a.body.AsObject();
    EXPECT_EQ(o.FindNumber("code")->AsInt64(), c.status == 200 ? 0 : c.status);
    if (c.msg == "invalid_json") {
      const json::Object* data = o.FindObject("data");
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(Str(*data, "reason_code"), "worker_connect_contract_invalid");
      EXPECT_NE(Str(*data, "detail"), "");
    }
  }
  EXPECT_EQ(Str(rig.Status(), "status"), "disconnected") << "no refused request starts a worker";
  // Only the exact paths are worker routes.
  EXPECT_EQ(rig.Do("GET", "/orvanta/v1/worker/status/").status, 404);
  EXPECT_EQ(rig.Do("GET", "/orvanta/v1/Worker/status").status, 404);
}

TEST(WorkerHostRoutes, TokenGuardsStatusAndConnect) {
  HostRig rig("secret");
  auto status = rig.Do("GET", "/orvanta/v1/worker/status");
  EXPECT_EQ(status.status, 401);
  EXPECT_EQ(Msg(status), "desktop_token_invalid");
  http::Headers bearer;
  bearer.Add("Authorization", "Bearer secret");
  EXPECT_EQ(rig.Do("GET", "/orvanta/v1/worker/status", bearer).status, 200);
  http::Headers vesk;
  vesk.Add("X-Vesk-Token", " secret ");
  EXPECT_EQ(rig.Do("GET", "/orvanta/v1/worker/status", vesk).status, 200);

  auto refused = rig.Connect(kValidConnect);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Msg(refused), "desktop_token_invalid");
  vesk.Add("Origin", "http://127.0.0.1:5173");
  auto accepted = rig.Connect(kValidConnect, vesk);
  EXPECT_EQ(accepted.status, 202) << accepted.text;
  EXPECT_EQ(Msg(accepted), "worker_connecting");
}

TEST(WorkerHostLifecycle, ConnectReportsTheWorkerAndTwoConnectsReplaceIt) {
  HostRig rig;
  auto first = rig.Connect(kValidConnect);
  ASSERT_EQ(first.status, 202) << first.text;
  const json::Object* data = first.body.AsObject().FindObject("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Str(*data, "enterprise_code"), "ent-1");
  EXPECT_EQ(Str(*data, "broker_addr"), "b:1883");
  EXPECT_NE(Str(*data, "updated_at"), "<absent>");
  ASSERT_TRUE(rig.WaitForStatus("reconnecting"));
  EXPECT_EQ(Str(rig.Status(), "error"), "mqtt_credential_url_insecure");

  auto second =
      rig.Connect(R"({"enterprise_code":" ent-2 ","instance_code":"desk-2",)"
                  R"("mqtt_credential_url":"http://192.0.2.1/cred","core_credential_token":"tok"})");
  ASSERT_EQ(second.status, 202);
  ASSERT_TRUE(rig.WaitForStatus("reconnecting"));
  json::Object st = rig.Status();
  EXPECT_EQ(Str(st, "enterprise_code"), " ent-2 ") << "kept as received";
  EXPECT_EQ(Str(st, "instance_code"), "desk-2");
  EXPECT_EQ(Str(st, "client_id"), "");
  // The first worker winds down after the second started; its reports do not land.
  rig.host->Close();
  rig.host->waitForWorkers();
  st = rig.Status();
  EXPECT_EQ(Str(st, "status"), "disconnected");
  EXPECT_EQ(Str(st, "error"), "<absent>");
  EXPECT_EQ(Str(st, "enterprise_code"), " ent-2 ");
}

TEST(WorkerHostLifecycle, WorkerThatCannotBeCreatedShowsFailed) {
  HostRig rig;
  // A shared-compute node names a directory it empties: one outside the adapter's runtime
  // directory (here the test's own home for it) is refused before anything is touched.
  base::testkit::TempDir outside{"host-outside"};
  std::ofstream(outside.path() / "keep.txt") << "mine";
  std::filesystem::create_directories(outside.path() / "task-0123456789abcdef");
  struct Case {
    std::string extra, error;
  } cases[] = {
      {"", "shared_compute_runtime_identity_incomplete"},
      {R"(,"veskcloud_base_url":"https://cloud.example","shared_compute_runtime_dir":")" +
           outside.path().string() + R"(")",
       "shared_compute_runtime_path_invalid"},
      {R"(,"veskcloud_base_url":"https://cloud.example","shared_compute_runtime_dir":"/")",
       "shared_compute_runtime_path_invalid"},
      {R"(,"veskcloud_base_url":"http://cloud.example")", "shared_compute_endpoint_scheme_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    auto a =
        rig.Connect(R"({"enterprise_code":"ent-9","instance_code":"desk-9","shared_compute_enabled":true,)"
                    R"("mqtt_credential_url":"https://cloud.invalid/cred","core_credential_token":"tok")" +
                    c.extra + "}");
    ASSERT_EQ(a.status, 202);
    const json::Object& data = *a.body.AsObject().FindObject("data");
    EXPECT_EQ(Str(data, "status"), "failed");
    EXPECT_EQ(Str(data, "error"), c.error);
    EXPECT_EQ(Str(data, "enterprise_code"), "ent-9");
    EXPECT_EQ(Str(rig.Status(), "instance_code"), "desk-9");
  }
  EXPECT_TRUE(std::filesystem::exists(outside.path() / "keep.txt"));
  EXPECT_TRUE(std::filesystem::exists(outside.path() / "task-0123456789abcdef"));
}

TEST(WorkerHostLifecycle, ConnectJoinsTheBrokerAndCloseDisconnects) {
  auto started = base::testkit::MosquittoBroker::Start({.username = "h-user", .password = "h-pass"});
  ASSERT_TRUE(started) << started.error().text();
  auto broker = std::move(*started);
  base::testkit::FakeCloud cloud;
  cloud.On("POST", "/cred",
           base::testkit::Answer::Json(200, R"({"code":0,"data":{"broker_addr":"127.0.0.1:)" +
                                                std::to_string(broker->port()) +
                                                R"(","username":"h-user","password":"h-pass",)"
                                                R"("command_topic":"veskshell/ent/desk-1/commands/+"}})"));
  HostRig rig;
  auto a = rig.Connect(R"({"enterprise_code":"ent","instance_code":"desk-1","mqtt_credential_url":")" +
                       cloud.url() + R"(/cred","core_credential_token":"core"})");
  ASSERT_EQ(a.status, 202) << a.text;
  ASSERT_TRUE(rig.WaitForStatus("online")) << json::Write(json::Value(rig.host->snapshot())).value_or("");
  json::Object st = rig.Status();
  EXPECT_EQ(Str(st, "broker_addr"), "") << "the record shows the request, not the exchange";
  EXPECT_EQ(st.Find("mqtt_password"), nullptr);
  rig.host->Close();
  ASSERT_TRUE(rig.WaitForStatus("disconnected"));
  EXPECT_EQ(Str(rig.Status(), "error"), "<absent>");
}

// A connect that asks for shared compute starts a node: its directory is made inside the
// adapter's runtime directory; a credential reply without a usable signing key keeps the
// worker retrying with the node's error.
TEST(WorkerHostLifecycle, ConnectWithSharedComputeRunsTheNode) {
  auto started = base::testkit::MosquittoBroker::Start({.username = "h-user", .password = "h-pass"});
  ASSERT_TRUE(started) << started.error().text();
  auto broker = std::move(*started);
  base::testkit::FakeCloud cloud;
  const std::string reply = R"({"code":0,"data":{"broker_addr":"127.0.0.1:)" +
                            std::to_string(broker->port()) +
                            R"(","username":"h-user","password":"h-pass",)"
                            R"("command_topic":"veskshell/ent/desk-1/commands/+")";
  cloud.On("POST", "/cred",
           base::testkit::Answer::Json(
               200, reply + R"(,"shared_compute_signing_public_key":")" + std::string(43, 'A') + R"("}})"));
  cloud.On("POST", "/cred-nokey", base::testkit::Answer::Json(200, reply + "}}"));
  HostRig rig;
  const std::string connect =
      R"({"enterprise_code":"ent","instance_code":"desk-1","core_credential_token":"core",)"
      R"("shared_compute_enabled":true,"veskcloud_base_url":")" +
      cloud.url() + R"(","mqtt_credential_url":")" + cloud.url();
  auto a = rig.Connect(connect + R"(/cred"})");
  ASSERT_EQ(a.status, 202) << a.text;
  ASSERT_TRUE(rig.WaitForStatus("online")) << json::Write(json::Value(rig.host->snapshot())).value_or("");
  EXPECT_TRUE(std::filesystem::is_directory(rig.dir.path() / "shared-compute"));

  auto b = rig.Connect(connect + R"(/cred-nokey"})");
  ASSERT_EQ(b.status, 202) << b.text;
  ASSERT_TRUE(rig.WaitForStatus("reconnecting"))
      << json::Write(json::Value(rig.host->snapshot())).value_or("");
  EXPECT_EQ(Str(rig.Status(), "error"), "shared_compute_dispatch_signing_key_invalid");
}

TEST(WorkerHostLoopback, PeerAddresses) {
  struct Case {
    const char* addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:5000", true},
      {"127.9.8.7:1", true},
      {"[::1]:80", true},
      {" [::ffff:127.0.0.1]:9 ", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"10.0.0.1:80", false},
      {"[::2]:80", false},
      {"localhost:80", false},
      {"", false},
      {"[::ffff:10.0.0.1]:9", false},
  };
  for (const Case& c : cases) {
    http::Request rq;
    rq.remote_address = c.addr;
    EXPECT_EQ(requestFromLoopback(rq), c.loopback) << c.addr;
  }
}

TEST(WorkerHostWriter, EscapesMarkupCharacters) {
  http::Response rs;
  writeJSON(rs, 200, adapter::Envelope(0, "<a>&"));
  EXPECT_EQ(rs.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(rs.body, "{\"code\":0,\"msg\":\"\\u003ca\\u003e\\u0026\"}\n");
}

}  // namespace
}  // namespace veskcore::runtimehost
