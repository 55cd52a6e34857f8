// ./data/channels.json as an installer or anything else on the machine may leave it:
// arbitrary bytes read as channel records, under the address sanitizer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "legacy/startup/channels_file.h"

namespace {

std::string g_dir;

void RemoveScratch() {
  (void)std::remove((g_dir + "/channels.json").c_str());
  (void)::rmdir(g_dir.c_str());
}

// The reader takes a path: one file in a private folder, removed when the run ends.
const std::string& ScratchFile() {
  static const std::string path = [] {
    char dir[] = "/tmp/fuzz-channels-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    g_dir = dir;
    std::atexit(RemoveScratch);
    return g_dir + "/channels.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ScratchFile();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  (void)legacy::startup::ReadChannelsFile(path, nullptr);
  return 0;
}
