// The registration list of the cloud command table. Keys whose handler is not built yet
// are registered to a handler that logs its name and that it is not built.
#include <array>
#include <cstddef>
#include <utility>

#include "legacy/mqtt/command_handlers.h"
#include "legacy/mqtt/command_table.h"

namespace legacy::mqtt {
namespace {

struct KeyEntry {
  const char* key;
  const char* name;
  ModuleFunc handler;  // null: not built yet
};

constexpr std::array<KeyEntry, 54> kEntries{{
    {"login/", "parse_registe_resp", &cmd::Login},
    {"hub/set_all", "HandleHubSetAllMessage", &cmd::HandleHubSetAllMessage},
    {"hub/reset", "HandleHubResetMessage", &cmd::HandleHubResetMessage},
    {"init/dev_list", "HandleInitDevlistMessage", &cmd::HandleInitDevlistMessage},
    {"dev.sync/dumb.all", "HandleDevSyncDumbAllMessage", &cmd::HandleDevSyncDumbAllMessage},
    {"dev.sync/dump.modify", "HandleDevSyncDumbAllMessage", &cmd::HandleDevSyncDumbAllMessage},
    {"general/control", "HandleGeneralControlMessage", &cmd::HandleGeneralControlMessage},
    {"on_off/on", "HandleONOFFONMessage", &cmd::HandleONOFFONMessage},
    {"aircondition/set", "HandleAirconditionSetMessage", &cmd::HandleAirconditionSetMessage},
    {"general/set_relay", "HandleGeneralSetrelayMessage", &cmd::HandleGeneralSetrelayMessage},
    {"general/set_relay_v2", "HandleGeneralSetrelayV2Message", &cmd::HandleGeneralSetrelayV2Message},
    {"general/set_scene", "HandleGeneralSetSceneMessage", &cmd::HandleGeneralSetSceneMessage},
    {"general/set_local_scene", "HandleGeneralSetLocalSceneMessage", &cmd::HandleGeneralSetLocalSceneMessage},
    {"general/set_dual_control", "HandleGeneralSetDualControlMessage",
     &cmd::HandleGeneralSetDualControlMessage},
    {"general/open", "HandleGeneralOpenMessage", &cmd::HandleGeneralOpenMessage},
    {"general/close", "HandleGeneralCloseMessage", &cmd::HandleGeneralCloseMessage},
    {"general/add_luminance", "HandleAdd_luminanceMessage", &cmd::HandleAdd_luminanceMessage},
    {"general/del_luminance", "HandleDel_luminanceMessage", &cmd::HandleDel_luminanceMessage},
    {"general/stop", "HandlegeneralStopMessage", &cmd::HandlegeneralStopMessage},
    {"general/set", "HandleGeneralSetMessage", &cmd::HandleGeneralSetMessage},
    {"general/opposite", "HandleGeneralOppositeMessage", &cmd::HandleGeneralOppositeMessage},
    {"general/init", "HandleGeneralInitMessage", &cmd::HandleGeneralInitMessage},
    {"general/manu", "HandleGeneralManuMessage", &cmd::HandleGeneralManuMessage},
    {"general/auto", "HandleGeneralAutoMessage", &cmd::HandleGeneralAutoMessage},
    {"dev_var/set", "HandleDevVarSetMessage", &cmd::HandleDevVarSetMessage},
    {"scene/init", "HandleSceneInitMessage", &cmd::HandleSceneInitMessage},
    {"runtime_sync/scene_item", "HandleRuntimeSyncSceneMessage", &cmd::HandleRuntimeSyncSceneMessage},
    {"runtime_sync/dev_list_changed", "HandleRuntimeSyncDevListChangedMessage",
     &cmd::HandleRuntimeSyncDevListChangedMessage},
    {"runtime_sync/relation_changed", "HandleRuntimeSyncRelationChangedMessage",
     &cmd::HandleRuntimeSyncRelationChangedMessage},
    {"core_command/search_new_device", "HandleCoreSearchNewDeviceMessage",
     &cmd::HandleCoreSearchNewDeviceMessage},
    {"core_command/execute_scene", "HandleCoreExecuteSceneMessage", &cmd::HandleCoreExecuteSceneMessage},
    {"scene_normal/execute", "HandleSceneNormalExecuteMessage", &cmd::HandleSceneNormalExecuteMessage},
    {"cr.sync/cr.update", "HandleCrSyncCrUpdateMessage", &cmd::HandleCrSyncCrUpdateMessage},
    {"cr.sync/cr.del", "HandleCrSyncCrDeleteMessage", &cmd::HandleCrSyncCrDeleteMessage},
    {"event/init", "HandleEventInitMessage", &cmd::HandleEventInitMessage},
    {"runtime_sync/event_item", "HandleRuntimeSyncEventMessage", &cmd::HandleRuntimeSyncEventMessage},
    {"event/dispatch", "HandleEventDispatchMessage", &cmd::HandleEventDispatchMessage},
    {"quilletcommand/xunfei", "HandleQuilletcommandXunfeiMessage", &cmd::HandleQuilletcommandXunfeiMessage},
    {"config/mesh", "HandlConfigMeshMessage", &cmd::HandlConfigMeshMessage},
    {"config/netloom", "HandleConfigNetloomMessage", &cmd::HandleConfigNetloomMessage},
    {"debug/meshinfo", "HandleDebugMeshinfoMessage", &cmd::HandleDebugMeshinfoMessage},
    {"system_user/*", "HandleSystemuserMessage", &cmd::HandleSystemuserMessage},
    {"ir433/ir_lib_test_v2", "HandleIr433Irlibtestv2Message", &cmd::HandleIr433Irlibtestv2Message},
    {"ir433/ir_lib_send_v2", "HandleIr433Irlibsendv2Message", &cmd::HandleIr433Irlibsendv2Message},
    {"ir433/send", "HandleIr433SendMessage", &cmd::HandleIr433SendMessage},
    {"ir433/init", "HandleIr433InitMessage", &cmd::HandleIr433InitMessage},
    {"ir433/433_learn", "HandleIr433LearnMessage", &cmd::HandleIr433LearnMessage},
    {"ir433/ir_learn_2", "HandleIr433IRLearnV2Message", &cmd::HandleIr433IRLearnV2Message},
    {"ir433/315_learn", "HandleIr433315LearnMessage", &cmd::HandleIr433315LearnMessage},
    {"conf/reset_dumb_dev", "HandleConfreset_dumb_devMessage", &cmd::HandleConfreset_dumb_devMessage},
    {"86security/set", "Handle86securitysetMessage", &cmd::Handle86securitysetMessage},
    {"general/adjust", "HandleCurtainAdjustMessage", &cmd::HandleCurtainAdjustMessage},
    {"scene/delscene", "HandleSceneDelete", &cmd::HandleSceneDelete},
    {"devflush/flush", "HandleFlushDeviceData", &cmd::HandleFlushDeviceData},
}};

template <size_t I>
int NotBuilt(Mqttclient& c, const std::string& /*payload*/, const std::string& /*topic*/) {
  xmbs::XMBS_TraceLog* log = CommandHandlers::Log(c);
  xmbs::TraceLine(log, 0, "%s\n", kEntries[I].name);
  xmbs::TraceLine(log, 0, "[MQTT] %s not built yet, command %s dropped\n", kEntries[I].name, kEntries[I].key);
  return 0;
}

template <size_t... I>
constexpr std::array<CommandKey, sizeof...(I)> MakeKeys(std::index_sequence<I...>) {
  return {{CommandKey{kEntries[I].key, kEntries[I].name,
                      kEntries[I].handler != nullptr ? kEntries[I].handler : &NotBuilt<I>,
                      kEntries[I].handler != nullptr}...}};
}

constexpr auto kKeys = MakeKeys(std::make_index_sequence<kEntries.size()>());

}  // namespace

std::span<const CommandKey> CommandKeys() { return kKeys; }

}  // namespace legacy::mqtt
