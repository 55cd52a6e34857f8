// Where the test kit makes its temporary files and folders: $TMPDIR, else /tmp.
// Header-only, so fuzz targets can use it without linking the test kit.
#pragma once

#include <cstdlib>
#include <string>

namespace base::testkit {

inline std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
}

}  // namespace base::testkit
