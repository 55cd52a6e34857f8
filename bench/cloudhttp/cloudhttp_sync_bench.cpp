// A full data-version sync of module 359 against a loopback cloud that names all twelve
// data sets (about 1 MiB of JSON each), beside the floor: the same thirteen requests
// made one after another with libcurl (base/http's client). Target: within 1.3x.
//
// The client runs as the runtime runs it (its trace log, files replaced through
// AtomicWrite) in a scratch directory, except that its clock's sleeps return at once:
// the pauses after the device list and the VRNQ pull are waits for the manager, not
// work of the sync. TESSIVA_BENCH_DIR picks the scratch directory's parent (the
// default is the system's temporary directory).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "legacy/cloudhttp/http_client.h"
#include "legacy/devices/host_data.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/trace_log.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kDataSetBytes = 1u << 20;

// JSON objects of about 80 bytes each, until the list holds about 1 MiB.
std::string Items(const char* prefix) {
  std::string out = "[";
  for (int i = 0; out.size() < kDataSetBytes; ++i) {
    if (i > 0) out += ',';
    char item[160];
    std::snprintf(item, sizeof item,
                  R"({"%s_id":"%s-%06d","name":"Living room %d","type":%d,"online":true,"v":%d.5})", prefix,
                  prefix, i, i % 97, i % 13, i);
    out += item;
  }
  return out + "]";
}

// The answer of each path the sync asks, 1 MiB of data each (the check's own is small).
const std::map<std::string, std::string>& Answers() {
  static const auto* answers = [] {
    auto* a = new std::map<std::string, std::string>;
    (*a)["/brivex/sync/check"] =
        R"({"code":100000,"data":{"dev_list_ver":2,"devvar_ts":2,"homeprofile_ver":2,"scene_ver":2,)"
        R"("event_ver":2,"relation_ver":2,"automation_rule_ver":2,"ir433_ver":2,"skill_manifest_ver":2,)"
        R"("skill_workspace_ver":2,"skill_store_ver":2,"workflow_catalog_ver":2}})";
    (*a)["/brivex/homeinfo/qryDev"] = R"({"code":100000,"data":{"dev_list":)" + Items("dev") + "}}";
    for (const char* p : {"/brivex/devvar/qry", "/brivex/homeinfo/qryHomeDeviceConfig_new",
                          "/brivex/scene/qry", "/brivex/event/v2/qry", "/brivex/dump/relation/qry",
                          "/brivex/automation_rule/qry", "/brivex/ir433/qry"})
      (*a)[p] = R"({"code":100000,"data":{"list":)" + Items("rec") + "}}";
    (*a)["/api/v1/vesk/skills/catalog"] = R"({"code":200,"manifest":{"skills":)" + Items("skill") + "}}";
    for (const char* p : {"/api/v1/skills/workspace", "/api/v1/skills/store"})
      (*a)[p] = R"({"code":200,"skills":)" + Items("skill") + "}";
    // Catalogue items that are not objects ask for no details.
    std::string names = "[";
    for (int i = 0; names.size() < kDataSetBytes; ++i)
      names += (i > 0 ? ",\"workflow-" : "\"workflow-") + std::to_string(i) + "\"";
    (*a)["/api/v1/vesk/workflow/catalog"] = R"({"code":200,"items":)" + names + "]}";
    return a;
  }();
  return *answers;
}

base::http::Server& Cloud() {
  static auto* srv = [] {
    auto* s = new base::http::Server([](base::http::Request& rq, base::http::Response& rs) {
      auto it = Answers().find(rq.target);
      if (it == Answers().end()) {
        rs.status = 404;
        return;
      }
      rs.headers.Add("Content-Type", "application/json");
      rs.body = it->second;
    });
    if (auto st = s->Listen("127.0.0.1:0"); !st) std::abort();
    return s;
  }();
  return *srv;
}

int Port() {
  const std::string a = Cloud().address();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// Real time, sleeps that return at once.
class NoPauseClock : public base::Clock {
 public:
  base::Timestamp Now() const override { return base::RealClock().Now(); }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::now();
  }
  base::Status Sleep(const base::Context&, std::chrono::nanoseconds) const override { return {}; }
};

// The scratch directory the client works in, with the settings naming the cloud.
void EnterScratchDirectory() {
  static bool done = [] {
    (void)Answers();  // built before any timing
    const char* parent = std::getenv("TESSIVA_BENCH_DIR");
    fs::path root = fs::path(parent != nullptr ? parent : fs::temp_directory_path().c_str()) /
                    ("cloudhttp_sync_bench." + std::to_string(::getpid()));
    fs::create_directories(root / "data");
    fs::create_directories(root / "log");
    std::ofstream(root / "data" / "Hostserver.ini")
        << "[UTMQ]\nServerip=127.0.0.1\nServerport=" << Port() << "\nBasePath=\n[SYNC_VERSION]\n";
    fs::current_path(root);
    std::atexit([] {
      std::error_code ec;
      const fs::path here = fs::current_path(ec);
      fs::current_path("/", ec);
      fs::remove_all(here, ec);
    });
    std::snprintf(legacy::xmbs::g_cloud_host, sizeof legacy::xmbs::g_cloud_host, "127.0.0.1");
    legacy::devices::SmartHostData& host = legacy::devices::SmartHostData::Instance();
    host.sid = "BENCH-SID-0123456789";
    host.devvar.SetInt("self", "Hosttype", 2);
    return true;
  }();
  (void)done;
}

void BM_DataVersionSync_Client(benchmark::State& state) {
  EnterScratchDirectory();
  NoPauseClock clock;
  legacy::xmbs::XMBS_TraceLog log("./log/httpclient.log", 1, 1000000);
  legacy::cloudhttp::HttpserverClient client(legacy::xmbs::kModuleIdHttpClient,
                                             legacy::xmbs::XMBS_CTstring("HTTPClient"), &log, clock);
  for (auto _ : state) client.CheckDataVersion();
  if (!fs::exists("./data/dev_list.json") || !fs::exists("./data/workflow_catalog.json"))
    state.SkipWithError("the sync did not write its files");
}

void BM_DataVersionSync_LibcurlFloor(benchmark::State& state) {
  static base::http::Client client;
  const std::string base = "http://127.0.0.1:" + std::to_string(Port());
  const char* paths[] = {"/brivex/sync/check",
                         "/brivex/homeinfo/qryDev",
                         "/brivex/devvar/qry",
                         "/brivex/homeinfo/qryHomeDeviceConfig_new",
                         "/brivex/scene/qry",
                         "/brivex/event/v2/qry",
                         "/brivex/dump/relation/qry",
                         "/brivex/automation_rule/qry",
                         "/brivex/ir433/qry",
                         "/api/v1/vesk/skills/catalog",
                         "/api/v1/skills/workspace",
                         "/api/v1/skills/store",
                         "/api/v1/vesk/workflow/catalog"};
  base::http::Headers h;
  h.Add("Content-Type", "application/json");
  h.Add("Connection", "close");
  for (auto _ : state) {
    for (const char* p : paths) {
      auto rs = client.Do(base::Context(), {.method = "POST",
                                            .url = base + p,
                                            .headers = h,
                                            .body = R"({"sid":"BENCH-SID-0123456789","home_id":"h"})"});
      if (!rs || rs->status != 200) {
        state.SkipWithError("request failed");
        return;
      }
      benchmark::DoNotOptimize(rs->body.data());
    }
  }
}

BENCHMARK(BM_DataVersionSync_Client)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DataVersionSync_LibcurlFloor)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
