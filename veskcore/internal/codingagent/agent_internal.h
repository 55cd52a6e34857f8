// Pieces shared by the coding agent's handlers: result records, argument reading, the
// record store of one analysis or artifact and the receipt scan over a store directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/protocol/skill/dispatch.h"

namespace veskcore::codingagent::internal {

inline constexpr std::string_view kUsageMissing = "provider_did_not_return_usage";
inline constexpr std::string_view kErrProductInputInvalid = "coding_product_input_invalid";
inline constexpr std::string_view kErrArtifactReceiptWriteFailed = "coding_artifact_receipt_write_failed";
inline constexpr std::string_view kErrArtifactInvalidJSON = "coding_artifact_invalid_json";
inline constexpr std::string_view kErrAnalysisReceiptWriteFailed = "coding_analysis_receipt_write_failed";
inline constexpr std::string_view kErrAnalysisInvalidJSON = "coding_analysis_invalid_json";
inline constexpr std::string_view kErrAnalysisEvidenceNotRead = "coding_analysis_evidence_not_read";

inline constexpr std::string_view kErrAuthorizationRequired = "coding_authorization_required";
inline constexpr std::string_view kErrObservationInputInvalid = "coding_observation_input_invalid";
inline constexpr std::string_view kErrProjectNotConfigured = "coding_project_not_configured";
inline constexpr std::string_view kErrObservationUnreadable = "coding_observation_unreadable";
inline constexpr std::string_view kErrObservationNotFound = "coding_observation_execution_not_found";

// The names of the candidate directories of the state root (candidate-id names, links
// not followed), in name order; "coding_state_unavailable" when it cannot be listed.
[[nodiscard]] base::Result<std::vector<std::string>> candidateDirs(const std::string& root);

// A failure the agent produces itself: the code as both error code and message.
skill::Result fail(std::string_view code, std::optional<base::json::Object> result = std::nullopt);
skill::Result succeed(base::json::Object result);

// A string argument trimmed; any other JSON type (or none) reads as "".
std::string argText(const base::json::Object& args, std::string_view key);

// {"usage_status": "provider_did_not_return_usage"}.
base::json::Object missingUsage();
// The trimmed text member of an object, "" when absent or not a string.
std::string memberText(const base::json::Object& o, std::string_view key);

// The codes of one store directory ("analyses" or "artifacts-v2").
struct StoreCodes {
  std::string_view unavailable, unreadable, replay;
};
inline constexpr StoreCodes kAnalysisStore{"coding_analysis_store_unavailable",
                                           "coding_analysis_receipt_unreadable",
                                           "coding_analysis_replay_requires_recovery"};
inline constexpr StoreCodes kArtifactStore{"coding_artifact_store_unavailable",
                                           "coding_artifact_receipt_unreadable",
                                           "coding_artifact_replay_requires_recovery"};

// The answer the store already holds for this owner and dispatch: a replay of a completed
// identical request, or the recovery failure; nullopt when the handler makes a new record.
std::optional<skill::Result> receiptScan(const std::string& store_dir, const Identity& who,
                                         const base::json::Object& request, const StoreCodes& codes);

// Checked source arguments of analysis and specification ("coding_product_input_invalid").
struct SourceArgs {
  std::string kind, locator, description;
};
[[nodiscard]] base::Result<SourceArgs> sourceArgs(const base::json::Object& args);

// Identifier of a new analysis, artifact or candidate: 32 lower-case hex digits.
[[nodiscard]] base::Result<std::string> newID();

// The record of one analysis or artifact directory, written at each state change.
class RecordFile {
 public:
  RecordFile(std::string dir, const Identity& who, base::json::Object request);
  const std::string& dir() const { return dir_; }
  AnalysisRecord& record() { return record_; }
  [[nodiscard]] base::Status Write(std::string_view state,
                                   std::optional<base::json::Object> result = std::nullopt);

 private:
  std::string dir_;
  AnalysisRecord record_;
};

// Fixed texts handed to the model (instructions.cpp).
extern const std::string_view kAnalysisInstructions;
extern const std::string_view kArtifactOpening;
extern const std::string_view kSpecificationInstructions;
extern const std::string_view kPlanInstructions;
extern const std::string_view kTaskPlanInstructions;
extern const std::string_view kConsistencyInstructions;
extern const std::string_view kSourceReviewRules;
extern const std::string_view kAgentInstructions;

// Items of the wrong JSON type inside the named lists, which the schema check leaves alone.
bool analysisItemsWellTyped(const base::json::Object& analysis);
bool specificationItemsWellTyped(const base::json::Object& content);

// Reads the files under root that the rules allow, within the size limits.
[[nodiscard]] base::Result<std::map<std::string, std::string>> readAnalysisSource(
    const std::string& root, const std::vector<std::string>& rules);

// The model's final text as a JSON object (at most 256000 bytes), or nullopt.
std::optional<base::json::Object> modelObject(std::string_view text);

// One Codex turn: connect, initialise, start a thread with the instructions, run the
// prompt under the output schema; turn_failed_code for a turn that did not complete.
ModelOutcome codexTurn(const base::Context& ctx, const Config& config, const std::string& workspace,
                       const std::string& prompt, const std::string& model, std::string instructions,
                       const std::string& output_schema, std::string_view turn_failed_code);

}  // namespace veskcore::codingagent::internal
