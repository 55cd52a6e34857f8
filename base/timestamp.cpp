/*
 * Turns RFC 3339 text into an instant with a display offset and back, and does saturating
 * arithmetic on instants. ParseRFC3339 checks the text, counts days from the calendar date and
 * takes the offset off; Format goes the other way through ToCivil, which adds the offset before
 * splitting days and seconds. FromUnix brings the nanoseconds into [0, 1e9) by rounding down, also
 * before 1970, and comparing and writing rely on that form.
 */
#include "base/timestamp.h"

#include <ctime>
#include <limits>

#include "base/clock.h"

namespace base {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so the leap day comes last and needs no special case: 1970-01-01
  // becomes year 1969, day 306, and the sum below ends as 719468 - 719468 = 0.
  y -= m <= 2;
  // Division truncates towards zero, so a negative year is shifted first: -1 gives era -1 and yoe
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, while 146000 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Rounds down where / truncates: -1 ns over one second gives -1, not 0. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m indexes the table, so it must already be known to lie in 1..12.
int DaysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

std::unexpected<Error> Invalid(const char* why) { return Fail(std::string(kTimestampInvalid), Error(why)); }

// The length is checked before any read. After a false return, out may hold a partial number or be
// untouched.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// v must not be negative. Digits are gathered lowest first and written backwards; width is a
// minimum, so 5 at width 2 gives "05".
void Put(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

Result<std::string> Format(const Timestamp& t, bool nanos) {
  const Timestamp::Civil c = t.ToCivil();
  if (c.year < 0 || c.year > 9999) return Fail(std::string(kTimestampYearOutOfRange));
  const int32_t off = t.OffsetSeconds();
  // Keeps the offset hours within 23, the range ParseRFC3339 accepts.
  if (off <= -86400 || off >= 86400) return Fail("timestamp_offset_out_of_range");
  std::string out;
  out.reserve(35);
  Put(out, c.year, 4);
  out.push_back('-');
  Put(out, c.month, 2);
  out.push_back('-');
  Put(out, c.day, 2);
  out.push_back('T');
  Put(out, c.hour, 2);
  out.push_back(':');
  Put(out, c.minute, 2);
  out.push_back(':');
  Put(out, c.second, 2);
  if (nanos && c.nanos != 0) {
    std::string frac;
    // The leading zeros carry the value: 5000000 ns is padded to "005000000", then cut to "005". A
    // non-zero value leaves at least one digit.
    Put(frac, c.nanos, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  if (off == 0) {
    out.push_back('Z');
  } else {
    const int32_t a = off < 0 ? -off : off;
    out.push_back(off < 0 ? '-' : '+');
    Put(out, a / 3600, 2);
    out.push_back(':');
    Put(out, a / 60 % 60, 2);
  }
  return out;
}

}  // namespace

Timestamp Timestamp::FromUnix(int64_t seconds, int64_t nanos, int32_t offset_seconds) {
  Timestamp t;
  // Whole seconds are carried out of nanos in either direction: (10, -1) becomes 9 s and 999999999
  // ns.
  t.seconds_ = seconds + FloorDiv(nanos, kNanosPerSecond);
  t.nanos_ = static_cast<int32_t>(nanos - FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond);
  t.offset_ = offset_seconds;
  return t;
}

Timestamp Timestamp::FromUnixNanos(int64_t nanos_since_epoch) { return FromUnix(0, nanos_since_epoch); }

Timestamp Timestamp::FromSystem(std::chrono::system_clock::time_point tp) {
  return FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

Timestamp Timestamp::Now(const Clock& clock) { return clock.Now(); }

int64_t Timestamp::UnixNanos() const {
  // The product can pass 64 bits (the zero time is about -6.2e19 ns), so it is formed in 128 bits
  // and then clamped.
  const __int128 n = static_cast<__int128>(seconds_) * kNanosPerSecond + nanos_;
  if (n > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (n < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(n);
}

std::chrono::system_clock::time_point Timestamp::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNanos())));
}

Timestamp Timestamp::In(int32_t offset_seconds) const {
  Timestamp t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Timestamp Timestamp::Local() const { return In(LocalOffsetAt(seconds_)); }

Timestamp Timestamp::Add(std::chrono::nanoseconds d) const {
  // The remainder has the sign of d, so the nanosecond sum may be negative or reach a second;
  // FromUnix carries it. The offset is kept.
  const int64_t n = d.count();
  return FromUnix(seconds_ + n / kNanosPerSecond, nanos_ + n % kNanosPerSecond, offset_);
}

std::chrono::nanoseconds Timestamp::Sub(const Timestamp& other) const {
  const __int128 n =
      (static_cast<__int128>(seconds_) - other.seconds_) * kNanosPerSecond + (nanos_ - other.nanos_);
  if (n > std::numeric_limits<int64_t>::max()) return std::chrono::nanoseconds::max();
  if (n < std::numeric_limits<int64_t>::min()) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(static_cast<int64_t>(n));
}

int Timestamp::Compare(const Timestamp& o) const {
  // Seconds can decide alone because nanos_ is never negative: -0.1 s is stored as -1 s and
  // 900000000 ns.
  if (seconds_ != o.seconds_) return seconds_ < o.seconds_ ? -1 : 1;
  if (nanos_ != o.nanos_) return nanos_ < o.nanos_ ? -1 : 1;
  return 0;
}

Timestamp::Civil Timestamp::ToCivil() const {
  const int64_t local = seconds_ + offset_;
  // Rounding down keeps secs in 0..86399: local -1 is day -1 at 23:59:59.
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanos = nanos_;
  return c;
}

Result<std::string> Timestamp::FormatRFC3339() const { return Format(*this, false); }
Result<std::string> Timestamp::FormatRFC3339Nano() const { return Format(*this, true); }

Result<Timestamp> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size test must stay ahead of the first s[...] read; 19 is the length up to the seconds.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return Invalid("bad_syntax");
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t n = 0;
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Nine digits are the finest a nanosecond count can hold; a longer fraction is refused, not
      // rounded.
      if (++n > 9) return Invalid("fraction_too_long");
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (n == 0) return Invalid("bad_syntax");
    // Scales to nanoseconds: ".12" has n = 2, so 12 is multiplied by ten seven times to 120000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return Invalid("bad_syntax");
    }
    if (oh > 23 || om > 59) return Invalid("offset_out_of_range");
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Invalid("bad_syntax");
  }
  if (pos != s.size()) return Invalid("bad_syntax");
  // Month is checked before DaysIn uses it as an index.
  if (month < 1 || month > 12) return Invalid("month_out_of_range");
  if (day < 1 || day > DaysIn(year, month)) return Invalid("day_out_of_range");
  if (hour > 23) return Invalid("hour_out_of_range");
  if (minute > 59) return Invalid("minute_out_of_range");
  if (second > 59) return Invalid("second_out_of_range");
  // The text shows local time, so the offset is subtracted: 23:30 at -05:30 adds 19800 s and lands
  // at 05:00 UTC the next day.
  const int64_t local = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return Timestamp::FromUnix(local - offset, nanos, offset);
}

int32_t LocalOffsetAt(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // If the conversion fails, the offset falls back to 0, that is UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace base
