// Cron rules and timezone texts: the Part's cases as tables, and every minute of a leap
// year checked against an independent matcher in python3 (fixed offsets and a local
// zone with summer time).
#include "legacy/workflow/cron_rules.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <string>
#include <vector>

#include <json/value.h>

#include "base/context.h"
#include "base/process.h"
#include "base/testkit/temp_dir.h"

namespace legacy::workflow {
namespace {

TEST(WorkflowCronRules, ItemsAndFields) {
  struct Case {
    const char* field;
    int value, low, high;
    bool match;
  };
  const Case cases[] = {
      {"*/15", 0, 0, 59, true},
      {"*/15", 45, 0, 59, true},
      {"*/15", 50, 0, 59, false},
      {"*/10", 31, 1, 31, true},
      {"*/10", 30, 1, 31, false},  // steps count from the low bound
      {"5/15", 5, 0, 59, true},
      {"5/15", 20, 0, 59, false},
      {"1-5/2", 3, 1, 7, true},
      {"1-5/2", 4, 1, 7, false},
      {"0", 0, 1, 7, false},  // weekday 0 never matches
      {"0-6", 7, 1, 7, false},
      {"0-6", 6, 1, 7, true},
      {"7", 7, 1, 7, true},
      {"5-1", 3, 0, 59, false},
      {"60", 59, 0, 59, false},
      {"a-b", 0, 0, 59, true},
      {",5", 5, 0, 59, true},
      {",", 0, 0, 59, false},
      {"", 0, 0, 59, false},
      {"*/0", 0, 0, 59, false},
      {"*/-5", 0, 0, 59, false},
      {"*/x", 0, 0, 59, false},
      {"1,2,9", 9, 0, 59, true},
      {" 9", 9, 0, 59, true},
      {"9-", 9, 0, 59, false},
      {"99999999999999999999", 59, 0, 59, false},
      {"*/99999999999999999999", 0, 0, 59, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CronFieldMatches(c.field, c.value, c.low, c.high), c.match)
        << "'" << c.field << "' value " << c.value << " in " << c.low << "-" << c.high;
}

TEST(WorkflowCronRules, TimezoneTexts) {
  struct Case {
    const char* text;
    bool fixed;
    int offset;
  };
  // "+123" is 1 hour 23 minutes, so 60 + 23 = 83. "+8:3" fails for its one-digit minutes and
  // "+12345" for its length.
  const Case cases[] = {
      {"UTC+8", true, 480}, {"+08:00", true, 480},  {"+0800", true, 480},
      {"gmt+8", true, 480}, {"-03:30", true, -210}, {"+123", true, 83},
      {" utc ", true, 0},   {"Etc/GMT", true, 0},   {"Asia/Shanghai", true, 480},
      {"PRC", true, 480},   {"UTC -5", true, -300}, {"GMT", true, 0},
      {"8", false, 0},      {"UTC8", false, 0},     {"Europe/Berlin", false, 0},
      {"+24", false, 0},    {"+05:60", false, 0},   {"", false, 0},
      {"local", false, 0},  {"SYSTEM", false, 0},   {"+8:3", false, 0},
      {"+12345", false, 0}, {"+", false, 0},        {"UTC+", false, 0},
  };
  for (const Case& c : cases) {
    // No text can yield this value, as the largest offset is 23 * 60 + 59 = 1439. A success that
    // left the offset unwritten would therefore show.
    int32_t offset = 12345;
    EXPECT_EQ(ParseTimezoneOffset(c.text, offset), c.fixed) << c.text;
    if (c.fixed) {
      EXPECT_EQ(offset, c.offset) << c.text;
    }
  }
}

// 2028-01-03 is a Monday; 2028-05-01 a Monday, the first of its month.
TEST(WorkflowCronRules, RulesAtKnownTimes) {
  const int64_t monday_0900 = 1830502800, sunday_0900 = monday_0900 - 86400, may_first_0800 = 1840780800;
  struct Case {
    const char* rule;
    int64_t at;
    const char* tz;
    bool match;
  };
  // Seven days after 1 May is a Monday but the 8th, so the day of month fails although the weekday
  // matches. Thirty-one days before it is 31 March. Rules with four or six fields match nothing.
  const Case cases[] = {
      {"0 9 * * 1-5", monday_0900, "UTC", true},
      {"0 9 * * 1-5", sunday_0900, "UTC", false},
      {"0 9 * * 7", sunday_0900, "UTC", true},
      {"0 9 * * 0", sunday_0900, "UTC", false},
      {"0 8 1 * 1", may_first_0800, "UTC", true},
      {"0 8 1 * 1", may_first_0800 + 7 * 86400, "UTC", false},
      {"0 8 1 * *", may_first_0800 - 31 * 86400, "UTC", false},
      {"0 9 * *", monday_0900, "UTC", false},
      {"0 9 * * * *", monday_0900, "UTC", false},
      {"0 17 * * 1", monday_0900, "UTC+8", true},
      {"0 17 * * 1", monday_0900, "Asia/Shanghai", true},
      {"\t0  9 *\n* 1 ", monday_0900, "GMT", true},
      {"", monday_0900, "UTC", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CronRuleMatches(c.rule, c.at, c.tz), c.match)
        << "'" << c.rule << "' at " << c.at << " " << c.tz;
}

// A zone name the Part does not know means local time: set TZ and it follows.
class LocalZone {
 public:
  // Changes the zone of the whole process, so no other thread should read the environment or local
  // time meanwhile.
  explicit LocalZone(const char* zone) {
    // The old value is copied because setenv may invalidate the pointer getenv returned. The flag
    // keeps an unset TZ apart from an empty one.
    if (const char* old = ::getenv("TZ")) saved_ = old, had_ = true;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // An unset TZ is removed again rather than set to empty text, since the two can mean different
  // zones. The tzset call makes the library take up the change, which localtime_r need not do by
  // itself.
  ~LocalZone() {
    if (had_)
      ::setenv("TZ", saved_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(WorkflowCronRules, EveryMinuteOfALeapYearAgreesWithAnIndependentMatcher) {
  const char* zone = "America/New_York";  // summer time moves the local hour twice a year
  // Must stand before the first match and last until the end of the test: the rows with
  // "Europe/Berlin", "local" and "UTC8" are all computed in this zone.
  LocalZone local(zone);
  const int64_t start = 1830297600;  // 2028-01-01T00:00:00Z
  // 366 * 24 * 60 = 527040 minutes for each rule.
  const int minutes = 366 * 24 * 60;
  struct Case {
    const char* rule;
    const char* tz;
  };
  // Some rows can be checked by hand. "0 0 29 2 *" matches once, on the leap day. "5,10-12/2 23 31
  // 1,3-12/4 *" means minutes 5, 10 and 12 on the 31st of months 1, 3, 7 and 11; November has no
  // 31st, so 3 * 3 = 9 matches. The four-field rule matches never. In the local 02:30 row, autumn
  // adds no extra match, because the hour repeated in New York starts at 01:00.
  const Case cases[] = {
      {"*/15 * * * *", "UTC"},
      {"0 9 * * 1-5", "Europe/Berlin"},
      {"30 2 * * *", "local"},
      {"0 8 1 * 1", "UTC+8"},
      {"0 0 29 2 *", "-03:30"},
      {"*/7 1-5/2 */10 * 7", "+123"},
      {"5,10-12/2 23 31 1,3-12/4 *", "GMT-11"},
      {"0 12 * * 0-6", "UTC8"},
      {"59 23 * 12 6,7", "Asia/Shanghai"},
      {"0 9 * *", "UTC"},
  };
  Json::Value plan(Json::objectValue);
  plan["start"] = static_cast<Json::Int64>(start);
  plan["minutes"] = minutes;
  for (const Case& c : cases) {
    Json::Value item(Json::objectValue);
    item["rule"] = c.rule;
    item["tz"] = c.tz;
    // Set explicitly so that a rule without matches still carries an empty list instead of lacking
    // the member.
    item["matches"] = Json::Value(Json::arrayValue);
    // Matches are recorded as minutes since the start, not as epoch times.
    for (int i = 0; i < minutes; ++i)
      if (CronRuleMatches(c.rule, start + 60LL * i, c.tz)) item["matches"].append(i);
    plan["cases"].append(item);
  }
  base::testkit::TempDir dir{"cron_rules"};
  const std::string path = dir.File("cases.json");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // python3 opens it.
  std::ofstream(path) << plan.toStyledString();
  base::ProcessOptions o;
  o.program = "/usr/bin/python3";
  // The zone's name is passed along because the script has to work out the local times on its own.
  o.args = {std::string(TESSIVA_SOURCE_DIR) + "/legacy/workflow/testdata/cron_matcher.py", path, zone};
  auto r =
      base::RunProcess(o, base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(10)));
  // Stops the test here if the process gave no result, as the lines below dereference it.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << r->stdout_data << r->stderr_data;
  // The summer-time gap: 02:30 local does not exist on 12 March 2028, so one day fewer.
  EXPECT_NE(r->stdout_data.find("rule='30 2 * * *' tz='local' matches=365"), std::string::npos)
      << r->stdout_data;
}

}  // namespace
}  // namespace legacy::workflow
