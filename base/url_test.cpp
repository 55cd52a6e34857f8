#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace base {
namespace {

TEST(PercentDecodeTest, DecodesEveryEscapeOrRefusesTheText) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"/plain/path", "/plain/path"},
      {"/a%20b", "/a b"},
      {"%2f%2F", "//"},
      {"a+b", "a+b"},
      {"%00", std::string("\0", 1)},
      {"%e4%B8%ad", "\xe4\xb8\xad"},
      {"%", std::nullopt},
      {"ab%4", std::nullopt},
      {"%4g", std::nullopt},
      {"%%41", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in), c.want) << c.in;
}

TEST(QueryUnescapeTest, FormDecodingKeepsBadEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a+b", "a b"}, {"a%20b%2Bc", "a b+c"}, {"100%", "100%"}, {"%zz%41", "%zzA"},
      {"%4", "%4"},   {"x%41", "xA"},         {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryUnescape(c.in), c.want) << c.in;
}

TEST(QueryParamTest, FirstParameterOfTheDecodedName) {
  struct Case {
    std::string query, name;
    std::optional<std::string> want;
  } cases[] = {
      {"id=a%20b&x=1", "id", "a b"},
      {"x=1&id=2&id=3", "id", "2"},
      {"i%64=7", "id", "7"},
      {"id", "id", ""},
      {"id=", "id", ""},
      {"idx=1&xid=2", "id", std::nullopt},
      {"&&id=1&", "id", "1"},
      {"a=b=c", "a", "b=c"},
      {"", "id", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryParam(c.query, c.name), c.want) << c.query;
}

TEST(TrimTrailingSlashesTest, RemovesOnlyTheSlashesAtTheEnd) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://cloud.example/api//", "https://cloud.example/api"},
      {"https://cloud.example", "https://cloud.example"},
      {"/", ""},
      {"", ""},
      {"a//b/", "a//b"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimTrailingSlashes(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
