// The device list file ./data/dev_list.json into the host data's device tables.
// A load builds every record aside and publishes them only when the whole file was
// accepted, so a refused record leaves the tables as they were; a device that stays
// keeps its configuration and capability model across the reload. With no device in
// memory (start-up) a refused record still files the records before it.
//   if (LoadLocalData_DevList(host) != 0) ...   // 1 missing, 2 unreadable or refused
#pragma once

#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/fwd.h>

#include <cstdint>
#include <string>

namespace legacy::devices {

class SmartHostData;
class QMD17InfoNode;

inline constexpr uint32_t kVirtualDeviceId = 99999999;
inline constexpr int32_t kVirtualDeviceProduct = 10001;
inline constexpr int32_t kVirtualDevicePid = 910;

// 0 loaded; 1 the file does not exist; 2 it cannot be opened or its content was refused.
int32_t LoadLocalData_DevList(SmartHostData& host);
// The same from a text (the file's content); 2 when refused.
int32_t LoadDevListText(SmartHostData& host, const std::string& text);

// Files one record straight into the tables (no staging); the device id for kinds 1,
// 2 and 4, 0 for kind 3 and skipped kinds. Throws JsonAssertFailure for a refused record.
uint32_t InitQMDDeviceInfo(SmartHostData& host, const rapidjson::Value& record);

// Takes the pending VRNQ text of a MAC (hex digits, no colons).
bool GetAndRemovePendingVrnqJson(SmartHostData& host, const char* mac, std::string* json);

// The comm kind of a "b_transit" code (5 for unknown codes).
int32_t CommKindOfTransit(int32_t b_transit, bool* known);

// A new virtual device record (99999999, product 10001, pid 910, socket).
QMD17InfoNode* NewVirtualDevice();

}  // namespace legacy::devices
