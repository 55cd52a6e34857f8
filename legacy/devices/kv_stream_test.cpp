// The key-value stream reader in all its accepted forms, the REPLACE and UPSERT rules,
// devvar.dat written back from the store and read again, values with tabs and line
// breaks, documents and values nested past the depth bound, and the switch state report.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <string>
#include <utility>
#include <vector>

#include "base/testkit/small_stack.h"

#include "legacy/devices/data_file.h"
#include "legacy/devices/data_test_fixture.h"
#include "legacy/devices/kv_stream.h"

namespace legacy::devices {
namespace {

using testing::DataDirTest;
using testing::Golden;
using testing::Host;
using testing::Nested;

class KvStream : public DataDirTest {};

std::string Var(const char* section, const char* name) { return Host().devvar.GetText(section, name); }

TEST_F(KvStream, EveryAcceptedFormReadsItsItems) {
  const std::string item25 =
      R"({"key":"dev_status","value":"{\"status\":1,\"signal\":4}","dev_id":"25","time":77})";
  const std::string item26 = R"({"key":"dev_status","value":"{\"status\":0}","dev_id":"26"})";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const char* log;
    int items;  // 0, 1 (device 25) or 2 (25 and 26)
  } cases[] = {
      {"wrapper", "{\"other\":1,\"data\":[" + item25 + "," + item26 + "]}", true,
       "parse ok: wrapper + data size=2", 2},
      {"single item", item25, true, "parse ok: single object mode=UPSERT", 1},
      {"array", "[" + item25 + "," + item26 + "]", true, "parse ok: array size=2 mode=UPSERT", 2},
      {"comma-separated run", item25 + " ,\n" + item26, true, "wrapped parse ok: size=2", 2},
      {"garbage around a data array", "xx{\"data\" : [" + item25 + "]} trailing ]]", true,
       "parse ok: extracted data[] size=1", 1},
      {"byte-order mark", "\xEF\xBB\xBF" + item25, true, "parse ok: single object", 1},
      {"only white space", " \t\r\n ", true, "wrapped parse ok: size=0", 0},
      {"not JSON at all", "{{{", false, "parse error: ObjectMissName (4) at 1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host().devvar.Reset();
    EXPECT_EQ(ProcessKvArrayOrStream(c.text.c_str(), Host().log, 0, kKvModeUpsert), c.ok);
    EXPECT_TRUE(LogHas(c.log)) << LogText();
    EXPECT_EQ(Var("25", "dev_status.signal"), c.items >= 1 ? "4" : "");
    EXPECT_EQ(Var("25", "dev_status.time"), c.items >= 1 ? "77" : "");
    EXPECT_EQ(Var("26", "dev_status.status"), c.items >= 2 ? "0" : "");
  }
  EXPECT_FALSE(ProcessKvArrayOrStream(nullptr, Host().log, 0, kKvModeUpsert));
  EXPECT_TRUE(LogHas("null input"));
  const std::string big(300 * 1024, ' ');
  const std::string large = "[" + big + "1]";
  EXPECT_FALSE(ProcessKvArrayOrStream(large.c_str(), Host().log, 0, kKvModeUpsert));
  EXPECT_TRUE(LogHas("stream too large: 307203 > 262144 bytes"));
}

TEST_F(KvStream, ReplaceMakesTheGroupExactlyTheItemAndUpsertOnlyAdds) {
  ASSERT_TRUE(ProcessKvArrayOrStream(
      R"({"key":"dev_status","value":"{\"status\":1,\"config\":3}","dev_id":"25","time":5})", nullptr, 0,
      kKvModeUpsert));
  EXPECT_EQ(Var("25", "dev_status.config"), "3");
  EXPECT_EQ(Var("25", "meta.dss_inited"), "1");  // the device had no status before this item
  ASSERT_TRUE(ProcessKvArrayOrStream(R"({"key":"dev_status","value":"{\"status\":0}","dev_id":"25"})",
                                     nullptr, 0, kKvModeReplace));
  EXPECT_EQ(Var("25", "dev_status.status"), "0");
  EXPECT_EQ(Var("25", "dev_status.config"), "");  // removed: not named by the item
  EXPECT_EQ(Var("25", "dev_status.time"), "5");   // time stays
  // Member types and the host's own section.
  ASSERT_TRUE(ProcessKvArrayOrStream(
      R"({"key":"k","value":"{\"a\":1.5,\"b\":true,\"c\":null,\"d\":5000000000,\"e\":\"t\"}","dev_id":"1"})",
      nullptr, 0, kKvModeUpsert));
  EXPECT_EQ(Var("self", "k.a"), "");
  EXPECT_EQ(Var("self", "k.b"), "true");
  EXPECT_EQ(Var("self", "k.c"), "");
  EXPECT_EQ(Var("self", "k.d"), "705032704");  // the low 32 bits
  EXPECT_EQ(Var("self", "k.e"), "t");
  // A plain value replaces the group's members in REPLACE mode.
  ASSERT_TRUE(
      ProcessKvArrayOrStream(R"({"key":"k","value":"plain","dev_id":"x"})", nullptr, 0, kKvModeReplace));
  EXPECT_EQ(Var("self", "k"), "plain");
  EXPECT_EQ(Var("self", "k.b"), "");
}

TEST_F(KvStream, FirstStatusDefaultsOnlyForADeviceWithoutStatus) {
  ASSERT_TRUE(ProcessKvArrayOrStream(R"({"key":"other","value":"{\"x\":1}","dev_id":"30"})", Host().log, 0,
                                     kKvModeUpsert));
  EXPECT_EQ(Var("30", "dev_status.status"), "1");
  EXPECT_EQ(Var("30", "meta.dss_inited"), "1");
  EXPECT_TRUE(LogHas("[DSS] init defaults for dev=30"));
  ASSERT_TRUE(ProcessKvArrayOrStream(R"({"key":"dev_status","value":"{\"signal\":2}","dev_id":"31"})",
                                     nullptr, 0, kKvModeReplace));
  EXPECT_EQ(Var("31", "meta.dss_inited"), "");  // REPLACE never applies them
  // Items that are not objects or lack a string member are skipped.
  ASSERT_TRUE(ProcessKvArrayOrStream(R"([1,{"key":"a","value":2,"dev_id":"32"},{"key":"a","value":"v"}])",
                                     nullptr, 0, kKvModeUpsert));
  EXPECT_EQ(Host().devvar.FindSection("32"), -1);
}

TEST_F(KvStream, DevVarFileRoundTripsEveryVariableIncludingTabsAndLineBreaks) {
  Write("data/devvar.dat", Golden("devvar.dat"));
  ASSERT_EQ(LoadLocalData_DevVar(Host()), 0);
  EXPECT_EQ(Var("25", "dev_status.note"), "a\tb\nc");
  EXPECT_EQ(Var("self", "RunningState"), "8");
  EXPECT_EQ(Var("40", "dev_status.big"), "705032704");
  Host().devvar.SetText("25", "plain", "line1\nline2\t\"q\"\\");
  Host().devvar.SetText("25", "dev_status.time_text", "0123");  // not a canonical time: kept as a member
  Host().devvar.SetText("25", "x.time", "0099");
  const auto before = Host().devvar.CopySections();
  const base::Status saved_status = SaveLocalData_DevVar(Host());
  ASSERT_TRUE(saved_status.has_value()) << saved_status.error().text();
  const std::string saved = testing::ReadText("data/devvar.dat");
  EXPECT_EQ(saved.find('\t'), std::string::npos);  // every tab is escaped inside its string
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 1);
  Host().devvar.Reset();
  ASSERT_EQ(LoadLocalData_DevVar(Host()), 0);
  const auto after = Host().devvar.CopySections();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i].name);
    auto sorted = [](auto vars) {
      std::sort(vars.begin(), vars.end());
      return vars;
    };
    EXPECT_EQ(after[i].name, before[i].name);
    EXPECT_EQ(sorted(after[i].vars), sorted(before[i].vars));
  }
  EXPECT_EQ(LoadLocalData_DevVar(Host()), 0);
  std::filesystem::remove("data/devvar.dat");
  EXPECT_EQ(LoadLocalData_DevVar(Host()), 1);
}

TEST_F(KvStream, DeviceStatusTextWithControlBytesStillParses) {
  // A tab between the members used to reach the item raw and made it unreadable.
  SaveKvToDss_WithDevId(44, "{\"status\":3,\t\"name\":\"a\\tb\"\r\n}", Host().log);
  EXPECT_EQ(Var("44", "dev_status.status"), "3");
  EXPECT_EQ(Var("44", "dev_status.name"), "a\tb");
  EXPECT_TRUE(LogHas("SaveKvToDss_WithDevId: ProcessKvArrayOrStream ret=1"));
  EXPECT_TRUE(LogHas("SaveKvToDss_WithDevId:INT --- dev_status.status =3"));
  SaveKvToDss_WithDevId(45, nullptr, Host().log);
  EXPECT_EQ(Var("45", "dev_status.status"), "1");  // "{}" and the first-status default
}

TEST_F(KvStream, SwitchReportCarriesTheProductsVariables) {
  Host().devvar.SetText("4012", "dev_status.status_1", "1");
  Host().devvar.SetText("4012", "dev_status.signal", "3");
  Host().devvar.SetText("4012", "dev_status.status_2", "1");  // not a 4012 variable
  Host().devvar.SetText("4012", "dev_status.time", "1700000001");
  char out[500];
  ReportSwitchState(4012, 4012, Host().log, out);
  EXPECT_STREQ(
      out,
      "{\"key\":\"dev_status\",\"value\":{\"signal\":3,\"status_1\":1,\"time\":1700000001},\"dev_id\":"
      "\"4012\",\"time\":1700000001,\"sync\":0}");
  ReportSwitchState(4012, 9999, Host().log, out);
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(LogHas("ReportSwitchState report to cloud button_data -->[]"));
}

// Every section and variable of the store, as one text.
std::string StoreText() {
  std::string out;
  for (const auto& section : Host().devvar.CopySections()) {
    out += section.name + ":";
    for (const auto& [name, value] : section.vars) out += " " + name + "=" + value;
    out += "\n";
  }
  return out;
}

TEST_F(KvStream, TextsNestedPastTheBoundAreReadAsTextsThatDoNotParse) {
  Host().devvar.SetText("25", "dev_status.status", "1");
  const std::string stored = StoreText();
  std::vector<std::pair<std::string, std::string>> documents = {
      {"arrays 1,000,000 deep", Nested(1000000, "[", "", "]")},
      {"objects 1,000,000 deep", Nested(1000000, R"({"a":)", "1", "}")},
      {"arrays 250,000 deep", Nested(250000, "[", "", "]")},  // within devvar.dat's 512 KiB
      {"a data member nesting 250,000 deep", "x{\"data\":" + Nested(250000, "[", "", "]") + "}"},
  };
  const auto suite = testing::DeepSuiteDocuments();
  documents.insert(documents.end(), suite.begin(), suite.end());
  constexpr uint32_t kLimit = 16u << 20;  // a caller's own limit, above every document here
  constexpr size_t kStack = base::testkit::kSanitizedBuild ? size_t{16} << 20 : size_t{1} << 20;
  ASSERT_TRUE(base::testkit::RunOnStack(kStack, [&] {
    for (const auto& [name, text] : documents) {
      SCOPED_TRACE(name);
      const bool within = name.starts_with("i_");  // 500 arrays: an array of one item that is no object
      size_t logged = LogText().size();
      EXPECT_EQ(ProcessKvArrayOrStream(text.c_str(), Host().log, kLimit, kKvModeUpsert), within);
      EXPECT_NE(
          LogText().find(within ? "parse ok: array size=1 mode=UPSERT" : "parse error: Termination (16) at 0",
                         logged),
          std::string::npos);
      EXPECT_EQ(StoreText(), stored);

      Write("data/devvar.dat", text);
      logged = LogText().size();
      EXPECT_EQ(LoadLocalData_DevVar(Host()), 0);
      const char* line = text.size() > 512 * 1024 ? "stream too large"
                         : within                 ? "parse ok: array size=1 mode=REPLACE"
                                                  : "parse error: Termination (16) at 0";
      EXPECT_NE(LogText().find(line, logged), std::string::npos) << line;
      EXPECT_EQ(StoreText(), stored);

      // As an item's value the text is no object: it is kept as the plain variable.
      const std::string item =
          R"({"key":"deep","value":)" + Json::valueToQuotedString(text.c_str()) + R"(,"dev_id":"25"})";
      EXPECT_TRUE(ProcessKvArrayOrStream(item.c_str(), Host().log, kLimit, kKvModeUpsert));
      Host().devvar.SetText("25", "as_set", text.c_str());
      EXPECT_EQ(Var("25", "deep"), Var("25", "as_set"));
      Host().devvar.DeleteVar("25", "deep");
      Host().devvar.DeleteVar("25", "as_set");
    }
  }));
  if (suite.empty()) GTEST_SKIP() << xmbs::jsonsuite::kJsonSuiteAbsent;
}

TEST(KvStreamNames, ParserErrorNames) {
  EXPECT_STREQ(ParseErrorName(0), "None");
  EXPECT_STREQ(ParseErrorName(3), "ValueInvalid");
  EXPECT_STREQ(ParseErrorName(17), "UnspecificSyntaxError");
  EXPECT_STREQ(ParseErrorName(18), "Unknown");
  EXPECT_STREQ(ParseErrorName(-1), "Unknown");
  EXPECT_EQ(DecimalPrefix("  -12x"), -12);
  EXPECT_EQ(DecimalPrefix("x1"), 0);
  EXPECT_EQ(DecimalPrefix("+7"), 7);
}

}  // namespace
}  // namespace legacy::devices
