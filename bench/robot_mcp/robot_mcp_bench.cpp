// The robot MCP route with 100 verified, permitted tools, one client on one keep-alive
// loopback connection: "ping" and "tools/list" against the route (the service behind the
// adapter's HTTP server) beside the MCP SDK's McpServer in Node serving the same 100 tool
// definitions (the peer, installed by scripts/npm-peers into <build dir>/npm/robot-mcp), and
// listMCPTools called in process (the floor of "tools/list"). Reports p50 and p99 per call.
//   build/bench/bench_robot_mcp --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/http/server.h"
#include "base/json/writer.h"
#include "base/process.h"
#include "base/testkit/temp_dir.h"
#include "bench/adapter/loopback_client.h"
#include "software_robot/model.h"

namespace {

namespace core = apps::marrowfin::adapter::coreapplication;
namespace fs = std::filesystem;
namespace json = base::json;

// Both "tools/list" checks look for "erp.r99_query", the tool with the highest index, so a new
// count needs a new name there too.
constexpr int kTools = 100;

// The number is spliced in between raw string pieces: 8 gives the id "erp.r8_query", the name
// "能力8" and the module "模块1" (8 % 7). The origin must equal the target origin of the permission
// snapshot built in the rig.
std::string definitionText(int i) {
  const std::string id = "erp.r" + std::to_string(i) + "_query";
  return R"({"schema":"tessiva.software_robot_definition.v1","robot_id":")" + id + R"(","version":1,
    "application_binding":{"platform":"web","managed_app_ref":"managed-app://web/erp","origins":["https://erp.example.test"]},
    "states":[{"state_id":"list","name":"List","recognition":{"required_anchors":[{"element_ref":"go","weight":1}],"minimum_score":0.8}}],
    "elements":[{"element_id":"go","name":"go","state_refs":["list"],"locators":[{"locator_id":"go.css","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"button.go"}}]}],
    "transitions":[{"transition_id":"t-go","from_state":"list","to_state":"list","action":{"type":"click","target_element_ref":"go"},"postconditions":[],"risk":{"level":"low"}}],
    "operations":[{"operation_id":"go","name":"Go","entry_states":["list"],"steps":[{"transition_ref":"t-go"}]}],
    "metadata":{"name":"能力)" +
         std::to_string(i) + R"(","module_name":"模块)" + std::to_string(i % 7) +
         R"(","verification_status":"verified","capability_contract":{"contract_kind":"query","key_columns":["编号"],
      "fields":[{"name":"q","label":"关键字","role":"query_filter","control_type":"text"}]}}})";
}

// A failed setup step is kept as text in "error" and ends the constructor early, which can leave
// "http" null. Callers therefore test "error" before they use anything else. The HTTP server is
// declared after the service and so is destroyed before it, which matters because its handler
// calls the service.
struct rig {
  base::testkit::TempDir dir{"robot-mcp-bench"};
  std::shared_ptr<core::Service> svc;
  std::unique_ptr<base::http::Server> http;
  std::string tools_file;
  std::string error;
  rig() {
    core::Config cfg{
        .EnterpriseCode = "ent", .UserID = "u1", .InstanceCode = "inst-1", .RuntimeDir = dir.path().string()};
    core::HostResources host;
    // The token must match the header written by Request(), or the route's calls are refused.
    host.Authorized = [](const base::http::Request& rq) {
      return rq.headers.Get("X-Desktop-Token") == "tok";
    };
    svc = core::New(cfg, std::move(host));
    // Ties one business account to the origin and collects the ids of the robots it may use. It is
    // filled as definitions are installed and saved once all are in.
    core::BusinessAccountPermissionSnapshot s;
    s.TargetOrigin = "https://erp.example.test";
    s.AppRobotID = "app.web.erp.example.test";
    s.BusinessAccount = "alice";
    const base::Timestamp at = base::Timestamp::FromUnix(1767225600, 0, 0);
    for (int i = 0; i < kTools; ++i) {
      auto def = software_robot::DecodeDefinition(definitionText(i));
      if (!def) {
        error = def.error().text();
        return;
      }
      // Set before the envelope is made, because the envelope takes its own copy of the
      // definition.
      def->content_hash = software_robot::DefinitionContentHash(*def).value_or("");
      software_robot::DefinitionSyncEnvelope e{.schema = std::string(software_robot::kSyncEnvelopeSchema),
                                               .enterprise_code = "ent",
                                               .owner_user_id = "u1",
                                               .application_id = std::string(software_robot::kApplicationID),
                                               .application_version = "1.0.0",
                                               .workflow_id = std::string(software_robot::kWorkflowID),
                                               .workflow_version = 1,
                                               .workflow_content_hash = "wf-hash",
                                               .provider_policy_hash = "policy-hash",
                                               .definition = *def,
                                               .published_at = at,
                                               .authorized_at = at};
      if (auto r = svc->definitions()->Install(e, {}); !r) {
        error = r.error().text();
        return;
      }
      s.AllowedRobotIDs.push_back(def->robot_id);
    }
    // Sorted as text, so "erp.r10_query" comes before "erp.r2_query". This has to happen before
    // the snapshot is saved.
    std::sort(s.AllowedRobotIDs.begin(), s.AllowedRobotIDs.end());
    (void)core::saveSignedAccountSnapshot(*svc, &s);
    // Proves the whole setup in one step: a tool missing through its definition or its permission
    // makes the count differ from 100, and no benchmark then runs on a shorter list.
    auto listed = core::listMCPTools(*svc, "", false);
    if (!listed || listed->Tools.size() != kTools) {
      error = "tools not listed";
      return;
    }
    // The peer is given the tools as this service encodes them, so both sides answer with the same
    // definitions.
    json::Array tools;
    for (const auto& t : listed->Tools) tools.push_back(core::mcpToolValue(t).value_or(json::Value()));
    tools_file = (dir.path() / "tools.json").string();
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the peer is started with its path.
    std::ofstream(tools_file) << json::Write(json::Value(std::move(tools))).value_or("[]");
    http = std::make_unique<base::http::Server>(
        [this](base::http::Request& rq, base::http::Response& rs) { svc->ServeHTTP(rs, rq); });
    if (!http->Listen("127.0.0.1:0")) error = "listen failed";
  }
};

rig& shared() {
  static rig r;
  return r;
}

// HTTP/1.1 keeps the connection open by default, which lets one socket carry the whole run. The
// length counts the bytes of the body, 40 for the ping; a wrong value would throw off the framing
// of the next request.
std::string Request(std::string_view path, const std::string& body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Desktop-Token: tok\r\nContent-Type: application/json\r\n"
         "Accept: application/json, text/event-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The fixed id does no harm, since each call waits for its answer before the next is sent.
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

// The connection is opened before the loop, so no sample includes connecting. Each sample covers
// sending, waiting, reading the answer and searching it for the expected text.
void Measure(benchmark::State& state, int port, const std::string& request, std::string_view expect) {
  int fd = bench::ConnectLoopback(port);
  std::string buf;
  std::vector<double> micros;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // A short send counts as a failure. MSG_NOSIGNAL turns a connection closed by the other side
    // into an error result instead of a signal that would end the process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
        !bench::ReadAnswer(fd, buf) || buf.find(expect) == std::string::npos) {
      state.SkipWithError("call failed");
      break;
    }
    // The elapsed time is worked out before the vector stores it, so growth of the vector stays
    // out of the sample.
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ::close(fd);
  // If the first call failed there are no samples, and the index arithmetic below would have
  // nothing to point at.
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  // With 3000 samples this is index 1500 of the sorted list.
  state.counters["p50_us"] = micros[micros.size() / 2];
  // With 200 samples the index is 200 * 99 / 100 = 198, the second largest value; the cap keeps it
  // within the list.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// The process stays empty when the start fails, with the reason in "error". Port 0 means that the
// peer has not yet reported one.
struct Peer {
  std::optional<base::Process> process;
  int port = 0;
  std::string error;
};

// The lambda runs once, so later calls get the same peer or the same error without a second
// attempt. It calls shared() first, so the rig is finished earlier and destroyed later than the
// peer, whose working directory lies inside the rig's.
Peer& StartPeer() {
  static Peer peer = [] {
    Peer p;
    auto& r = shared();
    if (!r.error.empty()) {
      p.error = r.error;
      return p;
    }
    // Found from the running binary, not the current directory: a binary in build/bench looks in
    // build/npm/robot-mcp/node_modules.
    fs::path exe = fs::read_symlink("/proc/self/exe");
    fs::path modules = exe.parent_path() / ".." / "npm" / "robot-mcp" / "node_modules";
    if (!fs::exists(modules / "@modelcontextprotocol" / "sdk")) {
      p.error = "MCP SDK missing at " + modules.string() + ": run scripts/npm-peers <build dir>";
      return p;
    }
    fs::path work = r.dir.path() / "peer";
    fs::create_directories(work);
    fs::copy_file(fs::path(TESSIVA_SOURCE_DIR) / "bench/robot_mcp/peer_server.mjs", work / "peer_server.mjs");
    // Node looks for packages in a node_modules directory beside the script or above it. The
    // script is copied to a temporary directory, so the link must stand next to it for its imports
    // to resolve.
    fs::create_directory_symlink(modules, work / "node_modules");
    // The peer gets the tool list to serve and the path of the file through which it hands back
    // its port.
    auto started = base::Process::Start(
        {.program = "node",
         .args = {(work / "peer_server.mjs").string(), r.tools_file, (work / "port").string()}});
    if (!started) {
      p.error = started.error().text();
      return p;
    }
    p.process.emplace(std::move(*started));
    // Waits up to 600 times 50 ms, about 30 seconds, and stops as soon as a port has been read.
    for (int i = 0; i < 600 && p.port == 0; ++i) {
      std::ifstream in(work / "port");
      // A missing or still empty file fails to parse; the port goes back to 0 so that the loop
      // tries again.
      if (!(in >> p.port)) {
        p.port = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (p.port == 0) p.error = "peer did not start";
    return p;
  }();
  return peer;
}

void BM_RobotRoutePing(benchmark::State& state) {
  auto& r = shared();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  // An empty result object is the whole answer to a ping, so this text tells a success from a
  // JSON-RPC error, which carries no result.
  Measure(state, r.http->port(), Request(core::kMCPPath, kPing), R"("result":{})");
}

void BM_SdkPeerPing(benchmark::State& state) {
  Peer& peer = StartPeer();
  // A missing Node or SDK skips only the peer's benchmarks; those of the route can still report.
  if (!peer.error.empty()) return state.SkipWithError(peer.error.c_str());
  Measure(state, peer.port, Request("/", kPing), R"("result":{})");
}

void BM_RobotRouteToolsList(benchmark::State& state) {
  auto& r = shared();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  // Looking for one named tool, not just any result, makes an empty or cut-off list count as a
  // failed call.
  Measure(state, r.http->port(), Request(core::kMCPPath, kList), R"("name":"erp.r99_query")");
}

void BM_SdkPeerToolsList(benchmark::State& state) {
  Peer& peer = StartPeer();
  if (!peer.error.empty()) return state.SkipWithError(peer.error.c_str());
  Measure(state, peer.port, Request("/", kList), R"("name":"erp.r99_query")");
}

// The floor of "tools/list": the listing itself, in process.
void BM_ListMCPToolsInProcess(benchmark::State& state) {
  auto& r = shared();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  std::vector<double> micros;
  for (auto _ : state) {
    // Timed in the same way as Measure(), but without socket, HTTP or JSON-RPC, so the distance to
    // the route's figures is the cost of those layers together with the encoding of the answer.
    auto t0 = std::chrono::steady_clock::now();
    auto listed = core::listMCPTools(*r.svc, "", false);
    if (!listed || listed->Tools.size() != kTools) {
      state.SkipWithError("listing failed");
      break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// Fixed counts give the route and the peer equally many samples, so their percentiles sit at the
// same index. Real time is needed because this thread mostly waits on the socket.
BENCHMARK(BM_RobotRoutePing)->Iterations(3000)->UseRealTime();
BENCHMARK(BM_SdkPeerPing)->Iterations(3000)->UseRealTime();
BENCHMARK(BM_RobotRouteToolsList)->Iterations(200)->UseRealTime();
BENCHMARK(BM_SdkPeerToolsList)->Iterations(200)->UseRealTime();
BENCHMARK(BM_ListMCPToolsInProcess)->Iterations(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
