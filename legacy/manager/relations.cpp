// Relations of a device channel to a scene: running the bound scene, and the refresh
// and delete commands of the cloud.
#include <mutex>
#include <shared_mutex>

#include "legacy/devices/host_data.h"
#include "legacy/devices/host_helpers.h"
#include "legacy/manager/manager_client.h"
#include "legacy/manager/manager_internal.h"

namespace legacy::manager {
namespace {
constexpr uint32_t kMsgGotoScene = 0x402D002A;
constexpr uint32_t kMsgPullRelation = 0x002D000C;
constexpr uint32_t kKeyResume = 0x5A004A;
constexpr uint32_t kKeyReverseRequest = 0x5A0077;
constexpr uint32_t kReverseToggle = 9;
using RelationList = xmbs::XMBS_List<devices::RelationNode>;
}  // namespace

void ManagerClient::DoRelation(devices::QMD17InfoNode* device, uint32_t seed, int32_t channel) {
  std::shared_lock lock(devices::SmartHostData::Instance().relations_mutex);
  if (device == nullptr || device->relations.Head() == nullptr) {
    Log(0, "DoRelation pRelationNode is null ");
    return;
  }
  devices::RelationNode* found = nullptr;
  for (devices::RelationNode* n = device->relations.Head(); n != nullptr; n = RelationList::Next(n)) {
    Log(0, "DoRelation: %d-----%d", n->dev_channel, channel);
    if (n->dev_channel == channel) {
      found = n;
      break;
    }
  }
  if (found == nullptr) return;
  const int32_t scene_id = found->uc_scene_id;
  lock.unlock();
  xmbs::XMBS_CTpdu run = NewPdu(own_id_, kMsgGotoScene);
  run.SetUInt(kKeySceneId, static_cast<uint32_t>(scene_id));
  char uuid[37];
  run.SetString(kKeyReason, devices::GenerateUuidV4FromAddr(uuid, seed, device->chip_id.c_str()));
  run.SetUInt(kKeyResume, 0);
  run.SetUInt(kKeyReverseRequest, kReverseToggle);
  (void)PostMessage(run);
  Log(0, "nSceneID = [%d] ,Channel = [%d]", scene_id, channel);
}

uint32_t ManagerClient::HandleCmdRefreshRelation(xmbs::XMBS_CTpdu& msg) {
  uint32_t dev_id = 0;
  (void)msg.GetUInt(kKeyDeviceId, &dev_id);
  Post(kStationHttpClient, kMsgPullRelation);
  relation_refresh_.store(static_cast<int32_t>(dev_id));
  Log(0, "HandleCmdRefreshRelation - [%d]................ ", static_cast<int>(dev_id));
  return 0;
}

uint32_t ManagerClient::HandleDeleteRelation(xmbs::XMBS_CTpdu& msg) {
  uint32_t dev_id = 0, channel = 0;
  (void)msg.GetUInt(kKeyDeviceId, &dev_id);
  (void)msg.GetUInt(kKeyName, &channel);
  devices::QMD17InfoNode* device = devices::SmartHostData::Instance().FindDevice(dev_id);
  if (device == nullptr) {
    Log(4, "trace message");
    return 0;
  }
  std::unique_lock lock(devices::SmartHostData::Instance().relations_mutex);
  for (devices::RelationNode* n = device->relations.Head(); n != nullptr; n = RelationList::Next(n)) {
    Log(0, "HandleDeleteRelation: %d-----%d", n->dev_channel, static_cast<int>(channel));
    if (n->dev_channel == static_cast<int32_t>(channel)) {
      delete device->relations.Remove(n);
      return 0;
    }
  }
  return 0;
}

}  // namespace legacy::manager
