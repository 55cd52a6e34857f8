#include "legacy/workflow/json_rules.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <cmath>
#include <limits>

#include "legacy/workflow/workspace_path.h"

namespace legacy::workflow {
namespace {

Json::Value ParsedRuleValue(const char* text) {
  Json::Value v;
  EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
  return v;
}

TEST(WorkflowJsonRules, TruthinessOfEveryKind) {
  const std::pair<const char*, bool> cases[] = {
      {"null", false}, {"0", false},        {"0.0", false},      {"-3", true},     {"0.5", true},
      {"\"\"", false}, {"\"false\"", true}, {"true", true},      {"false", false}, {"[]", false},
      {"[0]", true},   {"{}", false},       {"{\"a\":0}", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Truthy(ParsedRuleValue(text)), want) << text;
  EXPECT_TRUE(Truthy(Json::Value(std::nan(""))));
}

TEST(WorkflowJsonRules, NumberReadingLeavesOtherKindsAtTheDefault) {
  const struct {
    const char* text;
    bool read;
    int32_t value;
  } cases[] = {
      {"30", true, 30},
      {"30.9", true, 30},
      {"-30.9", true, -30},
      {"true", true, 1},
      {"false", true, 0},
      {"\"30\"", false, 7},
      {"null", false, 7},
      {"[1]", false, 7},
      {"{}", false, 7},
      {"4294967296", true, std::numeric_limits<int32_t>::max()},
      {"-1e300", true, std::numeric_limits<int32_t>::min()},
  };
  for (const auto& c : cases) {
    int32_t v = 7;
    EXPECT_EQ(ReadInt32(ParsedRuleValue(c.text), v), c.read) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(WorkflowJsonRules, TimesTravelAsDecimalText) {
  EXPECT_EQ(Time64Text(1734000000123LL), "1734000000123");
  const std::pair<const char*, int64_t> cases[] = {
      {"\"1734000000123\"", 1734000000123LL},
      {"\"-42ms\"", -42},
      {"\"+7\"", 7},
      {"\"ms\"", 0},
      {"\"\"", 0},
      {"12", 12},
      {"null", 0},
      {"\"99999999999999999999\"", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ReadTime64(ParsedRuleValue(text)), want) << text;
}

TEST(WorkflowJsonRules, MemberReaders) {
  const Json::Value h = ParsedRuleValue(
      R"({"s":"x","b":true,"i":-7,"u":4000000000,"d":1.5,"n":null,"a":[],"up":"TRUE","two":2,"on":"on"})");
  const std::pair<const char*, const char*> text[] = {{"s", "x"},          {"b", "true"},     {"i", "-7"},
                                                      {"u", "4000000000"}, {"d", "def"},      {"n", "def"},
                                                      {"a", "def"},        {"missing", "def"}};
  for (const auto& [name, want] : text) EXPECT_EQ(GetStringField(h, name, "def"), want) << name;
  EXPECT_EQ(GetStringField(Json::Value("x"), "s", "def"), "def");
  const std::pair<const char*, bool> flags[] = {{"b", true},  {"two", true}, {"on", true},     {"up", false},
                                                {"s", false}, {"d", true},   {"missing", true}};
  for (const auto& [name, want] : flags) EXPECT_EQ(GetFlag(h, name, true), want) << name;
  EXPECT_TRUE(StringFieldEquals(h, "s", "x"));
  EXPECT_FALSE(StringFieldEquals(h, "s", ""));
  EXPECT_FALSE(StringFieldEquals(h, "i", "-7"));
  EXPECT_EQ(GetMemberOr(h, "i", Json::Value(0)).asInt(), -7);
  EXPECT_EQ(GetMemberOr(Json::Value(), "i", Json::Value(3)).asInt(), 3);
}

TEST(WorkflowJsonRules, MergesKeepOrReplacePresentMembers) {
  Json::Value target = ParsedRuleValue(R"({"a":1,"n":null})");
  const Json::Value source = ParsedRuleValue(R"({"a":2,"n":3,"b":4})");
  MergeMissingMembers(target, source);
  EXPECT_EQ(JsonToSingleLine(target), R"({"a":1,"b":4,"n":3})");
  MergeMembers(target, ParsedRuleValue(R"({"a":9})"));
  EXPECT_EQ(target["a"].asInt(), 9);
  EXPECT_EQ(JsonToSingleLine(Json::Value("line\nbreak\r")), "\"line\\nbreak\\r\"");
}

TEST(WorkflowJsonRules, ExecutionNodesAndTerminalStatuses) {
  const std::pair<const char*, const char*> nodes[] = {
      {"localhost", "localhost"}, {"local", "localhost"}, {"vesk_cloud", "vesk_cloud"},
      {"cloud", "vesk_cloud"},    {"Cloud", "localhost"}, {"LOCALHOST", "localhost"},
      {"", "localhost"}};
  for (const auto& [in, want] : nodes) EXPECT_EQ(NormalizeExecutionNode(in), want) << in;
  for (const char* s : {"success", "failed", "cancelled"}) EXPECT_TRUE(IsTerminalStatus(s)) << s;
  for (const char* s :
       {"pending", "queued", "running", "waiting_confirmation", "waiting_for_cloud", "Failed", ""})
    EXPECT_FALSE(IsTerminalStatus(s)) << s;
}

// A session id of "..", "." or one that sanitises to nothing safe must never name
// ./workspace itself or its parent.
TEST(WorkflowWorkspacePath, IdentifiersStayStrictlyBelowTheWorkspace) {
  const std::pair<const char*, const char*> cases[] = {
      {"..", "./workspace/_.."},        {".", "./workspace/_."},        {"", "./workspace/default"},
      {"../etc", "./workspace/.._etc"}, {"a/b c", "./workspace/a_b_c"}, {"s-1.x", "./workspace/s-1.x"},
  };
  for (const auto& [id, want] : cases) {
    EXPECT_EQ(WorkspaceDirFor(id), want) << id;
    EXPECT_TRUE(IsStrictWorkspaceDescendant("/tmp/r", WorkspaceDirFor(id))) << id;
  }
  for (const char* dir :
       {"./workspace", "./workspace/", "./workspace/..", ".", "/", "./workspace/a/../..", ""})
    EXPECT_FALSE(IsStrictWorkspaceDescendant("/tmp/r", dir)) << dir;
  EXPECT_TRUE(IsStrictWorkspaceDescendant("/tmp/r", "/tmp/r/workspace/x"));
}

}  // namespace
}  // namespace legacy::workflow
