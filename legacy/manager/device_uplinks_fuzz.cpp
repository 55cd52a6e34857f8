// Random frames into the manager's uplink and device-command handlers: heartbeats of
// every product, bus uplinks, PLC uplinks and configurations, panel replies, switch keys,
// relay and double-control commands, IR commands. No handler may read past a frame,
// throw, or leave a double-control text longer than its record holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "legacy/devices/device_status.h"
#include "legacy/devices/host_data.h"
#include "legacy/devices/host_helpers.h"
#include "legacy/manager/manager_client.h"

namespace {
using legacy::devices::QMD17InfoNode;
using legacy::devices::SmartHostData;
using legacy::manager::ManagerClient;
using legacy::xmbs::XMBS_CTpdu;

// Handles nothing it posts: every handler runs on the fuzzer's thread only.
class Silent : public ManagerClient {
 public:
  using ManagerClient::ManagerClient;
  int PostMessage(const XMBS_CTpdu&) override { return 0; }
};

// A device's id is its place in this list plus one, so 3043 is device 1 and 2011 is device 20. The
// id range in the entry point and the closing check both come from the array's size, so a product
// added at the end needs no other edit here.
constexpr int32_t kProducts[] = {3043, 3044, 3047, 3048, 3050, 4010, 4004, 4043, 4007, 3031,
                                 2015, 4028, 3007, 4014, 4036, 4048, 4011, 3101, 4049, 2011};

// Fills the host's shared tables once per process. The nodes stay there between inputs, so what
// one input writes into a device is still present when the next one runs, and a failure can depend
// on inputs before the last.
void AddDevices() {
  SmartHostData& host = SmartHostData::Instance();
  uint32_t id = 1;
  for (int32_t product : kProducts) {
    auto* dev = new QMD17InfoNode();
    dev->dev_id = id;
    dev->product_code = product;
    // Every third device is put on transport 21 and the rest on 0, so both the PLC and the plain
    // routes are reached. Device 6, product 4010, gets 21; device 7, product 4004, gets 0.
    dev->b_transit = static_cast<int32_t>(id % 3 == 0 ? 21 : 0);
    char addr[32];
    // Ids stay below 256, so each group is two hex digits: device 10 becomes "0a:0a:0a:0a:0a".
    // Cases 3 and 4 rebuild their addresses from the id in the same way.
    std::snprintf(addr, sizeof addr, "%02x:%02x:%02x:%02x:%02x", id, id, id, id, id);
    dev->dev_addr = addr;
    char chip[32];
    std::snprintf(chip, sizeof chip, "01:%02x:%02x:%02x:%02x:%02x:%02x", id, id, id, id, id, id);
    dev->chip_id = chip;
    host.device_table[id] = dev;
    auto* entry = new legacy::devices::Device_ByChipID();
    entry->dev_id = id;
    entry->chip_id = chip;
    // One entry is filed under two keys, the chip hash and the MAC key. Code that removes a device
    // has to drop both and release the entry once.
    host.plc_address_table[legacy::devices::HashAddr7(chip)] = entry;
    host.mac_address_table[legacy::devices::MacTextToKey(addr)] = entry;
    legacy::devices::setDevvar(dev, "key_number", id % 2 == 0 ? "99" : "4");
    legacy::devices::setDevvar(dev, "button_status", "{\"relay_number\":50}");
    legacy::devices::setDevvar(dev, "switch", "2,1");
    auto* code = new legacy::devices::IR433Node();
    // Sub-id 1 and the name "k" are the values that cases 9 and 11 send in 0x5A0060 and 0x5A0063,
    // so those commands can find a stored code instead of stopping at the lookup.
    code->sub_id = 1;
    code->name = "k";
    code->type = id % 5;
    code->value = "AQIDBAUGBwgJCgsMDQ4PEA==";
    dev->ir433_codes.AddTail(code);
    ++id;
  }
}

// The devices are added before the manager is built, both on the first call. The manager is left
// allocated, so no destructor runs at exit.
Silent& Manager() {
  static Silent* m = [] {
    AddDevices();
    return new Silent(362, "ManagerClient", nullptr);
  }();
  return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Silent& m = Manager();
  const uint8_t selector = data[0];
  // The remainder plus one keeps the id within 1 to 20: byte 45 leaves 5 and picks device 6.
  const auto dev_id = static_cast<uint32_t>(data[1] % (sizeof kProducts / sizeof kProducts[0]) + 1);
  // The rest: a byte field, then text fields, separated by newlines.
  std::vector<std::string> parts(1);
  // The first three newlines split the input and later ones stay in the fourth part:
  // "a\nb\nc\nd\ne" gives "a", "b", "c" and "d\ne".
  for (size_t i = 2; i < size; ++i) {
    if (data[i] == '\n' && parts.size() < 4) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  // Short inputs are padded with empty parts, so indexes 1 to 3 below exist. This has to come
  // before the pointer into the first part is taken, since growing the vector can move its
  // strings.
  parts.resize(4);
  const auto* bytes = reinterpret_cast<const uint8_t*>(parts[0].data());
  const auto length = static_cast<uint32_t>(parts[0].size());
  XMBS_CTpdu msg;
  msg.SetUInt(0x5A0016, dev_id);
  msg.SetBytes(0x5A0029, bytes, length);
  msg.SetString(0x5A004C, parts[1].c_str());
  // The remainder picks the handler while the high bits still act as flags inside some cases:
  // selectors 4 and 130 both reach case 4, but only 130 has the 0x80 bit set.
  switch (selector % 14) {
    case 0:
      (void)m.HandleQmd17003C(msg);
      break;
    case 1:
      // Yields 8, 1 or 2 from the byte that also picks the device: 6 gives 8, 4 gives 1 and 5
      // gives 2.
      msg.SetUInt(0x5A003D, data[1] % 3 == 0 ? 8 : data[1] % 2 + 1);
      msg.SetUInt(0x5A0034, selector & 0x80 ? 10001 : 0);
      msg.SetString(0x5A0054, parts[1].c_str());
      msg.SetString(0x5A0086, parts[2].c_str());
      msg.SetString(0x5A0053, parts[3].c_str());
      msg.SetString(0x5A0020, parts[0].c_str());
      (void)m.HandleCommModuleUP(msg);
      break;
    case 2:
      msg.SetString(0x5A0088, parts[1].c_str());
      msg.SetString(0x5A0089, parts[2].c_str());
      (void)m.HandlePLCDeviceUpAction(msg);
      break;
    case 3: {
      // Twelve hex digits and the terminator take 13 of the 16 bytes.
      char mac[16];
      std::snprintf(mac, sizeof mac, "%02x%02x%02x%02x%02x%02x", dev_id, dev_id, dev_id, dev_id, dev_id,
                    dev_id);
      msg.SetString(0x5A0054, mac);
      msg.SetBytes(0x5A0053, bytes, length);
      (void)m.HandleRespPLCGetDeviceConfig(msg);
      break;
    }
    case 4: {
      char addr[32];
      std::snprintf(addr, sizeof addr, "%02x:%02x:%02x:%02x:%02x", dev_id, dev_id, dev_id, dev_id, dev_id);
      // With the 0x80 bit set the address belongs to none of the devices added above, whose groups
      // end at 14 hex, so the lookup failure is exercised too.
      msg.SetString(0x5A0019, selector & 0x80 ? "77:77:77:77:77" : addr);
      msg.SetUInt(0x5A0052, selector & 0x40 ? 1 : 0);
      (void)m.HandleRespQmd17DumpControl(msg);
      break;
    }
    case 5:
      msg.SetString(0x5A0019, parts[1].c_str());
      msg.SetUInt(0x5A0020, length);
      (void)m.HandleSwitchButtonScene(msg);
      break;
    case 6:
      (void)m.HandleTransSwitchKey(msg);
      break;
    case 7:
      // The quotient gives 1 to 13 while the remainder of the same byte picks the device, so the
      // two vary independently.
      msg.SetUInt(0x5A003B, static_cast<uint32_t>(data[1] / 20 + 1));
      msg.SetUInt(0x5A0044, length % 10);
      (void)m.Handle_SetSuperPannel_DoubleControl(msg);
      break;
    case 8:
      (void)m.HandleManagerSetRelay(msg);
      break;
    case 9:
      msg.SetString(0x5A004E, parts[2].c_str());
      msg.SetString(0x5A0063, selector & 0x80 ? "k" : parts[3].c_str());
      msg.SetUInt(0x5A0060, 1);
      (void)m.HandleIRSend(msg);
      break;
    case 10:
      msg.SetUInt(0x5A0061, length);
      (void)m.HandleIRTest(msg);
      break;
    case 11:
      msg.SetString(0x5A0063, "k");
      msg.SetUInt(0x5A0060, 1);
      (void)m.HandleIR433LearnSend(msg);
      break;
    case 12:
      msg.SetUInt(0x5A0087, length % 5);
      msg.SetUInt(0x5A0086, selector);
      msg.SetUInt(0x5A008B, length);
      (void)m.HandleScreenFourCommand(msg);
      break;
    default:
      msg.SetUInt(0x5A0051, 5005);
      msg.SetUInt(0x5A0086, selector);
      msg.SetString(0x5A004D, parts[2].c_str());
      (void)m.HandleManagerDumbControl(msg);
      break;
  }
  SmartHostData& host = SmartHostData::Instance();
  // All devices are checked after each input, not just the addressed one, so a handler that writes
  // into another record is caught as well. 255 characters is the longest text accepted.
  for (uint32_t id = 1; id <= sizeof kProducts / sizeof kProducts[0]; ++id) {
    const QMD17InfoNode* dev = host.FindDevice(id);
    if (dev != nullptr && dev->double_control.GetLength() >= 256) std::abort();
  }
  return 0;
}
