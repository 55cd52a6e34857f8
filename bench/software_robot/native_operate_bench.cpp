// One native operate round trip: the native adapter's Execute of an invoke (dispatch
// built, posted to the real tessicore, reply decoded) beside the floor, the same
// bridge dispatch posted directly with the same HTTP client and its reply only read.
// The core runs on a fixture desktop; the invoked button changes nothing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "apps/marrowfin/domain/localcapability/native_uia_adapter.h"
#include "base/http/client.h"
#include "tessicore/testkit/child_process.h"

namespace {

namespace lc = apps::marrowfin::domain::localcapability;

// The native core, started once for every benchmark of the program.
struct Core {
  std::unique_ptr<tessicore::testkit::ChildProcess> child;
  std::string base_url;

  // The function-local static runs its lambda on the first call and hands back the same object
  // afterwards, so both benchmarks talk to one child process. Start-up happens before either timed
  // loop. A failed start or boot ends the whole program, because no benchmark here can run without
  // the core.
  static Core& Get() {
    static Core core = [] {
      Core c;
      c.child = tessicore::testkit::ChildProcess::Start(
          std::string(TESSIVA_BIN_DIR) + "/tessicore",
          {"--http-listen", std::string("--desktop-fixture=") + TESSIVA_FIXTURE, "--serve"},
          {"TESSI_NATIVE_CORE_TOKEN=bench-token"});
      if (!c.child) {
        std::fprintf(stderr, "cannot start %s/tessicore\n", TESSIVA_BIN_DIR);
        std::exit(1);
      }
      // The port is known only from the child's boot report, so the base URL can't be built before
      // this succeeds.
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
};

void BM_AdapterInvoke(benchmark::State& state) {
  Core& core = Core::Get();
  lc::NativeSoftwareRobotRuntime runtime({.base_url = core.base_url, .bridge_token = "bench-token"});
  // The floor's scope carries the same three values: native_window 3001, expected_process_id 7100
  // and the receipt. Change them in both places, or the two benchmarks stop measuring the same
  // operation.
  lc::nativeUIAAdapter adapter(runtime, software_robot::Definition{}, {3001, 7100, "bench-receipt"});
  software_robot::ResolvedElement element;
  element.metadata.Set("native_locator", base::json::Object{{"automation_id", "cancelButton"}});
  const software_robot::RuntimeAction action{.type = "invoke", .target_element_ref = "cancel"};
  const base::Context ctx;
  for (auto _ : state) {
    auto r = adapter.Execute(ctx, action, element);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
// Wall time is what counts, since much of a round trip is spent waiting on another process, which
// this thread's CPU time would leave out.
BENCHMARK(BM_AdapterInvoke)->UseRealTime();

void BM_DirectHttpInvokeFloor(benchmark::State& state) {
  Core& core = Core::Get();
  base::http::Client client(
      {.timeout = std::chrono::seconds(15), .follow_redirects = false, .use_env_proxy = false});
  // One id is made before the loop and fills both dispatch_id and invocation_id, so each iteration
  // posts identical bytes and the floor pays nothing for building or encoding a request.
  const std::string id = lc::shortID("invoke");
  const std::string body =
      R"({"dispatch_id":")" + id +
      R"(","input":{"bridge_token":"bench-token","locator":{"automation_id":"cancelButton"},"operation":"invoke",)"
      R"("scope":{"authorization_receipt":"bench-receipt","expected_process_id":7100,"native_window":3001}},)"
      R"("invocation_id":")" +
      id +
      R"(","schema":"orvanta.ai_task_tool_dispatch.v1","skill_name":"software_robot_uia_bridge",)"
      R"("task_id":"software-robot-native-bridge"})";
  base::http::ClientRequest rq{
      .method = "POST", .url = core.base_url + "/orvanta/v1/skills/invoke", .body = body};
  rq.headers.Add("Content-Type", "application/json");
  const base::Context ctx;
  for (auto _ : state) {
    auto rs = client.Do(ctx, rq);
    // A transport failure has no response, so its error text is reported; a response other than
    // 200 is reported through its body.
    if (!rs || rs->status != 200) {
      state.SkipWithError(rs ? rs->body.c_str() : rs.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(rs);
  }
}
BENCHMARK(BM_DirectHttpInvokeFloor)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
