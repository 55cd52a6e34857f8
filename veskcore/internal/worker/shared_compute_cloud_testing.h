// The python3 shared-compute cloud of testdata/shared_compute_cloud.py as the tests start
// it: its address, the key it signs dispatches with, its routes and the log of what it
// was sent.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/testkit/child_process.h"

namespace veskcore::worker {

class SharedComputeCloud {
 public:
  // script: the path of shared_compute_cloud.py; url stays empty when it does not start.
  SharedComputeCloud(const std::string& script, std::chrono::seconds wait) {
    proc = base::testkit::ChildProcess::Start("/usr/bin/python3", {script});
    if (!proc) return;
    auto line = proc->ReadStdoutLine(wait);
    if (!line || !line->starts_with("listening ")) return;
    auto rest = line->substr(10);
    url = "http://127.0.0.1:" + rest.substr(0, rest.find(' '));
    signing_key = rest.substr(rest.find(' ') + 1);
  }
  base::Result<base::http::ClientResponse> Call(const std::string& method, const std::string& path,
                                                const std::string& body = "") const {
    static const base::http::Client client({.timeout = std::chrono::seconds(60)});
    base::http::ClientRequest rq{.method = method, .url = url + path, .body = body};
    if (!body.empty()) rq.headers.Add("Content-Type", "application/json");
    return client.Do(base::Context::Background(), rq);
  }
  base::json::Array Log() const {
    auto rs = Call("GET", "/test/log");
    auto v = rs ? base::json::Read(rs->body) : base::Result<base::json::Value>(base::json::Value());
    return v && v->IsArray() ? v->AsArray() : base::json::Array{};
  }
  // The logged requests whose path starts with path.
  std::vector<base::json::Object> LogOf(const std::string& path) const {
    std::vector<base::json::Object> out;
    for (const auto& e : Log()) {
      const auto* p = e.AsObject().FindString("path");
      if (p && p->starts_with(path)) out.push_back(e.AsObject());
    }
    return out;
  }

  std::unique_ptr<base::testkit::ChildProcess> proc;
  std::string url, signing_key;
};

}  // namespace veskcore::worker
