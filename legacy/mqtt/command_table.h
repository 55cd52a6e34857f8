// The cloud command table of module 360: command keys ("cmd_type/cmd") to handlers,
// 100 buckets on the bus's locked integer map, keyed by a 31-multiplier hash of the key.
// Lookups compare the stored key text too, so a key that merely shares a registered
// key's hash runs nothing.
//   TModuleFuncTable table;  table.AddModuleFunc("general/control", &handler);
//   if (ModuleFunc f = table.Lookup("general/control")) f(client, payload, topic);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "legacy/manager/key_name_table.h"

namespace legacy::mqtt {

class Mqttclient;

// A handler: the whole MQTT payload and the request topic; its result is not read.
using ModuleFunc = int (*)(Mqttclient& client, const std::string& payload, const std::string& topic);

struct TModuleFuncNode {
  uint32_t id = 0;  // the key's hash
  std::string key;
  ModuleFunc handler = nullptr;
};

// hash = hash * 31 + byte (as a signed 8-bit value), modulo 2^32.
uint32_t ModuleFuncHash(std::string_view key);

class TModuleFuncTable : public manager::XMBS_KeyNameTable<TModuleFuncNode> {
 public:
  static constexpr uint32_t kBuckets = 100;
  TModuleFuncTable() : XMBS_KeyNameTable(kBuckets) {}

  // 0 when registered; the hash when an entry with that hash is already there (the
  // first one stays).
  uint32_t AddModuleFunc(std::string_view key, ModuleFunc handler);
  // The handler registered under exactly this key, else null. collided (optional) is
  // set when an entry with the same hash but another key text exists.
  ModuleFunc Lookup(std::string_view key, std::string* collided = nullptr) const;
};

// One registration of the cloud command table, in the order they are registered.
struct CommandKey {
  const char* key;
  const char* handler_name;  // the handler's first log line
  ModuleFunc handler;
  bool built;  // false: a seam that logs that the handler is not built yet
};

// The 54 keys, "login/" first and "devflush/flush" last.
std::span<const CommandKey> CommandKeys();

}  // namespace legacy::mqtt
