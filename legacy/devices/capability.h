// The capability model of a device: groups of actions the hub can send (relays,
// backlights, bindings) and widgets that report events, read from a device
// configuration in its structured ("AE", "widgets") or flat ("actions", "events")
// spelling, and the name indexes over them.
//   std::vector<CapabilityGroup> groups;  std::vector<PanelActionEvent> widgets;
//   if (ParseVrnqCapability(host, text, &groups, &widgets) == 0) BuildDeviceActionMaps(dev);
#pragma once

#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/fwd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "legacy/devices/host_data.h"

namespace legacy::devices {

// 0 parsed; -1 null or empty text (outputs untouched); -2 not JSON; -3 root not an object.
int32_t ParseVrnqCapability(SmartHostData& host, const char* json, std::vector<CapabilityGroup>* groups,
                            std::vector<PanelActionEvent>* widgets);
void BuildDeviceActionMaps(QMD17InfoNode& device);

std::string CapitalizeGroupPrefix(const std::string& text);
std::string GroupOfCode(const std::string& code);
std::string CapabilityGroupName(const std::string& key);
std::string ActionShortCode(const std::string& code);
std::string EventShortCode(const std::string& code);
// A string itself, 32-bit integers in decimal, true "1", false "0", else "".
std::string JsonScalarText(const rapidjson::Value& value);

// A group object's "name", "se", "ignore", "ae" names (numbers as decimal text) and
// "panel" id and url; its actions are left to the caller.
CapabilityGroup CapabilityGroupHead(const rapidjson::Value& group);

// A widget object's "name", "type", "se" and "ae" names; its events are left to the
// caller.
PanelActionEvent CapabilityWidgetHead(const rapidjson::Value& widget);

// Binding parameters from the description root: "param_id" and key_1..key_N.
void FillBindingParams(const rapidjson::Value& root, std::map<std::string, std::string>* params);

}  // namespace legacy::devices
