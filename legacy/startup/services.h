// What start-up calls in the device model, manager, skills, shell, workflow, cloud HTTP
// and MQTT subsystems. Each member is a named seam; start-up skips an empty one (a test's
// services may leave any empty) and says so in the main log.
//   StartupServices s = BuiltServices();
//   if (s.create_manager) g_module_manager = s.create_manager(362, g_name_manager, log);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "legacy/xmbs/channel_record.h"
#include "legacy/xmbs/ct_string.h"
#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/net_comm_agent_base.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::startup {

// INI values start-up turns into the initial host state ("self" variables, host fields).
struct DesktopRuntimeState {
  std::string cloud_host;  // what g_cloud_host holds afterwards
  std::string cid, home_id, mobile, sid;
  int32_t product_code = 64028;
};

using ModuleFactory = std::function<xmbs::XMBS_MsgQueueBase*(uint32_t id, const xmbs::XMBS_CTstring& name,
                                                             xmbs::XMBS_TraceLog* log)>;
using ChannelModuleFactory = std::function<xmbs::NetCommAgentBase*(
    uint32_t id, const xmbs::XMBS_CTstring& name, xmbs::XMBS_TraceLog* log)>;

struct StartupServices {
  // Host data (device model): the object itself, hub id, file loaders, "self"
  // variables, channel list.
  std::function<void()> create_host_data;
  std::function<int32_t()> hub_id;
  std::function<void()> load_dev_list, load_dev_var, load_home_profile, init_comm_node_addr;
  std::function<void(const DesktopRuntimeState&)> apply_runtime_state;
  std::function<std::vector<xmbs::ChannelRecord>()> get_channel_list;
  // Modules, by kind.
  ModuleFactory create_manager, create_workflow_engine, create_http_client, create_mqtt_client;
  ChannelModuleFactory create_skill_call, create_socket, create_openmqtt;
  // Blocking cloud calls of the HTTP client.
  std::function<void()> check_data_version, request_workflow_catalog;
  // The skill security gate: Ok when allowed, else the gate's code.
  std::function<base::Status(const std::string& skill, xmbs::XMBS_TraceLog* log)> check_skill_allowed;
};

// The services of this runtime: the host data object with its loaders, every module,
// the HTTP client's blocking calls and the skill security gate.
StartupServices BuiltServices();

}  // namespace legacy::startup
