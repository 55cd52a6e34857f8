// AdapterExecutor: runs broker commands against the adapter in process. Five control
// commands (skill sync, workflow snapshot install, authorization refresh, account
// replacement, IoT forwarding) are recognised by skill name and action; every other
// command becomes a tool dispatch on the adapter's remote-dispatch path. Control commands
// that concern the desktop user are announced to the shell runtime's "/api/core/events".
//   auto ex = std::make_shared<worker::AdapterExecutor>(server, cfg, processedAuthorizationChanges(),
//   client); auto out = ex->ExecuteResult(ctx, cmd);   // out->Status "success" or "failed"
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/worker/worker.h"
#include "veskcore/protocol/tool/dispatch.h"

namespace base::http {
class Client;
}
namespace veskcore::adapter {
class Server;
}

namespace veskcore::worker {

inline constexpr std::string_view kErrAdapterServerRequired = "adapter_server_required";
inline constexpr std::string_view kErrShellRuntimeURLRequired = "shell_runtime_url_required";
inline constexpr std::string_view kErrShellEventBadStatus = "shell_event_bad_status";
inline constexpr std::string_view kErrControlFailureRuntimeDirRequired =
    "control_failure_runtime_dir_required";
inline constexpr std::string_view kControlFailureSchema = "veskcore.control_command_failure.v1";
inline constexpr std::string_view kSkillSyncResultSchema = "veskcore.skill_sync_result.v1";
inline constexpr std::string_view kShellEventsPath = "/api/core/events";

// A set of strings safe for concurrent use.
class ConcurrentStringSet {
 public:
  bool Contains(const std::string& s) const {
    std::lock_guard lock(mu_);
    return items_.contains(s);
  }
  void Insert(const std::string& s) {
    std::lock_guard lock(mu_);
    items_.insert(s);
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> items_;
};

// The change ids of authorization refreshes already announced, for the whole process.
const std::shared_ptr<ConcurrentStringSet>& processedAuthorizationChanges();

// The command's own dispatch (arguments defaulted to {}), else one built from it.
tool::ToolDispatch dispatchFromCommand(const Command& cmd);

class AdapterExecutor final : public Executor, public ResultExecutor, public failureRecorder {
 public:
  AdapterExecutor(std::shared_ptr<adapter::Server> server, adapter::Config cfg,
                  std::shared_ptr<ConcurrentStringSet> processed,
                  std::shared_ptr<const base::http::Client> client);

  [[nodiscard]] base::Result<ExecutionOutcome> ExecuteResult(const base::Context& ctx,
                                                             const Command& cmd) override;
  [[nodiscard]] base::Result<std::optional<base::json::Object>> Execute(const base::Context& ctx,
                                                                        const Command& cmd) override;
  // Appends one line to "<runtime>/data/control_failures/<identity key>/failures.jsonl".
  [[nodiscard]] base::Status RecordControlFailure(const base::Context& ctx, const Command& cmd,
                                                  const Result& result) override;
  std::string runtimeDir() const override;

  // POSTs the event to the shell runtime; "shell_event_bad_status" outside 200-299.
  [[nodiscard]] base::Status notifyShellEvent(const base::Context& ctx, const Command& cmd,
                                              base::json::Object event) const;

 private:
  ExecutionOutcome skillSync(const base::Context& ctx, const Command& cmd);
  base::Result<ExecutionOutcome> workflowSnapshotInstall(const base::Context& ctx, const Command& cmd);
  ExecutionOutcome authorizationRefresh(const base::Context& ctx, const Command& cmd);
  ExecutionOutcome accountSessionReplaced(const base::Context& ctx, const Command& cmd);
  ExecutionOutcome iotRuntimeSync(const base::Context& ctx, const Command& cmd);
  base::Result<ExecutionOutcome> toolDispatch(const base::Context& ctx, const Command& cmd);

  std::shared_ptr<adapter::Server> server_;
  adapter::Config cfg_;
  std::shared_ptr<ConcurrentStringSet> processed_;
  std::shared_ptr<const base::http::Client> client_;
};

}  // namespace veskcore::worker
