/*
 * Decides whether a checkpoint grant is well formed and whether two grants concern the same piece
 * of work. Validate builds on IsStableIdentifier and Attempt::Valid and returns at the first
 * broken rule, so the order of its checks decides which error a caller sees. Nothing here keeps
 * state or does I/O.
 */
#include "cloudcontracts/executioncheckpoint/grant.h"

namespace cloudcontracts::executioncheckpoint {
namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

using base::Fail;

}  // namespace

bool IsStableIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 512 || !IsAlnum(s.front())) return false;
  for (char c : s.substr(1)) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != ':' && c != '@' && c != '-') return false;
  }
  return true;
}

bool Attempt::Valid() const {
  return IsStableIdentifier(invocation_id) && IsStableIdentifier(provider_task_id) && attempt_no > 0 &&
         IsStableIdentifier(session_generation) && IsStableIdentifier(authorization_epoch);
}

base::Status Grant::Validate() const {
  const bool v1 = schema == kSchemaV1, v2 = schema == kSchemaV2;
  if ((!v1 && !v2) || binding_version <= 0 || !target.Valid()) return Fail(kGrantInvalid);
  for (const std::string* id : {&reference, &enterprise_code, &user_id, &desktop_instance_code,
                                &application_id, &workflow_instance_id, &governed_invocation_id,
                                &graph_run_id, &node_instance_id, &tool_code, &skill_code, &binding_id}) {
    if (!IsStableIdentifier(*id)) return Fail(kGrantInvalid);
  }
  // Re-execution data and the v2 schema require each other. Such a grant also needs a source and
  // must not carry a recovery preflight id.
  if (reexecution) {
    const Reexecution& r = *reexecution;
    if (!v2 || !source || !recovery_preflight_id.empty() || r.revision_no <= 0 ||
        !IsStableIdentifier(r.revision_id) || !IsStableIdentifier(r.preflight_id) ||
        !IsStableIdentifier(r.confirmation_ref)) {
      return Fail(kReexecutionInvalid);
    }
  } else if (v2) {
    return Fail(kReexecutionRequired);
  }
  // Only v1 grants get here without a source, since a re-execution without one has already failed.
  // This is the first-attempt shape.
  if (!source) {
    if (!recovery_preflight_id.empty()) return Fail(kSourceRequired);
    return base::Ok();
  }
  const Attempt& s = *source;
  // The source must be an earlier, different run in the same session generation, for example
  // attempt 1 before attempt 2. The authorization epochs may differ and are not compared.
  if (!s.Valid() || (!reexecution && !IsStableIdentifier(recovery_preflight_id)) ||
      s.invocation_id == target.invocation_id || s.provider_task_id == target.provider_task_id ||
      s.attempt_no >= target.attempt_no || s.session_generation != target.session_generation) {
    return Fail(kSourceInvalid);
  }
  return base::Ok();
}

// Leaves out the schema, reference, attempts and preflight data, so grants for successive attempts
// of one step still match.
bool Grant::SameScope(const Grant& o) const {
  return enterprise_code == o.enterprise_code && user_id == o.user_id &&
         desktop_instance_code == o.desktop_instance_code && application_id == o.application_id &&
         workflow_instance_id == o.workflow_instance_id &&
         governed_invocation_id == o.governed_invocation_id && graph_run_id == o.graph_run_id &&
         node_instance_id == o.node_instance_id && tool_code == o.tool_code && skill_code == o.skill_code &&
         binding_id == o.binding_id && binding_version == o.binding_version;
}

}  // namespace cloudcontracts::executioncheckpoint
