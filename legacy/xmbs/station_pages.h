// Readers of what peers and the configuration server send: station-table pages (also
// AddConnection commands) and hand messages. Counts come from the wire, so a reader takes
// no more entries than every list of the message holds, and sizes nothing on a count.
//   XMBS_StationPage page;  if (ReadStationPage(msg, &page)) Accumulate(page.entries);
#pragma once

#include <cstdint>
#include <vector>

#include "legacy/xmbs/ct_string.h"
#include "legacy/xmbs/pdu.h"

namespace legacy::xmbs {

// The largest station total a paged table may announce.
inline constexpr uint32_t kMaxStationTotal = 65536;

struct XMBS_StationEntry {
  XMBS_CTstring name;
  uint32_t number = 0;
  XMBS_CTstring ip;
  uint32_t port = 0;
  uint32_t udp_value = 0;  // key 0x20001: stored, not otherwise used
  uint32_t link_type = 0;
  uint32_t link_state = 0;
};

struct XMBS_StationPage {
  uint32_t total = 0;
  std::vector<XMBS_StationEntry> entries;
};

// The entries of a station list (keys 0x2001A and the seven lists): the announced count,
// cut to what the shortest list carries.
std::vector<XMBS_StationEntry> ReadStationEntries(const XMBS_CTpdu& msg);

// A page is valid when 0x20015 is present and nonzero and the total 0x2002E is present
// and at most kMaxStationTotal.
bool ReadStationPage(const XMBS_CTpdu& msg, XMBS_StationPage* page);

struct XMBS_PeerClient {
  XMBS_CTstring name;
  uint32_t address = 0;
};

// A hand or hand response.
struct XMBS_PeerHand {
  XMBS_CTstring ip;
  uint32_t station_number = 0;
  uint32_t port = 0;
  XMBS_CTstring station_name;
  std::vector<XMBS_PeerClient> clients;  // count cut to the shorter of the two lists
};

XMBS_PeerHand ReadPeerHand(const XMBS_CTpdu& msg);

}  // namespace legacy::xmbs
