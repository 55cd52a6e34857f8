/*
 * Checks which notifications a subscription forwards, how it numbers them and which reason Err()
 * keeps once it has ended. Most cases run Client::Observe against a scripted FakePeer; the last
 * one drives a Subscription directly through publish, finish and Close. Where a turn runs, Observe
 * comes before RunTurn and Drain after the subscription has ended, so the checks don't race with
 * delivery.
 */
#include "veskcore/platform/codexappserver/subscription.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veskcore/platform/codexappserver/client.h"
#include "veskcore/platform/codexappserver/fake_peer_test_util.h"

namespace veskcore::codexappserver {
namespace {

using testing::Bounded;
using testing::FakePeer;

// Drains a subscription that has ended.
std::vector<Notification> Drain(Subscription& sub) {
  std::vector<Notification> out;
  // Receive blocks on a live subscription, so the bounded context keeps a queue that never ends
  // from hanging the test.
  auto ctx = Bounded();
  while (auto ev = sub.Events().Receive(ctx)) out.push_back(std::move(*ev));
  return out;
}

TEST(Subscription, CapacityMustLieBetweenOneAnd4096AndOnlyOneIsEverRegistered) {
  // 0 and 4097 are the nearest values outside the range, 1 and 4096 its ends.
  for (int64_t capacity : {int64_t{0}, int64_t{-1}, int64_t{4097}}) {
    FakePeer peer("{}");
    auto sub = peer.client->Observe(capacity);
    ASSERT_FALSE(sub) << capacity;
    EXPECT_EQ(sub.error().text(), kObservationCapacityInvalid);
  }
  for (int64_t capacity : {int64_t{1}, int64_t{4096}}) {
    FakePeer peer("{}");
    auto sub = peer.client->Observe(capacity);
    ASSERT_TRUE(sub) << capacity;
    (*sub)->Close();
    // Close doesn't give the registration back: even a valid capacity is refused the second time,
    // hence a new peer for each capacity.
    auto again = peer.client->Observe(capacity);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), kObservationAlreadyRegistered);
  }
}

TEST(Subscription, OnlyProgressNotificationsAreForwardedInOrder) {
  // Eleven steps yield five events. Dropped are item/started, both item/completed with unusable
  // params (a string, a numeric type), account/updated and the approval request.
  FakePeer peer(R"({"methods":{"turn/start":{"steps":[{"respond":{}},
    {"notify":"turn/started","params":{"turn":{"id":"${turnId}"}}},
    {"notify":"item/started","params":{"item":{"type":"reasoning"}}},
    {"notify":"item/completed","params":{"item":{"type":"commandExecution","command":"ls"}}},
    {"notify":"item/completed","params":"not an object"},
    {"notify":"item/completed","params":{"item":{"type":7}}},
    {"notify":"item/agentMessage/delta","params":{"delta":"h"}},
    {"notify":"account/updated","params":{}},
    {"request":"item/fileChange/requestApproval","params":{}},
    {"notify":"error","params":{"message":"x"}},
    {"notify":"turn/completed","params":{"turn":{"id":"${turnId}","status":"completed"}}}]}}})");
  auto ctx = Bounded();
  std::string thread = peer.Thread(ctx);
  auto sub = peer.client->Observe(64);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(peer.client->RunTurn(ctx, thread, "go"));
  peer.client.reset();  // ends the stream: the queue ends after its events
  auto events = Drain(**sub);
  std::vector<std::string> methods;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Only forwarded notifications are numbered, so dropped ones leave no gaps: "error" is the
    // eighth notification sent but has Sequence 4.
    EXPECT_EQ(events[i].Sequence, static_cast<int64_t>(i + 1));
    methods.push_back(events[i].Method);
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"turn/started", "item/completed", "item/agentMessage/delta",
                                               "error", "turn/completed"}));
  EXPECT_EQ(events[1].Params.text, R"({"item":{"type":"commandExecution","command":"ls"}})");
  ASSERT_TRUE((*sub)->Err());
  EXPECT_EQ((*sub)->Err()->text(), "EOF");
}

TEST(Subscription, AFullQueueEndsTheSubscriptionNotTheConnection) {
  FakePeer peer(R"({"methods":{"turn/start":{"steps":[{"respond":{}},
    {"flood":{"method":"item/agentMessage/delta","params":{"delta":"${i}"},"count":5}},
    {"notify":"turn/completed","params":{"turn":{"id":"${turnId}","status":"completed"}}}]}}})");
  auto ctx = Bounded();
  std::string thread = peer.Thread(ctx);
  // Nothing drains during the turn, so two of the five deltas fit and the third overflows.
  auto sub = peer.client->Observe(2);
  ASSERT_TRUE(sub);
  auto turn = peer.client->RunTurn(ctx, thread, "go");
  ASSERT_TRUE(turn) << turn.error().text();
  EXPECT_EQ(turn->Status, "completed");
  // What was queued before the overflow stays readable; the reason shows in Err(), not as an
  // event.
  auto events = Drain(**sub);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Params.text, R"({"delta":"1"})");
  EXPECT_EQ(events[1].Params.text, R"({"delta":"2"})");
  EXPECT_TRUE((*sub)->Events().Drained());
  ASSERT_TRUE((*sub)->Err());
  EXPECT_EQ((*sub)->Err()->text(), kObservationOverflow);
  (*sub)->Close();
  EXPECT_EQ((*sub)->Err()->text(), kObservationOverflow) << "the first reason stays";
}

TEST(Subscription, CloseEndsWithNoReasonAndKeepsIt) {
  Subscription sub(4);
  sub.publish("turn/started", R"({"a":1})");
  sub.Close();
  sub.Close();
  // The subscription is already closed, so neither this reason nor the publish after it may leave
  // a trace.
  sub.finish(base::Error("EOF"));
  sub.publish("turn/completed", "{}");
  EXPECT_FALSE(sub.Err());
  auto events = Drain(sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Sequence, 1);
  auto json = base::json::Encode(events[0]);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"sequence":1,"method":"turn/started","params":{"a":1}})");
}

}  // namespace
}  // namespace veskcore::codexappserver
