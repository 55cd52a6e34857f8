// Intrusive doubly linked lists of the XMBS runtime. Members derive from XMBS_Node;
// the list never owns them: whoever removes a member deletes it.
//   XMBS_List<XMBS_CTpdu> queue;  queue.AddTail(new XMBS_CTpdu(msg));
//   delete queue.Remove(queue.Head());
#pragma once

#include <cstdint>

namespace legacy::xmbs {

class XMBS_Node {
 public:
  XMBS_Node() = default;
  // Copies never carry the links: a copy is a free node.
  XMBS_Node(const XMBS_Node&) {}
  XMBS_Node& operator=(const XMBS_Node&) { return *this; }
  virtual ~XMBS_Node() { prev = next = nullptr; }

  bool IsFree() const { return prev == nullptr && next == nullptr; }

  XMBS_Node* prev = nullptr;
  XMBS_Node* next = nullptr;
};

class XMBS_NodeList {
 public:
  XMBS_NodeList() = default;
  XMBS_NodeList(const XMBS_NodeList&) = delete;
  XMBS_NodeList& operator=(const XMBS_NodeList&) = delete;
  virtual ~XMBS_NodeList() = default;

  // Link a free node at the front or back; null or linked nodes are ignored.
  void AddHead(XMBS_Node* node);
  void AddTail(XMBS_Node* node);
  // Link a free node after / before a member; 1 on success, 0 and no change otherwise.
  int InsertAfter(XMBS_Node* member, XMBS_Node* node);
  int InsertBefore(XMBS_Node* member, XMBS_Node* node);
  // Unlinks a member and returns it with its links cleared; null for null or a non-member.
  XMBS_Node* Remove(XMBS_Node* node);

  XMBS_Node* head = nullptr;
  XMBS_Node* tail = nullptr;
  uint32_t count = 0;

 private:
  bool IsMember(const XMBS_Node* node) const;
};

// The same list typed for one member class.
template <class T>
class XMBS_List : public XMBS_NodeList {
 public:
  T* Head() const { return static_cast<T*>(head); }
  T* Tail() const { return static_cast<T*>(tail); }
  static T* Next(const T* node) { return static_cast<T*>(node->next); }
  T* Remove(T* node) { return static_cast<T*>(XMBS_NodeList::Remove(node)); }
  T* RemoveHead() { return head == nullptr ? nullptr : Remove(Head()); }
};

}  // namespace legacy::xmbs
