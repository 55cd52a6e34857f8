// Test support for crash tests: a forked child that works in a loop and acknowledges each
// step with one fixed-size record on a pipe; the test reads a few, kills the child with
// SIGKILL at a moment of its choosing and then reads every record written before the kill.
//   auto child = base::testkit::AckingChild<int64_t>::Fork([&](const auto& ack) {
//     for (int64_t n = 1;; ++n) { Save(n); ack(n); }
//   });
//   ASSERT_TRUE(child->Next(&last));            // the first save is on disk
//   ASSERT_TRUE(child->Kill());                 // ended by the signal, not by itself
//   while (child->Next(&last)) {}               // what it acknowledged before it
#pragma once

#include <limits.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <type_traits>

namespace base::testkit {

template <class Ack>
class AckingChild {
  static_assert(std::is_trivially_copyable_v<Ack> && sizeof(Ack) <= PIPE_BUF,
                "an acknowledgement is one write a pipe never tears");

 public:
  // Forks a child that runs work(ack) and exits with 6 should work return; ack(record)
  // writes one record (the child exits with 5 when nobody reads any more). Threads of the
  // child may acknowledge at once. Nothing when no pipe or child could be made.
  template <class Work>
  static std::unique_ptr<AckingChild> Fork(Work&& work) {
    int fds[2];
    if (::pipe(fds) != 0) return nullptr;
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return nullptr;
    }
    if (pid == 0) {
      ::close(fds[0]);
      const int out = fds[1];
      const auto ack = [out](const Ack& record) {
        if (::write(out, &record, sizeof record) != static_cast<ssize_t>(sizeof record)) ::_exit(5);
      };
      work(ack);
      ::_exit(6);
    }
    ::close(fds[1]);
    return std::unique_ptr<AckingChild>(new AckingChild(pid, fds[0]));
  }

  AckingChild(const AckingChild&) = delete;
  AckingChild& operator=(const AckingChild&) = delete;
  // Kills and reaps a child the test left running.
  ~AckingChild() {
    if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(in_);
  }

  // The next record; false once the child has ended and every record is read.
  bool Next(Ack* out) { return ::read(in_, out, sizeof *out) == static_cast<ssize_t>(sizeof *out); }

  // Sends SIGKILL and reaps the child: true when the signal ended it; otherwise the child
  // had exited by itself, with exit_code().
  bool Kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return false;
    reaped_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return WIFSIGNALED(status);
  }
  int exit_code() const { return exit_code_; }

 private:
  AckingChild(pid_t pid, int in) : pid_(pid), in_(in) {}

  pid_t pid_;
  int in_;
  bool reaped_ = false;
  int exit_code_ = -1;
};

}  // namespace base::testkit
