// A map of the store that keeps its own JSON encoding, so a save copies the bytes of
// unchanged entries and encodes only the entries changed since the last one. Every change
// goes through Mutable, Erase or Replace, which drop the entry's encoding: a stale
// encoding cannot be written.
//   instances_.Mutable(key) = record;          // under the store's exclusive lock
//   auto st = instances_.EncodeTo(out);        // under the store's lock, either mode
//
// The encoding is kept in segments, each covering the entries of one key range, so a
// change re-walks only its own segment and a save appends a few large blocks.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"

namespace workflow::runtimev1 {

template <class T>
class EncodedMap {
 public:
  using Map = std::map<std::string, T>;

  const Map& map() const { return map_; }
  // The entry to change (made when missing). The owner's exclusive lock is held.
  T& Mutable(const std::string& key) {
    Drop(key);
    return map_[key];
  }
  void Erase(const std::string& key) {
    Drop(key);
    map_.erase(key);
  }
  void Replace(Map map) {
    std::lock_guard lock(mu_);
    Forget();
    map_ = std::move(map);
  }

  // The bytes base::json::Encode(map()) writes. The owner's lock is held in either mode,
  // so no entry changes meanwhile; encoders running side by side share the cache.
  [[nodiscard]] base::Status EncodeTo(std::string& out) const {
    std::lock_guard lock(mu_);
    if (dirty_) {
      if (auto st = RebuildDirty(); !st) {
        Forget();
        return st;
      }
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [from, segment] : segments_) {
      if (segment.bytes.empty()) continue;
      if (!first) out.push_back(',');
      first = false;
      out += segment.bytes;
    }
    out.push_back('}');
    return {};
  }

 private:
  // A segment is rebuilt into several once it holds this many entries or bytes.
  static constexpr size_t kSegmentEntries = 64;
  static constexpr size_t kSegmentBytes = 64 * 1024;

  // Where an entry's `"key":value` sits in its segment's bytes.
  struct Entry {
    std::string key;
    size_t offset = 0;
    size_t size = 0;
  };
  // The entries of one key range joined by commas, and the entries whose bytes are
  // current, in key order.
  struct Segment {
    std::string bytes;
    std::vector<Entry> entries;
    bool dirty = true;
  };
  using Segments = std::map<std::string, Segment>;

  void Drop(const std::string& key) {
    std::lock_guard lock(mu_);
    Segment& segment = std::prev(segments_.upper_bound(key))->second;
    auto& entries = segment.entries;
    auto it = std::ranges::lower_bound(entries, key, {}, &Entry::key);
    if (it != entries.end() && it->key == key) entries.erase(it);
    segment.dirty = true;
    dirty_ = true;
  }
  void Forget() const {
    segments_ = Fresh();
    dirty_ = true;
  }
  static Segments Fresh() {
    Segments s;
    s.emplace(std::string(), Segment{});  // covers every key below the next segment's
    return s;
  }

  [[nodiscard]] base::Status RebuildDirty() const {
    for (auto it = segments_.begin(); it != segments_.end();) {
      auto next = std::next(it);
      if (it->second.dirty) {
        if (auto st = Rebuild(it, next); !st) return st;
      }
      it = next;
    }
    dirty_ = false;
    return {};
  }

  // Walks the segment's part of the map and its current entries side by side. Current
  // entries that were neighbours lie one comma apart in the old bytes, so each run of
  // them is copied in one piece. A segment grown too large is split at an entry.
  [[nodiscard]] base::Status Rebuild(typename Segments::iterator it, typename Segments::iterator next) const {
    Segment old = std::move(it->second);
    auto m = it->first.empty() ? map_.begin() : map_.lower_bound(it->first);
    const auto end = next == segments_.end() ? map_.end() : map_.lower_bound(next->first);

    std::vector<std::pair<std::string, Segment>> pieces;
    pieces.emplace_back(it->first, Segment{});
    pieces.back().second.bytes.reserve(old.bytes.size());
    bool in_run = false;
    size_t run_begin = 0;  // in old.bytes
    size_t run_end = 0;
    size_t run_at = 0;  // where the run goes in the piece
    auto flush = [&] {
      if (in_run) pieces.back().second.bytes.append(old.bytes, run_begin, run_end - run_begin);
      in_run = false;
    };
    size_t e = 0;
    for (; m != end; ++m) {
      {
        const Segment& p = pieces.back().second;
        const size_t size = p.bytes.size() + (in_run ? run_end - run_begin : 0);
        if (p.entries.size() >= kSegmentEntries || size >= kSegmentBytes) {
          flush();
          pieces.emplace_back(m->first, Segment{});
        }
      }
      Segment& p = pieces.back().second;
      const bool first = p.entries.empty();
      if (e < old.entries.size() && old.entries[e].key == m->first) {
        Entry& kept = old.entries[e++];
        if (in_run && kept.offset == run_end + 1) {
          run_end = kept.offset + kept.size;
        } else {
          flush();
          if (!first) p.bytes.push_back(',');
          in_run = true;
          run_begin = kept.offset;
          run_end = kept.offset + kept.size;
          run_at = p.bytes.size();
        }
        p.entries.push_back({std::move(kept.key), run_at + (kept.offset - run_begin), kept.size});
      } else {
        flush();
        if (!first) p.bytes.push_back(',');
        const size_t at = p.bytes.size();
        base::json::AppendString(p.bytes, m->first);
        p.bytes.push_back(':');
        if (auto st = base::json::EncodeTo(p.bytes, m->second); !st) return st;
        p.entries.push_back({m->first, at, p.bytes.size() - at});
      }
    }
    flush();

    for (auto& [from, piece] : pieces) piece.dirty = false;
    it->second = std::move(pieces.front().second);
    for (size_t i = 1; i < pieces.size(); ++i) {
      segments_.emplace_hint(next, std::move(pieces[i].first), std::move(pieces[i].second));
    }
    // An empty segment's range falls to the one before it.
    if (it->second.entries.empty() && !it->first.empty()) segments_.erase(it);
    return {};
  }

  Map map_;
  mutable std::mutex mu_;                   // guards the two below
  mutable Segments segments_ = Fresh();     // first key of the range -> segment
  mutable bool dirty_ = true;               // some segment is dirty
};

}  // namespace workflow::runtimev1
