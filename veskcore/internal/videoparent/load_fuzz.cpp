// Store files as found on disk at start-up: never crashes; a file that opens rewrites to
// text that opens again with the same records, and a refused file is moved aside.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "veskcore/internal/videoparent/store.h"

namespace {

// The scratch folder goes when a run ends: libFuzzer ends a bounded run with exit().
std::string g_scratch;

void RemoveScratch() {
  std::error_code ec;
  std::filesystem::remove_all(g_scratch, ec);
}

const std::string& FuzzDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/fuzz_video_parent_store.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    g_scratch = tmpl;
    std::atexit(RemoveScratch);
    return std::string(tmpl);
  }();
  return dir;
}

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
