// How the command handlers read payload members: numbers, decimal texts and texts.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace legacy::mqtt::cmd {

// A JSON integer within the signed 32-bit range; else, for a text, the value of its
// leading decimal digits (an optional sign first); else 0.
int32_t NumberOrDecimal(const Json::Value& v);
// The member read as above; 0 when missing or the value is no object.
int32_t MemberNumberOrDecimal(const Json::Value& object, const char* name);
// A JSON integer's value (cut to 32 bits); 0 for anything else.
int32_t IntegerOf(const Json::Value& v);
// The member when it is a JSON text, else empty.
std::string MemberText(const Json::Value& object, const char* name);

}  // namespace legacy::mqtt::cmd
