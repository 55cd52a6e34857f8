// Directories the engine forms from identifiers (a run's workspace from its session id,
// a skill's workspace from the workflow id) always lie strictly below ./workspace: the
// sanitised name never is "." or "..", and the formed path is checked once more.
//   std::string dir = WorkspaceDirFor("..");                       // "./workspace/_.."
//   if (!IsStrictWorkspaceDescendant(root, dir)) refuse();
#pragma once

#include <filesystem>
#include <string>

#include "legacy/skills/skill_helpers.h"

namespace legacy::workflow {

using skills::WorkspaceDirFor;
using skills::WorkspaceName;

// True when dir (relative to root, or absolute) names a directory strictly below
// root/workspace, judged on the path's text after normalisation.
bool IsStrictWorkspaceDescendant(const std::filesystem::path& root, const std::string& dir);

}  // namespace legacy::workflow
