// Test support of the MQTT gateways: a working directory the modules' relative paths
// resolve in, bus modules that record what reaches them, a python3 paho peer driven
// through a FIFO, and waits on a log file's lines.
//   WorkDir dir;  BusRecorder manager(362);
//   MqttPeer peer(broker->port(), "cloud", {"sys/gw/u1/#"});  peer.Publish("t", "{}");
//   auto got = manager.WaitFor([](const XMBS_CTpdu& m) { return m.msgId == 0x402D00BE; });
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testkit/child_process.h"
#include "base/testkit/temp_dir.h"
#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/pdu.h"

namespace legacy::mqtt::testing {

inline constexpr std::chrono::seconds kWaitBound{60};

// A fresh directory with data/ and log/, the process's working directory while it lives.
class WorkDir {
 public:
  WorkDir() : old_(std::filesystem::current_path()) {
    std::filesystem::create_directories(dir_.path() / "data");
    std::filesystem::create_directories(dir_.path() / "log");
    std::filesystem::current_path(dir_.path());
  }
  ~WorkDir() { std::filesystem::current_path(old_); }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::string Read(const std::string& relative) const {
    std::ifstream in(dir_.path() / relative, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  base::testkit::TempDir dir_{"legacy-mqtt"};
  std::filesystem::path old_;
};

// Counts of needle in the file, waited for until count is reached or the bound passes.
inline bool WaitForFileText(const std::filesystem::path& file, const std::string& needle, size_t count = 1,
                            std::chrono::milliseconds bound = kWaitBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
      ++n;
    if (n >= count) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits until pred holds, polling; false when the bound passes first.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = kWaitBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A bus module under a fixed id that keeps every message it gets.
class BusRecorder : public xmbs::XMBS_MsgQueueBase {
 public:
  explicit BusRecorder(uint32_t id) : XMBS_MsgQueueBase(nullptr) {
    registered = xmbs::XMBS_RegisterModule(this, id);
    Start();
  }
  ~BusRecorder() override {
    Stop();
    UnregisterModule();
  }
  int OnMessage(xmbs::XMBS_CTpdu& msg) override {
    std::lock_guard lock(mu_);
    got_.push_back(msg);
    cv_.notify_all();
    return 0;
  }
  // The first message (from the start) that satisfies pred, waiting up to the bound.
  std::optional<xmbs::XMBS_CTpdu> WaitFor(const std::function<bool(const xmbs::XMBS_CTpdu&)>& pred,
                                          std::chrono::milliseconds bound = kWaitBound) {
    std::unique_lock lock(mu_);
    std::optional<xmbs::XMBS_CTpdu> found;
    cv_.wait_for(lock, bound, [&] {
      for (const auto& m : got_) {
        if (pred(m)) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<xmbs::XMBS_CTpdu> WaitForId(uint32_t msg_id) {
    return WaitFor([msg_id](const xmbs::XMBS_CTpdu& m) { return m.msgId == msg_id; });
  }
  // Returns once every message queued to this module before the call was handled.
  bool Flush() {
    xmbs::XMBS_CTpdu marker;
    marker.msgId = kFlushId;
    marker.status = ++flushes_;
    const uint32_t seq = marker.status;
    Enqueue(marker);
    return WaitFor([seq](const xmbs::XMBS_CTpdu& m) { return m.msgId == kFlushId && m.status == seq; })
        .has_value();
  }
  // The messages other than flush markers.
  std::vector<xmbs::XMBS_CTpdu> Got() {
    std::lock_guard lock(mu_);
    std::vector<xmbs::XMBS_CTpdu> out;
    for (const auto& m : got_)
      if (m.msgId != kFlushId) out.push_back(m);
    return out;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    got_.clear();
  }
  bool registered = false;
  static constexpr uint32_t kFlushId = 0x7E00F1F1;

 private:
  uint32_t flushes_ = 0;
  std::mutex mu_;  // guards got_
  std::condition_variable cv_;
  std::vector<xmbs::XMBS_CTpdu> got_;
};

inline std::string Text(const xmbs::XMBS_CTpdu& m, uint32_t key) {
  xmbs::XMBS_CTstring s;
  if (m.GetString(key, &s) != 0) return "<missing>";
  return s.c_str();
}
inline uint32_t UInt(const xmbs::XMBS_CTpdu& m, uint32_t key) {
  uint32_t v = 0xFFFFFFFF;
  (void)m.GetUInt(key, &v);
  return v;
}

// A python3 paho client on the broker: what it receives comes back as JSON lines,
// what the test asks it to publish goes through a FIFO.
class MqttPeer {
 public:
  struct Message {
    std::string topic, payload;
    bool retain = false;
  };

  MqttPeer(uint16_t port, const std::string& client_id, const std::vector<std::string>& topics,
           const std::string& tls_ca = "") {
    fifo_ = dir_.File("commands");
    ::mkfifo(fifo_.c_str(), 0600);
    std::vector<std::string> args = {std::string(TESSIVA_SOURCE_DIR) + "/legacy/mqtt/testdata/mqtt_peer.py",
                                     std::to_string(port), fifo_, client_id};
    args.insert(args.end(), topics.begin(), topics.end());
    if (!tls_ca.empty()) {
      args.push_back("--tls");
      args.push_back(tls_ca);
    }
    child_ = base::testkit::ChildProcess::Start("/usr/bin/python3", args);
    // Opening the write end waits for the peer to open the read end.
    if (child_) fd_ = ::open(fifo_.c_str(), O_WRONLY);
    ready_ = child_ != nullptr && NextEvent("ready").has_value();
  }
  ~MqttPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ready() const { return ready_; }

  void Publish(const std::string& topic, const std::string& payload, bool retain = false) {
    Json::Value cmd(Json::objectValue);
    cmd["topic"] = topic;
    cmd["payload"] = payload;
    cmd["retain"] = retain;
    Send(cmd);
    (void)NextEvent("sent");
  }
  bool Subscribe(const std::string& topic) {
    Json::Value cmd(Json::objectValue);
    cmd["subscribe"] = topic;
    Send(cmd);
    return NextEvent("subscribed").has_value();
  }
  // The next received message on topic (earlier ones kept for later calls).
  std::optional<Message> NextOn(const std::string& topic, std::chrono::milliseconds bound = kWaitBound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        if (it->topic == topic) {
          Message m = *it;
          messages_.erase(it);
          return m;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadOne(left)) return std::nullopt;
    }
  }
  // The messages received and not yet taken.
  std::vector<Message> Held() const { return messages_; }

 private:
  void Send(const Json::Value& cmd) {
    std::string line = Json::FastWriter().write(cmd);
    (void)!::write(fd_, line.data(), line.size());
  }
  // Reads one line; a message is held, another event is queued for NextEvent.
  bool ReadOne(std::chrono::milliseconds bound) {
    auto line = child_->ReadStdoutLine(bound);
    if (!line) return false;
    Json::Value v;
    Json::Reader reader;
    if (!reader.parse(*line, v)) return true;
    if (v["event"].asString() == "message") {
      messages_.push_back({v["topic"].asString(), v["payload"].asString(), v["retain"].asBool()});
    } else {
      events_.push_back(v["event"].asString());
    }
    return true;
  }
  std::optional<std::string> NextEvent(const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + kWaitBound;
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (*it == name) {
          events_.erase(it);
          return name;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadOne(left)) return std::nullopt;
    }
  }

  base::testkit::TempDir dir_{"mqtt-peer"};
  std::string fifo_;
  int fd_ = -1;
  std::unique_ptr<base::testkit::ChildProcess> child_;
  std::vector<Message> messages_;
  std::vector<std::string> events_;
  bool ready_ = false;
};

// The python3 broker on a raw socket (testdata/fake_broker.py) in one of its modes.
class FakeBroker {
 public:
  explicit FakeBroker(const std::string& mode) {
    child_ = base::testkit::ChildProcess::Start(
        "/usr/bin/python3", {std::string(TESSIVA_SOURCE_DIR) + "/legacy/mqtt/testdata/fake_broker.py", mode});
    if (!child_) return;
    auto line = child_->ReadStdoutLine(kWaitBound);
    if (line && line->starts_with("PORT ")) port_ = static_cast<uint16_t>(std::stoi(line->substr(5)));
  }
  uint16_t port() const { return port_; }
  // Waits until the line has come count times (from the start of the broker's output).
  bool WaitLine(const std::string& line, size_t count = 1, std::chrono::milliseconds bound = kWaitBound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      size_t n = 0;
      for (const auto& l : lines_) n += l == line ? 1 : 0;
      if (n >= count) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto next = child_->ReadStdoutLine(left);
      if (!next) return false;
      lines_.push_back(*next);
    }
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::unique_ptr<base::testkit::ChildProcess> child_;
  uint16_t port_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace legacy::mqtt::testing
