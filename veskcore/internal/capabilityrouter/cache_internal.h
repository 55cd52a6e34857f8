// Shared by the capability router's files: the process-wide lock and the file helpers.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "application/creation_experience.h"
#include "base/error.h"

namespace veskcore::capabilityrouter {

// The one read-write lock of every Store in the process, whatever its runtime directory.
std::shared_mutex& applicationSyncMu();

[[nodiscard]] base::Result<std::string> readFile(const std::filesystem::path& path);
// Writes, flushes and sets the permission bits (again) on the file.
[[nodiscard]] base::Status writeJSONFile(const std::filesystem::path& path, std::string_view bytes,
                                         mode_t bits);
// Both texts are JSON and equal as structures (member order free, numbers by their text).
bool comparableEqual(std::string_view file_bytes, std::string_view compact_value);
// The unlocked body of LoadCreationExperienceProjection.
[[nodiscard]] base::Result<application::ShellCreationExperienceProjection> loadCreationExperienceProjection(
    const std::filesystem::path& data, std::string_view application_id);

}  // namespace veskcore::capabilityrouter
