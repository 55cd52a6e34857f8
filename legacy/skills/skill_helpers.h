// Helpers of the legacy skill execution that the workflow engine shares: the steady
// millisecond clock, identifiers safe as file names, directory creation, one-line JSON
// text and the masking of what goes to the shell.
//   std::string id = SanitizeIdentifier("run 1/2");   // "run_1_2"
//   std::string dir = WorkspaceDirFor("..");          // "./workspace/_.."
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
// SanitizeIdentifier of the identifier; a result that is "." or ".." gets a "_" in front,
// so that the name never leaves the folder it is joined to.
std::string WorkspaceName(const std::string& identifier);
// "./workspace/" + WorkspaceName(identifier): a run's or a skill's workspace.
std::string WorkspaceDirFor(const std::string& identifier);
// Creates the directory and its parents; false for an empty path or an error.
bool EnsureDirectories(const std::string& path);
// Compact JSON with every CR and LF removed (none stay even inside strings).
std::string SerializeJsonSingleLine(const Json::Value& value);
// Every string at any depth with the secrets the runtime holds masked
// (xmbs::MaskKnownSecrets): what a skill's or a workflow's answer shows the shell.
void MaskKnownSecretsInJson(Json::Value& value);

}  // namespace legacy::skills
