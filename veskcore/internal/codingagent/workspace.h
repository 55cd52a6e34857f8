// The small tools every coding tool stands on: the state-file writer, the relative path
// rules that keep outside paths inside their roots, the link-refusing join and the two
// identifier shapes. Git itself is Service::git / Service::snapshot (codingagent.h).
//   if (!pathAllowed(rel, project.ReadPaths)) return skip;
//   auto file = safeFile(root, rel);            // "coding_symlink_rejected" on a link
//   auto st = writeJSON(dir + "/record.json", record);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"

namespace veskcore::codingagent {

inline constexpr std::string_view kErrGitNotConfigured = "coding_git_not_configured";
inline constexpr std::string_view kErrGitFailed = "coding_git_failed";
inline constexpr std::string_view kErrSymlinkRejected = "coding_symlink_rejected";
inline constexpr std::string_view kErrUnsupportedFileMode = "coding_unsupported_file_mode";
// A filter driver of the repository's own configuration applies to a tracked file: the
// agent runs no command of the repository, and a checkout without it would not be right.
inline constexpr std::string_view kErrGitFilterUnsupported = "coding_git_filter_unsupported";

// Author and committer of every commit the agent makes.
inline constexpr std::string_view kGitIdentityName = "VeskShell";
inline constexpr std::string_view kGitIdentityEmail = "coding-agent@localhost";

// Exactly 32 / 40 lower-case hexadecimal characters.
bool candidateID(std::string_view id);
bool commitID(std::string_view id);

// A well-formed relative workspace path: "/" separators, no leading "/", no empty, ".",
// ".." or ".git" (any case) segment, none of backslash, colon, NUL, CR, LF.
bool workspacePath(std::string_view path);

// path is well formed and a rule names it exactly, or a rule ending in "/" is a prefix
// of it. Rules compare byte for byte; an empty list allows nothing.
bool pathAllowed(std::string_view path, const std::vector<std::string>& rules);

// root joined with the segments of rel, each inspected without following links: a link
// fails with "coding_symlink_rejected", a missing entry ends the checks. Callers check
// rel with pathAllowed first.
[[nodiscard]] base::Result<std::string> safeFile(const std::string& root, std::string_view rel);

// Two-space indented JSON (no final line feed) written to target + ".tmp" (0600) and
// moved over target atomically.
[[nodiscard]] base::Status writeJSONBytes(const std::string& target, std::string_view indented);
template <class T>
[[nodiscard]] base::Status writeJSON(const std::string& target, const T& value) {
  auto bytes = base::json::EncodeIndented(value);
  if (!bytes) return base::Fail(bytes.error());
  return writeJSONBytes(target, *bytes);
}

// The process environment for git: the base set and the network settings of
// base::AllowedEnvironment (no GIT_* entry, no secret), then the fixed git settings, then
// the trust store of the network settings under git's own names (GIT_SSL_CAINFO from
// CURL_CA_BUNDLE or else SSL_CERT_FILE, GIT_SSL_CAPATH from SSL_CERT_DIR) when set.
std::vector<std::string> gitEnvironment(const std::vector<std::string>& process_env);

// The git argument vector: the hardening options, "-C dir", then args.
std::vector<std::string> gitArguments(const std::string& dir, const std::vector<std::string>& args);

// Filter drivers that `git config -z --list` output defines with a clean, smudge or
// process command, in order of first mention.
std::vector<std::string> gitConfiguredFilters(std::string_view listing);
// "-c" settings that empty every command of these drivers (and make none required), to
// put in front of a git subcommand run in their repository.
std::vector<std::string> gitFilterOverrides(const std::vector<std::string>& drivers);

}  // namespace veskcore::codingagent
