// The linkage-event file and a pushed event on any text: never crashes, and every
// stored event sits under its own id.
#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "legacy/manager/linkage_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace legacy;
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  static manager::EventRecords records(host, nullptr);
  static bool devices_added = false;
  if (!devices_added) {
    for (uint32_t id : {1u, 2u, 25u}) {
      auto* dev = new devices::QMD17InfoNode();
      dev->dev_id = id;
      host.device_table[id] = dev;
    }
    devices_added = true;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    records.LoadText(text);
    rapidjson::Document d;
    d.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
    if (!d.HasParseError()) (void)records.StoreEvent(d);
  } catch (...) {
    std::abort();  // the loaders catch what they read
  }
  devices::ForEachEntry(host.event_table, [](uint32_t key, void* node) {
    if (static_cast<devices::EventNode*>(node)->event_id != key) std::abort();
    return true;
  });
  return 0;
}
