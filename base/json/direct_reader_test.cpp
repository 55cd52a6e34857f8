// The direct reader against the RapidJSON reader: wherever the direct one gives a value,
// it is the same value to the byte (kinds, member order, literals, source ranges, the
// bytes consumed); where it declines, the RapidJSON reader decides.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/reader_internal.h"
#include "base/json/value_difference.h"

namespace base::json {
namespace {

// Compares the two readers on text. Returns whether the direct reader took it.
bool ExpectSameReading(std::string_view text, size_t max_depth = kDefaultMaxDepth) {
  // A failure inside names the text it came from, cut to 200 bytes so that a long random text does
  // not flood the log.
  SCOPED_TRACE(std::string(text.substr(0, 200)));
  auto direct = internal::ReadDirect(text, max_depth);
  auto reference = internal::ReadOnRapidJson(text, {.max_depth = max_depth}, true);
  // A decline ends the comparison with no expectation made, so a caller that needs the text taken
  // must check the result itself.
  if (!direct) return false;
  EXPECT_TRUE(reference) << "the direct reader took text the RapidJSON reader refuses: "
                         << reference.error().text();
  // The mismatch is already recorded above; leaving here keeps the lines below from dereferencing
  // an empty reference. The answer is still true, because the direct reader did take the text.
  if (!reference) return true;
  EXPECT_EQ(direct->consumed, reference->consumed);
  EXPECT_EQ(internal::Difference(direct->value, reference->value), "");
  return true;
}

TEST(DirectReaderTest, SameValuesAsTheRapidJsonReader) {
  // Each of these is taken by the direct reader (so that it is the one checked here).
  const std::string cases[] = {
      "null",
      " true ",
      "false",
      "0",
      "-0",
      "-0.0",
      "1.50",
      "12345678901234567890",
      "9223372036854775807",
      "-9223372036854775808",
      "1e-400",
      "1E+308",
      "0.1e-5",
      "123456789012345.6789",
      "4.9406564584124654e-324",
      "1.7976931348623157e308",
      "179769313486231570e291",
      "[-1797693134862315807e290]",
      R"("")",
      R"("plain ascii that runs longer than sixteen bytes")",
      R"("esc \" \\ \/ \b \f \n \r \t \u0000 \u00e9 \u20AC")",
      R"("pair \ud83d\ude00 lone \ud800 \udc00x \ud800\u0041 \ud800\ud800")",
      "\"utf8 \xe4\xb8\xad \xf0\x9f\x98\x80 bad \xff\xe4\xb8 \xc0\xaf \xed\xa0\x80 end\"",
      "\"bad then escape \xc3\\u00a9\"",
      // After an escape: plain runs longer than a block, then valid, truncated and stray
      // bytes from 0x80 on, each read as the general reader reads them.
      "\"\\n a plain run longer than sixteen bytes \\t and \xe4\xb8\xad \xf0\x9f\x98\x80 end\"",
      "\"\\u00e9\xe2\x82 \\n\xff\\t\xc3\\u00a9 \xed\xa0\x80\"",
      R"([])",
      R"({})",
      " [ 1 , \"x\" , { } , [ ] ]\n",
      R"({"a" : [ 1 , "x" ], "b":{ }, "c" :true})",
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"x":1},"a":[2,3]})",
      R"({"k\u0000a":1,"k\u0000b":2})",
      R"({"":0,"":1})",
      "{\"\xff\":1,\"\xfe\":2}",
      R"([[[[[[[[[[1]]]]]]]]]])",
      R"({"a":[{"b":[{"c":null}]}],"d":"e"} trailing)",
      "[1] [2]",
      "[1]]",
      "1x",
      "01",
      "{}\0",
  };
  for (const auto& c : cases) {
    // Without this check a declined text would pass unnoticed, since ExpectSameReading compares
    // nothing then.
    EXPECT_TRUE(ExpectSameReading(c)) << "declined: " << c;
  }
  // Large objects find repeated names through an index.
  std::string big = "{";
  // Names run k0 to k149 and then k0 to k49 again, so 50 names repeat. The member added after the
  // loop gives k3 a third value, after 3 and 153, and closes the object without a trailing comma.
  for (int i = 0; i < 200; ++i) big += "\"k" + std::to_string(i % 150) + "\":" + std::to_string(i) + ",";
  big += "\"k3\":\"last\"}";
  EXPECT_TRUE(ExpectSameReading(big));
}

TEST(DirectReaderTest, DeclinesWhatItCannotBeSureOf) {
  // The literals near 1.797e308 pair with those in the test above: -1797693134862315807e290 still
  // rounds to the largest finite double, while -1797693134862315808e290 is past the halfway point
  // (about 1.7976931348623158079e308) and overflows. The last entry passes its length because a C
  // string would end at the NUL.
  const std::string cases[] = {
      "",
      "   ",
      "{\"a\":1",
      "[1,]",
      "[,1]",
      "{,}",
      "[1 2]",
      "{\"a\" 1}",
      "{1:2}",
      "tru",
      "nul",
      "-",
      "1.",
      ".5",
      "1e",
      "1e+",
      "+1",
      "\"a\x01\"",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\uZZZZ\"",
      "\"abc",
      "1e400",
      "-1e309",
      "0e400",
      "0.0e309",
      "[1,123456789012345678901234567890e300]",
      "179769313486231590e291",
      "[-1797693134862315808e290]",
      "\xef\xbb\xbf{}",
      "]",
      "{\"a\":}",
      "{\"a\":1,}",
      "[\"a\\\"]",
      std::string("[\0]", 3),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(internal::ReadDirect(c, kDefaultMaxDepth));
    // Read still answers as the RapidJSON reader does.
    auto r = Read(c, {.first_value_only = true});
    // The true asks for the first value only, matching first_value_only in the Read call;
    // otherwise text after the first value could make the two answers differ.
    auto reference = internal::ReadOnRapidJson(c, {}, true);
    ASSERT_EQ(r.has_value(), reference.has_value());
    if (!r) {
      EXPECT_EQ(r.error().text(), reference.error().text());
    }
  }
  // The depth cap, whatever the counting pass saw.
  EXPECT_FALSE(internal::ReadDirect("[[[1]]]", 2));
  // An empty innermost object counts as a level of its own: three objects here against a limit of
  // 2. The number inside [[1]] below adds none, so two arrays fit.
  EXPECT_FALSE(internal::ReadDirect("{\"a\":{\"b\":{}}}", 2));
  EXPECT_TRUE(internal::ReadDirect("[[1]]", 2));
}

// Random JSON texts, some of them broken at one byte, through both readers.
class TextGenerator {
 public:
  // All choices come from this one seed, so a failing text comes up again on the next run with the
  // same standard library.
  explicit TextGenerator(uint32_t seed) : rng_(seed) {}

  std::string Text() {
    std::string out;
    Value(out, 0);
    return out;
  }

 private:
  // Gives an index from 0 to n - 1. n must be at least 1, as n - 1 wraps around for 0.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void Space(std::string& out) {
    static constexpr std::string_view kSpaces[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
    out += kSpaces[Pick(std::size(kSpaces))];
  }

  void String(std::string& out) {
    static constexpr std::string_view kPieces[] = {
        "a",
        "key",
        "Customer number 17",
        "\\\"",
        "\\\\",
        "\\n",
        "\\u00e9",
        "\\ud83d\\ude00",
        "\\ud800",
        "\\udfff",
        "\xe4\xb8\xad",
        "\xff",
        "\xc3",
        "\xf0\x9f\x98",
        "<&>",
        "\\u0000",
        "/",
        "\\/",
        "0123456789abcdef0123",
        "\xe2\x80\xa8",
    };
    out += '"';
    for (size_t n = Pick(5); n; --n) out += kPieces[Pick(std::size(kPieces))];
    out += '"';
  }

  // The list includes 0e400, which the direct reader declines, so one such number anywhere makes
  // it decline the whole text.
  void Number(std::string& out) {
    static constexpr std::string_view kNumbers[] = {
        "0",
        "-0",
        "1",
        "-17",
        "1.5",
        "1250.5",
        "0.000123",
        "1e5",
        "1E-7",
        "2.5e+10",
        "1e308",
        "1e-400",
        "0e400",
        "1e309",
        "123456789012345678",
        "99.999999999999999",
        "-0.0",
        "3.14159",
        "18446744073709551616",
        "1e22",
        "1e23",
        "5e-324",
    };
    out += kNumbers[Pick(std::size(kNumbers))];
  }

  void Value(std::string& out, int depth) {
    Space(out);
    // Kinds 0 to 4 are scalars, so a value at depth 7 cannot open a container and the recursion
    // ends. Above that, 5 is an array and both 6 and 7 fall to the default, making objects twice
    // as likely as arrays.
    const size_t kind = depth > 6 ? Pick(5) : Pick(8);
    switch (kind) {
      case 0:
        out += "null";
        break;
      case 1:
        out += Pick(2) ? "true" : "false";
        break;
      case 2:
      case 3:
        Number(out);
        break;
      case 4:
        String(out);
        break;
      case 5: {
        out += '[';
        for (size_t n = Pick(5), i = 0; i < n; ++i) {
          if (i) out += ',';
          Value(out, depth + 1);
        }
        Space(out);
        out += ']';
        break;
      }
      default: {
        out += '{';
        // The outermost object may get up to 23 members, nested ones at most 5, which gives some
        // wide objects without the text growing at every level.
        for (size_t n = Pick(depth == 0 ? 24 : 6), i = 0; i < n; ++i) {
          if (i) out += ',';
          Space(out);
          String(out);
          Space(out);
          out += ':';
          Value(out, depth + 1);
        }
        Space(out);
        out += '}';
      }
    }
    Space(out);
  }

  std::mt19937 rng_;
};

TEST(DirectReaderTest, RandomTextsReadTheSame) {
  TextGenerator gen(20261215);
  // Damage draws from its own generator, so changing how texts are broken leaves the sequence from
  // gen as it was.
  std::mt19937 rng(7);
  size_t taken = 0;
  constexpr size_t kTexts = 3000;
  static constexpr char kBytes[] = {'"', '\\', ',', ':', '[', ']',    '{', '}',
                                    ' ', '0',  'e', '-', '.', '\x80', '\0'};
  for (size_t i = 0; i < kTexts; ++i) {
    std::string text = gen.Text();
    // Every third text is damaged: i = 1 and 7 get a byte replaced, i = 4 and 10 are cut. A cut
    // keeps at bytes, which is always fewer than before and may be none.
    if (i % 3 == 1 && !text.empty()) {
      // One byte replaced or the text cut short.
      const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(rng);
      if (i % 2) {
        text[at] = kBytes[std::uniform_int_distribution<size_t>(0, std::size(kBytes) - 1)(rng)];
      } else {
        text.resize(at);
      }
    }
    taken += ExpectSameReading(text);
    if (::testing::Test::HasFailure()) break;
  }
  // Most well-formed texts go the direct way.
  EXPECT_GT(taken, kTexts / 2);
}

TEST(DirectReaderTest, ShortDecimalsReadAsTheGeneralParser) {
  // The literal's double through Number::FromText and through std::from_chars.
  std::mt19937_64 rng(42);
  std::vector<std::string> literals = {"0.1",
                                       "0.3",
                                       "1.15",
                                       "2.675",
                                       "1e-7",
                                       "-0.0",
                                       "999999999999999",
                                       "999999999999999.9",
                                       "0.000000000000000000000001",
                                       "1234567.0000001",
                                       "9007199254740993",
                                       "0.30000000000000004",
                                       "100000000000000000000000"};
  for (int i = 0; i < 20000; ++i) {
    std::string digits = std::to_string(rng() % 1000000000000000000ull);
    // Keeps 1 to all of the at most 18 digits, from the front, so the literal has no needless
    // leading zero.
    digits.resize(1 + rng() % digits.size());
    const size_t point = rng() % (digits.size() + 1);
    std::string lit = (rng() % 2 ? "-" : "") + digits.substr(0, point);
    // A point at 0 leaves no integer digits, and JSON needs one. From 1234, point 0 gives 0.1234,
    // point 2 gives 12.34 and point 4 gives 1234 with no fraction.
    if (lit.empty() || lit == "-") lit += "0";
    if (point < digits.size()) lit += "." + digits.substr(point);
    literals.push_back(lit);
  }
  for (const auto& lit : literals) {
    double want = 0;
    std::from_chars(lit.data(), lit.data() + lit.size(), want);
    // Comparing bits tells -0.0 from 0.0, which == would call equal, and allows no difference in
    // the last place.
    EXPECT_EQ(std::bit_cast<uint64_t>(Number::FromText(lit).AsDouble()), std::bit_cast<uint64_t>(want))
        << lit;
  }
}

}  // namespace
}  // namespace base::json
