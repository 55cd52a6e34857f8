#include "base/json/string_member.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"

namespace base::json {
namespace {

TEST(TrimmedStringTest, TrimmedTextOfStringMembersOnly) {
  auto doc =
      Read(R"({"id":" a1 \n","blank":"  ","num":7,"obj":{"id":"x"},"nul":null,"cjk":"\u3000名\u3000"})");
  ASSERT_TRUE(doc && doc->IfObject());
  const Object& o = *doc->IfObject();
  struct Case {
    std::string key, want;
  } cases[] = {
      {"id", "a1"}, {"blank", ""}, {"num", ""}, {"obj", ""}, {"nul", ""}, {"missing", ""}, {"cjk", "名"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimmedString(o, c.key), c.want) << c.key;
}

}  // namespace
}  // namespace base::json
