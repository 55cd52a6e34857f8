// Per-tool latency of the controlled browser (observe, fill, click, extract a 50-row
// table) beside playwright-core driving the same chromium binary on the same page.
//   scripts/npm-peers <build dir>   # installs the peer
//   <build dir>/bench/bench_webautomation --benchmark_counters_tabular=true
// "tool/*" are the web tools with their receipts (two state hashes, a screenshot and its
// file each, plus the settle waits of a click); "page/*" is the same page operation
// without a receipt; "peer/*" is playwright-core, "+screenshot" with a screenshot per
// call as the receipt's counterpart.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/marrowfin/domain/webautomation/page_script.h"
#include "apps/marrowfin/domain/webautomation/session.h"
#include "base/file.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "base/process.h"

namespace apps::marrowfin::domain::webautomation::scripts {
extern const std::string_view k_observe;
extern const std::string_view k_extract;
}  // namespace apps::marrowfin::domain::webautomation::scripts

namespace {

namespace fs = std::filesystem;
namespace wa = apps::marrowfin::domain::webautomation;
using namespace std::chrono_literals;

constexpr int kIterations = 20;

class Page {
 public:
  Page()
      : server_([](base::http::Request& rq, base::http::Response& rs) {
          const std::string body =
              base::ReadFile((fs::path(WEBAUTOMATION_TESTDATA) / "app" / "bench.html").string()).value_or("");
          rs.headers.Add("Content-Type", "text/html; charset=utf-8");
          rs.body = rq.path == "/" || rq.path == "/bench.html" ? body : "";
          if (rs.body.empty()) rs.status = 404;
        }) {
    (void)server_.Listen("127.0.0.1:0");
  }
  std::string origin() const { return "http://" + server_.address(); }

 private:
  base::http::Server server_;
};

struct World {
  Page page;
  fs::path runtime;
  std::unique_ptr<wa::Session> session;
  std::string error;
  World() {
    std::string tmpl = (fs::temp_directory_path() / "webautomation-bench-XXXXXX").string();
    runtime = mkdtemp(tmpl.data());
    base::Context ctx = base::Context::WithTimeout(base::Context(), 60s);
    auto s = wa::Session::Start(
        ctx, wa::Config{.BrowserExecutable = (fs::path(WEBAUTOMATION_TESTDATA) / "chromium.sh").string(),
                        .RuntimeDirectory = runtime.string(),
                        .StartURL = page.origin() + "/bench.html",
                        .TargetGrantID = "bench",
                        .AllowedOrigin = page.origin(),
                        .SideEffectPolicy = std::string(wa::kPolicyStopBeforeCommit),
                        .Headless = true});
    if (!s) {
      error = s.error().text();
      return;
    }
    session = std::move(*s);
    (void)session->WaitForReady(ctx, "bench", 20s);
  }
  ~World() {
    if (session) (void)session->Close();
    std::error_code ec;
    fs::remove_all(runtime, ec);
  }
};

World& TheWorld() {
  static World w;
  return w;
}

using Op = base::Status (*)(wa::Session&, const base::Context&, int);

template <typename T>
base::Status Done(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

const std::map<std::string, Op>& Ours() {
  static const std::map<std::string, Op> ops{
      {"tool/observe",
       [](wa::Session& s, const base::Context& c, int) { return Done(s.Observe(c, "bench")); }},
      {"tool/fill",
       [](wa::Session& s, const base::Context& c, int i) {
         return Done(s.Fill(c, "bench", "#name", "value " + std::to_string(i), "name"));
       }},
      {"tool/click",
       [](wa::Session& s, const base::Context& c, int) { return Done(s.Click(c, "bench", "#go")); }},
      {"tool/extract",
       [](wa::Session& s, const base::Context& c, int) { return Done(s.ExtractPageData(c)); }},
      {"page/observe", [](wa::Session& s, const base::Context& c,
                          int) { return Done(s.Evaluate(c, wa::WithHelpers(wa::scripts::k_observe))); }},
      {"page/fill",
       [](wa::Session& s, const base::Context& c, int i) {
         return Done(s.Evaluate(c, wa::JsCall("fill", "#name", "value " + std::to_string(i))));
       }},
      {"page/click", [](wa::Session& s, const base::Context& c,
                        int) { return Done(s.Evaluate(c, wa::JsCall("click", "#go", ""))); }},
      // The extraction's scan without its fixed 300 ms settle pause.
      {"page/extract_scan",
       [](wa::Session& s, const base::Context& c, int) {
         static const std::string scan = [] {
           std::string text(wa::scripts::k_extract);
           const std::string pause = "await new Promise(function (r) { setTimeout(r, 300); });";
           if (auto at = text.find(pause); at != std::string::npos) text.erase(at, pause.size());
           return text;
         }();
         return Done(s.Evaluate(c, scan));
       }},
  };
  return ops;
}

void BM_Ours(benchmark::State& state, const std::string& name) {
  World& w = TheWorld();
  if (!w.session) {
    state.SkipWithError(("browser: " + w.error).c_str());
    return;
  }
  const Op op = Ours().at(name);
  base::Context ctx = base::Context::WithTimeout(base::Context(), 120s);
  int i = 0;
  for (auto _ : state) {
    if (auto st = op(*w.session, ctx, i++); !st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
  }
}

// The peer runs once for all its operations; each benchmark replays its measured calls.
const std::map<std::string, std::vector<double>>& PeerTimes(std::string& error) {
  static std::string failure;
  static const std::map<std::string, std::vector<double>> times = [] {
    std::map<std::string, std::vector<double>> out;
    if (!fs::exists(fs::path(WEBAUTOMATION_NODE_MODULES) / "playwright-core")) {
      failure = "playwright-core missing: run scripts/npm-peers <build dir>";
      return out;
    }
    base::ProcessOptions run;
    run.program = "node";
    run.args = {WEBAUTOMATION_PEER, WEBAUTOMATION_NODE_MODULES, TheWorld().page.origin() + "/bench.html",
                std::to_string(kIterations)};
    run.env = base::EnvironmentWith(base::CurrentEnvironment(), "PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD", "1");
    auto ran = base::RunProcess(run, base::Context::WithTimeout(base::Context(), 600s));
    if (!ran || !ran->Success()) {
      failure = "peer failed: " + (ran ? ran->Describe() : ran.error().text());
      return out;
    }
    const std::string& text = ran->stdout_data;
    auto v = base::json::Read(text);
    if (!v || !v->IsObject()) {
      failure = "peer answer unreadable";
      return out;
    }
    for (const auto& [key, list] : v->AsObject()) {
      if (!list.IsArray()) continue;
      for (const auto& t : list.AsArray()) {
        if (t.IsNumber()) out[key.str()].push_back(t.AsNumber().AsDouble());
      }
    }
    return out;
  }();
  error = failure;
  return times;
}

void BM_Peer(benchmark::State& state, const std::string& name) {
  std::string error;
  const auto& all = PeerTimes(error);
  auto it = all.find(name);
  if (it == all.end() || it->second.empty()) {
    state.SkipWithError((error.empty() ? "no peer times for " + name : error).c_str());
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime(it->second[i++ % it->second.size()] / 1000.0);
}

const bool registered = [] {
  for (const auto& [name, op] : Ours()) {
    (void)op;
    benchmark::RegisterBenchmark(name.c_str(), BM_Ours, name)
        ->Iterations(kIterations)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (const char* op : {"observe", "fill", "click", "extract"}) {
    for (const std::string suffix : {"", "+screenshot"}) {
      const std::string name = std::string(op) + suffix;
      benchmark::RegisterBenchmark(("peer/" + name).c_str(), BM_Peer, name)
          ->Iterations(kIterations)
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime();
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
