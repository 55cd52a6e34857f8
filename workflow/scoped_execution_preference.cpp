/*
 * Checks that execution preferences attached to single capability operations agree with the one
 * explicit preference and with the workflow itself. The scopes found in the definition come first,
 * declarations are tested against those, scoped preferences against both, and last comes a check
 * that no set explicit field was left unused. Each stage relies on the sets built by the one
 * before, and the first failure ends the validation.
 */
#include "workflow/scoped_execution_preference.h"

#include <array>

#include "base/text.h"
#include "workflow/contract_util.h"

namespace workflow {

namespace {

using application::VideoCreationExecutionPreference;

// Positions matter: SetFields and FieldEqual refer to these entries by index, so reordering them
// means changing both functions too.
constexpr std::array<std::string_view, 4> kFieldCodes = {
    "technical_plan_inspection", "generation_provider_ref", "candidate_count", "execution_priority_code"};

bool IsFieldCode(std::string_view code) {
  for (auto f : kFieldCodes) {
    if (f == code) return true;
  }
  return false;
}

// The set fields, in the fixed field order.
std::vector<std::string_view> SetFields(const VideoCreationExecutionPreference& p) {
  // A field counts as set only when it differs from its zero value. An inspection flag of false or
  // a candidate count of 0 is therefore the same as not giving one.
  std::vector<std::string_view> out;
  if (p.technical_plan_inspection) out.push_back(kFieldCodes[0]);
  if (!p.generation_provider_ref.empty()) out.push_back(kFieldCodes[1]);
  if (p.candidate_count != 0) out.push_back(kFieldCodes[2]);
  if (!p.execution_priority_code.empty()) out.push_back(kFieldCodes[3]);
  return out;
}

bool FieldEqual(std::string_view field, const VideoCreationExecutionPreference& a,
                const VideoCreationExecutionPreference& b) {
  if (field == kFieldCodes[0]) return a.technical_plan_inspection == b.technical_plan_inspection;
  if (field == kFieldCodes[1]) return a.generation_provider_ref == b.generation_provider_ref;
  if (field == kFieldCodes[2]) return a.candidate_count == b.candidate_count;
  // Any name other than the first three ends up here, so callers must pass one of kFieldCodes.
  return a.execution_priority_code == b.execution_priority_code;
}

bool FieldSet(std::string_view field, const VideoCreationExecutionPreference& p) {
  for (auto f : SetFields(p)) {
    if (f == field) return true;
  }
  return false;
}

using base::Fail;

}  // namespace

bool CanonicalExecutionPreferenceCode(std::string_view code) {
  // At most 512 bytes, and never altered: a code with outer space is refused, not trimmed. The
  // search below extends this to inner blanks, so "a b" fails as well.
  if (code.empty() || code.size() > 512 || base::TrimSpace(code) != code) return false;
  return code.find_first_of(" \t\r\n") == std::string_view::npos;
}

bool CanonicalExecutionPreferenceScope(const application::VideoCreationExecutionPreferenceScope& scope) {
  return CanonicalExecutionPreferenceCode(scope.capability_code) &&
         CanonicalExecutionPreferenceCode(scope.operation_code);
}

base::Result<std::set<CapabilityOperationScope>> ExactCapabilityOperationScopes(const Definition& def) {
  std::set<CapabilityOperationScope> scopes;
  // A definition without nodes gives an empty set, not an error; any declaration or scoped
  // preference then fails for want of a scope.
  if (!def.nodes) return scopes;
  for (const Node& n : *def.nodes) {
    if (n.type != "capability") continue;
    std::string cap = ConfigString(n, "capability_ref"), op = ConfigString(n, "operation");
    if (!CanonicalExecutionPreferenceCode(cap) || !CanonicalExecutionPreferenceCode(op)) {
      return base::Fail(kWorkflowCapabilityOperationScopeInvalid);
    }
    // Several nodes may run the same operation; the set folds them into one scope.
    scopes.emplace(std::move(cap), std::move(op));
  }
  return scopes;
}

base::Status ValidateScopedVideoCreationExecutionPreferences(
    const VideoCreationExecutionPreference& explicit_preference,
    const std::vector<application::ScopedVideoCreationExecutionPreference>& scoped,
    const std::vector<application::VideoCreationExecutionPreferenceScopeDeclaration>& declarations,
    const Definition& def) {
  auto scopes = ExactCapabilityOperationScopes(def);
  if (!scopes) return std::unexpected(scopes.error());

  // Keyed by field and scope together, so a field may be declared for several operations but only
  // once for each.
  std::set<std::pair<std::string, CapabilityOperationScope>> declared;
  std::set<std::string, std::less<>> declared_fields;
  for (const auto& d : declarations) {
    if (!IsFieldCode(d.field_code) || !CanonicalExecutionPreferenceScope(d.scope)) {
      return Fail(kExecutionPreferenceScopeDeclarationInvalid);
    }
    CapabilityOperationScope scope{d.scope.capability_code, d.scope.operation_code};
    if (!scopes->contains(scope)) return Fail(kExecutionPreferenceScopeNotInWorkflow);
    if (!declared.emplace(d.field_code, scope).second)
      return Fail(kExecutionPreferenceScopeDeclarationDuplicate);
    declared_fields.insert(d.field_code);
  }

  std::set<CapabilityOperationScope> used;
  std::set<std::string, std::less<>> consumed;
  for (const auto& s : scoped) {
    CapabilityOperationScope scope{s.scope.capability_code, s.scope.operation_code};
    // The insert comes last, so a scope is marked as used only after it has proved valid. A second
    // preference for the same scope makes the insert fail and is refused.
    if (!CanonicalExecutionPreferenceScope(s.scope) || !scopes->contains(scope) ||
        !used.insert(scope).second) {
      return Fail(kScopedExecutionPreferenceScopeInvalid);
    }
    auto fields = SetFields(s.preference);
    if (fields.empty()) return Fail(kScopedExecutionPreferenceEmpty);
    for (std::string_view field : fields) {
      if (!declared.contains({std::string(field), scope}))
        return Fail(kScopedExecutionPreferenceFieldNotDeclared);
      // A scoped value may only repeat the explicit one. With an explicit candidate_count of 3, a
      // scoped 3 passes, while a scoped 2, or any count when the explicit one is unset, is a
      // mismatch.
      if (!FieldSet(field, explicit_preference) || !FieldEqual(field, s.preference, explicit_preference)) {
        return Fail(kScopedExecutionPreferenceValueMismatch);
      }
      consumed.emplace(field);
    }
  }

  // The reverse direction: each set explicit field must have been taken up by at least one scope.
  // With no scoped preferences at all, the first set field in the fixed order is reported, its
  // code appended to the error.
  for (std::string_view field : SetFields(explicit_preference)) {
    if (!declared_fields.contains(field) || !consumed.contains(field)) {
      return base::Fail(std::string(kExecutionPreferenceNotConsumed) + std::string(field));
    }
  }
  return {};
}

}  // namespace workflow
