// The web authoring loop's own cost per step beside a floor. The model answers at once
// (an in-process turn runner: clicks on the observed "Detail" button, then an assertion
// on the panel, then "completed"), so a loop step is the program's work: the viewport
// screenshot, the turn input with the fixed instructions, the decision's decoding and
// validation, the action through the receipt collector and the re-observation. The floor
// makes the same browser calls directly on the same collector and page: screenshot,
// action, observe. Target: within 1.2x. Also compileWebProposal of 200 receipts.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "apps/marrowfin/domain/software_robot_authoring/receipt_collector.h"
#include "apps/marrowfin/domain/software_robot_authoring/web_authoring_decision.h"
#include "apps/marrowfin/domain/software_robot_authoring/web_proposal_compiler.h"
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
namespace sr = software_robot;
namespace cx = veskcore::codexappserver;
namespace j = base::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Business actions per run; the run then asserts and completes.
constexpr int kClicksPerRun = 9;

// Walks the JSON depth first and returns the selector of the first object whose own text equals
// the one asked for and which also has a selector. An object that doesn't match is still searched
// inside, member by member. Scalars and a failed search give an empty string, so a match with an
// empty selector counts as not found and the search goes on in the parent. For example,
// {"controls":[{"text":"Detail","selector":"#detail"}]} gives #detail.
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

// Builds the JSON text of one answer. With an empty tool the action stays a default-constructed
// value, as in the "completed" answer. With a tool all five action members are written, so a click
// carries an empty expected_text.
std::string decision(std::string status, std::string tool, std::string selector, std::string expected = {}) {
  j::Value action;
  if (!tool.empty()) {
    action = j::Value(j::Object{{"tool", tool},
                                {"selector", selector},
                                {"parameter_name", ""},
                                {"timeout_seconds", 0},
                                {"expected_text", expected}});
  }
  return j::Write(j::Value(j::Object{{"schema", std::string(sra::kWebAuthoringDecisionSchema)},
                                     {"status", status},
                                     {"reason", ""},
                                     {"action", std::move(action)}}))
      .value_or("{}");
}

// Answers every turn at once, reading the selector from the turn's input as a model would.
class instantRunner final : public sra::decisionTurnRunner {
 public:
  base::Result<cx::TurnResult> RunTurnWithOptions(const base::Context&, std::string_view,
                                                  std::string_view input, const cx::TurnOptions&) override {
    // Text may stand before the JSON, so reading starts at the first brace; without one the whole
    // input is tried. If parsing fails, the selector is empty. This parse and search run on each
    // turn inside the timed loop and count towards its figure, while the floor looks its selector
    // up once beforehand.
    const auto open = input.find('{');
    auto doc = j::Read(input.substr(open == std::string_view::npos ? 0 : open));
    const std::string selector = doc ? selectorForText(*doc, "Detail") : std::string();
    ++turns_;
    // The count has already been raised, so turns 1 to 9 click, turn 10 asserts on the panel, and
    // turn 11 and later answer "completed".
    std::string answer = turns_ <= kClicksPerRun ? decision("action", "web_click", selector)
                         : turns_ == kClicksPerRun + 1
                             ? decision("action", "web_assert", "#panel", "Order A-1")
                             : decision("completed", "", "");
    return cx::TurnResult{.ThreadID = "thread",
                          .TurnID = "turn-" + std::to_string(turns_),
                          .Status = "completed",
                          .ErrorMessage = {},
                          .FinalMessage = std::move(answer),
                          .Usage = std::nullopt,
                          .Images = {}};
  }

 private:
  int turns_ = 0;
};

// One server, store and directory serve all runs, while FreshCollector replaces the browser and
// the collector. Members are destroyed from last to first, so the store outlives the collector
// that was given its raw pointer, and the server outlives the browser.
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
  sr::AuthoringRequest request;
  std::string origin, error;
  int recording = 0;
  rec::TargetScope scope;

  World() {
    (void)pages.Listen("127.0.0.1:0");
    origin = "http://" + pages.address();
    std::string tmpl = (fs::temp_directory_path() / "authoring-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    auto s = rec::Store::New(dir / "recordings");
    // A constructor can't return a result, so the failure is left in error and the store stays
    // null. The benchmarks test error before they call FreshCollector, which uses the store
    // without a check.
    if (!s) {
      error = s.error().text();
      return;
    }
    store = std::move(*s);
    // The scope needs the origin, so it is filled in once the port is known. Each recording and
    // its collector then use this same scope.
    scope = {.authorization_receipt = "bench", .kind = "web", .origin = origin, .target_grant_id = "grant"};
    request.robot_name = "Order detail";
    request.business_goal = "Open the order's detail";
    request.target_kind = "web";
    request.target_origin = origin;
    request.target_grant_id = "grant";
    request.demonstration_parameters = j::Object{};
    request.side_effect_policy = "stop_before_commit";
  }
  // A fresh recording, browser and collector for each run. Not timed.
  bool FreshCollector() {
    const std::string id = "bench-" + std::to_string(++recording);
    (void)store->Start(id, "ent", "user", "run", "web://bench", scope, {});
    // The old collector goes first, as it was given the browser that is closed next. That close
    // comes before the new start because both browsers use the same runtime directory.
    collector.reset();
    if (browser) (void)browser->Close();
    base::Context ctx = base::Context::WithTimeout(base::Context(), 60s);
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
      return false;
    }
    browser = std::shared_ptr<wa::Session>(std::move(*b));
    if (auto st = browser->WaitForReady(ctx, "grant", 20s); !st) {
      error = st.error().text();
      return false;
    }
    // Set only once the page is ready, so after a failed start or wait the collector is null and
    // the caller must heed the false result.
    collector = std::make_unique<sra::receiptCollector>(store.get(), browser, id, "ent", "user", scope);
    return true;
  }
  ~World() {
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

cx::ToolCall observeCall() {
  return {.Tool = "web_observe", .Arguments = j::Object{{"target_grant_id", "grant"}}};
}

void BM_WebAuthoringLoopStep(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const base::Context ctx = base::Context::WithTimeout(base::Context(), 600s);
  const sra::Config cfg{.DecisionTimeout = 60s, .DecisionAttempts = 1};
  for (auto _ : state) {
    state.PauseTiming();
    if (!w.FreshCollector()) return state.SkipWithError(w.error.c_str());
    auto initial = w.collector->handle(ctx, observeCall());
    if (!initial) return state.SkipWithError(initial.error().text().c_str());
    // The runner's turn count is its script, so each iteration needs a new one. A reused runner
    // would go on at turn 12 and answer "completed" at once, leaving no clicks to time.
    instantRunner runner;
    state.ResumeTiming();
    auto loop = sra::runWebDecisionLoop(ctx, cfg, &runner, "thread", w.collector.get(),
                                        {.Request = w.request, .InitialObservation = *initial});
    if (!loop) return state.SkipWithError(loop.error().text().c_str());
  }
  // Counts the nine clicks and the assertion as items. The closing turn performs no action and
  // isn't counted.
  state.SetItemsProcessed(state.iterations() * (kClicksPerRun + 1));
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
    const std::string selector = selectorForText(first->Value, "Detail");
    state.ResumeTiming();
    // The bound is inclusive: i = 0 to 8 click and i = 9 asserts, which gives the same ten steps
    // as the scripted loop.
    for (int i = 0; i <= kClicksPerRun; ++i) {
      benchmark::DoNotOptimize(w.collector->captureViewportScreenshotDataURL(ctx));
      const bool assert_step = i == kClicksPerRun;
      j::Object args{{"target_grant_id", "grant"},
                     {"selector", assert_step ? std::string("#panel") : selector}};
      if (assert_step) args.Set("expected_text", "Order A-1");
      auto acted =
          w.collector->handle(ctx, {.Tool = assert_step ? "web_assert" : "web_click", .Arguments = args});
      auto after = w.collector->handle(ctx, observeCall());
      if (!acted || !after) return state.SkipWithError("browser call failed");
    }
    // The scripted loop needs an eleventh decision to finish after its ten actions, so the floor
    // takes an eleventh screenshot.
    benchmark::DoNotOptimize(w.collector->captureViewportScreenshotDataURL(ctx));
  }
  state.SetItemsProcessed(state.iterations() * (kClicksPerRun + 1));
}

// Needs neither World nor a browser: the receipts are built in memory before the timed loop.
void BM_CompileWebProposal200Receipts(benchmark::State& state) {
  std::vector<sr::ExecutedToolReceipt> receipts;
  for (int64_t i = 1; i <= 200; ++i) {
    // The tool follows the remainder by four: 1 fills, 2 and 3 click, 0 observes. Receipt 200
    // would be an observation but becomes the assertion, which makes 50 fills, 100 clicks, 49
    // observations and one assertion.
    const char* tool =
        i == 200 ? "web_assert" : (i % 4 == 0 ? "web_observe" : (i % 4 == 1 ? "web_fill" : "web_click"));
    receipts.push_back(
        {.receipt_ref = "local://software-robot-recordings/bench/receipt-" + std::to_string(i),
         .sequence = i,
         .tool = tool,
         .target_hint = j::Object{{"selector", "#field-" + std::to_string(i)}, {"label", "Field"}},
         .parameter_name = i % 4 == 1 ? "customer" : "",
         .status = "succeeded"});
  }
  sr::AuthoringRequest request;
  request.robot_name = "Bench";
  request.target_origin = "http://127.0.0.1:1";
  // The name customer is the same in the fill receipts, in these demonstration values and in the
  // definitions below, so each filled field refers to a declared parameter that has a value.
  request.demonstration_parameters = j::Object{{"customer", "Acme"}};
  const std::vector<sra::webParameterDefinition> definitions = {{"customer", "Customer name"}};
  for (auto _ : state) {
    auto p = sra::compileWebProposal(definitions, receipts, request);
    if (!p) return state.SkipWithError(p.error().text().c_str());
    benchmark::DoNotOptimize(p);
  }
}

// Five iterations and three repetitions start 15 browsers and time 150 steps for each browser
// benchmark. The compile benchmark has no such setup to repeat, and its iteration count is left to
// the library.
BENCHMARK(BM_WebAuthoringLoopStep)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_FloorBrowserCallsOfAStep)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_CompileWebProposal200Receipts)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
