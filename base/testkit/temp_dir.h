// Test helper: a fresh, private directory that is removed with everything in it when
// the helper goes. It lives under $TMPDIR (else /tmp). A browser still running on a
// profile inside it is killed first.
//   base::testkit::TempDir dir("profile");
//   std::ofstream(dir.File("a.ini")) << "[s]\nk=v\n";
//   std::ofstream(dir.path() / "b.json") << "{}";
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace base::testkit {

class TempDir {
 public:
  // Aborts the test program when no directory can be made: nothing could run without it.
  explicit TempDir(std::string_view prefix = "tessiva");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() + "/" + name.
  std::string File(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace base::testkit
