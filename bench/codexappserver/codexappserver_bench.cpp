// The Codex client against floors that exchange the same lines with the same fake
// app-server and decode them with base/json's reader, without the client's machinery:
//   pipes: the client over a fake_app_server child's pipes; the floor a bare loop on the
//     same kind of pipe.
//   WebSocket ("Ws"): the client through Connect to the fake's ws:// front end on
//     loopback; the floor a bare synchronous Beast client of the same front end.
//   ToolCalls: the fake sends "item/tool/call" kToolCalls times in one turn and the
//   handler answers at once (items/s = tool-call round trips per second).
//   ShortTurn: turn/start, three notifications, completion (time per turn).
// The run ends with the ratios of the medians (of single runs without repetitions):
// targets are a tool-call rate of at least 0.8 of the floor's, and a turn latency
// within 1.25 of the floor's over pipes and 1.2 over the WebSocket. Times are
// wall-clock; a loaded machine widens them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_app_server_ws.h"
#include "base/testkit/temp_dir.h"
#include "bench/codexappserver/websocket_floor.h"
#include "veskcore/platform/codexappserver/client.h"
#include "veskcore/platform/codexappserver/websocket.h"

namespace {

namespace cx = veskcore::codexappserver;
namespace tk = base::testkit;

constexpr int kToolCalls = 200;

std::string ToolScript() {
  return R"({"methods":{"turn/start":{"steps":[{"respond":{}},
    {"repeat":{"count":)" +
         std::to_string(kToolCalls) + R"(,"steps":[
      {"request":"item/tool/call","params":{"callId":"c${i}","threadId":"${threadId}","turnId":"${turnId}","tool":"look","arguments":{"n":1}}}]}},
    {"notify":"turn/completed","params":{"turn":{"id":"${turnId}","status":"completed"}}}]}}})";
}

constexpr const char* kShortTurnScript = R"({"methods":{"turn/start":{"steps":[{"respond":{}},
  {"notify":"item/started","params":{"turnId":"${turnId}","item":{"type":"agentMessage","id":"m1"}}},
  {"notify":"item/completed","params":{"turnId":"${turnId}","item":{"type":"agentMessage","id":"m1","text":"done"}}},
  {"notify":"thread/tokenUsage/updated","params":{"turnId":"${turnId}","tokenUsage":{"last":{"inputTokens":5,"totalTokens":9}}}},
  {"notify":"turn/completed","params":{"turn":{"id":"${turnId}","status":"completed"}}}]}}})";

class FdReader : public cx::StreamReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return base::Fail(cx::kEndOfStream);
      if (errno != EINTR) return base::Fail(base::Error::FromErrno(errno));
    }
  }

 private:
  int fd_;
};

class FdWriter : public cx::StreamWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::Fail(base::Error::FromErrno(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return base::Ok();
  }

 private:
  int fd_;
};

class Killer : public cx::StreamCloser {
 public:
  explicit Killer(tk::PipedChild& child) : child_(child) {}
  base::Status Close() override {
    child_.Kill();
    return base::Ok();
  }

 private:
  tk::PipedChild& child_;
};

// A line reader with no more than the floor needs.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  bool Next(std::string& line) {
    for (;;) {
      if (auto nl = buf_.find('\n', pos_); nl != std::string::npos) {
        line.assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        return true;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
};

bool WriteAll(int fd, std::string_view bytes) { return FdWriter(fd).Write(bytes).has_value(); }

struct Peer {
  tk::TempDir dir{"codex-bench"};
  std::unique_ptr<tk::PipedChild> child;
  explicit Peer(std::string_view script) {
    child = tk::StartFakeAppServer(dir.path().string(), script, /*log_path=*/"");
  }
};

std::unique_ptr<cx::Client> NewClient(Peer& peer, cx::ToolHandler handler) {
  return cx::Client::New(std::make_shared<FdReader>(peer.child->stdout_fd()),
                         std::make_shared<FdWriter>(peer.child->stdin_fd()),
                         std::make_shared<Killer>(*peer.child), std::move(handler));
}

void BM_ToolCalls_Client(benchmark::State& state) {
  Peer peer(ToolScript());
  auto client =
      NewClient(peer, [](const base::Context&, const cx::ToolCall& call) -> base::Result<cx::ToolResult> {
        return cx::ToolResult{.Success = true, .Value = base::json::Object{}};
      });
  auto ctx = base::Context::Background();
  if (!client->Initialize(ctx)) return state.SkipWithError("initialize failed");
  auto thread = client->StartThread(ctx, {.WorkingDirectory = "/tmp"});
  if (!thread) return state.SkipWithError("thread/start failed");
  for (auto _ : state) {
    auto turn = client->RunTurn(ctx, *thread, "go");
    if (!turn || turn->Status != "completed") return state.SkipWithError("turn failed");
  }
  state.SetItemsProcessed(state.iterations() * kToolCalls);
}

void BM_ToolCalls_Floor(benchmark::State& state) {
  Peer peer(ToolScript());
  Lines lines(peer.child->stdout_fd());
  std::string line;
  int64_t id = 1;
  for (auto _ : state) {
    std::string request =
        "{\"id\":" + std::to_string(id++) +
        R"(,"method":"turn/start","params":{"input":[{"text":"go","type":"text"}],"threadId":"thread-1"}})" +
        "\n";
    if (!WriteAll(peer.child->stdin_fd(), request)) return state.SkipWithError("write failed");
    for (;;) {
      if (!lines.Next(line)) return state.SkipWithError("stream ended");
      auto v = base::json::Read(line);
      if (!v || !v->IsObject()) continue;
      const auto& msg = v->AsObject();
      const std::string* method = msg.FindString("method");
      if (!method) continue;
      if (*method == "turn/completed") break;
      if (*method == "item/tool/call") {
        const auto* rid = msg.Find("id");
        std::string answer =
            "{\"id\":" + line.substr(rid->source_begin(), rid->source_end() - rid->source_begin()) +
            R"(,"result":{"contentItems":[{"type":"inputText","text":"{}"}],"success":true}})" + "\n";
        if (!WriteAll(peer.child->stdin_fd(), answer)) return state.SkipWithError("write failed");
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kToolCalls);
}

void BM_ShortTurn_Client(benchmark::State& state) {
  Peer peer(kShortTurnScript);
  auto client = NewClient(peer, nullptr);
  auto ctx = base::Context::Background();
  if (!client->Initialize(ctx)) return state.SkipWithError("initialize failed");
  auto thread = client->StartThread(ctx, {.WorkingDirectory = "/tmp"});
  if (!thread) return state.SkipWithError("thread/start failed");
  for (auto _ : state) {
    auto turn = client->RunTurn(ctx, *thread, "go");
    if (!turn || turn->FinalMessage != "done") return state.SkipWithError("turn failed");
  }
}

void BM_ShortTurn_Floor(benchmark::State& state) {
  Peer peer(kShortTurnScript);
  Lines lines(peer.child->stdout_fd());
  std::string line;
  int64_t id = 1;
  for (auto _ : state) {
    std::string request =
        "{\"id\":" + std::to_string(id++) +
        R"(,"method":"turn/start","params":{"input":[{"text":"go","type":"text"}],"threadId":"thread-1"}})" +
        "\n";
    if (!WriteAll(peer.child->stdin_fd(), request)) return state.SkipWithError("write failed");
    for (;;) {
      if (!lines.Next(line)) return state.SkipWithError("stream ended");
      auto v = base::json::Read(line);
      if (!v || !v->IsObject()) continue;
      const std::string* method = v->AsObject().FindString("method");
      if (method && *method == "turn/completed") break;
    }
  }
}

// --- the same over the WebSocket transport ---

struct WsPeer {
  tk::FakeAppServerWebSocket ws;
  explicit WsPeer(std::string_view script) : ws(std::shared_ptr<tk::FakeAppServer>(Engine(script))) {}
  static std::unique_ptr<tk::FakeAppServer> Engine(std::string_view script) {
    auto server = tk::FakeAppServer::FromScript(script);
    return server ? std::move(*server) : nullptr;
  }
};

std::string TurnStartLine(int64_t id) {
  return "{\"id\":" + std::to_string(id) +
         R"(,"method":"turn/start","params":{"input":[{"text":"go","type":"text"}],"threadId":"thread-1"}})";
}

// Runs the client's turns over Connect; check tells a good turn.
template <class Check>
void WsClientTurns(benchmark::State& state, std::string_view script, cx::ToolHandler handler, Check check) {
  WsPeer peer(script);
  auto ctx = base::Context::Background();
  auto client = cx::Connect(ctx, {.Endpoint = peer.ws.url()}, std::move(handler));
  if (!client) return state.SkipWithError("connect failed");
  if (!(*client)->Initialize(ctx)) return state.SkipWithError("initialize failed");
  auto thread = (*client)->StartThread(ctx, {.WorkingDirectory = "/tmp"});
  if (!thread) return state.SkipWithError("thread/start failed");
  for (auto _ : state) {
    auto turn = (*client)->RunTurn(ctx, *thread, "go");
    if (!turn || !check(*turn)) return state.SkipWithError("turn failed");
  }
}

// The floor's turns: one message out, messages in until turn/completed; tool calls are
// answered as they come when answer_tools is set.
void WsFloorTurns(benchmark::State& state, std::string_view script, bool answer_tools) {
  WsPeer peer(script);
  auto ws = codexbench::BareWebSocket::Dial(peer.ws.port());
  if (!ws) return state.SkipWithError("dial failed");
  std::string message;
  int64_t id = 1;
  for (auto _ : state) {
    if (!ws->Send(TurnStartLine(id++))) return state.SkipWithError("send failed");
    for (;;) {
      if (!ws->Receive(message)) return state.SkipWithError("stream ended");
      auto v = base::json::Read(message);
      if (!v || !v->IsObject()) continue;
      const auto& msg = v->AsObject();
      const std::string* method = msg.FindString("method");
      if (!method) continue;
      if (*method == "turn/completed") break;
      if (answer_tools && *method == "item/tool/call") {
        const auto* rid = msg.Find("id");
        std::string answer =
            "{\"id\":" + message.substr(rid->source_begin(), rid->source_end() - rid->source_begin()) +
            R"(,"result":{"contentItems":[{"type":"inputText","text":"{}"}],"success":true}})";
        if (!ws->Send(answer)) return state.SkipWithError("send failed");
      }
    }
  }
}

void BM_WsToolCalls_Client(benchmark::State& state) {
  WsClientTurns(
      state, ToolScript(),
      [](const base::Context&, const cx::ToolCall&) -> base::Result<cx::ToolResult> {
        return cx::ToolResult{.Success = true, .Value = base::json::Object{}};
      },
      [](const cx::TurnResult& turn) { return turn.Status == "completed"; });
  state.SetItemsProcessed(state.iterations() * kToolCalls);
}

void BM_WsToolCalls_Floor(benchmark::State& state) {
  WsFloorTurns(state, ToolScript(), true);
  state.SetItemsProcessed(state.iterations() * kToolCalls);
}

void BM_WsShortTurn_Client(benchmark::State& state) {
  WsClientTurns(state, kShortTurnScript, nullptr,
                [](const cx::TurnResult& turn) { return turn.FinalMessage == "done"; });
}

void BM_WsShortTurn_Floor(benchmark::State& state) { WsFloorTurns(state, kShortTurnScript, false); }

BENCHMARK(BM_ToolCalls_Client)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolCalls_Floor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortTurn_Client)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShortTurn_Floor)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WsToolCalls_Client)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WsToolCalls_Floor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WsShortTurn_Client)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WsShortTurn_Floor)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The console output followed by the two ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      Seen& s = seen_[r.run_name.function_name];
      if (median || !s.median) s = {r.GetAdjustedRealTime(), median};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto get = [&](const char* name) {
      auto it = seen_.find(name);
      return it == seen_.end() ? 0.0 : it->second.time;
    };
    double tc = get("BM_ToolCalls_Client"), tf = get("BM_ToolCalls_Floor");
    double sc = get("BM_ShortTurn_Client"), sf = get("BM_ShortTurn_Floor");
    if (tc > 0 && tf > 0) std::printf("\ntool-call rate, client / floor: %.2f (target >= 0.80)\n", tf / tc);
    if (sc > 0 && sf > 0) std::printf("short-turn latency, client / floor: %.2f (target <= 1.25)\n", sc / sf);
    double wtc = get("BM_WsToolCalls_Client"), wtf = get("BM_WsToolCalls_Floor");
    double wsc = get("BM_WsShortTurn_Client"), wsf = get("BM_WsShortTurn_Floor");
    if (wtc > 0 && wtf > 0)
      std::printf("WebSocket tool-call rate, client / floor: %.2f (target >= 0.80)\n", wtf / wtc);
    if (wsc > 0 && wsf > 0)
      std::printf("WebSocket short-turn latency, client / floor: %.2f (target <= 1.20)\n", wsc / wsf);
  }

 private:
  struct Seen {
    double time = 0;
    bool median = false;
  };
  std::map<std::string, Seen> seen_;
};

}  // namespace

int main(int argc, char** argv) {
  bool console = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--benchmark_format=") && arg != "--benchmark_format=console") console = false;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (console) {
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
