// Scene records: "./data/sceneinfo.json" into the host's scene table, one scene from a
// pushed payload, and the merge of a changed action list into a scene in place. Changes
// to scenes with panel-bus (plc) or KORV actions are mirrored through SceneSync.
//   SceneRecords scenes(host, sync, log);
//   scenes.Load();                       // 0 read, 1 missing, 2 unopenable
//   scenes.SetSceneNode(doc["scene_data"]);
#pragma once

#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/fwd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "legacy/devices/host_data.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::manager {

// Action types of a scene synchronisation.
inline constexpr int32_t kSyncRemoved = 0, kSyncAdded = 1, kSyncChanged = 2;

// The panel-bus and KORV mirrors of scene changes.
class SceneSync {
 public:
  virtual ~SceneSync() = default;
  virtual void DoSynScene2PLC(uint32_t scene_id, int32_t reverse, uint32_t dev_id,
                              const std::string& product_code, const std::string& command, int32_t type) = 0;
  virtual void SyncKorvScene(uint32_t scene_id, int32_t reverse, uint32_t dev_id,
                             const std::string& product_code, const std::string& command, int32_t type) = 0;
  virtual void SynDelScene2PLC(uint32_t scene_id) = 0;
  virtual void SynDelScene2KORV(uint32_t scene_id) = 0;
};

class SceneRecords {
 public:
  SceneRecords(devices::SmartHostData& host, SceneSync& sync, xmbs::XMBS_TraceLog* log)
      : host_(host), sync_(sync), log_(log) {}

  // 0 after a read (also one that stopped on a bad record), 1 missing, 2 unopenable.
  int32_t Load();
  // The file's content: records up to the first bad one are applied.
  void LoadText(const std::string& text);
  // 0 added or updated, 1 rejected.
  int32_t SetSceneNode(const rapidjson::Value& scene);
  // Both panel deletions, then the scene leaves the table (under the host's scene
  // synchronisation mutex).
  void DeleteSceneSync(uint32_t scene_id);
  // A new action from one action object, or null (logged).
  std::unique_ptr<devices::HostSceneActionNode> GetSceneActionFromActionData(const rapidjson::Value& action,
                                                                             uint32_t scene_id);
  void UpdateSceneNode(const rapidjson::Value& actions, int32_t reverse, devices::HostSceneNode* scene);

 private:
  void LoadTextLocked(const std::string& text);
  void AddNewActions(const rapidjson::Value& actions, devices::HostSceneNode* scene, bool from_payload);
  void RemoveScene(uint32_t scene_id, devices::HostSceneNode* scene);
  static void RecomputeFlags(devices::HostSceneNode* scene);

  devices::SmartHostData& host_;
  SceneSync& sync_;
  xmbs::XMBS_TraceLog* log_;
  std::mutex writers_;  // serialises the writers: the pump's handlers and the reload timer
  // Scenes taken out of the table; a run on another thread may still read one, so each
  // is released only two removals later.
  std::vector<std::unique_ptr<devices::HostSceneNode>> retiring_, retired_;
};

}  // namespace legacy::manager
