// XMBS_KeyNameTable: a locked table from a 32-bit id to an owned node, built on the
// bus's integer map (bucket (id / 16) mod the bucket count). The first node inserted
// under an id wins; the table deletes its nodes with it.
//   TMessageFuncTable table(200);  table.Insert(new TMessageFuncNode{...});
//   TMessageFuncNode copy;  if (table.Find(0x402D0001, &copy)) ...
#pragma once

#include <cstdint>

#include "legacy/xmbs/uint_map.h"

namespace legacy::manager {

class TKeyNameTable {
 public:
  explicit TKeyNameTable(uint32_t buckets) : map_(buckets) {}
  TKeyNameTable(const TKeyNameTable&) = delete;
  TKeyNameTable& operator=(const TKeyNameTable&) = delete;
  virtual ~TKeyNameTable() = default;

 protected:
  xmbs::XMBS_UIntMap map_;
};

// What Insert answers for an id already present.
inline constexpr int kDuplicateId = 0x1000D;

template <class Node>
class XMBS_KeyNameTable : public TKeyNameTable {
 public:
  explicit XMBS_KeyNameTable(uint32_t buckets) : TKeyNameTable(buckets) {}
  ~XMBS_KeyNameTable() override {
    for (auto pos = map_.GetStartPosition(); pos != nullptr;) {
      uint32_t key = 0;
      void* node = nullptr;
      map_.GetNextAssoc(pos, &key, &node);
      delete static_cast<Node*>(node);
    }
  }

  // 0, or kDuplicateId when the id is present (the new node is deleted, the table
  // unchanged). Filled from one thread before any lookup.
  int Insert(Node* node) {
    void* old = nullptr;
    if (map_.Lookup(node->id, &old)) {
      delete node;
      return kDuplicateId;
    }
    map_[node->id] = node;
    return 0;
  }
  // A copy of the node stored under id, taken under the table's lock.
  bool Find(uint32_t id, Node* out) const {
    void* node = nullptr;
    if (!map_.Lookup(id, &node)) return false;
    *out = *static_cast<const Node*>(node);  // nodes never change once inserted
    return true;
  }
  uint32_t Count() const { return map_.GetCount(); }
};

}  // namespace legacy::manager
