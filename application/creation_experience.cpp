/*
 * Validates creation experience definitions, projections of them for a user session, and the
 * references to both. A definition is checked from its head fields to its items, then its
 * preference scopes and media kinds. A projection check covers its own fields and expiry, then the
 * embedded reference and definition, then whether these agree. The strictest check validates a
 * reference and a projection separately and compares the reference with the one the projection
 * builds. Checks stop at the first failure, so the order of the steps decides which code a caller
 * sees. Nothing is modified or remembered between calls.
 */
#include "application/creation_experience.h"

#include <array>
#include <set>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace application {
namespace {

base::Status Code(std::string_view code) { return base::Fail(code); }

// Padding and case are ignored, so " Latest " is caught too. Refusing this word keeps a reference
// tied to one named revision. A blank revision is not caught here, which is why callers also test
// IsBlank.
bool IsLatest(std::string_view revision) { return base::EqualFold(base::TrimSpace(revision), "latest"); }

bool IsPublished(std::string_view state) { return base::FoldCase(base::TrimSpace(state)) == "published"; }

// The trimmed value is empty or one of the allowed texts.
template <size_t N>
bool InSet(std::string_view value, const std::array<std::string_view, N>& allowed) {
  // Case counts here, unlike in IsLatest and IsPublished: " text " is accepted but "Text" is not.
  // A blank value passes as "not set", so a caller that needs a value must check for it
  // separately.
  std::string t = base::TrimSpace(value);
  if (t.empty()) return true;
  for (auto a : allowed) {
    if (t == a) return true;
  }
  return false;
}

// The array size is written out, so a new name needs a higher number as well; otherwise the list
// does not compile.
constexpr std::array<std::string_view, 13> kValueKinds = {
    "string",   "text",         "integer",      "number",       "boolean", "single_select", "multi_select",
    "duration", "aspect_ratio", "artifact_ref", "provider_ref", "action",  "readonly"};
constexpr std::array<std::string_view, 15> kControlKinds = {"text",
                                                            "textarea",
                                                            "number",
                                                            "select",
                                                            "radio",
                                                            "checkbox",
                                                            "toggle",
                                                            "segmented",
                                                            "button",
                                                            "duration_picker",
                                                            "aspect_ratio_picker",
                                                            "material_picker",
                                                            "audio_picker",
                                                            "provider_picker",
                                                            "readonly"};
// ValidateDefinition accepts only "execution" from this list for an advanced setting.
constexpr std::array<std::string_view, 7> kScopes = {"request",      "delivery",         "material", "audio",
                                                     "confirmation", "preauthorization", "execution"};
constexpr std::array<std::string_view, 4> kUnits = {"seconds", "frames", "count", "pixels"};
// Unlike the lists above, these are compared without trimming, and an empty entry is refused.
constexpr std::array<std::string_view, 4> kMediaKinds = {"image", "video", "audio", "text"};

// Finds white space at either end as well as inside, so a caller that tolerates padding has to
// trim first.
bool HasInnerSpace(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; }

// Capability codes of a provider picker: non-empty after trimming, no white space
// inside, each once.
bool ValidCreationExperienceCodes(const std::vector<std::string>& codes) {
  // A provider picker must name at least one capability, so an empty list fails.
  if (codes.empty()) return false;
  std::set<std::string> seen;
  for (const auto& c : codes) {
    std::string t = base::TrimSpace(c);
    // insert reports false for a code already seen. Since the trimmed form is stored, "a" and " a
    // " count as duplicates.
    if (t.empty() || HasInnerSpace(t) || !seen.insert(t).second) return false;
  }
  return true;
}

// An empty list is valid, because options are not mandatory. Each call has its own set, so the
// same code may appear in both the options and the authorized-use options of one item.
bool ValidOptions(const std::vector<ShellCreationExperienceOption>& options) {
  std::set<std::string> seen;
  for (const auto& o : options) {
    std::string code = base::TrimSpace(o.code);
    if (code.empty() || base::IsBlank(o.label) || !seen.insert(code).second) return false;
    // The exact time may be left out, but once given both parts must be above zero: 0 ticks at a
    // timescale of 30 fails.
    if (o.exact_time && (o.exact_time->ticks <= 0 || o.exact_time->timescale <= 0)) return false;
  }
  return true;
}

// A preference scope code: not empty, not padded, at most 512 bytes, no space, tab,
// carriage return or line feed.
bool CanonicalPreferenceScopeCode(std::string_view code) {
  // A padded code is refused and not trimmed, so the duplicate check in ValidateDefinition can
  // compare the raw texts. A code of 512 bytes passes and one of 513 fails.
  return !code.empty() && code.size() <= 512 && base::TrimSpace(code) == code && !HasInnerSpace(code);
}

// The caller owns the set and passes the same one for a whole group, which is how a code repeated
// by a later item is found.
base::Status ValidateItem(const ShellCreationExperienceItem& item, std::set<std::string>& seen) {
  std::string code = base::TrimSpace(item.code);
  if (code.empty() || base::IsBlank(item.label) || !seen.insert(code).second) {
    return Code("shell_creation_experience_item_invalid");
  }
  // A blank kind, scope or unit passes, as InSet treats it as not set.
  if (!InSet(item.value_kind, kValueKinds) || !InSet(item.control_kind, kControlKinds) ||
      !InSet(item.scope, kScopes) || !InSet(item.unit, kUnits)) {
    return Code("shell_creation_experience_item_contract_invalid");
  }
  // The range is tested only when both bounds are given. Equal bounds pass: 5 to 5 is valid, while
  // a minimum of 5 with a maximum of 4 is not.
  if (item.minimum && item.maximum && *item.maximum < *item.minimum) {
    return Code("shell_creation_experience_item_range_invalid");
  }
  // Either marker brings an item into this branch, and then both are needed along with valid
  // capability codes. A "provider_ref" value with a "select" control fails, for example. An item
  // with neither marker must carry no capability codes.
  if (item.value_kind == "provider_ref" || item.control_kind == "provider_picker") {
    if (item.value_kind != "provider_ref" || item.control_kind != "provider_picker" ||
        !ValidCreationExperienceCodes(item.capability_codes)) {
      return Code("shell_creation_experience_provider_picker_invalid");
    }
  } else if (!item.capability_codes.empty()) {
    return Code("shell_creation_experience_provider_picker_invalid");
  }
  if (!ValidOptions(item.options) || !ValidOptions(item.authorized_use_options)) {
    return Code("shell_creation_experience_option_invalid");
  }
  return base::Ok();
}

// The eleven groups in order; the material roles are the seventh.
std::array<const std::vector<ShellCreationExperienceItem>*, 11> Groups(
    const ShellCreationExperienceDefinition& d) {
  // The pointers lead into the definition, so the array must not outlive it. The two index
  // constants below depend on this order; moving or inserting a group means adjusting them.
  return {&d.entry_fields,
          &d.creation_modes,
          &d.experience_modes,
          &d.quality_priorities,
          &d.locales,
          &d.delivery_options,
          &d.material_roles,
          &d.audio_options,
          &d.confirmation_points,
          &d.preauthorization_points,
          &d.advanced_settings};
}
constexpr size_t kMaterialRolesGroup = 6;
// The advanced settings come last, so a loop that stops before this index visits the other ten
// groups.
constexpr size_t kAdvancedSettingsGroup = 10;

// Material roles must each list at least one media kind, and items of the other groups must list
// none.
base::Status ValidateAcceptedMediaKinds(const ShellCreationExperienceDefinition& d) {
  for (const auto& role : d.material_roles) {
    if (role.accepted_media_kinds.empty())
      return Code("shell_creation_experience_accepted_media_kinds_required");
    std::set<std::string> seen;
    for (const auto& kind : role.accepted_media_kinds) {
      bool known = false;
      for (auto k : kMediaKinds) known = known || kind == k;
      // A kind listed twice in one role fails with the same code as an unknown kind. The set is
      // new for each role, so two roles may both accept "image".
      if (!known || !seen.insert(kind).second)
        return Code("shell_creation_experience_accepted_media_kinds_invalid");
    }
  }
  auto groups = Groups(d);
  for (size_t g = 0; g < groups.size(); ++g) {
    // The material roles were checked above; without this skip their required kinds would be
    // reported as errors.
    if (g == kMaterialRolesGroup) continue;
    for (const auto& item : *groups[g]) {
      if (!item.accepted_media_kinds.empty())
        return Code("shell_creation_experience_accepted_media_kinds_invalid");
    }
  }
  return base::Ok();
}

// The head fields and the published state are checked before any item, so a draft is reported as
// unpublished whatever its items contain.
base::Status ValidateDefinition(const ShellCreationExperienceDefinition& d) {
  if (d.schema != kShellCreationExperienceDefinitionSchema || base::IsBlank(d.application_id) ||
      base::IsBlank(d.experience_id) || base::IsBlank(d.revision) || IsLatest(d.revision)) {
    return Code("shell_creation_experience_definition_invalid");
  }
  if (!IsPublished(d.lifecycle_state)) return Code("shell_creation_experience_definition_not_published");
  // Only these two groups must have entries; the other nine may be empty.
  if (d.entry_fields.empty() || d.delivery_options.empty()) {
    return Code("shell_creation_experience_definition_incomplete");
  }
  auto groups = Groups(d);
  for (const auto* group : groups) {
    // A new set for each group: a code may occur in two groups but not twice within one.
    std::set<std::string> seen;
    for (const auto& item : *group) {
      if (auto st = ValidateItem(item, seen); !st) return st;
    }
  }
  // Runs over indexes 0 to 9. The advanced settings at index 10 are the one group that has to
  // carry preference scopes, and the next loop checks them.
  for (size_t g = 0; g < kAdvancedSettingsGroup; ++g) {
    for (const auto& item : *groups[g]) {
      if (!item.preference_consumption_scopes.empty())
        return Code("shell_creation_preference_scope_forbidden");
    }
  }
  // Scope and code are compared as they stand, so a padded "execution" fails here although
  // ValidateItem accepted it. A definition without advanced settings passes.
  for (const auto& setting : d.advanced_settings) {
    if (setting.scope != "execution" || !IsVideoCreationExecutionPreferenceFieldCode(setting.code) ||
        setting.preference_consumption_scopes.empty()) {
      return Code("shell_creation_preference_scope_required");
    }
    // The pair has to be unique within one setting, not each half: (a, x) with (a, y) passes,
    // while a second (a, x) is a duplicate. The format test runs first, so padded variants never
    // reach the set.
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& scope : setting.preference_consumption_scopes) {
      if (!CanonicalPreferenceScopeCode(scope.capability_code) ||
          !CanonicalPreferenceScopeCode(scope.operation_code)) {
        return Code("shell_creation_preference_scope_invalid");
      }
      if (!seen.emplace(scope.capability_code, scope.operation_code).second) {
        return Code("shell_creation_preference_scope_duplicate");
      }
    }
  }
  return ValidateAcceptedMediaKinds(d);
}

}  // namespace

// ValidateDefinition accepts advanced settings with these codes only, so a new setting has to be
// added here before a definition can use it.
bool IsVideoCreationExecutionPreferenceFieldCode(std::string_view code) {
  return code == "candidate_count" || code == "execution_priority_code" ||
         code == "generation_provider_ref" || code == "technical_plan_inspection";
}

ShellCreationExperienceRef ShellCreationExperienceDefinition::Ref() const {
  // The values are matched by position. Two text fields in the wrong order would still compile and
  // give a wrong reference.
  return {std::string(kShellCreationExperienceRefSchema), application_id, experience_id, revision,
          lifecycle_state};
}

// The reference has its own schema name and carries the expiry but not the issue time. A field
// added to it needs to be set here and compared in
// ValidateShellCreationExperienceProjectionRefForProjection, or a difference in it goes unnoticed.
ShellCreationExperienceProjectionRef ShellCreationExperienceProjection::Ref() const {
  ShellCreationExperienceProjectionRef r;
  r.schema = std::string(kShellCreationExperienceProjectionRefSchema);
  r.projection_id = projection_id;
  r.enterprise_code = enterprise_code;
  r.user_id = user_id;
  r.desktop_instance_code = desktop_instance_code;
  r.session_generation = session_generation;
  r.authorization_epoch = authorization_epoch;
  r.application_id = application_id;
  r.experience_ref = experience_ref;
  r.expires_at = expires_at;
  return r;
}

base::Status ValidateShellCreationExperienceRef(const ShellCreationExperienceRef& ref) {
  if (ref.schema != kShellCreationExperienceRefSchema || base::IsBlank(ref.application_id) ||
      base::IsBlank(ref.experience_id) || base::IsBlank(ref.revision) || IsLatest(ref.revision)) {
    return Code("shell_creation_experience_ref_invalid");
  }
  // Reported under its own code, so a caller can tell a well-formed reference to an unpublished
  // experience from a malformed one.
  if (!IsPublished(ref.lifecycle_state)) return Code("shell_creation_experience_not_published");
  return base::Ok();
}

// Follows the same pattern as the experience reference: named fields first, a pinned revision or
// version, then the published state.
base::Status ValidateApplicationDesignClosureRef(const ApplicationDesignClosureRef& ref) {
  if (ref.schema != kApplicationDesignClosureRefSchema || base::IsBlank(ref.application_id) ||
      base::IsBlank(ref.object_id) || base::IsBlank(ref.revision_or_version) ||
      IsLatest(ref.revision_or_version)) {
    return Code("application_design_closure_ref_invalid");
  }
  if (!IsPublished(ref.lifecycle_state)) return Code("application_design_closure_not_published");
  return base::Ok();
}

// Makes the definition check available outside the unnamed namespace, without the session fields
// and expiry that a projection adds.
base::Status ValidateProjectedShellCreationExperienceDefinition(
    const ShellCreationExperienceDefinition& definition) {
  return ValidateDefinition(definition);
}

base::Status ValidateShellCreationExperienceProjection(const ShellCreationExperienceProjection& p,
                                                       const base::Timestamp& now) {
  if (p.schema != kShellCreationExperienceProjectionSchema || base::IsBlank(p.projection_id) ||
      base::IsBlank(p.enterprise_code) || base::IsBlank(p.user_id) ||
      base::IsBlank(p.desktop_instance_code) || base::IsBlank(p.session_generation) ||
      base::IsBlank(p.authorization_epoch) || base::IsBlank(p.application_id)) {
    return Code("shell_creation_experience_projection_invalid");
  }
  // The expiry has to come after the issue time as well as after now. A projection whose expiry
  // precedes its issue time is therefore reported as expired, even if that expiry still lies
  // ahead.
  if (!p.expires_at.After(p.issued_at) || !p.expires_at.After(now)) {
    return Code("shell_creation_experience_projection_expired");
  }
  // Both embedded parts are validated before they are compared, so a malformed one is reported
  // under its own code and not as a mismatch.
  if (auto st = ValidateShellCreationExperienceRef(p.experience_ref); !st) return st;
  if (auto st = ValidateProjectedShellCreationExperienceDefinition(p.experience); !st) return st;
  // The reference is compared with one built afresh from the definition, so a revision changed in
  // only one of the two is found.
  if (p.application_id != p.experience_ref.application_id ||
      p.application_id != p.experience.application_id || !(p.experience_ref == p.experience.Ref())) {
    return Code("shell_creation_experience_ref_mismatch");
  }
  return base::Ok();
}

base::Status ValidateShellCreationExperienceProjectionRef(const ShellCreationExperienceProjectionRef& ref,
                                                          const base::Timestamp& now) {
  if (ref.schema != kShellCreationExperienceProjectionRefSchema || base::IsBlank(ref.projection_id) ||
      base::IsBlank(ref.enterprise_code) || base::IsBlank(ref.user_id) ||
      base::IsBlank(ref.desktop_instance_code) || base::IsBlank(ref.session_generation) ||
      base::IsBlank(ref.authorization_epoch) || base::IsBlank(ref.application_id)) {
    return Code("shell_creation_experience_projection_ref_invalid");
  }
  // A reference holds no issue time, so only now can be tested here.
  if (!ref.expires_at.After(now)) return Code("shell_creation_experience_projection_expired");
  if (auto st = ValidateShellCreationExperienceRef(ref.experience_ref); !st) return st;
  if (ref.application_id != ref.experience_ref.application_id) {
    return Code("shell_creation_experience_application_mismatch");
  }
  return base::Ok();
}

base::Status ValidateShellCreationExperienceProjectionRefForProjection(
    const ShellCreationExperienceProjectionRef& ref, const ShellCreationExperienceProjection& projection,
    const base::Timestamp& now) {
  // The reference is checked first: if both sides have expired, the failure comes from the
  // reference and the projection is not examined.
  if (auto st = ValidateShellCreationExperienceProjectionRef(ref, now); !st) return st;
  if (auto st = ValidateShellCreationExperienceProjection(projection, now); !st) return st;
  ShellCreationExperienceProjectionRef want = projection.Ref();
  // The expected values come from Ref(), so the comparison follows the same mapping used to create
  // references. The expiry is compared through SameInstant, the other fields with ==.
  bool same = ref.schema == want.schema && ref.projection_id == want.projection_id &&
              ref.enterprise_code == want.enterprise_code && ref.user_id == want.user_id &&
              ref.desktop_instance_code == want.desktop_instance_code &&
              ref.session_generation == want.session_generation &&
              ref.authorization_epoch == want.authorization_epoch &&
              ref.application_id == want.application_id && ref.expires_at.SameInstant(want.expires_at) &&
              ref.experience_ref == want.experience_ref;
  if (!same) return Code("shell_creation_experience_projection_ref_mismatch");
  return base::Ok();
}

}  // namespace application
