// Injectable time source: every wait for a retry delay or poll interval goes through a
// Clock, so tests drive time with FakeClock instead of sleeping.
//   base::Clock& clock = base::RealClock();
//   if (auto st = clock.Sleep(ctx, std::chrono::seconds(2)); !st) return st;  // ctx ended
//   base::FakeClock fake; ...; fake.Advance(std::chrono::seconds(2));       // wakes it
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/timestamp.h"

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, offset UTC.
  virtual Timestamp Now() const = 0;
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
  // Waits d; returns ctx.Err() early when the context ends first. d <= 0 returns at once
  // (still failing when the context has already ended).
  [[nodiscard]] virtual Status Sleep(const Context& ctx, std::chrono::nanoseconds d) const = 0;

  std::chrono::system_clock::time_point SystemNow() const { return Now().ToSystem(); }
};

// The process's real clock.
Clock& RealClock();

// A clock that moves only when told. Sleep blocks until Advance/Set moves time past its
// wake-up point or the context ends. Thread-safe.
class FakeClock : public Clock {
 public:
  // Starts at 2026-01-01T00:00:00Z unless given a time.
  FakeClock();
  explicit FakeClock(Timestamp start);

  Timestamp Now() const override;
  std::chrono::steady_clock::time_point SteadyNow() const override;
  [[nodiscard]] Status Sleep(const Context& ctx, std::chrono::nanoseconds d) const override;

  void Advance(std::chrono::nanoseconds d);
  // Moves wall time only (steady time never goes back).
  void Set(Timestamp now);
  // Number of Sleep calls now waiting.
  std::size_t Sleepers() const;
  // Blocks (in real time, at most real_timeout) until at least n Sleep calls wait.
  bool WaitForSleepers(std::size_t n,
                       std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;  // guards now_, steady_, sleepers_
  mutable std::condition_variable cv_;
  Timestamp now_;
  std::chrono::nanoseconds steady_{0};
  mutable std::size_t sleepers_ = 0;
};

}  // namespace base
