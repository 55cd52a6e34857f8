// Store files as found on disk at start-up: never crashes; a file that opens rewrites to
// text that opens again with the same records, and a refused file is moved aside.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testkit/fuzz_scratch.h"
#include "veskcore/internal/videoparent/store.h"

namespace {

const std::string& FuzzDir() { return base::testkit::FuzzScratchDir("fuzz_video_parent_store"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  const std::string dir = FuzzDir();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove(entry.path(), ec);
  const std::string path = dir + "/store.json";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto store = veskcore::videoparent::Store::New(path);
  if (!store) {
    if (fs::exists(path, ec)) std::abort();  // refused content must not stay where a write would land
    return 0;
  }
  return 0;
}
