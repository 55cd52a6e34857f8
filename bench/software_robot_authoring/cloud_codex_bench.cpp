// One short turn of the Codex client over the cloud bridge against a floor: one plain
// libcurl POST of the same body to the same FakeCloud per request line (turn/start
// alone, as the bridge sends it), with base/json's reader on the answer. Target: the
// bridge's turn latency within 1.2 of the floor's. Times are wall-clock.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "apps/marrowfin/domain/software_robot_authoring/cloud_codex.h"
#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_cloud.h"

namespace {

namespace sra = apps::marrowfin::domain::software_robot_authoring;
namespace j = base::json;

constexpr const char* kShortTurnScript = R"({"methods":{"turn/start":{"steps":[{"respond":{}},
  {"notify":"item/completed","params":{"turnId":"${turnId}","item":{"type":"agentMessage","id":"m1","text":"done"}}},
  {"notify":"thread/tokenUsage/updated","params":{"turnId":"${turnId}","tokenUsage":{"last":{"inputTokens":5,"totalTokens":9}}}},
  {"notify":"turn/completed","params":{"turn":{"id":"${turnId}","status":"completed"}}}]}}})";

struct Cloud {
  base::testkit::FakeCloud cloud;
  std::shared_ptr<base::http::Client> http = std::make_shared<base::http::Client>();
  Cloud() {
    auto server = base::testkit::FakeAppServer::FromScript(kShortTurnScript);
    base::testkit::ServeCloudCodexRpc(cloud,
                                      std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server)));
  }
  base::Result<std::string> Post(const base::Context& ctx, const std::string& body) {
    auto rs = http->Do(ctx, {.method = "POST",
                             .url = cloud.url() + std::string(sra::kCloudCodexRpcPath),
                             .headers = {{"Content-Type", "application/json"}},
                             .body = body});
    if (!rs) return base::Fail(rs.error());
    return rs->body;
  }
  sra::CloudPostFunc PostFunc() {
    return [this](const base::Context& ctx, std::string_view, const j::Value& request, j::Value& response) {
      auto body = j::Write(request);
      if (!body) return base::Status(base::Fail(body.error()));
      auto rs = Post(ctx, *body);
      if (!rs) return base::Status(base::Fail(rs.error()));
      auto v = j::Read(*rs);
      if (!v) return base::Status(base::Fail(sra::kCloudResponseInvalid));
      response = std::move(*v);
      return base::Ok();
    };
  }
};

void BM_BridgeShortTurn(benchmark::State& state) {
  Cloud cloud;
  auto client = sra::newCloudCodexClient(cloud.PostFunc());
  const auto ctx = base::Context::Background();
  if (!client || !(*client)->Initialize(ctx)) return state.SkipWithError("initialize failed");
  auto thread = (*client)->StartThread(ctx, {.WorkingDirectory = "/tmp"});
  if (!thread) return state.SkipWithError("thread failed");
  for (auto _ : state) {
    auto turn = (*client)->RunTurn(ctx, *thread, "go");
    if (!turn || turn->Status != "completed") return state.SkipWithError("turn failed");
  }
}
BENCHMARK(BM_BridgeShortTurn)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FloorPlainPost(benchmark::State& state) {
  Cloud cloud;
  const auto ctx = base::Context::Background();
  const std::string body =
      R"({"id":3,"jsonrpc":"2.0","method":"turn/start","params":{"input":[{"text":"go","type":"text"}],"threadId":"thread-1"}})";
  for (auto _ : state) {
    auto rs = cloud.Post(ctx, body);
    if (!rs || !j::Read(*rs)) return state.SkipWithError("post failed");
  }
}
BENCHMARK(BM_FloorPlainPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor's POST from a fresh thread each time, as the bridge posts each line.
void BM_FloorPostFromNewThread(benchmark::State& state) {
  Cloud cloud;
  const auto ctx = base::Context::Background();
  const std::string body =
      R"({"id":3,"jsonrpc":"2.0","method":"turn/start","params":{"input":[{"text":"go","type":"text"}],"threadId":"thread-1"}})";
  for (auto _ : state) {
    bool ok = false;
    std::thread([&] {
      auto rs = cloud.Post(ctx, body);
      ok = rs && j::Read(*rs);
    }).join();
    if (!ok) return state.SkipWithError("post failed");
  }
}
BENCHMARK(BM_FloorPostFromNewThread)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
