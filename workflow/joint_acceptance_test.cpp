/*
 * Tests the structural rules of a record and the evidence check of a pass, both built on one JSON
 * fixture of a passed record. The first test edits that JSON, decodes it and compares the error
 * text with the one expected for the row. The second gives the decoded fixture to the verifier
 * together with a FixtureResolver whose answers agree with it, then spoils one answer per row. The
 * ids in the resolver and in the JSON fixture must therefore change together, or the agreeing case
 * fails.
 */
#include "workflow/joint_acceptance.h"

#include <functional>

#include <gtest/gtest.h>

#include "application/test_util.h"

namespace workflow {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
namespace t = application::testing;

// Turns edited JSON into a record. Edits that break a rule must still decode, because the rules
// under test belong to the validator and not to the decoder.
RealJointAcceptanceRecord Decode(const Value& v) {
  RealJointAcceptanceRecord r;
  auto st = base::json::DecodeStrictContract(t::Text(v), r);
  // EXPECT and not ASSERT, since ASSERT macros return without a value and cannot be used in a
  // function that returns one. After a failure the partly filled record is still returned.
  EXPECT_TRUE(st) << st.error().text();
  return r;
}

// Empty for success, otherwise the full text and not the bare code. A suffix such as ":lineage" or
// an appended cause is thus part of the comparison.
std::string Code(const base::Status& st) { return st ? "" : st.error().text(); }

TEST(RealJointAcceptanceRecord, RulesInOrder) {
  auto set = [](std::string path, Value value) -> std::function<void(Value&)> {
    // Captures by copy: the returned function runs long after path and value, the parameters of
    // the outer lambda, are gone.
    return [=](Value& v) { t::Set(v, path, value); };
  };
  auto erase = [](std::string path) -> std::function<void(Value&)> {
    return [=](Value& v) { t::Erase(v, path); };
  };
  // A complete failure result shared by the failed rows. They capture it by reference, which works
  // because it outlives the table.
  Value failed =
      *base::json::Read(R"({"outcome":"failed","error_code":"x","first_difference":"y","fact_owner":"z"})");
  // Columns are the row's name, the edit and the exact text expected, empty for a valid record.
  // Where an edit breaks two rules, the text shows which is checked first: replacing the
  // official_entry evidence with a second lineage entry reports the duplicate, not the missing
  // kind. The rows also fix how strings are read: a single space counts as blank for an id,
  // "Joint" is not accepted for "joint", and a padded outcome is not trimmed.
  const std::vector<std::tuple<const char*, std::function<void(Value&)>, std::string>> cases = {
      {"valid", [](Value&) {}, ""},
      {"schema", set("schema", Value("x")), "real_joint_acceptance_schema_unsupported"},
      {"record id", set("acceptance_record_id", Value(" ")), "real_joint_acceptance_record_id_required"},
      {"case id", set("acceptance_case_id", Value("")), "real_joint_acceptance_case_id_required"},
      {"scope", set("acceptance_scope", Value("Joint")), "real_joint_acceptance_scope_invalid"},
      {"authority", set("recording_authority", Value("shell")),
       "real_joint_acceptance_recording_authority_invalid"},
      {"closure", set("application_design_closure_ref.lifecycle_state", Value("")),
       "real_joint_acceptance_application_design_closure_ref_invalid"},
      {"edge", set("edge_ref.target_ref", Value("")), "real_joint_acceptance_edge_ref_invalid"},
      {"lineage", set("lineage_ref.kind", Value(" ")), "real_joint_acceptance_lineage_ref_invalid"},
      {"recorded at", erase("recorded_at"), "real_joint_acceptance_recorded_at_required"},
      {"two members",
       set("source_execution_ref.core_node_attempt",
           *base::json::Read(R"({"core_instance_id":"i","node_id":"n","attempt":1})")),
       "real_joint_acceptance_execution_ref_not_closed_union"},
      {"kind names an absent member",
       [](Value& v) {
         // Leaves one member present, but not the one kind names. The count of members is then
         // right, so the error comes from the missing core attempt and not from the closed-union
         // rule.
         t::Set(v, "downstream_execution_ref.kind", Value("core_node_attempt"));
         t::Erase(v, "downstream_execution_ref.core_node_attempt");
         // Filled in completely, so the provider job itself gives no reason to refuse the record.
         t::Set(
             v, "downstream_execution_ref.provider_job",
             *base::json::Read(
                 R"({"provider_job_id":"p","attempt_id":"a","execution_binding_ref":{"object_id":"o","revision_or_version":"1","lifecycle_state":"s"}})"));
       },
       "real_joint_acceptance_core_attempt_ref_invalid"},
      {"attempt 0", set("downstream_execution_ref.core_node_attempt.attempt", Value(int64_t{0})),
       "real_joint_acceptance_core_attempt_ref_invalid"},
      {"downstream shell submission",
       [](Value& v) { t::Set(v, "downstream_execution_ref", *t::At(v, "source_execution_ref")); },
       "real_joint_acceptance_shell_submission_ref_invalid"},
      {"unknown kind", set("source_execution_ref.kind", Value("robot")),
       "real_joint_acceptance_execution_ref_kind_invalid"},
      {"output kind", set("source_business_output_ref.kind", Value("file")),
       "real_joint_acceptance_business_output_kind_invalid"},
      {"output ref", set("source_business_output_ref.ref", Value(" ")),
       "real_joint_acceptance_business_output_ref_required"},
      {"contract", set("downstream_contract_ref.object_id", Value("")),
       "real_joint_acceptance_downstream_contract_ref_invalid"},
      {"no official entry", erase("official_entry_ref"), "real_joint_acceptance_official_entry_ref_required"},
      {"official entry blank", set("official_entry_ref.submission_id", Value("")),
       "real_joint_acceptance_official_entry_ref_invalid"},
      {"official instance", set("official_entry_ref.core_instance_id", Value("wfi-2")),
       "real_joint_acceptance_official_instance_mismatch"},
      {"no outcome", set("validation_result.outcome", Value("")), "real_joint_acceptance_outcome_required"},
      {"padded outcome", set("validation_result.outcome", Value(" passed")),
       "real_joint_acceptance_outcome_invalid"},
      {"passed with error", set("validation_result.error_code", Value("x")),
       "real_joint_acceptance_passed_error_forbidden"},
      {"passed without downstream", erase("downstream_execution_ref"),
       "real_joint_acceptance_passed_reference_required"},
      {"evidence blank", set("evidence_refs.0.ref", Value("")), "real_joint_acceptance_evidence_ref_invalid"},
      {"evidence duplicate before a missing kind",
       set("evidence_refs.5", *base::json::Read(R"({"kind":"lineage","ref":"x"})")),
       "real_joint_acceptance_evidence_kind_duplicate:lineage"},
      {"official entry evidence missing",
       set("evidence_refs.5", *base::json::Read(R"({"kind":"extra","ref":"x"})")),
       "real_joint_acceptance_evidence_kind_required:official_entry"},
      {"joint scope needs five",
       [](Value& v) {
         // The same evidence edit fails in the row above with the fixture's own scope. Changing
         // the scope to "joint" is what makes it valid.
         t::Set(v, "acceptance_scope", Value("joint"));
         t::Set(v, "evidence_refs.5", *base::json::Read(R"({"kind":"extra","ref":"x"})"));
       },
       ""},
      {"failed without references or evidence",
       [&](Value& v) {
         // Removes the four references and all evidence, which a passed record could not do
         // without.
         for (auto p : {"source_execution_ref", "source_business_output_ref", "downstream_contract_ref",
                        "downstream_execution_ref", "evidence_refs"}) {
           t::Erase(v, p);
         }
         // The outcome has to change as well; with the fixture's passed result the missing
         // references would be an error.
         t::Set(v, "validation_result", failed);
       },
       ""},
      {"failed without fact",
       [&](Value& v) {
         t::Set(v, "validation_result", failed);
         // Must follow the line above, which replaces the whole object and would restore
         // fact_owner.
         t::Set(v, "validation_result.fact_owner", Value(""));
       },
       "real_joint_acceptance_failure_fact_required"},
      {"not executed without code",
       set("validation_result", *base::json::Read(R"({"outcome":"not_executed"})")),
       "real_joint_acceptance_failure_error_code_required"},
  };
  for (const auto& [name, edit, code] : cases) {
    // A fresh fixture for each row, so edits do not add up.
    Value v = t::FixtureValue("joint_acceptance_passed.json");
    edit(v);
    // The row's name is printed on a mismatch, and the loop goes on to the remaining rows.
    EXPECT_EQ(Code(ValidateRealJointAcceptanceRecord(Decode(v))), code) << name;
  }
}

// Answers with the facts of the fixture; tests spoil one and count the calls.
class FixtureResolver : public RealJointAcceptanceEvidenceResolver {
 public:
  // The values are positional, so they depend on the member order of the resolved structs.
  // Swapping two strings there still compiles but breaks the links. Here "src-key" joins source,
  // output and lineage, "down-key" joins downstream and lineage, and "out-1" joins output and
  // downstream.
  ResolvedRealJointSourceExecution source{"src-key", "lin-1", false};
  ResolvedRealJointBusinessOutput output{"out-1", "src-key", true, false, false};
  ResolvedRealJointDownstreamExecution downstream{
      "down-key", "lin-1", {"contract-1", "2", "published"}, "out-1", true, true, false};
  ResolvedRealJointLineage lineage{"lin-1", "wfi-1", "src-key", "down-key", false};
  ResolvedRealJointOfficialEntry entry{"req-1", "sub-1", "wfi-1", true, false};
  // When set, the output lookup fails with this error in place of an answer.
  std::optional<base::Error> output_error;
  // Counts lookups of all kinds together, including one that returns an error.
  int calls = 0;

  base::Result<ResolvedRealJointBusinessOutput> ResolveBusinessOutput(
      const base::Context&, const RealJointBusinessOutputRef&) override {
    ++calls;
    if (output_error) return std::unexpected(*output_error);
    return output;
  }
  base::Result<ResolvedRealJointDownstreamExecution> ResolveDownstreamExecution(
      const base::Context&, const RealJointExecutionRef&) override {
    ++calls;
    return downstream;
  }
  base::Result<ResolvedRealJointEvidence> ResolveEvidence(const base::Context&,
                                                          const RealJointEvidenceRef& ref) override {
    ++calls;
    // Echoes the ref it was asked for, so one method serves all entries. The flag spoils the
    // lineage entry alone, which lets the test expect ":lineage" in the error.
    return ResolvedRealJointEvidence{ref.ref, ref.kind == "lineage" && lineage_evidence_substitute};
  }
  base::Result<ResolvedRealJointLineage> ResolveLineage(const base::Context&,
                                                        const RealJointLineageRef&) override {
    ++calls;
    return lineage;
  }
  base::Result<ResolvedRealJointOfficialEntry> ResolveOfficialEntry(
      const base::Context&, const RealJointOfficialEntryRef&) override {
    ++calls;
    return entry;
  }
  base::Result<ResolvedRealJointSourceExecution> ResolveSourceExecution(
      const base::Context&, const RealJointExecutionRef&) override {
    ++calls;
    return source;
  }
  bool lineage_evidence_substitute = false;
};

TEST(VerifyRealJointAcceptanceRecord, EveryFactMustBeReal) {
  const auto ctx = base::Context::Background();
  // Decoded once and shared, since the cases below vary the resolver's answers and leave the
  // record alone.
  const RealJointAcceptanceRecord record = Decode(t::FixtureValue("joint_acceptance_passed.json"));
  {
    FixtureResolver r;
    EXPECT_EQ(Code(VerifyRealJointAcceptanceRecord(ctx, record, &r)), "");
    // Four single facts (source, output, downstream, lineage), six evidence entries and one
    // official entry: 11 lookups, with none skipped or repeated.
    EXPECT_EQ(r.calls, 4 + 6 + 1);
  }
  // A structurally valid pass cannot be accepted without a resolver.
  EXPECT_EQ(Code(VerifyRealJointAcceptanceRecord(ctx, record, nullptr)),
            "real_joint_acceptance_evidence_resolver_required");
  // Keeps the fixture's references and evidence and changes the result alone. Facts are looked up
  // just for a pass, so a null resolver is accepted here.
  Value not_executed = t::FixtureValue("joint_acceptance_passed.json");
  t::Set(not_executed, "validation_result",
         *base::json::Read(R"({"outcome":"not_executed","error_code":"skipped"})"));
  EXPECT_EQ(Code(VerifyRealJointAcceptanceRecord(ctx, Decode(not_executed), nullptr)), "");

  // Each row spoils one answer of a resolver that otherwise agrees with the record, so the
  // expected code belongs to that one fact.
  const std::vector<std::tuple<const char*, std::function<void(FixtureResolver&)>, std::string>> cases = {
      {"source substitute", [](auto& r) { r.source.test_substitute = true; },
       "real_joint_acceptance_source_not_real"},
      {"output rebuilt", [](auto& r) { r.output.reconstructed = true; },
       "real_joint_acceptance_output_not_original"},
      {"downstream other contract",
       [](auto& r) { r.downstream.input_contract_ref.revision_or_version = "3"; },
       "real_joint_acceptance_downstream_not_direct"},
      {"lineage other downstream", [](auto& r) { r.lineage.downstream_execution_key = "x"; },
       "real_joint_acceptance_lineage_mismatch"},
      {"evidence substitute", [](auto& r) { r.lineage_evidence_substitute = true; },
       "real_joint_acceptance_evidence_not_real:lineage"},
      {"entry without result", [](auto& r) { r.entry.reached_business_result = false; },
       "real_joint_acceptance_official_entry_not_real"},
  };
  for (const auto& [name, spoil, code] : cases) {
    // A new resolver per row, so an earlier spoiled answer cannot cause the next error.
    FixtureResolver r;
    spoil(r);
    EXPECT_EQ(Code(VerifyRealJointAcceptanceRecord(ctx, record, &r)), code) << name;
  }
  FixtureResolver stops;
  // The source is the first fact looked up, which makes the expected number of calls exactly one.
  stops.source.test_substitute = true;
  ASSERT_FALSE(VerifyRealJointAcceptanceRecord(ctx, record, &stops));
  EXPECT_EQ(stops.calls, 1);  // no later resolver is asked

  FixtureResolver failing;
  failing.output_error = base::Error("store_offline");
  auto st = VerifyRealJointAcceptanceRecord(ctx, record, &failing);
  // Stops the test on an unexpected success, because the lines below read st.error().
  ASSERT_FALSE(st);
  // code() gives the outer code alone, text() adds the cause after a colon, and Is() also matches
  // the cause, so callers can still tell why the lookup failed.
  EXPECT_EQ(st.error().code(), "real_joint_acceptance_output_unresolved");
  EXPECT_EQ(st.error().text(), "real_joint_acceptance_output_unresolved: store_offline");
  EXPECT_TRUE(st.error().Is("store_offline"));
}

}  // namespace
}  // namespace workflow
