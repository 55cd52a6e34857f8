// The variable store: limits and cuts, number texts, the id table, the JSON builders
// byte for byte, and the store used from eight threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "legacy/devices/devvar_store.h"

namespace legacy::devices {
namespace {

// Checks the store through its public methods, with a fresh heap-allocated store for each test.
// The first tests pin down the cuts, the slot limits and the reading of numbers; the next cover
// the id table and compare the JSON builders' output byte for byte, with return values at exact
// buffer sizes. The last one runs eight threads over the same sections and looks for values mixed
// from two writes. Many expected numbers follow from the table sizes, so changing those constants
// means working these out again.
std::unique_ptr<DevvarStore> NewStore() { return std::make_unique<DevvarStore>(); }

TEST(DevvarStore, FreshStoreHoldsOnlySelfAndCutsLongNamesAndValues) {
  auto s = NewStore();
  EXPECT_EQ(s->FindSection("self"), 0);
  EXPECT_EQ(s->FindSection("1"), -1);
  EXPECT_EQ(s->FindSection(nullptr), -1);
  // 200 characters are cut to 191, since the value field of 192 bytes keeps one for the NUL.
  EXPECT_EQ(s->SetText("7", "v", std::string(200, 'x').c_str()), 0);
  EXPECT_EQ(s->GetText("7", "v"), std::string(191, 'x'));

  const std::string long_name(50, 'n');
  ASSERT_EQ(s->SetText("7", long_name.c_str(), "a"), 0);
  // The stored name has 47 characters, so asking with all 50 finds nothing, while the 47-character
  // form does.
  EXPECT_EQ(s->GetText("7", long_name.c_str()), "");
  EXPECT_EQ(s->GetText("7", long_name.substr(0, 47).c_str()), "a");
  ASSERT_EQ(s->SetText("7", long_name.c_str(), "b"), 0);  // a second slot of the same cut name
  int32_t si = s->FindSection("7");
  // Slot 0 holds "v" and slots 1 and 2 hold the two cut names, so 3 is the first free one.
  EXPECT_EQ(s->FindFreeVar(si), 3);

  EXPECT_EQ(s->SetText(nullptr, "a", "b"), -1);
  EXPECT_EQ(s->SetText("7", nullptr, "b"), -1);
  EXPECT_EQ(s->SetText("7", "a", nullptr), -1);
  // An empty section name is refused when the section would be added, so no variable is stored.
  EXPECT_EQ(s->SetText("", "a", "b"), -1);
  EXPECT_EQ(s->AddSection(""), -1);
  EXPECT_EQ(s->DeleteVar("7", "v"), 0);
  // The first delete freed the slot, so a second one finds nothing and reports -1.
  EXPECT_EQ(s->DeleteVar("7", "v"), -1);
  EXPECT_EQ(s->GetText("7", "v"), "");
  s->Reset();
  EXPECT_EQ(s->FindSection("7"), -1);
  EXPECT_EQ(s->FindSection("self"), 0);
}

TEST(DevvarStore, SectionsAndVariablesRunOutAtTheirLimits) {
  auto s = NewStore();
  // Names v0 to v63 fill all 64 slots, which leaves none for v64 below.
  for (int i = 0; i < DevvarStore::kVars; ++i) {
    ASSERT_EQ(s->SetText("9", ("v" + std::to_string(i)).c_str(), "x"), 0) << i;
  }
  EXPECT_EQ(s->SetText("9", "v64", "x"), -1);
  EXPECT_EQ(s->SetText("9", "v3", "replaced"), 0);  // an existing one is still written
  EXPECT_EQ(s->GetText("9", "v3"), "replaced");
  // Indexes 2 to 127 add 126 sections, which with the two present makes 128.
  for (int i = 2; i < DevvarStore::kSections; ++i) {  // "self" and "9" hold two slots
    ASSERT_EQ(s->AddSection(("s" + std::to_string(i)).c_str()), 0) << i;
  }
  EXPECT_EQ(s->AddSection("one-too-many"), -1);
  // SetText creates its section on demand, so a full table makes it fail as well.
  EXPECT_EQ(s->SetText("one-too-many", "a", "b"), -1);
}

TEST(DevvarStore, GetIntTakesTheLeadingNumber) {
  auto s = NewStore();
  // Text after the number is ignored and a leading blank is skipped. Only the empty value gives
  // the default of 99; "abc" counts as 0.
  const std::vector<std::pair<const char*, int32_t>> cases = {{"12abc", 12}, {"abc", 0}, {"-5", -5},
                                                              {" 7", 7},     {"+3", 3},  {"", 99}};
  for (const auto& [value, want] : cases) {
    ASSERT_EQ(s->SetText("self", "n", value), 0);
    EXPECT_EQ(s->GetInt("self", "n", 99), want) << value;
  }
  EXPECT_EQ(s->GetInt("self", "missing", 99), 99);
  s->SetInt("self", "RunningState", -8);
  EXPECT_EQ(s->GetText("self", "RunningState"), "-8");
}

// Ids are chosen to collide: 768 and INT32_MIN both have a low byte of 0, so the second moves on
// to slot 1.
TEST(DevvarStore, IdTableFormatsOnceAndNeverRewritesAPublishedName) {
  auto s = NewStore();
  EXPECT_EQ(s->IdToSection(-1), nullptr);
  EXPECT_STREQ(s->IdToSection(-5), "-5");
  const char* first = s->IdToSection(256 * 3);  // slot 0
  // Compares pointers, not texts: a repeated call must return the very same stored name.
  EXPECT_EQ(s->IdToSection(256 * 3), first);    // the same slot, not formatted again
  EXPECT_STREQ(s->IdToSectionName(INT32_MIN), "-2147483648");
  // Three slots are in use already, so ids 1 to 253 take the rest and 254 to 399 go to the
  // per-thread buffer. Each text is compared at once because the next such call overwrites that
  // buffer.
  for (int32_t id = 1; id < 400; ++id) ASSERT_STREQ(s->IdToSection(id), std::to_string(id).c_str()) << id;
  EXPECT_STREQ(first, "768");  // still intact after the table filled
  EXPECT_EQ(s->IdToSection(768), first);
}

TEST(DevvarStore, JsonBuildersWriteTheExactTexts) {
  auto s = NewStore();
  // The values cover each way a value can be written: plain and signed integers, a lone sign,
  // empty text, words, bytes that need escaping, and a number beyond 64 bits.
  for (const auto& [k, v] :
       std::vector<std::pair<const char*, const char*>>{{"dev_status.signal", "5"},
                                                        {"dev_status.config", "x1"},
                                                        {"dev_status.status", "-"},
                                                        {"dev_status.status_1", "+7"},
                                                        {"dev_status.status_2", ""},
                                                        {"dev_status.time", "1700000000"},
                                                        {"dev_status.expiration", "soon"},
                                                        {"other", "q\"\t\\"},
                                                        {"dev_status.huge", "99999999999999999999"}}) {
    ASSERT_EQ(s->SetText("25", k, v), 0);
  }
  // Of these 11 keys, three leave no trace in the output: status_2 is empty, "missing" was never
  // set, and one entry is null. The other eight appear in this order.
  const char* keys[] = {"dev_status.signal",
                        "dev_status.config",
                        "dev_status.status",
                        "dev_status.status_1",
                        "dev_status.status_2",
                        "dev_status.time",
                        "dev_status.expiration",
                        "other",
                        "missing",
                        nullptr,
                        "dev_status.huge"};
  const int32_t n = static_cast<int32_t>(std::size(keys));
  char out[1000];
  struct Case {
    const char* name;
    int32_t form;
    const char* group;
    const char* item;
    int32_t result;
    std::string text;
  };
  // "+7" loses its sign and becomes 7, while "-", "soon" and the 20-digit number stay quoted.
  // "other" lacks the group prefix and keeps its full name.
  const std::string props =
      "{\"signal\":5,\"config\":\"x1\",\"status\":\"-\",\"status_1\":7,\"time\":1700000000,"
      "\"expiration\":\"soon\",\"other\":\"q\\\"\\u0009\\\\\",\"huge\":\"99999999999999999999\"}";
  const std::string item_props =
      "{\\\"signal\\\":5,\\\"config\\\":\\\"x1\\\",\\\"status\\\":\\\"-\\\",\\\"status_1\\\":7,\\\"other\\\":"
      "\\\"q\\\\\\\"\\\\u0009\\\\\\\\\\\",\\\"huge\\\":\\\"99999999999999999999\\\"}";
  const Case cases[] = {
      {"props only", 0, "dev_status", nullptr, 0, props},
      {"device and props", 1, "dev_status", nullptr, 0, "{\"device\":\"25\",\"props\":" + props + "}"},
      {"keyed item", 2, "dev_status", "dev_status", 0,
       "{\"key\":\"dev_status\",\"value\":\"" + item_props +
           "\",\"dev_id\":\"25\",\"time\":1700000000,\"expiration\":0}"},
      {"keyed item without an item key", 2, "dev_status", "", -1, ""},
      {"unknown form", 3, "dev_status", nullptr, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t r = s->BuildDeviceJson("25", keys, n, c.group, c.form, c.item, "dev_status.time",
                                   "dev_status.expiration", out, sizeof out);
    // All cases share one buffer, so the empty text expected after a failure also shows that the
    // previous case's output was cleared.
    if (c.result < 0) {
      EXPECT_EQ(r, c.result);
      EXPECT_STREQ(out, "");
    } else if (!c.text.empty()) {
      EXPECT_EQ(std::string(out), c.text);
      EXPECT_EQ(r, static_cast<int32_t>(c.text.size()));
    }
  }
  // An empty group keeps the full names.
  const char* one[] = {"dev_status.signal"};
  ASSERT_GT(s->BuildDeviceJson("25", one, 1, "", 0, nullptr, nullptr, nullptr, out, sizeof out), 0);
  EXPECT_STREQ(out, "{\"dev_status.signal\":5}");
  // The prefix "d." does not match "dev_status.signal", so the full name stays and the text has 23
  // characters.
  EXPECT_EQ(s->BuildDeviceJson("25", one, 1, "d", 0, nullptr, nullptr, nullptr, out, sizeof out), 23);
  EXPECT_EQ(s->BuildDeviceJson("nosuch", one, 1, nullptr, 0, nullptr, nullptr, nullptr, out, sizeof out), -1);
  EXPECT_EQ(s->BuildDeviceJson("25", one, 1, nullptr, 0, nullptr, nullptr, nullptr, out, 10), -2);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(s->BuildDeviceJson("25", one, 1, nullptr, 0, nullptr, nullptr, nullptr, out, 23),
            -2);  // no room for NUL
  // 23 characters and the NUL fit exactly into 24 bytes.
  EXPECT_EQ(s->BuildDeviceJson("25", one, 1, nullptr, 0, nullptr, nullptr, nullptr, out, 24), 23);

  ASSERT_EQ(s->SetText("3", "a", "x\ny"), 0);
  EXPECT_EQ(s->BuildSectionJson("3", out, sizeof out), 39);
  EXPECT_STREQ(out, "{\"device\":\"3\",\"props\":{\"a\":\"x\\u000Ay\"}}");
  EXPECT_EQ(s->BuildSectionJson("3", out, 10), -2);
  EXPECT_EQ(s->BuildSectionJson("404", out, sizeof out), -1);
}

TEST(DevvarStore, DeviceReportCarriesTheSessionOnlyWhenSet) {
  auto s = NewStore();
  const char* keys[] = {"dev_status.config",    "dev_status.relay_number", "dev_status.signal",
                        "dev_status.status",    "dev_status.status_1",     "dev_status.time",
                        "dev_status.expiration"};
  // Only three of the seven keys get a value; the other four must be left out of the report's
  // props.
  ASSERT_EQ(s->SetText("4012", "dev_status.status_1", "1"), 0);
  ASSERT_EQ(s->SetText("4012", "dev_status.time", "1700000001"), 0);
  ASSERT_EQ(s->SetText("4012", "dev_status.expiration", "1900000000"), 0);
  char out[500];
  int32_t r =
      s->BuildDeviceReport(4012, keys, 7, "dev_status", "dev_status", "dev_status.time", out, sizeof out);
  const std::string bare =
      "{\"key\":\"dev_status\",\"value\":{\"status_1\":1,\"time\":1700000001,\"expiration\":1900000000},"
      "\"dev_id\":\"4012\",\"time\":1700000001,\"sync\":0}";
  EXPECT_EQ(std::string(out), bare);
  EXPECT_EQ(r, static_cast<int32_t>(bare.size()));
  ASSERT_EQ(s->SetText("self", "Mobile", "13800000000"), 0);
  // SID stays unset, so the next report has "mobile" and "home_id", placed between "key" and
  // "value", but no "sid".
  ASSERT_EQ(s->SetText("self", "HomeIDString", "h1"), 0);
  ASSERT_GT(
      s->BuildDeviceReport(4012, keys, 7, "dev_status", "dev_status", "dev_status.time", out, sizeof out), 0);
  EXPECT_EQ(std::string(out),
            "{\"key\":\"dev_status\",\"mobile\":\"13800000000\",\"home_id\":\"h1\",\"value\":{\"status_1\":1,"
            "\"time\":"
            "1700000001,\"expiration\":1900000000},\"dev_id\":\"4012\",\"time\":1700000001,\"sync\":0}");
  // The props fit their own internal buffer, but the whole report does not fit in 20 bytes, hence
  // -3 and not -2.
  EXPECT_EQ(s->BuildDeviceReport(4012, keys, 7, "dev_status", "dev_status", "dev_status.time", out, 20), -3);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(s->BuildDeviceReport(4012, keys, 7, "dev_status", "", nullptr, out, sizeof out), -1);
  // Id 777 gets a name but has no section, and -1 in the next check has no name at all; both give
  // -2.
  EXPECT_EQ(s->BuildDeviceReport(777, keys, 7, "dev_status", "dev_status", nullptr, out, sizeof out), -2);
  EXPECT_EQ(s->BuildDeviceReport(-1, keys, 7, "dev_status", "dev_status", nullptr, out, sizeof out), -2);
}

TEST(DevvarStore, AppendersStopAtTheBuffersEnd) {
  char buf[16] = "ab";
  // One tab counts as six, because the result is the number of bytes written and not of bytes
  // read.
  EXPECT_EQ(DevvarStore::AppendJsonEscaped(buf, sizeof buf, "\t"), 6);
  EXPECT_STREQ(buf, "ab\\u0009");
  EXPECT_EQ(DevvarStore::AppendJsonEscaped(buf, sizeof buf, "\"x"), 3);
  EXPECT_STREQ(buf, "ab\\u0009\\\"x");
  // 11 characters are in the buffer and four more make 15, the most that 16 bytes hold with the
  // NUL. All four are stored, yet the result is -2.
  EXPECT_EQ(DevvarStore::AppendJsonEscaped(buf, sizeof buf, "1234"), -2);  // exactly full: 15 characters
  EXPECT_STREQ(buf, "ab\\u0009\\\"x1234");
  EXPECT_EQ(DevvarStore::AppendJsonEscaped(buf, sizeof buf, "z"), -2);
  EXPECT_EQ(DevvarStore::AppendJsonEscaped(buf, sizeof buf, nullptr), 0);
  EXPECT_EQ(DevvarStore::AppendJsonEscaped(nullptr, 4, "a"), -1);
  EXPECT_EQ(DevvarStore::AppendJsonEscaped(buf, 0, "a"), -1);
  char t[6] = "";
  EXPECT_EQ(DevvarStore::AppendText(t, sizeof t, "abc"), 3);
  // Two of the four characters fit: 5 usable bytes less the 3 in use. Unlike the JSON appender,
  // this one returns the shortened count and not an error.
  EXPECT_EQ(DevvarStore::AppendText(t, sizeof t, "defg"), 2);
  EXPECT_STREQ(t, "abcde");
  EXPECT_EQ(DevvarStore::AppendText(t, sizeof t, "x"), 0);
  EXPECT_EQ(DevvarStore::AppendText(nullptr, 3, "x"), -1);
}

TEST(DevvarStore, EightThreadsReadAndWriteTheSameVariables) {
  auto s = NewStore();
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes 100 copies of its own letter, so a value with two different letters
      // would reveal a torn write.
      const std::string mine(100, static_cast<char>('a' + t));
      const char* keys[] = {"shared", "own"};
      char out[512];
      for (int i = 0; i < 2000; ++i) {
        // 300 ids exceed both the 256 id slots and the 128 sections, so the threads also run
        // through the per-thread names and through writes that find no room.
        const char* section = s->IdToSection(i % 300);
        (void)s->SetText(section, "shared", mine.c_str());
        (void)s->SetText(section, "own", std::to_string(t).c_str());
        // Empty for an id whose section did not fit, which is why the check below lets an empty
        // value pass.
        std::string v = s->GetText(section, "shared");
        // Every value read is one whole write, never a mix of two.
        if (!v.empty() && v != std::string(100, v[0])) torn.fetch_add(1);
        (void)s->BuildDeviceJson(section, keys, 2, nullptr, 1, nullptr, nullptr, nullptr, out, sizeof out);
        (void)s->GetInt("self", "RunningState", 0);
        s->SetInt("self", "RunningState", i);
      }
    });
  }
  // The threads use the store and the counter by reference, so they must all have ended before the
  // results are read and the test returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn.load(), 0);
  // Each thread goes through the ids in ascending order, so ids 0 to 126 fill the 127 sections
  // beside "self" before any thread gets to 299. The result therefore does not depend on
  // scheduling.
  EXPECT_EQ(s->FindSection("299"), -1);  // 128 sections: later ones did not fit
  EXPECT_GE(s->FindSection("1"), 0);
}

}  // namespace
}  // namespace legacy::devices
