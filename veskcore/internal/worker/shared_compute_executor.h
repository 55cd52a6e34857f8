// The shared-compute node: checks a signed dispatch, downloads and decrypts its inputs
// into a private task directory, runs the task's skill through the command executor under
// a renewed lease while it watches the GPU, seals the result for the requester, uploads it
// and reports every state change and the usage to the cloud. No trace of a task is left.
//   auto ex = worker::NewSharedComputeExecutor(adapterExecutor, {.InstanceCode = "desk-1", ...});
//   presence.encryption_key_id = (*ex)->KeyID();
//   auto out = (*ex)->Execute(ctx, cmd);   // status "success", output {task_id, state, result}
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "application/shared_compute.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"
#include "base/timestamp.h"
#include "veskcore/internal/worker/worker.h"

namespace base::http {
class Client;
}  // namespace base::http

namespace veskcore::worker {

inline constexpr std::string_view kErrSharedComputeRuntimeIdentityIncomplete =
    "shared_compute_runtime_identity_incomplete";
inline constexpr std::string_view kErrSharedComputeDelegateRequired = "shared_compute_delegate_required";
inline constexpr std::string_view kErrSharedComputeRuntimePathInvalid = "shared_compute_runtime_path_invalid";
inline constexpr std::string_view kErrSharedComputeCleanupPathInvalid = "shared_compute_cleanup_path_invalid";
inline constexpr std::string_view kErrSharedComputeStaleCleanupFailed = "shared_compute_stale_cleanup_failed";
inline constexpr std::string_view kErrSharedComputeDispatchRequired = "shared_compute_dispatch_required";
inline constexpr std::string_view kErrSharedComputeTaskPathInvalid = "shared_compute_task_path_invalid";
inline constexpr std::string_view kErrSharedComputeInputDownloadFailed =
    "shared_compute_input_download_failed";
inline constexpr std::string_view kErrSharedComputeInputDecryptionFailed =
    "shared_compute_input_decryption_failed";
inline constexpr std::string_view kErrSharedComputeSkillExecutionFailed =
    "shared_compute_skill_execution_failed";
inline constexpr std::string_view kErrSharedComputeLocalResourcePreempted =
    "shared_compute_local_resource_preempted";
inline constexpr std::string_view kErrSharedComputeLeaseLost = "shared_compute_lease_lost";
inline constexpr std::string_view kErrSharedComputeOutputUploadFailed = "shared_compute_output_upload_failed";
inline constexpr std::string_view kErrSharedComputeCallbackFailed = "shared_compute_callback_failed";
inline constexpr std::string_view kErrSharedComputeCleanupFailed = "shared_compute_cleanup_failed";
inline constexpr std::string_view kErrSharedComputeEndpointInvalid = "shared_compute_endpoint_invalid";
inline constexpr std::string_view kErrSharedComputeEndpointSchemeInvalid =
    "shared_compute_endpoint_scheme_invalid";

inline constexpr std::string_view kSharedComputeTransitionPath =
    "/api/v1/core/shared-compute/task-transition";
inline constexpr std::string_view kSharedComputeLeasePath = "/api/v1/core/shared-compute/lease";
inline constexpr std::string_view kSharedComputeUsagePath = "/api/v1/core/shared-compute/usage";
inline constexpr std::string_view kSharedArtifactManifestHeader = "X-Shared-Artifact-Manifest";
// Cloud replies and the upload's reply are read this far.
inline constexpr size_t kSharedComputeReplyLimit = 4194304;

using SharedComputeProbe =
    std::function<base::Result<application::SharedComputeResourceSnapshot>(const base::Context&)>;

struct SharedComputeExecutorConfig {
  std::string InstanceCode;         // required
  std::string CoreCredentialToken;  // required; sent only to the origin of VeskCloudBaseURL
  std::string VeskCloudBaseURL;     // required; HTTPS unless its host is this machine
  std::string RuntimeDir;           // empty: ".runtime/shared-compute"
  std::string SigningPublicKey;     // unpadded base64url of an Ed25519 key; may be empty
  std::shared_ptr<const base::http::Client> HTTPClient;  // absent: 30 minutes per call
  std::function<base::Timestamp()> Now;                  // absent: the current time in UTC
  std::chrono::nanoseconds LeaseRenewInterval{};         // not positive: 30 s
  std::chrono::nanoseconds LeaseDuration{};              // not positive: 120 s
  std::chrono::nanoseconds ResourceInterval{};           // not positive: 5 s
  application::SharedComputeNodePolicy Policy;           // max_temperature_celsius is read
  SharedComputeProbe ResourceProbe;                      // absent: the nvidia-smi probe
};

class SharedComputeExecutor {
 public:
  SharedComputeExecutor(const SharedComputeExecutor&) = delete;
  SharedComputeExecutor& operator=(const SharedComputeExecutor&) = delete;

  // Anything but 32 bytes keeps the old key; called only between tasks.
  [[nodiscard]] base::Status SetSigningPublicKey(std::string_view text);
  const std::string& KeyID() const { return keyID_; }
  std::string PublicKey() const;

  [[nodiscard]] base::Result<ExecutionOutcome> Execute(const base::Context& ctx, const Command& cmd);

  const SharedComputeExecutorConfig& config() const { return cfg_; }

 private:
  friend base::Result<std::shared_ptr<SharedComputeExecutor>> NewSharedComputeExecutor(
      std::shared_ptr<Executor> delegate, SharedComputeExecutorConfig cfg);
  SharedComputeExecutor() = default;

  struct Input {
    std::string path;
    int64_t size = 0;
  };
  struct UploadReply {
    std::string state;
    base::json::Value result;
  };

  [[nodiscard]] base::Result<std::string> endpoint(std::string_view value) const;
  // Bearer token only for the cloud's own origin.
  bool sendsToken(const std::string& url) const;
  [[nodiscard]] base::Status postJSON(const base::Context& ctx, std::string_view path,
                                      const base::json::Value& body) const;
  [[nodiscard]] base::Status transition(const base::Context& ctx, const application::SharedComputeDispatch& d,
                                        std::string_view state, uint64_t sequence,
                                        std::string_view error_code, const base::Timestamp* lease) const;
  [[nodiscard]] base::Status sendUsage(const base::Context& ctx, const application::SharedComputeDispatch& d,
                                       std::chrono::steady_clock::time_point started, int64_t input_bytes,
                                       int64_t output_bytes, std::string_view error_code) const;
  [[nodiscard]] base::Result<Input> downloadAndDecrypt(
      const base::Context& ctx, const std::string& root,
      const application::SharedComputeEncryptedArtifact& a) const;
  [[nodiscard]] base::Result<std::optional<base::json::Object>> executeWithLease(
      const base::Context& ctx, const Command& cmd, const application::SharedComputeDispatch& d,
      base::Timestamp lease);
  [[nodiscard]] base::Result<UploadReply> uploadOutput(const base::Context& ctx, const std::string& url,
                                                       std::string body, const std::string& manifest) const;
  base::Timestamp now() const;

  SharedComputeExecutorConfig cfg_;
  std::string cloudOrigin_;
  std::shared_ptr<Executor> delegate_;
  std::string privateKey_, publicKey_;
  std::string keyID_;
  std::string signingKey_;
};

[[nodiscard]] base::Result<std::shared_ptr<SharedComputeExecutor>> NewSharedComputeExecutor(
    std::shared_ptr<Executor> delegate, SharedComputeExecutorConfig cfg);

// Removes the task directories a crash left in the runtime directory (created if
// missing): entries named like a task directory only, never through a symbolic link.
[[nodiscard]] base::Status cleanupStaleSharedComputeRoots(const std::string& dir);
// A fresh owner-only task directory inside the runtime directory.
[[nodiscard]] base::Result<std::string> newTaskRoot(const std::string& dir, std::string_view task_id);
// A-Z, a-z, 0-9, "_" and "-" kept, every other character (each byte of a multi-byte one
// counts once per character) "_", "task" when empty, at most 96 bytes.
std::string safeTaskName(std::string_view value);
// Every string equal to token, anywhere in value, replaced by replacement.
base::json::Value replaceTokenValue(const base::json::Value& value, std::string_view token,
                                    std::string_view replacement);
// The ZIP bundle: one Deflate entry "result.json" without a modification time.
[[nodiscard]] base::Result<std::string> sharedComputeResultBundle(std::optional<base::json::Object> output);
// A runtime directory for a connect request: empty means "<root>/shared-compute"; any
// other must resolve, links resolved, strictly inside root.
[[nodiscard]] base::Result<std::string> sharedComputeRuntimeDirWithin(const std::string& root,
                                                                      const std::string& requested);

}  // namespace veskcore::worker
