/*
 * Checks an acceptance record in two stages: first its form, from the record alone, then, for a
 * passed record, the facts behind it, fetched through a resolver that the caller supplies. Both
 * stages stop at the first broken rule and return its code. The second stage runs the first itself
 * and depends on it, since it dereferences optional references that the form check has shown to be
 * present. Facts are resolved from source to output to downstream to lineage, because later
 * comparisons use the execution keys returned by earlier steps.
 */
#include "workflow/joint_acceptance.h"

#include <array>
#include <set>

#include "base/text.h"

namespace workflow {

namespace {

using base::AnyBlank;
using base::Fail;

// The label becomes part of the code: "tool_contract" gives
// "real_joint_acceptance_tool_contract_ref_invalid". It names the role of the reference, as the
// same check serves several.
base::Status ValidateExactRef(const ExactObjectRevisionRef& ref, std::string_view label) {
  if (AnyBlank({ref.object_id, ref.revision_or_version, ref.lifecycle_state})) {
    return Fail("real_joint_acceptance_" + std::string(label) + "_ref_invalid");
  }
  return {};
}

// The reference is a tagged union: exactly one member may be set, and it must be the one that the
// kind names. With kind "provider_job" and only the shell submission set, the count is 1 and
// passes, but the provider job branch finds its member missing and fails. The flag lets a caller
// rule out shell submissions.
base::Status ValidateExecutionRef(const RealJointExecutionRef& ref, bool allow_shell) {
  const int present = ref.shell_submission.has_value() + ref.core_node_attempt.has_value() +
                      ref.harness_node_attempt.has_value() + ref.cloud_tool_invocation.has_value() +
                      ref.provider_job.has_value();
  if (present != 1) return Fail("real_joint_acceptance_execution_ref_not_closed_union");
  if (ref.kind == "shell_submission") {
    const auto& m = ref.shell_submission;
    // The null test has to precede the AnyBlank call, which reads through the optional.
    if (!allow_shell || !m || AnyBlank({m->request_id, m->submission_id, m->session_identity_ref})) {
      return Fail("real_joint_acceptance_shell_submission_ref_invalid");
    }
  } else if (ref.kind == "core_node_attempt") {
    const auto& m = ref.core_node_attempt;
    if (!m || AnyBlank({m->core_instance_id, m->node_id}) || m->attempt <= 0) {
      return Fail("real_joint_acceptance_core_attempt_ref_invalid");
    }
  } else if (ref.kind == "harness_node_attempt") {
    const auto& m = ref.harness_node_attempt;
    if (!m || AnyBlank({m->harness_run_id, m->node_id, m->public_attempt_id})) {
      return Fail("real_joint_acceptance_harness_attempt_ref_invalid");
    }
  } else if (ref.kind == "cloud_tool_invocation") {
    const auto& m = ref.cloud_tool_invocation;
    if (!m || AnyBlank({m->invocation_id, m->attempt_id}))
      return Fail("real_joint_acceptance_cloud_invocation_ref_invalid");
    // The nested contract is checked last and fails under its own label, not with the invocation's
    // code.
    return ValidateExactRef(m->tool_contract_ref, "tool_contract");
  } else if (ref.kind == "provider_job") {
    const auto& m = ref.provider_job;
    if (!m || AnyBlank({m->provider_job_id, m->attempt_id}))
      return Fail("real_joint_acceptance_provider_job_ref_invalid");
    return ValidateExactRef(m->execution_binding_ref, "execution_binding");
  } else {
    return Fail("real_joint_acceptance_execution_ref_kind_invalid");
  }
  return {};
}

base::Status ValidateOfficialEntry(const RealJointOfficialEntryRef& ref) {
  if (AnyBlank({ref.request_id, ref.submission_id, ref.core_instance_id})) {
    return Fail("real_joint_acceptance_official_entry_ref_invalid");
  }
  return {};
}

base::Status ValidateRequiredEvidence(const RealJointAcceptanceRecord& r) {
  // The order of this list decides which missing kind is reported when several are absent.
  std::vector<std::string> required = {"source_execution_record", "source_business_output",
                                       "downstream_resolved_input", "downstream_contract_validation",
                                       "lineage"};
  if (r.acceptance_scope == "official_entry") required.push_back("official_entry");
  std::set<std::string> seen;
  // Kinds outside the required list are accepted, but each kind may occur once only. Matching is
  // exact, with no trimming.
  for (const auto& e : r.evidence_refs) {
    if (AnyBlank({e.kind, e.ref})) return Fail("real_joint_acceptance_evidence_ref_invalid");
    if (!seen.insert(e.kind).second) return Fail("real_joint_acceptance_evidence_kind_duplicate:" + e.kind);
  }
  for (const auto& kind : required) {
    if (!seen.contains(kind)) return Fail("real_joint_acceptance_evidence_kind_required:" + kind);
  }
  return {};
}

// "<code>: <resolver error>", keeping the resolver's error as the cause.
std::unexpected<base::Error> Unresolved(std::string code, base::Error cause) {
  return std::unexpected(base::Error(std::move(code), std::move(cause), ": "));
}

}  // namespace

// Checks form only and looks nothing up. The source, output and downstream references are optional
// in general; the outcome decides at the end whether they must be there.
base::Status ValidateRealJointAcceptanceRecord(const RealJointAcceptanceRecord& r) {
  if (r.schema != kRealJointAcceptanceSchema) return Fail("real_joint_acceptance_schema_unsupported");
  if (base::IsBlank(r.acceptance_record_id)) return Fail("real_joint_acceptance_record_id_required");
  if (base::IsBlank(r.acceptance_case_id)) return Fail("real_joint_acceptance_case_id_required");
  if (r.acceptance_scope != "joint" && r.acceptance_scope != "official_entry") {
    return Fail("real_joint_acceptance_scope_invalid");
  }
  if (r.recording_authority != "core_runtime" && r.recording_authority != "cloud_runtime") {
    return Fail("real_joint_acceptance_recording_authority_invalid");
  }
  if (auto st = ValidateExactRef(r.application_design_closure_ref, "application_design_closure"); !st)
    return st;
  if (AnyBlank({r.edge_ref.edge_id, r.edge_ref.source_ref, r.edge_ref.target_ref})) {
    return Fail("real_joint_acceptance_edge_ref_invalid");
  }
  if (AnyBlank({r.lineage_ref.kind, r.lineage_ref.lineage_id, r.lineage_ref.workflow_instance_id})) {
    return Fail("real_joint_acceptance_lineage_ref_invalid");
  }
  if (r.recorded_at.IsZero()) return Fail("real_joint_acceptance_recorded_at_required");
  // References that are present must be well formed whatever the outcome, so a failed record with
  // a malformed source is refused as well.
  if (r.source_execution_ref) {
    // A shell submission may be the source of the joint, but the downstream check further on
    // passes false and refuses it.
    if (auto st = ValidateExecutionRef(*r.source_execution_ref, true); !st) return st;
  }
  if (const auto& out = r.source_business_output_ref) {
    if (out->kind != "business_result" && out->kind != "artifact" && out->kind != "work_product") {
      return Fail("real_joint_acceptance_business_output_kind_invalid");
    }
    if (base::IsBlank(out->ref)) return Fail("real_joint_acceptance_business_output_ref_required");
  }
  if (r.downstream_contract_ref) {
    if (auto st = ValidateExactRef(*r.downstream_contract_ref, "downstream_contract"); !st) return st;
  }
  if (r.downstream_execution_ref) {
    if (auto st = ValidateExecutionRef(*r.downstream_execution_ref, false); !st) return st;
  }
  if (r.acceptance_scope == "official_entry") {
    if (!r.official_entry_ref) return Fail("real_joint_acceptance_official_entry_ref_required");
    if (auto st = ValidateOfficialEntry(*r.official_entry_ref); !st) return st;
    // The official entry has to lead to the same workflow instance as the lineage. This comparison
    // belongs to the "official_entry" scope; a "joint" record that carries an entry gets the blank
    // check alone.
    if (r.official_entry_ref->core_instance_id != r.lineage_ref.workflow_instance_id) {
      return Fail("real_joint_acceptance_official_instance_mismatch");
    }
  } else if (r.official_entry_ref) {
    if (auto st = ValidateOfficialEntry(*r.official_entry_ref); !st) return st;
  }
  const auto& v = r.validation_result;
  // Only an empty outcome counts as missing. A single space gets past this line, matches no known
  // outcome and ends as invalid at the bottom.
  if (v.outcome.empty()) return Fail("real_joint_acceptance_outcome_required");
  if (v.outcome == "passed") {
    if (!base::IsBlank(v.error_code)) return Fail("real_joint_acceptance_passed_error_forbidden");
    // A passed record must name both ends of the joint, the output between them and the contract.
    // Verification relies on this when it dereferences all four.
    if (!r.source_execution_ref || !r.source_business_output_ref || !r.downstream_contract_ref ||
        !r.downstream_execution_ref) {
      return Fail("real_joint_acceptance_passed_reference_required");
    }
    return ValidateRequiredEvidence(r);
  }
  if (v.outcome == "failed") {
    if (base::IsBlank(v.error_code)) return Fail("real_joint_acceptance_failure_error_code_required");
    // A failure must also say what differed first and who owns that fact; "not_executed" below
    // needs just an error code, as nothing ran to be compared.
    if (AnyBlank({v.first_difference, v.fact_owner}))
      return Fail("real_joint_acceptance_failure_fact_required");
    return {};
  }
  if (v.outcome == "not_executed") {
    if (base::IsBlank(v.error_code)) return Fail("real_joint_acceptance_failure_error_code_required");
    return {};
  }
  return Fail("real_joint_acceptance_outcome_invalid");
}

// Follows one chain of facts. If the source resolves to key "k1", the output must name "k1" as its
// source, the downstream must have consumed that same output, and the lineage must join "k1" to
// the downstream's key. A fact marked as a test substitute breaks the chain at that point. A
// resolver error is kept as the cause of the returned error, apart from a mismatch, which has a
// plain code.
base::Status VerifyRealJointAcceptanceRecord(const base::Context& ctx, const RealJointAcceptanceRecord& r,
                                             RealJointAcceptanceEvidenceResolver* resolver) {
  if (auto st = ValidateRealJointAcceptanceRecord(r); !st) return st;
  // Other outcomes succeed on form alone, so success here does not mean that the record passed.
  // The resolver is not touched for them and may be null.
  if (r.validation_result.outcome != "passed") return {};
  if (!resolver) return Fail("real_joint_acceptance_evidence_resolver_required");

  auto source = resolver->ResolveSourceExecution(ctx, *r.source_execution_ref);
  if (!source) return Unresolved("real_joint_acceptance_source_unresolved", source.error());
  // The key must not be blank, because the output and lineage are matched against it and two blank
  // keys would compare equal.
  if (source->test_substitute || base::IsBlank(source->execution_key) ||
      source->lineage_id != r.lineage_ref.lineage_id) {
    return Fail("real_joint_acceptance_source_not_real");
  }

  const auto& output_ref = *r.source_business_output_ref;
  auto output = resolver->ResolveBusinessOutput(ctx, output_ref);
  if (!output) return Unresolved("real_joint_acceptance_output_unresolved", output.error());
  // The output must be the one persisted by this very execution; a reconstructed copy is refused
  // even if its reference and source key match.
  if (output->test_substitute || output->reconstructed || !output->original_persisted ||
      output->ref != output_ref.ref || output->source_execution_key != source->execution_key) {
    return Fail("real_joint_acceptance_output_not_original");
  }

  auto downstream = resolver->ResolveDownstreamExecution(ctx, *r.downstream_execution_ref);
  if (!downstream) return Unresolved("real_joint_acceptance_downstream_unresolved", downstream.error());
  // Direct means that the downstream took this output itself, under the contract named in the
  // record. Sharing the lineage id is not enough.
  if (downstream->test_substitute || base::IsBlank(downstream->execution_key) ||
      !downstream->input_resolved || !downstream->contract_validated ||
      downstream->lineage_id != r.lineage_ref.lineage_id ||
      downstream->direct_business_output_ref != output_ref.ref ||
      downstream->input_contract_ref != *r.downstream_contract_ref) {
    return Fail("real_joint_acceptance_downstream_not_direct");
  }

  auto lineage = resolver->ResolveLineage(ctx, r.lineage_ref);
  if (!lineage) return Unresolved("real_joint_acceptance_lineage_unresolved", lineage.error());
  // Ties the two executions together: the lineage must hold both keys found above, besides the ids
  // that the record claims.
  if (lineage->test_substitute || lineage->lineage_id != r.lineage_ref.lineage_id ||
      lineage->workflow_instance_id != r.lineage_ref.workflow_instance_id ||
      lineage->source_execution_key != source->execution_key ||
      lineage->downstream_execution_key != downstream->execution_key) {
    return Fail("real_joint_acceptance_lineage_mismatch");
  }

  // Covers the whole list, so an extra kind that the form check let through must resolve too.
  for (const auto& e : r.evidence_refs) {
    auto evidence = resolver->ResolveEvidence(ctx, e);
    if (!evidence) return Unresolved("real_joint_acceptance_evidence_unresolved:" + e.kind, evidence.error());
    if (evidence->test_substitute || evidence->ref != e.ref) {
      return Fail("real_joint_acceptance_evidence_not_real:" + e.kind);
    }
  }

  // The presence of the entry decides here, not the scope: a "joint" record that carries one has
  // it resolved as well.
  if (!r.official_entry_ref) return {};
  const auto& entry_ref = *r.official_entry_ref;
  auto entry = resolver->ResolveOfficialEntry(ctx, entry_ref);
  if (!entry) return Unresolved("real_joint_acceptance_official_entry_unresolved", entry.error());
  // The entry must have got as far as a business result, and its three ids must equal those in the
  // record.
  if (entry->test_substitute || !entry->reached_business_result ||
      entry->request_id != entry_ref.request_id || entry->submission_id != entry_ref.submission_id ||
      entry->core_instance_id != entry_ref.core_instance_id) {
    return Fail("real_joint_acceptance_official_entry_not_real");
  }
  return {};
}

}  // namespace workflow
