// Fuzzes the cron rule and the timezone text a scheduled workflow carries: the input is
// "rule|timezone|epoch seconds". A fixed offset is always within a day either way, and
// the rule test never reads past its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "legacy/workflow/cron_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace legacy::workflow;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t a = text.find('|');
  const std::string_view rule = text.substr(0, a);
  std::string_view tz, when;
  if (a != std::string_view::npos) {
    const size_t b = text.find('|', a + 1);
    tz = text.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
    if (b != std::string_view::npos) when = text.substr(b + 1);
  }
  int32_t offset = 0;
  if (ParseTimezoneOffset(tz, offset) && (offset < -(23 * 60 + 59) || offset > 23 * 60 + 59))
    __builtin_trap();
  const int64_t at = std::strtoll(std::string(when.substr(0, 20)).c_str(), nullptr, 10) % 100'000'000'000LL;
  (void)CronRuleMatches(rule, at, tz);
  (void)CronFieldMatches(rule, static_cast<int32_t>(at % 60), 0, 59);
  return 0;
}
