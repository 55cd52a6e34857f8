// One shared-compute task with a 256 MiB input and a 256 MiB result against a loopback
// fake cloud: the input downloaded and decrypted to disk, a delegate that copies it into
// its result, the bundle built, sealed and uploaded. Beside it, the floor: the encryption
// and the decryption of the same 256 MiB in memory. Peak RSS is reported.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "application/byte_stream.h"
#include "application/shared_compute_crypto.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/json/record.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "base/timestamp.h"
#include "veskcore/internal/worker/shared_compute_executor.h"

namespace {

namespace worker = veskcore::worker;
namespace json = base::json;
using base::testkit::Answer;
using base::testkit::FakeCloud;

constexpr int64_t kSize = int64_t{256} << 20;

// kSize printable bytes, so the copy can travel as a JSON string.
const std::string& Plain() {
  static const std::string p = [] {
    std::string s(static_cast<size_t>(kSize), 'a');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
  }();
  return p;
}

void ReportRSS(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * kSize);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["max_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Reads the decrypted input and returns it whole, as a skill copying its input would.
class CopyDelegate : public worker::Executor {
 public:
  base::Result<std::optional<json::Object>> Execute(const base::Context&,
                                                    const worker::Command& cmd) override {
    const std::string* path = cmd.Input.FindString("source");
    if (!path) return base::Fail("no_source");
    auto text = base::ReadFile(*path);
    if (!text) return std::unexpected(text.error());
    return std::optional<json::Object>(json::Object{{"copy", std::move(*text)}});
  }
};

application::SharedComputeKeyEnvelope Wrapped(const std::string& node_public, const std::string& data_key,
                                              base::Timestamp expires) {
  application::SharedComputeKeyEnvelope e;
  e.algorithm = std::string(application::kSharedComputeKeyAlgorithm);
  e.key_id = "bench-key";
  e.recipient_instance = "node-b";
  e.expires_at = expires;
  const std::string eph = base::RandomBytes(32).value();
  const std::string secret = base::X25519(eph, node_public).value();
  const std::string aad = application::sharedComputeKeyAAD(e).value();
  auto gcm = base::Aes256Gcm::New(application::sharedComputeKEK(secret, aad)).value();
  const std::string nonce = base::RandomBytes(12).value();
  std::string sealed;
  (void)gcm.Seal(nonce, data_key, aad, sealed);
  e.wrapped_key =
      base::Base64Encode(base::X25519PublicKey(eph).value() + nonce + sealed, base::Base64::kRawURL);
  return e;
}

void BM_SharedComputeTask256MiB(benchmark::State& state) {
  base::testkit::TempDir dir{"bench-sc-task"};
  FakeCloud cloud;
  cloud.SetDefault(Answer::Json(200, R"({"code":0,"msg":"ok"})"));
  cloud.On("POST", "/upload", Answer::Json(200, R"({"code":0,"data":{"state":"succeeded","result":{}}})"));
  const std::string seed = base::RandomBytes(32).value();
  auto ex = worker::NewSharedComputeExecutor(
      std::make_shared<CopyDelegate>(),
      {.InstanceCode = "node-b",
       .CoreCredentialToken = "tok",
       .VeskCloudBaseURL = cloud.url(),
       .RuntimeDir = (dir.path() / "sc").string(),
       .SigningPublicKey = base::Base64Encode(base::Ed25519PublicKey(seed).value(), base::Base64::kRawURL)});
  if (!ex) return state.SkipWithError(ex.error().text().c_str());
  const std::string node_public = base::Base64Decode((*ex)->PublicKey(), base::Base64::kRawURL).value();

  const base::Timestamp now = base::Timestamp::Now(base::RealClock()).UTC();
  const base::Timestamp expires = base::Timestamp::FromUnix(now.UnixSeconds() + 3600);
  const std::string in_key = base::RandomBytes(32).value();
  application::StringSource plain(Plain());
  application::StringSink stream;
  auto chunks = application::EncryptSharedComputeArtifact(plain, stream, in_key, 0);
  if (!chunks) return state.SkipWithError(chunks.error().text().c_str());
  cloud.On("GET", "/in", Answer{.status = 200, .headers = {}, .body = stream.data()});

  application::SharedComputeDispatch d;
  d.schema = std::string(application::kSharedComputeDispatchSchema);
  d.context = {.task_id = "bench-task",
               .attempt_id = "a1",
               .idempotency_key = "i1",
               .enterprise_code = "ent",
               .user_id = "u1",
               .application_id = "app",
               .capability_code = "video.face_swap",
               .provider_id = "p",
               .adapter_ref = "adapter://x",
               .skill_code = "copy",
               .skill_version = "1",
               .target_instance_code = "node-b"};
  d.consent = {.notice_version = std::string(application::kSharedComputeNoticeVersion),
               .accepted = true,
               .accepted_by = "u1",
               .accepted_at = now,
               .risk_class = "standard"};
  d.arguments = json::Object{{"source", "shared-artifact://in"}};
  application::SharedComputeEncryptedArtifact a;
  a.schema = std::string(application::kSharedComputeArtifactSchema);
  a.artifact_id = "in";
  a.role = "input";
  a.media_type = "text/plain";
  a.encryption = std::string(application::kSharedComputeEncryption);
  a.chunk_size_bytes = application::kSharedComputeDefaultChunkSize;
  a.chunks = std::move(*chunks);
  a.download_url = "/in";
  a.key_envelope = Wrapped(node_public, in_key, expires);
  d.input_artifacts = std::vector{a};
  d.output_key_envelope = Wrapped(node_public, base::RandomBytes(32).value(), expires);
  d.output_upload_url = "/upload";
  d.max_runtime_seconds = 600;
  d.currency = "CNY";
  d.lease_expires_at = base::Timestamp::FromUnix(now.UnixSeconds() + 1800);
  d.task_expires_at = expires;
  d.sequence = 1;
  auto payload = application::SharedComputeDispatchSigningPayload(d);
  if (!payload) return state.SkipWithError(payload.error().text().c_str());
  d.cloud_signature = base::Base64Encode(base::Ed25519Sign(seed, *payload).value(), base::Base64::kRawURL);
  worker::Command cmd;
  cmd.LocalRunID = "bench";
  cmd.SharedComputeDispatch = d;

  for (auto _ : state) {
    auto out = (*ex)->Execute(base::Context::Background(), cmd);
    if (!out) {
      state.SkipWithError(out.error().text().c_str());
      break;
    }
    state.PauseTiming();
    cloud.Reset();
    cloud.SetDefault(Answer::Json(200, R"({"code":0,"msg":"ok"})"));
    cloud.On("POST", "/upload", Answer::Json(200, R"({"code":0,"data":{"state":"succeeded","result":{}}})"));
    cloud.On("GET", "/in", Answer{.status = 200, .headers = {}, .body = stream.data()});
    state.ResumeTiming();
  }
  ReportRSS(state);
}

// The floor: the same 256 MiB encrypted, then decrypted, in memory.
void BM_FloorEncryptThenDecrypt256MiB(benchmark::State& state) {
  const std::string key(32, '\x11');
  for (auto _ : state) {
    application::StringSource plain(Plain());
    application::StringSink sealed;
    auto chunks = application::EncryptSharedComputeArtifact(plain, sealed, key, 0);
    if (!chunks) return state.SkipWithError(chunks.error().text().c_str());
    application::StringSource back(sealed.data());
    application::StringSink opened;
    auto st = application::DecryptSharedComputeArtifact(back, opened, key, *chunks, 0);
    if (!st) return state.SkipWithError(st.error().text().c_str());
    benchmark::DoNotOptimize(opened.data().size());
  }
  ReportRSS(state);
}

BENCHMARK(BM_FloorEncryptThenDecrypt256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SharedComputeTask256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
