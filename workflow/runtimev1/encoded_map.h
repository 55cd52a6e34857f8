// A map of the store that keeps its own JSON encoding, so a save copies the bytes of
// unchanged entries and encodes only the entries changed since the last one. Every change
// goes through Mutable, Erase or Replace, which drop the entry's encoding: a stale
// encoding cannot be written.
//   instances_.Mutable(key) = record;          // under the store's exclusive lock
//   auto st = instances_.EncodeTo(out);        // under the store's lock, either mode
//   auto st = instances_.EncodeShared(bytes);  // the same, the large blocks shared
//
// The encoding is kept in segments, each covering the entries of one key range, so a
// change re-walks only its own segment and a save appends a few large blocks. A segment's
// bytes never change once made, so they can be written after the lock is released.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"

namespace workflow::runtimev1 {

// Bytes in order: short text held here, large blocks shared with whoever made them.
class SharedBytes {
 public:
  using Block = std::shared_ptr<const std::string>;

  // The text to append to.
  std::string& text() {
    if (parts_.empty() || parts_.back().block) parts_.emplace_back();
    return parts_.back().text;
  }
  void Share(Block block) {
    if (block && !block->empty()) parts_.push_back({{}, std::move(block)});
  }
  size_t size() const {
    size_t n = 0;
    for (const auto& p : parts_) n += View(p).size();
    return n;
  }
  // Valid while this object lives.
  std::vector<std::string_view> Views() const {
    std::vector<std::string_view> out;
    out.reserve(parts_.size());
    for (const auto& p : parts_) out.push_back(View(p));
    return out;
  }
  void AppendTo(std::string& out) const {
    out.reserve(out.size() + size());
    for (const auto& p : parts_) out += View(p);
  }

 private:
  struct Part {
    std::string text;
    Block block;
  };
  static std::string_view View(const Part& p) { return p.block ? std::string_view(*p.block) : p.text; }
  std::vector<Part> parts_;
};

template <class T>
class EncodedMap {
 public:
  using Map = std::map<std::string, T>;

  const Map& map() const { return map_; }
  // The entry of key, nullptr when there is none.
  const T* Find(const std::string& key) const {
    const auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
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
    ++changes_;
    map_ = std::move(map);
  }
  // Moves with every Mutable, Erase and Replace: an entry read at one count is unchanged
  // (and still at the same address) while the count stays. Read under the owner's lock.
  uint64_t changes() const { return changes_; }

  // The bytes base::json::Encode(map()) writes. The owner's lock is held in either mode,
  // so no entry changes meanwhile; encoders running side by side share the cache.
  [[nodiscard]] base::Status EncodeTo(std::string& out) const {
    SharedBytes bytes;
    if (auto st = EncodeShared(bytes); !st) return st;
    bytes.AppendTo(out);
    return {};
  }
  // The same bytes appended to out, the segments shared rather than copied.
  [[nodiscard]] base::Status EncodeShared(SharedBytes& out) const {
    std::lock_guard lock(mu_);
    if (dirty_) {
      base::Status st;
      try {
        st = RebuildDirty();
      } catch (...) {
        // Out of memory part-way: segments may be half made, so none is trusted.
        ForgetInPlace();
        throw;
      }
      if (!st) {
        Forget();
        return st;
      }
    }
    out.text().push_back('{');
    bool first = true;
    for (const auto& [from, segment] : segments_) {
      if (!segment.bytes) continue;
      if (!first) out.text().push_back(',');
      first = false;
      out.Share(segment.bytes);
    }
    out.text().push_back('}');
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
    SharedBytes::Block bytes;  // null while the segment holds no entry
    std::vector<Entry> entries;
    bool dirty = true;
  };
  using Segments = std::map<std::string, Segment>;

  void Drop(const std::string& key) {
    std::lock_guard lock(mu_);
    ++changes_;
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
  // Forget without allocating: every segment encodes its whole key range afresh.
  void ForgetInPlace() const noexcept {
    for (auto& [from, segment] : segments_) {
      segment.bytes.reset();
      segment.entries.clear();
      segment.dirty = true;
    }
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
    const std::string_view old_bytes = old.bytes ? std::string_view(*old.bytes) : std::string_view();
    auto m = it->first.empty() ? map_.begin() : map_.lower_bound(it->first);
    const auto end = next == segments_.end() ? map_.end() : map_.lower_bound(next->first);

    struct Piece {
      std::string from;
      std::string bytes;
      std::vector<Entry> entries;
    };
    std::vector<Piece> pieces;
    pieces.push_back({it->first, {}, {}});
    pieces.back().bytes.reserve(old_bytes.size());
    bool in_run = false;
    size_t run_begin = 0;  // in old_bytes
    size_t run_end = 0;
    size_t run_at = 0;  // where the run goes in the piece
    auto flush = [&] {
      if (in_run) pieces.back().bytes += old_bytes.substr(run_begin, run_end - run_begin);
      in_run = false;
    };
    size_t e = 0;
    for (; m != end; ++m) {
      {
        const Piece& p = pieces.back();
        const size_t size = p.bytes.size() + (in_run ? run_end - run_begin : 0);
        if (p.entries.size() >= kSegmentEntries || size >= kSegmentBytes) {
          flush();
          pieces.push_back({m->first, {}, {}});
        }
      }
      Piece& p = pieces.back();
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

    auto made = [](Piece& p) {
      Segment s;
      if (!p.entries.empty()) s.bytes = std::make_shared<const std::string>(std::move(p.bytes));
      s.entries = std::move(p.entries);
      s.dirty = false;
      return s;
    };
    it->second = made(pieces.front());
    for (size_t i = 1; i < pieces.size(); ++i) {
      segments_.emplace_hint(next, std::move(pieces[i].from), made(pieces[i]));
    }
    // An empty segment's range falls to the one before it.
    if (it->second.entries.empty() && !it->first.empty()) segments_.erase(it);
    return {};
  }

  Map map_;
  uint64_t changes_ = 0;                 // under the owner's exclusive lock, as map_
  mutable std::mutex mu_;                // guards the two below
  mutable Segments segments_ = Fresh();  // first key of the range -> segment
  mutable bool dirty_ = true;            // some segment is dirty
};

}  // namespace workflow::runtimev1
