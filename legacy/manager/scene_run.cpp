// Scene runs (0x402D002A) action by action through action-event control, the scene
// buttons and deletions, and the mirrors of scene changes on the PLC panel (370) and
// the KORV gateway (376). Those two stations are not created in this runtime, so their
// paths end at the check for the station.
#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/document.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "legacy/devices/data_file.h"
#include "legacy/devices/host_helpers.h"
#include "legacy/manager/ae_control.h"
#include "legacy/manager/manager_client.h"
#include "legacy/manager/manager_internal.h"
#include "legacy/manager/remote_forward.h"
#include "legacy/manager/scene_run.h"
#include "legacy/xmbs/json_text.h"

namespace legacy::manager {
namespace {

using devices::HostSceneActionNode;
using devices::HostSceneNode;
using ActionList = xmbs::XMBS_List<HostSceneActionNode>;

constexpr uint32_t kStationPlcPanel = 370;
constexpr uint32_t kMsgGotoScene = 0x402D002A;
constexpr uint32_t kMsgGroupScene = 0x402D0093;
constexpr uint32_t kMsgPlcStoreAction = 0x402D00A5;
constexpr uint32_t kMsgPlcDeleteActions = 0x402D00A7;
// Carries the id of the action after which a run continues; 0 means a run from the start.
constexpr uint32_t kKeyResume = 0x5A004A;
constexpr uint32_t kKeyReverseRequest = 0x5A0077;
constexpr uint32_t kKeyGroup = 0x5A0036;
constexpr uint32_t kKeyChannel = 0x5A0040;
constexpr uint32_t kKeyPlcReverse = 0x5A0037;
constexpr uint32_t kKeyPlcProduct = 0x5A0034;
// A run with this source is not handed to the panel as a whole. Its panel actions then depend on
// VRNQType in the loop of HandleGotoScene.
constexpr uint32_t kSourceNoPlc = 7;

bool StationPresent(uint32_t id) { return xmbs::XMBS_FindModule(id) != nullptr; }
xmbs::XMBS_TraceLog* HostLog() { return devices::SmartHostData::Instance().log; }

// The KORV PDU: device, pid, packet id and {"raw_data": hex text}.
void PostKorvPacket(xmbs::XMBS_MsgQueueBase& poster, const devices::QMD17InfoNode& dev, const char* packet,
                    const std::string& raw) {
  // Both ends of the PDU name the KORV station, although this client's queue posts it. The raw
  // text is wrapped in a JSON object because the command key carries JSON.
  xmbs::XMBS_CTpdu msg;
  msg.msgId = kMsgLogicPacket;
  msg.sender = kStationKorv;
  msg.receiver = kStationKorv;
  msg.SetUInt(kKeyDeviceId, dev.dev_id);
  msg.SetUInt(kKeyPid, static_cast<uint32_t>(dev.pid));
  msg.SetString(kKeyPacketId, packet);
  rapidjson::Document params(rapidjson::kObjectType);
  params.AddMember("raw_data", rapidjson::Value(raw.c_str(), params.GetAllocator()), params.GetAllocator());
  msg.SetString(kKeyCommand, devices::CompactJsonText(params).c_str());
  (void)poster.PostMessage(msg);
}

}  // namespace

// A run first settles the scene's reverse state, then offers the scene to the panel and the
// gateway, and finally runs the actions neither of them took. Every path returns 0, also for an
// unknown scene, so the result tells the sender nothing.
uint32_t ManagerClient::HandleGotoScene(xmbs::XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  uint32_t scene_id = 0, resume = 0, request = 0, source = 0;
  xmbs::XMBS_CTstring message_id;
  (void)msg.GetUInt(kKeySceneId, &scene_id);
  (void)msg.GetUInt(kKeyResume, &resume);
  (void)msg.GetString(kKeyReason, &message_id);
  (void)msg.GetUInt(kKeyReverseRequest, &request);
  (void)msg.GetUInt(kKeySource, &source);
  const bool shell = source == 2;
  // Set before the checks below, so CurSceneID changes even when the run is dropped by CardState 0
  // or by an unknown scene.
  host.devvar.SetInt("self", "CurSceneID", static_cast<int32_t>(scene_id));
  if (host.devvar.GetInt("self", "CardState", -1) == 0) {
    Log(1, "trace message");
    return 0;
  }
  Log(0, "HandleGotoScene: nSceneID=%d,Source=%d \n", static_cast<int>(scene_id), static_cast<int>(source));
  HostSceneNode* scene = devices::FindNode<HostSceneNode>(host.scene_table, scene_id);
  if (scene == nullptr) {
    Log(1, "[Scene] HandleGotoScene scene not found scene=%u\n", scene_id);
    return 0;
  }
  Log(0, "[Scene] HandleGotoScene loaded scene=%u action_count=%d reverse_cfg=%d reverse_req=%d\n", scene_id,
      static_cast<int>(scene->actions.count), scene->reverse, static_cast<int>(request));
  // The cast makes a negative value large, so it counts as a group too: only 0 and 1 go on to run
  // actions here. A scene with is_default 7 sends group 7 to the RS485 station and leaves its
  // reverse state untouched.
  if (static_cast<uint32_t>(scene->is_default) > 1) {
    PostUInt(kStationRs485, kMsgGroupScene, kKeyGroup, static_cast<uint32_t>(scene->is_default));
    return 0;
  }
  // Request 9 toggles a scene whose reverse is 1, so repeated presses give 1, 0, 1; for other
  // scenes the state is 1 each time. Request 99 keeps the state. Any other request sets it
  // directly: 0 gives 1 and 1 gives 0.
  if (request == 9) {
    scene->run_reverse_state = scene->reverse == 1 ? (scene->run_reverse_state == 0 ? 1 : 0) : 1;
  } else if (request != 99) {
    Log(0, "trace message\n");
    scene->run_reverse_state = request == 0 ? 1 : 0;
  }
  // Must follow the reverse state, which both calls read and send. Each result is true only when a
  // message was posted for the whole scene, and it decides which actions the loop leaves out.
  const bool plc_done = scene->plc == 1 && source != kSourceNoPlc && ExecutePlcScene(scene_id, scene);
  const bool korv_done = scene->korv == 1 && ExecuteKorvScene(scene_id, scene);
  if (scene->actions.Head() == nullptr) {
    Log(1, "[Scene] HandleGotoScene no action nodes scene=%u\n", scene_id);
    return 0;
  }
  const int32_t vrnq = host.devvar.GetInt("self", "VRNQType", -1);
  bool resumed = false;
  for (HostSceneActionNode* a = scene->actions.Head(); a != nullptr; a = ActionList::Next(a)) {
    // A panel action is left out when the panel took the scene, and also when it did not and
    // VRNQType is 0, -1 or unset. With other values it goes on to the checks below and can run
    // like an ordinary action.
    if (a->plc == 1) {
      if (plc_done) {
        Log(0, "[Scene] PLC scene skip action_id=%d dev_id=%d\n", a->action_id, static_cast<int>(a->dev_id));
        continue;
      }
      if (vrnq == 0 || vrnq == -1) continue;
    }
    if (korv_done && a->korv == 1) {
      Log(0, "[Scene] KORV scene skip action_id=%d dev_id=%d\n", a->action_id, static_cast<int>(a->dev_id));
      continue;
    }
    // On a soft host a run from source 2 starts no action in this loop, yet the reverse state has
    // changed and the panel and gateway messages above have gone out.
    if (shell && IsSoftHost(host)) {
      Log(0, "[Scene] shell source skip action_id=%d dev_id=%d cmd_type=%s\n", a->action_id,
          static_cast<int>(a->dev_id), a->cmd_type.c_str());
      continue;
    }
    if (resume != 0) {
      // Tested before the flag is set, so the named action itself is not repeated: with actions 1,
      // 2, 3 and resume 2, only 3 runs. An id that is not met in the list runs nothing.
      if (resumed) (void)DoSceneAction(a, scene_id, source);
      if (static_cast<uint32_t>(a->action_id) == resume) resumed = true;
      continue;
    }
    (void)DoSceneAction(a, scene_id, source);
  }
  return 0;
}

// Checks the stored command and passes it to action-event control. It returns 1 on refusal and on
// dispatch alike, so success shows only in the log.
int32_t ManagerClient::DoSceneAction(const HostSceneActionNode* action, uint32_t scene_id, uint32_t source) {
  if (action == nullptr) {
    Log(1, "[Scene] DoSceneAction skip: action node is null\n");
    return 1;
  }
  std::string payload = xmbs::TrimCopy(action->command.c_str());
  const int dev = static_cast<int>(action->dev_id);
  Log(0, "[Scene] ActionID=%d, DevID=%d, Product=%s, CmdType=%s, Cmd=[%s]\n", action->action_id, dev,
      action->product_code.c_str(), action->cmd_type.c_str(), payload.c_str());
  if (payload.empty()) {
    Log(1, "[Scene] skip empty action payload scene=%u action_id=%d dev=%d\n", scene_id, action->action_id,
        dev);
    return 1;
  }
  // A bare action list is wrapped to pass the object check below: [{"a":1}] becomes
  // {"actions":[{"a":1}]}. The wrapped text is also what gets sent.
  if (payload[0] == '[') payload = "{\"actions\":" + payload + "}";
  rapidjson::Document doc;
  // Ordinary device commands such as "no_1:1" are not JSON and stop here. The parse limits depth,
  // and doc serves only for checking, since the text itself is forwarded.
  if (devices::ParseBoundedJson<rapidjson::kParseIterativeFlag>(doc, payload.c_str(), payload.size())
          .IsError() ||
      !doc.IsObject()) {
    Log(1, "[Scene] reject legacy/non-json action payload scene=%u action_id=%d dev=%d payload=%s\n",
        scene_id, action->action_id, dev, payload.c_str());
    return 1;
  }
  if (!IsAePayload(doc)) {
    Log(1, "[Scene] reject non-AE scene action scene=%u action_id=%d dev=%d cmd_type=%s payload=%s\n",
        scene_id, action->action_id, dev, xmbs::GetJsonMemberAsText(doc, "cmd_type", "").c_str(),
        payload.c_str());
    return 1;
  }
  // The PDU is handled by a direct call and not posted, so this action has been handed over before
  // the loop in HandleGotoScene reaches the next one.
  xmbs::XMBS_CTpdu ae;
  ae.SetUInt(kKeyDeviceId, action->dev_id);
  ae.SetUInt(kKeySource, source);
  ae.SetUInt(kKeySceneId, scene_id);
  ae.SetString(kKeyCommand, payload.c_str());
  if (action->cmd.c_str()[0] != '\0') ae.SetString(kKeyTopic, action->cmd.c_str());
  Log(0, "[Scene] dispatch AE payload scene=%u action_id=%d dev=%d\n", scene_id, action->action_id, dev);
  (void)HandleDeviceAEUp(ae);
  return 1;
}

// Continues a scene that was interrupted by a delay. The stored flag becomes the resume id, so the
// run picks up after that action; an unknown n does nothing.
void ManagerClient::DoOnTimerSceneAction(uint32_t n) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  Log(4, "DoOnTimerSceneAction nAction=%d\n", static_cast<int>(n));
  // Held until the entry is erased, so the iterator stays valid while its fields are copied into
  // the message. Erasing comes last for the same reason, and it makes each entry fire once.
  std::lock_guard lock(host.timed_scene_actions_mutex);
  auto it = host.timed_scene_actions.find(n);
  if (it == host.timed_scene_actions.end()) return;
  Log(0, "trace message\n");
  xmbs::XMBS_CTpdu run = NewPdu(own_id_, kMsgGotoScene);
  run.SetUInt(kKeySceneId, it->second.scene_id);
  run.SetUInt(kKeyResume, static_cast<uint32_t>(it->second.flag));
  run.SetString(kKeyReason, it->second.command.c_str());
  run.SetUInt(kKeyReverseRequest, 9);
  (void)PostMessage(run);
  host.timed_scene_actions.erase(it);
}

// Looks up the pressed channel among the hub's relations and posts a run for the first match.
// Further relations on the same channel are not reached, and a channel without a relation still
// returns 0.
uint32_t ManagerClient::HandleHostSceneButton(xmbs::XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  uint32_t channel = 0;
  (void)msg.GetUInt(kKeyChannel, &channel);
  Log(4, "trace message\n");
  devices::SmartInfoNode* hub = host.FindSmartDevice(static_cast<uint32_t>(host.hub_dev_id));
  if (hub == nullptr) {
    Log(4, "trace message\n");
    return static_cast<uint32_t>(-1);
  }
  // Shared, because the relations are only read here. It is held to the end of the function, as r
  // points into the list up to the last log line.
  std::shared_lock lock(host.relations_mutex);
  for (devices::RelationNode* r = hub->relations.Head(); r != nullptr;
       r = xmbs::XMBS_List<devices::RelationNode>::Next(r)) {
    if (r->dev_channel != static_cast<int32_t>(channel)) continue;
    xmbs::XMBS_CTpdu run = NewPdu(own_id_, kMsgGotoScene);
    run.SetUInt(kKeySceneId, static_cast<uint32_t>(r->uc_scene_id));
    // A UUID text has 36 characters, plus one for the terminating zero.
    char uuid[37];
    run.SetString(kKeyReason, devices::GenerateUuidV4(uuid));
    // Resume 0 runs the scene from its first action, and request 9 makes a second press reverse a
    // scene whose reverse is 1.
    run.SetUInt(kKeyResume, 0);
    run.SetUInt(kKeyReverseRequest, 9);
    (void)PostMessage(run);
    Log(0, "HandleHostSceneButton: nSceneID = [%d] ,Channel = [%d]\n", r->uc_scene_id,
        static_cast<int>(channel));
    return 0;
  }
  return 0;
}

uint32_t ManagerClient::Handle_DeleteScene(xmbs::XMBS_CTpdu& msg) {
  uint32_t scene_id = 0;
  (void)msg.GetUInt(kKeySceneId, &scene_id);
  Log(4, "Handle_DeleteScene---[%d]\n", static_cast<int>(scene_id));
  // The deletion also reaches the panel and KORV mirrors through the sync calls. Unlike a deletion
  // pushed over MQTT, no pull is posted afterwards.
  scenes_.DeleteSceneSync(scene_id);
  return 0;
}

// Hands the entire scene to the panel in one message. True means the message was posted, not that
// the panel has finished, and it makes the caller skip all actions with plc 1.
bool ManagerClient::ExecutePlcScene(uint32_t scene_id, const HostSceneNode* scene) {
  if (!StationPresent(kStationPlcPanel) || scene == nullptr || scene->plc != 1) return false;
  xmbs::XMBS_CTpdu run;
  run.msgId = kMsgGotoScene;
  run.sender = kStationPlcPanel;
  run.receiver = kStationPlcPanel;
  run.SetUInt(kKeySceneId, scene_id);
  run.SetUInt(kKeyReverseRequest, static_cast<uint32_t>(scene->run_reverse_state));
  (void)PostMessage(run);
  devices::TraceLine(HostLog(), 0, "[PLC_SCENE] execute scene=%u reverse_status=%u\n", scene_id,
                     static_cast<uint32_t>(scene->run_reverse_state));
  return true;
}

bool ManagerClient::ExecuteKorvScene(uint32_t scene_id, const HostSceneNode* scene) {
  if (!StationPresent(kStationKorv) || scene == nullptr) return false;
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  // The execute packet names the scene and its reverse state but no single action, so one packet
  // is enough. It goes to the first KORV action whose device is known. If there is none, the
  // result is false and the caller runs those actions one by one.
  for (HostSceneActionNode* a = scene->actions.Head(); a != nullptr; a = ActionList::Next(a)) {
    if (a->korv != 1) continue;
    const devices::QMD17InfoNode* dev = host.FindDevice(a->dev_id);
    if (dev == nullptr) continue;
    const std::string raw = KorvRunSceneRaw(scene_id, scene->run_reverse_state);
    PostKorvPacket(*this, *dev, "korvble.scene.execute", raw);
    devices::TraceLine(HostLog(), 0, "[KORV_SCENE] execute scene=%u reverse_status=%u dev=%u raw=%s\n",
                       scene_id, static_cast<uint32_t>(scene->run_reverse_state), dev->dev_id, raw.c_str());
    return true;
  }
  return false;
}

void ManagerClient::DoSynScene2PLC(uint32_t scene_id, int32_t reverse, uint32_t dev_id,
                                   const std::string& product_code, const std::string& command,
                                   int32_t type) {
  xmbs::XMBS_TraceLog* log = HostLog();
  if (!StationPresent(kStationPlcPanel)) {
    devices::TraceLine(log, 0, "DoSynScene2PLC but plcmodule not online\n");
    return;
  }
  devices::TraceLine(log, 0, "DoSynScene2PLC: sceneid = %d,devid=%d,nReverse=%d\n",
                     static_cast<int>(scene_id), static_cast<int>(dev_id), reverse);
  // Posts one stored version of the action. A reverse key of 0 marks the forward text; any other
  // value marks the reversed one.
  auto store = [&](uint32_t reverse_key, const std::string& text) {
    xmbs::XMBS_CTpdu m;
    m.msgId = kMsgPlcStoreAction;
    m.sender = kStationPlcPanel;
    m.receiver = kStationPlcPanel;
    if (reverse_key == 0) {
      m.SetUInt(kKeySceneId, scene_id);
      m.SetUInt(kKeyDeviceId, dev_id);
      m.SetUInt(kKeyName, static_cast<uint32_t>(type));
      m.SetUInt(kKeyPlcReverse, 0);
    } else {
      m.SetUInt(kKeyPlcReverse, reverse_key);
      m.SetUInt(kKeyName, static_cast<uint32_t>(type));
      m.SetUInt(kKeySceneId, scene_id);
      m.SetUInt(kKeyDeviceId, dev_id);
    }
    m.SetString(kKeyPlcProduct, product_code.c_str());
    m.SetString(kKeyPacketId, text.c_str());
    (void)PostMessage(m);
  };
  store(0, command);
  // A reversible action is stored twice: with reverse 1, first the original command under key 0,
  // then the text from ReverseSceneText under key 1. With reverse 0 only the first is sent.
  if (reverse != 0) {
    devices::TraceLine(log, 0, "DoSynScene2PLC begin scenestr=[%s]\n", command.c_str());
    const std::string reversed = ReverseSceneText(command);
    devices::TraceLine(log, 0, "DoSynScene2PLC end scenestr=[%s]\n", reversed.c_str());
    store(static_cast<uint32_t>(reverse), reversed);
  }
}

void ManagerClient::SyncKorvScene(uint32_t scene_id, int32_t, uint32_t dev_id, const std::string&,
                                  const std::string& command, int32_t type) {
  if (!StationPresent(kStationKorv)) return;
  xmbs::XMBS_TraceLog* log = HostLog();
  const devices::QMD17InfoNode* dev = devices::SmartHostData::Instance().FindDevice(dev_id);
  // Other devices are left without a log line, since callers may pass an action without checking
  // its device first.
  if (dev == nullptr || dev->comm_kind != 19) return;
  const std::string chip = xmbs::TrimCopy(dev->chip_id.c_str());
  // The group is the last part of the chip id, read as hexadecimal: "AA:0C" gives "0C" and so
  // group 12. An id without a colon is used whole.
  const size_t colon = chip.rfind(':');
  const std::string tail = colon == std::string::npos ? chip : chip.substr(colon + 1);
  char* end = nullptr;
  // An empty tail gets 256, just past the one-byte range, and leaves end null. The tests below run
  // in an order that checks for both before reading through either.
  const unsigned long group = tail.empty() ? 256 : std::strtoul(tail.c_str(), &end, 16);
  // The whole tail must be consumed and fit one byte. The first character is tested separately
  // because strtoul also accepts leading spaces and signs, so "+5" would otherwise pass. The cast
  // keeps isxdigit defined for negative char values.
  if (tail.empty() || end == nullptr || *end != '\0' || group > 255 ||
      !std::isxdigit(static_cast<unsigned char>(tail[0]))) {
    devices::TraceLine(log, 1, "[KORV_SCENE] invalid group dev=%u chip=%s\n", dev_id, chip.c_str());
    return;
  }
  rapidjson::Document doc;
  if (devices::ParseBoundedJson<rapidjson::kParseIterativeFlag>(doc, command.c_str(), command.size())
          .IsError() ||
      !doc.IsObject()) {
    devices::TraceLine(log, 1, "[KORV_SCENE] parse action payload failed scene=%u dev=%u payload=%s\n",
                       scene_id, dev_id, command.c_str());
    return;
  }
  std::string raw;
  // False means the action has no KORV form for this type. That is logged as a skip at level 0,
  // while a bad group or payload above is logged at level 1.
  if (!BuildKorvSceneRaw(doc, scene_id, static_cast<uint8_t>(group), type, &raw)) {
    devices::TraceLine(
        log, 0, "[KORV_SCENE] skip unsupported scene action scene=%u dev=%u action_type=%d payload=%s\n",
        scene_id, dev_id, type, command.c_str());
    return;
  }
  PostKorvPacket(*this, *dev, "korvble.scene.manage", raw);
  devices::TraceLine(log, 0, "[KORV_SCENE] sync scene=%u dev=%u action_type=%d group=%02X raw=%s\n", scene_id,
                     dev_id, type, static_cast<unsigned>(group), raw.c_str());
}

void ManagerClient::SynDelScene2PLC(uint32_t scene_id) {
  xmbs::XMBS_TraceLog* log = HostLog();
  devices::TraceLine(log, 0, "SynDelScene2PLC: sceneid = %d\n", static_cast<int>(scene_id));
  if (!StationPresent(kStationPlcPanel)) return;
  // The scene must still be in the table when this runs, because the actions to remove on the
  // panel are read from its list. Deleting the node first would end in the log line below and
  // leave the panel's copy in place.
  const HostSceneNode* scene =
      devices::FindNode<HostSceneNode>(devices::SmartHostData::Instance().scene_table, scene_id);
  if (scene == nullptr) {
    devices::TraceLine(log, 0, "SynDelScene2PLC but scene node is null\n");
    return;
  }
  // One PDU serves all actions: the scene and reverse keys are set once, and the device key is set
  // again before each post. Actions with plc other than 1 send nothing.
  xmbs::XMBS_CTpdu m;
  m.msgId = kMsgPlcDeleteActions;
  m.sender = kStationPlcPanel;
  m.receiver = kStationPlcPanel;
  m.SetUInt(kKeySceneId, scene_id);
  m.SetUInt(kKeyPlcReverse, static_cast<uint32_t>(scene->reverse));
  for (HostSceneActionNode* a = scene->actions.Head(); a != nullptr; a = ActionList::Next(a)) {
    if (a->plc != 1) continue;
    devices::TraceLine(log, 0, "SynDelScene2PLC action %d-%d-%d\n", static_cast<int>(scene_id),
                       static_cast<int>(a->dev_id), scene->reverse);
    m.SetUInt(kKeyDeviceId, a->dev_id);
    (void)PostMessage(m);
  }
}

void ManagerClient::SynDelScene2KORV(uint32_t scene_id) {
  xmbs::XMBS_TraceLog* log = HostLog();
  devices::TraceLine(log, 0, "SynDelScene2KORV: sceneid = %d\n", static_cast<int>(scene_id));
  const HostSceneNode* scene =
      devices::FindNode<HostSceneNode>(devices::SmartHostData::Instance().scene_table, scene_id);
  if (scene == nullptr) {
    devices::TraceLine(log, 0, "SynDelScene2KORV but scene node is null\n");
    return;
  }
  // Each KORV action is sent again with its stored command and the removed type, so this too needs
  // the scene in the table. The check for the station is left to SyncKorvScene.
  for (HostSceneActionNode* a = scene->actions.Head(); a != nullptr; a = ActionList::Next(a)) {
    if (a->korv == 1)
      SyncKorvScene(scene_id, scene->reverse, a->dev_id, a->product_code.c_str(), a->command.c_str(),
                    kSyncRemoved);
  }
}

// Sends every panel action of every panel scene again as if newly added. The argument is not used.
void ManagerClient::DoPLC_RefreshScene(int32_t) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  // The walk over the table only collects pointers, so the posting and the waits below happen
  // after it has ended. Returning true keeps the walk going.
  std::vector<HostSceneNode*> scenes;
  devices::ForEachEntry(host.scene_table, [&](uint32_t, void* node) {
    scenes.push_back(static_cast<HostSceneNode*>(node));
    return true;
  });
  for (HostSceneNode* scene : scenes) {
    if (scene->plc != 1) continue;
    for (HostSceneActionNode* a = scene->actions.Head(); a != nullptr; a = ActionList::Next(a)) {
      if (a->plc == 1) {
        DoSynScene2PLC(scene->scene_id, scene->reverse, a->dev_id, a->product_code.c_str(),
                       a->command.c_str(), kSyncAdded);
        Log(1, "DoPLC_RefreshScene %d --[%s]\n", static_cast<int>(scene->scene_id), a->command.c_str());
      }
      // Waits after every action of a panel scene, also one that was not sent: three actions with
      // one on the panel still wait three times. This spaces the messages out, so a large table
      // takes correspondingly longer.
      Wait(50);
    }
  }
}

}  // namespace legacy::manager
