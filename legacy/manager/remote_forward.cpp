#include "legacy/manager/remote_forward.h"

#include <json/value.h>

#include <mutex>

#include "legacy/devices/data_file.h"
#include "legacy/devices/host_helpers.h"
#include "legacy/manager/manager_internal.h"
#include "legacy/xmbs/json_text.h"

namespace legacy::manager {
namespace {

constexpr const char* kTransCommandPath = "/brivex/dev/transcommand";

uint32_t Center(const devices::QMD17InfoNode* device) {
  return device != nullptr ? static_cast<uint32_t>(device->center_control_id) : 0;
}

// True when the centre is online; then the bus PDU has been posted under the lock.
bool ForwardOverHubBus(devices::SmartHostData& host, xmbs::XMBS_MsgQueueBase& poster,
                       xmbs::XMBS_TraceLog* log, const devices::QMD17InfoNode* device, uint32_t dev_id,
                       const char* command, const char* topic, bool ae) {
  if (!ShouldForwardToRemote(host, device, log) || device->center_control_id == 0) return false;
  std::lock_guard lock(host.online_centers_mutex);
  const bool online = host.online_centers.count(device->center_control_id) != 0;
  if (ae)
    devices::TraceLine(log, 0, "[RemoteForward] TryForwardRemoteAE center_online=%d center=%u\n",
                       online ? 1 : 0, Center(device));
  if (!online) return false;
  xmbs::XMBS_CTpdu msg;
  msg.msgId = ae ? kMsgHubAeCommand : kMsgHubLegacyCommand;
  msg.sender = poster.ModuleId();
  msg.receiver = kStationHubBus;
  msg.SetUInt(kKeyDeviceId, dev_id);
  msg.SetUInt(kKeyName, Center(device));
  msg.SetString(kKeyCommand, command);
  if (ae && topic != nullptr && topic[0] != '\0') msg.SetString(kKeyTopic, topic);
  (void)poster.PostMessage(msg);
  if (ae) {
    devices::TraceLine(log, 0, "[RemoteForward] UDP AE dev=%d center=%d json=%s\n", static_cast<int>(dev_id),
                       device->center_control_id, command);
  } else {
    devices::TraceLine(log, 0, "[RemoteForward] UDP control dev=%d center=%d cmd=%s\n",
                       static_cast<int>(dev_id), device->center_control_id, command);
  }
  return true;
}

}  // namespace

const char* RemoteDecisionName(int32_t decision) {
  switch (decision) {
    case kExecuteLocal:
      return "execute_local";
    case kForwardOnly:
      return "forward_only";
    case kSkip:
      return "skip";
    case kExecuteLocalAndForward:
      return "execute_local_and_forward";
    default:
      return "unknown";
  }
}

bool IsSoftHost(const devices::SmartHostData& host) {
  return host.host_product_code == 65001 || host.host_product_code == 65003;
}

bool IsLocalOwner(const devices::SmartHostData& host, const devices::QMD17InfoNode* device) {
  return device != nullptr &&
         (device->center_control_id == 0 || device->center_control_id == host.hub_dev_id);
}

RemoteDecision RemoteForwardDecide(const devices::SmartHostData& host, const devices::QMD17InfoNode* device,
                                   uint32_t source) {
  if (IsSoftHost(host)) {
    switch (source) {
      case 0:
      case 2:
        return kForwardOnly;
      default:
        return kSkip;
    }
  }
  if (IsLocalOwner(host, device)) return kExecuteLocal;
  if (source == 1) return kSkip;
  if (source == 2) return kExecuteLocalAndForward;
  return kForwardOnly;
}

bool ShouldForwardToRemote(const devices::SmartHostData& host, const devices::QMD17InfoNode* device,
                           xmbs::XMBS_TraceLog* log) {
  if (device == nullptr) {
    devices::TraceLine(log, 0, "[RemoteForward] ShouldForwardToRemote skipped: device node is null\n");
    return false;
  }
  const bool yes = device->center_control_id != 0 && device->center_control_id != host.hub_dev_id;
  devices::TraceLine(log, 0,
                     "[RemoteForward] ShouldForwardToRemote %s: product=%u dev_center=%u hub=%u soft=%d\n",
                     yes ? "yes" : "no", static_cast<uint32_t>(host.host_product_code), Center(device),
                     static_cast<uint32_t>(host.hub_dev_id), IsSoftHost(host) ? 1 : 0);
  return yes;
}

std::string BuildTransCommandBody(const devices::SmartHostData& host, const devices::QMD17InfoNode& device,
                                  uint32_t dev_id, const char* command, const char* topic, uint32_t source,
                                  bool ae, uint32_t scene_id) {
  Json::Value body(Json::objectValue);
  body["controlcenterID"] = device.center_control_id;
  body["deviceid"] = dev_id;
  body["forward_type"] = ae ? "ae" : "general";
  body["from_cloud"] = source;
  body["gateway_id"] = host.gateway_id;
  char uuid[37];
  body["request_id"] = devices::GenerateUuidV4(uuid);
  if (!ae) body["scene_id"] = scene_id;
  body["session"] = host.sid;
  if (ae && topic != nullptr && topic[0] != '\0') body["topic"] = topic;
  body["transcommand"] = command;
  return xmbs::JsonToCompactText(body);
}

bool TryForwardRemoteAE(devices::SmartHostData& host, xmbs::XMBS_MsgQueueBase& poster,
                        xmbs::XMBS_TraceLog* log, const devices::QMD17InfoNode* device, uint32_t dev_id,
                        const char* command, const char* topic, uint32_t source) {
  devices::TraceLine(log, 0,
                     "[RemoteForward] TryForwardRemoteAE enter dev=%u center=%u from_cloud=%u topic=%s\n",
                     dev_id, Center(device), source, topic != nullptr ? topic : "");
  if (device == nullptr || command == nullptr) {
    devices::TraceLine(log, 0, "[RemoteForward] TryForwardRemoteAE abort dev=%u reason=invalid_input\n",
                       dev_id);
    return false;
  }
  const RemoteDecision d = RemoteForwardDecide(host, device, source);
  devices::TraceLine(
      log, 0,
      "[RemoteForward] TryForwardRemoteAE decision=%s dev=%u center=%u source=%u local_owner=%d "
      "soft=%d\n",
      RemoteDecisionName(d), dev_id, Center(device), source, IsLocalOwner(host, device) ? 1 : 0,
      IsSoftHost(host) ? 1 : 0);
  if (d == kExecuteLocal) {
    devices::TraceLine(log, 0,
                       "[RemoteForward] TryForwardRemoteAE local execute dev=%u reason=route_execute_local\n",
                       dev_id);
    return false;
  }
  if (d == kSkip) {
    devices::TraceLine(log, 0, "[RemoteForward] TryForwardRemoteAE skip dev=%u reason=route_skip\n", dev_id);
    return true;
  }
  if (ForwardOverHubBus(host, poster, log, device, dev_id, command, topic, true)) return true;
  devices::TraceLine(log, 0,
                     "[RemoteForward] UDP unavailable, fallback to HTTP placeholder AE dev=%d center=%d\n",
                     static_cast<int>(dev_id), device->center_control_id);
  PostDirectHttp(poster, kTransCommandPath,
                 BuildTransCommandBody(host, *device, dev_id, command, topic, source, true, 0));
  return d == kForwardOnly;
}

bool TryForwardRemoteControl(devices::SmartHostData& host, xmbs::XMBS_MsgQueueBase& poster,
                             xmbs::XMBS_TraceLog* log, const devices::QMD17InfoNode* device, uint32_t dev_id,
                             const char* command, uint32_t source, uint32_t scene_id) {
  if (device == nullptr || command == nullptr) return false;
  const RemoteDecision d = RemoteForwardDecide(host, device, source);
  devices::TraceLine(log, 0,
                     "[RemoteForward] TryForwardRemoteControl decision=%s dev=%u center=%u source=%u "
                     "local_owner=%d soft=%d scene=%u\n",
                     RemoteDecisionName(d), dev_id, Center(device), source,
                     IsLocalOwner(host, device) ? 1 : 0, IsSoftHost(host) ? 1 : 0, scene_id);
  if (d == kExecuteLocal) return false;
  if (d == kSkip) return true;
  if (ForwardOverHubBus(host, poster, log, device, dev_id, command, nullptr, false)) return true;
  devices::TraceLine(log, 0,
                     "[RemoteForward] UDP unavailable, fallback to HTTP placeholder dev=%d center=%d\n",
                     static_cast<int>(dev_id), device->center_control_id);
  PostDirectHttp(poster, kTransCommandPath,
                 BuildTransCommandBody(host, *device, dev_id, command, nullptr, source, false, scene_id));
  return d == kForwardOnly;
}

}  // namespace legacy::manager
