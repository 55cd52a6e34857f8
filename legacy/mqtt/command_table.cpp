/*
 * Keeps cloud command handlers by the hash of their key: registration refuses a hash that is
 * already taken, and lookup compares the key text before it returns a handler.
 */
#include "legacy/mqtt/command_table.h"

namespace legacy::mqtt {

uint32_t ModuleFuncHash(std::string_view key) {
  uint32_t hash = 0;
  // The int8_t step fixes the sign where plain char is unsigned.
  for (char c : key) hash = hash * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
  return hash;
}

uint32_t TModuleFuncTable::AddModuleFunc(std::string_view key, ModuleFunc handler) {
  auto* node = new TModuleFuncNode{ModuleFuncHash(key), std::string(key), handler};
  const uint32_t hash = node->id;
  return Insert(node) == 0 ? 0 : hash;
}

ModuleFunc TModuleFuncTable::Lookup(std::string_view key, std::string* collided) const {
  TModuleFuncNode node;
  if (!Find(ModuleFuncHash(key), &node)) return nullptr;
  if (node.key != key) {
    if (collided != nullptr) *collided = node.key;
    return nullptr;
  }
  return node.handler;
}

}  // namespace legacy::mqtt
