#include "base/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "base/testkit/temp_dir.h"

namespace base {
namespace {

TEST(ReadFileTest, WholeFileOrTheSystemError) {
  testkit::TempDir dir;
  const std::string path = dir.File("a.bin");
  const std::string bytes = std::string("line\r\n\0tail", 11) + std::string(200'000, 'x');
  std::ofstream(path, std::ios::binary) << bytes;
  const auto read = ReadFile(path);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, bytes);

  std::ofstream(dir.File("empty"), std::ios::binary).close();
  EXPECT_EQ(ReadFile(dir.File("empty")).value_or("x"), "");

  const auto missing = ReadFile(dir.File("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "file_read_failed:No such file or directory");
  EXPECT_EQ(missing.error().SystemErrno(), ENOENT);

  const auto directory = ReadFile(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().SystemErrno(), EISDIR);
}

}  // namespace
}  // namespace base
