// The evidence journal of one agent turn: numbered event files in the candidate's
// "observation" directory, each written once and whole.
//   EvidenceStore store(dir + "/observation", clock);
//   if (auto st = store.capture(clone, scope, "before_turn"); !st) return st;
//   auto st = store.append("observation_finished", data);
//   auto event = readEvidence(dir + "/observation", 1);   // ENOENT when not written yet
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json/value.h"

namespace veskcore::codingagent {

inline constexpr std::string_view kErrObservationFileMode = "coding_observation_file_mode_unsupported";
inline constexpr std::string_view kErrObservationScopeLimit = "coding_observation_scope_limit";
inline constexpr std::string_view kErrObservationContent = "coding_observation_content_unsupported";
inline constexpr std::string_view kErrObservationSequence = "coding_observation_sequence_invalid";

inline constexpr std::string_view kEventSnapshot = "workspace_snapshot";
inline constexpr std::string_view kEventCodex = "codex_event";
inline constexpr std::string_view kEventFinished = "observation_finished";

// Limits of one workspace snapshot.
inline constexpr std::size_t kSnapshotMaxFileBytes = 64000;
inline constexpr std::size_t kSnapshotMaxFiles = 256;
inline constexpr std::size_t kSnapshotMaxTotalBytes = 16777216;

class EvidenceStore {
 public:
  // dir exists and is empty; clock outlives the store.
  EvidenceStore(std::string dir, const base::Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

  // Writes the next event; a failed write leaves the number for the next append.
  [[nodiscard]] base::Status append(std::string_view kind, base::json::Value data);
  // A "workspace_snapshot" of the files under repo that the rules allow.
  [[nodiscard]] base::Status capture(const std::string& repo, const std::vector<std::string>& rules,
                                     std::string_view reason);

  int64_t sequence() const;

 private:
  mutable std::mutex mu_;
  std::string dir_;
  const base::Clock& clock_;
  int64_t sequence_ = 0;
};

// "%012d.json" of the number.
std::string evidenceFileName(int64_t sequence);

// The event object of that number; a missing file fails with the system's ENOENT error.
[[nodiscard]] base::Result<base::json::Object> readEvidence(const std::string& dir, int64_t sequence);

}  // namespace veskcore::codingagent
