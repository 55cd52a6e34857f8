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
    {"general/control", "HandleGeneralControlMessage", nullptr},
    {"on_off/on", "HandleONOFFONMessage", nullptr},
    {"aircondition/set", "HandleAirconditionSetMessage", nullptr},
    {"general/set_relay", "HandleGeneralSetrelayMessage", nullptr},
    {"general/set_relay_v2", "HandleGeneralSetrelayV2Message", nullptr},
    {"general/set_scene", "HandleGeneralSetSceneMessage", nullptr},
    {"general/set_local_scene", "HandleGeneralSetLocalSceneMessage", nullptr},
    {"general/set_dual_control", "HandleGeneralSetDualControlMessage", nullptr},
    {"general/open", "HandleGeneralOpenMessage", nullptr},
    {"general/close", "HandleGeneralCloseMessage", nullptr},
    {"general/add_luminance", "HandleAdd_luminanceMessage", nullptr},
    {"general/del_luminance", "HandleDel_luminanceMessage", nullptr},
    {"general/stop", "HandlegeneralStopMessage", nullptr},
    {"general/set", "HandleGeneralSetMessage", nullptr},
    {"general/opposite", "HandleGeneralOppositeMessage", nullptr},
    {"general/init", "HandleGeneralInitMessage", nullptr},
    {"general/manu", "HandleGeneralManuMessage", nullptr},
    {"general/auto", "HandleGeneralAutoMessage", nullptr},
    {"dev_var/set", "HandleDevVarSetMessage", nullptr},
    {"scene/init", "HandleSceneInitMessage", &cmd::HandleSceneInitMessage},
    {"runtime_sync/scene_item", "HandleRuntimeSyncSceneMessage", &cmd::HandleRuntimeSyncSceneMessage},
    {"runtime_sync/dev_list_changed", "HandleRuntimeSyncDevListChangedMessage",
     &cmd::HandleRuntimeSyncDevListChangedMessage},
    {"runtime_sync/relation_changed", "HandleRuntimeSyncRelationChangedMessage",
     &cmd::HandleRuntimeSyncRelationChangedMessage},
    {"core_command/search_new_device", "HandleCoreSearchNewDeviceMessage", nullptr},
    {"core_command/execute_scene", "HandleCoreExecuteSceneMessage", nullptr},
    {"scene_normal/execute", "HandleSceneNormalExecuteMessage", nullptr},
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
    {"ir433/ir_lib_test_v2", "HandleIr433Irlibtestv2Message", nullptr},
    {"ir433/ir_lib_send_v2", "HandleIr433Irlibsendv2Message", nullptr},
    {"ir433/send", "HandleIr433SendMessage", nullptr},
    {"ir433/init", "HandleIr433InitMessage", nullptr},
    {"ir433/433_learn", "HandleIr433LearnMessage", nullptr},
    {"ir433/ir_learn_2", "HandleIr433IRLearnV2Message", nullptr},
    {"ir433/315_learn", "HandleIr433315LearnMessage", nullptr},
    {"conf/reset_dumb_dev", "HandleConfreset_dumb_devMessage", nullptr},
    {"86security/set", "Handle86securitysetMessage", nullptr},
    {"general/adjust", "HandleCurtainAdjustMessage", nullptr},
    {"scene/delscene", "HandleSceneDelete", nullptr},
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
