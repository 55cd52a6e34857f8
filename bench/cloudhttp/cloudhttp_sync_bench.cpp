// A full data-version sync of module 359 against a loopback cloud that names all twelve
// data sets (about 1 MiB of JSON each), beside the floor that does the same work with the
// same libraries: the thirteen requests one after another with libcurl (base/http's
// client), a RapidJSON parse of each answer, the masked request and answer lines written
// to a log, and each data set written, fsynced and renamed into place. Target: within 1.5x.
// Also the one-pass check of one 1 MiB answer, in ms per MiB (target: at most 2).
//
// The client runs as the runtime runs it (its trace log, files replaced through
// AtomicWrite) in a scratch directory, except that its clock's sleeps return at once:
// the pauses after the device list and the VRNQ pull are waits for the manager, not
// work of the sync. TESSIVA_BENCH_DIR picks the scratch directory's parent (the
// default is the system's temporary directory).
#include <fcntl.h>
#include <rapidjson/document.h>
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
#include "legacy/cloudhttp/answer_scan.h"
#include "legacy/cloudhttp/http_client.h"
#include "legacy/devices/host_data.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/text_utils.h"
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

// Written, fsynced and renamed over the last copy, as a pull replaces its file.
bool WriteReplacing(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(temp.c_str(), path.c_str()) == 0;
}

void BM_DataVersionSync_Floor(benchmark::State& state) {
  EnterScratchDirectory();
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
  const std::string body = R"({"sid":"BENCH-SID-0123456789","home_id":"h"})";
  std::FILE* log = std::fopen("./log/floor.log", "a");
  if (log == nullptr) return state.SkipWithError("log not opened");
  for (auto _ : state) {
    int n = 0;
    for (const char* p : paths) {
      std::fprintf(log, "[floor] request %s body=[%s]\n", p, legacy::xmbs::MaskJsonSecrets(body).c_str());
      auto rs = client.Do(base::Context(), {.method = "POST", .url = base + p, .headers = h, .body = body});
      if (!rs || rs->status != 200) {
        state.SkipWithError("request failed");
        break;
      }
      std::fprintf(log, "[floor] response=[%s]\n",
                   legacy::xmbs::MaskJsonSecrets(std::string_view(rs->body).substr(0, 8192)).c_str());
      std::fflush(log);
      rapidjson::Document dom;
      dom.Parse(rs->body.data(), rs->body.size());
      if (dom.HasParseError() || !dom.IsObject()) {
        state.SkipWithError("answer not parsed");
        break;
      }
      if (n++ > 0 && !WriteReplacing("./data/floor_" + std::to_string(n) + ".json", rs->body)) {
        state.SkipWithError("write failed");
        break;
      }
    }
  }
  std::fclose(log);
}

// The one-pass check of one pull answer of 1 MiB.
void BM_OutlineAnswer1MiB(benchmark::State& state) {
  const std::string& answer = Answers().at("/brivex/scene/qry");
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    legacy::cloudhttp::AnswerOutline outline;
    if (!legacy::cloudhttp::OutlineAnswer(answer, legacy::cloudhttp::AnswerReader::kStrict, &outline)) {
      state.SkipWithError("not outlined");
      break;
    }
    benchmark::DoNotOptimize(outline);
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  state.counters["ms_per_MiB"] =
      ms / static_cast<double>(state.iterations()) / (static_cast<double>(answer.size()) / (1u << 20));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(answer.size()));
}

BENCHMARK(BM_DataVersionSync_Client)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DataVersionSync_Floor)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_OutlineAnswer1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
