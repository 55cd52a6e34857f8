/*
 * Runs the app-server as a child in its own process group and joins it to a client through
 * non-blocking pipes, while a thread keeps the tail of its standard error for the exit report.
 * StartProcess checks the settings, spawns, and gives the client the pipes as reader and writer
 * and the Process as closer. A pending read or write polls a wake pipe beside its own, which lets
 * Process::Close interrupt it before taking its lock. Close then kills the group, reaps the child
 * and turns its exit status into a result.
 */
#include "veskcore/platform/codexappserver/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/process.h"
#include "base/text.h"

namespace veskcore::codexappserver {

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Accepts http or https in any letter case, with a host and, after the authority, at most a single
// slash. For the authority u:p@proxy:3128 the last @ leaves proxy:3128 and the colon leaves proxy;
// a bare :3128 leaves an empty host and is refused. The port is not examined.
bool ValidProxyURL(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = Upper(url.substr(0, sep));
  if (scheme != "HTTP" && scheme != "HTTPS") return false;
  std::string_view rest = url.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return false;
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && rest.substr(slash) != "/") return false;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 host has colons of its own, so the brackets bound it: [::1]:8080 gives ::1.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return !host.empty();
}

// Blocks SIGPIPE on the calling thread for one write to a pipe whose reader may be gone,
// and takes a SIGPIPE that write raised, so a dead child is a write error.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // Remembered so that a SIGPIPE pending before this guard is left for its owner.
    sigpending(&pending_);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeGuard() {
    if (!sigismember(&pending_, SIGPIPE)) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      const timespec zero{0, 0};
      // The zero timeout makes this a poll that ends once no SIGPIPE is pending. The old mask must
      // come back only afterwards, or unblocking would deliver the signal, which by default ends
      // the process.
      while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pending_{}, old_{};
};

enum class Ready { kReady, kWoken, kError };

// Blocks without a time limit. A hang-up or error on fd also counts as kReady, so the caller's
// next read or write finds out what happened.
Ready WaitFor(int fd, short events, int wake_fd) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Ready::kError;
    }
    // Looked at first, so a stop wins even when fd is ready as well.
    if (p[1].revents != 0) return Ready::kWoken;
    if (p[0].revents != 0) return Ready::kReady;
  }
}

}  // namespace

// The child's standard input and output as the client's writer and reader. Close wakes
// a pending read or write; the descriptors are closed under their locks, so no call
// uses a descriptor after it is closed.
class ProcessPipes : public StreamReader, public StreamWriter {
 public:
  // Takes ownership of all four descriptors. The first two must be non-blocking, or a call would
  // wait in the kernel where the wake pipe cannot reach it.
  ProcessPipes(int stdin_fd, int stdout_fd, int wake_read, int wake_write)
      : stdin_fd_(stdin_fd), stdout_fd_(stdout_fd), wake_read_(wake_read), wake_write_(wake_write) {}
  ~ProcessPipes() override {
    CloseStdin();
    CloseStdout();
    ::close(wake_read_);
    ::close(wake_write_);
  }

  // Reads first and waits only on EAGAIN, so bytes already in the pipe are delivered even after a
  // wake, until CloseStdout. End of file, a closed descriptor and a wake all give kEndOfStream.
  // The lock is held while waiting, which is why Wake must precede CloseStdout.
  base::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    std::lock_guard lock(read_mu_);
    for (;;) {
      if (stdout_fd_ < 0) return base::Fail(std::string(kEndOfStream));
      const ssize_t n = ::read(stdout_fd_, buffer, size);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return base::Fail(std::string(kEndOfStream));
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::Fail(base::Error::FromErrno(errno));
      if (WaitFor(stdout_fd_, POLLIN, wake_read_) == Ready::kWoken)
        return base::Fail(std::string(kEndOfStream));
    }
  }

  // Holds the lock until all bytes are written, so the text of two callers cannot mix. If the pipe
  // takes 6 bytes of 10, the next round sends the other 4. A failure can follow a partial write.
  base::Status Write(std::string_view bytes) override {
    std::lock_guard lock(write_mu_);
    SigpipeGuard guard;
    while (!bytes.empty()) {
      if (stdin_fd_ < 0) return base::Fail(base::Error::FromErrno(EPIPE));
      const ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return base::Fail(base::Error::FromErrno(errno));
      if (WaitFor(stdin_fd_, POLLOUT, wake_read_) == Ready::kWoken)
        return base::Fail(base::Error::FromErrno(EPIPE));
    }
    return base::Ok();
  }

  // Wakes every pending and later read and write for good.
  void Wake() {
    // Nothing in this class reads the byte back, so wake_read_ stays readable for later polls.
    const char c = 1;
    (void)!::write(wake_write_, &c, 1);
  }
  void CloseStdin() {
    std::lock_guard lock(write_mu_);
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    // The -1 makes a second close do nothing and makes Write fail, where the old number could by
    // then name another file.
    stdin_fd_ = -1;
  }
  void CloseStdout() {
    std::lock_guard lock(read_mu_);
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
  int wake_fd() const { return wake_read_; }

 private:
  // One lock for each direction, so a read waiting for the child does not hold up writes.
  std::mutex read_mu_, write_mu_;
  int stdin_fd_, stdout_fd_;
  int wake_read_, wake_write_;
};

// Keeps the newest output, never more than twice kStderrKeptBytes after a call. With a limit of 10
// and 18 bytes held, adding 5 gives 23, which is over 20, so the oldest 13 go and 10 remain.
void lockedBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (bytes.size() >= kStderrKeptBytes) {
    b_.assign(bytes.substr(bytes.size() - kStderrKeptBytes));
    return;
  }
  b_.append(bytes);
  // Trims in large steps so that appending stays cheap.
  if (b_.size() > 2 * kStderrKeptBytes) b_.erase(0, b_.size() - kStderrKeptBytes);
}

std::string lockedBuffer::String() const {
  std::lock_guard lock(mu_);
  // Trimmed before the cut, so trailing blank lines do not use up the reported length.
  std::string text = base::TrimSpace(b_);
  if (text.size() > kStderrReportedBytes) text.erase(0, text.size() - kStderrReportedBytes);
  return text;
}

// An empty tag the constructor asks for, which StartProcess passes through make_shared.
struct Process::Token {};

Process::Process(const Token&, pid_t pid, std::shared_ptr<ProcessPipes> pipes, int stderr_fd)
    : pid_(pid), pipes_(std::move(pipes)), stderr_fd_(stderr_fd) {
  if (::pipe2(stderr_wake_, O_CLOEXEC) != 0) stderr_wake_[0] = stderr_wake_[1] = -1;
  // Started last, because the thread uses stderr_fd_ and the wake pipe at once.
  stderr_reader_ = std::thread([this] { ReadStderr(); });
}

// Close joins the reader thread, so the wake descriptors are closed when it no longer polls them.
Process::~Process() {
  (void)Close();
  for (int fd : stderr_wake_)
    if (fd >= 0) ::close(fd);
}

// Reads on its own thread so that a talkative child does not block on a full pipe. Ends at end of
// file, on a read error or, once draining, when the pipe is empty.
void Process::ReadStderr() {
  char buf[8192];
  bool draining = false;
  for (;;) {
    const ssize_t n = ::read(stderr_fd_, buf, sizeof buf);
    if (n > 0) {
      stderr_.Write(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (draining) return;
      // Woken after the child is reaped: takes what is left in the pipe and stops, so a
      // descendant that still holds the pipe open is not waited for.
      if (stderr_wake_[0] < 0 || WaitFor(stderr_fd_, POLLIN, stderr_wake_[0]) == Ready::kWoken)
        draining = true;
      continue;
    }
    return;
  }
}

// The negative pid addresses the whole group, so descendants that stayed in it die too. Once
// reaped_ is set nothing is sent, as the number may have been given to another process.
void Process::KillGroup() {
  std::lock_guard lock(reap_mu_);
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

// The work is done once: a concurrent caller waits for it, and only the caller that ran it can
// receive the child's failure.
base::Status Process::Close() {
  base::Status result;
  std::call_once(once_, [&] {
    on_done_.Reset();
    // Woken first: a write stuck on a child that takes nothing holds the lock that
    // closing its pipe needs.
    pipes_->Wake();
    pipes_->CloseStdin();
    pipes_->CloseStdout();
    // A child that has already exited keeps its own status, so its failure is still reported
    // below.
    KillGroup();
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    {
      std::lock_guard lock(reap_mu_);
      reaped_ = true;
    }
    // The child can write nothing more now, so the reader can drain what it left. The join comes
    // before the descriptor is closed and before stderr_ is quoted in an error.
    if (stderr_wake_[1] >= 0) {
      const char c = 1;
      (void)!::write(stderr_wake_[1], &c, 1);
    }
    if (stderr_reader_.joinable()) stderr_reader_.join();
    ::close(stderr_fd_);
    if (r < 0) {
      result = base::Fail(std::string(kProcessExit),
                          base::Error(base::Error::FromErrno(errno).text(), base::Error(stderr_.String())));
      return;
    }
    // SIGKILL is what KillGroup sends, so it counts as a normal stop.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    const std::string exit = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                               : std::string("signal: ") + ::strsignal(WTERMSIG(status));
    result =
        base::Fail(base::Error(std::string(kProcessExit), base::Error(exit, base::Error(stderr_.String()))));
  });
  return result;
}

// A blank proxy leaves the child without the proxy variables listed below; an invalid one fails
// before anything is built.
base::Result<std::vector<std::string>> processEnvironment(std::vector<std::string> inherited,
                                                          std::string_view proxy_url) {
  const std::string proxy = base::TrimSpace(proxy_url);
  if (!proxy.empty() && !ValidProxyURL(proxy)) return base::Fail(kProxyInvalid);
  static constexpr std::string_view kRemoved[] = {
      "NO_PROXY", "ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY", "TESSIVA_HTTP_PROXY", "TESSI_CODEX_HTTP_PROXY"};
  // The network settings bring the trust stores; their proxy variables go with the
  // inherited ones below, since the child's proxy is the configured one alone.
  const base::EnvironmentAllowList allowed{
      .network = true, .names = {"RUST_LOG", "RUST_BACKTRACE"}, .prefixes = {"CODEX_", "OPENAI_"}};
  std::vector<std::string> env = base::AllowedEnvironment(inherited, allowed);
  // Names compare in upper case, so http_proxy is dropped as well as HTTP_PROXY.
  std::erase_if(env, [](const std::string& entry) {
    return std::ranges::find(kRemoved, Upper(std::string_view(entry).substr(0, entry.find('=')))) !=
           std::end(kRemoved);
  });
  env.reserve(env.size() + 4);
  if (!proxy.empty()) {
    env.push_back("HTTP_PROXY=" + proxy);
    env.push_back("HTTPS_PROXY=" + proxy);
    env.push_back("ALL_PROXY=" + proxy);
    env.push_back("NO_PROXY=localhost,127.0.0.1,::1");
  }
  return env;
}

namespace {

// Owns both ends of a pipe until Take hands one on, so an early return from StartProcess closes
// whatever it still holds.
struct Fds {
  int fd[2] = {-1, -1};
  ~Fds() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  int Take(int i) { return std::exchange(fd[i], -1); }
};

// Creates missing parents first, each open to its owner alone. With only /w present, /w/a/b
// recurses up to /w, then makes /w/a and /w/a/b.
base::Status MakeDirectories(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return base::Ok();
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = MakeDirectories(dir.parent_path()); !st) return st;
  }
  // EEXIST is accepted because another process may create the directory in between; the check that
  // follows turns a plain file of that name into ENOTDIR.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::Error::FromErrno(errno));
  if (!std::filesystem::is_directory(dir, ec)) return base::Fail(base::Error::FromErrno(ENOTDIR));
  return base::Ok();
}

}  // namespace

// Returns the first failure, checking paths, program, working directory, proxy, home and COMSPEC
// in that order. The directory is created before the last three, so it can remain after a refused
// start.
base::Result<StartedProcess> StartProcess(const base::Context& ctx, const ProcessConfig& config,
                                          ToolHandler handler) {
  const std::string executable = base::TrimSpace(config.Executable);
  const std::string working_dir = base::TrimSpace(config.WorkingDirectory);
  if (executable.empty() || working_dir.empty() || executable.front() != '/' || working_dir.front() != '/')
    return base::Fail(kManagedPathRequired);
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return base::Fail(kExecutableNotReady);
  if (auto made = MakeDirectories(working_dir); !made)
    return base::Fail(kWorkingDirectoryFailed, made.error());

  std::string program = executable;
  std::vector<std::string> argv = {executable, "app-server", "--stdio"};
  const std::string base_name = std::filesystem::path(executable).filename().string();
  const auto dot = base_name.rfind('.');
  // For codex.cmd the ending is .CMD, and the program named by COMSPEC is spawned in its place.
  const bool is_cmd = dot != std::string::npos && Upper(std::string_view(base_name).substr(dot)) == ".CMD";
  std::string comspec;
  if (is_cmd) {
    const char* c = std::getenv("COMSPEC");
    comspec = c ? c : "";
    program = comspec;
    argv = {comspec, "/d", "/s", "/c", "\"" + executable + "\" app-server --stdio"};
  }

  auto env = processEnvironment(base::CurrentEnvironment(), config.HTTPProxy);
  if (!env) return base::Fail(env.error());
  const std::string home = base::TrimSpace(config.CodexHome);
  // Comes after the allow list, whose CODEX_ prefix lets an inherited CODEX_HOME through: a
  // configured home replaces it, a blank one leaves it.
  if (!home.empty()) {
    if (home.front() != '/') return base::Fail(kHomeMustBeAbsolute);
    *env = base::EnvironmentWith(std::move(*env), "CODEX_HOME", home);
  }
  if (is_cmd && comspec.empty()) return base::Fail(kStartFailed, base::Error("COMSPEC is not set"));

  Fds in, out, err, wake;
  if (::pipe2(in.fd, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno));
  if (::pipe2(out.fd, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno));
  if (::pipe2(err.fd, O_CLOEXEC) != 0 || ::pipe2(wake.fd, O_CLOEXEC) != 0)
    return base::Fail(kStartFailed, base::Error::FromErrno(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added, so the pipes are copied to 0, 1 and 2 before
  // everything from 3 up is closed.
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
  // Nothing else of the adapter's (a request's socket above all) leaks into the child,
  // which may outlive the request that started it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Zero makes the child leader of a new group numbered by its own pid, which KillGroup relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  // A blocked or ignored SIGPIPE would be inherited through exec, so the child gets an empty mask
  // and the default action.
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  std::vector<char*> cargv;
  // These pointers lead into argv and, below, env, which must stay unchanged until the spawn
  // returns.
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (std::string& e : *env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The error number is the return value of posix_spawn, so errno is not consulted. After success
  // the parent drops its copies of the child's ends, or the child's exit would not show as end of
  // file.
  if (rc != 0) return base::Fail(kStartFailed, base::Error::FromErrno(rc));
  ::close(in.Take(0));
  ::close(out.Take(1));
  ::close(err.Take(1));
  // Read, Write and ReadStderr depend on EAGAIN from these ends to reach their polls.
  for (int fd : {in.fd[1], out.fd[0], err.fd[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  auto pipes = std::make_shared<ProcessPipes>(in.Take(1), out.Take(0), wake.Take(0), wake.Take(1));
  auto process = std::make_shared<Process>(Process::Token{}, pid, pipes, err.Take(0));
  // The context's end kills the group; Close then reaps the child.
  std::weak_ptr<Process> weak = process;
  // Captured weakly, because the process holds this registration and a strong pointer could keep
  // it alive through itself.
  process->on_done_ = ctx.OnDone([weak] {
    if (auto p = weak.lock()) p->KillGroup();
  });
  auto client = Client::New(pipes, pipes, process, std::move(handler));
  return StartedProcess{std::move(process), std::move(client)};
}

}  // namespace veskcore::codexappserver
