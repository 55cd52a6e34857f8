// "batch_reconcile" of 50 query rows against the ledger pages in headless chromium, beside the
// floor: the same 50 rows run back to back through executeSingleWebCapability with the same run
// parameters, on the same pooled browser session.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "apps/marrowfin/adapter/coreapplication/orchestration_testing.h"
#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/file.h"
#include "base/http/server.h"
#include "base/json/writer.h"
#include "base/testkit/temp_dir.h"

namespace {

namespace json = base::json;
namespace app = apps::marrowfin::adapter::coreapplication;

// The batch benchmark's success check spells this count out as the literal 50, so the two have to
// change together.
constexpr int kRows = 50;

// Members are destroyed in reverse order: the rig lets go of the service before the page server
// stops, and the temporary directory that holds its runtime data goes last.
struct Rig {
  base::testkit::TempDir dir{"bench-robot-batch"};
  std::unique_ptr<base::http::Server> pages;
  std::string origin;
  std::shared_ptr<app::Service> svc;
  software_robot::DefinitionSyncEnvelope envelope;

  Rig() {
    pages = std::make_unique<base::http::Server>([](base::http::Request&, base::http::Response& rs) {
      // Read from disk on the first request only, so later page loads cost no file access. An
      // unreadable file yields an empty page here, not an error.
      static const std::string page =
          base::ReadFile(app::testing::kOrchLedgerDir + "/console.html").value_or("");
      rs.headers.Add("Content-Type", "text/html; charset=utf-8");
      rs.body = page;
    });
    // Port 0 lets the system pick a free port, so the origin can only be built after Listen has
    // succeeded.
    if (!pages->Listen("127.0.0.1:0")) std::abort();
    origin = "http://" + pages->address();
    app::Config cfg{.EnterpriseCode = "ent",
                    .UserID = "u1",
                    .InstanceCode = "inst-1",
                    .RuntimeDir = dir.path().string(),
                    .SoftwareRobotBrowser = app::testing::kOrchBrowser};
    app::HostResources host;
    host.Authorized = [](const base::http::Request&) { return true; };
    svc = app::New(cfg, std::move(host));
    // The robot definition embeds the origin, which is why it is decoded after the page server is
    // listening. The hash must be filled in before the envelope is built from the definition.
    auto def =
        software_robot::DecodeDefinition(app::testing::OrchLedgerQueryRobot(origin), json::Members::kLenient);
    def->content_hash = software_robot::DefinitionContentHash(*def).value_or("");
    if (!svc->definitions()->Install(app::testing::Envelope(*def), {})) std::abort();
    // The floor passes this envelope straight to the executor, while the batch request names the
    // same robot by id and version.
    envelope = svc->definitions()->Get("ent", "u1", "ledger.query", 1).value();
  }
  // Names cycle through 1 to 23, so rows repeat: rows 0, 23 and 46 all ask for "设备1", and row 49
  // asks for "设备4" (49 % 23 + 1).
  static json::Object Row(int i) { return json::Object{{"name", "设备" + std::to_string(i % 23 + 1)}}; }
};

// Built by the first benchmark that calls it, before that benchmark's timed loop, and then shared,
// which puts both benchmarks on the same service.
Rig& rig() {
  static Rig r;
  return r;
}

void BM_BatchReconcile50Rows(benchmark::State& state) {
  auto& r = rig();
  json::Array rows;
  for (int i = 0; i < kRows; ++i) rows.push_back(Rig::Row(i));
  const std::string body = json::Write(json::Object{{"action", "batch_reconcile"},
                                                    {"control_authorized", true},
                                                    {"robot_id", "ledger.query"},
                                                    {"robot_version", 1},
                                                    {"target_origin", r.origin},
                                                    {"start_url", r.origin + "/"},
                                                    {"batch_rows", rows}})
                               .value();
  // One iteration is a whole batch, so its time compares with one floor iteration of 50 runs, not
  // with a single run.
  for (auto _ : state) {
    base::http::Request rq;
    rq.method = "POST";
    rq.path = std::string(app::kRunGrantPath);
    rq.body = body;
    base::http::Response rs;
    r.svc->ServeHTTP(rs, rq);
    // Status 200 alone does not prove that the rows worked, so the answer must also count 50
    // successes.
    if (rs.status != 200 || rs.body.find("\"succeeded_count\":50") == std::string::npos) {
      state.SkipWithError(rs.body.substr(0, 300).c_str());
      break;
    }
  }
}

void BM_ExecuteSingleWebCapability50RowsFloor(benchmark::State& state) {
  auto& r = rig();
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    for (int i = 0; i < kRows; ++i) {
      // Both session flags are set on each run so that rows can share a browser; the row's own
      // fields are then added beside them.
      json::Object params{{"keep_browser_open", true}, {"reuse_browser_session", true}};
      for (const auto& m : Rig::Row(i)) params.Set(m.key, m.value);
      auto [result, st] =
          app::executeSingleWebCapability(*r.svc, ctx, r.envelope, r.origin, r.origin + "/", false, params);
      // The call can succeed while the run itself reports another status, so both are checked. One
      // bad row ends the benchmark, as a partial pass would look too fast.
      if (!st || result.status != "success") {
        state.SkipWithError("a floor run failed");
        return;
      }
    }
  }
}

}  // namespace

// Benchmarks run in the order they are registered, so this single pass takes the cost of building
// the rig and of the first browser session ahead of the measured ones.
BENCHMARK(BM_ExecuteSingleWebCapability50RowsFloor)
    ->Iterations(1)
    ->Name("WarmUp")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Real time is used because much of the work happens in the browser's processes, which this
// thread's CPU time would not show.
BENCHMARK(BM_BatchReconcile50Rows)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecuteSingleWebCapability50RowsFloor)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// A second round of the same pair: a gap between the two rounds of one benchmark points to drift,
// not to a difference between batch and floor.
BENCHMARK(BM_BatchReconcile50Rows)
    ->Iterations(3)
    ->Name("BM_BatchReconcile50Rows/again")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecuteSingleWebCapability50RowsFloor)
    ->Iterations(3)
    ->Name("BM_ExecuteSingleWebCapability50RowsFloor/again")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
