// Path helpers, the last-object rule of the runner's output and the runtime's defaults.
#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "veskcore/internal/skillruntime/paths.h"
#include "veskcore/internal/skillruntime/python_invocation.h"
#include "veskcore/internal/skillruntime/runtime.h"

namespace veskcore::skillruntime {
namespace {

TEST(SafeFileNameTest, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"   ", "unknown"},
      {"", "unknown"},
      {" a b/c ", "a_b_c"},
      {"\u6280\u80fd", "__"},
      {"Demo.v1_x-y", "Demo.v1_x-y"},
      {"a\\b:c*?", "a_b_c__"},
      {"\xff\xfe", "__"},
      {"\u00e9a", "_a"},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(safeFileName(c.in), c.want) << c.in;
  EXPECT_FALSE(isSafePathSegment(".."));
  EXPECT_FALSE(isSafePathSegment("."));
  EXPECT_FALSE(isSafePathSegment("a/b"));
  EXPECT_FALSE(isSafePathSegment(" a"));
  EXPECT_TRUE(isSafePathSegment("ocr.v2"));
}

TEST(CleanRelativePathTest, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {" tools/bin/../x.dll ", "tools/x.dll"},
      {"tools\\\\a\\.\\b", "tools/a/b"},
      {"", ""},
      {"  ", ""},
      {"../x", "../x"},
      {"/abs/./p/../q", "/abs/q"},
      {"a/..", "."},
      {"/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanRelativePath(c.in), c.want) << c.in;
}

TEST(EntryBaseNameTest, Table) {
  EXPECT_EQ(entryBaseName("dir/sub\\demo.py"), "demo.py");
  EXPECT_EQ(entryBaseName("demo.py/"), "demo.py");
  EXPECT_EQ(entryBaseName(""), ".");
  EXPECT_EQ(entryBaseName("../.."), "..");
}

TEST(ParseLastJSONObjectTest, Table) {
  const struct {
    const char* text;
    const char* want;  // record form, or nullptr for nothing
  } cases[] = {
      {"{\"a\":1}\n{\"status\":\"success\",\"execution_result\":{\"b\":{\"c\":2}}}\n  ",
       R"({"execution_result":{"b":{"c":2}},"status":"success"})"},
      {"log line {\"x\":1}", R"({"x":1})"},
      {"{\"x\":1} trailing", nullptr},
      {"{\"x\":1}\n[1,2]", nullptr},
      {"{\"outer\":{\"inner\":1}", R"({"inner":1})"},
      {"", nullptr},
      {"{{{{{{{{{{{", nullptr},
      {"{\"s\":\"}{\"}", R"({"s":"}{"})"},
  };
  for (const auto& c : cases) {
    const auto got = parseLastJSONObject(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(base::json::Write(base::json::Value(*got)).value(), c.want);
    }
  }
}

TEST(RuntimeConfigTest, BlankValuesTakeTheDefaultsAndOthersAreKept) {
  Config blank;
  blank.RuntimeDir = " \t ";
  blank.PythonCommand = " ";
  Runtime rt(blank);
  EXPECT_EQ(rt.config().RuntimeDir, ".runtime");
  EXPECT_EQ(rt.config().PythonCommand, "python");
  Config kept;
  kept.RuntimeDir = " rt ";
  Runtime rt2(kept);
  EXPECT_EQ(rt2.config().RuntimeDir, " rt ");
  EXPECT_EQ(rt2.runtimeDir(), std::filesystem::path(" rt "));
}

}  // namespace
}  // namespace veskcore::skillruntime
