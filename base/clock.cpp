/*
 * Gives time from the system, or from a fake whose readings move just when a caller moves them. A
 * fake sleep blocks its thread on a condition variable until Advance reaches its wake point or the
 * context ends. Call WaitForSleepers before Advance: a sleep that starts afterwards measures from
 * the later time.
 */
#include "base/clock.h"

namespace base {
namespace {

class SystemClock : public Clock {
 public:
  Timestamp Now() const override { return Timestamp::FromSystem(std::chrono::system_clock::now()); }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::now();
  }
  Status Sleep(const Context& ctx, std::chrono::nanoseconds d) const override {
    if (auto st = ctx.Err(); !st) return st;
    if (d <= std::chrono::nanoseconds::zero()) return Ok();
    if (ctx.WaitFor(d)) return ctx.Err();
    return Ok();
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

FakeClock::FakeClock() : FakeClock(Timestamp::FromUnix(1767225600)) {}  // 2026-01-01T00:00:00Z

FakeClock::FakeClock(Timestamp start) : now_(start) {}

Timestamp FakeClock::Now() const {
  std::lock_guard<std::mutex> g(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::SteadyNow() const {
  std::lock_guard<std::mutex> g(mu_);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(steady_));
}

Status FakeClock::Sleep(const Context& ctx, std::chrono::nanoseconds d) const {
  if (auto st = ctx.Err(); !st) return st;
  if (d <= std::chrono::nanoseconds::zero()) return Ok();
  // Registered before taking mu_: the callback takes mu_, so a cancel between the check
  // and the wait below still wakes us.
  auto reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  {
    std::unique_lock<std::mutex> lk(mu_);
    // The wake point is fixed on entry: with steady_ at 5 s, a 2 s sleep ends once it reaches 7 s.
    const auto wake = steady_ + d;
    ++sleepers_;
    // Wakes WaitForSleepers, which shares cv_ with the sleepers.
    cv_.notify_all();
    cv_.wait(lk, [&] { return steady_ >= wake || ctx.Done(); });
    --sleepers_;
  }
  reg.Reset();
  return ctx.Err();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> g(mu_);
  steady_ += d;
  now_ = now_.Add(d);
  cv_.notify_all();
}

// Moves the wall time alone, so sleepers, which wait on steady_, sleep on.
void FakeClock::Set(Timestamp now) {
  std::lock_guard<std::mutex> g(mu_);
  now_ = now;
  cv_.notify_all();
}

std::size_t FakeClock::Sleepers() const {
  std::lock_guard<std::mutex> g(mu_);
  return sleepers_;
}

// Limited by real time, so a sleeper that does not turn up gives false instead of a hang.
bool FakeClock::WaitForSleepers(std::size_t n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, real_timeout, [&] { return sleepers_ >= n; });
}

}  // namespace base
