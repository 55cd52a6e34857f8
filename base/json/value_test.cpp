#include "base/json/value.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace base::json {
namespace {

TEST(ValueTest, AbsentNullAndEmptyStayApart) {
  auto v = Read(R"({"n":null,"a":[],"o":{}})");
  ASSERT_TRUE(v) << v.error().text();
  const Object& o = v->AsObject();
  EXPECT_EQ(o.Find("missing"), nullptr);
  ASSERT_NE(o.Find("n"), nullptr);
  EXPECT_TRUE(o.Find("n")->IsNull());
  EXPECT_TRUE(o.FindArray("a")->empty());
  EXPECT_TRUE(o.FindObject("o")->empty());
}

}  // namespace
}  // namespace base::json
