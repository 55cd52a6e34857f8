// The exploration loop's own cost per step beside a floor. The model answers at once (an
// in-process session that clicks the observed "Detail" button), so a loop step is the
// program's work: the viewport screenshot, the turn input, the decision's decoding, gate
// and validation, the click through the receipt collector, the re-observation and the
// graph. The floor makes the same browser calls of one step directly on the same
// collector and page: screenshot, observe, click, observe. Target: within 1.2x.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_decision.h"
#include "apps/marrowfin/domain/software_robot_authoring/receipt_collector.h"
#include "apps/marrowfin/domain/software_robot_authoring/system_exploration.h"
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

// Serves as the loop's step limit, the floor's repeat count and the item count of both benchmarks,
// which keeps their per-step figures comparable.
constexpr int kStepsPerRun = 10;

// Searches depth first and returns the selector of the first object whose "text" equals the wanted
// text exactly. In [{"text":"Home","selector":"#h"},{"text":"Detail","selector":"#d"}] a search
// for "Detail" gives "#d". An empty result means not found, so a match whose own selector is empty
// doesn't stop the search in the levels above it.
std::string selectorForText(const j::Value& v, std::string_view text) {
  if (const j::Object* o = v.IfObject()) {
    const std::string* t = o->FindString("text");
    const std::string* s = o->FindString("selector");
    if (t && s && *t == text) return *s;
    for (const auto& m : *o) {
      if (auto found = selectorForText(m.value, text); !found.empty()) return found;
    }
  } else if (const j::Array* a = v.IfArray()) {
    for (const auto& item : *a) {
      if (auto found = selectorForText(item, text); !found.empty()) return found;
    }
  }
  return {};
}

// Answers every turn at once with a click on the observed "Detail" button.
class instantSession final : public sra::MultimodalExplorationReasoningSession {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Status Decide(const base::Context& ctx, std::string_view prompt, const j::Object& schema,
                      sra::ExplorationReasoningTurn& turn) override {
    return DecideWithImages(ctx, prompt, {}, schema, turn);
  }
  base::Status DecideWithImages(const base::Context&, std::string_view prompt,
                                const std::vector<std::string>&, const j::Object&,
                                sra::ExplorationReasoningTurn& turn) override {
    // The prompt may have plain text ahead of its JSON, so reading starts at the first brace: in
    // 'Input: {"a":1}' that is position 7. Without a brace the whole prompt is tried. Text before
    // the JSON must therefore contain no brace itself.
    const auto open = prompt.find('{');
    auto input = j::Read(prompt.substr(open == std::string_view::npos ? 0 : open));
    // Unreadable input or a missing button gives an empty selector; the turn is still answered,
    // and it is left to the caller to deal with such a click.
    const std::string selector = input ? selectorForText(*input, "Detail") : std::string();
    j::Object decision{
        {"schema", std::string(sra::kSystemExplorationDecisionSchema)},
        {"status", "action"},
        {"authenticated", true},
        {"page_kind", "workbench"},
        {"reason", "open the detail"},
        {"action",
         j::Object{
             {"tool", "web_click"}, {"selector", selector}, {"parameter_name", ""}, {"timeout_seconds", 0}}},
        {"discoveries", j::Array{}},
        {"remaining_frontier", j::Array{}}};
    // The counter goes up before use, so a session's first turn is "turn-1". If the decision can't
    // be written, the message falls back to an empty JSON object.
    turn = {.TurnID = "turn-" + std::to_string(++turns_),
            .Status = "completed",
            .ErrorMessage = {},
            .FinalMessage = j::Write(j::Value(std::move(decision))).value_or("{}"),
            .Usage = {}};
    return base::Ok();
  }
  sra::ExplorationReasoningSessionInfo Info() const override { return {}; }

 private:
  int turns_ = 0;
};

// Shared by both benchmarks: the page server, store and directory last for the whole program,
// while the browser and collector are replaced for each run. Members are destroyed in reverse
// order, so the server, declared first, outlives everything that loads pages from it.
struct World {
  base::http::Server pages{[](base::http::Request& rq, base::http::Response& rs) {
    rs.body = base::ReadFile(std::string(AUTHORING_TESTDATA) + "/app/orders.html").value_or("");
    rs.headers.Add("Content-Type", "text/html; charset=utf-8");
    if (rq.path != "/orders.html") rs.status = 404;
  }};
  fs::path dir;
  std::unique_ptr<rec::Store> store;
  std::shared_ptr<wa::Session> browser;
  std::unique_ptr<sra::receiptCollector> collector;
  sra::systemExplorationRequest request;
  std::string error;
  int recording = 0;
  rec::TargetScope scope;

  World() {
    (void)pages.Listen("127.0.0.1:0");
    // Listening on port 0 lets the system pick a free port, so the origin can be formed only after
    // Listen. Scope, request and browser settings all derive from this one value and so agree on
    // it.
    const std::string origin = "http://" + pages.address();
    // mkdtemp replaces the six X characters in place, hence a writable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "exploration-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    auto s = rec::Store::New(dir / "recordings");
    if (!s) {
      // A constructor can't return a failure, so the text is kept here. Both benchmarks look at it
      // before using anything else, as scope and request are still unset at this point.
      error = s.error().text();
      return;
    }
    store = std::move(*s);
    scope = {.authorization_receipt = "bench", .kind = "web", .origin = origin, .target_grant_id = "grant"};
    request = {.Schema = std::string(sra::kSystemExplorationRequestSchema),
               .ApplicationID = "lunari_software_robot",
               .TargetOrigin = origin,
               .StartURL = origin + "/orders.html",
               .TargetGrantID = "grant",
               .Parameters = j::Object{},
               .ParameterDefinitions = std::vector<sra::webParameterDefinition>{},
               .MaximumSteps = kStepsPerRun,
               .MaximumStates = 2400,
               .ExplorationScope = "orders"};
  }
  // A fresh recording, browser and collector for each run: a browser's receipts name
  // their recording, and receipts must not pile up across runs. Not timed.
  bool FreshCollector() {
    // The number goes up even when a later step fails, so no two attempts share a recording id;
    // the first is "bench-1".
    const std::string id = "bench-" + std::to_string(++recording);
    (void)store->Start(id, "ent", "user", "run", "web://bench", scope, {});
    // The collector works on the old browser, so it goes first and the browser is closed after it.
    // The new browser uses the same runtime directory, which is another reason to close the old
    // one before starting. On the first run both are null and nothing happens.
    collector.reset();
    if (browser) (void)browser->Close();
    // These 60 seconds cover starting the browser and waiting for it together; the wait has its
    // own limit of 20 seconds as well.
    base::Context ctx = base::Context::WithTimeout(base::Context(), 60s);
    auto b = wa::Session::Start(
        ctx, wa::Config{.BrowserExecutable = std::string(AUTHORING_TESTDATA) + "/chromium.sh",
                        .RuntimeDirectory = (dir / "browser").string(),
                        .StartURL = request.StartURL,
                        .TargetGrantID = "grant",
                        .AllowedOrigin = request.TargetOrigin,
                        .SideEffectPolicy = std::string(wa::kPolicyStopBeforeCommit),
                        .EvidenceRefPrefix = "local://software-robot-recordings/" + id,
                        .Headless = true});
    if (!b) {
      // The text stays set after a failure, so a benchmark that runs later stops at its first
      // check without trying another browser.
      error = b.error().text();
      return false;
    }
    browser = std::shared_ptr<wa::Session>(std::move(*b));
    if (auto st = browser->WaitForReady(ctx, "grant", 20s); !st) {
      error = st.error().text();
      return false;
    }
    // The collector gets a plain pointer to the store, which World owns, so it must be gone before
    // the store is.
    collector = std::make_unique<sra::receiptCollector>(store.get(), browser, id, "ent", "user", scope);
    return true;
  }
  ~World() {
    // The order matters: the collector lets go of the browser, the browser closes, and only then
    // is the directory holding its files and the recordings removed. The error_code form keeps a
    // failed removal from throwing out of the destructor.
    collector.reset();
    if (browser) (void)browser->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

World& TheWorld() {
  static World w;
  return w;
}

// The grant has to be the one FreshCollector gives the browser and the scope.
veskcore::codexappserver::ToolCall observeCall() {
  return {.Tool = "web_observe", .Arguments = j::Object{{"target_grant_id", "grant"}}};
}

void BM_ExplorationLoopStep(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const base::Context ctx = base::Context::WithTimeout(base::Context(), 600s);
  const sra::Config cfg{.DecisionTimeout = 60s, .DecisionAttempts = 1};
  for (auto _ : state) {
    // Starting a browser takes far longer than the work being measured, so it is kept out of the
    // timing together with the first observation and the graph's set-up.
    state.PauseTiming();
    if (!w.FreshCollector()) return state.SkipWithError(w.error.c_str());
    auto initial = w.collector->handle(ctx, observeCall());
    if (!initial) return state.SkipWithError(initial.error().text().c_str());
    sra::explorationAccumulator graph;
    // The graph needs the starting observation before the loop runs; the id it returns tells the
    // loop which state it starts from.
    const std::string s0 = graph.addObservation(initial->Value);
    instantSession session;
    std::vector<sra::ExplorationReasoningTurn> turns;
    state.ResumeTiming();
    auto ending =
        sra::runSystemExplorationLoop(ctx, cfg, session, *w.collector, *initial, w.request, s0, graph, turns);
    if (!ending) return state.SkipWithError(ending.error().text().c_str());
  }
  // An iteration is a whole run, so the items are steps: 5 iterations count as 5 * 10 = 50. The
  // printed time is per run of ten steps, not per step.
  state.SetItemsProcessed(state.iterations() * kStepsPerRun);
}

void BM_FloorBrowserCallsOfAStep(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const base::Context ctx = base::Context::WithTimeout(base::Context(), 600s);
  for (auto _ : state) {
    state.PauseTiming();
    if (!w.FreshCollector()) return state.SkipWithError(w.error.c_str());
    auto first = w.collector->handle(ctx, observeCall());
    if (!first) return state.SkipWithError(first.error().text().c_str());
    // The selector is looked up once, outside the timing, and used for all ten clicks. In the loop
    // benchmark the session searches for it on every turn, which counts as the loop's own cost.
    const std::string selector = selectorForText(first->Value, "Detail");
    state.ResumeTiming();
    for (int i = 0; i < kStepsPerRun; ++i) {
      benchmark::DoNotOptimize(w.collector->captureViewportScreenshotDataURL(ctx));
      // The results are checked only after all the calls of the step are made, so the check adds
      // next to nothing between browser calls.
      auto observed = w.collector->handle(ctx, observeCall());
      auto clicked = w.collector->handle(
          ctx, {.Tool = "web_click",
                .Arguments = j::Object{{"target_grant_id", "grant"}, {"selector", selector}}});
      auto after = w.collector->handle(ctx, observeCall());
      if (!observed || !clicked || !after) return state.SkipWithError("browser call failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kStepsPerRun);
}

// The fixed iteration count stops the library from searching for one itself, which would start
// many more browsers. Each benchmark makes 5 * 3 = 15 runs, with a new browser for each.
BENCHMARK(BM_ExplorationLoopStep)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_FloorBrowserCallsOfAStep)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
