/*
 * Starts a child process with posix_spawn, feeds its stdin, gathers its stdout and stderr within
 * byte caps, and reaps it. Start resolves the program path, builds the pipes and hands our ends to
 * a Process. Wait then drives one poll loop over those pipes, the child's exit and the context,
 * and turns the wait status into a ProcessResult. The child leads its own process group, so a
 * signal to the negated pid reaches the group, and the pid must stay unreaped for as long as that
 * is done. The environment helpers work on plain "NAME=value" lists that a caller passes in
 * through ProcessOptions::env.
 */
#include "base/process.h"
#include "base/thread_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <span>
#include <utility>

extern char** environ;

namespace base {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Leaves fd at -1, so a second call does nothing; the cleanup paths rely on that and close
// descriptors without tracking which are still open.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps our own pipe ends off 0..2, so the dup2 in the child always clears close-on-exec.
int AboveStdio(int fd) {
  if (fd > 2) return fd;
  // F_DUPFD_CLOEXEC with 3 picks the lowest free descriptor from 3 up. If our process runs with
  // stdin closed, pipe2 may return 0, which becomes for example 3 here.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// On failure fds may hold one open end and one -1; closing what is left is up to the caller, as
// close_all does in Start.
bool MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = AboveStdio(fds[0]);
  fds[1] = AboveStdio(fds[1]);
  return fds[0] >= 0 && fds[1] >= 0;
}

void SetNonBlocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Returns -1 when the kernel or the headers lack pidfd_open. Wait takes that as a sign to ask for
// the child's exit at short intervals instead.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  return -1;
#endif
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // The S_ISREG test matters because directories usually carry the execute bit too, so access
  // alone would accept them.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Output of one stream, keeping its head or tail within the cap.
struct Capture {
  CaptureOptions opt;
  std::string data;
  // Counts what was read, including bytes dropped by the cap; truncated() compares this and not
  // data.size().
  std::size_t total = 0;

  void Add(const char* p, std::size_t n) {
    total += n;
    if (opt.max_bytes == 0) {
      data.append(p, n);
    } else if (opt.keep == KeepPart::kHead) {
      // Once the head is full, later bytes are only counted. With max_bytes 8, "err 0\n" takes 6
      // bytes and the next line adds just "er".
      if (data.size() < opt.max_bytes) data.append(p, std::min(n, opt.max_bytes - data.size()));
    } else {
      data.append(p, n);
      // Trimmed in bulk so a chatty child costs amortised linear time.
      if (data.size() > 2 * opt.max_bytes + 65536) data.erase(0, data.size() - opt.max_bytes);
    }
  }
  // Must run once the stream has ended: between bulk trims Add lets a tail grow past the cap, so
  // with max_bytes 10 data may hold up to 65556 bytes until it is cut to the last 10 here.
  void Finish() {
    if (opt.max_bytes != 0 && opt.keep == KeepPart::kTail && data.size() > opt.max_bytes) {
      data.erase(0, data.size() - opt.max_bytes);
    }
  }
  bool truncated() const { return opt.max_bytes != 0 && total > opt.max_bytes; }
};

// Reads what is available; false on end of stream or a read error.
bool Drain(int fd, Capture& cap) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      cap.Add(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// SIGPIPE is blocked on the waiting thread while it writes the child's stdin, so a child
// that closes its stdin early gives EPIPE instead of ending this process; a SIGPIPE raised
// by those writes is consumed before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending belongs to someone else, so the destructor must leave it
    // pending and not consume it.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        struct timespec zero {};
        // The zero timeout makes this a pure collect step that cannot block. It has to come before
        // the old mask is restored, since unblocking a pending SIGPIPE would deliver it.
        sigtimedwait(&set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_, old_;
  bool was_pending_ = false;
};

std::string SignalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string name = s ? s : "signal " + std::to_string(sig);
  // strsignal gives "Killed"; only the first letter is lowered, by the ASCII distance of 32, so
  // Describe yields "signal: killed".
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
  return name;
}

}  // namespace

std::string ProcessResult::Describe() const {
  if (exited) return "exit status " + std::to_string(exit_code);
  return "signal: " + SignalName(signal);
}

Result<std::string> LookPath(std::string_view name, std::optional<std::string_view> path_list) {
  const std::string n(name);
  if (n.empty()) return Fail(std::string(kExecutableNotFound), Error(n));
  // A name with a slash bypasses the search list, as in a shell: "./tool" is tested as it stands
  // and is not looked for elsewhere.
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n)) return n;
    return Fail(std::string(kExecutableNotFound), Error(n));
  }
  std::string paths;
  if (path_list) {
    paths = std::string(*path_list);
  } else if (const char* p = ::getenv("PATH")) {
    // With PATH unset, paths stays empty, and the loop below then sees one empty entry, the
    // current directory.
    paths = p;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = paths.find(':', start);
    // Splits on ':' and runs once more after the last colon, so "/a::/b" gives "/a", "" and "/b".
    // An empty entry stands for the current directory.
    std::string dir = paths.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + n;
    if (IsExecutableFile(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Fail(std::string(kExecutableNotFound), Error(n));
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  // environ itself can be null, for example after clearenv, hence the check on e as well as on the
  // entry.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

namespace {
bool IsEntryOf(std::string_view entry, std::string_view name) {
  // The size test keeps entry[name.size()] in range, and the '=' test stops "PATH" from matching
  // "PATHEXT=.EXE". "HOME=" still counts as an entry of HOME with an empty value.
  return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
}
}  // namespace

std::vector<std::string> EnvironmentWithout(std::vector<std::string> env,
                                            std::initializer_list<std::string_view> names) {
  std::erase_if(env, [&](const std::string& e) {
    for (std::string_view n : names) {
      if (IsEntryOf(e, n)) return true;
    }
    return false;
  });
  return env;
}

bool IsSecretVariable(std::string_view name) {
  const auto same = [](char a, char b) {
    // Folds ASCII letters only and ignores the locale, so the outcome does not depend on the
    // process's settings.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  };
  return std::ranges::any_of(kSecretVariables, [&](std::string_view s) {
    // The sizes are compared first because std::equal takes its length from s alone and would
    // otherwise read past a shorter name.
    return s.size() == name.size() && std::equal(s.begin(), s.end(), name.begin(), same);
  });
}

bool EnvironmentAllowList::Allows(std::string_view name) const {
  // The secret check comes before the lists, so neither an exact name nor a broad prefix can let a
  // secret through. An empty prefix matches every name, which makes this order essential.
  if (name.empty() || IsSecretVariable(name)) return false;
  const auto named = [&](std::span<const std::string_view> list) {
    return std::ranges::find(list, name) != list.end();
  };
  const auto prefixed = [&](std::span<const std::string_view> list) {
    return std::ranges::any_of(list, [&](std::string_view p) { return name.starts_with(p); });
  };
  if (base && (named(kBaseChildVariables) || prefixed(kBaseChildPrefixes))) return true;
  if (network && named(kNetworkVariables)) return true;
  return named(names) || prefixed(prefixes);
}

std::vector<std::string> AllowedEnvironment(const std::vector<std::string>& env,
                                            const EnvironmentAllowList& list) {
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    // The name ends at the first '=', so "XDG_DATA_HOME=/x=y" is judged as XDG_DATA_HOME and its
    // value may contain more of them. An entry starting with '=' has an empty name, which Allows
    // refuses.
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    if (list.Allows(std::string_view(entry).substr(0, eq))) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> AllowedEnvironment(const EnvironmentAllowList& list) {
  return AllowedEnvironment(CurrentEnvironment(), list);
}

std::vector<std::string> EnvironmentWith(std::vector<std::string> env, std::string_view name,
                                         std::string_view value) {
  // Removing earlier entries first leaves exactly one for name. The new one goes to the end, so a
  // replaced variable loses its old position.
  env = EnvironmentWithout(std::move(env), {name});
  std::string entry(name);
  entry.push_back('=');
  entry.append(value);
  env.push_back(std::move(entry));
  return env;
}

std::optional<std::string> EnvironmentValue(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> v;
  for (const auto& e : env) {
    if (IsEntryOf(e, name)) v = e.substr(name.size() + 1);  // the last entry wins, as getenv sees it
  }
  return v;
}

// Opens both ends of each stream, describes the child's setup as spawn attributes and file
// actions, spawns, then keeps only the parent's ends. The options are needed only during the call;
// stdin_data is copied for Wait.
Result<Process> Process::Start(const ProcessOptions& options) {
  auto path = LookPath(options.program);
  if (!path) return Fail(path.error());

  // Index 0 is the read end and 1 the write end. Starting at -1 lets close_all run after a failure
  // at any step.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) CloseFd(*fd);
  };
  // A caller's descriptor is duplicated above 2 first, so any mix of targets (even our
  // own stdout for the child's stderr) maps correctly in the child.
  auto output = [](int given, int fds[2]) {
    if (given < 0) return MakePipe(fds);
    // fds[0] stays -1 here, so Process gets no descriptor to read and Wait treats that stream as
    // already finished.
    fds[1] = ::fcntl(given, F_DUPFD_CLOEXEC, 3);
    return fds[1] >= 0;
  };
  bool ok = output(options.stdout_fd, out) && output(options.stderr_fd, err);
  if (ok) {
    if (options.stdin_fd >= 0) {
      in[0] = ::fcntl(options.stdin_fd, F_DUPFD_CLOEXEC, 3);
      ok = in[0] >= 0;
    } else if (options.stdin_data) {
      ok = MakePipe(in);
    } else {
      in[0] = AboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      ok = in[0] >= 0;
    }
  }
  if (!ok) {
    // errno is saved first because the closes that follow may overwrite it.
    const int e = errno;
    close_all();
    return Fail(std::string(kProcessStartFailed), Error::FromErrno(e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // All three sources are above 2, so no dup2 can overwrite a source that a later one still needs.
  // The copies on 0, 1 and 2 lose close-on-exec and survive into the program.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // nothing else of ours leaks into the child

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A spawned child would otherwise inherit our blocked and ignored signals; with SIGTERM blocked
  // or ignored it would sit out the whole grace period on cancellation.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose id is the child's own pid, which is what makes kill(-pid) in
  // SignalGroup and Close address it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // These pointers borrow the strings in options, which outlive the spawn. argv[0] is the name as
  // given, while the file that runs is the resolved path.
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envp_ptr = environ;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    // An empty list still gets its terminating null, so the child starts with no variables at all,
    // unlike nullopt, which passes environ.
    envp.push_back(nullptr);
    envp_ptr = envp.data();
  }

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), envp_ptr);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number rather than setting errno. A failed setup step in the
  // child, such as a missing working directory, arrives this way too.
  if (rc != 0) {
    close_all();
    return Fail(std::string(kProcessStartFailed), Error::FromErrno(rc));
  }

  Process p;
  p.pid_ = pid;
  p.pidfd_ = PidfdOpen(pid);
  // The parent must drop the child's ends. Holding out[1] or err[1] would keep end of stream from
  // ever arriving in Wait, and holding in[0] would hide that the child closed its stdin.
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  p.stdin_fd_ = in[1];
  p.stdout_fd_ = out[0];
  p.stderr_fd_ = err[0];
  // Only our ends become non-blocking; the other end of a pipe has its own flags, so the child
  // still sees ordinary blocking stdio.
  if (p.stdin_fd_ >= 0) SetNonBlocking(p.stdin_fd_);
  if (p.stdout_fd_ >= 0) SetNonBlocking(p.stdout_fd_);
  if (p.stderr_fd_ >= 0) SetNonBlocking(p.stderr_fd_);
  if (options.stdin_data && options.stdin_fd < 0) p.stdin_data_ = *options.stdin_data;
  p.out_cap_ = options.stdout_capture;
  p.err_cap_ = options.stderr_capture;
  p.kill_grace_ = options.kill_grace;
  return p;
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this == &o) return *this;
  // Ends whatever this object held: a child still running is killed and reaped before the other's
  // state is taken over. The exchanges then leave o with -1 everywhere, so its destructor touches
  // nothing.
  Close();
  pid_ = std::exchange(o.pid_, -1);
  pidfd_ = std::exchange(o.pidfd_, -1);
  stdin_fd_ = std::exchange(o.stdin_fd_, -1);
  stdout_fd_ = std::exchange(o.stdout_fd_, -1);
  stderr_fd_ = std::exchange(o.stderr_fd_, -1);
  reaped_ = std::exchange(o.reaped_, false);
  stdin_data_ = std::move(o.stdin_data_);
  out_cap_ = o.out_cap_;
  err_cap_ = o.err_cap_;
  kill_grace_ = o.kill_grace_;
  return *this;
}

Process::~Process() { Close(); }

void Process::Close() {
  // The group is signalled before the leader is reaped, because afterwards the id could belong to
  // a new process. Blocks until the leader has ended; after Wait, or on a moved-from object, the
  // block is skipped.
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  CloseFd(pidfd_);
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
}

void Process::SignalGroup(int sig) const {
  // The leader stays unreaped until Wait is over, so its pid (= the group id) cannot be
  // reused while we may still signal it.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

// Each pass handles cancellation, polls what is still open, then moves data. The loop ends only
// when the leader has exited and both streams have closed, so a descendant holding stdout open
// keeps it running until the context ends.
Result<ProcessResult> Process::Wait(const Context& ctx) {
  if (pid_ <= 0 || reaped_) return Fail(std::string(kProcessStartFailed), Error("process_already_waited"));
  SigpipeGuard sigpipe;

  // Lets the context's end interrupt a poll that has no timeout: the callback writes to this
  // eventfd, which makes it readable.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto reg = ctx.OnDone([wake] {
    if (wake >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    }
  });

  Capture out, err;
  out.opt = out_cap_;
  err.opt = err_cap_;
  std::size_t stdin_off = 0;
  bool exited = false, canceling = false, killed = false;
  SteadyClock::time_point kill_at{};
  ProcessResult result;

  auto leader_exited = [&] {
    siginfo_t info{};
    // WNOWAIT looks at the exit without reaping, so the group id stays reserved. With WNOHANG the
    // call also succeeds when nothing has happened, and then si_pid is still 0.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
  };

  // Empty stdin data means immediate end of file for the child; there is nothing to write that
  // would close it later.
  if (stdin_fd_ >= 0 && stdin_data_.empty()) CloseFd(stdin_fd_);
  while (!(exited && stdout_fd_ < 0 && stderr_fd_ < 0)) {
    if (!canceling && ctx.Done()) {
      canceling = true;
      result.ended_by = ctx.Err().error();
      SignalGroup(SIGTERM);
      kill_at = SteadyClock::now() + kill_grace_;
      CloseFd(stdin_fd_);
    }
    // If the leader has already exited, the grace is skipped: whatever still holds the streams is
    // killed in the same pass as SIGTERM.
    if (canceling && !killed && (exited || SteadyClock::now() >= kill_at)) {
      SignalGroup(SIGKILL);  // also sweeps what the leader left behind
      killed = true;
    }

    pollfd fds[5];
    int nfds = 0;
    // Closed descriptors are left out, so positions shift between passes; these indexes record
    // where each one landed, with -1 for absent.
    int i_in = -1, i_out = -1, i_err = -1, i_pid = -1;
    if (stdin_fd_ >= 0) i_in = nfds, fds[nfds++] = {stdin_fd_, POLLOUT, 0};
    if (stdout_fd_ >= 0) i_out = nfds, fds[nfds++] = {stdout_fd_, POLLIN, 0};
    if (stderr_fd_ >= 0) i_err = nfds, fds[nfds++] = {stderr_fd_, POLLIN, 0};
    if (!exited && pidfd_ >= 0) i_pid = nfds, fds[nfds++] = {pidfd_, POLLIN, 0};
    // The eventfd is never read and stays readable once written, so polling it after cancellation
    // would return at once every time and spin.
    if (!canceling && wake >= 0) fds[nfds++] = {wake, POLLIN, 0};  // only wakes the loop

    int timeout_ms = -1;
    if (!exited && pidfd_ < 0) timeout_ms = 20;  // no pidfd: poll for the exit
    if (canceling && !killed) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - SteadyClock::now()).count();
      // The cast drops fractions, so 0.4 ms left would become 0 and poll would spin; adding 1
      // sleeps just past the deadline instead. 99.6 ms becomes 100.
      const int ms = static_cast<int>(std::max<long long>(0, left) + 1);
      timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    }
    // Without an eventfd nothing wakes poll when the context ends, so ctx.Done() is looked at
    // every 50 ms, or every 20 when the pidfd is missing too.
    if (wake < 0 && !canceling) timeout_ms = timeout_ms < 0 ? 50 : std::min(timeout_ms, 50);

    int n;
    {
      // The child's output and end are a wait: the thread computes nothing meanwhile.
      WaitScope waiting;
      n = ::poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
    }
    if (n < 0 && errno != EINTR) {
      const int e = errno;
      CloseFd(wake);
      return Fail(std::string(kProcessStartFailed), Error::FromErrno(e));
    }
    // After a timeout or an interrupting signal revents says nothing useful, so only the exit
    // check runs before the next pass.
    if (n <= 0) {
      if (!exited && pidfd_ < 0) exited = leader_exited();
      continue;
    }
    if (i_in >= 0 && fds[i_in].revents != 0) {
      if (fds[i_in].revents & POLLOUT) {
        const ssize_t w = ::write(stdin_fd_, stdin_data_.data() + stdin_off, stdin_data_.size() - stdin_off);
        if (w > 0) stdin_off += static_cast<std::size_t>(w);
        // A partial write keeps the rest for the next POLLOUT. Closing after the last byte is what
        // gives the child its end of file; other errors, such as EPIPE, just stop the feeding and
        // do not fail the run.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdin_off == stdin_data_.size())
          CloseFd(stdin_fd_);
      } else {
        CloseFd(stdin_fd_);  // the child closed its end
      }
    }
    // Any event leads to a read, including a bare POLLHUP, where read returns 0 and the stream is
    // closed.
    if (i_out >= 0 && fds[i_out].revents != 0 && !Drain(stdout_fd_, out)) CloseFd(stdout_fd_);
    if (i_err >= 0 && fds[i_err].revents != 0 && !Drain(stderr_fd_, err)) CloseFd(stderr_fd_);
    if (i_pid >= 0 && fds[i_pid].revents != 0) exited = true;
    if (!exited && pidfd_ < 0) exited = leader_exited();
    if (exited) CloseFd(stdin_fd_);
  }

  // The callback is unregistered before the eventfd is closed; one that ran later would write to a
  // descriptor number that may already be in use for something else.
  reg.Reset();
  CloseFd(wake);
  int status = 0;
  {
    WaitScope waiting;
    // The leader has already exited, so this returns promptly. It frees the pid, hence reaped_ is
    // set right after and SignalGroup becomes a no-op.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  reaped_ = true;
  CloseFd(pidfd_);

  out.Finish();
  err.Finish();
  result.exited = WIFEXITED(status);
  // "exit 3" gives exited, 3 and signal 0; a child ended by SIGKILL gives exit_code -1 and signal
  // 9.
  result.exit_code = result.exited ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.stdout_truncated = out.truncated();
  result.stderr_truncated = err.truncated();
  result.stdout_total = out.total;
  result.stderr_total = err.total;
  result.stdout_data = std::move(out.data);
  result.stderr_data = std::move(err.data);
  return result;
}

Result<ProcessResult> RunProcess(const ProcessOptions& options, const Context& ctx) {
  auto p = Process::Start(options);
  if (!p) return Fail(p.error());
  // If Wait fails before reaping, the destruction of p kills the group and reaps the leader, so no
  // child is left behind.
  return p->Wait(ctx);
}

Status WriteAll(int fd, std::string_view data, const Context& ctx) {
  SigpipeGuard sigpipe;
  // The flag belongs to the open pipe end and not to this descriptor alone, so duplicates of fd
  // become non-blocking too, and it stays set on return.
  SetNonBlocking(fd);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Wait can fall back to short timeouts, but the poll below has none, so without the eventfd a
  // cancellation could go unnoticed.
  if (wake < 0) return Fail(Error::FromErrno(errno));
  auto reg = ctx.OnDone([wake] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  });
  // Empty data skips the loop and succeeds even if the context has already ended.
  Status st = Ok();
  std::size_t off = 0;
  // The write is tried before the context is looked at, so a reader that has gone is
  // reported as such even when the context ended with it.
  while (off < data.size()) {
    const ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w > 0) {
      off += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) {
      st = Fail(Error::FromErrno(errno));
      break;
    }
    if (auto err = ctx.Err(); !err) {
      st = err;
      break;
    }
    // Wakes when the pipe has room, the reader is gone or the context ends. All three lead back to
    // the write, which tells them apart: progress, an error, or EAGAIN followed by the context
    // check.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    WaitScope waiting;
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      st = Fail(Error::FromErrno(errno));
      break;
    }
  }
  reg.Reset();
  ::close(wake);
  return st;
}

}  // namespace base
