// A temporary directory for tests, removed with everything in it when the object goes.
//   statefile::testing::TempDir dir;  auto path = dir.path() / "store.json";
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace apps::marrowfin::domain::statefile::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessiva-robot-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace apps::marrowfin::domain::statefile::testing
