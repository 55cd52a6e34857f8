// Stream cutting, matching, unpacking and receive actions on any bytes, against the
// fixture definitions: never crashes, never reads outside the frame, and every cut
// frame passes the full check of the definition it was cut for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "legacy/devices/host_data.h"
#include "legacy/devices/packet_engine.h"

namespace {

using namespace legacy::devices;

// Every kind of framing, checksum and field, with actions that read the fields.
constexpr char kDefs[] = R"({"packet_defs":[
{"id":"fx","priority":5,"signature":{"type":"fixed","fixed_len":8,"headers":["AA 55"],
 "crc":{"kind":"crc16_modbus","range":{"from":0,"to":-3},"out_offset":6,"out_size":2,"out_endianness":"le"}},
 "fields":[{"name":"a","type":"u8","offset":2},{"name":"t","type":"u16","offset":4,"scale_milli":10},
  {"name":"rest","type":"bytes","offset":3,"length":0}],
 "on_receive":[{"do":"call","fn":"publish_event","params":{"v":"$a ${t} $raw_hex $pid"},"when":"$a in [1, 2, $t]"}]},
{"id":"lp","signature":{"type":"len_prefixed","headers":["68"],"len_opt":{"offset":1,"size":1,"len_adjust":3},
 "crc":{"kind":"sum8","range":{"from":3,"to":-1},"out_offset":2,"out_size":1}},
 "fields":[{"name":"e","type":"bcd_33","offset":3,"length":4},{"name":"s","type":"ascii","offset":3,"length":0}]},
{"id":"le","signature":{"type":"len_prefixed","headers":["A5 5A"],"len_opt":{"offset":2,"size":2,"endianness":"le"},
 "crc":{"kind":"sum_16","range":{"from":6,"to":-1},"out_offset":4,"out_size":2}},
 "fields":[{"name":"u","type":"u32","offset":6,"endianness":"le"},{"name":"d","type":"bytes","offset":8,"length":65535}]},
{"id":"x","signature":{"type":"fixed","fixed_len":7,"headers":["C0"],
 "crc":{"kind":"crc16_x25","range":{"from":0,"to":4},"out_offset":5,"out_size":2}},
 "fields":[{"name":"h","type":"i16","offset":1},{"name":"g","type":"u16","offset":3}]},
{"id":"xo","signature":{"type":"fixed","fixed_len":4,"crc":{"kind":"xor8","range":{"from":0,"to":2},"out_offset":3,"out_size":1}}},
{"id":"dl","signature":{"type":"delimiter","start_with":[126],"end_with":[13]}}
]})";

// The table is built on the first call and shared by all later inputs. The shared_ptr itself lives
// on the heap and is not deleted, so no destructor runs on it at exit. Definitions the loader
// refuses abort at once, since no input could then be matched against them.
std::shared_ptr<const PacketDefTable> Table() {
  static auto* table = [] {
    char err[256];
    auto t = BuildProtocolTable(kDefs, err, sizeof err, nullptr);
    if (t == nullptr) std::abort();
    return new std::shared_ptr<const PacketDefTable>(t);
  }();
  return *table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto table = Table();
  SmartHostData& host = SmartHostData::Instance();
  // The stream state is new for each input, so bytes left over from one input cannot join the
  // next. The host is the process-wide instance.
  StreamState s;
  // Each candidate points at one definition but shares ownership of the whole table, so a
  // definition cannot outlive the storage it sits in.
  for (const PacketDef& d : table->defs)
    if (!d.down()) s.candidates.emplace_back(table, &d);
  // Two receives, split at a point the input chooses.
  const size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  RxMatchResult r;
  std::vector<uint8_t> frame;
  auto drain = [&] {
    while (StreamMatchFrame(s, &r, &frame)) {
      const PacketDef* def = nullptr;
      // The match result names its definition by id. If no candidate has that id, def stays null
      // and the check below aborts.
      for (const auto& c : s.candidates)
        if (r.id == c->id) def = c.get();
      if (def == nullptr ||
          !CheckFrameAgainstDef(def, frame.data(), static_cast<int32_t>(frame.size()), nullptr))
        std::abort();
      // The array is static, so entries from earlier frames remain in it. Just the first n belong
      // to this frame, and n goes along with the array to both consumers.
      static DecodedField fields[32];
      const int32_t n =
          UnpackUpPacket(def, frame.data(), static_cast<int32_t>(frame.size()), fields, 32, nullptr, nullptr);
      legacy::xmbs::XMBS_CTkeyValueSet set;
      FieldsToKvSet(&set, fields, n);
      host.RunOnReceiveActions(def, fields, n, 7, frame.data(), static_cast<int32_t>(frame.size()), nullptr);
    }
  };
  // The byte that chooses the split is also stream data. cut runs from 0 to size, so either
  // receive can be empty: with 4 bytes and data[0] = 9, 9 % 5 = 4 puts everything in the first.
  AppendToStream(s, data, cut);
  drain();
  AppendToStream(s, data + cut, size - cut);
  drain();
  // Whatever is still buffered here is an unfinished or unmatched remainder, which must stay
  // within the cap.
  if (s.buffer.size() > kStreamBufferCap) std::abort();
  return 0;
}
