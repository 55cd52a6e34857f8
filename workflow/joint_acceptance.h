// Real joint acceptance records: one acceptance run of a workflow edge against real
// systems (source execution → business output → downstream execution, one lineage), its
// structural check, and the verification of a pass against an evidence resolver.
//   if (auto st = workflow::ValidateRealJointAcceptanceRecord(record); !st) return st;
//   auto st = workflow::VerifyRealJointAcceptanceRecord(ctx, record, &resolver);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"

namespace workflow {

// The value a record's schema field has to carry: the structural check refuses another one, such
// as "x", with real_joint_acceptance_schema_unsupported. A default-built record has an empty
// schema, so the recorder must fill it in.
inline constexpr std::string_view kRealJointAcceptanceSchema = "tessiva.real_joint_acceptance_record.v1";

// Pins one object at one revision in one state. A closure reference with a blank lifecycle_state
// and a contract reference with a blank object_id are both refused, so fill in all three strings.
struct ExactObjectRevisionRef {
  std::string object_id{}, revision_or_version{}, lifecycle_state{};
  // Compares all three strings: contract-1 at revision 2 differs from contract-1 at revision 3,
  // and the same revision in two lifecycle states is unequal too. A member added here joins the
  // comparison by itself.
  bool operator==(const ExactObjectRevisionRef&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ExactObjectRevisionRef;
    return json::Fields(json::Field("object_id", &R::object_id),
                        json::Field("revision_or_version", &R::revision_or_version),
                        json::Field("lifecycle_state", &R::lifecycle_state));
  }
};
BASE_JSON_RECORD_CODEC(ExactObjectRevisionRef);

// The edge under acceptance, by its id and its two ends. A blank target_ref is enough to refuse
// the record.
struct RealJointEdgeRef {
  std::string edge_id{}, source_ref{}, target_ref{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = RealJointEdgeRef;
    return json::Fields(json::Field("edge_id", &R::edge_id), json::Field("source_ref", &R::source_ref),
                        json::Field("target_ref", &R::target_ref));
  }
};
BASE_JSON_RECORD_CODEC(RealJointEdgeRef);

// Valid as the source of an edge but not as its downstream: a source reference copied into
// downstream_execution_ref fails with real_joint_acceptance_shell_submission_ref_invalid.
struct ShellSubmissionExecutionRef {
  std::string request_id{}, submission_id{}, session_identity_ref{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ShellSubmissionExecutionRef;
    return json::Fields(json::Field("request_id", &R::request_id),
                        json::Field("submission_id", &R::submission_id),
                        json::Field("session_identity_ref", &R::session_identity_ref));
  }
};
BASE_JSON_RECORD_CODEC(ShellSubmissionExecutionRef);

struct CoreNodeAttemptExecutionRef {
  std::string core_instance_id{}, node_id{};
  // Counts from 1. The default 0 stands for an attempt that was never filled in and is refused
  // with real_joint_acceptance_core_attempt_ref_invalid.
  int64_t attempt = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CoreNodeAttemptExecutionRef;
    return json::Fields(json::Field("core_instance_id", &R::core_instance_id),
                        json::Field("node_id", &R::node_id), json::Field("attempt", &R::attempt));
  }
};
BASE_JSON_RECORD_CODEC(CoreNodeAttemptExecutionRef);

struct HarnessNodeAttemptExecutionRef {
  // The attempt is a string id here, not a number as in CoreNodeAttemptExecutionRef, so the two
  // have no common order or lower bound.
  std::string harness_run_id{}, node_id{}, public_attempt_id{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = HarnessNodeAttemptExecutionRef;
    return json::Fields(json::Field("harness_run_id", &R::harness_run_id),
                        json::Field("node_id", &R::node_id),
                        json::Field("public_attempt_id", &R::public_attempt_id));
  }
};
BASE_JSON_RECORD_CODEC(HarnessNodeAttemptExecutionRef);

struct CloudToolInvocationExecutionRef {
  std::string invocation_id{};
  // Nested in the JSON as a whole object. It belongs to this invocation and is a separate value
  // from the record's downstream_contract_ref.
  ExactObjectRevisionRef tool_contract_ref{};
  std::string attempt_id{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CloudToolInvocationExecutionRef;
    return json::Fields(json::Field("invocation_id", &R::invocation_id),
                        json::Field("tool_contract_ref", &R::tool_contract_ref),
                        json::Field("attempt_id", &R::attempt_id));
  }
};
BASE_JSON_RECORD_CODEC(CloudToolInvocationExecutionRef);

struct ProviderJobExecutionRef {
  std::string provider_job_id{};
  // Also a nested object, so a provider job takes five strings in the JSON: its own two ids and
  // the three parts of this binding.
  ExactObjectRevisionRef execution_binding_ref{};
  std::string attempt_id{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ProviderJobExecutionRef;
    return json::Fields(json::Field("provider_job_id", &R::provider_job_id),
                        json::Field("execution_binding_ref", &R::execution_binding_ref),
                        json::Field("attempt_id", &R::attempt_id));
  }
};
BASE_JSON_RECORD_CODEC(ProviderJobExecutionRef);

// A closed union: exactly the member named by `kind` is present.
struct RealJointExecutionRef {
  // Holds the JSON key of the chosen member, as "core_node_attempt" does. Decoding does not
  // enforce the union: a reference with two members still decodes, and the structural check then
  // reports real_joint_acceptance_execution_ref_not_closed_union. A kind outside the union, such
  // as "robot", gets real_joint_acceptance_execution_ref_kind_invalid.
  std::string kind{};
  std::optional<ShellSubmissionExecutionRef> shell_submission{};
  std::optional<CoreNodeAttemptExecutionRef> core_node_attempt{};
  std::optional<HarnessNodeAttemptExecutionRef> harness_node_attempt{};
  std::optional<CloudToolInvocationExecutionRef> cloud_tool_invocation{};
  std::optional<ProviderJobExecutionRef> provider_job{};
  // kOmitEmpty keeps absent members out of the JSON, so a well-formed reference is written as kind
  // plus one object. A new kind of execution needs an optional member, a field here and a rule in
  // the structural check.
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = RealJointExecutionRef;
    return json::Fields(json::Field("kind", &R::kind),
                        json::Field("shell_submission", &R::shell_submission, json::kOmitEmpty),
                        json::Field("core_node_attempt", &R::core_node_attempt, json::kOmitEmpty),
                        json::Field("harness_node_attempt", &R::harness_node_attempt, json::kOmitEmpty),
                        json::Field("cloud_tool_invocation", &R::cloud_tool_invocation, json::kOmitEmpty),
                        json::Field("provider_job", &R::provider_job, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(RealJointExecutionRef);

struct RealJointBusinessOutputRef {
  // The kind comes from a closed set, which "file" is not in, and a ref made of spaces counts as
  // missing.
  std::string kind{}, ref{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = RealJointBusinessOutputRef;
    return json::Fields(json::Field("kind", &R::kind), json::Field("ref", &R::ref));
  }
};
BASE_JSON_RECORD_CODEC(RealJointBusinessOutputRef);

struct RealJointLineageRef {
  // lineage_id is what joins the source and downstream runs: the resolver reports a lineage id for
  // both executions and for the lineage itself.
  std::string kind{}, lineage_id{}, workflow_instance_id{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = RealJointLineageRef;
    return json::Fields(json::Field("kind", &R::kind), json::Field("lineage_id", &R::lineage_id),
                        json::Field("workflow_instance_id", &R::workflow_instance_id));
  }
};
BASE_JSON_RECORD_CODEC(RealJointLineageRef);

struct RealJointValidationResult {
  // The outcome decides which other fields are needed. "passed" forbids an error_code, "failed" is
  // refused when fact_owner is blank, and "not_executed" needs at least an error_code. The outcome
  // is matched exactly, so " passed" with a leading space is invalid.
  std::string outcome{}, error_code{}, first_difference{}, fact_owner{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = RealJointValidationResult;
    return json::Fields(json::Field("outcome", &R::outcome),
                        json::Field("error_code", &R::error_code, json::kOmitEmpty),
                        json::Field("first_difference", &R::first_difference, json::kOmitEmpty),
                        json::Field("fact_owner", &R::fact_owner, json::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(RealJointValidationResult);

struct RealJointEvidenceRef {
  // A kind may occur once per record; a second "lineage" entry is a duplicate even when its ref
  // differs.
  std::string kind{}, ref{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = RealJointEvidenceRef;
    return json::Fields(json::Field("kind", &R::kind), json::Field("ref", &R::ref));
  }
};
BASE_JSON_RECORD_CODEC(RealJointEvidenceRef);

struct RealJointOfficialEntryRef {
  // Identifies the submission that started the run and the instance it reached. core_instance_id
  // has to agree with the instance the rest of the record names.
  std::string request_id{}, submission_id{}, core_instance_id{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = RealJointOfficialEntryRef;
    return json::Fields(json::Field("request_id", &R::request_id),
                        json::Field("submission_id", &R::submission_id),
                        json::Field("core_instance_id", &R::core_instance_id));
  }
};
BASE_JSON_RECORD_CODEC(RealJointOfficialEntryRef);

struct RealJointAcceptanceRecord {
  std::string schema{}, acceptance_record_id{}, acceptance_case_id{}, acceptance_scope{},
      recording_authority{};
  ExactObjectRevisionRef application_design_closure_ref{};
  RealJointEdgeRef edge_ref{};
  // The four optional references may be absent from a failed record, but a passed one without its
  // downstream execution is refused with real_joint_acceptance_passed_reference_required.
  std::optional<RealJointExecutionRef> source_execution_ref{};
  std::optional<RealJointBusinessOutputRef> source_business_output_ref{};
  std::optional<ExactObjectRevisionRef> downstream_contract_ref{};
  std::optional<RealJointExecutionRef> downstream_execution_ref{};
  RealJointLineageRef lineage_ref{};
  RealJointValidationResult validation_result{};
  // A pass needs its required kinds here; further kinds are tolerated. Scope "joint" does without
  // the "official_entry" kind. Duplicates are reported before missing kinds, and a failed record
  // may leave the list empty.
  std::vector<RealJointEvidenceRef> evidence_refs{};
  std::optional<RealJointOfficialEntryRef> official_entry_ref{};
  // A default timestamp means the time was not recorded. JSON without this key still decodes, so
  // the structural check is what catches it.
  base::Timestamp recorded_at{};
  // The quoted names are the JSON keys. A C++ member can be renamed freely, while a changed key no
  // longer matches records already written.
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = RealJointAcceptanceRecord;
    return json::Fields(
        json::Field("schema", &R::schema), json::Field("acceptance_record_id", &R::acceptance_record_id),
        json::Field("acceptance_case_id", &R::acceptance_case_id),
        json::Field("acceptance_scope", &R::acceptance_scope),
        json::Field("recording_authority", &R::recording_authority),
        json::Field("application_design_closure_ref", &R::application_design_closure_ref),
        json::Field("edge_ref", &R::edge_ref),
        json::Field("source_execution_ref", &R::source_execution_ref, json::kOmitEmpty),
        json::Field("source_business_output_ref", &R::source_business_output_ref, json::kOmitEmpty),
        json::Field("downstream_contract_ref", &R::downstream_contract_ref, json::kOmitEmpty),
        json::Field("downstream_execution_ref", &R::downstream_execution_ref, json::kOmitEmpty),
        json::Field("lineage_ref", &R::lineage_ref), json::Field("validation_result", &R::validation_result),
        json::Field("evidence_refs", &R::evidence_refs, json::kOmitEmpty),
        json::Field("official_entry_ref", &R::official_entry_ref, json::kOmitEmpty),
        json::Field("recorded_at", &R::recorded_at));
  }
};
BASE_JSON_RECORD_CODEC(RealJointAcceptanceRecord);

// What the resolver found; in memory only. TestSubstitute marks a fact made by a test double.
struct ResolvedRealJointSourceExecution {
  // execution_key is the resolver's own name for the run. The resolved output and lineage must
  // give the same key for their source, which is how separate lookups are tied to one run.
  std::string execution_key{}, lineage_id{};
  // False by default, so a resolver has to set it when the fact comes from a double. The same
  // holds for this flag in the structs below.
  bool test_substitute = false;
};
struct ResolvedRealJointBusinessOutput {
  std::string ref{}, source_execution_key{};
  // original_persisted starts false and must be set for a real output. A rebuilt output fails with
  // real_joint_acceptance_output_not_original even when the other flags are good.
  bool original_persisted = false, reconstructed = false, test_substitute = false;
};
struct ResolvedRealJointDownstreamExecution {
  std::string execution_key{}, lineage_id{};
  // What the downstream run really consumed, to be held against the record's
  // downstream_contract_ref: revision 3 where the record says 2 gives
  // real_joint_acceptance_downstream_not_direct.
  ExactObjectRevisionRef input_contract_ref{};
  // The output the run took as its direct input; it matches the ref of the resolved business
  // output when nothing stood between the two runs.
  std::string direct_business_output_ref{};
  bool input_resolved = false, contract_validated = false, test_substitute = false;
};
struct ResolvedRealJointLineage {
  // Repeats both execution keys, so a lineage that leads to another downstream run is found as
  // real_joint_acceptance_lineage_mismatch although its own ids are right.
  std::string lineage_id{}, workflow_instance_id{}, source_execution_key{}, downstream_execution_key{};
  bool test_substitute = false;
};
struct ResolvedRealJointEvidence {
  std::string ref{};
  bool test_substitute = false;
};
struct ResolvedRealJointOfficialEntry {
  std::string request_id{}, submission_id{}, core_instance_id{};
  // Having entered through the official path is not enough: with reached_business_result false the
  // entry is refused as real_joint_acceptance_official_entry_not_real.
  bool reached_business_result = false, test_substitute = false;
};

// Looks the facts of a record up in the real systems. This system ships no implementation;
// a recorder that verifies records supplies one.
class RealJointAcceptanceEvidenceResolver {
 public:
  // Lets an implementation be destroyed through this interface. The verifier takes a plain
  // pointer, and the caller keeps ownership.
  virtual ~RealJointAcceptanceEvidenceResolver() = default;
  // A returned error does not surface bare: "store_offline" becomes
  // "real_joint_acceptance_output_unresolved: store_offline", and Is("store_offline") still finds
  // the cause.
  virtual base::Result<ResolvedRealJointBusinessOutput> ResolveBusinessOutput(
      const base::Context& ctx, const RealJointBusinessOutputRef& ref) = 0;
  virtual base::Result<ResolvedRealJointDownstreamExecution> ResolveDownstreamExecution(
      const base::Context& ctx, const RealJointExecutionRef& ref) = 0;
  // Asked once per evidence entry, so six entries mean six calls.
  virtual base::Result<ResolvedRealJointEvidence> ResolveEvidence(const base::Context& ctx,
                                                                  const RealJointEvidenceRef& ref) = 0;
  virtual base::Result<ResolvedRealJointLineage> ResolveLineage(const base::Context& ctx,
                                                                const RealJointLineageRef& ref) = 0;
  virtual base::Result<ResolvedRealJointOfficialEntry> ResolveOfficialEntry(
      const base::Context& ctx, const RealJointOfficialEntryRef& ref) = 0;
  // Asked first although declared last; the declaration order is not the call order. If the source
  // is a substitute, no other lookup follows.
  virtual base::Result<ResolvedRealJointSourceExecution> ResolveSourceExecution(
      const base::Context& ctx, const RealJointExecutionRef& ref) = 0;
};

// Structure only; the first failing rule's code.
[[nodiscard]] base::Status ValidateRealJointAcceptanceRecord(const RealJointAcceptanceRecord& record);

// The structure, then for a pass every fact through the resolver (which may be null), in
// a fixed order, stopping at the first failure. Resolver errors are wrapped as causes.
[[nodiscard]] base::Status VerifyRealJointAcceptanceRecord(const base::Context& ctx,
                                                           const RealJointAcceptanceRecord& record,
                                                           RealJointAcceptanceEvidenceResolver* resolver);

}  // namespace workflow
