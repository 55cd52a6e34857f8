// Test support only: one request through a Server's handler in this process, with no
// listener in between.
//   auto rs = veskcore::adapter::testing::PostInProcess(*server, "/orvanta/v1/x", "{}");
#pragma once

#include <string>

#include "base/http/server.h"
#include "veskcore/internal/adapter/core/server.h"

namespace veskcore::adapter::testing {

inline base::http::Response PostInProcess(Server& s, std::string path, std::string body) {
  base::http::Request rq;
  rq.method = "POST";
  rq.path = rq.raw_path = rq.target = path;
  rq.body = std::move(body);
  base::http::Response rs;
  s.Handler()(rq, rs);
  return rs;
}

}  // namespace veskcore::adapter::testing
