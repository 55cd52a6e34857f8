// The JSON value rules every reader of the workflow engine uses: null passes the object
// and array tests, truthiness, number reading into 32 bits, 64-bit times as decimal
// text, and the small member readers and mergers built on them.
//   if (IsObjectOrNull(v["sys_meta"])) name = GetStringField(v["sys_meta"], "trace_id", "");
//   int32_t t = 0;  ReadInt32(task["timeout_seconds"], t);   // "30" leaves t at 0
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace legacy::workflow {

// An object, or null (which then reads as an empty object).
bool IsObjectOrNull(const Json::Value& v);
// An array, or null.
bool IsArrayOrNull(const Json::Value& v);
// Null false; numbers true when not zero (NaN true); strings when not empty ("false" is
// true); booleans themselves; arrays and objects when not empty.
bool Truthy(const Json::Value& v);
// Integers, doubles (cut toward zero, clamped to 32 bits; NaN gives 0) and booleans set
// out; any other value leaves it and gives false.
bool ReadInt32(const Json::Value& v, int32_t& out);
// 64-bit times travel as decimal text.
std::string Time64Text(int64_t value);
// The leading decimal digits of a text (optional sign); 0 without them. An integer
// value is taken as it is.
int64_t ReadTime64(const Json::Value& v);

// A string itself, a boolean "true"/"false", an integer its decimal text; anything
// else, a missing member or a holder that is no object gives def.
std::string GetStringField(const Json::Value& holder, const char* name, const std::string& def);
// Booleans themselves, integers not zero, strings exactly "1", "true", "yes", "on";
// other values, a missing member or a holder that is no object give def.
bool GetFlag(const Json::Value& holder, const char* name, bool def);
// A copy of the member when the holder is an object that has it, else of def.
Json::Value GetMemberOr(const Json::Value& holder, const char* name, const Json::Value& def);
// The text is not empty and the member is a string equal to it byte for byte.
bool StringFieldEquals(const Json::Value& holder, const char* name, const std::string& text);
// Compact JSON with every CR and LF removed.
std::string JsonToSingleLine(const Json::Value& v);
// Copies the source members the target lacks or holds as null; both must be objects.
void MergeMissingMembers(Json::Value& target, const Json::Value& source);
// Copies every source member over the target's; both must be objects.
void MergeMembers(Json::Value& target, const Json::Value& source);
// "success", "failed", "cancelled".
bool IsTerminalStatus(const std::string& status);
// "localhost"/"local" -> "localhost", "vesk_cloud"/"cloud" -> "vesk_cloud", else
// "localhost"; exact, case-sensitive.
std::string NormalizeExecutionNode(const std::string& node);

}  // namespace legacy::workflow
