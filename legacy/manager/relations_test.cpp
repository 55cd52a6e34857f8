// Relations: the first relation of a channel starts its scene on the manager's own
// queue, a delete removes only that first one, and a refresh asks for the pull of one
// device's relations.
#include <gtest/gtest.h>

#include "legacy/manager/manager_test_fixture.h"

namespace legacy::manager {
namespace {
using testing::RecordingManager;
using testing::Sink;
using testing::Text;
using testing::UInt;

devices::RelationNode* Relation(devices::QMD17InfoNode* dev, int32_t channel, int32_t scene) {
  auto* r = new devices::RelationNode();
  r->dev_id = dev->dev_id;
  r->dev_channel = channel;
  r->uc_scene_id = scene;
  dev->relations.AddTail(r);
  return r;
}

class RelationTest : public testing::ManagerFixture {};

TEST_F(RelationTest, FirstRelationOfTheChannelRunsAndIsTheOneDeleted) {
  auto* dev = testing::AddDevice(25, 2);
  dev->chip_id = "01:aa:bb:cc:dd:ee:ff";
  Relation(dev, 1, 10);
  Relation(dev, 3, 11);
  Relation(dev, 3, 12);
  auto* m = Create<RecordingManager>();
  m->DoRelation(dev, 105, 3);
  ASSERT_EQ(m->SceneRuns().size(), 1u);
  const auto run = m->SceneRuns()[0];
  EXPECT_EQ(run.sender, 362u);
  EXPECT_EQ(run.receiver, 362u);
  EXPECT_EQ(UInt(run, 0x5A0035), 11);
  EXPECT_EQ(UInt(run, 0x5A004A), 0);
  EXPECT_EQ(UInt(run, 0x5A0077), 9);
  EXPECT_EQ(Text(run, 0x5A004E).size(), 36u);
  EXPECT_EQ(run.PairCount(), 4u);
  EXPECT_TRUE(LogHas("nSceneID = [11] ,Channel = [3]"));
  EXPECT_TRUE(LogHas("[Scene] HandleGotoScene scene not found scene=11\n"));

  xmbs::XMBS_CTpdu del;
  del.msgId = 0x002D0036;
  del.SetUInt(0x5A0016, 25);
  del.SetUInt(0x5A0053, 3);
  Handle(del);
  m->DoRelation(dev, 1, 3);
  ASSERT_EQ(m->SceneRuns().size(), 2u);
  EXPECT_EQ(UInt(m->SceneRuns()[1], 0x5A0035), 12);

  m->DoRelation(dev, 1, 7);   // no relation on the channel
  del.SetUInt(0x5A0016, 99);  // no such device
  Handle(del);
  devices::QMD17InfoNode bare;
  m->DoRelation(&bare, 1, 3);
  EXPECT_TRUE(LogHas("DoRelation pRelationNode is null "));
  EXPECT_EQ(m->SceneRuns().size(), 2u);
}

TEST_F(RelationTest, RefreshPullsAndRestrictsTheNextLoadToTheDevice) {
  Sink http;
  ASSERT_TRUE(http.Join(359));
  Create();
  xmbs::XMBS_CTpdu refresh;
  refresh.msgId = 0x002D000C;
  refresh.SetUInt(0x5A0016, 40);
  Handle(refresh);
  EXPECT_EQ(manager_->relation_refresh(), 40);
  ASSERT_TRUE(http.WaitFor(1));
  EXPECT_EQ(http.Got()[0].msgId, 0x002D000Cu);
  EXPECT_EQ(http.Got()[0].PairCount(), 0u);
  Handle(0x002D000C);  // the whole home
  EXPECT_EQ(manager_->relation_refresh(), 0);
  DeleteManager();
  http.Stop();
}

}  // namespace
}  // namespace legacy::manager
