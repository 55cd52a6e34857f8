// The python3 fake device cloud (testdata/fake_cloud.py) as a test peer: started on a
// free loopback port with a script of answers, every request recorded byte for byte.
//   PyCloud cloud(R"({"paths":{"/brivex/getServerConn":{"status":200,"body":{"code":100000}}}})");
//   SendHttpPost(nullptr, "127.0.0.1", cloud.port(), "/brivex/getServerConn", ...);
//   cloud.Requests()[0].raw   // "POST /brivex/getServerConn HTTP/1.1\r\n..."
#pragma once

#include <json/reader.h>
#include <json/value.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/testkit/temp_dir.h"

namespace legacy::cloudhttp::testing {

class PyCloud {
 public:
  struct Request {
    std::string path, raw;
  };

  explicit PyCloud(const std::string& script) {
    SetScript(script);
    if (!script_error_.empty()) return;
    base::ProcessOptions o;
    o.program = "/usr/bin/python3";
    o.args = {std::string(TESSIVA_SOURCE_DIR) + "/legacy/cloudhttp/testdata/fake_cloud.py",
              dir_.File("script.json"), dir_.File("port"), dir_.File("requests.jsonl")};
    // The server's own errors (a traceback per failed request) go to a file for the test.
    errors_ = std::fopen(dir_.File("errors.txt").c_str(), "w");
    if (errors_ != nullptr) o.stderr_fd = ::fileno(errors_);
    auto p = base::Process::Start(o);
    if (!p.has_value()) return;
    process_.emplace(std::move(*p));
    // The port file appears (renamed into place) once the server listens.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (port_ == 0 && std::chrono::steady_clock::now() < until) {
      std::ifstream in(dir_.File("port"));
      if (!(in >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~PyCloud() {
    if (process_) {
      process_->SignalGroup(SIGKILL);
      (void)process_->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10)));
    }
    if (errors_ != nullptr) std::fclose(errors_);
  }
  PyCloud(const PyCloud&) = delete;
  PyCloud& operator=(const PyCloud&) = delete;

  // 0 when python3 or the server did not start.
  int port() const { return port_; }
  const std::string& script_error() const { return script_error_; }
  // What the server wrote on its standard error (its failed requests' tracebacks).
  std::string Errors() const {
    std::ifstream in(dir_.File("errors.txt"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Read again by the server for every request; a script that is not one JSON object
  // leaves the cloud without a port.
  void SetScript(const std::string& script) {
    Json::Value v;
    Json::CharReaderBuilder strict;
    strict["failIfExtra"] = true;
    std::string errors;
    std::istringstream in(script);
    if (!Json::parseFromStream(strict, in, &v, &errors) || !v.isObject()) {
      script_error_ = "fake cloud script is not a JSON object: " + script;
      return;
    }
    const std::string tmp = dir_.File("script.json.tmp");
    std::ofstream(tmp, std::ios::trunc) << script;
    std::filesystem::rename(tmp, dir_.File("script.json"));
  }
  std::vector<Request> Requests() const {
    std::vector<Request> out;
    std::ifstream in(dir_.File("requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
      Json::Value v;
      if (!Json::Reader().parse(line, v) || !v.isObject()) continue;
      // The recorder writes the bytes as latin-1 text: back to one byte per code point.
      std::string raw;
      const std::string utf8 = v["raw"].asString();
      for (size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80 || i + 1 >= utf8.size()) {
          raw += static_cast<char>(c);
        } else {
          raw += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
          ++i;
        }
      }
      out.push_back({v["path"].asString(), raw});
    }
    return out;
  }
  size_t Count(const std::string& path) const {
    size_t n = 0;
    for (const Request& r : Requests()) n += r.path == path;
    return n;
  }
  bool WaitForCount(const std::string& path, size_t n, std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Count(path) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a file, bounded above
    }
    return true;
  }

 private:
  base::testkit::TempDir dir_{"py_cloud"};
  std::optional<base::Process> process_;
  int port_ = 0;
  std::string script_error_;
  std::FILE* errors_ = nullptr;
};

}  // namespace legacy::cloudhttp::testing
