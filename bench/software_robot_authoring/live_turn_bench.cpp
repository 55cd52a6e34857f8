// One live exploration turn's own cost beside its floor. The model answers at once (an
// in-process session that clicks the observed "Detail" button), so a turn is the
// program's work: the cached screenshot, the turn input, the decision's decoding, gate
// and merge, the click through the receipt collector, the re-observation, the graph and
// the turn output. The floor makes the same browser calls directly on the same session
// and page: cached screenshot, click, observe, cached screenshot. A third benchmark
// builds the turn output of a 500-state, 2,000-edge graph. Target: turn within 1.2x.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_decision.h"
#include "apps/marrowfin/domain/software_robot_authoring/live_session.h"
#include "apps/marrowfin/domain/software_robot_authoring/receipt_collector.h"
#include "apps/marrowfin/domain/software_robot_authoring/service.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "apps/marrowfin/domain/webautomation/session.h"
#include "base/file.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace {

namespace sra = apps::marrowfin::domain::software_robot_authoring;
namespace rec = apps::marrowfin::domain::softwarerobotrecording;
namespace wa = apps::marrowfin::domain::webautomation;
namespace j = base::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both browser benchmarks loop this many times inside one timed iteration, so the time printed for
// an iteration covers ten turns. They have to share the number, or their times can't be set side
// by side.
constexpr int kTurnsPerRun = 10;
constexpr std::string_view kDetail = "#detail";

// Answers every turn at once with a click on the "Detail" button.
class instantSession final : public sra::MultimodalExplorationReasoningSession {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Status Decide(const base::Context& ctx, std::string_view prompt, const j::Object& schema,
                      sra::ExplorationReasoningTurn& turn) override {
    return DecideWithImages(ctx, prompt, {}, schema, turn);
  }
  // The prompt, images and schema are ignored, but the caller has still passed them in, so the
  // cost of making them stays in the measured turn. Decide comes here too, with an empty image
  // list.
  base::Status DecideWithImages(const base::Context&, std::string_view, const std::vector<std::string>&,
                                const j::Object&, sra::ExplorationReasoningTurn& turn) override {
    turn = {.TurnID = "turn-" + std::to_string(++turns_),
            .Status = "completed",
            .ErrorMessage = {},
            .FinalMessage = decision_,
            .Usage = {}};
    return base::Ok();
  }
  sra::ExplorationReasoningSessionInfo Info() const override { return {}; }

 private:
  int turns_ = 0;
  // Encoded once when the session is constructed, which FreshSession does with the clock paused,
  // so the timed turns pay only for a string copy. Each turn gets the same click and a frontier
  // that still holds one entry, whatever the page shows. If encoding fails, the text is an empty
  // object without an action.
  std::string decision_ =
      j::Write(j::Value(j::Object{{"schema", std::string(sra::kSystemExplorationDecisionSchema)},
                                  {"status", "action"},
                                  {"authenticated", true},
                                  {"page_kind", "authenticated_workspace"},
                                  {"reason", "open the detail"},
                                  {"action", j::Object{{"tool", "web_click"},
                                                       {"selector", std::string(kDetail)},
                                                       {"parameter_name", ""},
                                                       {"timeout_seconds", 0}}},
                                  {"discoveries", j::Array{}},
                                  {"remaining_frontier", j::Array{"Reports"}}}))
          .value_or("{}");
};

// Holds what both browser benchmarks share. The order of the members matters, because they are
// destroyed from last to first: the service goes before the store whose raw pointer it was given,
// and the server goes last, after the browser that loads pages from it. A failure stays in error
// and isn't cleared, so benchmarks that run later skip as well.
struct World {
  base::http::Server pages{[](base::http::Request& rq, base::http::Response& rs) {
    // The file is read again for each request, and an unreadable file gives an empty body. The
    // body is set before the path is checked, so another path gets the same page with status 404.
    rs.body = base::ReadFile(std::string(AUTHORING_TESTDATA) + "/app/orders.html").value_or("");
    rs.headers.Add("Content-Type", "text/html; charset=utf-8");
    if (rq.path != "/orders.html") rs.status = 404;
  }};
  fs::path dir;
  std::unique_ptr<rec::Store> store;
  std::unique_ptr<sra::Service> service;
  std::shared_ptr<wa::Session> browser;
  std::string origin, error;
  int recording = 0;

  World() {
    (void)pages.Listen("127.0.0.1:0");
    // Port 0 lets the system pick a free port, so the address is known only after Listen. The
    // recording's scope, the browser and the exploration request all take this one string.
    origin = "http://" + pages.address();
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable string and
    // not a literal.
    std::string tmpl = (fs::temp_directory_path() / "live-turn-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    auto s = rec::Store::New(dir / "recordings");
    if (!s) {
      error = s.error().text();
      return;
    }
    store = std::move(*s);
    service = std::make_unique<sra::Service>(sra::Config{.DecisionTimeout = 60s, .DecisionAttempts = 1},
                                             store.get(), nullptr, nullptr);
  }
  // A fresh recording, browser and session for each run (receipts name their recording
  // and must not pile up across runs). Not timed.
  std::unique_ptr<sra::liveAuthoringSession> FreshSession(const base::Context& ctx) {
    // The counter lives in World and isn't reset, so ids don't repeat between benchmarks: with
    // five iterations and three repetitions each, the live runs use bench-1 to bench-15 and the
    // floor goes on from bench-16.
    const std::string id = "bench-" + std::to_string(++recording);
    const rec::TargetScope scope{
        .authorization_receipt = "bench", .kind = "web", .origin = origin, .target_grant_id = "grant"};
    (void)store->Start(id, "ent", "user", "run", "web://bench", scope, {});
    // Each run's browser gets the same runtime directory, so the earlier one is closed before the
    // next starts there.
    if (browser) (void)browser->Close();
    auto b = wa::Session::Start(
        ctx, wa::Config{.BrowserExecutable = std::string(AUTHORING_TESTDATA) + "/chromium.sh",
                        .RuntimeDirectory = (dir / "browser").string(),
                        .StartURL = origin + "/orders.html",
                        .TargetGrantID = "grant",
                        .AllowedOrigin = origin,
                        .SideEffectPolicy = std::string(wa::kPolicyStopBeforeCommit),
                        .EvidenceRefPrefix = "local://software-robot-recordings/" + id,
                        .Headless = true});
    if (!b) {
      error = b.error().text();
      return nullptr;
    }
    browser = std::shared_ptr<wa::Session>(std::move(*b));
    if (auto st = browser->WaitForReady(ctx, "grant", 20s); !st) {
      error = st.error().text();
      return nullptr;
    }
    auto s = std::make_unique<sra::liveAuthoringSession>();
    s->explorationID = "explore-live-bench";
    s->recordingID = id;
    s->request = {.Schema = std::string(sra::kSystemExplorationRequestSchema),
                  .ApplicationID = "lunari_software_robot",
                  .TargetOrigin = origin,
                  .StartURL = origin + "/orders.html",
                  .TargetGrantID = "grant",
                  .Parameters = j::Object{},
                  .ParameterDefinitions = std::vector<sra::webParameterDefinition>{},
                  .MaximumSteps = 2400,
                  .MaximumStates = 2400,
                  .ExplorationScope = "orders"};
    // World keeps its own reference, so the browser outlives the session, which is destroyed at
    // the end of the loop body with the clock running. Closing the browser falls to the next
    // FreshSession, with the clock paused.
    s->browser = browser;
    s->collector = std::make_unique<sra::receiptCollector>(store.get(), browser, id, "ent", "user", scope);
    s->codexSession = std::make_unique<instantSession>();
    auto first = s->collector->handle(
        ctx, {.Tool = "web_observe", .Arguments = j::Object{{"target_grant_id", "grant"}}});
    if (!first) {
      error = first.error().text();
      return nullptr;
    }
    s->observation = std::move(*first);
    // This has to follow the assignment above: the graph gets the stored observation as its first
    // state, and the returned id marks where the first turn starts.
    s->currentStateID = s->accumulator.addObservation(s->observation.Value);
    return s;
  }
  ~World() {
    // The browser's runtime directory is below dir, so the browser is closed before the tree is
    // removed.
    if (browser) (void)browser->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call and kept until the program ends. BM_TurnOutputOfALargeGraph doesn't call
// it, so running that benchmark alone starts no browser.
World& TheWorld() {
  static World w;
  return w;
}

void BM_LiveTurn(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  // One deadline covers the five runs of a repetition, browser starts included. The library calls
  // the function again for the next repetition, which gets a new 600 seconds.
  const base::Context ctx = base::Context::WithTimeout(base::Context(), 600s);
  for (auto _ : state) {
    state.PauseTiming();
    auto s = w.FreshSession(ctx);
    if (!s) return state.SkipWithError(w.error.c_str());
    state.ResumeTiming();
    for (int i = 0; i < kTurnsPerRun; ++i) {
      auto out = sra::stepLiveExplorationSession(ctx, *w.service, *s, false);
      // A run cut short would do fewer than ten turns and look faster, so the benchmark is
      // abandoned with the turn's own reason. SkipWithError doesn't leave the function by itself,
      // hence the return.
      if (out.Status != sra::kLiveExploring) return state.SkipWithError(out.Reason.c_str());
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kTurnsPerRun);
}

void BM_FloorBrowserCallsOfATurn(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const base::Context ctx = base::Context::WithTimeout(base::Context(), 600s);
  const veskcore::codexappserver::ToolCall observe{.Tool = "web_observe",
                                                   .Arguments = j::Object{{"target_grant_id", "grant"}}};
  const veskcore::codexappserver::ToolCall click{
      .Tool = "web_click",
      .Arguments = j::Object{{"target_grant_id", "grant"}, {"selector", std::string(kDetail)}}};
  for (auto _ : state) {
    state.PauseTiming();
    auto s = w.FreshSession(ctx);
    if (!s) return state.SkipWithError(w.error.c_str());
    state.ResumeTiming();
    for (int i = 0; i < kTurnsPerRun; ++i) {
      benchmark::DoNotOptimize(s->browser->CachedOrCaptureScreenshotDataURL(ctx));
      auto clicked = s->collector->handle(ctx, click);
      auto after = s->collector->handle(ctx, observe);
      if (!clicked || !after) return state.SkipWithError("browser call failed");
      benchmark::DoNotOptimize(s->browser->CachedOrCaptureScreenshotDataURL(ctx));
    }
  }
  state.SetItemsProcessed(state.iterations() * kTurnsPerRun);
}

// Works in memory on a made-up report. The graph is built before the timed loop, so only
// buildLiveTurnOutput and the release of its result are measured.
void BM_TurnOutputOfALargeGraph(benchmark::State& state) {
  sra::systemExplorationReport report;
  for (int i = 0; i < 500; ++i) {
    const std::string id = "state_" + std::to_string(i);
    report.States.push_back({.StateID = id,
                             .StateHash = "sha256:" + id,
                             .URL = "https://erp.example.test/page/" + std::to_string(i),
                             .Title = "页面 " + std::to_string(i),
                             .VisibleControlLabels = {"查询", "新增", "导出"},
                             .EvidenceRef = "local://software-robot-recordings/r/receipts/" + id});
  }
  for (int i = 0; i < 2000; ++i) {
    // The sources go round the 500 states four times, so each state has four outgoing edges. The
    // target depends only on the source: i = 0, 500, 1000 and 1500 all lead from state_0 to
    // state_1, since 3501 % 500 is 1. The selector and the evidence reference tell those four
    // apart.
    report.Edges.push_back(
        {.FromStateID = "state_" + std::to_string(i % 500),
         .ToStateID = "state_" + std::to_string((i * 7 + 1) % 500),
         .Tool = "web_click",
         .Selector = "#menu-" + std::to_string(i),
         .EvidenceRef = "local://software-robot-recordings/r/receipts/e" + std::to_string(i)});
  }
  for (int i = 0; i < 100; ++i) {
    report.CapabilityCandidates.push_back({.CapabilityID = "cap." + std::to_string(i),
                                           .Name = "能力 " + std::to_string(i),
                                           .Category = "query",
                                           .Description = "d",
                                           .EntryStateIDs = {"state_" + std::to_string(i)},
                                           .TriggerSelectors = {"#menu-" + std::to_string(i)},
                                           .Risk = "low",
                                           .Status = "entry_observed",
                                           .EvidenceRefs = {"ref"}});
  }
  report.RemainingFrontier = {"Reports", "Orders"};
  sra::liveAuthoringSession s;
  s.accumulator.restore(report);
  s.observation.Value = j::Object{{"observation", j::Object{{"url", "https://erp.example.test/"}}}};
  for (auto _ : state) {
    auto out = sra::buildLiveTurnOutput(s, sra::kLiveExploring, false, {}, "r", "web_click", "#x", 0, {});
    benchmark::DoNotOptimize(out);
  }
}

// The fixed count of five stops the library from adding iterations to fill its minimum time, since
// each one starts a new browser. Three repetitions make that 15 browsers and 150 turns for each
// browser benchmark.
BENCHMARK(BM_LiveTurn)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_FloorBrowserCallsOfATurn)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_TurnOutputOfALargeGraph)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
