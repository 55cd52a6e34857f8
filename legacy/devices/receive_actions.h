// Receive actions: the "on_receive" list of a packet definition, parsed at load time
// and run on each decoded frame of that definition (conditions over the decoded
// fields, templates filled from them, hooks and named handlers of the host).
//   ParseOnReceiveActions(&def, &json_array, err, sizeof err);
//   host.RunOnReceiveActions(&def, fields, n, pid, frame, len, log);
#pragma once

#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/fwd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "legacy/devices/packet_engine.h"

namespace legacy::devices {

// Replaces def's action list; false with "invalid args" or "on_receive not array".
bool ParseOnReceiveActions(PacketDef* def, const rapidjson::Value* list, char* err, uint32_t err_size);

// What a condition or template sees of one received frame.
struct ActionContext {
  const DecodedField* fields = nullptr;
  int32_t count = 0;
  int32_t pid = 0;
  const uint8_t* frame = nullptr;
  int32_t len = 0;
  const PacketDef* def = nullptr;
};

std::string ExpandTemplate(const std::string& tmpl, const ActionContext& ctx);
bool EvalCondition(const std::string& condition, const ActionContext& ctx);
bool EvalComparison(const ActionContext& ctx, const std::string& condition, const char* op);
bool ResolveOperand(const ActionContext& ctx, const std::string& token, std::string* text, bool* is_number,
                    uint64_t* number);
void BuildActionFields(const std::map<std::string, std::string>& map, const ActionContext& ctx,
                       std::vector<DecodedField>* out, std::vector<std::string>* names);
std::string BytesToHex(const uint8_t* bytes, int32_t count);
std::string JsonValueToText(const rapidjson::Value& v);
// Every "$self_<name>" of text, in order, repeats kept.
void CollectSelfRefs(const std::string& text, std::vector<std::string>* out);

}  // namespace legacy::devices
