// Helpers of the legacy skill execution that the workflow engine shares: the steady
// millisecond clock, identifiers safe as file names, directory creation and one-line
// JSON text.
//   std::string id = SanitizeIdentifier("run 1/2");   // "run_1_2"
//   EnsureDirectories("./workspace/abc");
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace legacy::skills {

// Monotonic milliseconds.
int64_t SteadyClockMs();
// Every byte other than A-Z a-z 0-9 "-" "." "_" becomes "_"; "default" for empty.
std::string SanitizeIdentifier(const std::string& text);
// Creates the directory and its parents; false for an empty path or an error.
bool EnsureDirectories(const std::string& path);
// Compact JSON with every CR and LF removed (none stay even inside strings).
std::string SerializeJsonSingleLine(const Json::Value& value);

}  // namespace legacy::skills
