#include "tessicore/manager/native_manager.h"

#include <algorithm>
#include <system_error>

#include "tessicore/json/flat_fields.h"
#include "tessicore/json/json_text.h"
#include "tessicore/uia/software_robot_uia_adapter.h"

namespace tessicore {

using json::WriteJsonStringMember;
using json::WriteJsonValueMember;

namespace {

constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kMaxBackoff{5000};
// A session the broker closes sooner than this after its CONNACK counts as taken over.
// Longer than the longest takeover back-off, so two cores sharing an id keep backing off
// each other instead of falling back to reconnecting at once.
constexpr std::chrono::milliseconds kTakeoverWindow{2 * kMaxTakeoverBackoff};
// How often the start sequence tries again when its session is taken over before the
// subscription is confirmed.
constexpr int kStartTakeoverRetries = 5;

// The desktop the bridge works on: the fixture desktop when one is configured, driven
// through its control socket; otherwise none (null), and the bridge is unavailable.
base::Result<std::shared_ptr<desktop::FixtureDesktop>> LoadDesktop(const NativeRuntimeConfig& config) {
  if (config.desktop_fixture.empty()) return nullptr;
  auto desktop = desktop::FixtureDesktop::LoadFile(config.desktop_fixture);
  if (!desktop) return base::Fail(std::move(desktop.error()));
  if (!config.desktop_control.empty()) {
    if (auto served = (*desktop)->StartControlSocket(config.desktop_control); !served) {
      return base::Fail(std::move(served.error()));
    }
  }
  return desktop;
}

// A step's error, or the fallback code when the step gave no text.
base::Error OrFallback(base::Error error, std::string_view fallback) {
  if (error.text().empty()) return base::Error(std::string(fallback));
  return error;
}

}  // namespace

NativeManager::NativeManager(NativeRuntimeConfig config)
    : config_(std::move(config)),
      desktop_(LoadDesktop(config_)),
      skills_(SkillCallService::CreateWithBuiltins(
          std::make_shared<uia::SoftwareRobotUiaAdapter>(desktop_.value_or(nullptr)))),
      http_listener_(std::make_unique<http::NativeHttpListener>(skills_)),
      broker_session_(std::make_unique<mqtt::NativeMqttSession>()),
      socket_listener_(std::make_unique<socket::NativeSocketListener>(skills_)) {}

NativeManager::~NativeManager() = default;

base::Status NativeManager::FailStart(const std::string& component, base::Error error) {
  runtime_log_.Error(component, error.text());
  return base::Fail(std::move(error));
}

void NativeManager::StopBrokerWorker() {
  {
    std::lock_guard lock(stop_mu_);
    stop_requested_.exchange(true);
  }
  stop_cv_.notify_all();
  if (worker_thread_.joinable()) {
    // Shut the socket down to end the worker's blocking receive, but close it only
    // after the join, so the worker never reads a descriptor that was reused.
    broker_session_->Interrupt();
    worker_thread_.join();
    worker_thread_ = std::thread();
  }
  if (keepalive_thread_.joinable()) {
    keepalive_thread_.join();
    keepalive_thread_ = std::thread();
  }
  worker_running_.exchange(false);
  broker_session_->Disconnect();
}

mqtt::MqttBrokerSettings NativeManager::BrokerSettings() const {
  mqtt::MqttBrokerSettings s;
  s.host = config_.mqtt_host;
  s.port = config_.mqtt_port;
  s.io_timeout_ms = config_.mqtt_io_timeout_ms;
  s.connect.client_id = config_.mqtt_client_id;
  s.connect.username = config_.mqtt_username;
  s.connect.password = config_.mqtt_password;
  s.connect.will_topic = config_.mqtt_will_topic;
  s.connect.will_message = config_.mqtt_will_message;
  s.connect.keepalive_seconds = config_.mqtt_keepalive_seconds;
  s.connect.clean_session = config_.mqtt_clean_session;
  s.connect.will = config_.mqtt_will;
  return s;
}

base::Status NativeManager::PublishOnline() {
  const BrokerTopics topics = MakeBrokerTopics(config_, config_.mqtt_run);
  if (auto sent = broker_session_->Publish(topics.presence,
                                           WorkerPresenceJson(config_, "online", UnixMillisNow()), false);
      !sent) {
    return base::Fail(OrFallback(std::move(sent.error()), "mqtt_presence_publish_failed"));
  }
  if (auto sent = broker_session_->Publish(
          topics.capabilities,
          WorkerCapabilitiesJson(config_, skills_.CapabilityInventoryJson(), UnixMillisNow()), false);
      !sent) {
    return base::Fail(OrFallback(std::move(sent.error()), "mqtt_capability_publish_failed"));
  }
  return base::Ok();
}

base::Status NativeManager::GoOnline() {
  if (!broker_session_->IsConnected()) return base::Fail("mqtt_session_not_connected");
  if (auto online = PublishOnline(); !online) return online;
  stop_requested_.exchange(false);
  worker_running_.exchange(true);
  try {
    worker_thread_ = std::thread([this] { RunBrokerWorker(); });
  } catch (const std::system_error&) {
    worker_running_.exchange(false);
    return base::Fail("mqtt_worker_start_failed");
  }
  if (config_.mqtt_keepalive_seconds > 0) {
    try {
      keepalive_thread_ = std::thread([this] { RunKeepAlive(); });
    } catch (const std::system_error&) {
      StopBrokerWorker();
      return base::Fail("mqtt_worker_start_failed");
    }
  }
  return base::Ok();
}

void NativeManager::RunKeepAlive() {
  while (!stop_requested_.load()) {
    const auto due = broker_session_->PingIfDue();
    WaitForStop(std::clamp(due, std::chrono::milliseconds(20), std::chrono::milliseconds(1000)));
  }
}

void NativeManager::WaitForStop(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mu_);
  stop_cv_.wait_for(lock, d, [this] { return stop_requested_.load(); });
}

std::chrono::milliseconds TakeoverBackoff(int takeovers) {
  std::chrono::milliseconds wait = kFirstTakeoverBackoff;
  for (int i = 1; i < takeovers && wait < kMaxTakeoverBackoff; ++i) wait *= 2;
  return std::min(wait, kMaxTakeoverBackoff);
}

std::chrono::milliseconds NativeManager::NextBackoff() {
  backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kMaxBackoff);
  return backoff_;
}

bool NativeManager::NoteLostSession() {
  if (std::chrono::steady_clock::now() - session_connected_at_ >= kTakeoverWindow) {
    backoff_ = std::chrono::milliseconds(0);
    takeovers_ = 0;
    takeover_logged_ = false;
    takeover_suspected_ = false;
    return false;
  }
  takeover_suspected_ = true;
  ++takeovers_;
  return true;
}

void NativeManager::NoteConnectResult(bool connected) {
  // A broker that went away refuses the next connect; one that handed the session to
  // another client accepts it at once. Only the latter is reported as a takeover.
  if (connected && takeover_suspected_ && !takeover_logged_ && !stop_requested_.load()) {
    runtime_log_.Warn(
        "mqtt_client",
        "mqtt_session_taken_over: the broker closed the session right after connecting; another "
        "client probably uses the client id " +
            config_.mqtt_client_id + "; reconnects back off up to " +
            std::to_string(kMaxTakeoverBackoff.count() / 1000) + " s");
    takeover_logged_ = true;
  }
  takeover_suspected_ = false;
  if (connected) session_connected_at_ = std::chrono::steady_clock::now();
}

base::Status NativeManager::ReconnectBroker() {
  auto connected = broker_session_->Connect(BrokerSettings());
  NoteConnectResult(connected.has_value());
  if (!connected) return connected;
  const BrokerTopics topics = MakeBrokerTopics(config_, config_.mqtt_run);
  base::Status ready = broker_session_->Subscribe(topics.commands, 1);
  if (ready) ready = PublishOnline();
  if (!ready) broker_session_->MarkDisconnected();
  return ready;
}

void NativeManager::RunBrokerWorker() {
  while (!stop_requested_.load()) {
    if (!broker_session_->IsConnected()) {
      auto reconnected = ReconnectBroker();
      if (reconnected) {
        if (!stop_requested_.load()) runtime_log_.Info("mqtt_client", "broker session reconnected");
        continue;
      }
      if (stop_requested_.load()) break;
      runtime_log_.Warn("mqtt_client",
                        OrFallback(std::move(reconnected.error()), "mqtt_reconnect_failed").text());
      WaitForStop(NextBackoff());
      continue;
    }
    auto received = broker_session_->ReceivePublish();
    if (received && *received) {
      if (auto handled = HandleBrokerCommand(**received); !handled && !stop_requested_.load()) {
        runtime_log_.Warn("mqtt_client",
                          OrFallback(std::move(handled.error()), "mqtt_command_handle_failed").text());
      }
      continue;
    }
    if (stop_requested_.load()) break;
    // A packet the session refused carries no error of its own.
    runtime_log_.Warn("mqtt_client",
                      received ? std::string("mqtt_receive_failed")
                               : OrFallback(std::move(received.error()), "mqtt_receive_failed").text());
    if (broker_session_->ConnectionLost()) {
      // A session that lasted is reconnected at once; one taken over right after its
      // CONNACK backs off, or two cores with one client id would take it from each
      // other without pause. Failed attempts back off too, and so does a connection
      // closed for a packet that could not be read, which no other client caused.
      const bool framing = broker_session_->FramingBroken();
      broker_session_->MarkDisconnected();
      if (framing) {
        WaitForStop(NextBackoff());
      } else if (NoteLostSession()) {
        WaitForStop(TakeoverBackoff(takeovers_));
      }
      continue;
    }
    WaitForStop(std::chrono::milliseconds(100));
  }
  worker_running_.exchange(false);
}

base::Status NativeManager::HandleBrokerCommand(const mqtt::MqttPublishMessage& message) {
  using json::FieldVariant;
  // Acknowledged already and never held: nothing to run, and no run id to answer on.
  if (message.too_large) {
    return base::Fail("mqtt_packet_too_large: command on " + message.topic + " over the receive limit");
  }
  const std::string& payload = message.payload;
  const std::string local_run_id =
      json::ExtractJsonStringField(payload, "local_run_id", FieldVariant::kBroker);
  if (local_run_id.empty()) return base::Fail("mqtt_command_local_run_id_required");
  if (!IsValidLocalRunId(local_run_id)) return base::Fail("mqtt_command_local_run_id_invalid");
  SkillInvocation invocation;
  invocation.tenant_id = json::ExtractJsonStringField(payload, "tenant_id", FieldVariant::kBroker);
  if (invocation.tenant_id.empty()) invocation.tenant_id = config_.tenant_id;
  invocation.task_id = json::ExtractJsonStringField(payload, "task_id", FieldVariant::kBroker);
  invocation.dispatch_id = json::ExtractJsonStringField(payload, "dispatch_id", FieldVariant::kBroker);
  invocation.invocation_id = json::ExtractJsonStringField(payload, "invocation_id", FieldVariant::kBroker);
  invocation.skill_name = json::ExtractJsonStringField(payload, "skill_name", FieldVariant::kBroker);
  invocation.input = json::ExtractJsonRawField(payload, "input", FieldVariant::kBroker);
  const SkillResult result = skills_.Invoke(invocation);

  LocalCommandResult out{local_run_id,           invocation.task_id,
                         invocation.dispatch_id, result.IsSuccess() ? "success" : "failed",
                         result.message,         result.output};
  if (auto sent = broker_session_->Publish(MakeBrokerTopics(config_, local_run_id).results,
                                           LocalCommandResultJson(config_, out), false);
      !sent) {
    return base::Fail(OrFallback(std::move(sent.error()), "mqtt_result_publish_failed"));
  }
  runtime_log_.Info("mqtt_client", "command handled");
  return base::Ok();
}

base::Status NativeManager::Start() {
  start_failure_.reset();
  if (config_.runtime_instance_id.empty()) {
    return FailStart("manager_client", base::Error("runtime_instance_id_required"));
  }
  if (config_.tenant_id.empty() || config_.desktop_instance_code.empty()) {
    return FailStart("manager_client", base::Error("desktop_identity_required"));
  }
  NormalizeRuntimePaths(config_);
  runtime_log_.Info("manager_client", "starting");
  runtime_log_.Info("skill_call", "builtin skills registered");
  if (!desktop_ && !desktop_.error().text().empty()) runtime_log_.Warn("skill_call", desktop_.error().text());

  if (config_.http_listen) {
    const net::ListenerEndpoint endpoint{config_.http_host, config_.http_port, config_.http_backlog};
    net::EndpointFailure where;
    if (auto started = http_listener_->Start(endpoint, &where); !started) {
      start_failure_ = std::move(where);
      return FailStart("http_server_client",
                       OrFallback(std::move(started.error()), "http_listener_start_failed"));
    }
    runtime_log_.Info("http_server_client", "listener started");
  } else {
    runtime_log_.Warn("http_server_client", "socket listener not configured");
  }

  if (config_.mqtt_connect) {
    broker_session_->ResetInterrupt();
    stop_requested_.exchange(false);  // a back-off below waits on it; no worker runs yet
    backoff_ = std::chrono::milliseconds(0);
    takeovers_ = 0;
    takeover_logged_ = false;
    takeover_suspected_ = false;
    const BrokerTopics topics = MakeBrokerTopics(config_, config_.mqtt_run);
    for (int attempt = 0;; ++attempt) {
      net::EndpointFailure where;
      auto connected = broker_session_->Connect(BrokerSettings(), &where);
      NoteConnectResult(connected.has_value());
      if (!connected) {
        if (!where.reason.empty()) start_failure_ = std::move(where);
        http_listener_->Stop();
        return FailStart("mqtt_client", OrFallback(std::move(connected.error()), "mqtt_connect_failed"));
      }
      auto subscribed = broker_session_->Subscribe(topics.commands, 1);
      if (subscribed) break;
      // Taken over before the subscription was confirmed, or a packet that could not be
      // read: back off and try again, as the worker does, rather than fail the start
      // against a client sharing the id or one garbled packet.
      const bool retry =
          broker_session_->ConnectionLost() && (broker_session_->FramingBroken() || NoteLostSession());
      if (!retry || attempt == kStartTakeoverRetries) {
        broker_session_->Disconnect();
        http_listener_->Stop();
        return FailStart("mqtt_client", OrFallback(std::move(subscribed.error()), "mqtt_subscribe_failed"));
      }
      broker_session_->MarkDisconnected();
      WaitForStop(NextBackoff());
    }
    if (auto online = GoOnline(); !online) {
      broker_session_->Disconnect();
      http_listener_->Stop();
      return FailStart("mqtt_client", OrFallback(std::move(online.error()), "mqtt_worker_start_failed"));
    }
    runtime_log_.Info("mqtt_client", "broker session started");
  } else {
    runtime_log_.Warn("mqtt_client", "broker session not configured");
  }

  if (config_.socket_listen) {
    const net::ListenerEndpoint endpoint{config_.socket_host, config_.socket_port, config_.socket_backlog};
    net::EndpointFailure where;
    if (auto started = socket_listener_->Start(endpoint, &where); !started) {
      start_failure_ = std::move(where);
      StopBrokerWorker();
      http_listener_->Stop();
      return FailStart("socket_client",
                       OrFallback(std::move(started.error()), "socket_listener_start_failed"));
    }
    runtime_log_.Info("socket_client", "listener started");
  } else {
    runtime_log_.Warn("socket_client", "socket listener not configured");
  }

  started_ = true;
  runtime_log_.Info("manager_client", "started");
  return base::Ok();
}

void NativeManager::Stop() {
  if (!started_) {
    started_ = false;
    return;
  }
  StopBrokerWorker();
  http_listener_->Stop();
  socket_listener_->Stop();
  runtime_log_.Info("manager_client", "stopped");
  started_ = false;
}

std::string NativeManager::RuntimeConfigJson() const { return tessicore::RuntimeConfigJson(config_, {}); }

std::string NativeManager::HealthJson() const {
  std::string out = "{";
  bool first = true;
  WriteJsonStringMember(out, "schema", "veskcore.manager_health.v1", first);
  WriteJsonStringMember(out, "status", started_ ? "ok" : "stopped", first);
  WriteJsonStringMember(out, "runtime_instance_id", config_.runtime_instance_id, first);
  WriteJsonStringMember(out, "tenant_id", config_.tenant_id, first);
  WriteJsonStringMember(out, "desktop_instance_code", config_.desktop_instance_code, first);
  out += "}";
  return out;
}

std::string NativeManager::RuntimeSnapshotJson() const {
  std::string services = "{";
  bool services_first = true;
  WriteJsonStringMember(services, "http_listener", http_listener_->IsRunning() ? "started" : "stopped",
                        services_first);
  WriteJsonStringMember(services, "http_listener_port", std::to_string(http_listener_->Port()),
                        services_first);
  WriteJsonStringMember(services, "mqtt_session", broker_session_->IsConnected() ? "connected" : "stopped",
                        services_first);
  WriteJsonStringMember(services, "mqtt_worker", worker_running_.load() ? "running" : "stopped",
                        services_first);
  WriteJsonStringMember(services, "socket_listener", socket_listener_->IsRunning() ? "started" : "stopped",
                        services_first);
  WriteJsonStringMember(services, "socket_listener_port", std::to_string(socket_listener_->Port()),
                        services_first);
  services += "}";

  std::string out = "{";
  bool first = true;
  WriteJsonStringMember(out, "schema", "veskcore.manager_runtime_snapshot.v1", first);
  WriteJsonStringMember(out, "runtime_instance_id", config_.runtime_instance_id, first);
  WriteJsonStringMember(out, "tenant_id", config_.tenant_id, first);
  WriteJsonStringMember(out, "desktop_instance_code", config_.desktop_instance_code, first);
  WriteJsonValueMember(out, "capabilities", skills_.CapabilityInventoryJson(), first);
  WriteJsonValueMember(out, "health", HealthJson(), first);
  WriteJsonValueMember(out, "services", services, first);
  WriteJsonValueMember(out, "modules",
                       R"(["public","manager_client","http_server_client","mqtt_client","skill_call",)"
                       R"("socket_client","workflow_engine"])",
                       first);
  out += "}";
  return out;
}

std::string NativeManager::BootReportJson() const {
  std::string out = "{";
  bool first = true;
  WriteJsonStringMember(out, "schema", "veskcore.manager_boot_report.v1", first);
  WriteJsonStringMember(out, "status", started_ ? "started" : "stopped", first);
  WriteJsonValueMember(out, "config", RuntimeConfigJson(), first);
  WriteJsonValueMember(out, "logs", RuntimeLogJson(runtime_log_), first);
  WriteJsonValueMember(out, "snapshot", RuntimeSnapshotJson(), first);
  out += "}";
  return out;
}

}  // namespace tessicore
