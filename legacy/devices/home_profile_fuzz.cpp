// The home profile loader on any text, over a fixed device list, in a scratch working
// directory: never crashes, answers one of its codes, and a refused configuration
// leaves the configured device as it was.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testkit/fuzz_scratch.h"
#include "legacy/devices/dev_list.h"
#include "legacy/devices/home_profile.h"
#include "legacy/devices/host_data.h"

namespace {

const char kDevices[] = R"({"dev_list":[
  {"_type":1,"dev_id":"25","dev_type":"3","sub_addr":"1","interval":"30","center_control_id":"7",
   "center_control_lock":0,"dev_name":"hall","b_transit":"3","b_scripting":"0","dev_addr":"00:12:4b:00:19",
   "product_code":"4012","dev_locate":"hall"},
  {"_type":1,"dev_id":"12","dev_type":"3","sub_addr":"1","interval":"30","center_control_id":"7",
   "center_control_lock":0,"dev_name":"lamp","b_transit":"0","b_scripting":"2","dev_addr":"00:12:4b:00:0c",
   "product_code":"4011","dev_locate":""}]})";

// Moves into the scratch directory on the first input, once the seed directories
// (given relative to the starting directory) have been read.
void EnterScratchDirectory() {
  static bool entered = false;
  if (entered) return;
  entered = true;
  if (::chdir(base::testkit::FuzzScratchDir("tessiva_home_profile_fuzz").c_str()) != 0) std::abort();
  std::filesystem::create_directory("data");
  if (legacy::devices::LoadDevListText(legacy::devices::SmartHostData::Instance(), kDevices) != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace legacy::devices;
  EnterScratchDirectory();
  SmartHostData& host = SmartHostData::Instance();
  const std::string text(reinterpret_cast<const char*>(data), size);
  QMD17InfoNode* dev = host.FindDevice(25);
  if (dev == nullptr) std::abort();
  const size_t rules = dev->automation_rules->size();
  const int32_t pid = dev->pid;
  const int32_t rc = LoadHomeProfileText(host, text);
  if (rc != 0 && rc != 4 && rc != 6 && rc != 99) std::abort();
  if (rc != 0 && (dev->automation_rules->size() != rules || dev->pid != pid)) std::abort();
  if (rc == 0 && host.FindDevice(kVirtualDeviceId) == nullptr) std::abort();
  return 0;
}
