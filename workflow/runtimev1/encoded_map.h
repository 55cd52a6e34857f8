// A map of the store that keeps the record JSON of each entry it has encoded, so a save
// encodes only the entries changed since the last one. Every change goes through Mutable,
// Erase or Replace, which drop the entry's encoding: a stale encoding cannot be written.
//   instances_.Mutable(key) = record;          // under the store's exclusive lock
//   auto st = instances_.EncodeTo(out);        // under the store's lock, either mode
#pragma once

#include <map>
#include <mutex>
#include <string>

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
    encoded_.clear();
    map_ = std::move(map);
  }

  // The bytes base::json::Encode(map()) writes. The owner's lock is held in either mode,
  // so no entry changes meanwhile; encoders running side by side share the cache.
  [[nodiscard]] base::Status EncodeTo(std::string& out) const {
    std::lock_guard lock(mu_);
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : map_) {
      if (!first) out.push_back(',');
      first = false;
      base::json::AppendString(out, key);
      out.push_back(':');
      auto it = encoded_.find(key);
      if (it == encoded_.end()) {
        std::string bytes;
        if (auto st = base::json::EncodeTo(bytes, value); !st) return st;
        it = encoded_.emplace(key, std::move(bytes)).first;
      }
      out += it->second;
    }
    out.push_back('}');
    return {};
  }

 private:
  void Drop(const std::string& key) {
    std::lock_guard lock(mu_);
    encoded_.erase(key);
  }

  Map map_;
  mutable std::mutex mu_;                               // guards encoded_
  mutable std::map<std::string, std::string> encoded_;  // record JSON by key
};

}  // namespace workflow::runtimev1
