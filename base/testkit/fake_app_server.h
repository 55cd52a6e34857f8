// A scripted Codex app-server for tests: one engine that answers JSON-RPC over JSON
// lines from a JSON script, with front ends for standard input/output (the program
// fake_app_server), a child process over real pipes, and FakeCloud's codex-rpc route.
// The script format is described in README.md beside this file.
//   auto server = base::testkit::FakeAppServer::FromScript(R"({"methods":{...}})");
//   base::testkit::PipedChild child = base::testkit::StartFakeAppServer(dir, script, log);
//   ... run the client over child.stdout_fd / child.stdin_fd ...
//   auto log = base::testkit::FakeAppServerLog::Read(dir.File("log.jsonl"));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"

namespace base::testkit {

class FakeCloud;

// Environment variables of the program fake_app_server: named like the Codex program's
// own settings (CODEX_*), the only ones of the adapter's that reach its Codex child.
inline constexpr std::string_view kFakeAppServerScriptEnv = "CODEX_FAKE_APP_SERVER_SCRIPT";
inline constexpr std::string_view kFakeAppServerLogEnv = "CODEX_FAKE_APP_SERVER_LOG";
// The cloud route the FakeCloud front end answers.
inline constexpr std::string_view kCloudCodexRpcPath = "/api/v1/lunari-software-robot/codex-rpc";

// The byte transport one connection of the engine runs over.
class FakeLineIO {
 public:
  virtual ~FakeLineIO() = default;
  // The next line without its line feed; nothing once the input has ended.
  virtual std::optional<std::string> ReadLine() = 0;
  // One write of exactly these bytes; false when the peer is gone.
  virtual bool WriteRaw(std::string_view bytes) = 0;
  // Ends the output (the peer then reads its end of stream).
  virtual void CloseOutput() = 0;
  // Ends the connection as a failing program would: standard error text, then the
  // status. Front ends without a process close the output instead.
  virtual void Exit(int status, std::string_view stderr_text) = 0;
};

class FakeAppServer {
 public:
  // Fails with "fake_app_server_script_invalid:<why>".
  [[nodiscard]] static Result<std::unique_ptr<FakeAppServer>> FromScript(std::string_view json);
  ~FakeAppServer();

  // Appends one JSON line per event to this file: {"kind":"start",...} and
  // {"kind":"received","line":raw} for every line read.
  void SetLog(std::string path);
  void LogStart(const std::vector<std::string>& argv, const std::string& cwd,
                const std::vector<std::string>& env);

  // Serves one connection until its input ends or a step closes it.
  void Serve(FakeLineIO& io);

  // One JSON-RPC 2.0 body posted to the cloud route: the response body. turn/start is
  // answered once its steps ran, with "turn", "structuredOutput" and "usage".
  std::string AnswerCloud(std::string_view body);

  struct Impl;

 private:
  explicit FakeAppServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string log_path_;
};

// Answers POSTs to kCloudCodexRpcPath on `cloud` from `server` (kept alive by the matcher).
void ServeCloudCodexRpc(FakeCloud& cloud, std::shared_ptr<FakeAppServer> server);

// What a fake_app_server run wrote into its log.
struct FakeAppServerLog {
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<std::string> env;
  // Every line received, raw, in order.
  std::vector<std::string> received;

  static FakeAppServerLog Read(const std::string& path);
  // Received lines that decode as objects with this "method".
  std::vector<base::json::Object> Requests(std::string_view method) const;
};

// Waits until the log holds a received line containing `needle` (n times); false after
// the time-out.
bool WaitForLogged(const std::string& log_path, std::string_view needle, std::size_t n = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A child whose standard input and output are pipes held by the test.
class PipedChild {
 public:
  // Aborts the test binary when the program cannot start.
  PipedChild(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const std::string& dir = {});
  ~PipedChild();  // kills the group and reaps
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  pid_t pid() const { return pid_; }
  // Closes the child's standard input (idempotent).
  void CloseStdin();
  void Kill();
  // Exit status, or 128 + signal. Call once.
  int Wait();
  // Captured standard error (when it went to a file).
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1, stdout_fd_ = -1;
  std::string stderr_path_;
  bool reaped_ = false;
  std::mutex mu_;  // guards stdin_fd_ closing
};

// The fake_app_server program beside the test binaries.
std::string FakeAppServerProgram();
// Writes the script into dir and starts fake_app_server with "app-server --stdio",
// its script and log variables set; the log goes to log_path.
std::unique_ptr<PipedChild> StartFakeAppServer(const std::string& dir, std::string_view script,
                                               const std::string& log_path,
                                               const std::vector<std::string>& extra_env = {});

}  // namespace base::testkit
