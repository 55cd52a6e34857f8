// The service worker's shared records: its configuration, the broker session operation
// sets, received messages, broker commands and their results, and the presence record
// with the topics it travels on. The broker loop fills them, the MQTT session builds its
// last will from the presence record, and the executors take commands.
//   worker::Config cfg{.EnterpriseCode = "ent", .DesktopInstanceCode = "desk-1"};
//   std::string topic = worker::presenceTopic(cfg);  // "veskshell/kvw-ZW50AGRlc2stMQ/presence"
//   auto body = worker::presencePayload(cfg, worker::kPresenceOnline, base::Timestamp::Now(clock));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/shared_compute.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/timestamp.h"
#include "veskcore/protocol/tool/dispatch.h"

namespace veskcore::worker {

inline constexpr std::string_view kPresenceOnline = "online";
inline constexpr std::string_view kPresenceOffline = "offline";
inline constexpr std::string_view kPresenceSchema = "veskcore.worker_presence.v1";
inline constexpr std::string_view kResultSchema = "veskcore.local_command_result.v1";
inline constexpr std::string_view kSharedComputeNodeSchema = "tessiva.shared_compute_node.v1";
inline constexpr std::string_view kMQTTBrokerCode = "veskshell";
// Stands for the enterprise in topics, principal and presence of a platform worker.
inline constexpr std::string_view kPlatformOwner = "platform";
inline constexpr std::string_view kClientIDPrefix = "veskcore-";

// Told "connecting", "online", "reconnecting" (with the error) and "offline".
using ConnectionStateFunc = std::function<void(std::string_view status, const base::Error* err)>;

struct Config {
  std::string EnterpriseCode;  // required unless ServiceWorker
  bool ServiceWorker = false;  // a platform worker; the host never sets it
  std::string DesktopInstanceCode;
  std::string ClientID;    // empty: "veskcore-" and the instance code
  std::string BrokerAddr;  // host:port, used untrimmed
  std::string MQTTUsername;
  std::string MQTTPassword;  // used untrimmed
  bool MQTTTLS = false;
  std::string MQTTTLSServerName;
  std::string MQTTCAFile;         // PEM file of extra trusted roots
  std::string MQTTCredentialURL;  // empty: no credential exchange
  std::string CoreCredentialToken;
  std::string SharedComputeSigningPublicKey;
  bool SharedComputeEnabled = false;
  std::string SharedComputeRuntimeDir;
  std::string VeskCloudBaseURL;
  application::SharedComputeResourceSnapshot SharedComputeResources;
  std::optional<std::vector<application::SharedComputeCapabilityReadiness>> SharedComputeCapabilities;
  application::SharedComputeNodePolicy SharedComputePolicy;
  std::string SharedComputeEncryptionKeyID;
  std::string SharedComputeEncryptionPublicKey;  // base64url without padding
  std::string CommandTopic;
  std::string ResultPrefix;
  std::chrono::nanoseconds HeartbeatInterval{std::chrono::seconds(30)};
  std::chrono::nanoseconds ReconnectInterval{std::chrono::seconds(3)};
  std::vector<std::string> Capabilities;
  bool EnableLegacyMQTTUplink = false;  // the host never sets it
  ConnectionStateFunc ConnectionState;  // may be empty
};

// One publication received from the broker.
// A received PUBLISH longer than the session holds (read past, acknowledged and kept as a
// refused command), or a packet to send longer than the four-byte length allows.
inline constexpr std::string_view kMQTTPacketTooLarge = "mqtt_packet_too_large";

struct Message {
  std::string Topic;
  std::string Payload;
  uint8_t QoS = 0;        // 0 or 1
  uint16_t PacketID = 0;  // 0 for QoS 0
  // Over the session's receive cap: the payload was read past, never held, and is empty.
  bool TooLarge = false;
};

// The broker session the worker drives.
class Session {
 public:
  virtual ~Session() = default;
  [[nodiscard]] virtual base::Status Close() = 0;
  [[nodiscard]] virtual base::Status Connect(const base::Context& ctx, const Config& cfg) = 0;
  [[nodiscard]] virtual base::Status Publish(const base::Context& ctx, std::string_view topic,
                                             std::string_view payload) = 0;
  [[nodiscard]] virtual base::Result<Message> Receive(const base::Context& ctx) = 0;
  [[nodiscard]] virtual base::Status Subscribe(const base::Context& ctx, std::string_view filter) = 0;
};

// Optional session operations; the worker uses them when the session offers them.
class sessionPinger {
 public:
  virtual ~sessionPinger() = default;
  [[nodiscard]] virtual base::Status Ping(const base::Context& ctx) = 0;
};
class messageAcker {
 public:
  virtual ~messageAcker() = default;
  [[nodiscard]] virtual base::Status Ack(const base::Context& ctx, const Message& msg) = 0;
};
class retainedPublisher {
 public:
  virtual ~retainedPublisher() = default;
  [[nodiscard]] virtual base::Status PublishRetained(const base::Context& ctx, std::string_view topic,
                                                     std::string_view payload) = 0;
};

class Executor;
class SharedComputeExecutor;

// One started worker: its completed configuration and the parts it drives.
struct Worker {
  Config cfg;
  std::shared_ptr<Session> session;
  std::shared_ptr<Executor> executor;
  std::shared_ptr<SharedComputeExecutor> shared;  // absent when shared compute is off
};

// A broker command, the JSON payload of a message; undeclared keys are ignored.
struct Command {
  std::string Schema;
  std::string TenantID;
  std::string EnterpriseCode;
  std::string LocalRunID;  // required, names the result
  std::string TaskID;
  std::string DispatchID;
  std::string InvocationID;
  std::string SkillName;
  base::json::Object Input;
  std::optional<tool::ToolDispatch> Dispatch;
  std::optional<application::SharedComputeDispatch> SharedComputeDispatch;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Command;
    constexpr auto o = j::kOmitEmpty;
    return j::Fields(j::Field("schema", &R::Schema), j::Field("tenant_id", &R::TenantID, o),
                     j::Field("enterprise_code", &R::EnterpriseCode, o),
                     j::Field("local_run_id", &R::LocalRunID), j::Field("task_id", &R::TaskID, o),
                     j::Field("dispatch_id", &R::DispatchID, o),
                     j::Field("invocation_id", &R::InvocationID, o), j::Field("skill_name", &R::SkillName),
                     j::Field("input", &R::Input, o), j::Field("dispatch", &R::Dispatch, o),
                     j::Field("shared_compute_dispatch", &R::SharedComputeDispatch, o));
  }
};
BASE_JSON_RECORD_CODEC(Command);

// The result of one command, published or stored by the control-failure log.
struct Result {
  std::string Schema{kResultSchema};
  std::string LocalRunID;
  std::string TaskID;
  std::string DispatchID;
  std::string InvocationID;
  std::string Status;
  base::json::Object Output;
  std::string ErrorCode;
  std::string ErrorMessage;
  base::Timestamp CompletedAt;  // when handling began, in the local offset
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Result;
    constexpr auto o = j::kOmitEmpty;
    return j::Fields(j::Field("schema", &R::Schema), j::Field("local_run_id", &R::LocalRunID),
                     j::Field("task_id", &R::TaskID, o), j::Field("dispatch_id", &R::DispatchID, o),
                     j::Field("invocation_id", &R::InvocationID, o), j::Field("status", &R::Status),
                     j::Field("output", &R::Output, o), j::Field("error_code", &R::ErrorCode, o),
                     j::Field("error_message", &R::ErrorMessage, o),
                     j::Field("completed_at", &R::CompletedAt));
  }
};
BASE_JSON_RECORD_CODEC(Result);

// What running one command gave: "success", "failed" or a dispatched tool's own status.
struct ExecutionOutcome {
  std::string Status;
  std::optional<base::json::Object> Output;
  std::string ErrorCode;
  std::string ErrorMessage;
};

// A command executor: Execute gives an output object (absent: none).
class Executor {
 public:
  virtual ~Executor() = default;
  [[nodiscard]] virtual base::Result<std::optional<base::json::Object>> Execute(const base::Context& ctx,
                                                                                const Command& cmd) = 0;
};
// Offered by executors that report a status of their own; the loop prefers it.
class ResultExecutor {
 public:
  virtual ~ResultExecutor() = default;
  [[nodiscard]] virtual base::Result<ExecutionOutcome> ExecuteResult(const base::Context& ctx,
                                                                     const Command& cmd) = 0;
};
// Offered by executors that keep a record of commands the loop cannot run, and a
// directory where the loop keeps the ids of commands it has run.
class failureRecorder {
 public:
  virtual ~failureRecorder() = default;
  [[nodiscard]] virtual base::Status RecordControlFailure(const base::Context& ctx, const Command& cmd,
                                                          const Result& result) = 0;
  // Trimmed; empty when none is configured.
  virtual std::string runtimeDir() const = 0;
};

// The control commands, recognised by skill name and "action" input (both trimmed).
bool isSkillSyncCommand(const Command& cmd);
bool isWorkflowSnapshotSyncCommand(const Command& cmd);
bool isAuthorizationProjectionRefreshCommand(const Command& cmd);
bool isAccountSessionReplacedCommand(const Command& cmd);

// A tool dispatch run under the returned context has its skill ended when ctx is
// cancelled (a stopped shared-compute task); other commands run their skill to its end,
// whatever becomes of the connection that brought them.
[[nodiscard]] base::Context stopSkillWithContext(const base::Context& ctx);
// True under a context from stopSkillWithContext; the executor reads it.
bool skillStopsWithContext(const base::Context& ctx);

// The presence record; its members are declared in lexicographic order, as written.
struct Presence {
  std::vector<std::string> capabilities;
  std::string client_id;
  std::string desktop_instance_code;
  std::string enterprise_code;
  std::string mqtt_broker_code{kMQTTBrokerCode};
  base::Timestamp reported_at;
  std::string schema{kPresenceSchema};
  std::optional<application::SharedComputeNodeAdvertisement> shared_compute;
  std::string status;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Presence;
    return j::Fields(
        j::Field("capabilities", &R::capabilities), j::Field("client_id", &R::client_id),
        j::Field("desktop_instance_code", &R::desktop_instance_code),
        j::Field("enterprise_code", &R::enterprise_code), j::Field("mqtt_broker_code", &R::mqtt_broker_code),
        j::Field("reported_at", &R::reported_at), j::Field("schema", &R::schema),
        j::Field("shared_compute", &R::shared_compute, j::kOmitEmpty), j::Field("status", &R::status));
  }
};
BASE_JSON_RECORD_CODEC(Presence);

// "platform" for a service worker, else the enterprise code trimmed.
std::string topicOwner(const Config& cfg);
// The capabilities a worker advertises when its configuration names none.
const std::vector<std::string>& defaultCapabilities();

// The presence record for a status ("online" or "offline") at time `at`, which is
// written in the machine's local offset.
Presence presenceRecord(const Config& cfg, std::string_view status, base::Timestamp at);
// presenceRecord as JSON; fails only when the time cannot be written.
[[nodiscard]] base::Result<std::string> presencePayload(const Config& cfg, std::string_view status,
                                                        base::Timestamp at);
// "veskshell/" + principal + "/presence": the MQTT user name trimmed, or "kvw-" and the
// unpadded base64url of owner, NUL, instance code.
std::string presenceTopic(const Config& cfg);
// "veskshell/<owner>/<instance>/commands/+".
std::string defaultCommandTopic(const Config& cfg);
// "veskshell/<owner>/<instance>/results/"; a result goes to this plus its local_run_id.
std::string defaultResultPrefix(const Config& cfg);

}  // namespace veskcore::worker
