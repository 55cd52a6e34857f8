// Tests only: a parent start request over the sealed test plan, harness results and
// validations for its requests, a valid shot sequence bootstrap, and file helpers.
//   auto store = *Store::New(dir.path() / "store.json");
//   auto rec = store->Start(vpfix::StartReq());
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/videoparent/store.h"
#include "workflow/video/video_parent_test_fixture.h"
#include "workflow/video/video_parent_testing.h"

namespace veskcore::videoparent::vpfix {

using namespace workflow;  // NOLINT: record builders of the contracts

inline std::string Hash(char c) { return "sha256:" + std::string(64, c); }
inline base::Timestamp At(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }
inline base::Timestamp T0() { return At("2026-08-01T10:00:00Z"); }

inline Identity Id(std::string enterprise = "ent-1", std::string user = "user-1") {
  return {.enterprise_code = std::move(enterprise), .user_id = std::move(user)};
}

inline std::map<std::string, VideoHarnessResponseSchemaPin> ResponseSchemas() {
  std::map<std::string, VideoHarnessResponseSchemaPin> m;
  for (const char* code : {"direct", "storyboard", "gen.a", "gen.b"}) {
    m[code] = {.schema_ref = std::string("tessiva.answer.") + code, .content_hash = Hash('e')};
  }
  return m;
}

inline StartRequest StartReq(std::string run = "run.1", std::string instance = "inst.parent") {
  StartRequest r;
  r.identity = Id();
  r.production_run_id = std::move(run);
  r.parent_workflow_instance_id = std::move(instance);
  r.workflow_id = "wf.video";
  r.workflow_version = 4;
  r.workflow_content_hash = Hash('1');
  r.provider_policy_hash = Hash('2');
  r.governance_package = testfix::PackagePin();
  r.stage_plan = testfix::Plan();
  r.capability_pins = testfix::PlanPins();
  r.response_schemas = ResponseSchemas();
  r.started_at = At("2026-08-01T12:00:00.500+02:00");
  return r;
}

inline VideoHarnessStageResult ResultFor(const VideoHarnessStageRequest& q, std::string outcome = "proposed",
                                         char output = '8') {
  return workflow::testing::HarnessResultFor(q, std::move(outcome), output);
}
inline VideoHarnessOutputValidation ValidationFor(const VideoHarnessStageResult& r) {
  return workflow::testing::HarnessValidationFor(r);
}
// A sealed bootstrap of the test production plan; confirmation differs per variant so the
// content hash does.
inline VideoShotSequenceBootstrap Bootstrap(std::string run = "run.1",
                                            std::string confirmation = "confirm.1") {
  return workflow::testing::ShotSequenceBootstrap(std::move(run), std::move(confirmation));
}

// The file's bytes; "" when it cannot be read.
inline std::string ReadText(const std::filesystem::path& path) {
  return base::ReadFile(path.string()).value_or("");
}

inline void WriteText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

template <class T>
std::string ErrOf(const base::Result<T>& r) {
  return r ? "" : r.error().text();
}
inline std::string ErrOf(const base::Status& s) { return s ? "" : s.error().text(); }

}  // namespace veskcore::videoparent::vpfix
