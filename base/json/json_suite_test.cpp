// The public JSON parsing suite through every form of the reader: Read (exactly one
// value) and ReadFirst (the first value), and the two readers behind them, the direct one
// and the one on RapidJSON, each in both modes. "y_" documents are read, "n_" ones refused
// with one of the reader's own errors (a reader of the first value reads those of
// suite::kWholeFirstValue), "i_" ones either; and whatever is read equals what python3's
// json module reads from the same bytes wherever it reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/json_suite_testing.h"
#include "base/json/reader.h"
#include "base/json/reader_internal.h"
#include "base/json/value_difference.h"
#include "base/json/writer.h"
#include "base/process.h"

namespace base::json {
namespace {
namespace json_suite {

// What python3 makes of a document (testdata/json_suite_oracle.py).
struct Oracle {
  bool whole = false;  // exactly one value
  bool first = false;  // a whole value first
  std::string value;   // that value as JSON, numbers as floats; "-" when none
};

// The oracle's verdicts by document path; fails the test when python3 cannot run.
std::map<std::string, Oracle> AskPython(const std::vector<suite::Document>& docs) {
  std::map<std::string, Oracle> out;
  const std::string python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) {
    ADD_FAILURE() << "python3 is needed at " << python << " (scripts/setup installs it)";
    return out;
  }
  ProcessOptions o;
  o.program = python;
  o.args = {std::string(TESSIVA_TESTDATA_DIR) + "/json_suite_oracle.py"};
  std::string paths;
  for (const auto& d : docs) paths += (base::testkit::JsonSuiteDir() / d.Path()).string() + "\n";
  o.stdin_data = std::move(paths);
  auto r = RunProcess(o, Context::Background());
  if (!r || !r->Success()) {
    ADD_FAILURE() << (r ? r->Describe() + "\n" + r->stderr_data : r.error().text());
    return out;
  }
  std::istringstream lines(r->stdout_data);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, '\t');) f.push_back(part);
    if (f.size() != 4) {
      ADD_FAILURE() << "oracle line: " << line;
      continue;
    }
    out[f[0]] = Oracle{f[1] == "ok", f[2] == "ok", f[3]};
  }
  return out;
}

// The errors the reader documents for text that is not one JSON value (what follows the
// first value is not looked at by a reader of the first value).
template <class R>
::testing::AssertionResult RefusedAsDocumented(const R& r, bool first_only) {
  if (r) return ::testing::AssertionFailure() << "read";
  const std::string& code = r.error().code();
  if (code == kSyntaxError || code == kTooDeep || (!first_only && code == kTrailingValue))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "refused with " << r.error().text();
}

// Where python3 read a value, ours is the same: objects as maps, numbers as doubles,
// strings by their bytes (a lone surrogate escape is U+FFFD in both once python3's
// writing of it is read back).
size_t g_compared = 0;  // values compared with python3's, for the summary

::testing::AssertionResult SameAsPython(const Value& ours, const Oracle& py) {
  if (py.value == "-") return ::testing::AssertionSuccess();
  ++g_compared;
  auto theirs = Read(py.value);
  if (!theirs) return ::testing::AssertionFailure() << "the oracle wrote " << py.value.substr(0, 80);
  if (ours == *theirs) return ::testing::AssertionSuccess();
  auto written = Write(ours);
  return ::testing::AssertionFailure() << "ours " << (written ? written->substr(0, 200) : "unwritable")
                                       << "\npython3 " << py.value.substr(0, 200);
}

TEST(JsonSuiteTest, EveryReaderReadsTheSuiteAsItsVerdictsSay) {
  const auto docs = suite::Load();
  if (docs.empty()) GTEST_SKIP() << suite::kAbsent;
  const auto oracle = AskPython(docs);
  ASSERT_EQ(oracle.size(), docs.size());
  size_t read_whole = 0, read_first = 0, declined = 0;
  for (const auto& d : docs) {
    SCOPED_TRACE(d.Path());
    const Oracle& py = oracle.at((base::testkit::JsonSuiteDir() / d.Path()).string());
    const bool accept = d.verdict == suite::Verdict::kAccept;
    const bool refuse = d.verdict == suite::Verdict::kRefuse;
    const bool whole_first = suite::WholeFirstValue(d.Path());
    if (whole_first) {
      EXPECT_TRUE(refuse) << "the list holds n_ documents only";
      EXPECT_TRUE(py.first) << "python3 finds no whole first value";
    }
    // Exactly one value and the first value, through Read and through the RapidJSON
    // reader behind it.
    auto one = Read(d.text);
    auto rapid_one = internal::ReadOnRapidJson(d.text, {}, false);
    auto first = ReadFirst(d.text);
    auto rapid_first = internal::ReadOnRapidJson(d.text, {}, true);
    if (accept) {
      EXPECT_TRUE(one) << one.error().text();
      EXPECT_TRUE(rapid_one) << rapid_one.error().text();
    }
    if (refuse) {
      EXPECT_TRUE(RefusedAsDocumented(one, false));
      EXPECT_TRUE(RefusedAsDocumented(rapid_one, false));
    }
    // A reader of the first value reads every document of one value, and of the n_ ones
    // those of the list.
    if (accept || (refuse && whole_first)) {
      EXPECT_TRUE(first) << first.error().text();
      EXPECT_TRUE(rapid_first) << rapid_first.error().text();
    } else if (refuse) {
      EXPECT_TRUE(RefusedAsDocumented(first, true));
      EXPECT_TRUE(RefusedAsDocumented(rapid_first, true));
    }
    EXPECT_EQ(one.has_value(), rapid_one.has_value());
    EXPECT_EQ(first.has_value(), rapid_first.has_value());
    if (one && rapid_one) {
      ++read_whole;
      EXPECT_EQ(internal::Difference(*one, rapid_one->value), "");
      if (py.whole) {
        EXPECT_TRUE(SameAsPython(*one, py));
      }
      // What is read writes back to text that reads as the same value.
      auto text = Write(*one);
      ASSERT_TRUE(text) << text.error().text();
      auto back = Read(*text);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_TRUE(*back == *one) << *text;
    }
    if (first && rapid_first) {
      ++read_first;
      EXPECT_EQ(internal::Difference(first->value, rapid_first->value), "");
      EXPECT_EQ(first->consumed, rapid_first->consumed);
      if (py.first) {
        EXPECT_TRUE(SameAsPython(first->value, py));
      }
    }
    // The direct reader declines whatever it is not sure of; what it reads is the
    // RapidJSON reader's first value, to the byte it stopped at.
    if (auto direct = internal::ReadDirect(d.text, kDefaultMaxDepth)) {
      ASSERT_TRUE(rapid_first) << "the direct reader read what the other refuses";
      EXPECT_EQ(internal::Difference(direct->value, rapid_first->value), "");
      EXPECT_EQ(direct->consumed, rapid_first->consumed);
    } else {
      ++declined;
    }
  }
  std::printf(
      "[ suite    ] %zu documents: %zu read as one value, %zu as a first value, %zu values compared with "
      "python3's; %zu declined by the direct reader\n",
      docs.size(), read_whole, read_first, g_compared, declined);
}

}  // namespace json_suite
}  // namespace
}  // namespace base::json
