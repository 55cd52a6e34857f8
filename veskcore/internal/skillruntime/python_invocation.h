// The adapter side of the runner contract: per-invocation directories, the artifact
// origins manifest, the one-line JSON request on standard input, the last JSON object
// of standard output as the response, and how a run's outcome maps to a skill result.
//   auto obj = parseLastJSONObject("noise {\"x\":1}\n{\"status\":\"success\"}\n");  // the last
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"
#include "veskcore/internal/skillruntime/cache_records.h"
#include "veskcore/internal/skillruntime/child_process.h"
#include "veskcore/internal/skillruntime/runtime.h"

namespace veskcore::skillruntime {

inline constexpr std::string_view kRunnerScriptName = "vesk_runner.py";
inline constexpr std::string_view kArtifactOriginsSchema = "veskcore.skill_artifact_origins.v1";
inline constexpr std::string_view kArtifactOriginInvalid = "skill_artifact_origin_invalid";
inline constexpr std::string_view kArtifactOriginReferenceInvalid = "skill_artifact_origin_reference_invalid";
inline constexpr std::string_view kArtifactOriginsManifestWriteFailed =
    "skill_artifact_origins_manifest_write_failed";

// Stream caps: a chatty skill cannot exhaust memory. The tail of standard output holds
// the response line; the tail of standard error holds the exception.
inline constexpr std::size_t kSkillStdoutCap = 16u << 20;
inline constexpr std::size_t kSkillStderrCap = 1u << 20;

// The dispatch's invocation_id; else the first non-blank of dispatch_id and task_id.
std::string invocationID(const skill::Dispatch& dispatch);

struct InvocationDirectories {
  std::filesystem::path workspace, temp;
};
// workspace/SKILL/INVOCATION and tmp/SKILL/INVOCATION under the runtime directory, made
// absolute; INVOCATION is safeFileName of the id. Creates nothing. A skill name that
// safeFileName would change, or a "."/".." segment, is refused.
[[nodiscard]] base::Result<InvocationDirectories> invocationDirectories(
    const std::filesystem::path& runtime_dir, std::string_view skill_name, std::string_view invocation_id);

// No origins: empty path. Otherwise the manifest file's path in temp_dir.
[[nodiscard]] base::Result<std::string> writeArtifactOriginsManifest(const std::filesystem::path& temp_dir,
                                                                     std::string_view invocation_id,
                                                                     const ArtifactOrigins& origins);

// Checkpoint directories of one invocation, when a checkpoint was prepared.
struct checkpointDirectories {
  std::string current, source;
  bool reexecution = false;
};

// The request line (compact JSON with sorted keys, then "\n").
std::string runnerRequestLine(const skill::Dispatch& dispatch, const catalogSkill& skill,
                              const InvocationDirectories& dirs, std::string_view invocation_id,
                              std::string_view manifest_path,
                              const std::optional<checkpointDirectories>& checkpoint);

// The last JSON object that runs to the end of text (white space after it allowed).
std::optional<base::json::Object> parseLastJSONObject(std::string_view text);

// The skill result of a finished (or unstartable) run.
skill::Result mapRunnerOutcome(const ChildOutcome& run);

}  // namespace veskcore::skillruntime
