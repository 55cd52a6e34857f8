// Temporary state files left behind by a process that was killed between writing a
// temporary file and renaming it over its target. NewServer removes them at start-up,
// before any store writes, under the runtime directory's state folders and the folder of
// every state file. While it holds the runtime directory's lock no other adapter writes
// there, so a fresh temporary file is as abandoned as an old one.
//   const bool exclusive = takeRuntimeDirLock(root);  // runtime_dir.h; false: someone else may write
//   removeStaleTempFiles(root, exclusive ? 0s : kStaleTempAge, {state_dir});
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

namespace veskcore::adapter {

// A file of a writer of ours that may still be renaming it is younger than this; an
// older one is abandoned.
inline constexpr std::chrono::seconds kStaleTempAge{60};

// True for the temporary names our writers use: "." + target name + "." + 1-20 letters
// or digits + ".tmp", a JSON cache's "name.json." + digits + ".tmp", ".checkpoint-" +
// digits + ".json" and ".content-" + digits + ".tmp".
bool isOwnTempFileName(std::string_view name);

// Removes regular files with such names, last written at least min_age ago, directly in
// root and root/skills and anywhere under root/data (links are not followed). Returns
// the number removed; failures are logged and skipped.
std::size_t removeStaleTempFiles(const std::filesystem::path& root,
                                 std::chrono::seconds min_age = kStaleTempAge,
                                 const std::vector<std::filesystem::path>& more_dirs = {});

}  // namespace veskcore::adapter
