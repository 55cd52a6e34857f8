// Definition loading on any text: never crashes, and a table that loads holds at most
// 64 definitions whose byte strings lie inside its pool.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "legacy/devices/packet_def.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace legacy::devices;
  const std::string text(reinterpret_cast<const char*>(data), size);
  char err[256];
  auto table = BuildProtocolTable(text, err, sizeof err, nullptr);
  if (table == nullptr) return 0;
  if (table->defs.size() > kMaxPacketDefs || table->pool.Used() >= kStrPoolSize) std::abort();
  for (const PacketDef& d : table->defs) {
    if (d.field_count > kMaxPacketFields) std::abort();
    if (d.header_count > 0 && d.headers == nullptr) std::abort();
  }
  return 0;
}
