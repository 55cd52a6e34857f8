// Any frame as a configuration-server answer (a station-table page or AddConnection
// list) and as a hand: the readers take no more entries than the lists hold.
#include <cstddef>
#include <cstdint>

#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/result_codes.h"
#include "legacy/xmbs/station_pages.h"
#include "legacy/xmbs/tcp_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace legacy::xmbs;
  if (size > kTcpBufferSize) return 0;
  XMBS_CTpdu msg;
  uint32_t used = 0;
  if (msg.Unpack(data, static_cast<uint32_t>(size), &used) != kXmbsOk) return 0;
  XMBS_StationPage page;
  if (ReadStationPage(msg, &page) && page.total > kMaxStationTotal) __builtin_trap();
  if (ReadStationEntries(msg).size() > size) __builtin_trap();
  if (ReadPeerHand(msg).clients.size() > size) __builtin_trap();
  return 0;
}
