#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>

#include "legacy/devices/host_data.h"
#include "legacy/devices/packet_engine.h"

namespace legacy::devices {
namespace {

constexpr int32_t kShellPid = 910;
constexpr int32_t kShellProduct = 10001;
constexpr char kShellUpId[] = "p10001_up_lenpref";

bool IdContains(const PacketDef* def, const char* part) {
  return def->id != nullptr && std::strstr(def->id, part) != nullptr;
}

bool HeaderBegins(const PacketDef* def, const uint8_t* bytes, size_t n) {
  if (n < def->header_len) return false;
  for (uint32_t k = 0; k < def->header_count; ++k)
    if (std::memcmp(def->Header(k), bytes, def->header_len) == 0) return true;
  return false;
}

// Largest frame a definition can be: its own bound, else the stream cap.
uint32_t MaxFrameOf(const PacketDef* def) {
  return def->max_frame_len > 0 ? std::min<uint32_t>(def->max_frame_len, kStreamBufferCap) : kStreamBufferCap;
}

std::mutex& CallbackMutex() {
  static auto* m = new std::mutex();  // guards the slot below
  return *m;
}
std::shared_ptr<const MatcherCallbacks>& CallbackSlot() {
  static auto* slot = new std::shared_ptr<const MatcherCallbacks>(std::make_shared<const MatcherCallbacks>());
  return *slot;
}
// Counts the registrations; changes only under CallbackMutex.
std::atomic<uint64_t>& CallbackVersion() {
  static auto* v = new std::atomic<uint64_t>(0);
  return *v;
}

// Candidate view indexes split by what a frame's length allows: a fixed candidate takes
// part only for its own length, the others for any.
struct LengthSplit {
  std::vector<uint32_t> any_len;                              // ascending
  std::unordered_map<int32_t, std::vector<uint32_t>> by_len;  // fixed_len -> ascending

  // Views are added in ascending order; a view met twice stays once.
  void Add(uint32_t i, const PacketDefView& v) {
    std::vector<uint32_t>& list = v.is_fixed ? by_len[v.fixed_len] : any_len;
    if (list.empty() || list.back() != i) list.push_back(i);
  }
  // The views a frame of len can match, ascending; scratch holds a merged list.
  std::span<const uint32_t> Eligible(int32_t len, std::vector<uint32_t>* scratch) const {
    auto it = by_len.find(len);
    if (it == by_len.end()) return any_len;
    if (any_len.empty()) return it->second;
    scratch->clear();
    std::merge(any_len.begin(), any_len.end(), it->second.begin(), it->second.end(),
               std::back_inserter(*scratch));
    return *scratch;
  }
};

// What RxMatcher takes from the host's own providers for one PID, kept while the
// inputs it came from are unchanged: the candidate views with their definitions and
// scores, indexes of their headers and lengths, and the products of a match for each
// candidate.
struct PidMatchData {
  std::shared_ptr<const MatcherCallbacks> cb;
  uint64_t cb_version = 0;
  std::shared_ptr<const PacketIndexes> snap;
  uint64_t snap_version = 0;
  const RxTrieNode* trie = nullptr;  // the PID's, in snap
  // For every device in walk order: pid, product code, bound count, bound pointers.
  std::vector<uintptr_t> inputs;
  std::vector<std::shared_ptr<const PacketDef>> keep_alive;  // so no bound address is reused
  std::vector<PacketDefView> views;
  std::vector<const PacketDef*> defs;          // FirstInTable of each view's id
  std::vector<int32_t> scores;                 // what each view scores when it passes
  std::vector<std::vector<int32_t>> products;  // CollectProductsOfMatch of each view
  std::vector<uint32_t> header_lengths;        // distinct, ascending
  std::unordered_map<std::string_view, LengthSplit> by_header;
  LengthSplit all;
};

struct PidMatchCache {
  std::mutex mu;  // guards entries
  std::unordered_map<int32_t, std::shared_ptr<const PidMatchData>> entries;
};
PidMatchCache& MatchCache() {
  static auto* c = new PidMatchCache();
  return *c;
}

// The inputs the providers read, in the form PidMatchData keeps them: for each device
// in walk order its pid, product code and bound count, then its bound definitions.
void AppendDeviceInputs(const QMD17InfoNode& dev, std::vector<uintptr_t>* out) {
  out->push_back(static_cast<uintptr_t>(static_cast<uint32_t>(dev.pid)));
  out->push_back(static_cast<uintptr_t>(static_cast<uint32_t>(dev.product_code)));
  out->push_back(dev.bound_packets.size());
  for (const auto& def : dev.bound_packets) out->push_back(reinterpret_cast<uintptr_t>(def.get()));
}

// Whether the devices still give the inputs a PidMatchData was built from; read in
// place, so a frame on an unchanged channel writes nothing.
bool SameMatchInputs(const SmartHostData& host, const std::vector<uintptr_t>& want) {
  // One reference captured, so the walker's callable needs no allocation.
  struct Walk {
    const std::vector<uintptr_t>& want;
    size_t at = 0;
    bool same = true;
  } w{want};
  ForEachEntry(host.device_table, [&w](uint32_t, void* node) {
    const auto* dev = static_cast<const QMD17InfoNode*>(node);
    if (dev == nullptr) return true;
    const size_t bound = dev->bound_packets.size();
    const uintptr_t* at = w.want.data() + w.at;
    bool same = w.want.size() - w.at >= 3 + bound &&
                at[0] == static_cast<uintptr_t>(static_cast<uint32_t>(dev->pid)) &&
                at[1] == static_cast<uintptr_t>(static_cast<uint32_t>(dev->product_code)) && at[2] == bound;
    if (same) {
      // Every pointer is compared, without a branch each: the lists are short.
      const std::shared_ptr<const PacketDef>* defs = dev->bound_packets.data();
      uintptr_t differ = 0;
      for (size_t k = 0; k < bound; ++k) differ |= at[3 + k] ^ reinterpret_cast<uintptr_t>(defs[k].get());
      same = differ == 0;
    }
    w.at += 3 + bound;
    w.same = same;
    return same;
  });
  return w.same && w.at == want.size();
}

std::shared_ptr<const PidMatchData> BuildPidMatchData(const SmartHostData& host,
                                                      std::shared_ptr<const MatcherCallbacks> cb,
                                                      uint64_t cb_version, int32_t pid) {
  auto d = std::make_shared<PidMatchData>();
  d->snap = host.packet_indexes.load(&d->snap_version);
  d->cb = std::move(cb);
  d->cb_version = cb_version;
  if (auto trie = d->snap->tries.find(static_cast<uint32_t>(pid)); trie != d->snap->tries.end())
    d->trie = trie->second.get();
  ForEachEntry(host.device_table, [&](uint32_t, void* node) {
    if (const auto* dev = static_cast<const QMD17InfoNode*>(node); dev != nullptr) {
      AppendDeviceInputs(*dev, &d->inputs);
      d->keep_alive.insert(d->keep_alive.end(), dev->bound_packets.begin(), dev->bound_packets.end());
    }
    return true;
  });
  d->cb->enum_defs(pid, &d->views);
  std::vector<int32_t> pid_products;
  d->cb->enum_pid_prods(pid, &pid_products);
  std::vector<std::vector<std::string>> up_ids(pid_products.size());
  for (size_t i = 0; i < pid_products.size(); ++i) {
    std::vector<std::string> other;
    d->cb->get_prod_pkts(pid_products[i], &up_ids[i], &other);
  }
  for (uint32_t i = 0; i < d->views.size(); ++i) {
    const PacketDefView& v = d->views[i];
    const PacketDef* def = d->snap->FirstInTable(v.id);
    d->defs.push_back(def);
    d->scores.push_back(v.priority + (v.is_fixed ? 10 : 0) + (v.has_first_bytes ? 1 : 0));
    d->all.Add(i, v);
    std::vector<int32_t> products;
    for (size_t k = 0; k < pid_products.size(); ++k)
      if (std::find(up_ids[k].begin(), up_ids[k].end(), v.id) != up_ids[k].end())
        products.push_back(pid_products[k]);
    d->products.push_back(std::move(products));
    if (def == nullptr || def->header_count == 0) continue;
    for (uint32_t k = 0; k < def->header_count; ++k)
      d->by_header[std::string_view(reinterpret_cast<const char*>(def->Header(k)), def->header_len)].Add(i,
                                                                                                         v);
    if (std::find(d->header_lengths.begin(), d->header_lengths.end(), def->header_len) ==
        d->header_lengths.end())
      d->header_lengths.push_back(def->header_len);
  }
  std::sort(d->header_lengths.begin(), d->header_lengths.end());
  return d;
}

// The PID's kept data when nothing it came from changed since it was made, else null.
std::shared_ptr<const PidMatchData> CurrentPidMatch(int32_t pid) {
  PidMatchCache& cache = MatchCache();
  std::shared_ptr<const PidMatchData> have;
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(pid);
    if (it == cache.entries.end()) return nullptr;
    have = it->second;
  }
  const SmartHostData& host = *have->cb->host;
  if (have->cb_version != CallbackVersion().load(std::memory_order_acquire) ||
      have->snap_version != host.packet_indexes.version() || !SameMatchInputs(host, have->inputs))
    return nullptr;
  return have;
}

// Fresh data for the PID, kept for later frames unless the devices, the indexes or the
// callbacks changed while it was built (it serves this frame all the same).
std::shared_ptr<const PidMatchData> RebuildPidMatch(std::shared_ptr<const MatcherCallbacks> cb,
                                                    uint64_t cb_version, int32_t pid) {
  const SmartHostData& host = *cb->host;
  std::shared_ptr<const PidMatchData> fresh = BuildPidMatchData(host, std::move(cb), cb_version, pid);
  if (SameMatchInputs(host, fresh->inputs) && host.packet_indexes.version() == fresh->snap_version &&
      CallbackVersion().load(std::memory_order_acquire) == cb_version) {
    std::lock_guard lock(MatchCache().mu);
    MatchCache().entries[pid] = fresh;
  }
  return fresh;
}

// match_one over the given view indexes (ascending) of the PID's data: the highest
// score among the candidates that pass the full check, the earlier on equal scores.
int64_t MatchOneIndexed(const PidMatchData& d, const uint8_t* frame, int32_t len,
                        std::span<const uint32_t> indexes, xmbs::XMBS_TraceLog* log) {
  int64_t best = -1;
  int32_t best_score = -1;
  for (const uint32_t i : indexes) {
    if (!CheckFrameAgainstDef(d.defs[i], frame, len, nullptr, log)) continue;
    if (d.scores[i] > best_score) {
      best = i;
      best_score = d.scores[i];
    }
  }
  return best;
}

// The reflected CRC-16 with initial value 0xFFFF over p[0, n), before any final XOR.
uint16_t Crc16Reflected(const uint8_t* p, size_t n, uint16_t poly) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ poly) : crc >> 1;
  }
  return crc;
}

uint32_t ByteSum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  size_t i = 0;
  // Whole blocks of 16 bytes, which the compiler adds as vectors, then the rest.
  for (; i + 16 <= n; i += 16)
    for (size_t k = 0; k < 16; ++k) sum += p[i + k];
  for (; i < n; ++i) sum += p[i];
  return sum;
}

}  // namespace

uint64_t Fnv1a64(const void* data, size_t n) {
  uint64_t h = 14695981039346656037ull;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

size_t Fnv1aHash::operator()(std::string_view s) const noexcept {
  return static_cast<size_t>(Fnv1a64(s.data(), s.size()));
}

const PacketDef* PacketIndexes::FindById(const char* id) const {
  if (id == nullptr || id[0] == '\0') return nullptr;
  auto it = by_id.find(std::string_view(id));
  return it != by_id.end() ? it->second : nullptr;
}

const PacketDef* PacketIndexes::FirstInTable(const std::string& id) const {
  if (!table) return nullptr;
  for (const PacketDef& d : table->defs)
    if (d.id != nullptr && id == d.id) return &d;
  return nullptr;
}

std::shared_ptr<const PacketDef> PacketIndexes::Share(const PacketDef* def) const {
  if (def == nullptr) return nullptr;
  return std::shared_ptr<const PacketDef>(table, def);
}

bool ReadLengthField(const uint8_t* bytes, int32_t len, int32_t offset, int32_t size, bool little_endian,
                     uint32_t* out) {
  if (bytes == nullptr || out == nullptr || offset < 0 || size < 1) return false;
  if (static_cast<int64_t>(offset) + size > len) return false;
  const uint8_t* p = bytes + offset;
  if (size == 1) {
    *out = p[0];
  } else if (size == 2) {
    *out = little_endian ? static_cast<uint32_t>(p[0] | p[1] << 8) : static_cast<uint32_t>(p[0] << 8 | p[1]);
  } else if (size == 4) {
    *out = little_endian
               ? (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24)
               : (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]});
  } else {
    return false;
  }
  return true;
}

uint16_t Crc16Modbus(const uint8_t* p, size_t n) { return Crc16Reflected(p, n, 0xA001); }

uint16_t Crc16X25(const uint8_t* p, size_t n) { return static_cast<uint16_t>(~Crc16Reflected(p, n, 0x8408)); }

bool CheckFrameCrc(const CrcRule& rule, const uint8_t* frame, int32_t len, xmbs::XMBS_TraceLog* log) {
  if (rule.kind == kCrcNone) return true;
  if (frame == nullptr || len <= 0) return false;
  int32_t start = rule.from < 0 ? rule.from + len : rule.from;
  if (start < 0) return false;
  int32_t end = rule.to_expr_is_len ? rule.to + len : rule.to;
  if (end < 0) end += len;
  if (end < start || end >= len) return false;
  const int32_t size = rule.out_size == 0 ? 2 : rule.out_size;
  if (static_cast<int64_t>(rule.out_offset) + size > len) return false;
  const uint8_t* o = frame + rule.out_offset;
  uint32_t want = 0;
  if (size == 1)
    want = o[0];
  else if (size == 2)
    want = rule.out_little_endian ? (o[0] | o[1] << 8) : (o[0] << 8 | o[1]);
  const uint8_t* p = frame + start;
  const size_t n = static_cast<size_t>(end - start + 1);
  uint32_t calc = 0;
  switch (rule.kind) {
    case kCrcModbus:
      calc = Crc16Modbus(p, n);
      break;
    // Computed as the standard CRC-16/X-25, transmitted like the other kinds.
    case kCrcX25:
      calc = Crc16X25(p, n);
      break;
    // The sums are taken whole and cut once: a frame is far too short to overflow them.
    case kCrcSum8:
      calc = ByteSum(p, n) & 0xFF;
      break;
    case kCrcXor8:
      for (size_t i = 0; i < n; ++i) calc ^= p[i];
      break;
    case kCrcSum16:
      calc = ByteSum(p, n) & 0xFFFF;
      break;
    default:
      return true;
  }
  if ((calc & 0xFFFF) != (want & 0xFFFF)) {
    if (log != nullptr)
      log->Print(0, "[CRC-Fail] Kind=%d Range=%d-%d Calc=%04X Want=%04X\n", rule.kind, start, end,
                 calc & 0xFFFF, want & 0xFFFF);
    return false;
  }
  return true;
}

bool CheckFrameAgainstDef(const PacketDef* def, const uint8_t* frame, int32_t len, RxMatchResult* result,
                          xmbs::XMBS_TraceLog* log) {
  if (def == nullptr || frame == nullptr || len <= 0 || def->down()) return false;
  const bool dl645 = log != nullptr && IdContains(def, "dl645");
  if (dl645)
    log->Print(0, "[DEBUG-DL645] Checking Candidate: %s, BufLen=%d, Byte0=%02X\n", def->id, len, frame[0]);
  if (def->header_len > 0 && def->header_count > 0) {
    if (!HeaderBegins(def, frame, static_cast<size_t>(len))) {
      if (dl645)
        log->Print(0, "[DEBUG-DL645] Header Mismatch! Expect FE 68, Got %02X %02X\n", frame[0],
                   len > 1 ? frame[1] : 0);
      return false;
    }
    if (dl645) log->Print(0, "[Match] Strict Header OK. ID=%s Len=%d\n", def->id, len);
  }
  if (def->mode == kModeFixed) {
    if (len != def->fixed_len) {
      if (dl645) log->Print(0, "[Match] Fixed Len Fail. Exp=%d Real=%d\n", def->fixed_len, len);
      return false;
    }
  } else if (def->mode == kModeLenPrefixed) {
    if (def->prefix.len > 0 &&
        (len < def->prefix.len || std::memcmp(frame, def->prefix.data, def->prefix.len) != 0))
      return false;
    if (def->tail.data != nullptr && def->tail.len > 0 &&
        (len < def->tail.len || std::memcmp(frame + len - def->tail.len, def->tail.data, def->tail.len) != 0))
      return false;
    uint32_t v = 0;
    if (!ReadLengthField(frame, len, def->len_offset, def->len_size, def->len_little_endian, &v))
      return false;
    if (static_cast<int64_t>(len) != static_cast<int64_t>(v) + def->len_adjust) return false;
  }
  if (!CheckFrameCrc(def->crc, frame, len, log)) {
    if (dl645) log->Print(0, "[DEBUG-DL645] CRC FAIL! Range[%d-%d]. \n", def->crc.from, def->crc.to);
    return false;
  }
  if (result != nullptr) {
    result->id = def->id != nullptr ? def->id : "";
    result->frame_offset = 0;
    result->frame_len = len;
    result->payload_offset = def->header_len > 0             ? def->header_len
                             : def->mode == kModeLenPrefixed ? def->prefix.len
                                                             : 0;
    result->payload_len = std::max(0, len - result->payload_offset);
  }
  if (dl645) log->Print(0, "[Match] SUCCESS! ID=%s\n", def->id);
  return true;
}

bool AppendToStream(StreamState& s, const uint8_t* bytes, size_t n) {
  if (bytes == nullptr || n == 0) return true;
  bool kept_all = true;
  if (n >= kStreamBufferCap) {
    bytes += n - kStreamBufferCap;
    n = kStreamBufferCap;
    s.buffer.clear();
    kept_all = false;
  } else if (s.buffer.size() + n > kStreamBufferCap) {
    s.buffer.erase(s.buffer.begin(),
                   s.buffer.begin() + static_cast<ptrdiff_t>(s.buffer.size() + n - kStreamBufferCap));
    kept_all = false;
  }
  s.buffer.insert(s.buffer.end(), bytes, bytes + n);
  return kept_all;
}

bool StreamMatchFrame(StreamState& s, RxMatchResult* result, std::vector<uint8_t>* out) {
  std::vector<uint8_t>& buf = s.buffer;
  xmbs::XMBS_TraceLog* log = s.log;
  if (log != nullptr &&
      std::find(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(std::min<size_t>(5, buf.size())), 0x68) !=
          buf.begin() + static_cast<ptrdiff_t>(std::min<size_t>(5, buf.size()))) {
    char text[64] = {};
    for (size_t i = 0; i < buf.size() && i < 8; ++i) std::snprintf(text + i * 3, 4, "%02X ", buf[i]);
    log->Print(0, "[Stream] Buffer[%d]: %s...\n", static_cast<int>(buf.size()), text);
  }
  const size_t attempts = buf.size();
  // Bytes dropped so far are only counted: the buffer moves once at the end.
  size_t skip = 0;
  for (size_t attempt = 0; attempt < attempts; ++attempt) {
    const uint8_t* p = buf.data() + skip;
    const size_t n = buf.size() - skip;
    bool waiting = false;
    for (const auto& cand : s.candidates) {
      const PacketDef* def = cand.get();
      if (def == nullptr || def->down()) continue;
      if (def->header_count > 0 && n >= def->header_len && !HeaderBegins(def, p, n)) continue;
      uint32_t expected = 0;
      bool implausible = false;
      if (def->mode == kModeFixed) {
        expected = def->fixed_len;
      } else if (def->mode == kModeLenPrefixed) {
        uint32_t v = 0;
        if (ReadLengthField(p, static_cast<int32_t>(std::min<size_t>(n, INT32_MAX)), def->len_offset,
                            def->len_size, def->len_little_endian, &v)) {
          const int64_t sum = static_cast<int64_t>(v) + def->len_adjust;
          // A length no frame of this definition can have never completes: not a frame.
          if (sum <= 0 || sum > MaxFrameOf(def) ||
              sum < static_cast<int64_t>(def->len_offset) + def->len_size) {
            implausible = true;
          } else {
            expected = static_cast<uint32_t>(sum);
          }
        }
      }
      if (log != nullptr && IdContains(def, "dl645"))
        log->Print(0, "[Stream] Try %s: PkgLen=%u, BufSize=%d\n", def->id, expected, static_cast<int>(n));
      if (implausible) continue;
      if (expected == 0 || expected > n) {
        waiting = true;
        continue;
      }
      if (CheckFrameAgainstDef(def, p, static_cast<int32_t>(expected), result, log)) {
        if (out != nullptr) out->assign(p, p + expected);
        buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(skip + expected));
        if (log != nullptr)
          log->Print(0, "[Stream] Fast Match: %s (Len=%zu)\n", def->id != nullptr ? def->id : "",
                     static_cast<size_t>(expected));
        return true;
      }
    }
    if (waiting) break;
    ++skip;
    if (skip >= buf.size()) break;
  }
  buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(std::min(skip, buf.size())));
  return false;
}

void RegisterMatcherCallbacks(MatcherCallbacks callbacks) {
  auto next = std::make_shared<const MatcherCallbacks>(std::move(callbacks));
  {
    std::lock_guard lock(CallbackMutex());
    CallbackSlot() = std::move(next);
    CallbackVersion().fetch_add(1, std::memory_order_release);
  }
  // What the old providers gave is no answer for the new ones (and keeps old tables).
  std::unordered_map<int32_t, std::shared_ptr<const PidMatchData>> old;
  {
    std::lock_guard lock(MatchCache().mu);
    old.swap(MatchCache().entries);
  }
}

std::shared_ptr<const MatcherCallbacks> CurrentMatcherCallbacks() {
  std::lock_guard lock(CallbackMutex());
  return CallbackSlot();
}

void RegisterPacketToTrie(const PacketDef* def, RxTrieNode* root, xmbs::XMBS_TraceLog* log) {
  if (root == nullptr) {
    if (log != nullptr) log->Print(0, "RegisterPacketToTrie: trie_root is NULL\n");
    return;
  }
  if (def == nullptr) {
    if (log != nullptr) log->Print(0, "RegisterPacketToTrie: pDef is NULL\n");
    return;
  }
  if (def->header_count == 0 || def->headers == nullptr) {
    if (log != nullptr)
      log->Print(0, "[Trie-Warn] Packet [%s] has no headers, cannot register to Trie.\n",
                 def->id != nullptr ? def->id : "(null)");
    return;
  }
  const uint32_t hl = def->header_len == 0 ? 1 : def->header_len;
  for (uint32_t k = 0; k < def->header_count; ++k) {
    const uint8_t* h = def->headers + k * hl;
    RxTrieNode* node = root;
    for (uint32_t i = 0; i < hl; ++i) {
      auto& child = node->child[h[i]];
      if (!child) child = std::make_unique<RxTrieNode>();
      node = child.get();
    }
    node->terminal = true;
    node->def = def;
  }
}

std::vector<int32_t> CollectProductsOfMatch(const MatcherCallbacks& cb, int32_t pid, const std::string& id) {
  std::vector<int32_t> out, products;
  if (!cb.enum_pid_prods || !cb.get_prod_pkts) return out;
  cb.enum_pid_prods(pid, &products);
  for (int32_t product : products) {
    std::vector<std::string> up, other;
    cb.get_prod_pkts(product, &up, &other);
    if (std::find(up.begin(), up.end(), id) != up.end()) out.push_back(product);
  }
  return out;
}

const PacketDefView* match_one(const PacketIndexes& snap, int32_t, const uint8_t* frame, int32_t len,
                               const std::vector<PacketDefView>& views, xmbs::XMBS_TraceLog* log) {
  const PacketDefView* best = nullptr;
  int32_t best_score = -1;
  for (const PacketDefView& v : views) {
    if (v.is_fixed && v.fixed_len != len) continue;
    const PacketDef* def = snap.FirstInTable(v.id);
    if (!CheckFrameAgainstDef(def, frame, len, nullptr, log)) continue;
    const int32_t score = v.priority + (v.is_fixed ? 10 : 0) + (v.has_first_bytes ? 1 : 0);
    if (score > best_score) {
      best = &v;
      best_score = score;
    }
  }
  return best;
}

namespace {

// RxMatcher with the host's own providers: the same candidates, passes and scores,
// with the per-PID work done once per change of its inputs instead of per frame.
bool RxMatchIndexed(const PidMatchData& d, int32_t pid, const uint8_t* frame, int32_t len,
                    RxMatchResult* result, xmbs::XMBS_TraceLog* log) {
  const bool trace = log != nullptr && pid == kShellPid;
  if (trace) {
    log->Print(0, "[RxMatcher] PID=%d g_enum_defs returned %d candidates.\n", pid,
               static_cast<int>(d.views.size()));
    for (size_t i = 0; i < d.views.size(); ++i)
      log->Print(0, "   -> Candidate[%d]: %s\n", static_cast<int>(i), d.views[i].id.c_str());
    if (d.views.empty()) log->Print(0, "[RxMatcher] FAIL: defs is empty!\n");
  }
  if (d.views.empty()) return false;
  auto matched = [&](int64_t i) {
    result->id = d.views[static_cast<size_t>(i)].id;
    result->product_codes = d.products[static_cast<size_t>(i)];
    result->frame_offset = 0;
    result->frame_len = len;
    result->payload_offset = 0;
    result->payload_len = len;
    return true;
  };
  thread_local std::vector<uint32_t> scratch, more;
  if (d.trie != nullptr) {
    bool begun = false;
    const RxTrieNode* node = d.trie;
    for (int32_t i = 0; i < len && node != nullptr && !begun; ++i) {
      node = node->child[frame[i]].get();
      begun = node != nullptr && node->terminal;
    }
    if (begun) {
      // The candidates with a header that begins the frame, in candidate order.
      std::span<const uint32_t> kept;
      size_t lists = 0;
      for (uint32_t hl : d.header_lengths) {
        if (hl > static_cast<uint32_t>(len)) break;
        auto it = d.by_header.find(std::string_view(reinterpret_cast<const char*>(frame), hl));
        if (it == d.by_header.end()) continue;
        // A second list: the first may live in scratch, which the next one reuses.
        if (lists == 1) more.assign(kept.begin(), kept.end());
        std::span<const uint32_t> eligible = it->second.Eligible(len, &scratch);
        if (lists++ == 0)
          kept = eligible;
        else
          more.insert(more.end(), eligible.begin(), eligible.end());
      }
      if (lists > 1) {
        std::sort(more.begin(), more.end());
        more.erase(std::unique(more.begin(), more.end()), more.end());
        kept = more;
      }
      const int64_t chosen = MatchOneIndexed(d, frame, len, kept, log);
      if (chosen >= 0) return matched(chosen);
    }
  }
  if (trace) log->Print(0, "[RxMatcher] Trying match_one (fallback)...\n");
  const int64_t chosen = MatchOneIndexed(d, frame, len, d.all.Eligible(len, &scratch), log);
  if (trace)
    log->Print(0, "[RxMatcher] match_one returned: %s\n",
               chosen >= 0 ? d.views[static_cast<size_t>(chosen)].id.c_str() : "(null)");
  if (chosen < 0) return false;
  return matched(chosen);
}

// The empty callback slots, logged as the matcher names them.
bool LogEmptySlots(const MatcherCallbacks& cb, xmbs::XMBS_TraceLog* log) {
  if (log != nullptr) {
    if (!cb.enum_defs) log->Print(0, "[RxMatcher] FATAL: g_enum_defs is NULL!\n");
    if (!cb.enum_pid_prods) log->Print(0, "[RxMatcher] FATAL: g_enum_pid_prods is NULL!\n");
    if (!cb.get_prod_pkts) log->Print(0, "[RxMatcher] FATAL: g_get_prod_pkts is NULL!\n");
  }
  return !cb.enum_defs || !cb.enum_pid_prods || !cb.get_prod_pkts;
}

}  // namespace

bool RxMatcher(int32_t pid, const uint8_t* frame, int32_t len, RxMatchResult* result,
               xmbs::XMBS_TraceLog* log) {
  // A channel whose devices, indexes and callbacks are as they were for its last frame
  // goes straight to its kept data.
  if (std::shared_ptr<const PidMatchData> kept = CurrentPidMatch(pid)) {
    if (LogEmptySlots(*kept->cb, log) || frame == nullptr || len <= 0 || result == nullptr) return false;
    return RxMatchIndexed(*kept, pid, frame, len, result, log);
  }
  std::shared_ptr<const MatcherCallbacks> cb;
  uint64_t cb_version = 0;
  {
    std::lock_guard lock(CallbackMutex());
    cb = CallbackSlot();
    cb_version = CallbackVersion().load(std::memory_order_relaxed);
  }
  if (LogEmptySlots(*cb, log) || frame == nullptr || len <= 0 || result == nullptr) return false;
  if (cb->host != nullptr)
    return RxMatchIndexed(*RebuildPidMatch(cb, cb_version, pid), pid, frame, len, result, log);
  std::shared_ptr<const PacketIndexes> snap = SmartHostData::Instance().PacketSnapshot();
  std::vector<PacketDefView> views;
  cb->enum_defs(pid, &views);
  const bool trace = log != nullptr && pid == kShellPid;
  if (trace) {
    log->Print(0, "[RxMatcher] PID=%d g_enum_defs returned %d candidates.\n", pid,
               static_cast<int>(views.size()));
    for (size_t i = 0; i < views.size(); ++i)
      log->Print(0, "   -> Candidate[%d]: %s\n", static_cast<int>(i), views[i].id.c_str());
    if (views.empty()) log->Print(0, "[RxMatcher] FAIL: defs is empty!\n");
  }
  if (views.empty()) return false;

  // A match takes the whole frame as its payload.
  auto matched = [&](const PacketDefView& v) {
    result->id = v.id;
    result->product_codes = CollectProductsOfMatch(*cb, pid, result->id);
    result->frame_offset = 0;
    result->frame_len = len;
    result->payload_offset = 0;
    result->payload_len = len;
    return true;
  };
  const PacketDefView* chosen = nullptr;
  // First pass: the candidates whose header begins the frame, found through the trie.
  auto trie = snap->tries.find(static_cast<uint32_t>(pid));
  if (trie != snap->tries.end()) {
    std::vector<const PacketDef*> begun;
    const RxTrieNode* node = trie->second.get();
    for (int32_t i = 0; i < len && node != nullptr; ++i) {
      node = node->child[frame[i]].get();
      if (node != nullptr && node->terminal) begun.push_back(node->def);
    }
    if (!begun.empty()) {
      std::vector<PacketDefView> kept;
      for (const PacketDefView& v : views) {
        const PacketDef* def = snap->FirstInTable(v.id);
        if (def != nullptr && def->header_count > 0 && HeaderBegins(def, frame, static_cast<size_t>(len)))
          kept.push_back(v);
      }
      chosen = match_one(*snap, pid, frame, len, kept, log);
      if (chosen != nullptr) return matched(*chosen);
    }
  }
  if (trace) log->Print(0, "[RxMatcher] Trying match_one (fallback)...\n");
  chosen = match_one(*snap, pid, frame, len, views, log);
  if (trace)
    log->Print(0, "[RxMatcher] match_one returned: %s\n", chosen != nullptr ? chosen->id.c_str() : "(null)");
  if (chosen == nullptr) return false;
  return matched(*chosen);
}

void AppendUniqueId(std::vector<std::string>* list, const char* id) {
  if (list == nullptr || id == nullptr) return;
  if (std::find(list->begin(), list->end(), id) == list->end()) list->emplace_back(id);
}

namespace {

// Visits each device record, stepping under the table's lock.
template <class F>
void ForEachDevice(const SmartHostData& host, F&& fn) {
  ForEachEntry(host.device_table, [&](uint32_t, void* node) {
    if (node != nullptr) fn(*static_cast<QMD17InfoNode*>(node));
    return true;
  });
}

}  // namespace

void CollectPacketIdsOfPid(const SmartHostData& host, int32_t pid, std::vector<std::string>* out) {
  if (out == nullptr) return;
  out->clear();
  ForEachDevice(host, [&](QMD17InfoNode& dev) {
    if (dev.pid != pid) return;
    for (const auto& def : dev.bound_packets)
      if (def != nullptr && !def->down()) AppendUniqueId(out, def->id);
  });
  if (pid == kShellPid && std::find(out->begin(), out->end(), kShellUpId) == out->end() &&
      host.PacketSnapshot()->FindById(kShellUpId) != nullptr)
    out->emplace_back(kShellUpId);
}

void CollectPacketIdsOfProduct(const SmartHostData& host, int32_t product, std::vector<std::string>* out) {
  if (out == nullptr) return;
  out->clear();
  if (product == kShellProduct) {
    if (host.PacketSnapshot()->FindById(kShellUpId) != nullptr) out->emplace_back(kShellUpId);
    return;
  }
  ForEachDevice(host, [&](QMD17InfoNode& dev) {
    if (dev.product_code != product) return;
    for (const auto& def : dev.bound_packets)
      if (def != nullptr && !def->down()) AppendUniqueId(out, def->id);
  });
}

void GetProductUpPacketIds(const SmartHostData& host, int32_t product, std::vector<std::string>* out) {
  if (out == nullptr) return;
  out->clear();
  CollectPacketIdsOfProduct(host, product, out);
}

void EnumDefViewsOfPid(const SmartHostData& host, int32_t pid, std::vector<PacketDefView>* out) {
  if (out == nullptr) return;
  out->clear();
  std::vector<std::string> ids;
  CollectPacketIdsOfPid(host, pid, &ids);
  std::shared_ptr<const PacketIndexes> snap = host.PacketSnapshot();
  for (const std::string& id : ids) {
    const PacketDef* d = snap->FirstInTable(id);
    if (d == nullptr) continue;
    PacketDefView v;
    v.id = id;
    v.priority = d->priority;
    v.is_fixed = d->mode == kModeFixed;
    v.fixed_len = v.is_fixed ? d->fixed_len : 0;
    auto mark = [&](uint8_t b) {
      v.first_bytes[b] = true;
      v.has_first_bytes = true;
    };
    if (d->header_len <= 1)
      for (uint32_t k = 0; k < d->header_count; ++k) mark(d->Header(k)[0]);
    if (d->mode == kModeDelimiter && d->start_with.len > 0) mark(d->start_with.data[0]);
    if (d->mode == kModeLenPrefixed && d->prefix.len > 0) mark(d->prefix.data[0]);
    out->push_back(std::move(v));
  }
}

void CollectPacketDefViewsOfPid(const SmartHostData& host, int32_t pid,
                                std::vector<std::shared_ptr<const PacketDef>>* out) {
  if (out == nullptr) return;
  out->clear();
  std::shared_ptr<const PacketIndexes> snap = host.PacketSnapshot();
  auto add = [&](std::shared_ptr<const PacketDef> def) {
    if (def == nullptr) return;
    for (const auto& have : *out)
      if (have.get() == def.get()) return;
    out->push_back(std::move(def));
  };
  ForEachDevice(host, [&](QMD17InfoNode& dev) {
    if (dev.pid != pid) return;
    if (!dev.bound_packets.empty()) {
      for (const auto& def : dev.bound_packets) add(def);
      return;
    }
    std::vector<std::string> ids;
    CollectPacketIdsOfProduct(host, dev.product_code, &ids);
    for (const std::string& id : ids) add(snap->Share(snap->FindById(id.c_str())));
  });
  if (host.log != nullptr)
    host.log->Print(0, "[PW] PID=%d Bound %d PacketDefs from Devices\n", pid, static_cast<int>(out->size()));
}

int32_t ResolveChannelForTransport(const SmartHostData& host, int32_t code, int32_t preferred) {
  if (code <= 0) return 0;
  std::vector<xmbs::ChannelRecord> channels = host.GetChannelList();
  if (preferred > 0) {
    for (const auto& c : channels) {
      if (c.pid != preferred) continue;
      if (TransportCodeOfName(c.kind.c_str()) == code) return preferred;
      break;
    }
  }
  for (const auto& c : channels)
    if (c.pid > 0 && TransportCodeOfName(c.kind.c_str()) == code) return c.pid;
  return 0;
}

}  // namespace legacy::devices
