// Execution checkpoints of local skill runs: grant resolution at the cloud, the parent
// check, the current and source checkpoint directories, one record per attempt, the
// 500 ms parent watcher and the finalizer. The skill runtime drives one invocation:
//   Checkpoints cp({.runtime_dir = dir, .cloud_base_url = url, .instance_token = tok});
//   auto dirs = cp.Prepare(ctx, dispatch);        // nullopt: no checkpoint asked for
//   ParentWatch w(cp, ctx, dirs->grant);  run under w.context();  w.Stop();
//   cp.Finalize(dirs->grant, result, error);
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "cloudcontracts/executioncheckpoint/grant.h"
#include "veskcore/protocol/skill/dispatch.h"

namespace base::http {
class Client;
}

namespace cloudcontracts::executioncheckpoint {

inline constexpr std::string_view kResolvePath = "/api/v1/core/execution-checkpoints/resolve";
inline constexpr std::size_t kMaxResolveAnswerBytes = 65536;

inline constexpr std::string_view kResolutionUnavailable = "execution_checkpoint_resolution_unavailable";
inline constexpr std::string_view kNotAuthorized = "execution_checkpoint_not_authorized";
inline constexpr std::string_view kDispatchMismatch = "execution_checkpoint_dispatch_mismatch";
inline constexpr std::string_view kParentAuthorityUnavailable =
    "execution_checkpoint_parent_authority_unavailable";
inline constexpr std::string_view kReexecutionParentAuthorityUnavailable =
    "execution_checkpoint_reexecution_parent_authority_unavailable";
inline constexpr std::string_view kPathIdentityInvalid = "execution_checkpoint_path_identity_invalid";
inline constexpr std::string_view kAttemptConflict = "execution_checkpoint_attempt_conflict";
inline constexpr std::string_view kSuccessSourceMissing = "execution_checkpoint_success_source_missing";
inline constexpr std::string_view kSourceUnavailable = "execution_checkpoint_source_unavailable";
inline constexpr std::string_view kPathInvalid = "execution_checkpoint_path_invalid";
inline constexpr std::string_view kLinkRejected = "execution_checkpoint_link_rejected";
inline constexpr std::string_view kParentInactive = "execution_checkpoint_parent_inactive";
inline constexpr std::string_view kRecordFailed = "execution_checkpoint_record_failed";

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCanceled = "canceled";

inline constexpr std::chrono::milliseconds kParentCheckInterval{500};

// (ctx, enterprise code, user id, application id, workflow instance id, governed
// invocation id, formal recovery) → ok while the parent step is active.
using ParentValidator =
    std::function<base::Status(const base::Context&, const std::string&, const std::string&,
                               const std::string&, const std::string&, const std::string&, bool)>;
// (ctx, re-execution grant) → ok while the re-executed step is active.
using ReexecutionParentValidator = std::function<base::Status(const base::Context&, const Grant&)>;

struct ResolveRequest {
  std::string reference;
  std::string invocation_id;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    return j::Fields(j::Field("reference", &ResolveRequest::reference),
                     j::Field("invocation_id", &ResolveRequest::invocation_id));
  }
};
BASE_JSON_RECORD_CODEC(ResolveRequest);

// data/execution_checkpoints/NAME.json
struct checkpointRecord {
  Grant grant;
  std::string status;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    return j::Fields(j::Field("grant", &checkpointRecord::grant),
                     j::Field("status", &checkpointRecord::status));
  }
};
BASE_JSON_RECORD_CODEC(checkpointRecord);

struct checkpointDirectories {
  std::string current;  // workspace/SKILL/INVOCATION/checkpoints
  std::string source;   // the source attempt's, "" when there is none
  Grant grant;
};

// Both grants encode to the same bytes.
bool checkpointGrantEqual(const Grant& a, const Grant& b);

// Ok when path lies below root (or is root) and no existing element from root down is
// a link or resolves elsewhere; elements not made yet pass.
[[nodiscard]] base::Status checkpointPathSafe(const std::filesystem::path& root,
                                              const std::filesystem::path& path);

struct Config {
  std::string runtime_dir;
  std::string cloud_base_url;
  std::string instance_token;
  bool service_worker = false;
  ParentValidator parent_active;                  // empty: "..._parent_authority_unavailable"
  ReexecutionParentValidator reexecution_parent;  // empty: "..._reexecution_parent_authority_unavailable"
};

class Checkpoints {
 public:
  explicit Checkpoints(Config cfg);
  ~Checkpoints();
  Checkpoints(const Checkpoints&) = delete;
  Checkpoints& operator=(const Checkpoints&) = delete;

  // Made once at start-up, before any run.
  void SetParentValidator(ParentValidator fn) { cfg_.parent_active = std::move(fn); }
  void SetReexecutionParentValidator(ReexecutionParentValidator fn) {
    cfg_.reexecution_parent = std::move(fn);
  }

  // nullopt for a dispatch without execution_checkpoint_ref (nothing written);
  // otherwise the directories, with the record at "running".
  [[nodiscard]] base::Result<std::optional<checkpointDirectories>> Prepare(
      const base::Context& ctx, const veskcore::skill::Dispatch& dispatch) const;
  [[nodiscard]] base::Result<Grant> Resolve(const base::Context& ctx,
                                            const veskcore::skill::Dispatch& dispatch) const;
  [[nodiscard]] base::Status ParentActive(const base::Context& ctx, const Grant& grant) const;
  [[nodiscard]] base::Result<std::string> SourceDirectory(const Grant& grant) const;

  std::filesystem::path RecordPath(std::string_view invocation_id) const;
  [[nodiscard]] base::Status WriteRecord(const checkpointRecord& record) const;

  // The invocation's last step: records "completed", "failed" or "canceled". A parent
  // that is no longer active turns the result into a canceled one and clears error; a
  // failed record write becomes the error when there was none.
  void Finalize(const Grant& grant, veskcore::skill::Result& result, base::Status& error) const;

  const std::filesystem::path& runtimeDir() const { return runtime_dir_; }

 private:
  Config cfg_;
  std::filesystem::path runtime_dir_;  // absolute
  std::unique_ptr<base::http::Client> http_;
};

// The parent watcher of one run: a context derived from the caller's that is cancelled
// when a parent check (every 500 ms, first after 500 ms) fails. Stop (or the destructor)
// ends the derived context and the watcher task.
class ParentWatch {
 public:
  ParentWatch(const Checkpoints& checkpoints, const base::Context& parent, Grant grant);
  ~ParentWatch();
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;

  const base::Context& context() const { return ctx_; }
  void Stop();

 private:
  base::Context ctx_;
  std::thread task_;
};

}  // namespace cloudcontracts::executioncheckpoint
