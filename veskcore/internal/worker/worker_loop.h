// The worker's broker loop: the credential exchange, one connection attempt with its
// presence, heartbeat, keep-alive and commands, and the reconnect loop around it.
//   auto w = worker::New(std::make_shared<worker::MQTTSession>(), executor, cfg);
//   if (!w) return w.error();                      // "desktop_instance_code_required"
//   auto st = worker::RunForever(**w, ctx);         // the context's error once cancelled
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "veskcore/internal/worker/worker.h"

namespace veskcore::worker {

inline constexpr std::string_view kErrEnterpriseCodeRequired = "enterprise_code_required";
inline constexpr std::string_view kErrDesktopInstanceCodeRequired = "desktop_instance_code_required";
inline constexpr std::string_view kErrSessionRequired = "session_required";
inline constexpr std::string_view kErrExecutorRequired = "executor_required";
inline constexpr std::string_view kErrCoreCredentialRequired = "core_credential_required_for_mqtt_exchange";
inline constexpr std::string_view kErrCredentialURLInsecure = "mqtt_credential_url_insecure";
inline constexpr std::string_view kErrCredentialRequestBuildFailed = "mqtt_credential_request_build_failed";
inline constexpr std::string_view kErrCredentialRequestFailed = "mqtt_credential_request_failed";
inline constexpr std::string_view kErrCredentialResponseReadFailed = "mqtt_credential_response_read_failed";
inline constexpr std::string_view kErrCredentialResponseInvalid = "mqtt_credential_response_invalid";
inline constexpr std::string_view kErrCredentialExchangeRejected = "mqtt_credential_exchange_rejected";
inline constexpr std::string_view kErrCredentialResponseIncomplete = "mqtt_credential_response_incomplete";
inline constexpr std::string_view kErrLocalRunIDRequired = "local_run_id_required";
inline constexpr std::string_view kErrHTTPSResultCallbackRequired = "https_result_callback_required";
inline constexpr std::string_view kErrWorkflowSnapshotSyncFailed = "workflow_snapshot_sync_failed";
inline constexpr std::string_view kErrLocalCommandFailed = "local_command_failed";
inline constexpr std::string_view kErrLocalCommandIdentityMismatch = "local_command_identity_mismatch";
inline constexpr std::string_view kErrSharedComputeRuntimeNotEnabled = "shared_compute_runtime_not_enabled";
inline constexpr std::string_view kErrSharedComputeRuntimeUnavailable = "shared_compute_runtime_unavailable";

// The credential exchange's answer is read up to this many bytes; the rest is cut off.
inline constexpr size_t kCredentialReplyLimit = size_t{1} << 20;
// Run ids of commands already run, remembered per process and runtime directory.
inline constexpr size_t kProcessedRunIDLimit = 4096;

// Completes and checks the configuration and builds the worker.
[[nodiscard]] base::Result<std::shared_ptr<Worker>> New(std::shared_ptr<Session> session,
                                                        std::shared_ptr<Executor> executor, Config cfg);
// Attempts until the context ends or an attempt ends with a context error.
[[nodiscard]] base::Status RunForever(Worker& w, const base::Context& ctx);
// One attempt; always an error: the context's after a cancellation, else the failure.
[[nodiscard]] base::Status Run(Worker& w, const base::Context& ctx);

// The exchange of the core credential for broker credentials; rewrites the broker fields.
[[nodiscard]] base::Status refreshMQTTCredential(Worker& w, const base::Context& ctx);
// An error leaves the message unacknowledged.
[[nodiscard]] base::Status handleMessage(Worker& w, const base::Context& ctx, const Message& msg);
[[nodiscard]] base::Result<ExecutionOutcome> execute(Worker& w, const base::Context& ctx, const Command& cmd);
[[nodiscard]] base::Status publishPresence(Worker& w, const base::Context& ctx, std::string_view status);

// The first candidate that is non-empty after trimming, trimmed; else "".
std::string firstNonEmpty(const std::vector<std::string>& candidates);

// True for 127.0.0.0/8, ::1 and the IPv4-mapped form of 127.0.0.0/8 (no name lookup).
bool isLoopbackIP(std::string_view host);
// The host of "host:port" or "[v6]:port" (the whole text when it has no port).
std::string hostOfAddr(std::string_view addr);

}  // namespace veskcore::worker
