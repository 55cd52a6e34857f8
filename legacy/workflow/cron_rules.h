// Cron rules of scheduled workflows: five fields (minute, hour, day of month, month,
// day of week with Monday 1 ... Sunday 7), each a comma list of "*", numbers and ranges
// with an optional step counted from the low bound; day of month AND day of week must
// both match. A job's timezone text is a fixed offset or means the machine's local time.
//   CronRuleMatches("*/15 9-17 * * 1-5", time(nullptr), "UTC+8");
//   int32_t m = 0;  ParseTimezoneOffset("-03:30", m);   // true, m == -210
#pragma once

#include <cstdint>
#include <string_view>

namespace legacy::workflow {

bool CronRuleMatches(std::string_view rule, int64_t epoch_seconds, std::string_view timezone);
bool CronFieldMatches(std::string_view field, int32_t value, int32_t low, int32_t high);
bool CronItemMatches(std::string_view item, int32_t value, int32_t low, int32_t high);
// True with the offset in minutes east of UTC when the text names a fixed offset
// ("UTC", "GMT+8", "+08:00", "-0330", "Asia/Shanghai"); false for local time.
bool ParseTimezoneOffset(std::string_view text, int32_t& offset_minutes);

}  // namespace legacy::workflow
