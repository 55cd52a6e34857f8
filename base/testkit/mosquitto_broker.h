// Test support: a real mosquitto broker on 127.0.0.1, started from a generated config
// in its own temporary directory on a free port (another one when a concurrent test
// takes it first), optionally with a password file (then anonymous logins are refused)
// and optionally as a TLS listener. Restart stops it and starts a new broker on the
// same port, which stays claimed for the test (FreePort) while no broker listens on it.
// A missing /usr/sbin/mosquitto makes Start fail with a clear message.
//   auto started = MosquittoBroker::Start({}); ASSERT_TRUE(started) << started.error().text();
//   auto broker = std::move(*started); broker->port(); broker->Restart();
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/testkit/child_process.h"
#include "base/testkit/temp_dir.h"

namespace base::testkit {

struct MosquittoOptions {
  // When set, logins need this user and password.
  std::string username;
  std::string password;
  // When both are set, the listener speaks TLS only, with this PEM certificate chain
  // and key (copied into the broker's directory, where its user can read them).
  std::string tls_cert_file;
  std::string tls_key_file;
};

class MosquittoBroker {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<MosquittoBroker>> Start(const MosquittoOptions& options);
  ~MosquittoBroker();

  uint16_t port() const { return port_; }
  // The broker's log so far (connections, disconnections, errors), for tests that
  // count what the broker saw; kept across Restart.
  std::string Log() const;
  size_t CountLogLines(const std::string& needle) const;
  // Waits until `needle` occurs at least `count` times in the log, or the time-out passes.
  [[nodiscard]] bool WaitForLog(const std::string& needle, size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Kills the broker and waits for it.
  void Stop();
  // Stop, then a new broker on the same port, tried again until the start bound while
  // the port is still held; false when it does not come up.
  [[nodiscard]] base::Status Restart();

 private:
  MosquittoBroker() = default;
  bool WriteConfig() const;
  // Starts the broker on port_ and waits until it listens; false when it exits first.
  [[nodiscard]] base::Status Launch();

  base::testkit::TempDir dir_{"tessicore-mosquitto"};
  std::string config_path_;
  std::string log_path_;
  std::string password_file_;
  std::string cert_file_;
  std::string key_file_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Runs a client program (mosquitto_pub, mosquitto_sub) to completion and returns its
// standard output; nothing when it cannot start or does not end within the time-out.
std::optional<std::string> RunClient(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A mosquitto_sub that has its subscription confirmed (it runs with -d); Lines then
// collects the received messages (printed with -v: "topic payload").
class MosquittoSubscriber {
 public:
  static std::unique_ptr<MosquittoSubscriber> Start(uint16_t port, const std::string& topic, int count,
                                                    const std::vector<std::string>& extra_args = {});
  // The next `count` message lines (debug lines skipped), at most `timeout` in all.
  std::vector<std::string> Messages(int count, std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace base::testkit
