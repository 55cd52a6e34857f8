/*
 * Checks messages through their typed setters and getters, then the string and linked list beneath
 * them. Setters remove the first pair with the key and append a new one, so several tests look at
 * list order as well as values. Getters report a missing key and a wrong type with separate codes.
 * The list test uses bare nodes, with no message around them.
 */
#include <gtest/gtest.h>

#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/result_codes.h"

namespace legacy::xmbs {
namespace {

TEST(XmbsMessage, FreshMessageHasDefaultHeaderAndNoPairs) {
  XMBS_CTpdu m;
  EXPECT_EQ(m.w0, 239u);
  EXPECT_EQ(m.sender, 0xFFFFFFFFu);
  EXPECT_EQ(m.receiver, 0xFFFFFFFFu);
  EXPECT_EQ(m.senderObj, 0u);
  EXPECT_EQ(m.receiverObj, 0u);
  for (uint32_t w : {m.msgId, m.w6, m.status, m.w8, m.w9}) EXPECT_EQ(w, 0xFFFFFFFFu);
  EXPECT_EQ(m.PairCount(), 0u);
}

// Pairs go from 1, 2 to 2, 1: the old pair for key 1 is dropped and its replacement joins the
// tail, so setting a value again changes the packing order.
TEST(XmbsMessage, SetterReplacesFirstPairAndMovesKeyToTheEnd) {
  XMBS_CTpdu m;
  m.SetUInt(1, 1);
  m.SetString(2, "x");
  m.SetUInt(1, 2);
  ASSERT_EQ(m.PairCount(), 2u);
  EXPECT_EQ(m.pairs.pairs.Head()->key, 2u);
  EXPECT_EQ(m.pairs.pairs.Tail()->key, 1u);
  uint32_t v = 0;
  EXPECT_EQ(m.GetUInt(1, &v), kXmbsOk);
  EXPECT_EQ(v, 2u);
}

TEST(XmbsMessage, GetterReportsTypeMismatchAndMissingKey) {
  XMBS_CTpdu m;
  m.SetUInt(5, 9);
  XMBS_CTstring s("keep");
  EXPECT_EQ(m.GetString(5, &s), kXmbsTypeMismatch);
  // A failed getter leaves the caller's value as it was.
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(m.GetString(6, &s), kXmbsKeyNotFound);
  int32_t i = 0;
  // Signed and unsigned are separate types; even a value that fits both, such as 9, is not
  // converted.
  EXPECT_EQ(m.GetInt(5, &i), kXmbsTypeMismatch);
}

TEST(XmbsMessage, DuplicateKeysAnswerFromTheFirstAndSetterReplacesOnlyIt) {
  XMBS_CTpdu m;
  for (uint32_t v : {10u, 20u}) {
    // Added straight to the list, because the setters would replace the first pair instead of
    // creating a duplicate.
    auto* p = new XMBS_CTkeyValuePair;
    p->key = 7;
    p->type = kTypeUInt;
    p->value.u32 = v;
    m.pairs.pairs.AddTail(p);
  }
  uint32_t v = 0;
  ASSERT_EQ(m.GetUInt(7, &v), kXmbsOk);
  EXPECT_EQ(v, 10u);
  // Values go from 10, 20 to 20, 30. The second pair survives and is now first, so a later read of
  // key 7 would give 20, not the value just set.
  m.SetUInt(7, 30);
  ASSERT_EQ(m.PairCount(), 2u);
  EXPECT_EQ(m.pairs.pairs.Head()->value.u32, 20u);
  EXPECT_EQ(m.pairs.pairs.Tail()->value.u32, 30u);
}

TEST(XmbsMessage, EmptyByteStringHasNoBuffer) {
  XMBS_CTpdu m;
  m.SetBytes(3, reinterpret_cast<const uint8_t*>("x"), 0);
  const auto* p = m.pairs.Find(3);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type, kTypeBytes);
  EXPECT_EQ(p->count, 0u);
  // Starts from a non-null pointer and length 99, so the checks prove that the getter wrote both
  // outputs.
  const uint8_t* data = reinterpret_cast<const uint8_t*>(1);
  uint32_t len = 99;
  EXPECT_EQ(m.GetBytes(3, &data, &len), kXmbsOk);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(len, 0u);
}

TEST(XmbsMessage, CopiesAreDeepIncludingNestedSets) {
  auto* src = new XMBS_CTpdu;
  XMBS_CTkvset inner;
  inner.SetString(1, "deep");
  src->SetKvset(9, inner);
  const uint32_t words[] = {1, 2, 3};
  src->SetUIntArray(10, words, 3);
  XMBS_CTstring strs[] = {"a", "bc"};
  src->SetStringArray(11, strs, 2);
  src->msgId = 42;
  XMBS_CTpdu copy(*src);
  XMBS_CTpdu assigned;
  // An old pair under another key shows whether assignment replaces the contents: the count must
  // come out as 3, not 4.
  assigned.SetUInt(1, 1);
  assigned = *src;
  // The source goes before the checks, so a copy that still shared its buffers or nested set would
  // be reading freed memory.
  delete src;
  for (const XMBS_CTpdu* m : {&copy, &assigned}) {
    EXPECT_EQ(m->msgId, 42u);
    EXPECT_EQ(m->PairCount(), 3u);
    const XMBS_CTkvset* set = nullptr;
    ASSERT_EQ(m->GetKvset(9, &set), kXmbsOk);
    XMBS_CTstring s;
    EXPECT_EQ(set->GetString(1, &s), kXmbsOk);
    EXPECT_EQ(s, "deep");
    const uint32_t* w = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(m->GetUIntArray(10, &w, &n), kXmbsOk);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(w[2], 3u);
    const XMBS_CTstring* sa = nullptr;
    ASSERT_EQ(m->GetStringArray(11, &sa, &n), kXmbsOk);
    EXPECT_EQ(sa[1], "bc");
  }
}

TEST(XmbsString, EmptyFromNullOrEmptyAndConcatenation) {
  for (const char* src : {static_cast<const char*>(nullptr), ""}) {
    XMBS_CTstring s(src);
    EXPECT_EQ(s.GetLength(), 0u);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_STREQ(s.c_str(), "");
  }
  XMBS_CTstring a("ab");
  XMBS_CTstring b(a, "cd");
  XMBS_CTstring c("x", b);
  EXPECT_EQ(c, "xabcd");
  c += '!';
  // The text is appended to itself, so the source must stay readable while the string grows from 6
  // to 12 characters.
  c += c;
  EXPECT_EQ(c, "xabcd!xabcd!");
  XMBS_CTstring& same = c;
  c = same;  // self-assignment keeps the text
  EXPECT_EQ(c.GetLength(), 12u);
  EXPECT_TRUE(XMBS_CTstring("a") < XMBS_CTstring("b"));
  EXPECT_TRUE(XMBS_CTstring("b") > XMBS_CTstring("a"));
  EXPECT_NE(a, "abc");
}

TEST(XmbsNodeList, RemovingANonMemberAndAddingALinkedNodeAreIgnored) {
  XMBS_NodeList list;
  // These nodes are destroyed before the list, which was declared first, so the closing loop
  // unlinks the remaining ones while they still exist.
  XMBS_Node a, b, c, stray;
  list.AddTail(&a);
  list.AddTail(&b);
  list.AddHead(&c);  // c a b
  EXPECT_EQ(list.count, 3u);
  EXPECT_EQ(list.Remove(&stray), nullptr);
  EXPECT_EQ(list.count, 3u);
  list.AddTail(&a);  // already linked
  list.AddHead(&c);  // the head, no links of its own
  EXPECT_EQ(list.count, 3u);
  XMBS_Node f;
  // The anchor is not in the list, so the insert is refused with 0 and f stays unlinked.
  EXPECT_EQ(list.InsertAfter(&stray, &f), 0);
  XMBS_Node d;
  EXPECT_EQ(list.InsertAfter(&b, &d), 1);  // c a b d
  EXPECT_EQ(list.tail, &d);
  XMBS_Node e;
  EXPECT_EQ(list.InsertBefore(&c, &e), 1);  // e c a b d
  EXPECT_EQ(list.head, &e);
  EXPECT_EQ(list.Remove(&e), &e);
  EXPECT_EQ(list.head, &c);
  // Removing an end node must clear the outward link of its neighbour as well as move head or
  // tail.
  EXPECT_EQ(c.prev, nullptr);
  EXPECT_EQ(list.Remove(&d), &d);
  EXPECT_EQ(list.tail, &b);
  EXPECT_EQ(b.next, nullptr);
  EXPECT_EQ(list.count, 3u);
  while (list.head != nullptr) list.Remove(list.head);
}

}  // namespace
}  // namespace legacy::xmbs
