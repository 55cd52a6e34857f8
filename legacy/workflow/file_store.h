// The engine's state files (runtimes, cron jobs, pipeline cursors) are written whole:
// the text goes to a temporary file beside the target, owner-only, and replaces the
// target in one rename, under a lock per path. A crash or two saves at once therefore
// never leave a torn file, and readers skip the temporary names.
//   std::lock_guard<std::mutex> lock(StateFileLock(path));
//   if (!ReplaceStateFile(path, text)) log("not written");
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace legacy::workflow {

inline constexpr std::string_view kTemporarySuffix = ".tmp";

// One mutex per path for the whole process; never freed.
std::mutex& StateFileLock(const std::filesystem::path& path);
// Writes text to path + ".tmp" (mode 600) and renames it over path; the caller holds
// the path's lock. False, with nothing left behind, when either step fails.
bool ReplaceStateFile(const std::filesystem::path& path, std::string_view text);
// The old way, for the benchmark's comparison: truncate and write in place.
bool WriteStateFileInPlace(const std::filesystem::path& path, std::string_view text);
bool IsTemporaryStateFile(const std::filesystem::path& path);
// Replaces text with the whole file, read on to its end if it grew since it was
// measured. Plain reads into the caller's string, so a buffer reused across files
// costs no allocation per file. False when it cannot be opened or a read fails.
bool ReadStateFile(const std::filesystem::path& path, std::string& text);

}  // namespace legacy::workflow
