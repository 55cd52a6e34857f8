// The device list loader on any text: never crashes, a refused text leaves tables that
// held devices as they were (empty ones, as at start-up, may take the records before
// the refused one), and an accepted one always holds the virtual device.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "legacy/devices/dev_list.h"
#include "legacy/devices/host_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace legacy::devices;
  SmartHostData& host = SmartHostData::Instance();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const uint32_t devices = host.device_table.GetCount(), smart = host.smart_device_table.GetCount();
  const int32_t rc = LoadDevListText(host, text);
  if (rc != 0 && rc != 2) std::abort();
  if (rc == 2 && devices + smart > 0 &&
      (host.device_table.GetCount() != devices || host.smart_device_table.GetCount() != smart))
    std::abort();
  if (rc == 0 && host.FindDevice(kVirtualDeviceId) == nullptr) std::abort();
  // Every address entry leads to a live record or to none.
  ForEachEntry(host.mac_address_table, [&](uint32_t, void* node) {
    auto* entry = static_cast<Device_ByChipID*>(node);
    if (entry == nullptr) std::abort();
    QMD17InfoNode* dev = host.FindDevice(entry->dev_id);
    if (dev != nullptr && dev->dev_id != entry->dev_id) std::abort();
    return true;
  });
  return 0;
}
