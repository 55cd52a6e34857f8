// XMBS_UIntMap: a locked hash map from 32-bit keys to pointers (not owned). Nodes come
// from blocks of ten and are recycled through a free list; key k lives in bucket
// (k >> 4) mod bucket count. Walking goes bucket by bucket, newest key first.
//   XMBS_UIntMap stations;  stations[7] = record;  void* v;  if (stations.Lookup(7, &v)) ...
//   for (auto pos = m.GetStartPosition(); pos;) { m.GetNextAssoc(pos, &key, &value); }
#pragma once

#include <cstdint>

#include "legacy/platform/sync.h"

namespace legacy::xmbs {

class XMBS_UIntMap {
 public:
  struct Node;
  using Position = Node*;

  explicit XMBS_UIntMap(uint32_t bucket_count = 17, uint32_t block_size = 10);
  XMBS_UIntMap(const XMBS_UIntMap&) = delete;
  XMBS_UIntMap& operator=(const XMBS_UIntMap&) = delete;
  ~XMBS_UIntMap();

  // Creates the bucket array now with this many buckets (only while it has none).
  void InitHashTable(uint32_t bucket_count);
  // The key's value slot, created (unset) when absent; callers store a value at once.
  void*& operator[](uint32_t key);
  bool Lookup(uint32_t key, void** value) const;
  bool RemoveKey(uint32_t key);
  void RemoveAll();
  uint32_t GetCount() const;
  uint32_t BucketOf(uint32_t key) const { return (key >> 4) % bucket_count_; }

  // Null when the map is empty, else the position before the first entry.
  Position GetStartPosition() const;
  // Reads the entry at pos and moves pos on (null after the last). Not a snapshot.
  void GetNextAssoc(Position& pos, uint32_t* key, void** value) const;

  struct Node {
    Node* next;
    uint32_t bucket;
    uint32_t key;
    void* value;
  };

 private:
  struct Block {
    Block* next;
  };
  Node* FindNode(uint32_t key) const;
  Node* FirstFrom(uint32_t bucket) const;

  Node** buckets_ = nullptr;
  uint32_t bucket_count_;
  uint32_t count_ = 0;
  Node* free_ = nullptr;
  Block* blocks_ = nullptr;
  uint32_t block_size_;
  mutable platform::CriticalSection lock_;  // guards every field above
};

}  // namespace legacy::xmbs
