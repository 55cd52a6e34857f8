// The consistency report over a coding job's three planning artifacts: strict decoding,
// the check that every finding points at items that exist, and the traceability table
// from each planned verification to the tasks, requirements and stories behind it.
//   auto report = application::DecodeCodingConsistency(raw);            // after the schema check
//   auto consistent = application::ValidateCodingConsistency(*report, spec, plan, tasks);
//   auto rows = application::BuildCodingTraceability(spec, plan, tasks);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace application {

inline constexpr std::string_view kCodingConsistencyContentInvalid = "coding_consistency_content_invalid";
inline constexpr std::string_view kCodingConsistencyFindingIDInvalid =
    "coding_consistency_finding_id_invalid";
inline constexpr std::string_view kCodingConsistencyEvidenceRequired = "coding_consistency_evidence_required";
inline constexpr std::string_view kCodingConsistencyReferenceInvalid = "coding_consistency_reference_invalid";
// Longest report text accepted, in bytes.
inline constexpr size_t kCodingConsistencyMaxBytes = 256000;

// One row of the traceability table; the lists are never null.
struct CodingTraceRow {
  std::string acceptance_id;
  std::string method;
  std::vector<std::string> task_ids;         // in task-list order
  std::vector<std::string> requirement_ids;  // sorted, without repeats
  std::vector<std::string> story_ids;        // sorted, without repeats
  bool operator==(const CodingTraceRow&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = CodingTraceRow;
    return j::Fields(j::Field("acceptance_id", &R::acceptance_id), j::Field("method", &R::method),
                     j::Field("task_ids", &R::task_ids), j::Field("requirement_ids", &R::requirement_ids),
                     j::Field("story_ids", &R::story_ids));
  }
};
BASE_JSON_RECORD_CODEC(CodingTraceRow);

// Decodes a report strictly (at most 256000 bytes, no unknown member at any level, one
// JSON value, every field within its limits) and returns it as a generic object. Every
// refusal is kCodingConsistencyContentInvalid.
[[nodiscard]] base::Result<base::json::Object> DecodeCodingConsistency(std::string_view raw);

// Checks the report's findings against the stored artifacts, after the task plan's own
// link check (whose code passes up). True when the report has no finding and no
// unresolved question; a report with findings is valid but not consistent.
[[nodiscard]] base::Result<bool> ValidateCodingConsistency(const base::json::Object& report,
                                                           const base::json::Object& spec,
                                                           const base::json::Object& plan,
                                                           const base::json::Object& tasks);

// One row per verification-plan entry, in its order; fails with the link check's code
// when the task plan does not pass it.
[[nodiscard]] base::Result<std::vector<CodingTraceRow>> BuildCodingTraceability(
    const base::json::Object& spec, const base::json::Object& plan, const base::json::Object& tasks);

}  // namespace application
