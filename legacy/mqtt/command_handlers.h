// The cloud command handlers of module 360, shared by the command-table files. Each runs
// on the module's message thread with the payload and the request topic.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include <json/value.h>

#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::mqtt {

class Mqttclient;

// What the handlers use of the session module beyond its public face.
struct CommandHandlers {
  static xmbs::XMBS_TraceLog* Log(Mqttclient& client);
  // Posts msg_id from 360 to receiver; nothing is awaited.
  static void Post(Mqttclient& client, uint32_t receiver, uint32_t msg_id,
                   const std::function<void(xmbs::XMBS_CTpdu&)>& fill = {});
  static void Disconnect(Mqttclient& client);
  // The session members a hub data message writes.
  static void SetHomeId(Mqttclient& client, const std::string& home_id);
  // Stores the session token when token is set; returns the one held now.
  static std::string SetSid(Mqttclient& client, const std::string* token);
  // Sets the hub texts given (null keeps one); returns address, key, frequencies, channel.
  static std::array<std::string, 4> UpdateHubTexts(Mqttclient& client, const std::string* address,
                                                   const std::string* key, const std::string* frequencies,
                                                   const std::string* channel);
  static void SetLoginState(Mqttclient& client, int32_t connectflag, int32_t real_login_state);
  // firstLogin's old value; it is 1 afterwards.
  static int32_t TakeFirstLogin(Mqttclient& client);
  // The wait after a hub id change (ends early when the module stops).
  static void HubIdSettle(Mqttclient& client);
};

namespace cmd {

inline constexpr uint32_t kMsgCheckDataVersion = 0x402D00C1;
inline constexpr uint32_t kModuleRadio = 361;  // not created in this runtime: the bus drops its messages
inline constexpr uint32_t kKeyMessageId = 0x5A004E;
inline constexpr uint32_t kKeyIndex = 0x5A0053;
inline constexpr uint32_t kKeyValue = 0x5A0054;

int Login(Mqttclient& c, const std::string& payload, const std::string& topic);

// The hub data: 0 with a home (login), 1 with an empty home id (anonymous), else -1.
int32_t parse_dev_resp(Mqttclient& c, const std::string& payload);
int HandleHubSetAllMessage(Mqttclient& c, const std::string& payload, const std::string& topic);

// Sync, configuration and host notices.
int HandleHubResetMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleInitDevlistMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleDevSyncDumbAllMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleFlushDeviceData(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleSceneInitMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleRuntimeSyncSceneMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleRuntimeSyncDevListChangedMessage(Mqttclient& c, const std::string& payload,
                                           const std::string& topic);
int HandleRuntimeSyncRelationChangedMessage(Mqttclient& c, const std::string& payload,
                                            const std::string& topic);
int HandleRuntimeSyncEventMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleEventInitMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleEventDispatchMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleCrSyncCrUpdateMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleCrSyncCrDeleteMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleQuilletcommandXunfeiMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandlConfigMeshMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleConfigNetloomMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleDebugMeshinfoMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleSystemuserMessage(Mqttclient& c, const std::string& payload, const std::string& topic);

// Device and scene commands.
// The command text of a general device command (the last member present wins).
std::string BuildCommandText(const Json::Value& root);
int HandleGeneralControlMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleGeneralSetrelayMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleGeneralSetSceneMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleGeneralOpenMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleGeneralCloseMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleAdd_luminanceMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleDel_luminanceMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandlegeneralStopMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleGeneralSetMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleGeneralOppositeMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleGeneralInitMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleGeneralManuMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleGeneralAutoMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleCurtainAdjustMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleONOFFONMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleAirconditionSetMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleGeneralSetrelayV2Message(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleGeneralSetLocalSceneMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleGeneralSetDualControlMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleCoreExecuteSceneMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleSceneNormalExecuteMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleSceneDelete(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleCoreSearchNewDeviceMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleConfreset_dumb_devMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleIr433LearnMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleIr433IRLearnV2Message(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleIr433315LearnMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleIr433Irlibsendv2Message(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleIr433SendMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleIr433Irlibtestv2Message(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleIr433InitMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int Handle86securitysetMessage(Mqttclient& c, const std::string& payload, const std::string& topic);
int HandleDevVarSetMessage(Mqttclient& c, const std::string& payload, const std::string& topic);

}  // namespace cmd
}  // namespace legacy::mqtt
