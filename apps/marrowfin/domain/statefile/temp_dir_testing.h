// Test helpers for state files: a temporary directory removed with everything in it when
// the object goes, and whole-file reads and writes.
//   statefile::testing::TempDir dir;  Put(dir.path() / "a" / "s.json", "{}");  Slurp(...);
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/testkit/temp_dir.h"

namespace apps::marrowfin::domain::statefile::testing {

using TempDir = base::testkit::TempDir;

// The file's bytes; empty when it cannot be read.
inline std::string Slurp(const std::filesystem::path& p) { return base::ReadFile(p).value_or(""); }

// Writes bytes to p, creating its folders.
inline void Put(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace apps::marrowfin::domain::statefile::testing
