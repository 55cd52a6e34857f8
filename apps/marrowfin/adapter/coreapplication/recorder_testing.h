// Test fixtures of the recorder: the real tessicore on a fixture desktop reached through a
// bridge that can be told to refuse one operation, a service on it with a fake clock, the
// recorder routes served in process, and a way to make the recording store refuse writes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "tessicore/testkit/child_process.h"
#include "tessicore/testkit/desktop_control.h"

namespace apps::marrowfin::adapter::coreapplication::testing {

inline const std::string kRecorderDesktop =
    std::string(TESSIVA_SOURCE_DIR) +
    "/apps/marrowfin/adapter/coreapplication/testdata/recorder_desktop.json";

// The native core's bridge over loopback HTTP, as the adapter sends it; refuseNext makes
// the next call of one operation fail without reaching the core.
class CoreBridge final : public apps::marrowfin::domain::localcapability::NativeBridgeTransport {
 public:
  CoreBridge(std::string base_url, std::string token)
      : base_url_(std::move(base_url)), token_(std::move(token)) {}
  base::Status ValidateConfiguration() override { return base::Ok(); }
  base::Status Call(const base::Context& ctx, std::string_view operation, const base::json::Object& input,
                    std::optional<base::json::Value>* output) override {
    {
      std::lock_guard lock(mu_);
      if (auto it = refusals_.find(std::string(operation)); it != refusals_.end()) {
        const std::string code = it->second;
        refusals_.erase(it);
        return base::Fail(code);
      }
      ++calls_[std::string(operation)];
    }
    base::json::Object in = input;
    in.Set("operation", std::string(operation));
    in.Set("bridge_token", token_);
    const base::json::Object envelope{{"skill_name", "software_robot_uia_bridge"}, {"input", std::move(in)}};
    base::http::ClientRequest rq{.method = "POST", .url = base_url_ + "/orvanta/v1/skills/invoke"};
    rq.headers.Set("Content-Type", "application/json");
    rq.body = base::json::Write(envelope).value_or("{}");
    auto rs = client_.Do(ctx, rq);
    if (!rs) return base::Fail("software_robot_native_bridge_unreachable:" + rs.error().text());
    auto reply = base::json::Read(rs->body);
    if (!reply || !reply->IsObject())
      return base::Fail(std::string_view("software_robot_native_bridge_response_invalid"));
    const auto& r = reply->AsObject();
    const std::string* status = r.FindString("status");
    if (status && *status == "success") {
      if (output) {
        if (const auto* out = r.Find("output")) *output = *out;
      }
      return base::Ok();
    }
    const std::string* message = r.FindString("message");
    return base::Fail(message ? *message : std::string("software_robot_native_bridge_failed"));
  }
  void refuseNext(std::string operation, std::string code) {
    std::lock_guard lock(mu_);
    refusals_[std::move(operation)] = std::move(code);
  }
  int calls(const std::string& operation) {
    std::lock_guard lock(mu_);
    return calls_[operation];
  }

 private:
  std::string base_url_, token_;
  base::http::Client client_{base::http::ClientOptions{.timeout = std::chrono::seconds(30)}};
  std::mutex mu_;
  std::map<std::string, std::string> refusals_;
  std::map<std::string, int> calls_;
};

// tessicore serving a fixture desktop, with its control socket for the user's actions.
struct FixtureCore {
  base::testkit::TempDir dir{"recorder-core"};
  std::string control;
  std::unique_ptr<tessicore::testkit::ChildProcess> child;
  tessicore::testkit::BootReport boot;

  explicit FixtureCore(const std::string& fixture = kRecorderDesktop) {
    control = (dir.path() / "control.sock").string();
    child = tessicore::testkit::ChildProcess::Start(
        std::string(TESSIVA_BIN_DIR) + "/tessicore",
        {"--http-listen", "--desktop-fixture=" + fixture, "--desktop-control=" + control, "--serve"},
        {"TESSI_NATIVE_CORE_TOKEN=core-tok"});
    if (child) boot = tessicore::testkit::ReadBootReport(*child);
  }
  bool ok() const { return child && boot.ok; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(boot.http_port); }
  // One user action on the desktop ({"cmd":"click","element":"save"} and the like).
  std::string act(const std::string& line) const { return tessicore::testkit::DesktopControl(control, line); }
};

// A recorder service in process on a fixture core; the identity can change between calls.
struct RecorderRig {
  FixtureCore core;
  std::shared_ptr<CoreBridge> bridge;
  std::unique_ptr<ServiceRig> rig;
  std::mutex mu;
  Config identity;

  explicit RecorderRig(const std::string& fixture = kRecorderDesktop) : core(fixture) {
    bridge = std::make_shared<CoreBridge>(core.baseURL(), "core-tok");
    HostResources host;
    host.Native = bridge;
    host.CurrentConfig = [this] {
      std::lock_guard lock(mu);
      return identity;
    };
    rig = std::make_unique<ServiceRig>(std::move(host));
    identity = rig->cfg;
  }
  Service& svc() { return *rig->svc; }
  void setUser(std::string user) {
    std::lock_guard lock(mu);
    identity.UserID = std::move(user);
  }
  void setRuntimeDir(std::string dir) {
    std::lock_guard lock(mu);
    identity.RuntimeDir = std::move(dir);
  }
  void setBrowser(std::string browser) {
    std::lock_guard lock(mu);
    identity.SoftwareRobotBrowser = std::move(browser);
  }

  struct Answer {
    int status = 0;
    base::json::Object body;
    std::string text;
  };
  Answer serve(const std::string& method, const std::string& target, const std::string& body = "",
               bool token = true) {
    base::http::Request rq;
    rq.method = method;
    rq.target = target;
    const auto q = target.find('?');
    rq.path = target.substr(0, q);
    rq.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
    rq.body = body;
    if (token) rq.headers.Set("X-Desktop-Token", "tok");
    base::http::Response rs;
    svc().ServeHTTP(rs, rq);
    return {rs.status, ObjectOf(rs.body), rs.body};
  }
  Answer post(const std::string& path, const base::json::Object& body) {
    return serve("POST", path, base::json::Write(body).value_or(""));
  }
  std::filesystem::path sessionDir(const std::string& id) const {
    return std::filesystem::path(rig->cfg.RuntimeDir) / "data" / "software_robot_recordings" / id;
  }
};

// Code and msg of an envelope.
inline std::pair<int64_t, std::string> CodeOf(const base::json::Object& envelope) {
  const auto* code = envelope.FindNumber("code");
  const auto* msg = envelope.FindString("msg");
  return {code ? code->AsInt64().value_or(-1) : -1, msg ? *msg : std::string()};
}

inline const base::json::Object& DataOf(const base::json::Object& envelope) {
  static const base::json::Object empty;
  const auto* data = envelope.FindObject("data");
  return data ? *data : empty;
}

// While alive, the store cannot rewrite the session file: its temporary name is a folder
// (root may write anywhere, so permissions would not stop it).
class StoreRefusal {
 public:
  explicit StoreRefusal(std::filesystem::path session_dir)
      : path_(std::move(session_dir) / "session.json.tmp") {
    std::filesystem::create_directories(path_ / "held");
  }
  ~StoreRefusal() { lift(); }
  void lift() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace apps::marrowfin::adapter::coreapplication::testing
