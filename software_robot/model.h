// The software robot's record model: definitions (states recognised from weighted
// anchors, elements with ranked locators, transitions checked by postconditions,
// operations), the records of a run, of evidence and compilation, of authoring and of
// cloud synchronisation, each with its JSON form, and the content hash that seals a
// definition.
//   auto def = software_robot::DecodeDefinition(text);
//   auto hash = software_robot::DefinitionContentHash(*def);   // "sha256:<64 hex>"
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/timestamp.h"

namespace software_robot {

// --- fixed identifiers ---

inline constexpr std::string_view kDefinitionSchema = "tessiva.software_robot_definition.v1";
// The schema member of a record starts as an empty string, not as one of these values, so code
// that builds a record has to set it. The constants are views and need an explicit conversion, as
// in .schema = std::string(kCompilerProposalSchema).
inline constexpr std::string_view kExecutionTraceSchema = "tessiva.software_robot_execution_trace.v1";
inline constexpr std::string_view kEvidenceBundleSchema = "tessiva.software_robot_evidence_bundle.v1";
inline constexpr std::string_view kCompilerRequestSchema = "tessiva.software_robot_compiler_request.v1";
inline constexpr std::string_view kCompilerProposalSchema = "tessiva.software_robot_compiler_proposal.v1";
inline constexpr std::string_view kAuthoringRequestSchema = "tessiva.software_robot_authoring_request.v1";
inline constexpr std::string_view kAuthoringResultSchema = "tessiva.software_robot_authoring_result.v1";
inline constexpr std::string_view kSyncEnvelopeSchema = "tessiva.software_robot_definition_sync_envelope.v1";
inline constexpr std::string_view kCatalogRequestSchema =
    "tessiva.software_robot_definition_catalog_request.v1";
inline constexpr std::string_view kCatalogSchema = "tessiva.software_robot_definition_catalog.v1";
inline constexpr std::string_view kPullRequestSchema = "tessiva.software_robot_definition_pull_request.v1";
// This identifier and the store's begin with a different prefix from the ones above, so a schema
// string cannot be put together from one shared prefix and a record name.
inline constexpr std::string_view kInstallReceiptSchema =
    "veskcore.software_robot_definition_install_receipt.v1";
inline constexpr std::string_view kStoreSchema = "veskcore.software_robot_definition_store.v1";

inline constexpr std::string_view kApplicationID = "lunari_software_robot";
inline constexpr std::string_view kWorkflowID = "lunari_robot_run";

inline constexpr std::string_view kPlatformWindows = "windows";
inline constexpr std::string_view kPlatformWeb = "web";
inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kLocatorAbsoluteCoordinate = "absolute_coordinate";

// Decoding a record from outside JSON failed (syntax, kinds, depth); the reader's or
// decoder's error is the cause.
inline constexpr std::string_view kDecodeFailed = "software_robot_decode_failed";
// Deepest nesting accepted in records read from outside; the writer recurses through
// free-form objects, so this bounds its stack too.
inline constexpr size_t kMaxJsonDepth = 512;

// A flag map: element ids or action names mapped to booleans.
using FlagMap = std::map<std::string, bool>;

// Lists and objects that are always written tell "never set" (null) from "present but
// empty" ([] / {}) through std::optional: the content hash is taken over that form.

// The items of a list that may never have been set; none when it was not.
template <class T>
const std::vector<T>& ItemsOf(const std::optional<std::vector<T>>& list) {
  // One empty vector per item type lives for the whole program, so the reference returned for a
  // null list stays valid. For a set list the reference points into the argument: keep the
  // optional alive while using it, and do not pass a temporary whose items are read in a later
  // statement. Both arms of the conditional are const lvalues of the same type, so no copy is
  // made.
  static const std::vector<T> kNone;
  return list ? *list : kNone;
}

// --- robot definition ---

struct ApplicationBinding {
  // The initialiser on each member keeps the struct an aggregate while leaving no number
  // indeterminate in a record declared without braces. Code can then name just the members it
  // sets, as in ActionResult{.status = "succeeded"}.
  std::string platform{}, managed_app_ref{};
  std::vector<std::string> process_names{}, origins{};
  std::string supported_version_range{};
  // The table pairs each JSON key with a pointer to its member, so one list describes the record
  // for both reading and writing. Inside a definition these keys are part of the hashed text:
  // renaming one, or adding one that is written even when empty, changes the hash of definitions
  // sealed earlier. A new key marked kOmitEmpty leaves definitions that do not use it as they
  // were.
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ApplicationBinding;
    return json::Fields(
        json::Field("platform", &R::platform), json::Field("managed_app_ref", &R::managed_app_ref),
        json::Field("process_names", &R::process_names, json::kOmitEmpty),
        json::Field("origins", &R::origins, json::kOmitEmpty),
        json::Field("supported_version_range", &R::supported_version_range, json::kOmitEmpty));
  }
};
// Records stand bottom-up in this header: a nested record and its codec line come before the first
// record that holds it. Keep that order for a new one, because a member held by value needs its
// complete type.
BASE_JSON_RECORD_CODEC(ApplicationBinding);

struct WeightedAnchor {
  std::string element_ref{};
  // A real number here enters the hashed text. A NaN or infinity set by code cannot be written as
  // JSON, so the definition that holds it gets an error instead of a hash.
  double weight = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = WeightedAnchor;
    return json::Fields(json::Field("element_ref", &R::element_ref), json::Field("weight", &R::weight));
  }
};
BASE_JSON_RECORD_CODEC(WeightedAnchor);

struct Recognition {
  // Written even when unset, so null and [] are different texts and give different hashes. Code
  // that copies a definition must keep the difference; replacing a null list with an empty one
  // would break an existing seal.
  std::optional<std::vector<WeightedAnchor>> required_anchors{};
  // Left out when empty, unlike the required list: a definition with "optional_anchors": [] and
  // one without the key decode to the same record and therefore have the same hash.
  std::vector<WeightedAnchor> optional_anchors{};
  double minimum_score = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = Recognition;
    return json::Fields(json::Field("required_anchors", &R::required_anchors),
                        json::Field("optional_anchors", &R::optional_anchors, json::kOmitEmpty),
                        json::Field("minimum_score", &R::minimum_score));
  }
};
BASE_JSON_RECORD_CODEC(Recognition);

struct State {
  std::string state_id{}, name{};
  // Held by value and written without kOmitEmpty, so a state that was given no recognition still
  // writes the object, with null for its required anchors and 0 for its minimum score.
  Recognition recognition{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = State;
    return json::Fields(json::Field("state_id", &R::state_id), json::Field("name", &R::name),
                        json::Field("recognition", &R::recognition));
  }
};
BASE_JSON_RECORD_CODEC(State);

struct Locator {
  // The id can be carried over to ResolvedElement::locator_id, which is how a result tells which
  // of an element's locators was used.
  std::string locator_id{}, type{};
  int64_t priority = 0;
  double confidence = 0;
  // Free-form content, hashed together with the rest of the definition. When it comes from text
  // its nesting is bounded by kMaxJsonDepth; an object built in code passes no such check before
  // the writer recurses through it.
  base::json::Object properties{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = Locator;
    return json::Fields(json::Field("locator_id", &R::locator_id), json::Field("type", &R::type),
                        json::Field("priority", &R::priority), json::Field("confidence", &R::confidence),
                        json::Field("properties", &R::properties, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(Locator);

struct Element {
  std::string element_id{}, name{}, semantic_role{};
  // Both lists of an element are nullable and written in either case, so an element with no state
  // references set differs in its hash from one with an empty list.
  std::optional<std::vector<std::string>> state_refs{};
  std::optional<std::vector<Locator>> locators{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = Element;
    return json::Fields(json::Field("element_id", &R::element_id), json::Field("name", &R::name),
                        json::Field("semantic_role", &R::semantic_role, json::kOmitEmpty),
                        json::Field("state_refs", &R::state_refs), json::Field("locators", &R::locators));
  }
};
BASE_JSON_RECORD_CODEC(Element);

struct RuntimeAction {
  std::string type{}, target_element_ref{};
  // Unlike the arguments of a recorded event, these belong to the definition itself: they are
  // written with it, and changing one changes the content hash.
  base::json::Object arguments{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = RuntimeAction;
    return json::Fields(json::Field("type", &R::type),
                        json::Field("target_element_ref", &R::target_element_ref, json::kOmitEmpty),
                        json::Field("arguments", &R::arguments, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(RuntimeAction);

struct ValidationRule {
  // The two references are independent strings and either can be left empty, in which case its key
  // is not written. The type does not tie the kind of rule to the reference it uses, so decoding
  // alone does not reject a rule that sets neither or both.
  std::string type{}, element_ref{}, state_ref{};
  // Absent and JSON null both leave the member out; false and 0 are written.
  std::optional<base::json::Value> value{};
  // A missing key leaves the member at 0, so a reader cannot tell an absent timeout from a written
  // 0.
  int64_t timeout_ms = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ValidationRule;
    return json::Fields(json::Field("type", &R::type),
                        json::Field("element_ref", &R::element_ref, json::kOmitEmpty),
                        json::Field("state_ref", &R::state_ref, json::kOmitEmpty),
                        json::Field("value", &R::value, json::kOmitEmpty),
                        json::Field("timeout_ms", &R::timeout_ms, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(ValidationRule);

struct Risk {
  // The action is matched by name with what the user allowed for a run, held in
  // ExecutionPolicy::authorized_actions. It is optional in the JSON, whereas the level is written
  // even when empty.
  std::string level{}, confirmation_action{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = Risk;
    return json::Fields(json::Field("level", &R::level),
                        json::Field("confirmation_action", &R::confirmation_action, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(Risk);

struct Transition {
  // Records refer to each other by id and not by pointer, so a definition can be copied, moved or
  // re-read without repairing links. In return, decoding accepts an id that names nothing; finding
  // that out takes a separate lookup.
  std::string transition_id{}, from_state{}, to_state{};
  RuntimeAction action{};
  // Null and [] remain distinct here too, so a transition whose postconditions were never set can
  // be told from one that was given an empty list.
  std::optional<std::vector<ValidationRule>> postconditions{};
  std::string recovery_policy_ref{};
  Risk risk{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = Transition;
    return json::Fields(json::Field("transition_id", &R::transition_id),
                        json::Field("from_state", &R::from_state), json::Field("to_state", &R::to_state),
                        json::Field("action", &R::action), json::Field("postconditions", &R::postconditions),
                        json::Field("recovery_policy_ref", &R::recovery_policy_ref, json::kOmitEmpty),
                        json::Field("risk", &R::risk));
  }
};
BASE_JSON_RECORD_CODEC(Transition);

struct Step {
  // A step is an object with one key and not a bare string: the list reads
  // [{"transition_ref":"a"}], not ["a"]. Flattening it would change the text that is hashed and
  // would no longer read existing definitions.
  std::string transition_ref{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    return json::Fields(json::Field("transition_ref", &Step::transition_ref));
  }
};
BASE_JSON_RECORD_CODEC(Step);

struct Operation {
  std::string operation_id{}, name{};
  std::optional<std::vector<std::string>> entry_states{};
  // The order of the vector is the order of the operation, and a transition may be named more than
  // once. Sorting or removing duplicates would change both what runs and the hash.
  std::optional<std::vector<Step>> steps{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = Operation;
    return json::Fields(json::Field("operation_id", &R::operation_id), json::Field("name", &R::name),
                        json::Field("entry_states", &R::entry_states), json::Field("steps", &R::steps));
  }
};
BASE_JSON_RECORD_CODEC(Operation);

struct Definition {
  std::string schema{}, robot_id{};
  // The version is part of the hashed text, so raising it gives a new hash even if the states,
  // elements, transitions and operations are unchanged. Set it before sealing.
  int64_t version = 0;
  // The seal cannot cover itself. Left empty, the key is not written, so an unsealed definition
  // already has the text to be hashed. Once the hash is stored here, DefinitionContentHash empties
  // this member in a copy and arrives at the same text, which is why checking a sealed definition
  // gives back the stored value. Dropping kOmitEmpty from this field would change that text and so
  // each hash.
  std::string content_hash{};
  ApplicationBinding application_binding{};
  // The four lists from here on are nullable and are written in either case. A definition with
  // "elements": null and one with "elements": [] behave alike through ItemsOf, yet they have
  // different hashes.
  std::optional<std::vector<State>> states{};
  std::optional<std::vector<Element>> elements{};
  std::optional<std::vector<Transition>> transitions{};
  std::optional<std::vector<Operation>> operations{};
  // Free entries of other subsystems ("user_customized", "start_url", ...); all hashed.
  base::json::Object metadata{};
  // The members not marked kOmitEmpty appear even in a default definition: empty strings for the
  // schema and robot id, 0 for the version, null for the lists. The content hash and the metadata
  // are absent until something is put in them.
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = Definition;
    return json::Fields(
        json::Field("schema", &R::schema), json::Field("robot_id", &R::robot_id),
        json::Field("version", &R::version), json::Field("content_hash", &R::content_hash, json::kOmitEmpty),
        json::Field("application_binding", &R::application_binding), json::Field("states", &R::states),
        json::Field("elements", &R::elements), json::Field("transitions", &R::transitions),
        json::Field("operations", &R::operations), json::Field("metadata", &R::metadata, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(Definition);

// --- validation results ---

struct ValidationIssue {
  // Issues from ValidateDefinition are expected to carry a code that starts with "software_robot_"
  // and a path that is not empty; the fuzz target stops on one that breaks either rule. Keep both
  // when adding an issue.
  std::string code{}, path{};
  // Compares code and path as exact strings, which also lets whole issue lists be compared with
  // ==, order included.
  bool operator==(const ValidationIssue&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ValidationIssue;
    return json::Fields(json::Field("code", &R::code), json::Field("path", &R::path));
  }
};
BASE_JSON_RECORD_CODEC(ValidationIssue);

// No JSON form of its own: callers write the issues under a key of theirs.
struct DefinitionValidation {
  // The default is false with no issues, which is not a state that a finished validation may
  // return: valid has to equal issues.empty(). Code that fills this record sets the flag after the
  // last issue has been added.
  bool valid = false;
  std::vector<ValidationIssue> issues{};
};

// The stable error codes of the interpreter, as carried in traces and errors.
using StableErrorCode = std::string;

// --- run records ---

struct Observation {
  // Written even at 0, so an adapter that does not number its observations still produces the key.
  int64_t sequence = 0;
  // Visible element ids map to true; missing or false counts as absent.
  std::optional<FlagMap> present_elements{};
  base::json::Object metadata{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = Observation;
    return json::Fields(json::Field("sequence", &R::sequence),
                        json::Field("present_elements", &R::present_elements),
                        json::Field("metadata", &R::metadata, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(Observation);

struct ResolvedElement {
  // An adapter may fill in just part of this: one that returns only a locator id leaves the
  // element id empty and the confidence at 0, and those defaults are then what the JSON shows. A
  // confidence of 0 can therefore mean that none was given.
  std::string element_id{}, locator_id{};
  double confidence = 0;
  // The adapter's own handle of the element, handed back to its Execute.
  base::json::Object metadata{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ResolvedElement;
    return json::Fields(json::Field("element_id", &R::element_id), json::Field("locator_id", &R::locator_id),
                        json::Field("confidence", &R::confidence),
                        json::Field("metadata", &R::metadata, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(ResolvedElement);

struct ActionResult {
  // A free string rather than an enumeration, so decoding accepts any text. The empty default is
  // not a success; an adapter has to say "succeeded" itself.
  std::string status{};
  base::json::Object metadata{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ActionResult;
    return json::Fields(json::Field("status", &R::status),
                        json::Field("metadata", &R::metadata, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(ActionResult);

struct ValidationResult {
  // Starts as false, so a result that nobody filled in reads as a failed check and not as a passed
  // one.
  bool success = false;
  base::json::Object details{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ValidationResult;
    return json::Fields(json::Field("success", &R::success),
                        json::Field("details", &R::details, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(ValidationResult);

struct StateMatch {
  std::string state_id{};
  double confidence = 0;
  // Both lists are left out when empty. In the JSON a missing "missing_anchors" key thus covers
  // both a match that lacked nothing and a record in which the list was not filled.
  std::vector<std::string> matched_anchors{}, missing_anchors{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = StateMatch;
    return json::Fields(json::Field("state_id", &R::state_id), json::Field("confidence", &R::confidence),
                        json::Field("matched_anchors", &R::matched_anchors, json::kOmitEmpty),
                        json::Field("missing_anchors", &R::missing_anchors, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(StateMatch);

struct StepTrace {
  int64_t sequence = 0;
  std::string transition_id{};
  // Held by value and written in each step, so a step that ended before a state was recognised
  // still shows the object, with an empty id and confidence 0.
  StateMatch state_before{};
  std::vector<std::string> locator_attempts{};
  // Here the optional is combined with kOmitEmpty: an unset value leaves the key out, where the
  // nullable lists write null. A trace without this key comes from a step that recorded no
  // resolved element; the same holds for the action result below.
  std::optional<ResolvedElement> resolved_element{};
  std::optional<ActionResult> action_result{};
  std::vector<ValidationResult> validation_results{};
  // The status is written for each step, while the error code appears only when it is not empty. A
  // reader should take the status as the outcome and the code as its detail.
  std::string status{}, error_code{};
  base::Timestamp started_at{}, finished_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = StepTrace;
    return json::Fields(
        json::Field("sequence", &R::sequence), json::Field("transition_id", &R::transition_id),
        json::Field("state_before", &R::state_before),
        json::Field("locator_attempts", &R::locator_attempts, json::kOmitEmpty),
        json::Field("resolved_element", &R::resolved_element, json::kOmitEmpty),
        json::Field("action_result", &R::action_result, json::kOmitEmpty),
        json::Field("validation_results", &R::validation_results, json::kOmitEmpty),
        json::Field("status", &R::status), json::Field("error_code", &R::error_code, json::kOmitEmpty),
        json::Field("started_at", &R::started_at), json::Field("finished_at", &R::finished_at));
  }
};
BASE_JSON_RECORD_CODEC(StepTrace);

struct ExecutionTrace {
  std::string schema{}, robot_id{};
  // A trace names its definition by robot id and version and has no member for the content hash.
  // Two definitions that share both values cannot be told apart from the trace alone.
  int64_t version = 0;
  std::string operation_id{}, status{};
  // Null until the first step is performed.
  std::optional<std::vector<StepTrace>> steps{};
  // When a run ends with an error, this holds the same code as the error that is returned, and the
  // status is then not kStatusSucceeded. A change in how runs end must set both together, since
  // the fuzz target compares them.
  std::string error_code{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ExecutionTrace;
    return json::Fields(json::Field("schema", &R::schema), json::Field("robot_id", &R::robot_id),
                        json::Field("version", &R::version), json::Field("operation_id", &R::operation_id),
                        json::Field("status", &R::status), json::Field("steps", &R::steps),
                        json::Field("error_code", &R::error_code, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(ExecutionTrace);

// A policy given as {} is the strict one: the minimum confidence 0 stands for 0.85, and no
// confirmation action is authorised.
struct ExecutionPolicy {
  // 0 or less means the default, 0.85.
  double minimum_state_confidence = 0;
  // Confirmation actions the user authorised for this run.
  FlagMap authorized_actions{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ExecutionPolicy;
    return json::Fields(json::Field("minimum_state_confidence", &R::minimum_state_confidence),
                        json::Field("authorized_actions", &R::authorized_actions, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(ExecutionPolicy);

// --- evidence records ---

struct ExecutedToolReceipt {
  std::string receipt_ref{};
  int64_t sequence = 0;
  std::string tool{}, action_type{};
  base::json::Object target_hint{};
  // The parameter is recorded by name, and the receipt has no arguments member as RecordedEvent
  // does, so a value has no field of its own here. Both state hashes are written even when empty;
  // the name and the screenshot reference are left out.
  std::string parameter_name{}, before_state_hash{}, after_state_hash{}, screenshot_ref{};
  // Written also when false, so a receipt states outright that there was no side effect instead of
  // leaving it to a missing key.
  bool side_effect = false;
  // An empty authorization is not written. A receipt with "side_effect": true and no
  // "authorization_ref" key is one where no reference was recorded.
  std::string authorization_ref{}, status{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ExecutedToolReceipt;
    return json::Fields(json::Field("receipt_ref", &R::receipt_ref), json::Field("sequence", &R::sequence),
                        json::Field("tool", &R::tool), json::Field("action_type", &R::action_type),
                        json::Field("target_hint", &R::target_hint, json::kOmitEmpty),
                        json::Field("parameter_name", &R::parameter_name, json::kOmitEmpty),
                        json::Field("before_state_hash", &R::before_state_hash),
                        json::Field("after_state_hash", &R::after_state_hash),
                        json::Field("screenshot_ref", &R::screenshot_ref, json::kOmitEmpty),
                        json::Field("side_effect", &R::side_effect),
                        json::Field("authorization_ref", &R::authorization_ref, json::kOmitEmpty),
                        json::Field("status", &R::status));
  }
};
BASE_JSON_RECORD_CODEC(ExecutedToolReceipt);

struct RecordedEvent {
  int64_t sequence = 0;
  std::string type{};
  base::json::Object target_hint{};
  // Entered values and references: never disclosed to a compiler.
  base::json::Object arguments{};
  // The lists keep their order and repetitions as recorded. An empty one is left out, so "nothing
  // observed" and "not recorded" look the same after reading.
  std::vector<std::string> observed_before{}, observed_after{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = RecordedEvent;
    return json::Fields(json::Field("sequence", &R::sequence), json::Field("type", &R::type),
                        json::Field("target_hint", &R::target_hint, json::kOmitEmpty),
                        json::Field("arguments", &R::arguments, json::kOmitEmpty),
                        json::Field("observed_before", &R::observed_before, json::kOmitEmpty),
                        json::Field("observed_after", &R::observed_after, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(RecordedEvent);

struct EvidenceArtifact {
  // This type also serves as CompilerArtifactSummary, so a field added here becomes part of what a
  // compiler request can disclose. Give the summary a type of its own before adding anything that
  // has to stay local.
  std::string artifact_ref{}, kind{}, purpose{}, content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = EvidenceArtifact;
    return json::Fields(json::Field("artifact_ref", &R::artifact_ref), json::Field("kind", &R::kind),
                        json::Field("purpose", &R::purpose), json::Field("content_hash", &R::content_hash));
  }
};
BASE_JSON_RECORD_CODEC(EvidenceArtifact);

struct RedactionRecord {
  std::string field_path{}, rule{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = RedactionRecord;
    return json::Fields(json::Field("field_path", &R::field_path), json::Field("rule", &R::rule));
  }
};
BASE_JSON_RECORD_CODEC(RedactionRecord);

struct EvidenceBundle {
  // The enterprise and user ids belong to the bundle; CompilerRequest has no member for either.
  // The ids it shares with the bundle by name are the application, the workflow run and the
  // managed app.
  std::string schema{}, bundle_id{}, enterprise_id{}, user_id{}, application_id{}, workflow_run_id{},
      managed_app_ref{};
  base::Timestamp captured_at{};
  std::string consent_action_id{};
  // The events are the one nullable list of the bundle. An unset list is written as null, whereas
  // empty artifacts and redactions disappear from the JSON, so for those two absent and [] are the
  // same.
  std::optional<std::vector<RecordedEvent>> events{};
  std::vector<EvidenceArtifact> artifacts{};
  std::vector<RedactionRecord> redactions{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = EvidenceBundle;
    return json::Fields(
        json::Field("schema", &R::schema), json::Field("bundle_id", &R::bundle_id),
        json::Field("enterprise_id", &R::enterprise_id), json::Field("user_id", &R::user_id),
        json::Field("application_id", &R::application_id),
        json::Field("workflow_run_id", &R::workflow_run_id),
        json::Field("managed_app_ref", &R::managed_app_ref), json::Field("captured_at", &R::captured_at),
        json::Field("consent_action_id", &R::consent_action_id), json::Field("events", &R::events),
        json::Field("artifacts", &R::artifacts, json::kOmitEmpty),
        json::Field("redactions", &R::redactions, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(EvidenceBundle);

struct EvidenceDisclosurePolicy {
  std::string cloud_model_policy{};
  // Both limits start at 0, so a policy meant to let something through has to set them. A request
  // made under a policy keeps one summary per event of the bundle: with a limit of 64, a bundle of
  // 65 events must not come back as 64.
  int64_t maximum_events = 0, maximum_artifacts = 0;
  // Null and an empty list are kept apart and both are written, so a stored policy shows whether
  // the kinds were never set or were set to none.
  std::optional<std::vector<std::string>> allowed_artifact_kinds{};
  bool require_redactions = false;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = EvidenceDisclosurePolicy;
    return json::Fields(json::Field("cloud_model_policy", &R::cloud_model_policy),
                        json::Field("maximum_events", &R::maximum_events),
                        json::Field("maximum_artifacts", &R::maximum_artifacts),
                        json::Field("allowed_artifact_kinds", &R::allowed_artifact_kinds),
                        json::Field("require_redactions", &R::require_redactions));
  }
};
BASE_JSON_RECORD_CODEC(EvidenceDisclosurePolicy);

// --- compiler records ---

// A recorded event without its arguments.
struct CompilerEventSummary {
  // The members are repeated here and not inherited from RecordedEvent. A member added to the
  // recorded event therefore stays out of compiler requests until it is added to this record too,
  // and the arguments have no place to be copied to by mistake.
  int64_t sequence = 0;
  std::string type{};
  base::json::Object target_hint{};
  std::vector<std::string> observed_before{}, observed_after{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CompilerEventSummary;
    return json::Fields(json::Field("sequence", &R::sequence), json::Field("type", &R::type),
                        json::Field("target_hint", &R::target_hint, json::kOmitEmpty),
                        json::Field("observed_before", &R::observed_before, json::kOmitEmpty),
                        json::Field("observed_after", &R::observed_after, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(CompilerEventSummary);

using CompilerArtifactSummary = EvidenceArtifact;

struct CompilerRequest {
  // The request refers to its evidence by bundle id and content hash, so it can be matched with
  // the bundle without containing it. The capture time and the redaction list of the bundle have
  // no member here.
  std::string schema{}, application_id{}, workflow_run_id{}, managed_app_ref{}, evidence_bundle_id{},
      evidence_content_hash{}, disclosure_consent_id{};
  std::optional<std::vector<CompilerEventSummary>> events{};
  std::vector<CompilerArtifactSummary> artifacts{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CompilerRequest;
    return json::Fields(json::Field("schema", &R::schema), json::Field("application_id", &R::application_id),
                        json::Field("workflow_run_id", &R::workflow_run_id),
                        json::Field("managed_app_ref", &R::managed_app_ref),
                        json::Field("evidence_bundle_id", &R::evidence_bundle_id),
                        json::Field("evidence_content_hash", &R::evidence_content_hash),
                        json::Field("disclosure_consent_id", &R::disclosure_consent_id),
                        json::Field("events", &R::events),
                        json::Field("artifacts", &R::artifacts, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(CompilerRequest);

struct InferenceDecision {
  std::string field_path{};
  // Written as null when unset. A decision that cites nothing is thus visible in the JSON, while
  // an empty rationale is simply left out.
  std::optional<std::vector<std::string>> evidence_refs{};
  // The scale is not enforced by the type or by decoding; a negative number or one above 1 reads
  // in like any other real.
  double confidence = 0;
  std::string rationale{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = InferenceDecision;
    return json::Fields(
        json::Field("field_path", &R::field_path), json::Field("evidence_refs", &R::evidence_refs),
        json::Field("confidence", &R::confidence), json::Field("rationale", &R::rationale, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(InferenceDecision);

struct UnresolvedItem {
  std::string code{}, field_path{}, message{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = UnresolvedItem;
    return json::Fields(json::Field("code", &R::code), json::Field("field_path", &R::field_path),
                        json::Field("message", &R::message));
  }
};
BASE_JSON_RECORD_CODEC(UnresolvedItem);

struct CompilerProposal {
  std::string schema{};
  // The definition inside a proposal may still be unsealed. FinalizeCompilerProposal returns a
  // sealed definition and not a proposal, so the inferences and unresolved items do not travel
  // with its result; keep the proposal if they are needed later.
  Definition definition{};
  std::optional<std::vector<InferenceDecision>> inferences{};
  // Left out when empty, so a proposal with nothing open has no "unresolved" key, and a missing
  // key reads back as an empty list.
  std::vector<UnresolvedItem> unresolved{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CompilerProposal;
    return json::Fields(json::Field("schema", &R::schema), json::Field("definition", &R::definition),
                        json::Field("inferences", &R::inferences),
                        json::Field("unresolved", &R::unresolved, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(CompilerProposal);

// --- authoring records ---

struct ExplorationSource {
  // None of the four strings is marked kOmitEmpty, so once a source is present its keys all
  // appear, even those with an empty value.
  std::string recording_id{}, report_ref{}, report_hash{}, capability_id{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ExplorationSource;
    return json::Fields(
        json::Field("recording_id", &R::recording_id), json::Field("report_ref", &R::report_ref),
        json::Field("report_hash", &R::report_hash), json::Field("capability_id", &R::capability_id));
  }
};
BASE_JSON_RECORD_CODEC(ExplorationSource);

struct AuthoringRequest {
  std::string schema{}, application_id{}, robot_name{}, business_goal{}, target_kind{}, target_origin{},
      target_grant_id{};
  // An object can be null here or present and empty. {} says that parameters were given and there
  // were none, null that they were never set, and both forms survive writing and reading.
  std::optional<base::json::Object> demonstration_parameters{};
  std::string side_effect_policy{}, side_effect_grant_id{};
  // The default of 0 is also what a request without this key reads as, so decoding does not reveal
  // whether the number was chosen or left out.
  int64_t maximum_repair_attempts = 0;
  // The source is there as a whole or not at all: unset, the key is left out, so a request without
  // an exploration does not show four empty strings.
  std::optional<ExplorationSource> exploration_source{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = AuthoringRequest;
    return json::Fields(json::Field("schema", &R::schema), json::Field("application_id", &R::application_id),
                        json::Field("robot_name", &R::robot_name),
                        json::Field("business_goal", &R::business_goal),
                        json::Field("target_kind", &R::target_kind),
                        json::Field("target_origin", &R::target_origin, json::kOmitEmpty),
                        json::Field("target_grant_id", &R::target_grant_id),
                        json::Field("demonstration_parameters", &R::demonstration_parameters),
                        json::Field("side_effect_policy", &R::side_effect_policy),
                        json::Field("side_effect_grant_id", &R::side_effect_grant_id, json::kOmitEmpty),
                        json::Field("maximum_repair_attempts", &R::maximum_repair_attempts),
                        json::Field("exploration_source", &R::exploration_source, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(AuthoringRequest);

struct AuthoringResult {
  std::string schema{}, status{}, recording_id{}, evidence_bundle_ref{}, evidence_content_hash{},
      codex_thread_id{}, codex_turn_id{}, provider{}, model{};
  // Token counts summed over the turns; {} counts as present, absent or null does not.
  std::optional<base::json::Object> usage{};
  // Nullable and written in either case: [] records that no tool was run, null that the receipts
  // were never set. Read it through ItemsOf when the difference does not matter.
  std::optional<std::vector<ExecutedToolReceipt>> tool_receipts{};
  // The content hash inside the nested definition covers that definition alone. Changing an
  // inference, a receipt or the usage leaves it valid, so it does not vouch for the rest of the
  // result.
  CompilerProposal proposal{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = AuthoringResult;
    return json::Fields(json::Field("schema", &R::schema), json::Field("status", &R::status),
                        json::Field("recording_id", &R::recording_id),
                        json::Field("evidence_bundle_ref", &R::evidence_bundle_ref),
                        json::Field("evidence_content_hash", &R::evidence_content_hash),
                        json::Field("codex_thread_id", &R::codex_thread_id),
                        json::Field("codex_turn_id", &R::codex_turn_id),
                        json::Field("provider", &R::provider), json::Field("model", &R::model),
                        json::Field("usage", &R::usage), json::Field("tool_receipts", &R::tool_receipts),
                        json::Field("proposal", &R::proposal));
  }
};
BASE_JSON_RECORD_CODEC(AuthoringResult);

// --- synchronisation records ---

struct DefinitionSyncEnvelope {
  std::string schema{}, enterprise_code{}, owner_user_id{}, application_id{}, application_version{},
      workflow_id{};
  // This is the workflow's version and is separate from definition.version. Each has its own hash
  // as well: workflow_content_hash here, and content_hash inside the definition.
  int64_t workflow_version = 0;
  std::string workflow_content_hash{}, provider_policy_hash{};
  // The definition travels complete with its own seal. The envelope's other members lie outside
  // that hash, so the same sealed definition can be published again, with new times or for another
  // owner, without sealing it anew.
  Definition definition{};
  // Both times are written whether or not they were set, as neither is marked kOmitEmpty.
  base::Timestamp published_at{}, authorized_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = DefinitionSyncEnvelope;
    return json::Fields(
        json::Field("schema", &R::schema), json::Field("enterprise_code", &R::enterprise_code),
        json::Field("owner_user_id", &R::owner_user_id), json::Field("application_id", &R::application_id),
        json::Field("application_version", &R::application_version),
        json::Field("workflow_id", &R::workflow_id), json::Field("workflow_version", &R::workflow_version),
        json::Field("workflow_content_hash", &R::workflow_content_hash),
        json::Field("provider_policy_hash", &R::provider_policy_hash),
        json::Field("definition", &R::definition), json::Field("published_at", &R::published_at),
        json::Field("authorized_at", &R::authorized_at));
  }
};
BASE_JSON_RECORD_CODEC(DefinitionSyncEnvelope);

struct DefinitionCatalogRequest {
  std::string schema{}, instance_code{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = DefinitionCatalogRequest;
    return json::Fields(json::Field("schema", &R::schema), json::Field("instance_code", &R::instance_code));
  }
};
BASE_JSON_RECORD_CODEC(DefinitionCatalogRequest);

struct DefinitionCatalogItem {
  // An entry describes a definition by id, version and hash but does not contain it, which keeps a
  // catalogue small. Its workflow and policy fields have the same names as in
  // DefinitionSyncEnvelope, so the two can be compared member by member.
  std::string robot_id{};
  int64_t version = 0;
  std::string content_hash{}, application_version{}, workflow_id{};
  int64_t workflow_version = 0;
  std::string workflow_content_hash{}, provider_policy_hash{};
  base::Timestamp published_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = DefinitionCatalogItem;
    return json::Fields(json::Field("robot_id", &R::robot_id), json::Field("version", &R::version),
                        json::Field("content_hash", &R::content_hash),
                        json::Field("application_version", &R::application_version),
                        json::Field("workflow_id", &R::workflow_id),
                        json::Field("workflow_version", &R::workflow_version),
                        json::Field("workflow_content_hash", &R::workflow_content_hash),
                        json::Field("provider_policy_hash", &R::provider_policy_hash),
                        json::Field("published_at", &R::published_at));
  }
};
BASE_JSON_RECORD_CODEC(DefinitionCatalogItem);

struct DefinitionCatalog {
  std::string schema{}, enterprise_code{}, owner_user_id{}, instance_code{};
  // An empty catalogue should set this to an empty list: left unset it is written as null, which
  // means that the items were never filled in.
  std::optional<std::vector<DefinitionCatalogItem>> items{};
  base::Timestamp generated_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = DefinitionCatalog;
    return json::Fields(
        json::Field("schema", &R::schema), json::Field("enterprise_code", &R::enterprise_code),
        json::Field("owner_user_id", &R::owner_user_id), json::Field("instance_code", &R::instance_code),
        json::Field("items", &R::items), json::Field("generated_at", &R::generated_at));
  }
};
BASE_JSON_RECORD_CODEC(DefinitionCatalog);

struct DefinitionPullRequest {
  std::string schema{}, instance_code{}, robot_id{};
  int64_t version = 0;
  // The hash has a name of its own here, so a catalogue entry's content_hash must be copied across
  // by hand. It states which content the requester expects; robot id and version alone would not
  // show that the content differs.
  std::string expected_content_hash{}, workflow_content_hash{}, provider_policy_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = DefinitionPullRequest;
    return json::Fields(json::Field("schema", &R::schema), json::Field("instance_code", &R::instance_code),
                        json::Field("robot_id", &R::robot_id), json::Field("version", &R::version),
                        json::Field("expected_content_hash", &R::expected_content_hash),
                        json::Field("workflow_content_hash", &R::workflow_content_hash),
                        json::Field("provider_policy_hash", &R::provider_policy_hash));
  }
};
BASE_JSON_RECORD_CODEC(DefinitionPullRequest);

struct DefinitionInstallReceipt {
  std::string schema{}, enterprise_code{}, owner_user_id{}, instance_code{}, robot_id{};
  int64_t version = 0;
  // The hash is kept next to the id and version, so a receipt tells exactly which content it
  // speaks about. The status is a free string and is written even when empty.
  std::string content_hash{}, status{};
  base::Timestamp installed_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = DefinitionInstallReceipt;
    return json::Fields(
        json::Field("schema", &R::schema), json::Field("enterprise_code", &R::enterprise_code),
        json::Field("owner_user_id", &R::owner_user_id), json::Field("instance_code", &R::instance_code),
        json::Field("robot_id", &R::robot_id), json::Field("version", &R::version),
        json::Field("content_hash", &R::content_hash), json::Field("status", &R::status),
        json::Field("installed_at", &R::installed_at));
  }
};
BASE_JSON_RECORD_CODEC(DefinitionInstallReceipt);

// --- JSON and the content hash ---

// Any record of this module from outside JSON, with the depth limit above; failures are
// "software_robot_decode_failed: " and the reader's or decoder's error, as this module
// wraps every lower error.
template <class T>
[[nodiscard]] base::Result<T> DecodeRecord(std::string_view text,
                                           base::json::Members members = base::json::Members::kLenient) {
  namespace json = base::json;
  // The options start from the reader's defaults, and just two of them are changed: how members
  // are treated, which the caller chooses, and how deep the text may nest.
  json::DecodeOptions options;
  options.members = members;
  // Set here and not by the callers, so each record read through this function has the same bound.
  // Code that calls json::Decode directly does not get it and could hand the recursive writer a
  // deeper object.
  options.read.max_depth = kMaxJsonDepth;
  auto record = json::Decode<T>(text, options);
  // The lower error is kept as the cause under one fixed code, so callers can test for a failed
  // decode without knowing the reader's codes. The text then has the form
  // "software_robot_decode_failed: " followed by the cause.
  if (!record) return base::Fail(base::Error(std::string(kDecodeFailed), record.error(), ": "));
  return record;
}

[[nodiscard]] inline base::Result<Definition> DecodeDefinition(
    std::string_view text, base::json::Members members = base::json::Members::kLenient) {
  // Adds no check beyond decoding: a definition that comes back has the right shape, but its ids,
  // references and seal have not been examined. Validation and hash verification are separate
  // calls.
  return DecodeRecord<Definition>(text, members);
}

// The compact record form that files and hashes use.
[[nodiscard]] base::Result<std::string> EncodeDefinition(const Definition& definition);

// "sha256:" and the lower-case hex SHA-256 of the definition's compact form with its
// content hash left out. The caller's definition is not changed; errors are the writer's
// (a non-finite real).
[[nodiscard]] base::Result<std::string> DefinitionContentHash(const Definition& definition);

}  // namespace software_robot
