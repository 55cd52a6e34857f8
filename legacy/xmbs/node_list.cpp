/*
 * Links and unlinks nodes of a doubly linked list in constant time, without allocating or freeing.
 * The methods keep head, tail and count in step, and a null prev or next on a member marks the
 * list's first or last node.
 */
#include "legacy/xmbs/node_list.h"

namespace legacy::xmbs {

void XMBS_NodeList::AddHead(XMBS_Node* node) {
  // A sole member has two null links and so looks free; comparing with head keeps it from being
  // linked to itself.
  if (node == nullptr || !node->IsFree() || node == head) return;
  node->next = head;
  if (head != nullptr) head->prev = node;
  head = node;
  if (tail == nullptr) tail = node;
  ++count;
}

void XMBS_NodeList::AddTail(XMBS_Node* node) {
  if (node == nullptr || !node->IsFree() || node == head) return;
  node->prev = tail;
  if (tail != nullptr) tail->next = node;
  tail = node;
  if (head == nullptr) head = node;
  ++count;
}

// Judges by the links alone: a null link is accepted only at the matching end of the list. A node
// with both links set passes, so callers must pass a node of this list or a free one.
bool XMBS_NodeList::IsMember(const XMBS_Node* node) const {
  if (node->prev == nullptr && node != head) return false;
  if (node->next == nullptr && node != tail) return false;
  return true;
}

int XMBS_NodeList::InsertAfter(XMBS_Node* member, XMBS_Node* node) {
  if (member == nullptr || node == nullptr || !node->IsFree() || node == head) return 0;
  if (!IsMember(member)) return 0;
  node->prev = member;
  node->next = member->next;
  if (member->next != nullptr) {
    member->next->prev = node;
  } else {
    tail = node;
  }
  member->next = node;
  ++count;
  return 1;
}

int XMBS_NodeList::InsertBefore(XMBS_Node* member, XMBS_Node* node) {
  if (member == nullptr || node == nullptr || !node->IsFree() || node == head) return 0;
  if (!IsMember(member)) return 0;
  node->next = member;
  node->prev = member->prev;
  if (member->prev != nullptr) {
    member->prev->next = node;
  } else {
    head = node;
  }
  member->prev = node;
  ++count;
  return 1;
}

XMBS_Node* XMBS_NodeList::Remove(XMBS_Node* node) {
  if (node == nullptr) return nullptr;
  // Two null links mean either a free node or the sole member, and only the latter is head.
  if (node->prev == nullptr && node->next == nullptr && node != head) return nullptr;
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    // For a sole member this and the tail branch both store null, which leaves the list empty.
    head = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    tail = node->prev;
  }
  if (head != nullptr) head->prev = nullptr;
  if (tail != nullptr) tail->next = nullptr;
  // Makes the node free again, so it can be added to a list.
  node->prev = node->next = nullptr;
  --count;
  return node;
}

}  // namespace legacy::xmbs
