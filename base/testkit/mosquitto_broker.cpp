#include "base/testkit/mosquitto_broker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/testkit/free_port.h"

namespace base::testkit {
namespace {

constexpr char kMosquitto[] = "/usr/sbin/mosquitto";
constexpr char kPasswd[] = "/usr/bin/mosquitto_passwd";

// Generous: a loaded machine may take long to start a broker, and a wait ends as soon
// as the broker is up.
constexpr std::chrono::seconds kStartBound{60};
constexpr int kPortAttempts = 8;
constexpr std::chrono::milliseconds kRelaunchPause{100};

// The log so far; empty while the broker has not written it.
std::string ReadLog(const std::string& path) { return base::ReadFile(path).value_or(std::string()); }

}  // namespace

base::Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::Start(const MosquittoOptions& options) {
  if (::access(kMosquitto, X_OK) != 0) {
    return base::Fail(std::string(kMosquitto) + " is missing: install the Debian package mosquitto");
  }
  std::unique_ptr<MosquittoBroker> broker(new MosquittoBroker());
  // A broker started as root drops to the mosquitto user, which must read the files
  // and write its log.
  ::chmod(broker->dir_.path().c_str(), 0755);
  broker->config_path_ = broker->dir_.File("mosquitto.conf");
  broker->log_path_ = broker->dir_.File("mosquitto.log");
  std::ofstream(broker->log_path_).close();
  ::chmod(broker->log_path_.c_str(), 0666);
  if (!options.username.empty()) {
    broker->password_file_ = broker->dir_.File("passwords");
    std::ofstream(broker->password_file_).close();
    auto out = RunClient(kPasswd, {"-b", broker->password_file_, options.username, options.password});
    if (!out) return base::Fail("mosquitto_passwd failed");
    ::chmod(broker->password_file_.c_str(), 0644);
  }
  if (!options.tls_cert_file.empty() && !options.tls_key_file.empty()) {
    broker->cert_file_ = broker->dir_.File("server.pem");
    broker->key_file_ = broker->dir_.File("server.key");
    for (const auto& [from, to] : {std::pair{options.tls_cert_file, broker->cert_file_},
                                   std::pair{options.tls_key_file, broker->key_file_}}) {
      auto data = base::ReadFile(from);
      if (!data) return base::Fail("cannot read " + from + ": " + data.error().text());
      std::ofstream(to, std::ios::binary) << *data;
      ::chmod(to.c_str(), 0644);
    }
  }
  // A port found free is claimed for this process, but a program that binds ports it
  // chose itself may still take it before the broker binds it; the broker then exits,
  // and the next attempt takes another port.
  base::Status launched = base::Fail("mosquitto config cannot be written");
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    broker->port_ = FreePort();
    if (!broker->WriteConfig()) continue;
    launched = broker->Launch();
    if (launched) return broker;
  }
  return base::Fail(std::move(launched.error()));
}

bool MosquittoBroker::WriteConfig() const {
  std::ofstream config(config_path_);
  config << "listener " << port_ << " 127.0.0.1\n";
  // Every packet is logged, so tests can wait for what the broker received.
  if (!cert_file_.empty()) config << "certfile " << cert_file_ << "\nkeyfile " << key_file_ << "\n";
  config << "persistence false\nlog_dest file " << log_path_ << "\nlog_type all\n";
  if (!password_file_.empty()) {
    config << "allow_anonymous false\npassword_file " << password_file_ << "\n";
  } else {
    config << "allow_anonymous true\n";
  }
  config.close();
  return static_cast<bool>(config);
}

base::Status MosquittoBroker::Launch() {
  const size_t log_start = ReadLog(log_path_).size();
  process_ = ChildProcess::Start(kMosquitto, {"-c", config_path_});
  if (!process_) return base::Fail("cannot start mosquitto");
  // Up once this broker's log says so: a connect alone could reach another test's
  // broker that took the port meanwhile.
  const std::string opening = "Opening ipv4 listen socket on port " + std::to_string(port_) + ".";
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = ReadLog(log_path_).substr(log_start);
    const size_t at = log.find(opening);
    if (at != std::string::npos && log.find(" running", at) != std::string::npos) return base::Ok();
    if (auto code = process_->Wait(std::chrono::milliseconds(20))) {
      process_.reset();
      return base::Fail("mosquitto exited with " + std::to_string(*code) + " on port " +
                        std::to_string(port_) + ": " + log);
    }
  }
  process_.reset();
  return base::Fail("mosquitto did not come up on port " + std::to_string(port_) + ": " + ReadLog(log_path_));
}

std::string MosquittoBroker::Log() const { return ReadLog(log_path_); }

size_t MosquittoBroker::CountLogLines(const std::string& needle) const {
  size_t count = 0;
  const std::string log = Log();
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size()))
    ++count;
  return count;
}

bool MosquittoBroker::WaitForLog(const std::string& needle, size_t count,
                                 std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (CountLogLines(needle) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

MosquittoBroker::~MosquittoBroker() { Stop(); }  // the directory goes after the broker

void MosquittoBroker::Stop() {
  if (process_) process_->Kill();
  process_.reset();
}

base::Status MosquittoBroker::Restart() {
  Stop();
  // The port stays claimed for this process (FreePort), so no other test is handed it
  // while no broker listens and nothing else binds it unasked (it lies below the kernel's
  // ephemeral range); what may still hold it is the killed broker's socket on its way
  // out, so the launch is tried again, with a pause, until the start bound.
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  for (;;) {
    base::Status launched = Launch();
    if (launched || std::chrono::steady_clock::now() >= deadline) return launched;
    std::this_thread::sleep_for(kRelaunchPause);
  }
}

std::optional<std::string> RunClient(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout) {
  auto child = ChildProcess::Start(program, args);
  if (!child) return std::nullopt;
  std::string out = child->ReadAllStdout(timeout);
  if (!child->Wait(timeout)) return std::nullopt;
  return out;
}

std::unique_ptr<MosquittoSubscriber> MosquittoSubscriber::Start(uint16_t port, const std::string& topic,
                                                                int count,
                                                                const std::vector<std::string>& extra_args) {
  // mosquitto_sub block-buffers a pipe; stdbuf makes its debug and message lines arrive at once.
  std::vector<std::string> args = {
      "-oL", "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic, "-v", "-d",
      "-C",  std::to_string(count),    "-W", "300"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::unique_ptr<MosquittoSubscriber> sub(new MosquittoSubscriber());
  sub->process_ = ChildProcess::Start("/usr/bin/stdbuf", args);
  if (!sub->process_) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = sub->process_->ReadStdoutLine(kStartBound);
    if (!line) return nullptr;
    if (line->starts_with("Subscribed")) return sub;
  }
  return nullptr;
}

std::vector<std::string> MosquittoSubscriber::Messages(int count, std::chrono::milliseconds timeout) {
  std::vector<std::string> messages;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (static_cast<int>(messages.size()) < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto line = process_->ReadStdoutLine(left);
    if (!line) break;
    if (line->starts_with("Client ") || line->starts_with("Subscribed")) continue;
    messages.push_back(*line);
  }
  return messages;
}

}  // namespace base::testkit
