// Test support: runs a program as a child (argument vector, no shell, its own process
// group) with its standard output and error on pipes, read line by line or whole.
//   auto child = base::testkit::ChildProcess::Start("/usr/bin/python3", {"peer.py"});
//   auto line = child->ReadStdoutLine(std::chrono::seconds(60));  // "port 40123"
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace base::testkit {

class ChildProcess {
 public:
  // Starts the program in its own process group; nothing when it cannot be spawned.
  // `extra_env` entries ("NAME=value") are added to (and override) this process's environment.
  static std::unique_ptr<ChildProcess> Start(const std::string& program, const std::vector<std::string>& args,
                                             const std::vector<std::string>& extra_env = {});

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // kills the group and reaps the child if it still runs

  // One line of standard output without its newline; nothing on end of file or time-out.
  std::optional<std::string> ReadStdoutLine(std::chrono::milliseconds timeout);
  // Everything written to the stream until it closes (or the time-out passes).
  std::string ReadAllStdout(std::chrono::milliseconds timeout);
  std::string ReadAllStderr(std::chrono::milliseconds timeout);
  // The exit code once the child ends by itself within the time-out; nothing otherwise.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Kill();
  // The child's process id, which is also its process group's (for /proc/<pid>/ figures).
  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  std::string ReadAll(int fd, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buffer_;
  bool reaped_ = false;
  int exit_code_ = -1;
};

}  // namespace base::testkit
