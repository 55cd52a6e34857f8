// The hosted robot application's two hot exchanges beside their floors: one "readiness"
// round trip through the application native bridge beside a direct POST of the same
// envelope to the real tessicore on its fixture desktop, and a catalogue sync of 100 definitions
// against the fake cloud beside the same 201 exchanges made by a plain client plus the
// same 100 installs into a definition store.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "software_robot/model.h"
#include "tessicore/testkit/child_process.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core_application.h"

namespace {

namespace json = base::json;
namespace core = apps::marrowfin::adapter::coreapplication;
using base::testkit::Answer;

constexpr std::string_view kBenchRobot = R"({
  "schema": "tessiva.software_robot_definition.v1", "robot_id": "bench.robot", "version": 1,
  "application_binding": {"platform": "web", "managed_app_ref": "managed-app://web/erp"},
  "states": [{"state_id": "main", "name": "Main",
              "recognition": {"required_anchors": [{"element_ref": "ok", "weight": 1}], "minimum_score": 0.5}}],
  "elements": [{"element_id": "ok", "name": "OK", "state_refs": ["main"], "locators": [
      {"locator_id": "ok-css", "type": "css", "priority": 1, "confidence": 0.9, "properties": {"selector": "#ok"}}]}],
  "transitions": [{"transition_id": "t-ok", "from_state": "main", "to_state": "main",
     "action": {"type": "click", "target_element_ref": "ok"}, "postconditions": [], "risk": {"level": "low"}}],
  "operations": [{"operation_id": "press", "name": "Press", "entry_states": ["main"], "steps": [{"transition_ref": "t-ok"}]}]
})";

// The real native core on its fixture desktop, started once for the program.
struct nativeCorePeer {
  std::unique_ptr<tessicore::testkit::ChildProcess> child;
  std::string base_url;

  static nativeCorePeer& Get() {
    static nativeCorePeer core = [] {
      nativeCorePeer c;
      c.child = tessicore::testkit::ChildProcess::Start(
          std::string(TESSIVA_BIN_DIR) + "/tessicore",
          {"--http-listen", std::string("--desktop-fixture=") + TESSIVA_FIXTURE, "--serve"},
          {"TESSI_NATIVE_CORE_TOKEN=bench-token"});
      if (!c.child) {
        std::fprintf(stderr, "cannot start %s/tessicore\n", TESSIVA_BIN_DIR);
        std::exit(1);
      }
      auto boot = tessicore::testkit::ReadBootReport(*c.child);
      if (!boot.ok) {
        std::fprintf(stderr, "tessicore did not boot: %s\n", boot.json.c_str());
        std::exit(1);
      }
      c.base_url = "http://127.0.0.1:" + std::to_string(boot.http_port);
      return c;
    }();
    return core;
  }
  std::string url() const { return base_url; }
};

void BM_BridgeReadiness(benchmark::State& state) {
  nativeCorePeer& peer = nativeCorePeer::Get();
  auto bridge = veskcore::adapter::newApplicationNativeBridge(peer.url(), "bench-token", nullptr);
  for (auto _ : state) {
    std::optional<json::Value> out;
    if (!bridge->Call(base::Context::Background(), "readiness", {}, &out))
      state.SkipWithError("bridge failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BridgeReadiness)->UseRealTime();

void BM_BridgeReadinessFloor(benchmark::State& state) {
  nativeCorePeer& peer = nativeCorePeer::Get();
  base::http::Client client(
      {.timeout = std::chrono::seconds(15), .follow_redirects = false, .use_env_proxy = false});
  const std::string body =
      R"({"dispatch_id":"0123456789abcdef01234567","input":{"bridge_token":"bench-token","operation":"readiness"},)"
      R"("invocation_id":"0123456789abcdef01234567","schema":"orvanta.ai_task_tool_dispatch.v1",)"
      R"("skill_name":"software_robot_uia_bridge","task_id":"software-robot-native-bridge"})";
  for (auto _ : state) {
    base::http::ClientRequest rq{
        .method = "POST", .url = peer.url() + "/orvanta/v1/skills/invoke", .body = body};
    rq.headers.Set("Content-Type", "application/json");
    auto rs = client.Do(base::Context::Background(), rq);
    if (!rs) state.SkipWithError("post failed");
    auto decoded = json::Read(rs->body);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_BridgeReadinessFloor)->UseRealTime();

// A cloud publishing 100 definitions for E1/u1/d1.
struct catalogueCloud {
  base::testkit::FakeCloud cloud;
  std::vector<std::string> envelopes;
  catalogueCloud() {
    json::Array items;
    const auto at = base::Timestamp::FromUnix(1767225600, 0, 0);
    for (int i = 0; i < 100; ++i) {
      auto def = software_robot::DecodeDefinition(kBenchRobot, json::Members::kLenient).value();
      def.robot_id = "bench.robot" + std::to_string(i);
      def.content_hash = software_robot::DefinitionContentHash(def).value();
      software_robot::DefinitionSyncEnvelope env{
          .schema = std::string(software_robot::kSyncEnvelopeSchema),
          .enterprise_code = "E1",
          .owner_user_id = "u1",
          .application_id = std::string(software_robot::kApplicationID),
          .application_version = "1.0.0",
          .workflow_id = std::string(software_robot::kWorkflowID),
          .workflow_version = 1,
          .workflow_content_hash = "wf",
          .provider_policy_hash = "pp",
          .definition = def,
          .published_at = at,
          .authorized_at = at};
      envelopes.push_back(*json::Write(*json::ToValue(env)));
      items.push_back(json::Object{{"robot_id", def.robot_id},
                                   {"version", 1},
                                   {"content_hash", def.content_hash},
                                   {"workflow_content_hash", "wf"},
                                   {"provider_policy_hash", "pp"}});
    }
    json::Object data{{"schema", "tessiva.software_robot_definition_catalog.v1"},
                      {"enterprise_code", "E1"},
                      {"owner_user_id", "u1"},
                      {"instance_code", "d1"},
                      {"items", std::move(items)}};
    cloud.On("POST", "/api/v1/vesk/software-robots/definitions/catalog",
             Answer::Json(200, *json::Write(json::Object{{"data", std::move(data)}})));
    cloud.OnMatch([this](const base::testkit::LoggedRequest& rq) -> std::optional<Answer> {
      if (rq.path != "/api/v1/vesk/software-robots/definition") return std::nullopt;
      auto body = json::Read(rq.body);
      const std::string id = *body->AsObject().FindString("robot_id");
      return Answer::Json(200, R"({"data":)" + envelopes[std::stoi(id.substr(11))] + "}");
    });
    cloud.On("POST", "/api/v1/vesk/software-robots/definition/receipts", Answer::Json(200, "{}"));
  }
};

void BM_CatalogueSync100(benchmark::State& state) {
  catalogueCloud cc;
  base::http::Client client;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<base::testkit::TempDir>("robot-bench");
    veskcore::adapter::Config vcfg;
    vcfg.VeskCloudBaseURL = cc.cloud.url();
    core::HostResources host;
    host.CloudPost = [&](const base::Context& ctx, const std::string& path, const json::Value& payload,
                         json::Value* target) {
      return veskcore::adapter::applicationCloudPost(ctx, client, vcfg, path, payload, target);
    };
    auto svc = core::New(
        {.EnterpriseCode = "E1", .UserID = "u1", .InstanceCode = "d1", .RuntimeDir = dir->path().string()},
        std::move(host));
    state.ResumeTiming();
    auto [result, st] = svc->SyncSoftwareRobotCatalog(base::Context::Background());
    if (!st) state.SkipWithError("sync failed");
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    svc.reset();
    dir.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CatalogueSync100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CatalogueSync100Floor(benchmark::State& state) {
  catalogueCloud cc;
  base::http::Client client;
  const auto post = [&](const std::string& path, const std::string& body) {
    base::http::ClientRequest rq{.method = "POST", .url = cc.cloud.url() + path, .body = body};
    rq.headers.Set("Content-Type", "application/json");
    auto rs = client.Do(base::Context::Background(), rq);
    return rs ? json::Read(rs->body) : base::Result<json::Value>(base::Fail("post_failed"));
  };
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<base::testkit::TempDir>("robot-bench-floor");
    auto store = apps::marrowfin::domain::softwarerobotstore::Store::New(
                     (dir->path() / "data/software_robot_definitions/E1/u1.json").string())
                     .value();
    state.ResumeTiming();
    auto catalog = post("/api/v1/vesk/software-robots/definitions/catalog", R"({"instance_code":"d1"})");
    for (const auto& item : *catalog->AsObject().FindObject("data")->FindArray("items")) {
      const std::string id = *item.AsObject().FindString("robot_id");
      auto pulled =
          post("/api/v1/vesk/software-robots/definition", *json::Write(json::Object{{"robot_id", id}}));
      software_robot::DefinitionSyncEnvelope env;
      (void)json::FromValue(*pulled->AsObject().Find("data"), env);
      auto receipt = store->Install(env, {});
      if (!receipt) state.SkipWithError("install failed");
      (void)post("/api/v1/vesk/software-robots/definition/receipts",
                 *json::Write(json::Object{{"robot_id", id}}));
    }
    state.PauseTiming();
    store.reset();
    dir.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CatalogueSync100Floor)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
