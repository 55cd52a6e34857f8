// Host: the HTTP front of tessiadapter. It answers the two worker routes itself and hands
// every other request, untouched, to the adapter's route table. A connect request from
// this machine starts one service worker on a task of its own, replacing the previous
// one; the status route reports the worker's state record.
//   auto host = std::make_shared<runtimehost::Host>(server, cfg);
//   server->services().worker_host = host;          // before ProcessHandler()
//   base::http::Server http(server->ProcessHandler());
//   ... host->Close();                               // when the entry returns
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "application/shared_compute.h"
#include "base/http/server.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/services.h"

namespace veskcore::adapter {
class Server;
}

namespace veskcore::runtimehost {

inline constexpr std::string_view kMsgWorkerConnecting = "worker_connecting";
inline constexpr std::string_view kMsgWorkerLocalOnly = "worker_configuration_local_only";
inline constexpr std::string_view kMsgWorkerIdentityRequired =
    "worker_identity_or_credential_exchange_required";
inline constexpr std::string_view kMsgWorkerConnectJSONRequired = "worker_connect_json_required";
inline constexpr std::string_view kReasonWorkerConnectContractInvalid = "worker_connect_contract_invalid";

// The JSON body of the connect route; undeclared keys are ignored.
struct WorkerConnectRequest {
  std::string EnterpriseCode, InstanceCode, ClientID, BrokerAddr, MQTTUsername, MQTTPassword;
  bool MQTTTLS = false;
  std::string MQTTTLSServerName, MQTTCAFile, MQTTCredentialURL, CoreCredentialToken, CommandTopic,
      ResultPrefix;
  std::vector<std::string> Capabilities;
  std::string VeskCloudBaseURL;
  bool SharedComputeEnabled = false;
  std::string SharedComputeRuntimeDir;
  application::SharedComputeResourceSnapshot SharedComputeResources;
  std::optional<std::vector<application::SharedComputeCapabilityReadiness>> SharedComputeCapabilities;
  application::SharedComputeNodePolicy SharedComputePolicy;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = WorkerConnectRequest;
    return j::Fields(
        j::Field("enterprise_code", &R::EnterpriseCode), j::Field("instance_code", &R::InstanceCode),
        j::Field("client_id", &R::ClientID), j::Field("broker_addr", &R::BrokerAddr),
        j::Field("mqtt_username", &R::MQTTUsername), j::Field("mqtt_password", &R::MQTTPassword),
        j::Field("mqtt_tls", &R::MQTTTLS), j::Field("mqtt_tls_server_name", &R::MQTTTLSServerName),
        j::Field("mqtt_ca_file", &R::MQTTCAFile), j::Field("mqtt_credential_url", &R::MQTTCredentialURL),
        j::Field("core_credential_token", &R::CoreCredentialToken),
        j::Field("command_topic", &R::CommandTopic), j::Field("result_prefix", &R::ResultPrefix),
        j::Field("capabilities", &R::Capabilities), j::Field("veskcloud_base_url", &R::VeskCloudBaseURL),
        j::Field("shared_compute_enabled", &R::SharedComputeEnabled),
        j::Field("shared_compute_runtime_dir", &R::SharedComputeRuntimeDir),
        j::Field("shared_compute_resources", &R::SharedComputeResources),
        j::Field("shared_compute_capabilities", &R::SharedComputeCapabilities),
        j::Field("shared_compute_policy", &R::SharedComputePolicy));
  }
};
BASE_JSON_RECORD_CODEC(WorkerConnectRequest);

// Peer address "host:port" (or a bare host) is 127.0.0.0/8, ::1 or IPv4-mapped loopback;
// names are never resolved and forwarding headers never read.
bool requestFromLoopback(const base::http::Request& rq);

// The adapter's answer writer: application/json, "<", ">" and "&" escaped, one line feed.
void writeJSON(base::http::Response& rs, int status, const base::json::Value& payload);

class Host final : public adapter::WorkerHost, public std::enable_shared_from_this<Host> {
 public:
  // adapter may be null (every command then fails with "adapter_server_required"); the host
  // keeps it weakly, since the server holds the host among its services.
  Host(const std::shared_ptr<adapter::Server>& adapter, adapter::Config cfg,
       base::json::Object state = base::json::Object{{"status", "disconnected"}});
  // Close, then waits for every worker task.
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Keeps route_table as the fallback and gives the handler that serves through the host.
  base::http::Handler Wrap(base::http::Handler route_table) override;
  void ServeHTTP(base::http::Request& rq, base::http::Response& rs);
  // Cancels the current worker (does not wait for its task) and lets go of the route
  // table: other routes answer 404 from then on.
  void Close();
  // A copy of the state record.
  base::json::Object snapshot() const;
  // For tests and shutdown: waits until every worker task started so far has ended.
  void waitForWorkers();

 private:
  void handleStatus(base::http::Request& rq, base::http::Response& rs);
  void handleConnect(base::http::Request& rq, base::http::Response& rs);
  bool authorized(const base::http::Request& rq) const;
  void startWorker(const WorkerConnectRequest& rq);
  // Dropped when generation is no longer the current worker's.
  void setState(uint64_t generation, std::string_view status, std::string_view message);

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::weak_ptr<adapter::Server> adapter_;
  const adapter::Config adapterCfg_;
  mutable std::mutex mu_;                                // guards cancel_, state_, generation_, fallback_
  std::shared_ptr<const base::http::Handler> fallback_;  // dropped by Close
  std::function<void()> cancel_;
  base::json::Object state_;
  uint64_t generation_ = 0;
  std::mutex tasksMu_;
  std::list<Task> tasks_;
};

}  // namespace veskcore::runtimehost
