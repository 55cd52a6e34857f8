// The native recorder's events route for one drained action whose 1280x800 window
// capture is stored as PNG, beside its floor: the same two bridge calls (drain and
// capture) made directly to the real tessicore on its fixture desktop, the PNG encoding
// and the atomic write of the file. The user's click before each poll is not timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/domain/softwarerobotrecording/png_image.h"
#include "base/crypto.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/temp_dir.h"
#include "tessicore/testkit/child_process.h"
#include "tessicore/testkit/desktop_control.h"
#include "veskcore/internal/adapter/core_application.h"
#include "veskcore/platform/atomicfile/atomicfile.h"

namespace {

namespace json = base::json;
namespace core = apps::marrowfin::adapter::coreapplication;
namespace rec = apps::marrowfin::domain::softwarerobotrecording;

constexpr char kToken[] = "bench-token";
constexpr char kClick[] = R"({"cmd":"click","element":"save"})";

struct corePeer {
  base::testkit::TempDir dir{"recorder-bench-core"};
  std::unique_ptr<tessicore::testkit::ChildProcess> child;
  std::string base_url, control;

  corePeer() {
    control = (dir.path() / "control.sock").string();
    child = tessicore::testkit::ChildProcess::Start(
        std::string(TESSIVA_BIN_DIR) + "/tessicore",
        {"--http-listen", std::string("--desktop-fixture=") + RECORDER_BENCH_DESKTOP,
         "--desktop-control=" + control, "--serve"},
        {std::string("TESSI_NATIVE_CORE_TOKEN=") + kToken});
    if (!child) {
      std::fprintf(stderr, "cannot start %s/tessicore\n", TESSIVA_BIN_DIR);
      std::exit(1);
    }
    auto boot = tessicore::testkit::ReadBootReport(*child);
    if (!boot.ok) {
      std::fprintf(stderr, "tessicore did not boot: %s\n", boot.json.c_str());
      std::exit(1);
    }
    base_url = "http://127.0.0.1:" + std::to_string(boot.http_port);
  }
  // Started once for the program; it ends with the program's static objects.
  static corePeer& Get() {
    static corePeer c;
    return c;
  }
  bool click() const { return tessicore::testkit::DesktopControl(control, kClick) == R"({"ok":true})"; }
};

base::http::Response serve(core::Service& svc, const std::string& method, const std::string& path,
                           const std::string& query, const std::string& body) {
  base::http::Request rq;
  rq.method = method;
  rq.path = path;
  rq.raw_query = query;
  rq.body = body;
  base::http::Response rs;
  svc.ServeHTTP(rs, rq);
  return rs;
}

void BM_EventsRouteOneActionWithCapture(benchmark::State& state) {
  corePeer& peer = corePeer::Get();
  base::testkit::TempDir dir{"recorder-bench"};
  core::HostResources host;
  host.Native = veskcore::adapter::newApplicationNativeBridge(peer.base_url, kToken, nullptr);
  host.Authorized = [](const base::http::Request&) { return true; };
  auto svc = core::New({.EnterpriseCode = "ent", .UserID = "u1", .RuntimeDir = dir.path().string()}, host);
  auto started = serve(*svc, "POST", "/orvanta/v1/software-robot/recordings/start", "",
                       R"({"native_window":1001,"process_id":4242,"control_authorized":true})");
  auto start_body = json::Read(started.body);
  if (started.status != 200 || !start_body) return state.SkipWithError(started.body.c_str());
  const std::string id = *start_body->AsObject().FindObject("data")->FindString("recording_id");
  for (auto _ : state) {
    state.PauseTiming();
    if (!peer.click()) return state.SkipWithError("desktop click failed");
    state.ResumeTiming();
    auto rs = serve(*svc, "GET", "/orvanta/v1/software-robot/recordings/events", "recording_id=" + id, "");
    // Exactly one action a poll, so the route makes the floor's two bridge calls.
    const auto answer = json::Read(rs.body);
    const json::Array* events = answer && answer->IsObject() && answer->AsObject().FindObject("data")
                                    ? answer->AsObject().FindObject("data")->FindArray("events")
                                    : nullptr;
    if (rs.status != 200 || !events || events->size() != 1 ||
        rs.body.find("screenshot_refs") == std::string::npos)
      return state.SkipWithError(rs.body.substr(0, 300).c_str());
  }
  (void)serve(*svc, "POST", "/orvanta/v1/software-robot/recordings/stop", "",
              R"({"recording_id":")" + id + "\"}");
}

void BM_FloorDrainCaptureEncodeWrite(benchmark::State& state) {
  corePeer& peer = corePeer::Get();
  base::testkit::TempDir dir{"recorder-bench-floor"};
  auto bridge = veskcore::adapter::newApplicationNativeBridge(peer.base_url, kToken, nullptr);
  const json::Object scope{
      {"scope",
       json::Object{{"native_window", 1001}, {"expected_process_id", 4242}, {"authorization_receipt", "r"}}}};
  const base::Context ctx = base::Context::Background();
  if (auto st = bridge->Call(ctx, "recording_start", scope, nullptr); !st)
    return state.SkipWithError(st.error().text().c_str());
  int64_t sequence = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!peer.click()) return state.SkipWithError("desktop click failed");
    state.ResumeTiming();
    std::optional<json::Value> drained, shot;
    if (auto st = bridge->Call(ctx, "recording_drain", scope, &drained); !st || !drained)
      return state.SkipWithError("drain failed");
    if (auto st = bridge->Call(ctx, "capture_window", scope, &shot); !st || !shot)
      return state.SkipWithError("capture failed");
    const json::Object& out = shot->AsObject();
    const auto w = static_cast<uint32_t>(out.FindNumber("width")->AsInt64().value_or(0));
    const auto h = static_cast<uint32_t>(out.FindNumber("height")->AsInt64().value_or(0));
    auto bgra = base::Base64Decode(*out.FindString("bgra_base64"));
    if (!bgra || bgra->size() != static_cast<size_t>(w) * h * 4)
      return state.SkipWithError("capture invalid");
    std::string rgb(static_cast<size_t>(w) * h * 3, '\0');
    for (size_t p = 0, n = static_cast<size_t>(w) * h; p < n; ++p) {
      rgb[p * 3] = (*bgra)[p * 4 + 2];
      rgb[p * 3 + 1] = (*bgra)[p * 4 + 1];
      rgb[p * 3 + 2] = (*bgra)[p * 4];
    }
    const std::filesystem::path target = dir.path() / (std::to_string(++sequence) + ".png");
    std::filesystem::path tmp = target;
    tmp += ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto st = rec::WriteRGB(fd, w, h, rgb);
    ::close(fd);
    if (!st || !veskcore::atomicfile::Replace(tmp, target)) return state.SkipWithError("write failed");
  }
  (void)bridge->Call(ctx, "recording_stop", scope, nullptr);
}

BENCHMARK(BM_EventsRouteOneActionWithCapture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorDrainCaptureEncodeWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
