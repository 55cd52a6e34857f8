// The tests' business system: the pages of testdata/web served on a loopback port, never
// cached ("/" is the device ledger).
//   auto server = testing::ServeTestPages();   // nullptr when the port cannot be had
//   std::string origin = "http://" + server->address();
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/http/server.h"

namespace apps::marrowfin::domain::localcapability::testing {

inline std::unique_ptr<base::http::Server> ServeTestPages() {
  auto server = std::make_unique<base::http::Server>([](base::http::Request& rq, base::http::Response& rs) {
    const std::string name = rq.path == "/" ? "/console.html" : rq.path;
    std::ifstream in(std::string(TESSIVA_TESTDATA_DIR) + "/web" + name, std::ios::binary);
    if (name.find("..") != std::string::npos || !in) {
      rs.status = 404;
      return;
    }
    std::ostringstream body;
    body << in.rdbuf();
    rs.headers.Add("Content-Type", "text/html; charset=utf-8");
    rs.headers.Add("Cache-Control", "no-store");
    rs.body = body.str();
  });
  if (!server->Listen("127.0.0.1:0")) return nullptr;
  return server;
}

}  // namespace apps::marrowfin::domain::localcapability::testing
