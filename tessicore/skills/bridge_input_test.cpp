#include "tessicore/skills/bridge_input.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/testkit/json_suite.h"
#include "tessicore/json/bounded_json.h"

namespace tessicore {
namespace {

// Where a document's value starts, after the optional byte order mark and white space.
size_t TrimmedStart(const std::string& text) {
  const size_t from = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  return text.find_first_not_of(" \t\r\n", from);
}

TEST(ParseBridgeInputTest, OneObjectAndNothingAfterIt) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"operation":"readiness"})", true},
      {"\xEF\xBB\xBF{}", true},
      {"\t{} \n", true},
      {std::string("{}\0", 3), false},
      {std::string("{\"a\":1}\0{\"b\":2}", 15), false},
      {std::string("{\"operation\":\"x\0\"}", 18), false},
      {"\xEF\xBB{}", false},
      {"\xEF{}", false},
      {"\xEF\xBB\xBF", false},
      {"{} {}", false},
      {"[]", false},
      {"123", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    rapidjson::Document root;
    EXPECT_EQ(ParseBridgeInput(root, c.text), c.ok);
    EXPECT_EQ(root.IsObject(), c.ok);
  }
}

// The public JSON parsing suite against the bridge's reader, which wants one object: it
// reads a document exactly when the general reader reads it as an object (so a 'y'
// object is read, a 'y' array or scalar refused), refuses every 'n' document, and
// crashes on none. A document read is observed too, as the observe operation reads it again.
TEST(ParseBridgeInputTest, PublicParsingSuite) {
  const auto suite = base::testkit::LoadJsonSuite();
  if (suite.empty()) GTEST_SKIP() << base::testkit::kJsonSuiteAbsent;
  size_t objects = 0;
  for (const auto& d : suite) {
    SCOPED_TRACE(d.name);
    rapidjson::Document general;
    const bool is_object = json::ParseJsonBounded(general, d.text) && general.IsObject();
    rapidjson::Document root;
    const bool ok = ParseBridgeInput(root, d.text);
    EXPECT_EQ(ok, is_object);
    if (d.Invalid()) {
      EXPECT_FALSE(ok);
    }
    if (d.Valid() && d.text.find('{') == TrimmedStart(d.text)) {
      EXPECT_TRUE(ok);
    }
    EXPECT_EQ(root.IsObject(), ok);
    if (ok) {
      ++objects;
      EXPECT_EQ(ObservePresentElements(d.text, [](const uia::UiaLocator&) { return true; }),
                R"({"present_elements":{}})");
    }
  }
  std::printf("[ suite ] %zu documents: %zu read as a bridge input\n", suite.size(), objects);
}

}  // namespace
}  // namespace tessicore
