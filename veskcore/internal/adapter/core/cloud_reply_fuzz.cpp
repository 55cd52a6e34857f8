// What the adapter reads from the cloud and keeps, on arbitrary bytes: the desktop policy
// document, the skill sync replies (workspace, catalogue, entry files, assets), the skill
// runtime's JSON caches read back, and the step-list workflow catalogue and details. The
// replies come from a fake cloud on loopback, so the real client, decoders and stores run.
// Nothing may crash, nothing may be written outside the runtime directory, and a policy
// document keeps its meaning when saved again.
//   input: one selector byte, then parts separated by 0x1e
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json/reader.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/core/health.h"
#include "veskcore/internal/runtimepolicy/policy.h"
#include "veskcore/internal/skillruntime/runtime.h"
#include "veskcore/internal/skillsync/skill_sync.h"
#include "veskcore/internal/workflowruntime/runtime.h"

namespace {

namespace fs = std::filesystem;
using base::testkit::Answer;

struct World {
  base::testkit::FakeCloud cloud;
  fs::path parent;
  fs::path root;
  World() {
    char tmpl[] = "/tmp/tessiva-cloud-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    parent = tmpl;
    root = parent / "runtime";
  }
};

World& TheWorld() {
  static World* w = new World();  // never destroyed: the fuzzer exits without unwinding
  return *w;
}

std::vector<std::string> Parts(std::string_view in) {
  std::vector<std::string> out;
  for (;;) {
    auto at = in.find('\x1e');
    out.emplace_back(in.substr(0, at));
    if (at == std::string_view::npos) break;
    in.remove_prefix(at + 1);
  }
  while (out.size() < 4) out.emplace_back();
  return out;
}

void WriteFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void Policy(const fs::path& root, const std::string& doc) {
  const std::string dir = root.string();
  WriteFile(veskcore::runtimepolicy::Path(dir), doc);
  const bool workflow = veskcore::runtimepolicy::WorkflowAllowed(dir);
  const bool python = veskcore::runtimepolicy::PythonSkillAllowed(dir);
  const bool sync = veskcore::runtimepolicy::boolAt(dir, true, "skill_sync", "enabled");
  (void)veskcore::runtimepolicy::Load(dir);
  auto v = base::json::Read(doc, {.first_value_only = true});
  if (!v || !v->IsObject()) return;
  // Saved again (as the policy route does), the document answers the same.
  if (!veskcore::runtimepolicy::Save(dir, v->AsObject())) return;
  if (veskcore::runtimepolicy::WorkflowAllowed(dir) != workflow) std::abort();
  if (veskcore::runtimepolicy::PythonSkillAllowed(dir) != python) std::abort();
  if (veskcore::runtimepolicy::boolAt(dir, true, "skill_sync", "enabled") != sync) std::abort();
}

std::unique_ptr<veskcore::skillruntime::Runtime> SkillRuntime(World& w) {
  veskcore::skillruntime::Config rc;
  rc.VeskCloudBaseURL = w.cloud.url();
  rc.RuntimeDir = w.root.string();
  rc.PythonCommand = "/nonexistent/python-for-fuzzing";
  rc.InstanceToken = "tok";
  return veskcore::skillruntime::New(std::move(rc));
}

void SkillSyncReplies(World& w, const std::vector<std::string>& p) {
  w.cloud.On("POST", "/api/v1/vesk/skills/workspace", Answer::Json(200, p[0]));
  w.cloud.On("POST", "/api/v1/vesk/skills/catalog", Answer::Json(200, p[1]));
  w.cloud.On("POST", "/api/v1/vesk/skills/file", Answer::Json(200, p[2]));
  w.cloud.On("POST", "/api/v1/vesk/skills/assets", Answer::Json(200, p[3]));
  auto runtime = SkillRuntime(w);
  veskcore::skillsync::SkillSync sync(*runtime, {});
  (void)sync.Sync(base::Context::Background(), {"ENT-1", "desk-01", "u-1", "gen-1", true});
  (void)sync.CurrentAuthorizationIdentity();
  (void)sync.AuthorizedLocalInventory();
}

void RuntimeJson(World& w, const std::vector<std::string>& p) {
  WriteFile(w.root / "data/skill_workspace_exec.json", p[0]);
  WriteFile(w.root / "data/skill_manifest_exec.json", p[1]);
  WriteFile(w.root / "data/skill_workspace.json", p[2]);
  WriteFile(w.root / "data/skill_security_exec.json", p[3]);
  auto runtime = SkillRuntime(w);
  veskcore::skillsync::SkillSync sync(*runtime, {});
  (void)sync.CurrentAuthorizationIdentity();
  (void)sync.AuthorizedLocalInventory();
  (void)veskcore::adapter::RuntimeCacheSummary(w.root.string());
}

void StepListWorkflows(World& w, const std::vector<std::string>& p) {
  w.cloud.On("POST", std::string(veskcore::workflowruntime::kCatalogPath), Answer::Json(200, p[0]));
  w.cloud.On("POST", std::string(veskcore::workflowruntime::kDetailPath), Answer::Json(200, p[1]));
  veskcore::workflowruntime::Config wc;
  wc.VeskCloudBaseURL = w.cloud.url();
  wc.RuntimeDir = w.root.string();
  wc.PythonCommand = "/nonexistent/python-for-fuzzing";
  wc.InstanceToken = "tok";
  veskcore::workflowruntime::Runtime runtime(std::move(wc));
  (void)runtime.Sync(base::Context::Background(), {"u-1", "home-1", 0});
  veskcore::workflowruntime::RunRequest rq;
  rq.user_id = "u-1";
  rq.workflow_id = p[2];
  (void)runtime.fetchDefinitionFromCache(base::Error("workflow_detail_bad_status"), rq);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World& w = TheWorld();
  fs::create_directories(w.root);
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> parts = Parts(in);
  switch (data[0] % 4) {
    case 0:
      Policy(w.root, std::string(in));
      break;
    case 1:
      SkillSyncReplies(w, parts);
      break;
    case 2:
      RuntimeJson(w, parts);
      break;
    default:
      StepListWorkflows(w, parts);
      break;
  }
  // Whatever the replies named, every file stays under the runtime directory.
  for (const auto& entry : fs::directory_iterator(w.parent)) {
    if (entry.path().filename() != "runtime") std::abort();
  }
  // Removed after every input, so that a finished run leaves nothing behind.
  std::error_code ec;
  fs::remove_all(w.parent, ec);
  return 0;
}
