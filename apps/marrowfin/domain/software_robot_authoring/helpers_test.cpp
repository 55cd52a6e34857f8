#include "apps/marrowfin/domain/software_robot_authoring/helpers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.h"

namespace apps::marrowfin::domain::software_robot_authoring {
namespace {

namespace j = base::json;

j::Object ParamsOf(std::string_view text) {
  auto v = j::Read(text);
  return v && v->IsObject() ? v->AsObject() : j::Object{};
}

std::string ErrText(const base::Status& st) { return st ? std::string() : st.error().text(); }

TEST(AuthoringHelpers, FirstNonEmptyAndShortID) {
  EXPECT_EQ(firstNonEmpty({"", "  \t", "\u00a0"}), "unknown");
  EXPECT_EQ(firstNonEmpty({}), "unknown");
  EXPECT_EQ(firstNonEmpty({" ", "  b  ", "c"}), "b");
  // SHA-256("abc") begins ba7816bf8f01cfea.
  EXPECT_EQ(shortID("abc"), "ba7816bf8f01cfea");
  for (std::string_view text : {"", "recording-1", "\u6d4b\u8bd5"}) {
    const std::string id = shortID(text);
    EXPECT_EQ(id.size(), 16u) << text;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(AuthoringHelpers, DecodeJSONMessageTakesTheObjectOutOfProse) {
  struct Case {
    const char* message;
    std::string error;  // empty: decodes, with "status" "ok"
  } cases[] = {
      {R"(Here is my decision: {"status": "ok", "nested": {"a": 1}} -- done.)", ""},
      {"  {\"status\":\"ok\"}\n", ""},
      {"} no object {", std::string(kJSONObjectMissing)},
      {"no braces at all", std::string(kJSONObjectMissing)},
      {"only an opening { here", std::string(kJSONObjectMissing)},
      {R"({"status": "ok"} and {"second": 1})", "?"},  // two objects: not one JSON value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    j::Value out;
    const auto st = decodeJSONMessage(c.message, out);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      ASSERT_TRUE(out.IsObject());
      EXPECT_EQ(*out.AsObject().FindString("status"), "ok");
    } else if (c.error == "?") {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().text(), kJSONObjectMissing);
    } else {
      EXPECT_EQ(ErrText(st), c.error);
    }
  }
  // Into a typed record, as the later turns decode their decisions.
  webParameterDefinition def;
  ASSERT_TRUE(decodeJSONMessage(R"(ok: {"name":"city","description":"Where"})", def));
  EXPECT_EQ(def, (webParameterDefinition{.Name = "city", .Description = "Where"}));
}

TEST(AuthoringHelpers, TranscodeTurnsValuesIntoRecordsAndBack) {
  std::vector<webParameterDefinition> defs;
  ASSERT_TRUE(transcode(*j::Read(R"([{"name":"a","description":"x","extra":1}])"), defs));
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].Name, "a");
  j::Value back;
  ASSERT_TRUE(transcode(defs, back));
  ASSERT_TRUE(back.IsArray());
  EXPECT_EQ(*back.AsArray()[0].AsObject().FindString("description"), "x");
}

TEST(AuthoringHelpers, WebParameterNamesLeaveNavigationOut) {
  const j::Object params = ParamsOf(R"({"start_url":"https://a.test/","target_origin":"https://a.test",
      " city ":"Paris","amount":3,"  ":"blank"})");
  EXPECT_EQ(webParameterNames(params), (std::vector<std::string>{"amount", "city"}));
  EXPECT_TRUE(webParameterExists(params, " amount "));
  EXPECT_FALSE(webParameterExists(params, "city"));  // the key itself is " city "
  EXPECT_FALSE(webParameterExists(params, "start_url"));
  EXPECT_FALSE(webParameterExists(params, " "));
}

TEST(AuthoringHelpers, DecodeWebParameterDefinitions) {
  EXPECT_EQ(decodeWebParameterDefinitions(nullptr).error().text(), kParameterDefinitionsRequired);
  const j::Value null_value;
  EXPECT_EQ(decodeWebParameterDefinitions(&null_value).error().text(), kParameterDefinitionsRequired);
  const j::Value empty = *j::Read("[]");
  auto none = decodeWebParameterDefinitions(&empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const j::Value wrong = *j::Read(R"({"name":"a"})");
  EXPECT_FALSE(decodeWebParameterDefinitions(&wrong));
}

TEST(AuthoringHelpers, ValidateWebParameterDefinitionsTable) {
  const j::Object params = ParamsOf(R"({"start_url":"https://a.test/","city":"Paris","amount":3})");
  const std::string d120(120, 'd');
  std::string cjk120;
  for (int i = 0; i < 120; ++i) cjk120 += "\u5b57";  // 120 characters, 360 bytes
  struct Case {
    const char* name;
    std::vector<webParameterDefinition> defs;
    std::string_view error;
  } cases[] = {
      {"one per business key", {{"city", "Where"}, {" amount ", " How much "}}, ""},
      {"120 characters", {{"city", d120}, {"amount", cjk120}}, ""},
      {"121 characters", {{"city", d120 + "d"}, {"amount", "x"}}, kParameterDefinitionInvalid},
      {"121 wide characters", {{"city", "x"}, {"amount", cjk120 + "\u5b57"}}, kParameterDefinitionInvalid},
      {"start_url is not a parameter", {{"city", "x"}, {"start_url", "x"}}, kParameterDefinitionInvalid},
      {"one missing", {{"city", "Where"}}, kParameterDefinitionsIncomplete},
      {"one too many", {{"city", "x"}, {"amount", "x"}, {"other", "x"}}, kParameterDefinitionsIncomplete},
      {"twice", {{"city", "x"}, {" city", "y"}}, kParameterDefinitionInvalid},
      {"blank name", {{"city", "x"}, {" ", "y"}}, kParameterDefinitionInvalid},
      {"blank description", {{"city", "x"}, {"amount", "  "}}, kParameterDefinitionInvalid},
      {"unknown name", {{"city", "x"}, {"country", "y"}}, kParameterDefinitionInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrText(validateWebParameterDefinitions(params, c.defs)), c.error);
  }
}

TEST(AuthoringHelpers, SafeCatalogKeepsNamedParametersInOrderAndNoValues) {
  const j::Object params = ParamsOf(R"({"start_url":"https://a.test/","zone":"secret-1","city":"secret-2"})");
  EXPECT_EQ(safeWebParameterCatalog(params, {{" zone ", " Area "}, {"unknown", "x"}, {"start_url", "y"}}),
            (std::vector<webParameterDefinition>{{"zone", "Area"}}));
  EXPECT_EQ(safeWebParameterCatalog(params, {{"zone", "Z"}, {"city", "C"}}),
            (std::vector<webParameterDefinition>{{"city", "C"}, {"zone", "Z"}}));
}

}  // namespace
}  // namespace apps::marrowfin::domain::software_robot_authoring
