// How the command handlers read payload members: numbers, decimal texts and texts.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace legacy::mqtt::cmd {

// A JSON integer (written without fraction or exponent) within the signed 32-bit range;
// else, for a text, the value of its leading decimal digits (an optional sign first);
// else 0.
int32_t NumberOrDecimal(const Json::Value& v);
// The member read as above; 0 when missing or the value is no object.
int32_t MemberNumberOrDecimal(const Json::Value& object, const char* name);
// A JSON number's integer value within the signed 32-bit range; 0 for anything else.
int32_t IntegerOf(const Json::Value& v);
// The member when it is a JSON text, else empty.
std::string MemberText(const Json::Value& object, const char* name);
// A JSON text as it is, a JSON integer in decimal (the whole 64-bit range), else empty.
std::string TextOrInteger(const Json::Value& v);
// The value of the decimal number at the start of text (leading blanks and a sign
// allowed, as scanf's "%d" reads it) and the position after it; null when there are no
// digits or the number is beyond the signed 32-bit range (where scanf's result is
// undefined).
const char* LeadingDecimal(const char* text, int32_t* out);

}  // namespace legacy::mqtt::cmd
