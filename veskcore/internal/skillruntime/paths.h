// Path helpers of the skill runtime: the safe file name of an outside value, lexical
// cleaning of relative paths, the base name of a skill entry and the hex SHA-256 of bytes.
//   safeFileName(" a b/c ");                 // "a_b_c"
//   cleanRelativePath(" tools/bin/../x.dll ");  // "tools/x.dll"
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veskcore::skillruntime {

// Trimmed; empty becomes "unknown"; every character other than an ASCII letter or digit,
// '.', '_' and '-' becomes one '_' (a multi-byte character one '_').
std::string safeFileName(std::string_view value);

// True when value may name one directory under a root as it is: safeFileName leaves it
// unchanged and it is neither "." nor "..".
bool isSafePathSegment(std::string_view value);

// A skill code that cannot name its run folders (workspace/CODE/..., tmp/CODE/...) as it is.
inline constexpr std::string_view kLocalSkillCodeInvalid = "local_skill_code_invalid";
inline constexpr std::size_t kMaxFolderNameBytes = 255;

// True when value, as it is, names exactly one folder under a root: not empty, not "." or
// "..", no '/', '\' or NUL, at most kMaxFolderNameBytes bytes. Letters of any script,
// blanks and other punctuation are kept as they are.
bool isFolderNameAsIs(std::string_view value);

// Trimmed, both '\' and '/' taken as separators, then cleaned lexically with '/': "."
// elements dropped, ".." folded into the element before it, doubled separators removed.
// Empty input gives "". Absolute paths and a leading ".." are kept for callers to check.
std::string cleanRelativePath(std::string_view path);

// The last element of a path with '/' or '\' separators, trailing separators ignored;
// "." for an empty path.
std::string entryBaseName(std::string_view entry);

// 64 lower-case hex digits.
std::string sha256HexBytes(std::string_view bytes);

// The whole file; errors read "open PATH:<system error>" (errno kept).
[[nodiscard]] base::Result<std::string> readFileBytes(const std::filesystem::path& path);

}  // namespace veskcore::skillruntime
