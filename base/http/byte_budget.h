// The budget of bytes the event loops hold (max_buffered_bytes): how a connection's pace
// is told, which with what it holds decides whom the budget lets go of first when it
// needs room (the rule is stated once, at the top of byte_budget.cpp). The budget's state
// is Server::Impl's (listener_internal.h); its charging and its choice are in
// byte_budget.cpp.
//   c.arrivals.Start(Ns(accepted));  c.arrivals.Add(n, Ns(now));  // by its holder
//   c.arrivals.Coming(Ns(now));  c.arrivals.coming_at();           // under holders_mu_
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace base::http::internal {

// A holder counts as coming while it brings kComingBytes within a second (a steady
// 4 KB/s, or a single read of that much), counted in four slots of a quarter second each.
// A drip of a byte now and then never does, however often it comes, and a burst that
// stopped is quiet from its end on: unlike a count that fades, a second later nothing of
// it is left.
inline constexpr auto kComingSlot = std::chrono::milliseconds(250);
inline constexpr std::size_t kComingSlots = 4;
inline constexpr std::size_t kComingBytes = 4 * 1024;

// When a connection last brought bytes at the pace of an upload still coming (see
// kComingBytes). Written only by the connection's holder; coming_at and Coming are read
// by whoever looks for room in the budget of held bytes, under holders_mu_.
class Arrivals {
 public:
  // A connection is quiet from its accept until it brings bytes at that pace.
  void Start(std::int64_t now) { coming_at_.store(now, std::memory_order_relaxed); }
  void Add(std::size_t n, std::int64_t now) {
    const std::int64_t slot = now / kSlotNs;
    if (slot > slot_) {
      const std::int64_t passed = std::min<std::int64_t>(slot - slot_, kComingSlots);
      for (std::int64_t i = 1; i <= passed; ++i)
        slots_[static_cast<std::size_t>(slot_ + i) % kComingSlots] = 0;
      slot_ = slot;
    }
    slots_[static_cast<std::size_t>(slot_) % kComingSlots] += n;
    std::size_t second = 0;
    for (const std::size_t s : slots_) second += s;
    if (second >= kComingBytes) {
      coming_at_.store(now, std::memory_order_relaxed);
      came_.store(true, std::memory_order_relaxed);
    }
  }
  // The last moment it was coming: the holder with the earliest is quiet the longest.
  [[nodiscard]] std::int64_t coming_at() const { return coming_at_.load(std::memory_order_relaxed); }
  // It brought bytes at that pace within the last second (its accept alone is no bytes).
  [[nodiscard]] bool Coming(std::int64_t now) const {
    return came_.load(std::memory_order_relaxed) && now - coming_at() < kSecondNs;
  }

 private:
  static constexpr std::int64_t kSlotNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kComingSlot).count();
  static constexpr std::int64_t kSecondNs = kSlotNs * static_cast<std::int64_t>(kComingSlots);
  // The holder's alone: bytes by quarter second, the newest at slot_ % kComingSlots.
  std::array<std::size_t, kComingSlots> slots_{};
  std::int64_t slot_ = 0;
  std::atomic<std::int64_t> coming_at_{0};
  std::atomic<bool> came_{false};  // it has ever been coming
};

// Whom the budget of held bytes lets go of first: the lowest (byte_budget.cpp).
enum class Standing : std::uint8_t { kQuiet, kComing, kWaitsOnServer };

}  // namespace base::http::internal
