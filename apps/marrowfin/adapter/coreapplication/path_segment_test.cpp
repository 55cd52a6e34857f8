#include <gtest/gtest.h>

#include <string>

#include "apps/marrowfin/adapter/coreapplication/software_robot_path_segment.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

TEST(CoreApplicationPathSegment, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "unbound"},
      {" \t\n ", "unbound"},
      {"\xE3\x80\x80", "unbound"},  // a full-width space alone
      {"ent 01", "ent_01"},
      {"  ent-01  ", "ent-01"},
      {"张三", "__"},
      {"User.Name_X-1", "User.Name_X-1"},
      {"a/b\\c", "a_b_c"},
      {"a__b", "a__b"},
      {"_x_", "_x_"},
      {"\xFF\xFE", "__"},         // each byte of a broken sequence is one character
      {"a\xE4\xB8", "a__"},       // a cut three-byte sequence
      {"\xF0\x9F\x98\x80", "_"},  // one four-byte code point
      {".", "_"},
      {"..", "__"},
      {" .. ", "__"},
      {"...", "..."},
      {"../etc", ".._etc"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizePathSegment(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
