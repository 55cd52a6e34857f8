// Skill sync in its steady state: 500 local skills already in place, the cloud answering
// the workspace and catalog with an empty delta and every asset as unchanged, so a sync
// is 502 loopback requests, digest checks and the unchanged-file rule. Beside it, the
// delta apply of one change to a 32 MiB document.
#include <benchmark/benchmark.h>

#include "base/crypto.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/testkit/fake_cloud.h"
#include "cloudcontracts/contentdelta/contentdelta.h"
#include "veskcore/internal/skillruntime/authorization.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"
#include "veskcore/internal/skillsync/skill_sync.h"

namespace {

namespace json = base::json;
namespace sr = veskcore::skillruntime;
namespace srt = veskcore::skillruntime::testing;
using base::testkit::Answer;

constexpr int kSkills = 500;

void BM_SteadyStateSync500(benchmark::State& state) {
  base::testkit::FakeCloud cloud;
  sr::Config cfg;
  cfg.VeskCloudBaseURL = cloud.url();
  srt::SkillFixture fx(cfg);
  veskcore::skillsync::SkillSync sync(fx.runtime(), {});
  const std::string entry = "def run(**kw):\n    return {}\n";
  const std::string tool = "tool bytes\n";
  json::Array skills, catalog;
  for (int i = 0; i < kSkills; ++i) {
    std::string code = "skill" + std::to_string(i);
    skills.emplace_back(json::Object{{"skill_code", code},
                                     {"entry_file", code + ".py"},
                                     {"runtime_type", "python"},
                                     {"installed", true},
                                     {"execute_enabled", true}});
    catalog.emplace_back(json::Object{{"skill_code", code},
                                      {"entry_file", code + ".py"},
                                      {"runtime_type", "python"},
                                      {"sha256", base::Sha256Hex(entry)}});
  }
  auto p = fx.projection();
  p.content_hash = sr::authorizationContentHash(json::Value(skills), p);
  const json::Value auth = json::ToValue(p).value();
  Answer ws =
      Answer::Json(200, *json::Write(json::Value(json::Object{{"skills", skills}, {"authorization", auth}})));
  ws.headers.Add("X-Vesk-Content-Cursor", "w1");
  Answer cat = Answer::Json(
      200, *json::Write(json::Value(json::Object{{"manifest", json::Object{{"skills", catalog}}}})));
  cat.headers.Add("X-Vesk-Content-Cursor", "c1");
  Answer nothing{.status = 200, .body = R"({"changes":[]})"};
  nothing.headers.Add("Content-Type", std::string(cloudcontracts::contentdelta::kDeltaContentType));
  nothing.headers.Add("X-Vesk-Content-Cursor", "w1");
  cloud.On("POST", "/api/v1/vesk/skills/workspace", std::vector<Answer>{ws, nothing});
  cloud.On("POST", "/api/v1/vesk/skills/catalog", std::vector<Answer>{cat, nothing});
  cloud.On("POST", "/api/v1/vesk/skills/file",
           Answer::Json(200, R"({"skill":{"content_base64":")" + base::Base64Encode(entry) + R"("}})"));
  cloud.OnMatch([&](const base::testkit::LoggedRequest& rq) -> std::optional<Answer> {
    if (rq.path != "/api/v1/vesk/skills/assets") return std::nullopt;
    auto v = json::Read(rq.body);
    const std::string code = *v->AsObject().FindString("skill_code");
    bool known = v->AsObject().FindObject("known_assets")->Contains("tool");
    std::string a = R"({"assets":[{"asset_code":"tool","target_path":"tools/)" + code +
                    R"(.bin","sha256":")" + base::Sha256Hex(tool) + "\"";
    a += known ? R"(,"content_omitted":true}]})"
               : R"(,"content_base64":")" + base::Base64Encode(tool) + "\"}]}";
    return Answer::Json(200, a);
  });
  veskcore::skillsync::SyncRequest rq{srt::kEnterprise, srt::kInstance, srt::kUser, srt::kGeneration, true};
  auto first = sync.Sync(base::Context::Background(), rq);
  if (!first.status || first.result.local_files_updated != kSkills) {
    state.SkipWithError("first sync failed");
    return;
  }
  for (auto _ : state) {
    auto out = sync.Sync(base::Context::Background(), rq);
    if (!out.status || out.result.local_files_ready != kSkills || out.result.assets_ready != kSkills) {
      state.SkipWithError("steady sync failed");
      return;
    }
  }
  state.counters["skills"] = kSkills;
}
BENCHMARK(BM_SteadyStateSync500)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeltaApply32MiB(benchmark::State& state) {
  std::string doc = R"({"skills":[)";
  for (int i = 0; doc.size() < (32u << 20); ++i) {
    if (i) doc += ',';
    doc += R"({"skill_code":"skill)" + std::to_string(i) + R"(","price":1.50,"desc":")" +
           std::string(200, 'x') + "\"}";
  }
  doc += "]}";
  const std::string delta =
      R"({"changes":[{"path":["skills","7","price"],"value":2.25},{"path":["added"],"value":true}]})";
  for (auto _ : state) {
    auto out = cloudcontracts::contentdelta::Apply(doc, delta);
    if (!out) {
      state.SkipWithError("apply failed");
      return;
    }
    benchmark::DoNotOptimize(out->size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_DeltaApply32MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
