// Test support: the real runtime program (VeskCoreLegacyXMBS --stay) in a working
// directory of its own, its shell socket on a free loopback port, driven by the python3
// shell client, with its device cloud on a fake the test starts. A test fixture derives,
// points the settings at its cloud and starts the runtime:
//   void SetUp() override {
//     ASSERT_NO_FATAL_FAILURE(WriteDefaultSettings());
//     ASSERT_NO_FATAL_FAILURE(EditSettings({{"Serverport=80\n", "Serverport=" + port + "\n"}}));
//     ASSERT_NO_FATAL_FAILURE(StartRuntime());
//   }
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "base/testkit/free_port.h"
#include "base/testkit/temp_dir.h"
#include "legacy/startup/runtime_environment_testing.h"

namespace legacy::cloudhttp::testing {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RuntimeProcessTest : public ::testing::Test {
 protected:
  // `dir_prefix` names the working directory, `access_key` is the runtime's
  // TESSI_LEGACY_ACCESS_KEY and `client_limit` bounds one run of the shell client.
  RuntimeProcessTest(std::string_view dir_prefix, std::string access_key, std::chrono::seconds client_limit)
      : dir_(dir_prefix), access_key_(std::move(access_key)), client_limit_(client_limit) {}

  void TearDown() override {
    StopRuntime();
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
  }

  // A first short run, which writes the default settings under data/.
  void WriteDefaultSettings() {
    auto r = base::RunProcess(
        Options({}), base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30)));
    ASSERT_TRUE(r.has_value());
  }
  // Replaces each text in data/Hostserver.ini; each must be there.
  void EditSettings(std::initializer_list<std::pair<std::string, std::string>> edits) {
    const auto ini = dir_.path() / "data" / "Hostserver.ini";
    std::string text = ReadFile(ini);
    for (const auto& [from, to] : edits) {
      ASSERT_NE(text.find(from), std::string::npos) << text;
      text.replace(text.find(from), from.size(), to);
    }
    std::ofstream(ini, std::ios::trunc) << text;
  }
  // Starts the runtime with --stay, its shell socket on a free port and its output in
  // stdout.txt, and waits until the socket listens.
  void StartRuntime() {
    port_ = base::testkit::FreePort();
    ASSERT_NE(port_, 0);
    base::ProcessOptions o = Options({"--stay"});
    out_ = std::fopen(dir_.File("stdout.txt").c_str(), "w");
    o.stdout_fd = ::fileno(out_);
    o.stderr_fd = ::fileno(out_);
    auto p = base::Process::Start(o);
    ASSERT_TRUE(p.has_value());
    runtime_.emplace(std::move(*p));
    ASSERT_TRUE(WaitForLog("socketclient.log", "listening on", std::chrono::seconds(60)))
        << Log("socketclient.log");
  }
  // Ends the runtime (SIGTERM to its group), so that every log is complete.
  void StopRuntime() {
    if (!runtime_) return;
    runtime_->SignalGroup(SIGTERM);
    (void)runtime_->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
    runtime_.reset();
  }

  base::ProcessOptions Options(std::vector<std::string> args) {
    base::ProcessOptions o;
    o.program = std::string(TESSIVA_BIN_DIR) + "/VeskCoreLegacyXMBS";
    o.args = std::move(args);
    o.env = base::EnvironmentWith(startup::testing::RuntimeEnvironment("127.0.0.1:" + std::to_string(port_)),
                                  "TESSI_LEGACY_ACCESS_KEY", access_key_);
    o.dir = dir_.path().string();
    return o;
  }
  std::string Log(const char* name) { return ReadFile(dir_.path() / "log" / name); }
  bool WaitForLog(const char* name, const std::string& text, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Log(name).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling a file, bounded above
    }
    return false;
  }
  // One run of the shell client with the script (see legacy/shell/testdata/shell_client.py).
  base::ProcessResult RunClient(const std::string& script) {
    const std::string path = dir_.File("script.json");
    std::ofstream(path, std::ios::trunc) << script;
    base::ProcessOptions o;
    o.program = "/usr/bin/python3";
    o.args = {std::string(TESSIVA_SOURCE_DIR) + "/legacy/shell/testdata/shell_client.py", "127.0.0.1",
              std::to_string(port_), path};
    auto r = base::RunProcess(o, base::Context::WithTimeout(base::Context::Background(), client_limit_));
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? *r : base::ProcessResult{};
  }
  // Checks that no file under log/ holds any of the secrets; the number of files read.
  size_t ExpectNoSecretInLogs(std::initializer_list<const char*> secrets) {
    size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path() / "log")) {
      if (!e.is_regular_file()) continue;
      ++files;
      SCOPED_TRACE(e.path().string());
      const std::string text = ReadFile(e.path());
      for (const char* secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    return files;
  }

  base::testkit::TempDir dir_;
  uint16_t port_ = 0;
  std::FILE* out_ = nullptr;
  std::optional<base::Process> runtime_;

 private:
  std::string access_key_;
  std::chrono::seconds client_limit_;
};

}  // namespace legacy::cloudhttp::testing
