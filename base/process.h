// Child processes started from an argument vector (never a shell), with an explicit
// environment, working directory, stdin bytes and captured stdout/stderr, in a process
// group of their own so that killing the child kills everything it started.
//   base::ProcessOptions o{.program = "python", .args = {"runner.py"}};
//   o.env = base::AllowedEnvironment({.prefixes = {"PYTHON"}});  // base set + PYTHON*
//   auto r = base::RunProcess(o, ctx);   // r->exit_code, r->stdout_data, r->ended_by
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

// Which part of an over-long stream is kept.
enum class KeepPart { kTail, kHead };

struct CaptureOptions {
  std::size_t max_bytes = 0;  // 0: keep everything
  KeepPart keep = KeepPart::kTail;
};

struct ProcessOptions {
  // A path, or a name looked up on this process's PATH when it has no '/'.
  std::string program;
  // argv[1..]; argv[0] is the program as given.
  std::vector<std::string> args;
  // "NAME=value" entries; nullopt inherits this process's environment.
  std::optional<std::vector<std::string>> env;
  // Working directory; empty keeps this process's.
  std::string dir;
  // Written to the child's stdin, which is then closed; nullopt gives /dev/null.
  std::optional<std::string> stdin_data;
  // When >= 0 the child's stdin is this descriptor (the read end of a pipe the caller
  // writes, say) and stdin_data plays no part. The caller keeps and closes it.
  int stdin_fd = -1;
  CaptureOptions stdout_capture;
  CaptureOptions stderr_capture;
  // When >= 0 the stream goes to this descriptor instead of being captured (a log file,
  // say; both may name the same one). The caller keeps and closes it.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // When the context ends: SIGTERM to the group, SIGKILL after this grace.
  std::chrono::milliseconds kill_grace{2000};
};

struct ProcessResult {
  bool exited = false;  // ended by exit(); exit_code is valid
  int exit_code = -1;
  int signal = 0;  // terminating signal when !exited
  std::string stdout_data, stderr_data;
  std::size_t stdout_total = 0, stderr_total = 0;  // bytes the child wrote
  bool stdout_truncated = false, stderr_truncated = false;
  // Set when the context ended the run ("context canceled" / "context deadline exceeded").
  std::optional<Error> ended_by;

  bool Success() const { return exited && exit_code == 0 && !ended_by; }
  // "exit status 3" or "signal: killed".
  std::string Describe() const;
};

// Environment variables holding the adapter's own secrets.
inline constexpr std::string_view kAdapterSecretVariables[] = {
    "TESSI_DESKTOP_TOKEN", "TESSI_DESKTOP_INSTANCE_TOKEN", "TESSI_NATIVE_CORE_TOKEN",
    "TESSI_CODEX_APP_SERVER_TOKEN"};
// Every variable of the three programs that holds a secret: the adapter's, the native
// core's broker password, the legacy runtime's device-cloud key and the proxy token it
// hands its skills. AllowedEnvironment never passes one, whatever its list says.
inline constexpr std::string_view kSecretVariables[] = {
    "TESSI_DESKTOP_TOKEN",          "TESSI_DESKTOP_INSTANCE_TOKEN",    "TESSI_NATIVE_CORE_TOKEN",
    "TESSI_CODEX_APP_SERVER_TOKEN", "TESSI_NATIVE_CORE_MQTT_PASSWORD", "TESSI_LEGACY_ACCESS_KEY",
    "TESSI_SKILL_HTTP_PROXY_TOKEN"};

// What any program needs to run: the search path, the user's home and name, the locale
// (LANG, LANGUAGE, LC_*), the time zone, the temporary folders, the loader path, and
// their Windows counterparts.
inline constexpr std::string_view kBaseChildVariables[] = {
    "PATH",    "HOME",    "USER",        "LOGNAME",         "LANG",         "LANGUAGE",    "TZ",
    "TMPDIR",  "TEMP",    "TMP",         "LD_LIBRARY_PATH", "SystemRoot",   "WINDIR",      "SystemDrive",
    "COMSPEC", "PATHEXT", "USERPROFILE", "APPDATA",         "LOCALAPPDATA", "ProgramData", "ProgramFiles"};
inline constexpr std::string_view kBaseChildPrefixes[] = {"LC_"};
// The user's settings for reaching the network, for the children that do (git, the
// browser, Python skills, the Codex child, the legacy runtime's helpers): the proxy
// variables in both spellings, then the trust stores TLS clients read (OpenSSL's file and
// folder, curl's and Python requests' bundles). A proxy URL may hold the user's
// credentials for it, so a child that does not reach the network gets none of these.
inline constexpr std::string_view kNetworkVariables[] = {
    "http_proxy", "HTTP_PROXY", "https_proxy",   "HTTPS_PROXY",  "all_proxy",      "ALL_PROXY",
    "no_proxy",   "NO_PROXY",   "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"};

// The variables a child may see. A child's environment is built from such a list, never
// by removing names from the parent's: a variable nobody thought of does not reach it.
//   base::EnvironmentAllowList{.network = true, .names = {"DISPLAY"}, .prefixes = {"XDG_"}}
struct EnvironmentAllowList {
  // With kBaseChildVariables and kBaseChildPrefixes; false: only what is named here.
  bool base = true;
  // With kNetworkVariables: for a child that reaches the network.
  bool network = false;
  std::vector<std::string_view> names;     // exact, case-sensitive
  std::vector<std::string_view> prefixes;  // case-sensitive

  // True for a name the list lets through; never for a secret variable.
  bool Allows(std::string_view name) const;
};

inline constexpr std::string_view kProcessStartFailed = "process_start_failed";
inline constexpr std::string_view kExecutableNotFound = "executable_not_found";

// A started child; Wait() feeds stdin, collects the output and reaps it. Destroying an
// unwaited Process kills its group and reaps it.
class Process {
 public:
  // Fails with kProcessStartFailed (cause: the system error) or kExecutableNotFound.
  [[nodiscard]] static Result<Process> Start(const ProcessOptions& options);

  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // Runs until the child has exited and both output streams are closed. When ctx ends
  // first, the group gets SIGTERM, then SIGKILL after the grace, and ended_by says why.
  // Call once.
  [[nodiscard]] Result<ProcessResult> Wait(const Context& ctx);
  // Signals the whole group (no-op after Wait).
  void SignalGroup(int sig) const;

 private:
  Process() = default;
  void Close();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
  bool reaped_ = false;
  std::string stdin_data_;
  CaptureOptions out_cap_, err_cap_;
  std::chrono::milliseconds kill_grace_{2000};
};

// Start + Wait.
[[nodiscard]] Result<ProcessResult> RunProcess(const ProcessOptions& options, const Context& ctx);

// Writes all of data to fd (the write end of a pipe to a child), waiting while the pipe
// is full, until it is written, the write fails (the reader is gone: "broken pipe") or ctx
// ends (its error). fd is made non-blocking and left open; no SIGPIPE reaches the process.
[[nodiscard]] Status WriteAll(int fd, std::string_view data, const Context& ctx);

// This process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();
// env without the entries of the named variables (exact, case-sensitive names).
std::vector<std::string> EnvironmentWithout(std::vector<std::string> env,
                                            std::initializer_list<std::string_view> names);
// True for a name of kSecretVariables, compared without regard to case (as Windows does).
bool IsSecretVariable(std::string_view name);
// The entries of env that the list allows, in env's order (entries without "=" dropped).
std::vector<std::string> AllowedEnvironment(const std::vector<std::string>& env,
                                            const EnvironmentAllowList& list);
// The same over this process's environment.
std::vector<std::string> AllowedEnvironment(const EnvironmentAllowList& list);
// env with NAME set to value (replacing every earlier entry of NAME).
std::vector<std::string> EnvironmentWith(std::vector<std::string> env, std::string_view name,
                                         std::string_view value);
// The value of NAME in env, if present.
std::optional<std::string> EnvironmentValue(const std::vector<std::string>& env, std::string_view name);

// Finds an executable: a name containing '/' is checked as is, otherwise each entry of
// path_list (PATH of this process when nullopt) is tried. Fails with kExecutableNotFound.
[[nodiscard]] Result<std::string> LookPath(std::string_view name,
                                           std::optional<std::string_view> path_list = std::nullopt);

}  // namespace base
