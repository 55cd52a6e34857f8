// The packet engine of a device channel: frames are cut from a connection's stream,
// matched to a definition through the channel's header trie and candidates, decoded
// into fields, and their receive actions run.
//   StreamState s;  s.candidates = CollectPacketDefViewsOfPid(host, pid);
//   AppendToStream(s, bytes, n);
//   while (StreamMatchFrame(s, &result, &frame)) { ... RxMatcher(pid, ...) ... }
// Matching reads one immutable index snapshot per call, so a reload never pulls a
// definition away from a matcher that is using it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "legacy/devices/packet_def.h"
#include "legacy/xmbs/key_value.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::devices {

class SmartHostData;

// The stream buffer never holds more than this; a length field claiming more than a
// definition's max_frame_len (or, without one, this cap) is not a frame.
inline constexpr uint32_t kStreamBufferCap = 16384;

// One published snapshot: readers take a reference and keep it for as long as they
// use it; a writer replaces it whole. The lock covers only the pointer copy. Each store
// counts up a version, so a reader can tell without the lock whether what it built from
// an earlier load is still current.
template <class T>
class SnapshotSlot {
 public:
  explicit SnapshotSlot(std::shared_ptr<const T> initial) : value_(std::move(initial)) {}
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // The snapshot with the version it was stored as.
  std::shared_ptr<const T> load(uint64_t* version) const {
    std::lock_guard lock(mu_);
    *version = version_.load(std::memory_order_relaxed);
    return value_;
  }
  uint64_t version() const { return version_.load(std::memory_order_acquire); }
  void store(std::shared_ptr<const T> next) {
    std::shared_ptr<const T> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(value_, std::move(next));
      version_.fetch_add(1, std::memory_order_release);
    }
    // The old snapshot is released outside the lock (it may be the last reference).
  }

 private:
  mutable std::mutex mu_;  // guards value_; version_ changes only under it
  std::shared_ptr<const T> value_;
  std::atomic<uint64_t> version_{0};
};

// Takes texts of any kind, so a map keyed by std::string finds a key without a copy.
struct Fnv1aHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept;
};
uint64_t Fnv1a64(const void* data, size_t n);

// Header trie of one channel: one node per header byte prefix.
struct RxTrieNode {
  std::array<std::unique_ptr<RxTrieNode>, 256> child;
  bool terminal = false;
  const PacketDef* def = nullptr;
};

// The indexes one definition load yields; immutable once published, and it keeps its
// table (and the table's pool) alive.
struct PacketIndexes {
  std::shared_ptr<const PacketDefTable> table;
  std::unordered_map<std::string, const PacketDef*, Fnv1aHash, std::equal_to<>> by_id;
  std::unordered_map<uint32_t, std::vector<const PacketDef*>> by_pid;
  std::unordered_map<uint32_t, std::unique_ptr<RxTrieNode>> tries;
  int32_t active_tries = 0;

  const PacketDef* FindById(const char* id) const;
  // The first table definition with that id (the table order, not the index's).
  const PacketDef* FirstInTable(const std::string& id) const;
  std::shared_ptr<const PacketDef> Share(const PacketDef* def) const;
};

struct RxMatchResult {
  std::string id;
  std::vector<int32_t> product_codes;
  int32_t frame_offset = 0, frame_len = 0, payload_offset = 0, payload_len = 0;
};

// One connection's receive state; the candidates are fixed when the connection starts.
struct StreamState {
  std::vector<uint8_t> buffer;
  std::vector<std::shared_ptr<const PacketDef>> candidates;
  xmbs::XMBS_TraceLog* log = nullptr;
};

struct DecodedField {
  char name[64] = {};
  char value[4096] = {};
  int32_t tag = 0;
  int32_t value_kind = 0;  // 0 number, 1 text, 2 hex bytes
};

struct PacketSummary {
  uint32_t mask = 0;
  uint16_t device_addr = 0;
  uint8_t command = 0;
  uint32_t relay_bitmap = 0;
  int32_t temperature = 0, humidity = 0;
  uint32_t voltage = 0, timestamp = 0;
  uint16_t ack_code = 0, error_code = 0;
};

struct MatcherCallbacks {
  std::function<void(int32_t pid, std::vector<PacketDefView>* out)> enum_defs;
  std::function<void(int32_t pid, std::vector<int32_t>* out)> enum_pid_prods;
  std::function<void(int32_t product, std::vector<std::string>* up_ids, std::vector<std::string>* other)>
      get_prod_pkts;
  // Set when the three are this host's own providers (EnumDefViewsOfPid and the
  // product collectors): the matcher then keeps what they give per PID and asks them
  // again only when the devices' channels, products or bound packets, or the published
  // indexes, changed.
  const SmartHostData* host = nullptr;
};

// Matching.
// Appends received bytes; when the buffer would pass its cap the oldest bytes go
// first. Returns false when bytes were dropped.
bool AppendToStream(StreamState& s, const uint8_t* bytes, size_t n);
bool StreamMatchFrame(StreamState& s, RxMatchResult* result, std::vector<uint8_t>* out);
bool CheckFrameAgainstDef(const PacketDef* def, const uint8_t* frame, int32_t len, RxMatchResult* result,
                          xmbs::XMBS_TraceLog* log = nullptr);
bool ReadLengthField(const uint8_t* bytes, int32_t len, int32_t offset, int32_t size, bool little_endian,
                     uint32_t* out);
bool CheckFrameCrc(const CrcRule& rule, const uint8_t* frame, int32_t len,
                   xmbs::XMBS_TraceLog* log = nullptr);
uint16_t Crc16Modbus(const uint8_t* p, size_t n);
uint16_t Crc16X25(const uint8_t* p, size_t n);

void RegisterMatcherCallbacks(MatcherCallbacks callbacks);
std::shared_ptr<const MatcherCallbacks> CurrentMatcherCallbacks();
bool RxMatcher(int32_t pid, const uint8_t* frame, int32_t len, RxMatchResult* result,
               xmbs::XMBS_TraceLog* log = nullptr);
const PacketDefView* match_one(const PacketIndexes& snap, int32_t pid, const uint8_t* frame, int32_t len,
                               const std::vector<PacketDefView>& views, xmbs::XMBS_TraceLog* log = nullptr);
std::vector<int32_t> CollectProductsOfMatch(const MatcherCallbacks& cb, int32_t pid, const std::string& id);
void RegisterPacketToTrie(const PacketDef* def, RxTrieNode* root, xmbs::XMBS_TraceLog* log = nullptr);

void EnumDefViewsOfPid(const SmartHostData& host, int32_t pid, std::vector<PacketDefView>* out);
void CollectPacketIdsOfPid(const SmartHostData& host, int32_t pid, std::vector<std::string>* out);
void CollectPacketIdsOfProduct(const SmartHostData& host, int32_t product, std::vector<std::string>* out);
void GetProductUpPacketIds(const SmartHostData& host, int32_t product, std::vector<std::string>* out);
void CollectPacketDefViewsOfPid(const SmartHostData& host, int32_t pid,
                                std::vector<std::shared_ptr<const PacketDef>>* out);
void AppendUniqueId(std::vector<std::string>* list, const char* id);

// Unpacking.
int32_t UnpackUpPacket(const PacketDef* def, const uint8_t* frame, int32_t len, DecodedField* out,
                       int32_t capacity, PacketSummary* summary, int32_t* crc_ok,
                       xmbs::XMBS_TraceLog* log = nullptr);
int32_t HexEncodeBytes(const uint8_t* bytes, int32_t count, char* out, int32_t out_size);
void FieldsToKvSet(xmbs::XMBS_CTkeyValueSet* set, const DecodedField* fields, int32_t count);
void PrintDecodedPacket(xmbs::XMBS_TraceLog* log, const char* id, const DecodedField* fields, int32_t count,
                        const PacketSummary* summary, int32_t crc_ok);

// Indexes: built from the host's current table and devices, then published.
void BuildRuntimeIndexes(SmartHostData& host);
// Reads a protocols file, builds the new table aside and publishes it with fresh
// indexes. On a failure the published definitions stay; only when none are published
// (start-up) a rejected definition still publishes those accepted before it. 0, or 1
// missing file, 2 unreadable, 3 parse error, 4 rejected definition.
int32_t ReloadPacketDefinitions(SmartHostData& host, const std::string& path);
// The channel id of a transport code (preferred id first), or 0.
int32_t ResolveChannelForTransport(const SmartHostData& host, int32_t code, int32_t preferred);

}  // namespace legacy::devices

namespace legacy::devices {

// What the receive path made of one up frame of a channel.
struct UpFrameOutcome {
  bool matched = false;
  std::string id;
  int32_t field_count = 0;
  int32_t crc_ok = 0;
  int32_t product_code = 0;  // the single product of the match, or the first of several
  bool dispatched = false;   // kv holds the fields for the product dispatch
  xmbs::XMBS_CTkeyValueSet kv;
};

// The up-event sequence of a socket channel for a frame that is not a desktop-shell
// frame: match, look up, unpack (32 fields), run the receive actions, log, and build
// the key/value set when the checksum held or the definition has none.
UpFrameOutcome HandleUpFrame(SmartHostData& host, int32_t pid, const uint8_t* frame, int32_t len,
                             xmbs::XMBS_TraceLog* log);

}  // namespace legacy::devices
