/*
 * Runs a real mosquitto broker and its command-line clients as child processes for tests. Starting
 * a broker makes a temporary directory, writes the configuration and an optional password file
 * there, launches the program and waits until the port accepts a connection. The broker object
 * owns the process and the directory, and its destructor removes both. The subscriber wraps a
 * running mosquitto_sub and turns its output lines into messages. Broker start failures leave
 * their reason in one string shared by the whole process.
 */
#include "tessicore/testkit/mosquitto_broker.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "tessicore/net/socket.h"
#include "tessicore/testkit/loopback.h"

namespace tessicore::testkit {
namespace {

constexpr char kMosquitto[] = "/usr/sbin/mosquitto";
constexpr char kPasswd[] = "/usr/bin/mosquitto_passwd";
// A later success does not clear this text, so it is meaningful only right after a failed start or
// restart.
std::string last_error;

bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    net::Socket s = net::Connect("127.0.0.1", port);
    if (s.valid()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

std::string MosquittoBroker::LastError() { return last_error; }

std::unique_ptr<MosquittoBroker> MosquittoBroker::Start(const MosquittoOptions& options) {
  if (::access(kMosquitto, X_OK) != 0) {
    last_error = std::string(kMosquitto) + " is missing: install the Debian package mosquitto";
    return nullptr;
  }
  char templ[] = "/tmp/tessicore-mosquitto-XXXXXX";
  if (!::mkdtemp(templ)) {
    last_error = "mkdtemp failed";
    return nullptr;
  }
  // A broker started as root drops to the mosquitto user, which must read the files.
  ::chmod(templ, 0755);
  // From here on, an early return destroys the broker, whose destructor removes the temporary
  // directory.
  std::unique_ptr<MosquittoBroker> broker(new MosquittoBroker());
  broker->dir_ = templ;
  broker->port_ = FreePort();
  broker->config_path_ = broker->dir_ + "/mosquitto.conf";
  std::ofstream config(broker->config_path_);
  config << "listener " << broker->port_ << " 127.0.0.1\n";
  config << "persistence false\nlog_dest file " << broker->dir_ << "/mosquitto.log\n";
  if (!options.username.empty()) {
    const std::string password_file = broker->dir_ + "/passwords";
    // Without -c, mosquitto_passwd updates an existing file, so an empty one is created first.
    std::ofstream(password_file).close();
    auto out = RunClient(kPasswd, {"-b", password_file, options.username, options.password});
    if (!out) {
      last_error = "mosquitto_passwd failed";
      return nullptr;
    }
    ::chmod(password_file.c_str(), 0644);
    config << "allow_anonymous false\npassword_file " << password_file << "\n";
  } else {
    config << "allow_anonymous true\n";
  }
  // Closing flushes the buffered text; the broker reads the file at launch and could otherwise
  // find it empty or cut short.
  config.close();
  if (!broker->Launch()) return nullptr;
  return broker;
}

bool MosquittoBroker::Launch() {
  process_ = ChildProcess::Start(kMosquitto, {"-c", config_path_});
  if (!process_) {
    last_error = "cannot start mosquitto";
    return false;
  }
  if (!WaitForPort(port_, std::chrono::seconds(10))) {
    std::ifstream log(dir_ + "/mosquitto.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    std::ifstream conf(config_path_);
    const std::string conf_text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
    // An exit of -1 here means that no exit code came within 100 ms, as when the broker is still
    // running.
    last_error = "mosquitto did not listen on port " + std::to_string(port_) + ": " + text + " config: " + conf_text +
                 " exit: " + std::to_string(process_->Wait(std::chrono::milliseconds(100)).value_or(-1));
    return false;
  }
  return true;
}

MosquittoBroker::~MosquittoBroker() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void MosquittoBroker::Stop() {
  if (process_) process_->Kill();
  process_.reset();
}

// Reuses the port and the configuration file, so clients can reconnect to the same address. With
// persistence off, retained messages and sessions do not survive.
bool MosquittoBroker::Restart() {
  Stop();
  return Launch();
}

// Gives the output whatever the exit code is; nothing comes back only when the program cannot
// start or has not ended in time. The timeout goes to the read and again to the wait, so the two
// can add up.
std::optional<std::string> RunClient(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout) {
  auto child = ChildProcess::Start(program, args);
  if (!child) return std::nullopt;
  std::string out = child->ReadAllStdout(timeout);
  if (!child->Wait(timeout)) return std::nullopt;
  return out;
}

std::unique_ptr<MosquittoSubscriber> MosquittoSubscriber::Start(uint16_t port, const std::string& topic, int count,
                                                                const std::vector<std::string>& extra_args) {
  // mosquitto_sub block-buffers a pipe; stdbuf makes its debug and message lines arrive at once.
  std::vector<std::string> args = {"-oL", "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", topic, "-v", "-d",
                                   "-C", std::to_string(count), "-W", "30"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::unique_ptr<MosquittoSubscriber> sub(new MosquittoSubscriber());
  sub->process_ = ChildProcess::Start("/usr/bin/stdbuf", args);
  if (!sub->process_) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for the line that reports the subscription, so that a message published after this
  // returns is not missed. The deadline is checked between lines, and a read begun just before it
  // may wait another 10 s.
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = sub->process_->ReadStdoutLine(std::chrono::seconds(10));
    if (!line) return nullptr;
    if (line->starts_with("Subscribed")) return sub;
  }
  return nullptr;
}

std::vector<std::string> MosquittoSubscriber::Messages(int count, std::chrono::milliseconds timeout) {
  std::vector<std::string> messages;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (static_cast<int>(messages.size()) < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto line = process_->ReadStdoutLine(left);
    if (!line) break;
    // Debug output from -d shares the pipe with the messages; these lines are dropped without
    // counting.
    if (line->starts_with("Client ") || line->starts_with("Subscribed")) continue;
    messages.push_back(*line);
  }
  return messages;
}

}  // namespace tessicore::testkit
