// Action-event (AE) device control: a command names a state entry ("se") and an action
// of the device's capability groups, which give the packet definition and its default
// parameters; the manager merges the command's parameters, adds the device address and
// posts one logic packet (0x402D00BD) to the station serving the device's channel.
// Legacy command texts of a few products are first translated into AE commands.
//   std::string ae;  if (MapOldCmdToAeJson(dev, "no_1:1,no_2:0", &ae, log)) ...
//   AeParamMap p;  MergeAeParams(doc["params"], &p);  AeParamMapJson(p);  // {"val":"5"}
#pragma once

#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/fwd.h>

#include <cstdint>
#include <map>
#include <string>

#include "legacy/devices/host_data.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::manager {

// Packet parameters in ascending byte order of their names.
using AeParamMap = std::map<std::string, std::string>;

// The channel station and address text of a device's comm kind; station 0 when none.
struct AeRoute {
  uint32_t station = 0;
  std::string address;
};
AeRoute RouteOfDevice(const devices::QMD17InfoNode& device);

// The group whose trimmed se or name is the trimmed text; null for null or unknown.
const devices::CapabilityGroup* FindAeGroup(const devices::QMD17InfoNode* device, const char* se);
// The first action of that group whose trimmed code equals the trimmed action text.
const devices::CapabilityAction* FindAeAction(const devices::QMD17InfoNode* device, const char* se,
                                              const char* action);
// Each member of the object as text into map (strings as they are, signed 32-bit
// integers in decimal, true "1", false "0", anything else ""); a non-object adds nothing.
void MergeAeParams(const rapidjson::Value& object, AeParamMap* map);
// The map as one compact object of strings, no trailing newline.
std::string AeParamMapJson(const AeParamMap& map);
// Product 4036's "curtain_ctrl" open/close/stop become a raw BLE command; false (and
// nothing changed) for anything else.
bool ApplyCurtainOverride4036(const devices::QMD17InfoNode* device, const std::string& se,
                              const std::string& action, std::string* packet_id, AeParamMap* map,
                              xmbs::XMBS_TraceLog* log);
// The AE payload test: "cmd_type" "ae_action"/"ae_action_batch", a non-empty "actions"
// array, or both "se" and "action".
bool IsAePayload(const rapidjson::Value& object);
// Translates a legacy command text of products 3043, 4007, 4008, 4010, 4011 and 4012
// into an AE command object; false when there is none.
bool MapOldCmdToAeJson(const devices::QMD17InfoNode* device, const char* text, std::string* out,
                       xmbs::XMBS_TraceLog* log);

}  // namespace legacy::manager
