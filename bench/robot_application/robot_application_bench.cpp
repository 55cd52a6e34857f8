// The hosted robot application's two hot exchanges beside their floors: one "readiness"
// round trip through the application native bridge beside a direct POST of the same
// envelope to the real tessicore on its fixture desktop, and a catalogue sync of 100 definitions
// against the fake cloud beside the same 201 exchanges made by a plain client plus the
// same 100 installs into a definition store; and an "execute_now" query run on the device
// ledger in real chromium beside the runtime's Execute of the same bound dispatch.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/domain/localcapability/web_runtime.h"
#include "apps/marrowfin/domain/localcapability/web_session.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/file.h"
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

// Pairs product paths with cheaper versions of the same work, in three groups that share little
// but this file. The readiness pair talks to one tessicore child, started on first use and kept
// for the program. The catalogue pair reads from a fake cloud that serves 100 variants of this
// template robot, and installs them into an empty store in each iteration. The ledger group builds
// a ledgerRig for each benchmark call, makes one full run to start the browser, and then times
// either the whole HTTP route or the runtime's Execute with different amounts of preparation.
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

  // The function-local static starts the child on the first call, and later calls get the same
  // one. There is no error to return: if the child does not start or does not report a good boot,
  // the program prints the cause and exits, so callers may use the reference without a check.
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
      // Has to come before base_url is built, as the port to talk to is known only from the
      // child's boot report.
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
  // The token must be the one given to the child in TESSI_NATIVE_CORE_TOKEN. The bridge is made
  // outside the loop, so its construction is not timed.
  auto bridge = veskcore::adapter::newApplicationNativeBridge(peer.url(), "bench-token", nullptr);
  for (auto _ : state) {
    std::optional<json::Value> out;
    if (!bridge->Call(base::Context::Background(), "readiness", {}, &out))
      state.SkipWithError("bridge failed");
    // Keeps the compiler from dropping the decoded answer as unused, so its cost stays in the
    // measurement.
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BridgeReadiness)->UseRealTime();

void BM_BridgeReadinessFloor(benchmark::State& state) {
  nativeCorePeer& peer = nativeCorePeer::Get();
  // Redirects and environment proxies are off, so the request goes straight to the loopback port
  // and the floor has no detour in it.
  base::http::Client client(
      {.timeout = std::chrono::seconds(15), .follow_redirects = false, .use_env_proxy = false});
  // A fixed text made once before the loop, so the floor pays nothing for building JSON or making
  // ids. The bridge_token inside it has to match the child's token, as in the bridge case.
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
    // The answer is parsed here because the bridge also hands back a json::Value; without this
    // step the floor would leave out work the other side does.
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
      // The id is changed before the hash is computed, so the hash covers the final definition. In
      // the other order all 100 would carry the hash of the unchanged template.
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
      // Envelopes are turned into text once, during setup, and stored at the index that is also
      // the number in the robot id. Serving a definition is then a lookup and a string join, which
      // keeps the fake cloud's share of the timing small.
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
    // Captures this to reach envelopes, so the object has to stay where it was built for as long
    // as the cloud serves; the benchmarks hold it as a local. For other paths the handler returns
    // nullopt and gives no answer.
    cloud.OnMatch([this](const base::testkit::LoggedRequest& rq) -> std::optional<Answer> {
      if (rq.path != "/api/v1/vesk/software-robots/definition") return std::nullopt;
      auto body = json::Read(rq.body);
      const std::string id = *body->AsObject().FindString("robot_id");
      // "bench.robot" is 11 characters long, so substr(11) leaves the number: "bench.robot42"
      // gives "42" and selects envelopes[42]. A change to the id prefix in the constructor must
      // change this offset as well.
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
    // A new directory and a new service for each iteration keep the sync from finding definitions
    // that an earlier one installed. Both are made while the timer is paused.
    auto dir = std::make_unique<base::testkit::TempDir>("robot-bench");
    veskcore::adapter::Config vcfg;
    vcfg.VeskCloudBaseURL = cc.cloud.url();
    core::HostResources host;
    // Holds ctx only for the call, but client and vcfg by reference. Both are declared outside the
    // service's lifetime, which ends at svc.reset() within the same iteration.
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
    // Teardown is left out of the timing. The service is released before its directory, so it
    // never outlives the files it works on, and the timer runs again before the next loop check.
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
  // Opens no service code: it posts a body and parses the answer. A failed request becomes a
  // failed Result of the same type as a parse error, so callers see one kind of outcome.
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
    // Follows the catalogue in order, one item at a time: pull the definition, install it, post a
    // receipt. With the catalogue request before the loop that makes 1 + 100 * 2 = 201 exchanges.
    for (const auto& item : *catalog->AsObject().FindObject("data")->FindArray("items")) {
      const std::string id = *item.AsObject().FindString("robot_id");
      auto pulled =
          post("/api/v1/vesk/software-robots/definition", *json::Write(json::Object{{"robot_id", id}}));
      // Decoded into a typed envelope because Install takes one; this parsing is part of the timed
      // floor.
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

// --- an "execute_now" query run on the device ledger in real chromium ---

// The ledger's query robot: one table extraction on the list state.
std::string ledgerQueryRobot(const std::string& origin) {
  return R"({"schema":"tessiva.software_robot_definition.v1","robot_id":"ledger.query","version":1,
    "application_binding":{"platform":"web","managed_app_ref":"managed-app://web/ledger","origins":[")" +
         origin + R"("]},
    "states":[{"state_id":"state_01","name":"List","recognition":{"required_anchors":[{"element_ref":"grid","weight":1}],"minimum_score":0.5}}],
    "elements":[
      {"element_id":"grid","name":"grid","state_refs":["state_01"],"locators":[{"locator_id":"grid","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#rows"}}]},
      {"element_id":"table","name":"table","state_refs":["state_01"],"locators":[{"locator_id":"table","type":"dom","priority":1,"confidence":0.9,"properties":{"extract_table":true}}]}],
    "transitions":[{"transition_id":"query","from_state":"state_01","to_state":"state_01","action":{"type":"invoke","target_element_ref":"table","arguments":{"step_kind":"table_extract","extract_table":true,"step_title":"查询"}},"postconditions":[{"type":"state","state_ref":"state_01"}],"risk":{"level":"high","confirmation_action":"confirm"}}],
    "operations":[{"operation_id":"run","name":"Run","entry_states":["state_01"],"steps":[{"transition_ref":"query"}]}],
    "metadata":{"compiler_schema_version":"whitebox.v1","capability_contract":{"contract_kind":"query","key_columns":["编号"],
      "fields":[{"name":"name","label":"名称","role":"filter","control_type":"text","readback_column":"名称"}]}}})";
}

// The ledger on loopback and a service whose runtime drives the headless chromium wrapper.
struct ledgerRig {
  // Members are destroyed in reverse order, so the service goes first, then the page server, then
  // the directory. The service's runtime directory and the pages its browser loads thus stay
  // available until the service is gone.
  base::testkit::TempDir dir{"bench-execute-now"};
  base::http::Server pages{[](base::http::Request& rq, base::http::Response& rs) {
    // The page answers under two paths and all else gets a 404, which includes side requests a
    // browser makes by itself, such as one for an icon.
    if (rq.path != "/" && rq.path != "/console.html") {
      rs.status = 404;
      return;
    }
    auto body = base::ReadFile(std::string(ROBOT_BENCH_LEDGER) + "/console.html");
    rs.headers.Set("Content-Type", "text/html; charset=utf-8");
    // Tells the browser not to keep the page, so a later load asks this server again and runs do
    // not differ by what an earlier one cached.
    rs.headers.Set("Cache-Control", "no-store");
    rs.body = body ? *body : std::string();
  }};
  std::string origin;
  std::shared_ptr<core::Service> svc;
  software_robot::DefinitionSyncEnvelope envelope;
  bool ok = false;

  // ok stays false on any early return, and the last line sets it from the install. Callers must
  // test it before using the rig, since svc is still null if the server could not listen.
  ledgerRig() {
    if (!pages.Listen("127.0.0.1:0")) return;
    // Can be set only after Listen, which fixes the real port behind ":0". The robot definition,
    // the grants and the run requests all use this same string.
    origin = "http://" + pages.address();
    core::Config cfg{.EnterpriseCode = "ent",
                     .UserID = "u1",
                     .InstanceCode = "inst-1",
                     .RuntimeDir = dir.path().string(),
                     .SoftwareRobotBrowser = ROBOT_BENCH_BROWSER};
    core::HostResources host;
    // ExecuteNow builds its requests without credentials, so the host's check accepts them as they
    // are.
    host.Authorized = [](const base::http::Request&) { return true; };
    svc = core::New(cfg, std::move(host));
    auto def = software_robot::DecodeDefinition(ledgerQueryRobot(origin), json::Members::kLenient);
    if (!def || !svc->definitions()) return;
    def->content_hash = software_robot::DefinitionContentHash(*def).value_or("");
    const base::Timestamp at = base::Timestamp::FromUnix(1767225600, 0, 0);
    // Kept as a member because two of the floors pass it to Execute directly, as the definition in
    // the state the rig installed it.
    envelope = {.schema = std::string(software_robot::kSyncEnvelopeSchema),
                .enterprise_code = "ent",
                .owner_user_id = "u1",
                .application_id = std::string(software_robot::kApplicationID),
                .application_version = "1.0.0",
                .workflow_id = std::string(software_robot::kWorkflowID),
                .workflow_version = 1,
                .workflow_content_hash = "wf-hash",
                .provider_policy_hash = "policy-hash",
                .definition = *def,
                .published_at = at,
                .authorized_at = at};
    ok = svc->definitions()->Install(envelope, {}).has_value();
  }
  // The runs leave their browser session in the pool for reuse, so it is closed here. The body of
  // a destructor runs before the members are destroyed, so svc and its runtime can still be used;
  // the svc check covers a constructor that returned early.
  ~ledgerRig() {
    if (svc && svc->runtime()) {
      // The pool is looked up by the normalised form of the origin, not by the raw string.
      if (auto s = svc->runtime()->pooledSession(
              apps::marrowfin::domain::localcapability::normalizeOriginKey(origin)))
        (void)s->Close();
    }
  }
  // A dispatch of the query bound to a grant of its own, as the desktop's run has; nullopt
  // when the binding fails.
  std::optional<veskcore::skill::Dispatch> BoundDispatch() {
    core::softwareRobotRunGrant grant;
    // A new id for each call, which makes the instance name, the dispatch id and the grant
    // reference inside the arguments new as well.
    grant.GrantID = core::newWebGrantID("run");
    grant.EnterpriseCode = "ent";
    grant.UserID = "u1";
    grant.RobotID = "ledger.query";
    grant.Version = 1;
    grant.Platform = "web";
    grant.Origin = origin;
    grant.StartURL = origin + "/console.html";
    grant.SideEffectPolicy = "stop_before_commit";
    // Counted from the service's clock and not from the system time, so that the expiry and the
    // service's own idea of now share one source.
    grant.ExpiresAt = svc->now().Add(core::kGrantLifetime);
    // Copied before the grant is moved into the service on the next line; the id is needed again
    // for the arguments, the instance name and the dispatch.
    const std::string grant_id = grant.GrantID;
    svc->fileRunGrant(std::move(grant));
    // The definition_ref names the same robot and version as the grant above, and operation_id
    // "run" is the operation in ledgerQueryRobot. Change them together.
    json::Object arguments{{"definition_ref", "software-robot://ledger.query@1"},
                           {"parameters", json::Object{{"keep_browser_open", true},
                                                       {"reuse_browser_session", true},
                                                       {"operation_id", "run"},
                                                       {"execution_grant_id", grant_id}}}};
    // The same name goes into the binding below and into the dispatch as its task_id, which ties
    // the run to the grant bound for it.
    const std::string instance = "workflow-lunari_robot_run-" + grant_id;
    // Needs the grant to be filed already. The arguments are moved into the dispatch only after
    // this call, so the dispatch carries them as the binding left them.
    if (!svc->bindSoftwareRobotRunGrant(arguments, "ent", "u1", instance)) return std::nullopt;
    veskcore::skill::Dispatch d;
    d.tool_name = "software_robot_execute";
    d.enterprise_code = "ent";
    d.user_id = "u1";
    d.task_id = instance;
    d.dispatch_id = grant_id;
    d.arguments = std::move(arguments);
    return d;
  }
  // Calls the service's handler directly, with no socket or HTTP client in between, so the route's
  // time does not include a network hop for the request itself. The answer body is not looked at;
  // callers compare the status with 200.
  int ExecuteNow() {
    base::http::Request rq;
    rq.method = "POST";
    rq.path = "/orvanta/v1/software-robot/run/grant";
    rq.body = json::Write(json::Object{{"robot_id", "ledger.query"},
                                       {"robot_version", 1},
                                       {"control_authorized", true},
                                       {"target_origin", origin},
                                       {"start_url", origin + "/console.html"},
                                       {"execute_now", true}})
                  .value();
    rq.context = base::Context::Background();
    base::http::Response rs;
    svc->ServeHTTP(rs, rq);
    return rs.status;
  }
};

// The whole desktop round trip: grant, readiness, resolution, binding, run, finalisation.
void BM_ExecuteNowQuery(benchmark::State& state) {
  ledgerRig rig;
  // The || matters: with rig.ok false, ExecuteNow is not called, so a null svc is not touched. The
  // rig and this first run lie outside the loop and are not timed.
  if (!rig.ok || rig.ExecuteNow() != 200) {  // the first run starts the pooled browser
    state.SkipWithError("the ledger run failed");
    return;
  }
  for (auto _ : state) {
    if (rig.ExecuteNow() != 200) state.SkipWithError("run failed");
  }
}
// Wall time is what counts here, as much of the work happens in the browser's processes, which the
// CPU time of this thread would not show.
BENCHMARK(BM_ExecuteNowQuery)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: the runtime's Execute of the same bound dispatch on the same pooled browser.
void BM_ExecuteNowQueryFloor(benchmark::State& state) {
  ledgerRig rig;
  if (!rig.ok || rig.ExecuteNow() != 200) {
    state.SkipWithError("the ledger run failed");
    return;
  }
  // Bound once before the loop and used for all iterations, so the cost of making and binding a
  // grant is not in this figure.
  const auto d = rig.BoundDispatch();
  if (!d) {
    state.SkipWithError("binding failed");
    return;
  }
  for (auto _ : state) {
    // Runs the definition from the rig's envelope and not the one in the store, which the first
    // request may have changed.
    auto r = rig.svc->runtime()->Execute(base::Context::Background(), *d, rig.envelope);
    if (r.status != "success") state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_ExecuteNowQueryFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

// As the floor, with a grant of its own for every run, as each desktop run has: the
// runtime's Execute of a freshly bound dispatch (binding included, microseconds) on the same
// browser. Both run the definition as the bench installed it, one table extraction; the
// route runs it as the contract sweep of its first request compiled it (below).
void BM_ExecuteNowQueryFreshGrantFloor(benchmark::State& state) {
  ledgerRig rig;
  if (!rig.ok || rig.ExecuteNow() != 200) {
    state.SkipWithError("the ledger run failed");
    return;
  }
  for (auto _ : state) {
    // Inside the loop on purpose: the difference from the previous floor is what a new grant costs
    // per run, binding included.
    const auto d = rig.BoundDispatch();
    if (!d) {
      state.SkipWithError("binding failed");
      return;
    }
    auto r = rig.svc->runtime()->Execute(base::Context::Background(), *d, rig.envelope);
    if (r.status != "success") state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_ExecuteNowQueryFreshGrantFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

// The route's floor: the runtime's Execute of a freshly bound dispatch of the definition
// the route runs. The route's first request lets the contract sweep compile the query
// contract into its step pipeline (optional login steps, the menu navigation, the table
// extraction), so this is the stored definition, not the one the bench installed.
void BM_ExecuteNowQueryStoredFloor(benchmark::State& state) {
  ledgerRig rig;
  if (!rig.ok || rig.ExecuteNow() != 200) {
    state.SkipWithError("the ledger run failed");
    return;
  }
  // Read after the first ExecuteNow, so that it returns the definition as that request left it. It
  // is fetched once, so the lookup stays out of the timing, and the arguments name the robot and
  // version that the rig installed.
  const auto stored = rig.svc->definitions()->Get("ent", "u1", "ledger.query", 1);
  if (!stored) {
    state.SkipWithError("no stored definition");
    return;
  }
  for (auto _ : state) {
    const auto d = rig.BoundDispatch();
    if (!d) {
      state.SkipWithError("binding failed");
      return;
    }
    // Differs from the fresh-grant floor in the last argument alone, so the gap between the two
    // figures comes from the definition that is run.
    auto r = rig.svc->runtime()->Execute(base::Context::Background(), *d, *stored);
    if (r.status != "success") state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_ExecuteNowQueryStoredFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

// As the stored floor, with the verification mark of every successful run and the
// resealed definition it leaves: shows that a definition changed since the last run costs
// the runtime nothing more on the pooled browser.
void BM_ExecuteNowQueryResealedFloor(benchmark::State& state) {
  ledgerRig rig;
  if (!rig.ok || rig.ExecuteNow() != 200) {
    state.SkipWithError("the ledger run failed");
    return;
  }
  for (auto _ : state) {
    const auto d = rig.BoundDispatch();
    if (!d) {
      state.SkipWithError("binding failed");
      return;
    }
    // Fetched again in each iteration, because the mark made at the end of the last one may have
    // replaced the stored definition. A copy taken before the loop would hide that change from the
    // runtime.
    auto current = rig.svc->definitions()->Get("ent", "u1", "ledger.query", 1).value();
    auto r = rig.svc->runtime()->Execute(base::Context::Background(), *d, current);
    // Comes after Execute, so the change it makes is first seen by the next iteration. The
    // dispatch id is new for each run and makes the receipt name new too. The lookup and the mark
    // are both inside the timed part.
    core::markDefinitionVerified(*rig.svc, "receipt-" + d->dispatch_id, current);
    if (r.status != "success") state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_ExecuteNowQueryResealedFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
