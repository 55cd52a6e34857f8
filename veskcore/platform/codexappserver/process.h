// The Codex command-line program started as a child in app-server mode, with the client
// running over its standard input and output. The child has a process group of its own;
// closing the process (or the client, whose closer it is) kills the whole group.
//   auto started = codexappserver::StartProcess(ctx, {.Executable = "/opt/codex/codex",
//                                                     .WorkingDirectory = "/work/p"}, nullptr);
//   if (!started) return started.error();
//   auto& client = started->client;   // Initialize, StartThread, RunTurn ...
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "veskcore/platform/codexappserver/client.h"

namespace veskcore::codexappserver {

inline constexpr std::string_view kManagedPathRequired = "codex_app_server_managed_path_required";
inline constexpr std::string_view kExecutableNotReady = "codex_app_server_executable_not_ready";
inline constexpr std::string_view kWorkingDirectoryFailed = "codex_app_server_working_directory_failed";
inline constexpr std::string_view kProxyInvalid = "codex_app_server_proxy_invalid";
inline constexpr std::string_view kHomeMustBeAbsolute = "codex_app_server_home_must_be_absolute";
inline constexpr std::string_view kStartFailed = "codex_app_server_start_failed";
inline constexpr std::string_view kProcessExit = "codex_app_server_exit";

// The part of the child's standard error that is kept, and the part that is reported.
inline constexpr std::size_t kStderrKeptBytes = 64 * 1024;
inline constexpr std::size_t kStderrReportedBytes = 2048;

struct ProcessConfig {
  // Absolute; a ".cmd" wrapper runs through the interpreter named by COMSPEC.
  std::string Executable;
  // Absolute; created (0700) when missing.
  std::string WorkingDirectory;
  // Absolute or empty; replaces an inherited CODEX_HOME.
  std::string CodexHome;
  // An http(s) proxy URL or empty.
  std::string HTTPProxy;
};

// The child's standard error: Write always succeeds and keeps the last kStderrKeptBytes;
// String is the trimmed text cut to its last kStderrReportedBytes.
class lockedBuffer {
 public:
  void Write(std::string_view bytes);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string b_;
};

class ProcessPipes;
struct StartedProcess;

// A started child. Close stops it once: it ends the pipes, kills the group and reaps the
// child, reporting an exit that was not that kill; later calls return no error.
class Process : public StreamCloser {
 public:
  ~Process() override;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] base::Status Close() override;
  pid_t pid() const { return pid_; }
  // The reported text of the child's standard error so far.
  std::string StderrText() const { return stderr_.String(); }

  struct Token;
  Process(const Token&, pid_t pid, std::shared_ptr<ProcessPipes> pipes, int stderr_fd);

 private:
  void ReadStderr();
  void KillGroup();

  pid_t pid_;
  std::shared_ptr<ProcessPipes> pipes_;
  int stderr_fd_;
  lockedBuffer stderr_;
  std::thread stderr_reader_;
  std::once_flag once_;
  int stderr_wake_[2] = {-1, -1};
  base::Context::Registration on_done_;
  std::mutex reap_mu_;
  bool reaped_ = false;

  friend base::Result<StartedProcess> StartProcess(const base::Context&, const ProcessConfig&, ToolHandler);
};

struct StartedProcess {
  std::shared_ptr<Process> process;
  std::unique_ptr<Client> client;
};

// Validates the configuration, prepares the directory and environment and starts the
// child; ctx bounds the child's whole life.
[[nodiscard]] base::Result<StartedProcess> StartProcess(const base::Context& ctx, const ProcessConfig& config,
                                                        ToolHandler handler);

// The child's environment: the inherited entries that its allow-list names (the base set,
// the Codex program's own CODEX_* and OPENAI_* settings, its log settings and the trust
// stores of the network settings), never an inherited proxy variable (any case) or a
// secret; then the proxy settings when proxy_url is given. StartProcess adds CODEX_HOME.
[[nodiscard]] base::Result<std::vector<std::string>> processEnvironment(std::vector<std::string> inherited,
                                                                        std::string_view proxy_url);

}  // namespace veskcore::codexappserver
