// The shell channel's receive path over arbitrary bytes: shell frames mixed with device
// bytes, fed in chunks of the size the first byte gives, every frame taken out run as a
// command (answers go nowhere: no channel is open) and device frames cut against
// definitions whose headers share the shell frame's first byte. The commands that run the
// host's network tools or rewrite the device list (36, 37, 38, 87) are left out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "legacy/devices/packet_engine.h"
#include "legacy/shell/shell_commands.h"
#include "legacy/shell/shell_stream.h"
#include "legacy/shell/socket_comm_module.h"

namespace {

using namespace legacy::devices;

constexpr char kShellFuzzDefs[] = R"({"packet_defs":[
{"id":"fx","priority":5,"signature":{"type":"fixed","fixed_len":8,"headers":["AA 55"],
 "crc":{"kind":"crc16_modbus","range":{"from":0,"to":-3},"out_offset":6,"out_size":2,"out_endianness":"le"}},
 "fields":[{"name":"a","type":"u8","offset":2},{"name":"t","type":"u16","offset":4}]},
{"id":"lp","signature":{"type":"len_prefixed","headers":["68"],"len_opt":{"offset":1,"size":1,"len_adjust":3},
 "crc":{"kind":"sum8","range":{"from":3,"to":-1},"out_offset":2,"out_size":1}},
 "fields":[{"name":"s","type":"ascii","offset":3,"length":0}]},
{"id":"dl","signature":{"type":"delimiter","start_with":[170,27],"end_with":[13]}}
]})";

std::shared_ptr<const PacketDefTable> ShellFuzzTable() {
  static auto* table = [] {
    char err[256];
    auto t = BuildProtocolTable(kShellFuzzDefs, err, sizeof err, nullptr);
    if (t == nullptr) std::abort();
    return new std::shared_ptr<const PacketDefTable>(t);
  }();
  return *table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* module = new legacy::shell::CSocketCommModule(365, legacy::xmbs::XMBS_CTstring(""), nullptr);
  if (size == 0) return 0;
  const auto table = ShellFuzzTable();
  const size_t chunk = 1 + data[0] % 64;
  legacy::shell::ShellStream in;
  for (const PacketDef& d : table->defs)
    if (!d.down()) in.device().candidates.emplace_back(table, &d);
  std::vector<legacy::shell::ShellFrame> frames;
  for (size_t at = 1; at < size; at += chunk) {
    frames.clear();
    const size_t n = size - at < chunk ? size - at : chunk;
    if (in.Feed(data + at, n, &frames) != legacy::shell::FeedResult::kOk) break;  // the channel closes
    for (const auto& f : frames) {
      using namespace legacy::shell;
      if (f.type == kCmdDirectDelete || f.type == kCmdHostWifi || f.type == kCmdUartHeartbeat ||
          f.type == kCmdHeadlessProvision)
        continue;
      HandleShellFrame(*module, 39280, 1, f);
    }
    RxMatchResult r;
    std::vector<uint8_t> frame;
    while (in.NextDeviceFrame(&r, &frame)) {
      // Every cut frame holds to the definition it was cut for.
      const PacketDef* def = nullptr;
      for (const auto& c : in.device().candidates)
        if (r.id == c->id) def = c.get();
      if (def == nullptr ||
          !CheckFrameAgainstDef(def, frame.data(), static_cast<int32_t>(frame.size()), nullptr))
        std::abort();
    }
    if (in.device().buffer.size() > kStreamBufferCap) std::abort();
  }
  return 0;
}
