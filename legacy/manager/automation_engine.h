// The automation engine: device events (device id, state entry, event name, value) run
// the device's automation rules, each starting a scene, and hit its widgets, each posting
// a widget trigger 0x402D00BC back to the manager.
//   devices::SmartHostData& host = devices::SmartHostData::Instance();
//   (void)LoadLocalData_AutomationRuleInfo(host);          // ./data/automation_rules.json
//   EngineDispatch(host, manager, 25, "key_1", "_click", "1");
// A device's rules are an immutable list replaced whole by each load; a dispatch keeps
// the list it took, so a reload on another thread never changes rules under it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "legacy/devices/host_data.h"

namespace legacy::manager {

class ManagerClient;

using FieldMap = std::map<std::string, std::string>;

inline constexpr const char* kAutomationRulesPath = "./data/automation_rules.json";

// 0 loaded; -1 missing or unreadable file; 99 not the expected JSON.
[[nodiscard]] int32_t LoadLocalData_AutomationRuleInfo(devices::SmartHostData& host);

// Rule phase, then (when `widgets`) the widget phase. A null se does nothing; a null
// manager posts nothing.
void EngineDispatch(devices::SmartHostData& host, ManagerClient* manager, int32_t dev_id, const char* se,
                    const char* event, const std::string& value, bool widgets = true);

// The device's event mappings of one packet turned into widget triggers.
[[nodiscard]] bool IngressMap(devices::SmartHostData& host, ManagerClient* manager,
                              const devices::QMD17InfoNode* device, const std::string& ingress,
                              const FieldMap& fields);

// A mapping condition: "true", "", "<key> <op> <operand>", "( <key> & <mask> ) <op> <operand>",
// joined by "&&".
[[nodiscard]] bool Eval(devices::SmartHostData& host, const std::string& condition, const FieldMap& fields);

[[nodiscard]] const char* FindActionParam(const devices::DecodedField* params, int32_t count,
                                          const char* name);

// The "publish_event" receive action.
[[nodiscard]] int32_t ActionPublishEvent(devices::SmartHostData* host, ManagerClient* manager,
                                         const devices::DecodedField* params, int32_t count, int32_t dev_id,
                                         xmbs::XMBS_TraceLog* log);

// The manager the "publish_event" action posts through (the process's one manager).
void SetEngineManager(ManagerClient* manager);
void ClearEngineManager(ManagerClient* manager);
ManagerClient* EngineManager();
// Registers the "publish_event" receive action of the host data (once per process).
void RegisterPublishEvent(devices::SmartHostData& host);

}  // namespace legacy::manager
