/*
 * Decides whether a five-field cron rule matches a given instant. CronRuleMatches splits the rule,
 * turns the epoch time into calendar values through the offset ParseTimezoneOffset finds, or the
 * machine's local zone if it finds none, and then tests each field. A field passes when one of its
 * comma-separated items does. No function remembers a match, so a caller that wants one firing per
 * minute must keep track of the minute itself.
 */
#include "legacy/workflow/cron_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <string>

namespace legacy::workflow {

namespace {

// The cast is needed because isspace is undefined for negative values, which a plain char above
// 127 can have.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The result points into the caller's text and is valid only as long as that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Optional white space and sign, then the digits up to the first other character;
// none gives 0. Clamped far beyond any bound, so long digit runs cannot overflow.
int64_t LeadingInteger(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  bool negative = false;
  // Steps over one sign of either kind and notes whether it was a minus. A second sign ends the
  // number, so "--5" gives 0.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) v = std::min<int64_t>(v * 10 + (s[i] - '0'), 1LL << 40);
  return negative ? -v : v;
}

// "H", "HH", "HMM", "HHMM", "H:MM" or "HH:MM" after the sign.
bool ParseOffsetDigits(std::string_view s, int32_t& hours, int32_t& minutes) {
  auto digits = [](std::string_view d) { return std::all_of(d.begin(), d.end(), IsDigit); };
  std::string_view h = s, m;
  if (const size_t colon = s.find(':'); colon != std::string_view::npos) {
    h = s.substr(0, colon);
    m = s.substr(colon + 1);
    if (m.size() != 2) return false;
  } else if (s.size() == 3 || s.size() == 4) {
    // The last two digits are the minutes: "123" becomes 1 and 23, "0330" becomes 03 and 30.
    h = s.substr(0, s.size() - 2);
    m = s.substr(s.size() - 2);
  }
  // An empty minute part passes the digit test and counts as 0. Five digits without a colon stay
  // whole in h and fail its length check.
  if (h.empty() || h.size() > 2 || !digits(h) || !digits(m)) return false;
  hours = static_cast<int32_t>(LeadingInteger(h));
  minutes = m.empty() ? 0 : static_cast<int32_t>(LeadingInteger(m));
  return true;
}

}  // namespace

bool CronItemMatches(std::string_view item, int32_t value, int32_t low, int32_t high) {
  if (item.empty()) return false;
  if (item == "*") return true;
  std::string_view base = item;
  int64_t step = 1;
  if (const size_t slash = item.find('/'); slash != std::string_view::npos) {
    base = item.substr(0, slash);
    step = LeadingInteger(item.substr(slash + 1));
    // Also catches a step without digits, which reads as 0 and would otherwise divide by zero
    // below.
    if (step <= 0) return false;
  }
  int64_t first = low, last = high;
  if (!base.empty() && base != "*") {
    if (const size_t dash = base.find('-'); dash != std::string_view::npos) {
      // A missing side reads as 0: "-5" is the range 0 to 5, while "9-" runs from 9 to 0 and
      // matches nothing.
      first = LeadingInteger(base.substr(0, dash));
      last = LeadingInteger(base.substr(dash + 1));
    } else {
      // A single number stays a single value even with a step: "5/15" matches 5 but not 20.
      first = last = LeadingInteger(base);
    }
    // Clamping also moves the point steps count from: "0-6/2" within 1 to 7 gives 1, 3, 5. A
    // number outside the bounds leaves an empty range.
    first = std::max<int64_t>(first, low);
    last = std::min<int64_t>(last, high);
  }
  return first <= value && value <= last && (value - first) % step == 0;
}

bool CronFieldMatches(std::string_view field, int32_t value, int32_t low, int32_t high) {
  for (;;) {
    const size_t comma = field.find(',');
    // Without a comma, substr takes the whole remainder, so the last item needs no special case.
    if (CronItemMatches(field.substr(0, comma), value, low, high)) return true;
    if (comma == std::string_view::npos) return false;
    field.remove_prefix(comma + 1);
  }
}

bool ParseTimezoneOffset(std::string_view text, int32_t& offset_minutes) {
  std::string t(Trim(text));
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (t.empty() || t == "LOCAL" || t == "SYSTEM") return false;
  if (t == "UTC" || t == "GMT" || t == "ETC/UTC" || t == "ETC/GMT") {
    offset_minutes = 0;
    return true;
  }
  if (t == "ASIA/SHANGHAI" || t == "PRC") {
    offset_minutes = 480;
    return true;
  }
  std::string_view rest = t;
  if (rest.starts_with("UTC") || rest.starts_with("GMT")) {
    // Trimmed again so that "UTC -5" works.
    rest = Trim(rest.substr(3));
    if (rest.empty()) {
      offset_minutes = 0;
      return true;
    }
  }
  // "8" and "UTC8" have no sign and end here, as do unknown zone names; the caller then uses local
  // time.
  if (rest.empty() || (rest.front() != '+' && rest.front() != '-')) return false;
  int32_t hours = 0, minutes = 0;
  if (!ParseOffsetDigits(rest.substr(1), hours, minutes) || hours > 23 || minutes >= 60) return false;
  offset_minutes = (hours * 60 + minutes) * (rest.front() == '-' ? -1 : 1);
  return true;
}

bool CronRuleMatches(std::string_view rule, int64_t epoch_seconds, std::string_view timezone) {
  std::array<std::string_view, 5> fields;
  size_t count = 0;
  for (size_t i = 0; i < rule.size();) {
    while (i < rule.size() && IsSpace(rule[i])) ++i;
    if (i == rule.size()) break;
    const size_t start = i;
    while (i < rule.size() && !IsSpace(rule[i])) ++i;
    if (count == fields.size()) return false;
    fields[count++] = rule.substr(start, i - start);
  }
  if (count != fields.size()) return false;
  std::tm tm{};
  int32_t offset = 0;
  if (ParseTimezoneOffset(timezone, offset)) {
    // Shifting the instant and reading it as UTC gives the zone's wall clock: 09:00 UTC with
    // offset 480 reads as 17:00.
    const std::time_t shifted = static_cast<std::time_t>(epoch_seconds + int64_t{offset} * 60);
    if (gmtime_r(&shifted, &tm) == nullptr) return false;
  } else {
    const std::time_t now = static_cast<std::time_t>(epoch_seconds);
    if (localtime_r(&now, &tm) == nullptr) return false;
  }
  // The C library counts Sunday as 0, but rules call it 7.
  const int32_t weekday = tm.tm_wday == 0 ? 7 : tm.tm_wday;
  return CronFieldMatches(fields[0], tm.tm_min, 0, 59) && CronFieldMatches(fields[1], tm.tm_hour, 0, 23) &&
         CronFieldMatches(fields[2], tm.tm_mday, 1, 31) &&
         CronFieldMatches(fields[3], tm.tm_mon + 1, 1, 12) && CronFieldMatches(fields[4], weekday, 1, 7);
}

}  // namespace legacy::workflow
