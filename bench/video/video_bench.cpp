// Sealing and then validating a video production request with 200 sources, against the
// floor: RapidJSON's Writer producing the same bytes plus SHA-256, twice (the seal hashes
// the record once, the validation reseals it once).
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json/record.h"
#include "workflow/video/video_production_request.h"

namespace {

using workflow::VideoProductionRequest;

std::string Hash(int i) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", i);
  return "sha256:" + std::string(buf);
}

// Texts free of the characters the two writers escape differently, numbers both write
// alike (RapidJSON writes 30 as 30.0, so every double has a fraction).
VideoProductionRequest MakeRequest(size_t sources) {
  VideoProductionRequest r;
  r.schema = std::string(workflow::kVideoProductionRequestSchema);
  r.request_id = "req.2026-12-15.000123";
  r.enterprise_code = "ent-acme-industrial";
  r.owner_user_id = "u-20394857";
  r.application_id = "app.video.studio";
  r.operation_family = "multi_source_video";
  r.user_instruction = "做一个三十秒的新品短片，突出杯子的材质与颜色，结尾放品牌标识。";
  r.requested_outputs = {{"preview", "final_video", "cover"}};
  r.experience_mode = "advanced";
  r.locale = "zh-CN";
  r.quality_priority = "quality";
  r.requested_delivery =
      workflow::VideoRequestedDelivery{.target_duration_seconds = 30.5, .aspect_ratio = "9:16"};
  r.sources.emplace();
  for (size_t i = 0; i < sources; ++i) {
    workflow::VideoProductionSourceUse s;
    s.artifact_ref = "artifact://cloud/enterprise/assets/source-" + std::to_string(i);
    s.content_hash = Hash(static_cast<int>(i) + 1);
    s.media_type = i % 3 ? "image" : "video";
    s.role = i % 2 ? "product_reference" : "scene_reference";
    s.subject_refs = {"subject.cup", "subject.table." + std::to_string(i % 7)};
    s.authority_scope = {"product_facts", "color", "lighting"};
    if (i % 3 == 0) s.time_range = workflow::VideoSourceRange{.start_seconds = 0.5, .end_seconds = 12.25 + i};
    s.storage_scope = "enterprise_vpc";
    s.cloud_model_policy = "minimal";
    s.authorization_ref = "auth.asset." + std::to_string(i);
    r.sources->push_back(std::move(s));
  }
  auto& rights = r.rights_and_sensitivity;
  rights.derivative_work_allowed = rights.commercial_use_allowed = true;
  rights.subject_consent_status = "confirmed";
  rights.sensitivity = "internal";
  rights.storage_scope = "enterprise_vpc";
  rights.cloud_model_policy = "minimal";
  rights.retention_policy = "retain for 90 days";
  rights.disclosure_required = true;
  rights.authorization_record_refs = {{"auth.production.1", "auth.production.2"}};
  r.status = "submitted";
  r.created_at = *base::ParseRFC3339("2026-12-15T10:00:00Z");
  return r;
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void Strings(Writer& w, const char* key, const std::vector<std::string>& v, bool omit_empty) {
  if (omit_empty && v.empty()) return;
  w.Key(key);
  w.StartArray();
  for (const auto& s : v) w.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
  w.EndArray();
}

void Str(Writer& w, const char* key, const std::string& s) {
  w.Key(key);
  w.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
}

// The record form of the request with its hash emptied, written by RapidJSON.
void WriteFloor(Writer& w, const VideoProductionRequest& r) {
  w.StartObject();
  Str(w, "schema", r.schema);
  Str(w, "request_id", r.request_id);
  Str(w, "enterprise_code", r.enterprise_code);
  Str(w, "owner_user_id", r.owner_user_id);
  Str(w, "application_id", r.application_id);
  Str(w, "operation_family", r.operation_family);
  Str(w, "user_instruction", r.user_instruction);
  Strings(w, "requested_outputs", *r.requested_outputs, false);
  Str(w, "experience_mode", r.experience_mode);
  Str(w, "locale", r.locale);
  Str(w, "quality_priority", r.quality_priority);
  w.Key("requested_delivery");
  w.StartObject();
  w.Key("target_duration_seconds");
  w.Double(r.requested_delivery->target_duration_seconds);
  Str(w, "aspect_ratio", r.requested_delivery->aspect_ratio);
  w.EndObject();
  w.Key("sources");
  w.StartArray();
  for (const auto& s : *r.sources) {
    w.StartObject();
    Str(w, "artifact_ref", s.artifact_ref);
    Str(w, "content_hash", s.content_hash);
    Str(w, "media_type", s.media_type);
    Str(w, "role", s.role);
    Strings(w, "subject_refs", s.subject_refs, true);
    Strings(w, "authority_scope", s.authority_scope, true);
    if (s.time_range) {
      w.Key("time_range");
      w.StartObject();
      w.Key("start_seconds");
      w.Double(s.time_range->start_seconds);
      w.Key("end_seconds");
      w.Double(s.time_range->end_seconds);
      w.EndObject();
    }
    Str(w, "storage_scope", s.storage_scope);
    Str(w, "cloud_model_policy", s.cloud_model_policy);
    Str(w, "authorization_ref", s.authorization_ref);
    w.EndObject();
  }
  w.EndArray();
  const auto& g = r.rights_and_sensitivity;
  w.Key("rights_and_sensitivity");
  w.StartObject();
  w.Key("derivative_work_allowed");
  w.Bool(g.derivative_work_allowed);
  w.Key("commercial_use_allowed");
  w.Bool(g.commercial_use_allowed);
  w.Key("identity_generation_allowed");
  w.Bool(g.identity_generation_allowed);
  w.Key("voice_generation_allowed");
  w.Bool(g.voice_generation_allowed);
  Str(w, "subject_consent_status", g.subject_consent_status);
  Str(w, "sensitivity", g.sensitivity);
  Str(w, "storage_scope", g.storage_scope);
  Str(w, "cloud_model_policy", g.cloud_model_policy);
  Str(w, "retention_policy", g.retention_policy);
  w.Key("disclosure_required");
  w.Bool(g.disclosure_required);
  Strings(w, "authorization_record_refs", *g.authorization_record_refs, false);
  w.EndObject();
  Str(w, "status", r.status);
  Str(w, "content_hash", "");
  Str(w, "created_at", "2026-12-15T10:00:00Z");
  w.EndObject();
}

const VideoProductionRequest& Request() {
  static const VideoProductionRequest kRequest = [] {
    VideoProductionRequest r = MakeRequest(200);
    // The floor must write exactly the bytes the seal hashes.
    auto ours = base::json::Encode(r);
    rapidjson::StringBuffer sb;
    Writer w(sb);
    WriteFloor(w, r);
    if (!ours || *ours != std::string(sb.GetString(), sb.GetSize())) {
      std::fprintf(stderr, "the floor writes other bytes than the record form\n");
      std::abort();
    }
    return r;
  }();
  return kRequest;
}

void BM_SealAndValidateRequest200(benchmark::State& state) {
  const VideoProductionRequest& request = Request();
  for (auto _ : state) {
    auto sealed = workflow::SealVideoProductionRequest(request);
    auto st = workflow::ValidateVideoProductionRequest(*sealed);
    if (!st) state.SkipWithError(st.error().text().c_str());
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_SealAndValidateRequest200);

void BM_SealRequest200(benchmark::State& state) {
  const VideoProductionRequest& request = Request();
  for (auto _ : state) {
    auto sealed = workflow::SealVideoProductionRequest(request);
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_SealRequest200);

// The floor: the same bytes written twice by RapidJSON, each hashed.
void BM_RapidJsonWriterSha256Twice(benchmark::State& state) {
  const VideoProductionRequest& request = Request();
  unsigned char md[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      rapidjson::StringBuffer sb;
      Writer w(sb);
      WriteFloor(w, request);
      SHA256(reinterpret_cast<const unsigned char*>(sb.GetString()), sb.GetSize(), md);
      benchmark::DoNotOptimize(md);
    }
  }
}
BENCHMARK(BM_RapidJsonWriterSha256Twice);

}  // namespace

BENCHMARK_MAIN();
