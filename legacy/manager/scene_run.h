// Helpers of scene runs and of the KORV gateway's scene mirror: relay states of an AE
// scene action, the 16-byte KORV scene commands as hex text, and the reversed relay
// text of a panel scene.
//   uint8_t relays[6];  if (ParseRelayStates(action, relays)) ...
//   BytesToHexText(bytes, 16);          // "03 01 00 00 00 00 05 F5 ..."
//   ReverseSceneText("no_1:1,no_2:0");  // "no_1:0,no_2:1"
#pragma once

#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/fwd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace legacy::manager {

inline constexpr uint8_t kRelayUnchanged = 0xF5;

// Six relay states (1, 0 or unchanged) from an AE action object; true when one was set.
bool ParseRelayStates(const rapidjson::Value& action, uint8_t out[6]);
// Upper-case hex pairs separated by single spaces.
std::string BytesToHexText(const uint8_t* bytes, size_t length);
// The run command of a scene on the gateway, by reverse state.
std::string KorvRunSceneRaw(uint32_t scene_id, int32_t reverse_state);
// The store (action type 1 or 2) or delete (0) command of one scene action; false when
// a store has no relay state to carry.
bool BuildKorvSceneRaw(const rapidjson::Value& action, uint32_t scene_id, uint8_t group, int32_t action_type,
                       std::string* out);
// Every "name:value" item of the list gets 1 for a value of 0 and 0 otherwise.
std::string ReverseSceneText(const std::string& text);

}  // namespace legacy::manager
