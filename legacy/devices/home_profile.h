// The home profile ./data/home_profile.json: its packet protocols are split out to
// ./data/protocols.json and loaded as the packet definitions, its device
// configurations are written to ./data/device_configs.json and applied to the device
// records (channel, bound packets, event mappings, automation rules, capabilities).
//   int32_t rc = LoadLocalData_HomeProfile(host);   // 0 done, 1..6 file, 99 content
#pragma once

#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/fwd.h>

#include <cstdint>
#include <string>

namespace legacy::devices {

class SmartHostData;

// 0 done; 1 missing; 2 unopenable; 4 not JSON; 6 no object "data"; 99 a configuration
// was refused (then no record is changed).
int32_t LoadLocalData_HomeProfile(SmartHostData& host);
// The same from the file's text (the derived files are still written under ./data).
int32_t LoadHomeProfileText(SmartHostData& host, const std::string& text);

// {key: value} pretty-printed (four blanks) replaces the file at path.
[[nodiscard]] bool SaveJsonSubtree(SmartHostData& host, const char* path, const char* key,
                                   const rapidjson::Value& value);

// Rewrites one configuration object in place: "bindings" null when it is not an array,
// "ui" dropped from capability actions, the relay-binding action code set.
void NormalizeDeviceConfig(rapidjson::Value& config,
                           rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>& allocator);

// An integer, or a string by its leading decimal digits; def otherwise.
int32_t GetJsonIntMember(const rapidjson::Value& object, const char* key, int32_t def);
std::string GetJsonStringMember(const rapidjson::Value& object, const char* key, const std::string& def);

}  // namespace legacy::devices
