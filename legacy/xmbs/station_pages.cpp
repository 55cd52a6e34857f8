/*
 * Turns the parallel lists of a received message into vectors of records, where index i of every
 * list describes record i. WordsOf and TextsOf fetch a list and report an absent one as empty, so
 * the readers need no separate check for each key. ReadStationPage adds the page's own checks
 * around ReadStationEntries.
 */
#include "legacy/xmbs/station_pages.h"

#include <algorithm>

#include "legacy/xmbs/bus_ids.h"
#include "legacy/xmbs/result_codes.h"

namespace legacy::xmbs {
namespace {

struct Words {
  const uint32_t* data = nullptr;
  uint32_t count = 0;
};
struct Texts {
  const XMBS_CTstring* data = nullptr;
  uint32_t count = 0;
};

Words WordsOf(const XMBS_CTpdu& msg, uint32_t key) {
  Words w;
  // Both fields are reset together, since a null pointer left with a nonzero count would be read
  // through in the loops.
  if (msg.GetUIntArray(key, &w.data, &w.count) != kXmbsOk || w.data == nullptr) w = {};
  return w;
}
Texts TextsOf(const XMBS_CTpdu& msg, uint32_t key) {
  Texts t;
  if (msg.GetStringArray(key, &t.data, &t.count) != kXmbsOk || t.data == nullptr) t = {};
  return t;
}

}  // namespace

std::vector<XMBS_StationEntry> ReadStationEntries(const XMBS_CTpdu& msg) {
  std::vector<XMBS_StationEntry> out;
  uint32_t n = 0;
  if (msg.GetUInt(kKeyEntryCount, &n) != kXmbsOk || n == 0) return out;
  const Texts names = TextsOf(msg, kKeyStationName);
  const Words numbers = WordsOf(msg, kKeyStationNumbers);
  const Texts ips = TextsOf(msg, kKeyIp);
  const Words ports = WordsOf(msg, kKeyTcpPort);
  const Words udp = WordsOf(msg, kKeyUdpPort);
  const Words types = WordsOf(msg, kKeyLinkType);
  const Words states = WordsOf(msg, kKeyLinkState);
  // With 5 entries announced, seven lists of 5 and one of 3, n becomes 3; one missing list makes
  // it 0.
  n = std::min({n, names.count, numbers.count, ips.count, ports.count, udp.count, types.count, states.count});
  out.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    out[i].name = names.data[i];
    out[i].number = numbers.data[i];
    out[i].ip = ips.data[i];
    out[i].port = ports.data[i];
    out[i].udp_value = udp.data[i];
    out[i].link_type = types.data[i];
    out[i].link_state = states.data[i];
  }
  return out;
}

bool ReadStationPage(const XMBS_CTpdu& msg, XMBS_StationPage* page) {
  uint32_t number = 0;
  if (msg.GetUInt(kKeyStationNumber, &number) != kXmbsOk || number == 0) return false;
  // The total is stored before it is checked, so a refused page may have changed page->total but
  // not page->entries. It is not compared with the number of entries read, and a page without
  // entries is still valid.
  if (msg.GetUInt(kKeyPageTotal, &page->total) != kXmbsOk || page->total > kMaxStationTotal) return false;
  page->entries = ReadStationEntries(msg);
  return true;
}

// Reports no failure: the results of the single lookups are ignored, and a hand without a client
// count comes back with an empty client list.
XMBS_PeerHand ReadPeerHand(const XMBS_CTpdu& msg) {
  XMBS_PeerHand h;
  (void)msg.GetString(kKeyHandIp, &h.ip);
  (void)msg.GetUInt(kKeyHandStationNumber, &h.station_number);
  (void)msg.GetUInt(kKeyHandTcpPort, &h.port);
  (void)msg.GetString(kKeyHandStationName, &h.station_name);
  uint32_t n = 0;
  if (msg.GetUInt(kKeyHandClientCount, &n) != kXmbsOk || n == 0) return h;
  const Texts names = TextsOf(msg, kKeyHandClientNames);
  const Words addresses = WordsOf(msg, kKeyHandClientAddresses);
  n = std::min({n, names.count, addresses.count});
  h.clients.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    h.clients[i].name = names.data[i];
    h.clients[i].address = addresses.data[i];
  }
  return h;
}

}  // namespace legacy::xmbs
