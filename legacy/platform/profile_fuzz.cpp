// Any INI file through the profile reader: the input is "section\nkey\n" and the file's
// bytes. Reads must stay within the caller's buffer, and a key written is read back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "legacy/platform/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace legacy::platform;
  static const std::string path = "/tmp/legacy_profile_fuzz_" + std::to_string(::getpid()) + ".ini";
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t a = input.find('\n');
  size_t b = a == std::string::npos ? std::string::npos : input.find('\n', a + 1);
  if (b == std::string::npos) return 0;
  const std::string section = input.substr(0, a), key = input.substr(a + 1, b - a - 1);
  const std::string file = input.substr(b + 1);
  if (!WriteProfileFile(path.c_str(), file.data(), file.size())) return 0;

  for (size_t cap : {size_t{1}, size_t{7}, size_t{512}}) {
    char buf[512 + 8];
    std::memset(buf, 0x5A, sizeof buf);
    uint32_t n = GetPrivateProfileString(section.c_str(), key.c_str(), "d", buf, cap, path.c_str());
    if (n >= cap || buf[n] != 0 || buf[cap] != 0x5A) __builtin_trap();
  }
  (void)GetPrivateProfileInt(section.c_str(), key.c_str(), 7, path.c_str());

  // A simple name and value written anywhere in any file read back as written.
  if (WritePrivateProfileString("Fz", "k1", "v1", path.c_str())) {
    char buf[16];
    GetPrivateProfileString("Fz", "k1", "", buf, sizeof buf, path.c_str());
    if (std::strcmp(buf, "v1") != 0) __builtin_trap();
  }
  std::remove(path.c_str());
  return 0;
}
