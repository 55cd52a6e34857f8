// Remote forwarding: before the manager executes a device command it decides from the
// command's source and the device's owning centre whether to run it here, forward it
// to the owner (over the hub bus when the centre is online, else through the cloud's
// "/brivex/dev/transcommand"), both, or neither.
//   if (TryForwardRemoteAE(host, poster, log, dev, id, cmd, topic, source)) return 0;  // not here
#pragma once

#include <cstdint>
#include <string>

#include "legacy/devices/host_data.h"
#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::manager {

enum RemoteDecision : int32_t {
  kExecuteLocal = 0,
  kForwardOnly = 1,
  kSkip = 2,
  kExecuteLocalAndForward = 3,
};

// "execute_local", "forward_only", "skip", "execute_local_and_forward", else "unknown".
const char* RemoteDecisionName(int32_t decision);

// The host's product code is 65001 or 65003.
bool IsSoftHost(const devices::SmartHostData& host);
// The device's centre is 0 or this hub (false for a null device).
bool IsLocalOwner(const devices::SmartHostData& host, const devices::QMD17InfoNode* device);
RemoteDecision RemoteForwardDecide(const devices::SmartHostData& host, const devices::QMD17InfoNode* device,
                                   uint32_t source);
// The device's centre is set and is not this hub.
bool ShouldForwardToRemote(const devices::SmartHostData& host, const devices::QMD17InfoNode* device,
                           xmbs::XMBS_TraceLog* log);

// True: the caller stops (forwarded or skipped); false: the caller executes locally. The
// poster's station is the sender of what is forwarded.
bool TryForwardRemoteAE(devices::SmartHostData& host, xmbs::XMBS_MsgQueueBase& poster,
                        xmbs::XMBS_TraceLog* log, const devices::QMD17InfoNode* device, uint32_t dev_id,
                        const char* command, const char* topic, uint32_t source);
bool TryForwardRemoteControl(devices::SmartHostData& host, xmbs::XMBS_MsgQueueBase& poster,
                             xmbs::XMBS_TraceLog* log, const devices::QMD17InfoNode* device, uint32_t dev_id,
                             const char* command, uint32_t source, uint32_t scene_id);

// The body of a cloud forward request: compact JSON with a trailing newline. An empty
// topic has no "topic" member; a scene id is written only for a legacy forward.
std::string BuildTransCommandBody(const devices::SmartHostData& host, const devices::QMD17InfoNode& device,
                                  uint32_t dev_id, const char* command, const char* topic, uint32_t source,
                                  bool ae, uint32_t scene_id);

}  // namespace legacy::manager
