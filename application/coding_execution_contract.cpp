/*
 * Builds the contracts of the three coding execution tools on demand. CodingExecutionContract
 * picks a builder by exact name; each builder assembles property trees from the small schema
 * helpers and has Schema close and serialise them. Nothing is cached or shared, so each caller
 * gets its own copy.
 */
#include "application/coding_execution_contract.h"

#include "application/coding_schema.h"
#include "base/json/writer.h"

namespace application {
namespace {

namespace j = base::json;

// For values that must not be empty: the schema asks for 1 to 8000 characters. String below also
// admits "", which suits results that may have nothing to report yet.
j::Value Text() { return CodingTextSchema(); }
j::Value String() { return j::Object{{"type", "string"}}; }
j::Value Boolean() { return j::Object{{"type", "boolean"}}; }
j::Value Counter() { return j::Object{{"type", "integer"}, {"minimum", 0}}; }

// Closed and serialised; these trees hold only strings, integers and booleans.
std::string Schema(j::Object properties) {
  return j::Write(j::Value(codingObject(std::move(properties)))).value_or(std::string());
}

// The two properties that name an operation, shared by inspect and interrupt.
j::Object OperationRef() { return j::Object{{"project_id", Text()}, {"execution_dispatch_id", Text()}}; }

// The schema itself demands approval: approved must be the constant true, so false fails
// validation. The commit must be exactly 40 lower-case hex digits, and 1 to 20 paths are allowed.
CodingExecutionToolContract Start() {
  return {std::string(kCodingExecutionStart),
          "1",
          "Start exactly one authorized candidate operation and return before coding completes.",
          "candidate_execution",
          "Same dispatch and identical arguments reuse the recorded operation; never restart it.",
          Schema({{"project_id", Text()},
                  {"goal", Text()},
                  {"expected_commit", j::Object{{"type", "string"}, {"pattern", "^[0-9a-f]{40}$"}}},
                  {"allowed_paths",
                   j::Object{{"type", "array"}, {"minItems", 1}, {"maxItems", 20}, {"items", Text()}}},
                  {"model", Text()},
                  {"approved", j::Object{{"type", "boolean"}, {"const", true}}},
                  {"authorization_interaction_id", Text()}}),
          Schema({{"project_id", Text()}, {"execution_dispatch_id", Text()}, {"execution_status", Text()}})};
}

CodingExecutionToolContract Inspect() {
  j::Object input = OperationRef();
  input.Set("after_sequence", Counter());
  // The maximum of 30000 milliseconds is the "30 seconds" of the responsibility text below; change
  // both together.
  input.Set("wait_ms", j::Object{{"type", "integer"}, {"minimum", 0}, {"maximum", 30000}});
  // In the output, files maps arbitrary names to string contents, which additionalProperties
  // expresses, and read_scope has no upper count. candidate_id must not be empty, while
  // candidate_commit, remote_status and error_code may be.
  return {std::string(kCodingExecutionInspect),
          "1",
          "Wait at most 30 seconds for a newer immutable snapshot or operation settlement, then return "
          "evidence and "
          "status.",
          "read_only",
          "Repeatable; after_sequence is a local journal cursor, not a provider replay cursor.",
          Schema(std::move(input)),
          Schema({{"execution_status", Text()},
                  {"snapshot_sequence", Counter()},
                  {"files", j::Object{{"type", "object"}, {"additionalProperties", String()}}},
                  {"read_scope", j::Object{{"type", "array"}, {"items", Text()}}},
                  {"stop_requested", Boolean()},
                  {"interrupt_acknowledged", Boolean()},
                  {"remote_status", String()},
                  {"error_code", String()},
                  {"candidate_id", Text()},
                  {"candidate_commit", String()}})};
}

// Takes only the two identifying properties. The schema is closed, so a cursor such as
// after_sequence, valid for inspect, is refused here.
CodingExecutionToolContract Interrupt() {
  return {std::string(kCodingExecutionInterrupt),
          "1",
          "Close this operation's host write gate and request interruption on its original Codex connection; "
          "never "
          "claim remote termination from acknowledgement.",
          "stop_execution",
          "Idempotent stop intent; no restart and no automatic resume.",
          Schema(OperationRef()),
          Schema({{"stop_requested", Boolean()},
                  {"interrupt_acknowledged", Boolean()},
                  {"remote_status", String()}})};
}

}  // namespace

// No trimming or case folding takes place: "coding_execution_start " with a trailing blank gives
// nullopt.
std::optional<CodingExecutionToolContract> CodingExecutionContract(std::string_view tool_name) {
  if (tool_name == kCodingExecutionStart) return Start();
  if (tool_name == kCodingExecutionInspect) return Inspect();
  if (tool_name == kCodingExecutionInterrupt) return Interrupt();
  return std::nullopt;
}

}  // namespace application
