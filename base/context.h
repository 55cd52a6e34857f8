// Cancellation and deadlines passed down every call that may wait: an HTTP request, a
// child process, a retry loop. Ending a context ends all contexts derived from it.
// A context also carries request-scoped values (who a call runs for), under typed keys.
//   base::Context ctx = base::Context::WithTimeout(parent, std::chrono::seconds(30));
//   auto reg = ctx.OnDone([&] { sock.shutdown(); });   // wake a blocked socket
//   if (auto st = ctx.Err(); !st) return base::Fail(st.error());  // "context canceled"
//   static const base::ContextKey<std::string> kTaskId{"task_id"};
//   auto tagged = base::Context::WithValue(ctx, kTaskId, "t-1");  // tagged.Value(kTaskId)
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

// The key of one request-scoped value of type T. Keys compare by identity (two keys
// with the same name are different keys), so a module that keeps its key private
// keeps its values private. Define keys as long-lived objects (static or global).
template <typename T>
class ContextKey {
 public:
  explicit constexpr ContextKey(std::string_view name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  // For diagnostics only.
  [[nodiscard]] constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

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
  // The parent with one more value: it ends exactly when the parent ends, and Cancel()
  // on it does nothing (it owns no cancellation of its own). The value is immutable;
  // a later WithValue under the same key hides it in the new context only. Children
  // made from any context inherit its values.
  template <typename T>
  [[nodiscard]] static Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
    return WithErasedValue(parent, &key, std::make_shared<const T>(std::move(value)));
  }
  // The value under key set on this context or an ancestor (the nearest wins), or null.
  // The pointer stays valid while this context (or a copy of it) lives.
  template <typename T>
  [[nodiscard]] const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindErasedValue(&key));
  }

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
  struct ValueNode;
  Context(std::shared_ptr<State> s, std::shared_ptr<const ValueNode> values)
      : state_(std::move(s)), values_(std::move(values)) {}
  static Context WithErasedValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
  const void* FindErasedValue(const void* key) const;

  std::shared_ptr<State> state_;  // null for Background
  // Immutable list of values, nearest first; shared by every context derived from it.
  std::shared_ptr<const ValueNode> values_;
  // False for contexts made by WithValue: Cancel() must not end the parent they share.
  bool owns_cancel_ = true;
};

}  // namespace base
