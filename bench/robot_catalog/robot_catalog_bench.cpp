// A GET of the robot catalogue with 200 installed definitions already in line with their
// contracts and 50 stored exploration reports, beside its floor: the store's listing of
// the same 200 definitions, their catalogue items and the answer's encoding, without the
// contract sweep. Both run in process on one service.
#include <benchmark/benchmark.h>

#include <memory>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog_internal.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/file.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/testkit/temp_dir.h"
#include "software_robot/model.h"

namespace {

namespace json = base::json;
namespace core = apps::marrowfin::adapter::coreapplication;
namespace rec = apps::marrowfin::domain::softwarerobotrecording;

// The kind varies but the action type stays "click", so the commit step built below is a
// "modal_commit" that is carried out by a click.
core::softwareRobotStepView benchStep(std::string title, std::string selector, std::string kind = "click") {
  core::softwareRobotStepView s;
  s.StepTitle = std::move(title);
  s.Selector = std::move(selector);
  s.StepKind = std::move(kind);
  s.ActionType = "click";
  return s;
}

// Builds one of four shapes of definition, chosen by i % 4, so 200 calls give 50 of each. The
// steps are the same throughout; the id, origin and metadata vary.
software_robot::DefinitionSyncEnvelope benchEnvelope(int i) {
  software_robot::Definition base;
  base.schema = std::string(software_robot::kDefinitionSchema);
  // The index keeps ids unique, so no install replaces another: 8 gives "crm.robot8_query" and 9
  // gives "crm.robot9". The suffix goes to the same indexes that receive a query contract below.
  base.robot_id = "crm.robot" + std::to_string(i) + (i % 4 == 0 ? "_query" : "");
  base.version = 1;
  // Five origins with 40 definitions each. The exploration reports use the same five, so reports
  // and definitions meet on the same applications.
  const std::string origin = "https://app" + std::to_string(i % 5) + ".example.test";
  base.application_binding = {
      .platform = "web", .managed_app_ref = "managed-app://web/crm", .origins = {origin}};
  // The steps go through the edit pipeline, so states, elements and transitions come from it and
  // not from hand-written data. Metadata is assigned afterwards.
  auto def =
      core::applyEditedStepPipeline({benchStep("进入页面（模块）", "#m"), benchStep("进入页面（列表）", "#l"),
                                     benchStep("搜索", "#s"), benchStep("提交", "#commit", "modal_commit")},
                                    base)
          .value();
  // Ten module names. As the shape depends on i % 4, query contracts fall on even modules only and
  // exploration candidates on odd ones.
  const std::string module = "模块" + std::to_string(i % 10);
  switch (i % 4) {
    case 0:  // a query contract, compiled by the first sweep
      def.metadata =
          json::Object{{"name", "查询" + std::to_string(i)},
                       {"module_name", module},
                       {"start_url", origin + "/list"},
                       {"capability_contract",
                        json::Object{{"contract_kind", "query"}, {"key_columns", json::Array{"编号"}}}}};
      break;
    case 1:  // an exploration candidate with menu walks
      def.metadata = json::Object{{"name", "候选" + std::to_string(i)},
                                  {"module_name", module},
                                  {"source_mode", "live_system_exploration"},
                                  {"description", "打开模块入口"}};
      break;
    case 2:  // a verified candidate
      def.metadata =
          json::Object{{"name", "已验收" + std::to_string(i)}, {"verification_status", "verified"}};
      break;
    default:  // a plain definition from the cloud
      def.metadata = json::Object{{"name", "流程" + std::to_string(i)}, {"module_name", module}};
  }
  // Cleared first so that the hash is computed over a definition carrying no earlier one, and
  // computed last so that it follows the metadata chosen above.
  def.content_hash.clear();
  def.content_hash = software_robot::DefinitionContentHash(def).value();
  // A fixed time keeps the envelopes identical from run to run.
  const base::Timestamp at = base::Timestamp::FromUnix(1767225600, 0, 0);
  // The enterprise and owner match the service's configuration and the arguments of the floor's
  // listing; under other values the definitions would not be the ones it asks for.
  return {.schema = std::string(software_robot::kSyncEnvelopeSchema),
          .enterprise_code = "ent",
          .owner_user_id = "u1",
          .application_id = std::string(software_robot::kApplicationID),
          .application_version = "1.0.0",
          .workflow_id = std::string(software_robot::kWorkflowID),
          .workflow_version = 1,
          .workflow_content_hash = "wf-hash",
          .provider_policy_hash = "policy-hash",
          .definition = def,
          .published_at = at,
          .authorized_at = at};
}

// The constructor's order matters: install the definitions, store the reports, run the contract
// sweep, and only then take the copy of the store file that the reads are checked against.
struct benchCatalog {
  base::testkit::TempDir dir{"bench-catalog"};
  std::shared_ptr<core::Service> svc;
  std::string store_before;

  benchCatalog() {
    core::Config cfg{
        .EnterpriseCode = "ent", .UserID = "u1", .InstanceCode = "inst", .RuntimeDir = dir.path().string()};
    core::HostResources host;
    host.Authorized = [](const base::http::Request&) { return true; };
    svc = core::New(cfg, std::move(host));
    // Install results are dropped here; a shortfall shows up in the floor, which insists on 200
    // listed definitions.
    for (int i = 0; i < 200; ++i) (void)svc->definitions()->Install(benchEnvelope(i), {});
    const rec::TargetScope scope{.native_window = 9, .process_id = 3, .authorization_receipt = "grant"};
    // Each recording is started, given one event and stopped before its report is attached. Start
    // times are one second apart, so no two recordings share one.
    for (int r = 0; r < 50; ++r) {
      const std::string id = "explore-" + std::to_string(r);
      (void)svc->recordings()->Start(id, "ent", "u1", "run", "app://crm", scope,
                                     base::Timestamp::FromUnix(1767225600 + r, 0, 0));
      // One click with a tiny picture is enough content: 2 by 2 pixels in 16 bytes, four bytes for
      // each pixel.
      software_robot::RecordedEvent e;
      e.sequence = 1;
      e.type = "click";
      (void)svc->recordings()->Append(id, "ent", "u1", scope, e,
                                      {rec::Screenshot{2, 2, std::string(16, '\x7f'), "after_step"}});
      (void)svc->recordings()->Stop(id, "ent", "u1", {});
      // Ten states and ten candidates per report make 500 candidates in all. The candidates'
      // module names start with "其他", so none equals a module name of an installed definition.
      json::Array states, candidates;
      for (int s = 0; s < 10; ++s) {
        const std::string sid = "s" + std::to_string(s);
        states.push_back(
            json::Object{{"state_id", sid},
                         {"url", "https://app" + std::to_string(r % 5) + ".example.test/p" + sid},
                         {"title", "页面" + std::to_string(s) + " - 系统"}});
        candidates.push_back(
            json::Object{{"module_name", "其他" + std::to_string(s)}, {"entry_state_ids", json::Array{sid}}});
      }
      json::Object report{{"target_origin", "https://app" + std::to_string(r % 5) + ".example.test"},
                          {"states", states},
                          {"edges", json::Array{}},
                          {"capability_candidates", candidates}};
      (void)svc->recordings()->PersistDerivedArtifact(id, "ent", "u1", "system-exploration-report", report);
    }
    // Brings the definitions in line with their contracts once, outside any timing. Without it the
    // first GET would do that work, and the store file could change after the copy below was
    // taken.
    core::ensureConfiguredCapabilityContracts(*svc);
    store_before = base::ReadFile(svc->definitions()->path()).value_or("");
  }
};

// The library calls a benchmark function again for each repetition and while it settles the
// iteration count; the static keeps those calls on one set of data.
benchCatalog& catalog() {
  static benchCatalog c;
  return c;
}

void BM_CatalogGet(benchmark::State& state) {
  auto& c = catalog();
  size_t bytes = 0;
  // The request is built inside the loop, so its small cost is part of the measured time. It goes
  // straight to the service, with no socket in between.
  for (auto _ : state) {
    base::http::Request rq;
    rq.method = "GET";
    rq.path = "/orvanta/v1/software-robot/catalog";
    rq.context = base::Context::Background();
    base::http::Response rs;
    c.svc->ServeHTTP(rs, rq);
    if (rs.status != 200) state.SkipWithError("catalogue read failed");
    bytes = rs.body.size();
    benchmark::DoNotOptimize(rs.body);
  }
  // A changed file would mean that the timed reads also wrote the store, so the figures would no
  // longer describe a catalogue already in line. The comparison sits outside the loop and is not
  // timed.
  if (base::ReadFile(c.svc->definitions()->path()).value_or("") != c.store_before)
    state.SkipWithError("the reads rewrote the store");
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
// The iteration count is left to the library; only summary figures over the nine repetitions are
// printed, not the single runs.
BENCHMARK(BM_CatalogGet)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_CatalogFloor(benchmark::State& state) {
  auto& c = catalog();
  for (auto _ : state) {
    // Listed afresh in each iteration because the answer below takes the list by move and leaves
    // nothing to reuse.
    auto listed = c.svc->definitions()->List("ent", "u1");
    if (!listed || listed->size() != 200) state.SkipWithError("listing failed");
    auto body =
        core::catalog_internal::softwareRobotCatalogAnswer(*c.svc, "ent", "u1", std::move(*listed), "");
    benchmark::DoNotOptimize(body);
  }
}
// The same unit and repetitions as the GET, so that the two sets of aggregates can be compared
// directly.
BENCHMARK(BM_CatalogFloor)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
