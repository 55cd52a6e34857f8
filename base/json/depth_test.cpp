// Every value the reader accepts by default can be walked: written in every form,
// compared, copied, decoded into a record and destroyed, on a thread whose stack is a
// fraction of a connection thread's.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/text_form.h"
#include "base/json/writer.h"
#include "base/testkit/small_stack.h"

namespace base::json {
namespace {

// Connection threads get the default 8 MiB; sanitizers need several times the stack.
constexpr size_t kSmallStack = testkit::kSanitizedBuild ? size_t{4} << 20 : size_t{1} << 20;

// Objects and arrays alternating, `depth` levels, with a sibling member on every level
// so that sorting and separators are exercised too.
std::string Nested(size_t depth) {
  std::string open, close;
  for (size_t i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      open += R"({"z":1,"a":)";
      close += "}";
    } else {
      open += "[true,";
      close += "]";
    }
  }
  return open + "\"leaf\"" + std::string(close.rbegin(), close.rend());
}

struct Holder {
  std::optional<Object> input;
  static constexpr auto JsonFields() { return Fields(Field("input", &Holder::input)); }
};

TEST(DepthTest, DeepestDefaultValueIsWalkableOnASmallStack) {
  const std::string text = Nested(kDefaultMaxDepth);
  const std::string wrapped = R"({"input":)" + text + "}";
  bool done = false;
  const bool ran = testkit::RunOnStack(kSmallStack, [&] {
    auto v = Read(text);
    ASSERT_TRUE(v) << v.error().text();
    auto record = Write(*v);
    ASSERT_TRUE(record) << record.error().text();
    auto as_is = WriteAsIs(*v);
    ASSERT_TRUE(as_is);
    EXPECT_EQ(*as_is, text);
    auto canonical = WriteCanonical(*v);
    ASSERT_TRUE(canonical) << canonical.error().text();
    auto canonical_text = Canonicalize(text);
    ASSERT_TRUE(canonical_text) << canonical_text.error().text();
    EXPECT_EQ(*canonical, *canonical_text);
    auto indented = WriteIndented(*v);
    ASSERT_TRUE(indented);
    auto compact = CompactRaw(*indented);
    ASSERT_TRUE(compact);
    EXPECT_EQ(*compact, *record);
    EXPECT_FALSE(DefaultText(*v).empty());
    Value copy = *v;
    EXPECT_TRUE(copy == *v);
    auto back = Read(*record);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == *v);
    auto held = Decode<Holder>(wrapped);
    ASSERT_FALSE(held) << "the wrapper adds a level past the limit";
    EXPECT_EQ(held.error().code(), kTooDeep);
    auto inner = Decode<Holder>(R"({"input":)" + Nested(kDefaultMaxDepth - 1) + "}");
    ASSERT_TRUE(inner) << inner.error().text();
    auto encoded = Encode(*inner);
    ASSERT_TRUE(encoded);
    done = true;
  });  // every copy is destroyed on that stack as well
  ASSERT_TRUE(ran);
  EXPECT_TRUE(done);
}

TEST(DepthTest, OneLevelPastTheDefaultIsRefusedBeforeAnyWalk) {
  for (const std::string& text :
       {Nested(kDefaultMaxDepth + 1), std::string(100000, '[') + std::string(100000, ']'),
        R"({"cmd":"x","input_data":)" + Nested(9999) + "}"}) {
    auto v = Read(text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code(), kTooDeep);
    EXPECT_FALSE(Canonicalize(text));
  }
}

}  // namespace
}  // namespace base::json
