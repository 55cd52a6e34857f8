// The public JSON parsing suite through every JSON reader of the legacy runtime, each as
// the runtime calls it: y_ documents are taken, n_ ones refused (the reader says it could
// not parse them), except where a rule of the reader takes them (json_suite_testing.h names
// each with its rule), and i_ ones either way, without a crash or a hang.
#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/testkit/small_stack.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/json_suite_testing.h"

namespace legacy::xmbs {
namespace {

using namespace jsonsuite;

bool LibraryEntry(const std::string& text) {
  Json::Reader reader;
  Json::Value value;
  return ParseJsonDocument(reader, text, value, false);
}

bool InPlace(const std::string& text) {
  LightJson doc;
  return doc.Parse(text);
}

template <unsigned kFlags>
bool RapidJsonWithLength(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse<kFlags>(text.c_str(), text.size());
  return !doc.HasParseError();
}

bool RapidJsonUpToNul(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  return !doc.HasParseError();
}

// Where reader's verdicts on the suite differ from what its names and exceptions say.
template <size_t N>
std::vector<std::string> Disagreements(const std::vector<SuiteDocument>& suite,
                                       bool (*read)(const std::string&), const SuiteException (&takes)[N],
                                       ReadAs read_as) {
  std::vector<std::string> out;
  for (const SuiteDocument& d : suite) {
    const bool taken = read(d.text);
    if (d.Valid() && !taken) out.push_back(d.name + " refused");
    if (!d.Invalid()) continue;
    const std::string_view rule = TakenBy(takes, d.name, read_as);
    if (taken && rule.empty()) out.push_back(d.name + " taken");
    if (!taken && !rule.empty()) out.push_back(d.name + " refused, though " + std::string(rule));
  }
  return out;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

TEST(LegacyJsonReaders, ReadThePublicSuiteAsTheirRulesSay) {
  const std::vector<SuiteDocument> suite = LoadJsonSuite();
  if (suite.empty()) GTEST_SKIP() << kJsonSuiteAbsent;
  ASSERT_GT(suite.size(), 300u);
  // RapidJSON's recursive parse takes a frame per level (the suite nests up to 100,000):
  // compiled unoptimised into this test its frames are several times the runtime's, so it
  // is given room for them. ThreadSanitizer's own record of the calls holds far fewer
  // levels, whatever the stack: there the recursive parse is not given the deepest.
  constexpr size_t kStack = size_t{64} << 20;
  std::vector<SuiteDocument> shallow;
  for (const SuiteDocument& d : suite)
    if (!base::testkit::kSanitizedBuild || JsonDepthWithin(d.text, 10000)) shallow.push_back(d);
  ASSERT_TRUE(base::testkit::RunOnStack(kStack, [&] {
    {
      SCOPED_TRACE("ParseJsonDocument");
      EXPECT_EQ(Joined(Disagreements(suite, LibraryEntry, kLibraryReaderTakes, kAlone)), "");
    }
    {
      SCOPED_TRACE("LightJson");
      EXPECT_EQ(Joined(Disagreements(suite, InPlace, kLibraryReaderTakes, kAlone)), "");
    }
    using namespace rapidjson;
    const struct {
      const char* name;
      bool (*read)(const std::string&);
      ReadAs read_as;
      bool recursive;
    } rapid[] = {
        {"Parse(text, length)", RapidJsonWithLength<kParseDefaultFlags>, kAlone, true},
        {"Parse<kParseIterativeFlag>(text, length)", RapidJsonWithLength<kParseIterativeFlag>, kAlone, false},
        {"Parse<kParseFullPrecisionFlag>(text, length)", RapidJsonWithLength<kParseFullPrecisionFlag>, kAlone,
         true},
        {"Parse<kParseIterativeFlag | kParseFullPrecisionFlag>(text, length)",
         RapidJsonWithLength<kParseIterativeFlag | kParseFullPrecisionFlag>, kAlone, false},
        {"Parse(text)", RapidJsonUpToNul, kAloneUpToNul, true},
    };
    for (const auto& r : rapid) {
      SCOPED_TRACE(r.name);
      EXPECT_EQ(Joined(Disagreements(r.recursive ? shallow : suite, r.read, kRapidJsonTakes, r.read_as)), "");
    }
  }));
}

}  // namespace
}  // namespace legacy::xmbs
