// Points in time as the system writes them: an instant (seconds + nanoseconds) together
// with the UTC offset it is shown in, the RFC 3339 reader and the write forms.
// The zero time is 0001-01-01T00:00:00Z; "set" means not the zero time.
//   auto t = base::ParseRFC3339("2026-01-02T03:04:05.5+08:00");
//   t->UTC().FormatRFC3339Nano();   // "2026-01-01T19:04:05.5Z"
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Clock;

class Timestamp {
 public:
  // The zero time.
  Timestamp() = default;

  // seconds since 1970-01-01T00:00:00Z, nanos in [0, 1e9) (normalised otherwise),
  // offset_seconds east of UTC used when the time is written.
  static Timestamp FromUnix(int64_t seconds, int64_t nanos = 0, int32_t offset_seconds = 0);
  static Timestamp FromUnixNanos(int64_t nanos_since_epoch);
  static Timestamp FromSystem(std::chrono::system_clock::time_point tp);
  static Timestamp Now(const Clock& clock);

  bool IsZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }
  // Nanoseconds since the Unix epoch; saturates outside about years 1678..2262.
  int64_t UnixNanos() const;
  int32_t OffsetSeconds() const { return offset_; }
  std::chrono::system_clock::time_point ToSystem() const;

  // The same instant shown in another offset.
  Timestamp UTC() const { return In(0); }
  Timestamp In(int32_t offset_seconds) const;
  // The same instant in the machine's time zone (its offset at that instant).
  Timestamp Local() const;

  Timestamp Add(std::chrono::nanoseconds d) const;
  // this - other, saturating at the limits of nanoseconds.
  std::chrono::nanoseconds Sub(const Timestamp& other) const;
  // Instant comparisons; the offset does not take part.
  bool Before(const Timestamp& o) const { return Compare(o) < 0; }
  bool After(const Timestamp& o) const { return Compare(o) > 0; }
  bool SameInstant(const Timestamp& o) const { return Compare(o) == 0; }
  int Compare(const Timestamp& o) const;

  // Same instant and same offset (one instant written with two offsets differs).
  bool operator==(const Timestamp&) const = default;

  // Calendar fields in the time's own offset.
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
    int32_t nanos;
  };
  Civil ToCivil() const;

  // RFC 3339 with whole seconds, in the time's own offset ("Z" when the offset is 0):
  // "2026-01-02T03:04:05Z", "2026-01-02T11:04:05+08:00". Years outside 0..9999 fail.
  [[nodiscard]] Result<std::string> FormatRFC3339() const;
  // As FormatRFC3339 with up to nine fraction digits, trailing zeros and a bare point
  // dropped: "2026-01-02T03:04:05.12Z".
  [[nodiscard]] Result<std::string> FormatRFC3339Nano() const;

  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  int64_t seconds_ = kZeroSeconds;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// Error code of every parse failure; the cause says what was wrong.
inline constexpr std::string_view kTimestampInvalid = "timestamp_invalid";
inline constexpr std::string_view kTimestampYearOutOfRange = "timestamp_year_out_of_range";

// Strict RFC 3339: YYYY-MM-DDTHH:MM:SS[.F{1,9}](Z|+hh:mm|-hh:mm), upper-case T and Z,
// fields in range (day within its month, no leap second). The offset is kept.
[[nodiscard]] Result<Timestamp> ParseRFC3339(std::string_view text);

// The machine zone's offset from UTC at an instant, in seconds.
int32_t LocalOffsetAt(int64_t unix_seconds);

}  // namespace base
