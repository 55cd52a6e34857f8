// A template watch tick ("run_template_watch_tick" through the run/grant route) over a tenant
// table of 200 rows in headless chromium with a watch state of 10,000 seen keys, beside the
// floor: the same query robot called alone through callMCPTool, on the same pooled browser
// session. Two ticks: every row already seen (the common tick), and one row new, so the
// state of 10,000 keys is written and an orchestration session saved.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "apps/marrowfin/adapter/coreapplication/orchestration_testing.h"
#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_template_watch.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_templates.h"
#include "apps/marrowfin/adapter/coreapplication/templates_testing.h"
#include "apps/marrowfin/domain/localcapability/web_runtime.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/json/writer.h"
#include "base/testkit/temp_dir.h"

namespace {

namespace json = base::json;
namespace app = apps::marrowfin::adapter::coreapplication;
namespace lc = apps::marrowfin::domain::localcapability;

constexpr int kRows = 200;
constexpr int kSeenKeys = 10000;
constexpr std::string_view kTemplate = "tpl_bench_watch";

std::string code(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "T-%04d", i);
  return buf;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_robot_templates: %s\n", what.c_str());
  std::abort();
}

struct Rig {
  base::testkit::TempDir dir{"bench-robot-templates"};
  app::testing::TenantTablePage tenants;
  std::shared_ptr<app::Service> svc;
  std::string tick_body;

  Rig() {
    for (int i = 1; i <= kRows; ++i) tenants.Add(code(i), "租户" + std::to_string(i));
    app::Config cfg{.EnterpriseCode = "ent",
                    .UserID = "u1",
                    .InstanceCode = "inst-1",
                    .RuntimeDir = dir.path().string(),
                    .SoftwareRobotBrowser = app::testing::kOrchBrowser};
    app::HostResources host;
    host.Authorized = [](const base::http::Request&) { return true; };
    svc = app::New(cfg, std::move(host));
    auto def = software_robot::DecodeDefinition(app::testing::TenantQueryRobot(tenants.origin()),
                                                json::Members::kLenient);
    if (!def) die(def.error().text());
    def->content_hash = software_robot::DefinitionContentHash(*def).value_or("");
    if (!svc->definitions()->Install(app::testing::Envelope(*def), {})) die("install");
    app::BusinessAccountPermissionSnapshot s;
    s.TargetOrigin = tenants.origin();
    s.AppRobotID =
        app::catalogItemFromEnvelope(svc->definitions()->Get("ent", "u1", "tenant.query", 1).value())
            .AppRobotID;
    s.BusinessAccount = "alice";
    s.AllowedRobotIDs = {"tenant.query"};
    if (!app::saveSignedAccountSnapshot(*svc, &s)) die("permission snapshot");
    json::Object tpl{{"template_id", std::string(kTemplate)},
                     {"name", "租户值守"},
                     {"template_kind", "flow"},
                     {"nodes", json::Array{json::Object{{"node_id", "node_1"},
                                                        {"robot_id", "tenant.query"},
                                                        {"capability_type", "query"},
                                                        {"target_origin", tenants.origin()},
                                                        {"poll_enabled", true},
                                                        {"poll_interval_minutes", 1}}}}};
    if (auto saved = app::saveWorkTemplateFromParams(*svc, &tpl); !saved) die(saved.error().text());
    tick_body =
        json::Write(json::Object{{"action", "run_template_watch_tick"},
                                 {"parameters", json::Object{{"template_id", std::string(kTemplate)}}}})
            .value();
  }
  ~Rig() {
    if (auto s = svc->runtime()->pooledSession(lc::normalizeOriginKey(tenants.origin()))) (void)s->Close();
  }

  // 10,000 keys seen: those of rows long gone, then the table's rows but the last `unseen`.
  void SeedState(int unseen) {
    app::TemplateWatchState st{.TemplateID = std::string(kTemplate), .Initialized = true};
    st.SeenRowKeys.reserve(kSeenKeys);
    for (int i = 0; i < kSeenKeys - kRows; ++i)
      st.SeenRowKeys.push_back("编号=H-" + std::to_string(100000 + i));
    for (int i = 1; i <= kRows - unseen; ++i) st.SeenRowKeys.push_back("编号=" + code(i));
    for (int i = 0; i < unseen; ++i) st.SeenRowKeys.push_back("编号=H-" + std::to_string(900000 + i));
    if (!app::saveTemplateWatchState(*svc, &st)) die("state");
  }

  // Whether the tick answered this status having read every row; the body's opening when not.
  std::optional<std::string> Tick(std::string_view status) {
    base::http::Request rq;
    rq.method = "POST";
    rq.path = std::string(app::kRunGrantPath);
    rq.body = tick_body;
    base::http::Response rs;
    svc->ServeHTTP(rs, rq);
    const bool read_all =
        status == "no_new_records"
            ? rs.body.find("\"baseline_count\":" + std::to_string(kRows)) != std::string::npos
            : rs.body.find("\"total_extracted_rows\":" + std::to_string(kRows)) != std::string::npos;
    if (rs.status == 200 && read_all &&
        rs.body.find("\"watch_status\":\"" + std::string(status) + "\"") != std::string::npos)
      return std::nullopt;
    return rs.body.substr(0, 300);
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_TemplateWatchTickNoNewRecords(benchmark::State& state) {
  auto& r = rig();
  r.SeedState(0);
  for (auto _ : state) {
    if (auto failed = r.Tick("no_new_records")) {
      state.SkipWithError(failed->c_str());
      break;
    }
  }
}

void BM_TemplateWatchTickOneNewRow(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    state.PauseTiming();
    r.SeedState(1);
    state.ResumeTiming();
    if (auto failed = r.Tick("triggered_query_notification")) {
      state.SkipWithError(failed->c_str());
      break;
    }
  }
}

void BM_CallMCPToolFloor(benchmark::State& state) {
  auto& r = rig();
  const auto ctx = base::Context::Background();
  const json::Object args{{"show_browser", false}};
  std::optional<json::Object> last;
  for (auto _ : state) {
    auto [result, st] = app::callMCPTool(*r.svc, ctx, "tenant.query", args, false, r.tenants.origin(), "");
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
    last = std::move(result);
  }
  // Checked after the timed calls, as the tick's own reading of the rows is what it adds.
  if (!last || app::extractQueryRecordsFromCallResult(*last).Records.size() != static_cast<size_t>(kRows))
    state.SkipWithError("the query did not read 200 rows");
}

}  // namespace

// The floor and the ticks alternate, twice, so a drift of the machine shows on both.
BENCHMARK(BM_CallMCPToolFloor)->Iterations(3)->Name("WarmUp")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallMCPToolFloor)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TemplateWatchTickNoNewRecords)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TemplateWatchTickOneNewRow)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallMCPToolFloor)
    ->Iterations(20)
    ->Name("BM_CallMCPToolFloor/again")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TemplateWatchTickNoNewRecords)
    ->Iterations(20)
    ->Name("BM_TemplateWatchTickNoNewRecords/again")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TemplateWatchTickOneNewRow)
    ->Iterations(20)
    ->Name("BM_TemplateWatchTickOneNewRow/again")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
