// A device's live status: its "dev_status.*" variables in the variable store (defaults,
// the channel-state list, per-channel states) and the small JSON variables of its record
// (setDevvar / getDevvar).
//   InitDevStatusDefaults(25, "no_1:1,no_2:0", log);
//   setDevvar(dev, "relay_config", "no_1:1");  auto v = getDevvar(dev, "relay_config");
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "legacy/devices/host_data.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::devices {

// "dev_status.expiration" default: this many seconds from now (3,100 days).
inline constexpr int64_t kDevStatusLifetime = 267840000;

void InitDevStatusDefaults(int32_t device_id, const char* channel_list, xmbs::XMBS_TraceLog* log);
// Writes the default when the variable is absent or empty; logs to log (null: nothing).
void InitDevStatusDefault(int32_t device_id, const char* name, int64_t value, xmbs::XMBS_TraceLog* log);
void ApplyDevStatusNoList(int32_t device_id, const char* list, xmbs::XMBS_TraceLog* log);
int32_t GetDevStatusChannel(int32_t device_id, int32_t channel);
void SetDevStatusChannel(int32_t device_id, int32_t channel, int32_t value);

// The record's variable list: one node per key, the newest at the head.
void setDevvar(QMD17InfoNode* device, const char* name, const char* value);
void setDevvar_smartDevice(SmartInfoNode* device, const char* name, const char* value);
std::optional<std::string> getDevvar(QMD17InfoNode* device, const char* name);
std::optional<std::string> getDevvar(SmartInfoNode* device, const char* name);
std::optional<std::string> getDevvar_subDevice(QMD17InfoNode* device, uint32_t sub_id);

}  // namespace legacy::devices
