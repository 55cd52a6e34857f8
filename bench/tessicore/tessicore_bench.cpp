// Request handling cost of the native core's two front ends, without the network.
#include <benchmark/benchmark.h>

#include "tessicore/http/native_http_listener.h"
#include "tessicore/socket/socket_commands.h"
#include "tessicore/socket/socket_frame.h"

namespace {

const std::string kDispatch =
    R"({"dispatch_id":"4f1c2a9b7e3d5c6a8b9d0e1f","input":{"bridge_token":"t0k3n","operation":"list_windows",)"
    R"("scope":{"process_name":"erp.exe","window_title":"Orders"}},"invocation_id":"4f1c2a9b7e3d5c6a8b9d0e1f",)"
    R"("schema":"orvanta.ai_task_tool_dispatch.v1","skill_name":"desktop.echo","task_id":"software-robot-native-bridge"})";

void BM_HttpInvoke(benchmark::State& state) {
  tessicore::http::NativeHttpListener listener(tessicore::SkillCallService::CreateWithBuiltins());
  const std::string text =
      "POST /orvanta/v1/skills/invoke HTTP/1.1\r\nContent-Length: " + std::to_string(kDispatch.size()) +
      "\r\n\r\n" + kDispatch;
  for (auto _ : state) {
    auto response = listener.Route(tessicore::http::ParseHttpRequest(text));
    benchmark::DoNotOptimize(tessicore::http::WriteHttpResponse(response));
  }
}
BENCHMARK(BM_HttpInvoke);

void BM_SocketRunSkill(benchmark::State& state) {
  const auto skills = tessicore::SkillCallService::CreateWithBuiltins();
  const std::string body = R"({"cmd":"run_skill","skill_name":"desktop.echo","input":{"pad":")" +
                           std::string(static_cast<size_t>(state.range(0)), 'x') + R"("}})";
  const std::string frame = tessicore::socket::EncodeSocketFrame(0x80, body);
  for (auto _ : state) {
    const auto decoded = tessicore::socket::DecodeSocketFrame(frame);
    if (!decoded) {
      state.SkipWithError("decode");
      break;
    }
    auto reply = tessicore::socket::DispatchSocketCommand(skills, decoded->code, decoded->payload);
    benchmark::DoNotOptimize(tessicore::socket::EncodeSocketFrame(reply.code, reply.json));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_SocketRunSkill)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace
BENCHMARK_MAIN();
