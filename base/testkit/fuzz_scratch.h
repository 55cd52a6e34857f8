// A fuzz program's scratch folder: made on the first call under $TMPDIR (else /tmp) as
// <prefix>-XXXXXX, and removed when the program ends (libFuzzer ends a bounded run with
// exit(), which runs what atexit registered). One folder a program: later calls return
// the first. Header-only, so a fuzz target links none of the test kit.
//   const std::string& dir = base::testkit::FuzzScratchDir("fuzz_workflow_snapshot");
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/testkit/temp_root.h"

namespace base::testkit {

inline const std::string& FuzzScratchDir(const char* prefix) {
  static const std::string dir = [prefix] {
    std::string path = TempRoot() + "/";
    path += prefix;
    path += "-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) std::abort();
    return path;
  }();
  // Registered once dir is made, so the removal runs before dir is destroyed; and, when
  // the first call comes from inside the caller's own static, after that static is gone.
  static const bool removed_at_exit = std::atexit([] {
                                        std::error_code ignored;
                                        std::filesystem::remove_all(dir, ignored);
                                      }) == 0;
  (void)removed_at_exit;
  return dir;
}

}  // namespace base::testkit
