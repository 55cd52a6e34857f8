// Creation experiences: the published creation form of an application, its projection
// to one user session, the references that name them, and the design closure reference
// carried by workflow contracts. The capability router validates projections; video
// creation requests and the workflow contracts check the references.
//   if (auto st = application::ValidateShellCreationExperienceProjectionRefForProjection(ref, proj, now);
//   !st)
//     return st;   // "shell_creation_experience_projection_ref_mismatch", ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"

namespace application {

// An exact rational: ticks over timescale (durations, frame rates).
struct VideoCreationExactTime {
  // The 0/0 default is a placeholder that a real value must replace. A rate of 30000 ticks over a
  // timescale of 1001 is about 29.97 per second, held without rounding.
  int64_t ticks = 0;
  // Acts as the divisor, so zero names no time; an option whose exact_time has timescale 0 fails
  // as shell_creation_experience_option_invalid.
  int64_t timescale = 0;
  // Compares the two members, not the quotient: 1/2 and 2/4 are unequal although they are the same
  // number.
  bool operator==(const VideoCreationExactTime&) const = default;
  // The codec reads this table, so a member added to the struct stays out of the JSON until it is
  // listed here too.
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = VideoCreationExactTime;
    return j::Fields(j::Field("ticks", &R::ticks), j::Field("timescale", &R::timescale)).CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreationExactTime);

// Serves both the options and the authorized_use_options of an item. It is an aggregate that
// callers fill by position, so a member inserted in the middle shifts the meaning of existing
// initialisers.
struct ShellCreationExperienceOption {
  // Compared after trimming when a list is checked for repeats, so "edit " clashes with "edit".
  std::string code;
  std::string label;
  std::string description;
  int64_t order = 0;
  // Stays unset for options that carry no time; once set, it must hold a usable rational.
  std::optional<VideoCreationExactTime> exact_time;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ShellCreationExperienceOption;
    // Code and label are written even when empty, while the other members are dropped when empty.
    // A missing order and an order of 0 therefore look the same to a reader.
    return j::Fields(j::Field("code", &R::code), j::Field("label", &R::label),
                     j::Field("description", &R::description, j::kOmitEmpty),
                     j::Field("order", &R::order, j::kOmitEmpty),
                     j::Field("exact_time", &R::exact_time, j::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(ShellCreationExperienceOption);

// A capability operation that consumes an advanced setting.
struct ShellCreationPreferenceConsumptionScope {
  // The two codes form one pair, and a pair may appear once within a setting but again on another
  // setting. A code may be 512 bytes long, not 513, and a tab inside it is refused.
  std::string capability_code;
  std::string operation_code;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ShellCreationPreferenceConsumptionScope;
    return j::Fields(j::Field("capability_code", &R::capability_code),
                     j::Field("operation_code", &R::operation_code))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(ShellCreationPreferenceConsumptionScope);

// One field, mode or option of the creation form.
struct ShellCreationExperienceItem {
  // Must be unique within its group after trimming, so "instruction" and " instruction " collide.
  // The same code may appear in two different groups.
  std::string code;
  // A label of nothing but spaces counts as missing and makes the item invalid.
  std::string label;
  std::string description;
  std::string value_kind;
  // Has to agree with the item's other members: a provider reference shown with "select" instead
  // of its picker is refused.
  std::string control_kind;
  std::string placeholder;
  std::string group;
  // Read in two ways. The general item check trims it, so " request " passes on an entry field,
  // but an advanced setting needs the exact text, so " execution" fails there.
  std::string scope;
  // Comes from a fixed set of known units; "hours", for one, is refused.
  std::string unit;
  int64_t order = 0;
  bool required = false;
  // Optional so that a missing bound differs from a bound of zero. With a minimum of 5, a maximum
  // of 5 passes, 4 fails, and an unset maximum passes.
  std::optional<int64_t> minimum;
  std::optional<int64_t> maximum;
  // Tied to the provider picker, which needs at least one code and no repeats after trimming, so
  // {"a", " a"} fails. A text field that carries codes is refused.
  std::vector<std::string> capability_codes;
  // Belongs to advanced settings, where at least one is required; a creation mode that carries one
  // is refused.
  std::vector<ShellCreationPreferenceConsumptionScope> preference_consumption_scopes;
  std::vector<ShellCreationExperienceOption> authorized_use_options;
  // A material role needs at least one kind, and an entry field may have none. Kinds are matched
  // without trimming, so "image " is refused, and so is "image" listed twice.
  std::vector<std::string> accepted_media_kinds;
  std::vector<ShellCreationExperienceOption> options;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ShellCreationExperienceItem;
    return j::Fields(
               j::Field("code", &R::code), j::Field("label", &R::label),
               j::Field("description", &R::description, j::kOmitEmpty),
               j::Field("value_kind", &R::value_kind, j::kOmitEmpty),
               j::Field("control_kind", &R::control_kind, j::kOmitEmpty),
               j::Field("placeholder", &R::placeholder, j::kOmitEmpty),
               j::Field("group", &R::group, j::kOmitEmpty), j::Field("scope", &R::scope, j::kOmitEmpty),
               j::Field("unit", &R::unit, j::kOmitEmpty), j::Field("order", &R::order, j::kOmitEmpty),
               j::Field("required", &R::required, j::kOmitEmpty),
               j::Field("minimum", &R::minimum, j::kOmitEmpty),
               j::Field("maximum", &R::maximum, j::kOmitEmpty),
               j::Field("capability_codes", &R::capability_codes, j::kOmitEmpty),
               j::Field("preference_consumption_scopes", &R::preference_consumption_scopes, j::kOmitEmpty),
               j::Field("authorized_use_options", &R::authorized_use_options, j::kOmitEmpty),
               j::Field("accepted_media_kinds", &R::accepted_media_kinds, j::kOmitEmpty),
               j::Field("options", &R::options, j::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(ShellCreationExperienceItem);

// These names travel inside stored and exchanged records and are matched as a whole, so changing
// one makes existing records fail their check. References and the objects they name have different
// schemas.
inline constexpr std::string_view kShellCreationExperienceRefSchema =
    "tessiva.shell_creation_experience_ref.v1";
inline constexpr std::string_view kShellCreationExperienceDefinitionSchema =
    "tessiva.shell_creation_experience_definition.v1";
inline constexpr std::string_view kShellCreationExperienceProjectionSchema =
    "tessiva.shell_creation_experience_projection.v1";
inline constexpr std::string_view kShellCreationExperienceProjectionRefSchema =
    "tessiva.shell_creation_experience_projection_ref.v1";
inline constexpr std::string_view kApplicationDesignClosureRefSchema =
    "tessiva.application_design_closure_ref.v1";

// The reference to one published experience revision.
struct ShellCreationExperienceRef {
  std::string schema;
  std::string application_id;
  std::string experience_id;
  // Must pin one fixed revision. The word "latest" is refused in any case and with padding, as in
  // " LATEST ", because its target would move; "latest-2" is an ordinary name and passes.
  std::string revision;
  // Counts as published after trimming and ignoring case, so " Published " passes and "draft" does
  // not.
  std::string lifecycle_state;
  // Compares raw text, so two references that both pass validation can still differ, for example
  // by the case or padding of the state.
  bool operator==(const ShellCreationExperienceRef&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ShellCreationExperienceRef;
    return j::Fields(j::Field("schema", &R::schema), j::Field("application_id", &R::application_id),
                     j::Field("experience_id", &R::experience_id), j::Field("revision", &R::revision),
                     j::Field("lifecycle_state", &R::lifecycle_state))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(ShellCreationExperienceRef);

// One published revision of an experience. Its eleven item lists, in declared order,
// are its groups.
struct ShellCreationExperienceDefinition {
  std::string schema;
  std::string application_id;
  std::string experience_id;
  // Follows the same rule against "latest" as the reference, but a failure is reported with the
  // definition's own code.
  std::string revision;
  std::string lifecycle_state;
  // Must not be empty; a definition without entry fields is reported as incomplete.
  std::vector<ShellCreationExperienceItem> entry_fields;
  std::vector<ShellCreationExperienceItem> creation_modes;
  std::vector<ShellCreationExperienceItem> experience_modes;
  std::vector<ShellCreationExperienceItem> quality_priorities;
  std::vector<ShellCreationExperienceItem> locales;
  // The other list that must not be empty.
  std::vector<ShellCreationExperienceItem> delivery_options;
  // Items here have to state their accepted media kinds.
  std::vector<ShellCreationExperienceItem> material_roles;
  std::vector<ShellCreationExperienceItem> audio_options;
  std::vector<ShellCreationExperienceItem> confirmation_points;
  std::vector<ShellCreationExperienceItem> preauthorization_points;
  // The strictest group: an item's code must be one of the execution preference keys, its scope
  // must be exact, and it must list the operations that consume it.
  std::vector<ShellCreationExperienceItem> advanced_settings;
  std::string title;
  std::string subtitle;
  std::string submit_label;

  // The reference naming this revision (fields copied unchanged).
  ShellCreationExperienceRef Ref() const;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ShellCreationExperienceDefinition;
    // The entry_fields and delivery_options lists lack kOmitEmpty because a definition needs them,
    // so they are written even when empty. The other lists disappear from the JSON when they hold
    // nothing.
    return j::Fields(
               j::Field("schema", &R::schema), j::Field("application_id", &R::application_id),
               j::Field("experience_id", &R::experience_id), j::Field("revision", &R::revision),
               j::Field("lifecycle_state", &R::lifecycle_state), j::Field("entry_fields", &R::entry_fields),
               j::Field("creation_modes", &R::creation_modes, j::kOmitEmpty),
               j::Field("experience_modes", &R::experience_modes, j::kOmitEmpty),
               j::Field("quality_priorities", &R::quality_priorities, j::kOmitEmpty),
               j::Field("locales", &R::locales, j::kOmitEmpty),
               j::Field("delivery_options", &R::delivery_options),
               j::Field("material_roles", &R::material_roles, j::kOmitEmpty),
               j::Field("audio_options", &R::audio_options, j::kOmitEmpty),
               j::Field("confirmation_points", &R::confirmation_points, j::kOmitEmpty),
               j::Field("preauthorization_points", &R::preauthorization_points, j::kOmitEmpty),
               j::Field("advanced_settings", &R::advanced_settings, j::kOmitEmpty),
               j::Field("title", &R::title, j::kOmitEmpty), j::Field("subtitle", &R::subtitle, j::kOmitEmpty),
               j::Field("submit_label", &R::submit_label, j::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(ShellCreationExperienceDefinition);

// The reference to a projection, as a creation request carries it.
struct ShellCreationExperienceProjectionRef {
  // Holds the projection reference schema, not the projection's own, so Ref() sets this member
  // instead of copying it.
  std::string schema;
  std::string projection_id;
  std::string enterprise_code;
  std::string user_id;
  std::string desktop_instance_code;
  std::string session_generation;
  std::string authorization_epoch;
  // Must equal the application inside experience_ref; a reference that disagrees with itself is
  // refused before any projection is looked at.
  std::string application_id;
  ShellCreationExperienceRef experience_ref;
  // Repeated here so that an old reference can be refused without its projection. Matching
  // compares instants, so another UTC offset is fine but a difference of one nanosecond is not.
  base::Timestamp expires_at;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ShellCreationExperienceProjectionRef;
    return j::Fields(j::Field("schema", &R::schema), j::Field("projection_id", &R::projection_id),
                     j::Field("enterprise_code", &R::enterprise_code), j::Field("user_id", &R::user_id),
                     j::Field("desktop_instance_code", &R::desktop_instance_code),
                     j::Field("session_generation", &R::session_generation),
                     j::Field("authorization_epoch", &R::authorization_epoch),
                     j::Field("application_id", &R::application_id),
                     j::Field("experience_ref", &R::experience_ref), j::Field("expires_at", &R::expires_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(ShellCreationExperienceProjectionRef);

// An experience handed to one user session, valid until expires_at.
struct ShellCreationExperienceProjection {
  std::string schema;
  std::string projection_id;
  std::string enterprise_code;
  std::string user_id;
  std::string desktop_instance_code;
  // Blank text is refused, and the ideographic space U+3000 counts as blank too.
  std::string session_generation;
  std::string authorization_epoch;
  // Has to agree with the application named by the reference and the definition below.
  std::string application_id;
  // Must describe the embedded experience exactly. "published" here and "Published " there both
  // pass as states, yet the projection fails with a mismatch.
  ShellCreationExperienceRef experience_ref;
  ShellCreationExperienceDefinition experience;
  // Must lie before expires_at; a projection that expires at the moment of issue is treated as
  // expired.
  base::Timestamp issued_at;
  // The end is exclusive: when now equals expires_at, the projection has already expired.
  base::Timestamp expires_at;

  // The reference naming this projection (fields copied unchanged).
  ShellCreationExperienceProjectionRef Ref() const;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ShellCreationExperienceProjection;
    return j::Fields(j::Field("schema", &R::schema), j::Field("projection_id", &R::projection_id),
                     j::Field("enterprise_code", &R::enterprise_code), j::Field("user_id", &R::user_id),
                     j::Field("desktop_instance_code", &R::desktop_instance_code),
                     j::Field("session_generation", &R::session_generation),
                     j::Field("authorization_epoch", &R::authorization_epoch),
                     j::Field("application_id", &R::application_id),
                     j::Field("experience_ref", &R::experience_ref), j::Field("experience", &R::experience),
                     j::Field("issued_at", &R::issued_at), j::Field("expires_at", &R::expires_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(ShellCreationExperienceProjection);

// A reference to one published design object of an application.
struct ApplicationDesignClosureRef {
  std::string schema;
  std::string application_id;
  std::string object_id;
  // Refuses "latest", padded or not, for the same reason as an experience revision.
  std::string revision_or_version;
  // Matched loosely like the other states, so "PUBLISHED" passes and "retired" does not.
  std::string lifecycle_state;
  bool operator==(const ApplicationDesignClosureRef&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ApplicationDesignClosureRef;
    // No member is optional here, so an empty one still shows up in the JSON as an empty string.
    return j::Fields(j::Field("schema", &R::schema), j::Field("application_id", &R::application_id),
                     j::Field("object_id", &R::object_id),
                     j::Field("revision_or_version", &R::revision_or_version),
                     j::Field("lifecycle_state", &R::lifecycle_state))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(ApplicationDesignClosureRef);

// Checks; each returns the first failing rule's code and only reads its arguments.
[[nodiscard]] base::Status ValidateShellCreationExperienceRef(const ShellCreationExperienceRef& ref);
// Reports a bad schema, a blank member or a "latest" revision as invalid, and a wrong state with a
// separate not-published code.
[[nodiscard]] base::Status ValidateApplicationDesignClosureRef(const ApplicationDesignClosureRef& ref);
// The rules of a definition inside a projection.
[[nodiscard]] base::Status ValidateProjectedShellCreationExperienceDefinition(
    const ShellCreationExperienceDefinition& definition);
// Covers the projection's own members, its lifetime, its reference, the whole definition and the
// agreement between them. The caller passes now, so one request can use a single moment for all
// its checks.
[[nodiscard]] base::Status ValidateShellCreationExperienceProjection(
    const ShellCreationExperienceProjection& projection, const base::Timestamp& now);
// Checks the reference on its own: that it is well formed, unexpired and agrees on the
// application. It does not show that the projection exists or matches; the next function compares
// the two.
[[nodiscard]] base::Status ValidateShellCreationExperienceProjectionRef(
    const ShellCreationExperienceProjectionRef& ref, const base::Timestamp& now);
// The reference must name exactly this projection (expiry as the same instant).
[[nodiscard]] base::Status ValidateShellCreationExperienceProjectionRefForProjection(
    const ShellCreationExperienceProjectionRef& ref, const ShellCreationExperienceProjection& projection,
    const base::Timestamp& now);

// True for the four execution preference keys an advanced setting may offer:
// "candidate_count", "execution_priority_code", "generation_provider_ref",
// "technical_plan_inspection".
bool IsVideoCreationExecutionPreferenceFieldCode(std::string_view code);

}  // namespace application
