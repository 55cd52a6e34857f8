// The budget of bytes the event loops hold (max_buffered_bytes): how a connection's pace
// is told, which decides whom the budget lets go of first when it needs room. The
// budget's state is Server::Impl's (listener_internal.h); its charging and its choice
// are in byte_budget.cpp.
//   c.arrivals.Start(Ns(accepted));  c.arrivals.Add(n, Ns(now));  // by its holder
//   candidates sorted by c.arrivals.coming_at(): the earliest is quiet the longest
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace base::http::internal {

// When the budget of held bytes needs room, the holders that have brought nothing for
// the longest go first, and one still coming only after them. A holder counts as coming
// while the bytes it brought lately, each counting half as much for every kComingHalfLife
// since it came, add up to kComingBytes: a steady 23 KB/s or more, or a single read of
// that much. A drip of a byte now and then never does, however often it comes, and a
// burst that stopped is quiet from its end on.
inline constexpr auto kComingHalfLife = std::chrono::milliseconds(250);
inline constexpr double kComingBytes = 8 * 1024;

// When a connection last brought bytes at the pace of an upload still coming (see
// kComingBytes). Written only by the connection's holder; read by whoever looks for room in
// the budget of held bytes, under holders_mu_.
class Arrivals {
 public:
  // A connection is quiet from its accept until it brings bytes at that pace.
  void Start(std::int64_t now) { coming_at_.store(now, std::memory_order_relaxed); }
  void Add(std::size_t n, std::int64_t now) {
    const std::int64_t age = now - last_;
    lately_ = (age <= 0 ? lately_ : lately_ * std::exp2(-static_cast<double>(age) / kHalfLifeNs)) +
              static_cast<double>(n);
    last_ = now;
    if (lately_ >= kComingBytes) coming_at_.store(now, std::memory_order_relaxed);
  }
  // The last moment it was coming: the holder with the earliest is quiet the longest.
  [[nodiscard]] std::int64_t coming_at() const { return coming_at_.load(std::memory_order_relaxed); }

 private:
  static constexpr auto kHalfLifeNs =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(kComingHalfLife).count());
  double lately_ = 0;  // the holder's alone
  std::int64_t last_ = 0;
  std::atomic<std::int64_t> coming_at_{0};
};

}  // namespace base::http::internal
