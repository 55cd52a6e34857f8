/*
 * Checks the timestamp type mainly through its text: each parsed value is written, shifted or
 * compared, and the result is held against literal strings. Tables cover accepted and rejected
 * input, and single cases cover the year limits, carrying, saturation and the machine zone. The
 * zone test changes the process-wide TZ variable and puts it back before it ends.
 */
#include "base/timestamp.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/clock.h"

namespace base {
namespace {

TEST(Timestamp, ZeroTimeIsYearOne) {
  Timestamp zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339().value(), "0001-01-01T00:00:00Z");
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
  // The Unix epoch is a set time; only year one counts as zero.
  EXPECT_FALSE(Timestamp::FromUnix(0).IsZero());
}

TEST(Timestamp, ParseAndWriteRoundTrips) {
  // Each row gives one input and its three written forms. An input of "+00:00" comes back as "Z",
  // since both are offset 0.
  struct Case {
    const char* in;
    const char* nano;     // FormatRFC3339Nano in its own offset
    const char* seconds;  // FormatRFC3339 in its own offset
    const char* utc_nano;
  };
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05.120000000Z", "2026-01-02T03:04:05.12Z", "2026-01-02T03:04:05Z",
       "2026-01-02T03:04:05.12Z"},
      {"2026-01-02T03:04:05.000000001Z", "2026-01-02T03:04:05.000000001Z", "2026-01-02T03:04:05Z",
       "2026-01-02T03:04:05.000000001Z"},
      {"2026-01-02T03:04:05.0Z", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05.5+08:00", "2026-01-02T03:04:05.5+08:00", "2026-01-02T03:04:05+08:00",
       "2026-01-01T19:04:05.5Z"},
      {"2026-01-01T23:30:00-05:30", "2026-01-01T23:30:00-05:30", "2026-01-01T23:30:00-05:30",
       "2026-01-02T05:00:00Z"},
      {"2024-02-29T00:00:00+00:00", "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59Z",
       "9999-12-31T23:59:59.999999999Z"},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.9Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    // ASSERT leaves the whole test, so t is not read after a failed parse and later rows do not
    // run.
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->FormatRFC3339Nano().value(), c.nano);
    EXPECT_EQ(t->FormatRFC3339().value(), c.seconds);
    EXPECT_EQ(t->UTC().FormatRFC3339Nano().value(), c.utc_nano);
    // The nano form is the one read back, because the whole-second form drops the fraction. The
    // comparison below covers the offset too.
    auto again = ParseRFC3339(t->FormatRFC3339Nano().value());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *t);
  }
}

TEST(Timestamp, OffsetIsKeptAndTakesPartInEquality) {
  auto a = ParseRFC3339("2026-01-02T11:04:05+08:00").value();
  auto b = ParseRFC3339("2026-01-02T03:04:05Z").value();
  EXPECT_TRUE(a.SameInstant(b));
  // == also compares offsets, so 11:04:05+08:00 and 03:04:05Z differ although they are one
  // instant.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.OffsetSeconds(), 8 * 3600);
  EXPECT_EQ(a.UTC(), b);
  EXPECT_EQ(a.UnixSeconds(), 1767323045);
}

TEST(Timestamp, ParseRejects) {
  // Apart from the noted rows, these cover wrong field widths, a missing colon in the offset, text
  // before or after the time, and values out of range.
  const char* bad[] = {
      "",
      "2026-01-02",
      "2026-01-02 03:04:05Z",             // blank instead of T
      "2026-01-02t03:04:05Z",             // lower-case t
      "2026-01-02T03:04:05z",             // lower-case z
      "2026-01-02T03:04:05",              // no zone
      "2026-01-02T03:04:05.Z",            // bare point
      "2026-01-02T03:04:05.1234567891Z",  // ten fraction digits
      "2026-13-02T03:04:05Z",
      "2026-00-02T03:04:05Z",
      "2026-02-29T03:04:05Z",  // not a leap year
      "2026-04-31T03:04:05Z",
      "2026-01-02T24:00:00Z",
      "2026-01-02T03:60:05Z",
      "2026-01-02T03:04:60Z",  // no leap seconds
      "2026-01-02T03:04:05+24:00",
      "2026-01-02T03:04:05+08:60",
      "2026-01-02T03:04:05+0800",
      "2026-01-02T03:04:05+08",
      "2026-01-02T03:04:05Z ",
      " 2026-01-02T03:04:05Z",
      "26-01-02T03:04:05Z",
      "2026-1-02T03:04:05Z",
      "+2026-01-02T03:04:05Z",
  };
  for (const char* s : bad) {
    auto t = ParseRFC3339(s);
    EXPECT_FALSE(t) << s;
    // The error exists only on failure, and EXPECT above does not stop the loop. Only the code is
    // compared, not the cause.
    if (!t) {
      EXPECT_TRUE(t.error().Is(kTimestampInvalid)) << t.error().text();
    }
  }
}

TEST(Timestamp, YearsOutsideZeroTo9999CannotBeWritten) {
  // One second later is year 10000. Add itself succeeds; the limit applies on writing.
  auto late = ParseRFC3339("9999-12-31T23:59:59Z").value().Add(std::chrono::seconds(1));
  EXPECT_EQ(late.FormatRFC3339().error().text(), kTimestampYearOutOfRange);
  EXPECT_FALSE(late.FormatRFC3339Nano());
  // One nanosecond before year 0 falls in year -1.
  auto early = ParseRFC3339("0000-01-01T00:00:00Z").value().Add(std::chrono::nanoseconds(-1));
  EXPECT_FALSE(early.FormatRFC3339Nano());
  // An offset can carry an instant across the limit.
  auto edge = ParseRFC3339("9999-12-31T23:00:00Z").value();
  // 23:00 shown two hours further east is already 01:00 in year 10000.
  EXPECT_FALSE(edge.In(2 * 3600).FormatRFC3339());
}

TEST(Timestamp, ArithmeticAndNormalisation) {
  auto t = Timestamp::FromUnix(10, -1);
  EXPECT_EQ(t.UnixSeconds(), 9);
  EXPECT_EQ(t.Nanos(), 999999999);
  EXPECT_EQ(Timestamp::FromUnixNanos(-1).FormatRFC3339Nano().value(), "1969-12-31T23:59:59.999999999Z");
  auto a = Timestamp::FromUnix(100, 500);
  // 100 s and 500 ns plus 1.5 s is 101 s and 500000500 ns; Sub must give back exactly 1500 ms.
  auto b = a.Add(std::chrono::milliseconds(1500));
  EXPECT_EQ(b.Sub(a), std::chrono::milliseconds(1500));
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  // Year one lies about 6.2e19 ns before 1970, beyond the 9.2e18 that 64 bits can hold.
  EXPECT_EQ(Timestamp().Sub(Timestamp::FromUnix(0)), std::chrono::nanoseconds::min());  // saturates
  auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  EXPECT_EQ(Timestamp::FromSystem(sys).ToSystem(), sys);
}

TEST(Timestamp, LocalUsesTheMachineZone) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the text old points to; afterwards old is only
  // tested for null.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  // localtime_r need not read TZ again by itself, so the change is applied here.
  tzset();
  auto t = ParseRFC3339("2026-01-02T03:04:05.25Z").value().Local();
  // EXPECT, not ASSERT, so that a mismatch still reaches the code that restores TZ.
  EXPECT_EQ(t.FormatRFC3339Nano().value(), "2026-01-02T11:04:05.25+08:00");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // A variable that was unset is removed again, not left behind as an empty one.
    unsetenv("TZ");
  }
  tzset();
}

TEST(Timestamp, NowComesFromTheClock) {
  // A fake clock gives a known time to compare with; for the real clock only a set time can be
  // expected.
  FakeClock clock(ParseRFC3339("2026-05-06T07:08:09Z").value());
  EXPECT_EQ(Timestamp::Now(clock).FormatRFC3339().value(), "2026-05-06T07:08:09Z");
  EXPECT_FALSE(Timestamp::Now(RealClock()).IsZero());
}

}  // namespace
}  // namespace base
