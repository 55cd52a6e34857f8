// Cross-checks time formatting and the crypto helpers against python3's standard library
// over random values.
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/process.h"
#include "base/timestamp.h"

namespace base {
namespace {

// Builds one input line and one expected output line per case, then runs the script once over the
// whole input and compares its output line by line. Both lists must therefore stay in the same
// order.
TEST(Oracle, TimesAndDigestsAgreeWithPython) {
  auto python = LookPath("/usr/bin/python3");
  ASSERT_TRUE(python) << "python3 is needed for this test (scripts/setup installs it)";

  // The fixed seed repeats the same cases on each run with the same standard library, so a failing
  // case number can be found again.
  std::mt19937_64 rng(20260102);
  // Python's datetime covers years 1..9999.
  std::uniform_int_distribution<int64_t> secs(-62135596800 + 86400, 253402300799 - 86400);
  std::uniform_int_distribution<int64_t> nanos(0, 999999999);
  // Offsets reach 18 hours either way, less than the day trimmed from each end of the seconds
  // range, so the local date stays within years 1 to 9999 too.
  std::uniform_int_distribution<int> minutes(-18 * 60, 18 * 60);
  std::uniform_int_distribution<int> len(0, 200);

  std::string input;
  std::vector<std::string> ours;
  for (int i = 0; i < 2000; ++i) {
    const int64_t s = secs(rng);
    // Cases rotate through whole seconds, microseconds and full nanoseconds: 123456789 is cut to
    // 123456000 in the second kind.
    const int64_t n = i % 3 == 0 ? 0 : (i % 3 == 1 ? nanos(rng) / 1000 * 1000 : nanos(rng));
    const int off = i % 4 == 0 ? 0 : minutes(rng) * 60;
    input += "time " + std::to_string(s) + " " + std::to_string(n) + " " + std::to_string(off) + "\n";
    const Timestamp t = Timestamp::FromUnix(s, n, off);
    auto text = t.FormatRFC3339Nano();
    ASSERT_TRUE(text);
    auto back = ParseRFC3339(*text);
    ASSERT_TRUE(back) << *text;
    EXPECT_EQ(*back, t) << *text;
    ours.push_back(*text);
  }
  for (int i = 0; i < 300; ++i) {
    std::string bytes(static_cast<size_t>(len(rng)), '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    input += "bytes " + HexEncode(bytes) + "\n";
    // Empty bytes encode to empty text, which would leave a gap between the spaces; "-" keeps the
    // field visible.
    auto b64 = [](std::string s) { return s.empty() ? std::string("-") : s; };
    ours.push_back(Sha256Hex(bytes) + " " + HmacSha256Hex("k", bytes) + " " + b64(Base64Encode(bytes)) + " " +
                   b64(Base64Encode(bytes, Base64::kURL)));
    EXPECT_EQ(Base64Decode(Base64Encode(bytes, Base64::kRawURL), Base64::kRawURL).value(), bytes);
  }

  ProcessOptions o;
  o.program = *python;
  o.args = {std::string(TESSIVA_TESTDATA_DIR) + "/oracle.py"};
  o.stdin_data = input;
  auto r = RunProcess(o, Context::WithTimeout(Context::Background(), std::chrono::seconds(120)));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->Success()) << r->Describe() << " " << r->stderr_data;

  std::istringstream lines(r->stdout_data);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(i, ours.size());
    EXPECT_EQ(ours[i], line) << "case " << i;
    ++i;
  }
  // Catches output that stops early, which the loop alone would accept.
  EXPECT_EQ(i, ours.size());
}

}  // namespace
}  // namespace base
