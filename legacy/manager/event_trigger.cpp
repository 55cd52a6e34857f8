// Event triggering: device reports start the scenes of their linkage events, and a
// relation hit by a widget trigger runs its script. Everything runs on the caller's
// thread (the pump for uplinks); a scene start only queues 0x402D002A to this manager.
#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/document.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "legacy/devices/data_file.h"
#include "legacy/devices/device_status.h"
#include "legacy/devices/host_data.h"
#include "legacy/devices/host_helpers.h"
#include "legacy/manager/automation_engine.h"
#include "legacy/manager/manager_client.h"
#include "legacy/manager/manager_internal.h"
#include "legacy/manager/relation_script.h"

namespace legacy::manager {
namespace {
using devices::DeviceEventNode;
using devices::EventNode;
using devices::HostSceneActionNode;
using devices::QMD17InfoNode;
using RegList = xmbs::XMBS_List<DeviceEventNode>;
using NodeList = xmbs::XMBS_List<devices::XMBS_Node>;

constexpr uint32_t kMsgGotoScene = 0x402D002A;
constexpr uint32_t kMsgDeviceAEUp = 0x402D00BE;
constexpr uint32_t kKeyResume = 0x5A004A;
constexpr uint32_t kKeyReverseRequest = 0x5A0077;
constexpr uint32_t kKeyIndex = 0x5A0044;
constexpr uint32_t kKeyEvent = 0x5A007B;
constexpr uint32_t kReverseToggle = 9;

// The sensor action a security registration reacts to; -1 for any other word.
int32_t SecurityAction(const char* value) {
  // The position in this list plus one is the action number, so "tamper_alarm" is 3. Reordering
  // the words would change which reports start which events.
  static constexpr const char* kWords[] = {"trigger", "restore", "tamper_alarm", "remove_tamper_alarm"};
  for (int32_t i = 0; i < 4; ++i) {
    if (std::strcmp(value, kWords[i]) == 0) return i + 1;
  }
  return -1;
}

// The state a switch registration wants.
int32_t WantedSwitchState(const char* value) {
  if (std::strcmp(value, "open") == 0) return 1;
  if (std::strcmp(value, "close") == 0) return 0;
  return -1;
}

std::string Key(const xmbs::XMBS_CTpdu& msg, uint32_t key) {
  xmbs::XMBS_CTstring s;
  // GetString returns 0 on success, so a field that cannot be read becomes an empty string, which
  // the caller tests for.
  return msg.GetString(key, &s) == 0 ? std::string(s.c_str()) : std::string();
}

}  // namespace

// Reads the type and the target of a relation's script. Text that is not a JSON object returns
// with parsed false; an object without usable fields returns with parsed true and the defaults, so
// callers must check the type and target as well.
RelationScript ParseRelationScript(const char* script) {
  RelationScript out;
  rapidjson::Document doc;
  if (devices::ParseBoundedJson<rapidjson::kParseIterativeFlag>(doc, script).IsError() || !doc.IsObject())
    return out;
  out.parsed = true;
  if (auto it = doc.FindMember("type"); it != doc.MemberEnd() && it->value.IsString())
    out.type = it->value.GetString();
  // target_id wins over id: if it is present with an unusable type, id is not consulted.
  // {"target_id":"12","id":7} gives 12. A string is accepted for target_id only; id has to be a
  // number.
  if (auto it = doc.FindMember("target_id"); it != doc.MemberEnd()) {
    if (it->value.IsString()) {
      out.target = devices::DecimalPrefix(it->value.GetString());
    } else if (it->value.IsInt64()) {
      out.target = it->value.GetInt64();
    }
  } else if (auto id = doc.FindMember("id"); id != doc.MemberEnd() && id->value.IsInt64()) {
    out.target = id->value.GetInt64();
  }
  // Targets beyond the id range name no device or scene.
  if (out.target > static_cast<int64_t>(UINT32_MAX)) out.target = 0;
  // The upper bound matters because callers cut the target to 32 bits, where 4294967297 would turn
  // into id 1. Negative values are returned as they are, and ExecuteRelationScript refuses targets
  // that are not above zero.
  return out;
}

// Queues the scene to this manager's own id instead of running it, so the event handlers can call
// this while they hold the events' read lock without a scene running under it.
void ManagerClient::PostSceneStart(uint32_t scene_id, bool with_resume) {
  xmbs::XMBS_CTpdu run = NewPdu(own_id_, kMsgGotoScene);
  run.SetUInt(kKeySceneId, scene_id);
  // A UUID's text is 36 characters, plus the terminator.
  char uuid[37];
  run.SetString(kKeyReason, devices::GenerateUuidV4(uuid));
  // Starts caused by events carry this field with 0; starts from relation scripts leave it out.
  if (with_resume) run.SetUInt(kKeyResume, 0);
  run.SetUInt(kKeyReverseRequest, kReverseToggle);
  (void)PostMessage(run);
}

// Looks up the event a registration points to. A null result means the registration outlived its
// event, and callers skip it. They must hold the events' read lock for as long as they use the
// pointer. id_line is a log format that may take one integer, the event id.
const EventNode* ManagerClient::FindEvent(const DeviceEventNode* reg, const char* id_line) {
  const EventNode* event =
      devices::FindNode<EventNode>(devices::SmartHostData::Instance().event_table, reg->event_id);
  Log(4, id_line, static_cast<int>(reg->event_id));
  return event;
}

// All conditions have to hold, and the first that fails ends the check. CheckCondition answers 0
// for met, so anything else is a refusal. An event without conditions passes.
bool ManagerClient::ConditionsMet(QMD17InfoNode* device, const EventNode* event) {
  for (const devices::XMBS_Node* n = event->conditions.Head(); n != nullptr; n = NodeList::Next(n)) {
    const auto* condition = dynamic_cast<const HostSceneActionNode*>(n);
    if (condition == nullptr) continue;  // only entry nodes are conditions
    if (CheckCondition(device, condition) != 0) return false;
  }
  return true;
}

void ManagerClient::EventAction_PowerOn(QMD17InfoNode* device) {
  if (device == nullptr) return;
  {
    // Held for the whole walk, because both the registrations and the events they point to are
    // used in it. The block ends the lock before the breakers are looked at.
    auto lock = events_.ReadLock();
    if (device->events.Head() == nullptr) {
      Log(4, "This PoewOn No event trigger[%d]\n", static_cast<int>(device->dev_id));
    } else {
      // There is no early exit: each "power_on" registration whose conditions hold starts its
      // scene, so one report can start several, unlike a security report.
      for (const DeviceEventNode* reg = device->events.Head(); reg != nullptr; reg = RegList::Next(reg)) {
        if (std::strcmp(reg->trigger_type.c_str(), "power_on") != 0) continue;
        Log(4, "PoewOn Event:deviceid = [%d],productcode = [%d],centerID = [%d]\n",
            static_cast<int>(device->dev_id), device->product_code, device->center_control_id);
        const EventNode* event = FindEvent(reg, "pEventNodeID = [%d] \n");
        if (event == nullptr) continue;
        Log(3, "PoewOn111111111111111111111\n");
        if (event->conditions.Head() != nullptr) {
          Log(3, "PoewOn22222222222222222222\n");
          if (!ConditionsMet(device, event)) continue;
        }
        PostSceneStart(static_cast<uint32_t>(event->scene_id), true);
        Log(4, "Event tigger by PoewOn nSceneID = [%d] \n", event->scene_id);
      }
    }
  }
  // Breakers have no effect on what was started above; an empty list is just noted in the log.
  if (device->event_breakers.Head() == nullptr)
    Log(4, "This PoewOn No event breaker[%d]\n", static_cast<int>(device->dev_id));
}

// Takes the action number that SecurityAction gives, so 1 stands for "trigger". The walk goes on
// past a registration whose conditions fail and stops at the first that starts a scene, which
// makes the order of the list matter: with two "trigger" entries the second runs only if the first
// is refused.
void ManagerClient::EventAction_Security(QMD17InfoNode* device, int32_t action) {
  if (device == nullptr) return;
  {
    auto lock = events_.ReadLock();
    if (device->events.Head() == nullptr) {
      Log(4, "This EventAction_Security No event trigger[%d]\n", static_cast<int>(device->dev_id));
    } else {
      for (const DeviceEventNode* reg = device->events.Head(); reg != nullptr; reg = RegList::Next(reg)) {
        Log(4, "EventAction_Security = [%d] type=[%s] \n", action, reg->value.c_str());
        if (std::strcmp(reg->trigger_type.c_str(), "security") != 0) continue;
        const int32_t wanted = SecurityAction(reg->value.c_str());
        Log(4, "EventAction_Security nAction= [%d] nEventParam=[%d] \n", action, wanted);
        if (wanted != action) continue;
        Log(4, "Security Event:deviceid = [%d],productcode = [%d],trigger=[%s]\n",
            static_cast<int>(device->dev_id), device->product_code, reg->value.c_str());
        const EventNode* event = FindEvent(reg, "trace message\n");
        if (event == nullptr) continue;
        if (event->conditions.Head() != nullptr) {
          Log(4, "trace message\n");
          if (!ConditionsMet(device, event)) {
            Log(4, "Event tigger by Security But have no condition fit!= [%d] \n", event->scene_id);
            continue;
          }
        }
        PostSceneStart(static_cast<uint32_t>(event->scene_id), true);
        Log(4, "Event tigger by Security nSceneID = [%d] \n", event->scene_id);
        return;  // one security report starts at most one event
      }
    }
  }
  if (device->event_breakers.Head() == nullptr)
    Log(4, "This EventAction_Security No event breaker[%d]\n", static_cast<int>(device->dev_id));
}

// Starts the scenes of the registrations on one key whose wanted state equals the reported one. A
// state_arg of -1 means the report carried no state, and it is then read from the device's channel
// bits, so those must be up to date before this is called.
void ManagerClient::EventAction_Switch(QMD17InfoNode* device, int32_t key, int32_t state_arg) {
  if (device == nullptr) return;
  auto lock = events_.ReadLock();
  const devices::SmartHostData& host = devices::SmartHostData::Instance();
  for (const DeviceEventNode* reg = device->events.Head(); reg != nullptr; reg = RegList::Next(reg)) {
    // Starts again from the argument for each registration, so a state read from the channel bits
    // for one does not carry over to the next.
    int32_t state = state_arg;
    Log(4, "dpp->nDeviceChannel = [%d],the key = [%d],nAction = [%d]\n", static_cast<int>(reg->button), key,
        state);
    if (static_cast<int64_t>(reg->button) != key) continue;
    if (state == -1) {
      Log(4, "Begin get data  state=[%d],relay=[%d],nKey=[%d]\n", static_cast<int>(device->channel_state),
          static_cast<int>(device->channel_mask), key);
      // Keys count from 1 and bits from 0, so key 3 tests bit 2. Just the low 8 bits are passed
      // on, which covers keys 1 to 8.
      const auto bit = static_cast<uint32_t>(key - 1);
      const int32_t k1 = host.TestChannelBit(static_cast<uint8_t>(device->channel_state & 0xFF), bit);
      const int32_t k2 = host.TestChannelBit(static_cast<uint8_t>(device->channel_mask & 0xFF), bit);
      // The mask bit says whether the state bit counts. For key 3, k1=1 and k2=1 give state 1,
      // which matches "open"; with k2=0 the state stays -1 whatever k1 is.
      state = k2 == 1 ? k1 : -1;
      Log(4, "dpp->nDeviceChannel k1=[%d],k2=[%d],state=[%d]\n", k1, k2, state);
    }
    const int32_t wanted = WantedSwitchState(reg->value.c_str());
    Log(4, "EventAction_Switch dpp->strCmd=[%s],state=[%d],nCmd=[%d]\n", reg->value.c_str(), state, wanted);
    if (state != wanted) continue;
    const EventNode* event = FindEvent(reg, "pEventNodeID = [%d] \n");
    if (event == nullptr) continue;
    // Both branches let the walk go on, so several scenes can start from one key press.
    if (event->conditions.Head() == nullptr) {
      PostSceneStart(static_cast<uint32_t>(event->scene_id), true);
      Log(4, "Event tigger no condition by switch nSceneID = [%d] \n", event->scene_id);
    } else if (ConditionsMet(device, event)) {
      PostSceneStart(static_cast<uint32_t>(event->scene_id), true);
    } else {
      Log(4, "trace message\n");
    }
  }
}

// Picks the check by the entry's dev_type and returns 0 for met and nonzero for not met, the
// opposite of a boolean. A new kind needs a branch here, or it will let its event through.
int32_t ManagerClient::CheckCondition(QMD17InfoNode* device, const HostSceneActionNode* condition) {
  const char* kind = condition->dev_type.c_str();
  if (std::strcmp(kind, "switch") == 0) {
    Log(4, "AAAAAAAAAAAAAAAAAAAAAAAAAAA\n");
    // The channel's state is only noted: a switch condition never blocks its event.
    if (const auto status = devices::getDevvar(device, "dev_status")) {
      size_t at = 0;
      while (at <= status->size()) {
        size_t end = status->find(',', at);
        if (end == std::string::npos) end = status->size();
        const std::string field = status->substr(at, end - at);
        int channel = 0, value = 0;
        if (field.find("status_0") != std::string::npos &&
            std::sscanf(field.c_str(), "\"status_%d\":%d", &channel, &value) == 2 &&
            channel == condition->ckey)
          Log(4, "Here Need check strcmd = [%s]\n", condition->cmd.c_str());
        // Steps past the comma. After the last field this is one beyond the text's size, which
        // ends the loop.
        at = end + 1;
      }
    }
    return 0;
  }
  if (std::strcmp(kind, "time") == 0) {
    Log(4, "BBBBBBBBBBBBBBBBBBBBBBBBBBB\n");
    return CheckCondition_Time(device, condition);
  }
  if (std::strcmp(kind, "dev_var") == 0) return CheckCondition_Devvar(device, condition);
  // A kind this routine cannot evaluate (a security entry's is empty) does not block.
  Log(4, "DDDDDDDDDDDDDDDDDDDDDDDDDDD\n");
  return 0;
}

int32_t ManagerClient::CheckCondition_Devvar(QMD17InfoNode*, const HostSceneActionNode* condition) {
  int wanted = 0;
  // The rule must be an equals sign followed by a number: "=5" gives 5, while "5" and ">5" are
  // refused.
  if (std::sscanf(condition->command.c_str(), "=%d", &wanted) != 1) {
    Log(4, "CheckCondition_Devvar rule=[%s] not a number\n", condition->command.c_str());
    return 1;  // a rule without its number is never met
  }
  const char* key = condition->cmd.c_str();
  // Id 1 is handled apart and does not reach the device lookup. For the key "user_manexist" the
  // rule "=0" is met and "=1" is not; any other key is not met.
  if (condition->dev_id == 1) {
    Log(4, "CheckCondition_Devvar --%s=%d\n", key, wanted);
    if (std::strcmp(key, "user_manexist") != 0) return 1;
    const int32_t result = wanted == 0 ? 0 : 1;
    Log(4, "trace message\n", key, result);
    return result;
  }
  int channel = 0;
  (void)std::sscanf(key, "dev_status.status_%d", &channel);  // the channel is not compared
  // A condition can name a device other than the one that reported, so it is looked up by the
  // condition's own id. If there is no such device the condition is not met.
  QMD17InfoNode* target = devices::SmartHostData::Instance().FindDevice(condition->dev_id);
  if (target == nullptr) {
    Log(4, "trace message\n", static_cast<int>(condition->dev_id));
    return 1;
  }
  Log(4, "trace message\n", static_cast<int>(condition->dev_id), static_cast<int>(target->channel_state),
      wanted);
  // The whole state word is compared, not one channel's bit: "=1" is met by a state of 1 but not
  // by 3.
  if (static_cast<int64_t>(wanted) == static_cast<int64_t>(target->channel_state)) {
    Log(4, "trace message");
    return 0;
  }
  Log(4, "trace message\n");
  return 1;
}

// The layout has fixed widths: ten characters of date, a space, then the time. CheckCondition_Time
// cuts the hour and minute out by position, so a change to this format has to be made there too.
std::string ManagerClient::LocalTimeText() const {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm t{};
  const time_t secs = tv.tv_sec;
  ::localtime_r(&secs, &t);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d:%06d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(tv.tv_usec));
  return text;
}

int32_t ManagerClient::CheckCondition_Time(QMD17InfoNode*, const HostSceneActionNode* condition) {
  const std::string clock = LocalTimeText();
  // Characters 11 to 15 are the hour and minute, such as "08:30". The length test keeps substr
  // from throwing on a short text.
  const std::string now = clock.size() > 11 ? clock.substr(11, 5) : std::string();
  const std::string begin = condition->cmd.c_str(), end = condition->command.c_str();
  Log(4, "Time event trigger,now=[%s],begin=[%s],end=[%s]\n", now.c_str(), begin.c_str(), end.c_str());
  // Text comparison works because the hour and minute are zero-padded, so the stored times must be
  // as well: "8:00" would sort after "18:00". Both ends are excluded: a span from "08:00" to
  // "09:00" is met from 08:01 to 08:59. Begin has to sort before end, so a span lies within one
  // day.
  return now > begin && now < end ? 0 : 1;
}

// Runs one relation: its scene id if it has no real script, otherwise the scene or device the
// script names. Scenes are queued, but a device command is handled at once on this thread, so the
// caller must not hold the relations' lock. Types other than these do nothing.
void ManagerClient::ExecuteRelationScript(const devices::RelationNode* relation) {
  const char* script = relation->ctl_script.c_str();
  // Two characters or fewer, such as an empty text or "{}", count as no script, and the relation's
  // scene id is used; there 0 means no scene.
  if (std::strlen(script) <= 2) {
    if (relation->uc_scene_id == 0) return;
    Log(0, "[Script] Execute Legacy Scene: %d\n", relation->uc_scene_id);
    PostSceneStart(static_cast<uint32_t>(relation->uc_scene_id), false);
    return;
  }
  const RelationScript parsed = ParseRelationScript(script);
  if (!parsed.parsed) {
    Log(0, "[Script] JSON Parse Error: %s\n", script);
    return;
  }
  const std::string& type = parsed.type;
  const int64_t target = parsed.target;
  if (type == "scene") {
    if (target <= 0) return;
    Log(0, "[Script] Execute JSON Scene: %d\n", static_cast<int>(target));
    PostSceneStart(static_cast<uint32_t>(target), false);
  } else if (type == "dev" || type == "device") {
    if (target <= 0) {
      Log(0, "[Script] Error: Device ID not found in JSON.\n");
      return;
    }
    xmbs::XMBS_CTpdu command = NewPdu(own_id_, kMsgDeviceAEUp);
    command.SetUInt(kKeyDeviceId, static_cast<uint32_t>(target));
    // The whole script goes along as the command, so the handler can read the fields that
    // ParseRelationScript ignores.
    command.SetString(kKeyCommand, script);
    (void)HandleDeviceAEUp(command);
  }
}

// Runs the device's matching relations and then hands the trigger to the automation rules. It is
// refused with -1 without a device id, without a packet id text, or for an unknown device.
// Otherwise it returns 0, even when no relation matched.
uint32_t ManagerClient::HandleEngineWidgetTrigger(xmbs::XMBS_CTpdu& msg) {
  constexpr auto kRefused = static_cast<uint32_t>(-1);
  uint32_t dev_id = 0, index = 0;
  (void)msg.GetUInt(kKeyDeviceId, &dev_id);
  (void)msg.GetUInt(kKeyIndex, &index);
  const std::string se = Key(msg, kKeyPacketId), event = Key(msg, kKeyEvent), value = Key(msg, kKeyValue);
  if (dev_id == 0 || se.empty()) return kRefused;
  Log(0, "[Manager] Trigger: Dev=%d SE=%s Evt=%s Val=%s (Idx=%d)\n", static_cast<int>(dev_id), se.c_str(),
      event.c_str(), value.c_str(), static_cast<int>(index));
  QMD17InfoNode* device = devices::SmartHostData::Instance().FindDevice(dev_id);
  if (device == nullptr) return kRefused;
  // The hits are copied under the relations' lock and run outside it, since a reload on
  // another thread rewrites the nodes.
  std::vector<std::unique_ptr<devices::RelationNode>> hits;
  {
    std::shared_lock lock(devices::SmartHostData::Instance().relations_mutex);
    for (const devices::RelationNode* r = device->relations.Head(); r != nullptr;
         r = xmbs::XMBS_List<devices::RelationNode>::Next(r)) {
      // A relation matches by name or by channel number. An index of 0 means the trigger gave
      // none, so it must not match relations whose channel is 0.
      const bool hit_se = std::strcmp(r->se_name.c_str(), se.c_str()) == 0 ||
                          (index != 0 && static_cast<int64_t>(index) == r->dev_channel);
      // A relation without an event name matches any event.
      const bool hit_event = r->event_name.c_str()[0] == '\0' || event == r->event_name.c_str();
      if (!hit_se || !hit_event) continue;
      auto copy = std::make_unique<devices::RelationNode>();
      *copy = *r;  // fields only
      hits.push_back(std::move(copy));
    }
  }
  // A flag for the log line below, not a count: three hits still show 1.
  int executed = 0;
  for (const auto& r : hits) {
    Log(0, "[Manager] Relation HIT! Executing...\n");
    ExecuteRelationScript(r.get());
    executed = 1;
  }
  Log(0, "[Manager] Forward trigger to automation_rule: Dev=%d SE=%s Evt=%s Val=%s RelationExecuted=%d\n",
      static_cast<int>(dev_id), se.c_str(), event.c_str(), value.c_str(), executed);
  // Runs after the relations and whether or not one was hit, so a trigger can start both a
  // relation's script and a rule.
  DispatchAutomationRules(dev_id, se, event, value);
  return 0;
}

void ManagerClient::DispatchAutomationRules(uint32_t dev_id, const std::string& se, const std::string& event,
                                            const std::string& value) {
  EngineDispatch(devices::SmartHostData::Instance(), this, static_cast<int32_t>(dev_id), se.c_str(),
                 event.c_str(), value, false);  // a forwarded trigger runs the rule phase only
}

}  // namespace legacy::manager
