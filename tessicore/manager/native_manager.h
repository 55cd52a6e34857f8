// The owner object of the native core: configuration, skill registry and the three
// front ends (HTTP listener, broker session, framed-socket listener). Starts the
// configured front ends in a fixed order, undoes a failed start, stops them, keeps
// the runtime log and writes the boot report the entry point prints.
//   NativeManager manager(ParseNativeOptions(argc, argv));
//   if (auto started = manager.Start()) std::cout << manager.BootReportJson() << "\n";
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "tessicore/desktop/fixture_desktop.h"
#include "tessicore/http/native_http_listener.h"
#include "tessicore/manager/broker_messages.h"
#include "tessicore/manager/native_runtime_config.h"
#include "tessicore/manager/runtime_log.h"
#include "tessicore/mqtt/mqtt_session.h"
#include "tessicore/net/socket_error.h"
#include "tessicore/skills/skill_call_service.h"
#include "tessicore/socket/native_socket_listener.h"

namespace tessicore {

// Reconnects after the broker handed the session to another client with the same id
// wait TakeoverBackoff(n) for the n-th takeover in a row: 1 s, doubling up to
// kMaxTakeoverBackoff, so two cores sharing an id cost a few connections a minute.
inline constexpr std::chrono::milliseconds kFirstTakeoverBackoff{1000};
inline constexpr std::chrono::milliseconds kMaxTakeoverBackoff{32000};
std::chrono::milliseconds TakeoverBackoff(int takeovers);

class NativeManager {
 public:
  explicit NativeManager(NativeRuntimeConfig config);
  ~NativeManager();
  NativeManager(const NativeManager&) = delete;
  NativeManager& operator=(const NativeManager&) = delete;

  // Checks the identity, normalises the paths and starts the configured front ends.
  // On failure the error is the failing step's text (or its fallback code), it is
  // logged, and whatever this start began is stopped again.
  [[nodiscard]] base::Status Start();
  // Stops every front end; does nothing (and logs nothing) unless started.
  void Stop();

  // Where the last failed start could not bind, listen, resolve or connect, and why;
  // nothing when it failed otherwise (or did not fail).
  const std::optional<net::EndpointFailure>& start_failure() const { return start_failure_; }

  std::string BootReportJson() const;
  std::string HealthJson() const;
  std::string RuntimeSnapshotJson() const;
  std::string RuntimeConfigJson() const;

  // Publishes presence and capabilities and starts the broker worker; needs a connected session.
  [[nodiscard]] base::Status GoOnline();
  // Runs one received command as a skill and publishes its result on the run's results topic.
  [[nodiscard]] base::Status HandleBrokerCommand(const mqtt::MqttPublishMessage& message);

  const NativeRuntimeConfig& config() const { return config_; }
  const NativeRuntimeLog& runtime_log() const { return runtime_log_; }
  // For the entry point's own events before the start (a descriptor limit it could not raise).
  NativeRuntimeLog& runtime_log() { return runtime_log_; }

 private:
  // Logs a failed start's error under the component and returns it.
  [[nodiscard]] base::Status FailStart(const std::string& component, base::Error error);
  void StopBrokerWorker();
  void RunBrokerWorker();
  // Pings the broker whenever the keep-alive is half spent, also while the worker is busy
  // with a long command (its own receive pings only while it waits).
  void RunKeepAlive();
  [[nodiscard]] base::Status PublishOnline();
  // Connect, subscribe to the commands topic, publish presence and capabilities.
  [[nodiscard]] base::Status ReconnectBroker();
  // Sleeps up to d; returns early once a stop is requested.
  void WaitForStop(std::chrono::milliseconds d);
  // Whether a connection found lost now was closed so soon after its CONNACK that
  // another client taking over the session with the same id is the likely cause.
  bool NoteLostSession();
  // After each connect attempt: a suspected takeover followed by a connect the broker
  // accepts is logged as "mqtt_session_taken_over", once per run of takeovers.
  void NoteConnectResult(bool connected);
  // Back-off of failed reconnects (and of takeovers during the start): doubles from
  // 100 ms up to 5 s, and starts again after a session that lasted.
  std::chrono::milliseconds NextBackoff();
  mqtt::MqttBrokerSettings BrokerSettings() const;

  NativeRuntimeConfig config_;
  // The configured fixture desktop (null when none), or why it is unusable; set at construction.
  base::Result<std::shared_ptr<desktop::FixtureDesktop>> desktop_;
  bool started_ = false;  // main thread only
  std::atomic<bool> stop_requested_{false};
  std::mutex stop_mu_;  // pairs with stop_cv_, so the worker's back-off ends at once on stop
  std::condition_variable stop_cv_;
  std::atomic<bool> worker_running_{false};
  std::thread worker_thread_;     // the broker worker, once the broker goes online
  std::thread keepalive_thread_;  // beside the worker when a keep-alive is set
  // Written by the start sequence before the worker exists, then by the worker only.
  std::chrono::steady_clock::time_point session_connected_at_{};
  std::chrono::milliseconds backoff_{0};
  int takeovers_ = 0;  // in a row, each within kTakeoverWindow of its CONNACK
  bool takeover_suspected_ = false;
  bool takeover_logged_ = false;
  std::optional<net::EndpointFailure> start_failure_;  // main thread only
  NativeRuntimeLog runtime_log_;
  SkillCallService skills_;
  std::unique_ptr<http::NativeHttpListener> http_listener_;
  std::unique_ptr<mqtt::NativeMqttSession> broker_session_;
  std::unique_ptr<socket::NativeSocketListener> socket_listener_;
};

}  // namespace tessicore
