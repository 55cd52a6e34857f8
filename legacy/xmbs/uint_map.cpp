/*
 * Implements a chained hash table whose nodes are carved from malloc'ed blocks and passed between
 * the bucket chains and a free list. Public methods that touch the table take lock_ and then call
 * FindNode or FirstFrom, which expect it to be held. Nodes never move, so a slot reference or
 * Position stays good until its key is removed or RemoveAll runs.
 */
#include "legacy/xmbs/uint_map.h"

#include <cstdlib>
#include <mutex>
#include <new>

namespace legacy::xmbs {
namespace {
// Marks "before the first entry"; never dereferenced.
XMBS_UIntMap::Node* const kBeforeStart = reinterpret_cast<XMBS_UIntMap::Node*>(~uintptr_t{0});
}  // namespace

// Zero falls back to the defaults: BucketOf divides by bucket_count_, and a block without nodes
// would leave the free list empty.
XMBS_UIntMap::XMBS_UIntMap(uint32_t bucket_count, uint32_t block_size)
    : bucket_count_(bucket_count == 0 ? 17 : bucket_count), block_size_(block_size == 0 ? 10 : block_size) {}

XMBS_UIntMap::~XMBS_UIntMap() { RemoveAll(); }

void XMBS_UIntMap::InitHashTable(uint32_t bucket_count) {
  std::lock_guard lock(lock_);
  // The count may change only while there is no array; otherwise BucketOf would look for stored
  // keys in the wrong chains.
  if (buckets_ != nullptr || bucket_count == 0) return;
  bucket_count_ = bucket_count;
  buckets_ = new Node*[bucket_count_]();
}

XMBS_UIntMap::Node* XMBS_UIntMap::FindNode(uint32_t key) const {
  if (buckets_ == nullptr) return nullptr;
  for (Node* n = buckets_[BucketOf(key)]; n != nullptr; n = n->next) {
    if (n->key == key) return n;
  }
  return nullptr;
}

void*& XMBS_UIntMap::operator[](uint32_t key) {
  std::lock_guard lock(lock_);
  if (Node* n = FindNode(key)) return n->value;
  if (buckets_ == nullptr) buckets_ = new Node*[bucket_count_]();
  if (free_ == nullptr) {
    // One allocation: the block link, then block_size_ nodes; first node first on the list.
    void* raw = std::malloc(sizeof(Block) + sizeof(Node) * block_size_);
    // Thrown before any node is linked or counted, so the entries stay as they were.
    if (raw == nullptr) throw std::bad_alloc();
    auto* block = static_cast<Block*>(raw);
    block->next = blocks_;
    blocks_ = block;
    Node* nodes = reinterpret_cast<Node*>(block + 1);
    for (uint32_t i = block_size_; i-- > 0;) {
      nodes[i].next = free_;
      free_ = &nodes[i];
    }
  }
  Node* n = free_;
  free_ = n->next;
  ++count_;
  // Keys 0 to 15 share bucket 0, and with 17 buckets so does 272 (272 >> 4 = 17). The bucket is
  // kept in the node so that a walk knows where to continue.
  n->bucket = BucketOf(key);
  n->key = key;
  n->value = nullptr;
  n->next = buckets_[n->bucket];
  buckets_[n->bucket] = n;
  return n->value;
}

bool XMBS_UIntMap::Lookup(uint32_t key, void** value) const {
  std::lock_guard lock(lock_);
  Node* n = FindNode(key);
  if (n == nullptr) return false;
  if (value != nullptr) *value = n->value;
  return true;
}

bool XMBS_UIntMap::RemoveKey(uint32_t key) {
  std::lock_guard lock(lock_);
  if (buckets_ == nullptr) return false;
  // link addresses the pointer that leads to the node, so unlinking the head of a chain needs no
  // special case.
  for (Node** link = &buckets_[BucketOf(key)]; *link != nullptr; link = &(*link)->next) {
    if ((*link)->key == key) {
      Node* n = *link;
      *link = n->next;
      // The node's next now belongs to the free list, so a Position resting on this key must not
      // be used again. Its memory stays in the block for reuse.
      n->next = free_;
      free_ = n;
      --count_;
      return true;
    }
  }
  return false;
}

void XMBS_UIntMap::RemoveAll() {
  std::lock_guard lock(lock_);
  delete[] buckets_;
  buckets_ = nullptr;
  count_ = 0;
  // Free nodes lie inside the blocks released below, so the list must be forgotten too.
  free_ = nullptr;
  while (blocks_ != nullptr) {
    Block* next = blocks_->next;
    std::free(blocks_);
    blocks_ = next;
  }
}

uint32_t XMBS_UIntMap::GetCount() const {
  std::lock_guard lock(lock_);
  return count_;
}

XMBS_UIntMap::Node* XMBS_UIntMap::FirstFrom(uint32_t bucket) const {
  if (buckets_ == nullptr) return nullptr;
  for (uint32_t b = bucket; b < bucket_count_; ++b) {
    if (buckets_[b] != nullptr) return buckets_[b];
  }
  return nullptr;
}

XMBS_UIntMap::Position XMBS_UIntMap::GetStartPosition() const {
  std::lock_guard lock(lock_);
  return count_ == 0 ? nullptr : kBeforeStart;
}

void XMBS_UIntMap::GetNextAssoc(Position& pos, uint32_t* key, void** value) const {
  std::lock_guard lock(lock_);
  Node* n = pos == kBeforeStart ? FirstFrom(0) : pos;
  if (n == nullptr) {
    pos = nullptr;
    return;
  }
  // pos moves on before the entry is returned, so a caller may remove the key it just got and
  // continue the walk.
  pos = n->next != nullptr ? n->next : FirstFrom(n->bucket + 1);
  if (key != nullptr) *key = n->key;
  if (value != nullptr) *value = n->value;
}

}  // namespace legacy::xmbs
