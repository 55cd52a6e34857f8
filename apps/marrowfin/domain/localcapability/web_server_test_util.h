// The tests' business system served on a loopback port, never cached: the device ledger
// ("/" and "/console.html") is the web automation tests' own page, the login pages are
// those of testdata/web.
//   auto server = testing::ServeTestPages();   // nullptr when the port cannot be had
//   std::string origin = "http://" + server->address();
#pragma once

#include <memory>
#include <string>

#include "base/file.h"
#include "base/http/server.h"

namespace apps::marrowfin::domain::localcapability::testing {

inline std::unique_ptr<base::http::Server> ServeTestPages() {
  auto server = std::make_unique<base::http::Server>([](base::http::Request& rq, base::http::Response& rs) {
    const std::string name = rq.path == "/" ? "/console.html" : rq.path;
    const std::string dir = name == "/console.html" ? std::string(TESSIVA_SOURCE_DIR) +
                                                          "/apps/marrowfin/domain/webautomation/testdata/app"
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

}  // namespace apps::marrowfin::domain::localcapability::testing
