// The local capability browser tests' set-up: their business system served on loopback
// and a robot runtime driving real headless chromium against it.
//   class MyTest : public testing::BrowserTest {
//     void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartBrowser({}, dir.string())); }
//   };   // origin_ is the pages' origin, runtime_ the runtime
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "apps/marrowfin/domain/localcapability/native_runtime.h"
#include "apps/marrowfin/domain/localcapability/web_runtime.h"
#include "base/file.h"
#include "base/http/server.h"

namespace apps::marrowfin::domain::localcapability::testing {

inline const std::string kHeadlessBrowser = std::string(TESSIVA_TESTDATA_DIR) + "/chromium-headless.sh";

// The business system on a loopback port, never cached: the device ledger ("/" and
// "/console.html") is the web automation tests' own page, the other pages are those of
// testdata/web; "/hang" calls on_hang (on the server's thread) before it answers.
// nullptr when the port cannot be had.
inline std::unique_ptr<base::http::Server> ServeTestPages(std::function<void()> on_hang = {}) {
  auto server =
      std::make_unique<base::http::Server>([on_hang](base::http::Request& rq, base::http::Response& rs) {
        if (rq.path == "/hang") {
          if (on_hang) on_hang();
          rs.body = "answered";
          return;
        }
        const std::string name = rq.path == "/" ? "/console.html" : rq.path;
        const std::string dir =
            name == "/console.html"
                ? std::string(TESSIVA_SOURCE_DIR) + "/apps/marrowfin/domain/webautomation/testdata/app"
                : std::string(TESSIVA_TESTDATA_DIR) + "/web";
        if (name.find("..") != std::string::npos) {
          rs.status = 404;
          return;
        }
        auto body = base::ReadFile(dir + name);
        if (!body) {
          rs.status = 404;
          return;
        }
        rs.headers.Add("Content-Type", "text/html; charset=utf-8");
        rs.headers.Add("Cache-Control", "no-store");
        rs.body = std::move(*body);
      });
  if (!server->Listen("127.0.0.1:0")) return nullptr;
  return server;
}

// The pooled browser of the origin is closed when the test ends.
class BrowserTest : public ::testing::Test {
 protected:
  // Serves the pages and makes runtime_ from options, its browsers kept under web_dir.
  void StartBrowser(NativeRuntimeOptions options, const std::string& web_dir,
                    std::function<void()> on_hang = {}) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium"))
        << "headless chromium (Debian package chromium) is required";
    server_ = ServeTestPages(std::move(on_hang));
    ASSERT_TRUE(server_) << "no loopback port for the test pages";
    origin_ = "http://" + server_->address();
    runtime_ = std::make_unique<NativeSoftwareRobotRuntime>(std::move(options));
    runtime_->ConfigureWeb(kHeadlessBrowser, web_dir);
  }
  void TearDown() override {
    if (auto s = runtime_ ? runtime_->pooledSession(normalizeOriginKey(origin_)) : nullptr) (void)s->Close();
    runtime_.reset();
    server_.reset();
  }

  std::unique_ptr<base::http::Server> server_;
  std::string origin_;
  std::unique_ptr<NativeSoftwareRobotRuntime> runtime_;
};

}  // namespace apps::marrowfin::domain::localcapability::testing
