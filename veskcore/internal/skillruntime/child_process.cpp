/*
 * Runs a child process to its end and keeps descendants that hold its output streams open from
 * stalling the caller. RunChild starts the process and waits on a cancellable context, while a
 * watch thread notices the leader's exit, allows a grace period and then cancels that context. The
 * two sides share only the context, an atomic flag and an eventfd that stops the thread. The other
 * functions work out which environment variables a child may receive.
 */
#include "veskcore/internal/skillruntime/child_process.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "veskcore/internal/skillruntime/runtime.h"

namespace veskcore::skillruntime {
namespace {

// Gives a descriptor that becomes readable when the process exits, or -1 where that is not
// available; the watch then polls with LeaderExited instead.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// WNOWAIT leaves the exit status in place for Process::Wait to collect. With WNOHANG the call also
// returns 0 when nothing has exited, so si_pid is what tells the two apart.
bool LeaderExited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Waits for the leader to exit, then gives its descendants `linger` to close the
// streams before ending the run. Stopped through an eventfd once the wait is over.
class StreamLingerWatch {
 public:
  StreamLingerWatch(pid_t pid, std::chrono::milliseconds linger, base::Context run_ctx)
      : pidfd_(PidfdOpen(pid)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without the eventfd the destructor could not wake the thread, and its join might never
    // return, so no thread is started.
    if (stop_ < 0) return;
    try {
      thread_ = std::thread([this, pid, linger, run_ctx] { Watch(pid, linger, run_ctx); });
    } catch (const std::system_error&) {
      // No thread to spare: the run goes on without the stream grace.
    }
  }
  // Joins before closing, since the thread may still be polling both descriptors.
  ~StreamLingerWatch() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    if (stop_ >= 0) ::close(stop_);
  }
  StreamLingerWatch(const StreamLingerWatch&) = delete;
  StreamLingerWatch& operator=(const StreamLingerWatch&) = delete;

  bool fired() const { return fired_.load(); }

 private:
  enum class Woken { kTimeout, kStopped, kExited };

  // A failed poll, such as one cut short by a signal, counts as a timeout, and the loops simply
  // look again. When both descriptors are ready, the stop request wins.
  Woken PollOnce(int fd, int timeout_ms) const {
    pollfd fds[2] = {{stop_, POLLIN, 0}, {fd, POLLIN, 0}};
    const int r = ::poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
    if (r <= 0) return Woken::kTimeout;
    if (fds[0].revents) return Woken::kStopped;
    return Woken::kExited;
  }

  void Watch(pid_t pid, std::chrono::milliseconds linger, base::Context run_ctx) {
    for (;;) {
      const Woken w = PollOnce(pidfd_, pidfd_ >= 0 ? -1 : 50);
      if (w == Woken::kStopped) return;
      if (w == Woken::kExited || (pidfd_ < 0 && LeaderExited(pid))) break;
    }
    const auto until = std::chrono::steady_clock::now() + linger;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // The cast drops fractions, so 12.7 ms left becomes 12; adding 1 keeps the poll from waking
      // just short of the deadline.
      if (PollOnce(-1, static_cast<int>(left.count()) + 1) == Woken::kStopped) return;
    }
    // Set before the cancel, so a Wait that returns because of it finds the flag already true.
    fired_ = true;
    run_ctx.Cancel();
  }

  int pidfd_;
  int stop_;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& declared) {
  base::EnvironmentAllowList list{.network = true, .prefixes = {"PYTHON"}};
  list.names.assign(declared.begin(), declared.end());
  return base::AllowedEnvironment(list);
}

// Collects the names from {"adapters": {"a": {"dependencies": [{"environment": " FOO "}]}}},
// giving "FOO". Entries of another shape are skipped, and a name that repeats is kept once, at its
// first position.
std::vector<std::string> declaredEnvironmentVariables(const base::json::Object& runtime_requirements) {
  std::vector<std::string> names;
  const base::json::Object* adapters = runtime_requirements.FindObject("adapters");
  if (!adapters) return names;
  for (const base::json::Member& adapter : *adapters) {
    const base::json::Object* d = adapter.value.IfObject();
    const base::json::Array* deps = d ? d->FindArray("dependencies") : nullptr;
    if (!deps) continue;
    for (const base::json::Value& dep : *deps) {
      const base::json::Object* o = dep.IfObject();
      const std::string* name = o ? o->FindString("environment") : nullptr;
      if (!name) continue;
      std::string trimmed = base::TrimSpace(*name);
      if (!trimmed.empty() && std::ranges::find(names, trimmed) == names.end())
        names.push_back(std::move(trimmed));
    }
  }
  return names;
}

// start_error reports a failed wait as well as a failed start; result is filled only when both
// succeed.
ChildOutcome RunChild(const base::Context& ctx, const ChildRun& run) {
  ChildOutcome out;
  auto process = base::Process::Start(run.process);
  if (!process) {
    out.start_error = process.error();
    return out;
  }
  // A derived context lets the watch end this run without cancelling the caller's own.
  const base::Context run_ctx = base::Context::WithCancel(ctx);
  base::Result<base::ProcessResult> waited;
  {
    // Created before the wait, while the exited leader cannot yet have been reaped by it, so the
    // pid still names this child.
    StreamLingerWatch watch(process->pid(), run.stream_linger, run_ctx);
    waited = process->Wait(run_ctx);
    out.stream_limit = watch.fired();
  }
  run_ctx.Cancel();
  if (!waited) {
    out.start_error = waited.error();
    return out;
  }
  out.result = std::move(*waited);
  return out;
}

}  // namespace veskcore::skillruntime
