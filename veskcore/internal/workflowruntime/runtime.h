// The step-list workflow runtime: Sync brings the cloud's workflow catalog and each
// listed definition into cache files under the runtime directory; Run executes one
// cached definition step by step, each step one local skill call, into a snapshot.
//   auto rt = workflowruntime::New({.VeskCloudBaseURL = url, .RuntimeDir = dir});
//   auto snap = rt->Run(ctx, {.workflow_id = "wf-1"});   // snap->status "success"/"failed"
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"
#include "veskcore/internal/workflowruntime/records.h"

namespace base::http {
class Client;
}
namespace veskcore::skillruntime {
class Runtime;
}

namespace veskcore::workflowruntime {

inline constexpr std::string_view kBaseURLNotConfigured = "veskcloud_base_url_not_configured";
inline constexpr std::string_view kCatalogBadStatus = "workflow_catalog_bad_status";
inline constexpr std::string_view kDetailBadStatus = "workflow_detail_bad_status";
inline constexpr std::string_view kWorkflowDisabled = "desktop_policy_workflow_disabled";
inline constexpr std::string_view kSnapshotNotInstalled = "workflow_snapshot_not_installed";
inline constexpr std::string_view kStepFailed = "workflow_step_failed";

inline constexpr std::string_view kCatalogPath = "/api/v1/vesk/workflow/catalog";
inline constexpr std::string_view kDetailPath = "/api/v1/vesk/workflow/detail";

struct Config {
  std::string VeskCloudBaseURL;
  std::string RuntimeDir;
  std::string PythonCommand;
  std::string InstanceToken;
  // Desktop policy switches local_execution.allow_workflow and workflow_sync.enabled,
  // read afresh on every call; empty means allowed. The policy cache installs them.
  std::function<bool()> WorkflowAllowed;
  std::function<bool()> WorkflowSyncEnabled;
};

// The run request of a "desktop.workflow.run" dispatch: the three identities, and from
// its arguments "workflow_id", "job_id", "workflow_name" (trimmed strings, else "") and
// "parameters" (an object, else empty).
RunRequest RunRequestFromArguments(std::string user_id, std::string enterprise_code,
                                   std::string instance_code, const base::json::Object* arguments);

class Runtime {
 public:
  explicit Runtime(Config cfg);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] base::Result<SyncResult> Sync(const base::Context& ctx, const SyncRequest& request) const;
  // A failed step is no error: the snapshot's status says "failed".
  [[nodiscard]] base::Result<Snapshot> Run(const base::Context& ctx, const RunRequest& request) const;

  const Config& config() const { return cfg_; }

  // --- internal, open to tests ---
  [[nodiscard]] base::Result<Definition> fetchDefinition(const base::Context& ctx,
                                                         const RunRequest& request) const;
  [[nodiscard]] base::Result<Definition> fetchDefinitionFromCache(base::Error fallback,
                                                                  const RunRequest& request) const;
  [[nodiscard]] base::Status writeRuntimeJSON(std::string_view rel, const base::json::Value& value) const;

 private:
  bool workflowAllowed() const { return !cfg_.WorkflowAllowed || cfg_.WorkflowAllowed(); }
  [[nodiscard]] base::Result<std::string> post(const base::Context& ctx, std::string_view path,
                                               const std::string& body, std::string_view bad_status) const;

  Config cfg_;
  std::unique_ptr<base::http::Client> httpClient_;
  std::unique_ptr<skillruntime::Runtime> skills_;
};

std::unique_ptr<Runtime> New(Config cfg);

}  // namespace veskcore::workflowruntime
