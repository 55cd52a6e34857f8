#include "tessicore/manager/native_manager.h"

#include "tessicore/json/json_text.h"

namespace tessicore {

using json::WriteJsonStringMember;
using json::WriteJsonValueMember;

NativeManager::NativeManager(NativeRuntimeConfig config)
    : config_(std::move(config)),
      skills_(SkillCallService::CreateWithBuiltins()),
      http_listener_(std::make_unique<http::NativeHttpListener>(skills_)),
      broker_session_(std::make_unique<NativeBrokerSession>()),
      socket_listener_(std::make_unique<socket::NativeSocketListener>(skills_)) {}

NativeManager::~NativeManager() = default;

bool NativeManager::Fail(std::string* error, const std::string& component, const std::string& step_error,
                         const char* fallback) {
  const std::string text = step_error.empty() ? std::string(fallback) : step_error;
  if (error) *error = text;
  runtime_log_.Error(component, text);
  return false;
}

void NativeManager::StopBrokerWorker() {
  stop_requested_.store(true);
  if (worker_thread_.joinable()) {
    // Closing the session first ends the worker's blocking receive.
    broker_session_->Close();
    worker_thread_.join();
    worker_thread_ = std::thread();
  }
  worker_running_.store(false);
}

bool NativeManager::Start(std::string* error) {
  if (config_.runtime_instance_id.empty()) {
    return Fail(error, "manager_client", "", "runtime_instance_id_required");
  }
  if (config_.tenant_id.empty() || config_.desktop_instance_code.empty()) {
    return Fail(error, "manager_client", "", "desktop_identity_required");
  }
  NormalizeRuntimePaths(config_);
  runtime_log_.Info("manager_client", "starting");
  runtime_log_.Info("skill_call", "builtin skills registered");

  if (config_.http_listen) {
    std::string step_error;
    const net::ListenerEndpoint endpoint{config_.http_host, config_.http_port, config_.http_backlog};
    if (!http_listener_->Start(endpoint, &step_error)) {
      return Fail(error, "http_server_client", step_error, "http_listener_start_failed");
    }
    runtime_log_.Info("http_server_client", "listener started");
  } else {
    runtime_log_.Warn("http_server_client", "socket listener not configured");
  }

  // The MQTT session and broker worker are not built yet, so the broker front end
  // behaves as not configured even with --mqtt-connect. Once they are: connect
  // ("mqtt_connect_failed"), subscribe to the commands topic ("mqtt_subscribe_failed"),
  // GoOnline ("mqtt_worker_start_failed"), each undoing the HTTP listener on failure.
  runtime_log_.Warn("mqtt_client", "broker session not configured");

  if (config_.socket_listen) {
    std::string step_error;
    const net::ListenerEndpoint endpoint{config_.socket_host, config_.socket_port, config_.socket_backlog};
    if (!socket_listener_->Start(endpoint, &step_error)) {
      StopBrokerWorker();
      broker_session_->Close();
      http_listener_->Stop();
      return Fail(error, "socket_client", step_error, "socket_listener_start_failed");
    }
    runtime_log_.Info("socket_client", "listener started");
  } else {
    runtime_log_.Warn("socket_client", "socket listener not configured");
  }

  started_ = true;
  runtime_log_.Info("manager_client", "started");
  return true;
}

void NativeManager::Stop() {
  if (!started_) {
    started_ = false;
    return;
  }
  StopBrokerWorker();
  broker_session_->Close();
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
  WriteJsonStringMember(services, "http_listener_port", std::to_string(http_listener_->Port()), services_first);
  WriteJsonStringMember(services, "mqtt_session", broker_session_->IsConnected() ? "connected" : "stopped",
                        services_first);
  WriteJsonStringMember(services, "mqtt_worker", worker_running_.load() ? "running" : "stopped", services_first);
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
