// Cancellation and deadlines passed down every call that may wait: an HTTP request, a
// child process, a retry loop. Ending a context ends all contexts derived from it.
//   base::Context ctx = base::Context::WithTimeout(parent, std::chrono::seconds(30));
//   auto reg = ctx.OnDone([&] { sock.shutdown(); });   // wake a blocked socket
//   if (auto st = ctx.Err(); !st) return base::Fail(st.error());  // "context canceled"
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace base {

inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kContextDeadlineExceeded = "context deadline exceeded";

// True when the error (or a cause in its chain) is one of the two context errors.
bool IsContextError(const Error& err);

// A shared handle: copies refer to the same context.
class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Background: never ends, has no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // A child that ends when Cancel() is called on it or when the parent ends.
  static Context WithCancel(const Context& parent);
  // A child that also ends at the deadline (steady clock) with "context deadline exceeded".
  static Context WithDeadline(const Context& parent, SteadyTime deadline);
  static Context WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

  // Ends this context and its children with "context canceled". No-op on Background and
  // on a context that has already ended.
  void Cancel() const;

  bool Done() const;
  // Ok while the context runs; afterwards the reason ("context canceled" or
  // "context deadline exceeded"), the same every time.
  Status Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<SteadyTime> Deadline() const;

  // Blocks until the context ends (forever on Background).
  void Wait() const;
  // Blocks until the context ends or the time passes; returns Done().
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(SteadyTime t) const;

  // Runs fn once when the context ends, on the thread that ends it (or at once, on this
  // thread, when it already has). Destroying the returned registration before that
  // withdraws fn; once the destructor returns, fn is not running (unless the destructor
  // runs inside fn itself). fn must not block for long.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    // Withdraws fn now (same guarantee as the destructor).
    void Reset();

   private:
    friend class Context;
    struct Link;
    std::shared_ptr<Link> link_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for Background
};

}  // namespace base
