// The video creation request a user submits through a projected creation experience:
// intent, brief, sources with roles and authorised uses, derived texts, outputs,
// delivery, audio intent and execution preferences. The workflow contracts decode it
// from a prepared start; the run coordinator validates the copy kept in an instance.
//   auto req = application::DecodeVideoCreationRequest(text, now);
//   if (!req) return req.error();   // "video_creation_request_field_required:locale", ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/creation_experience.h"
#include "application/video_mode_configuration.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"

namespace application {

// Requests must match this exactly, so changing it makes every request with the present value fail
// as an invalid identity.
inline constexpr std::string_view kVideoCreationRequestSchema = "tessiva.video_creation_request.v2";
inline constexpr std::string_view kVideoCreationBriefSchema = "tessiva.video_creation_brief.v1";
// Counted in code points, so the text may take more than 20000 bytes.
inline constexpr size_t kVideoCreationUserInstructionMaxLengthV1 = 20000;

// One answer of the brief, which keeps "left open" apart from "forgotten": the state must be given
// even when there is no text.
struct VideoCreationBriefText {
  std::string state;  // "specified" or "unspecified"
  // Up to 2000 characters without outer spaces when specified, and empty when unspecified.
  std::string value;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = VideoCreationBriefText;
    // An empty value is left out when written, so an open answer becomes {"state":"unspecified"}.
    // Names match in any letter case on reading, as in the other records here.
    return j::Fields(j::Field("state", &R::state), j::Field("value", &R::value, j::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreationBriefText);

// All six texts have to carry a state. One left at its default has an empty state, which
// ValidBriefText refuses, so an open point must be marked as "unspecified".
struct VideoCreationBrief {
  std::string schema;
  VideoCreationBriefText expression_goal;
  VideoCreationBriefText audience_takeaway;
  VideoCreationBriefText subject_scene;
  VideoCreationBriefText key_events;
  VideoCreationBriefText camera_style;
  VideoCreationBriefText delivery_notes;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = VideoCreationBrief;
    return j::Fields(j::Field("schema", &R::schema), j::Field("expression_goal", &R::expression_goal),
                     j::Field("audience_takeaway", &R::audience_takeaway),
                     j::Field("subject_scene", &R::subject_scene), j::Field("key_events", &R::key_events),
                     j::Field("camera_style", &R::camera_style),
                     j::Field("delivery_notes", &R::delivery_notes))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreationBrief);

// An artifact offered to the creation, with what it is for and what it may be used for.
struct VideoCreationSource {
  // Unique among the request's sources; source_text_refs point back to it.
  std::string artifact_ref;
  // Between 1 and 32 distinct codes.
  std::vector<std::string> role_codes;
  // Between 1 and 64 distinct codes. An empty list is refused and does not stand for unlimited
  // use.
  std::vector<std::string> authorized_use_codes;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = VideoCreationSource;
    return j::Fields(j::Field("artifact_ref", &R::artifact_ref), j::Field("role_codes", &R::role_codes),
                     j::Field("authorized_use_codes", &R::authorized_use_codes))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreationSource);

// Text derived from one of the request's sources.
struct VideoCreationSourceTextReference {
  // Must equal the artifact_ref of a source in the same request.
  std::string source_artifact_ref;
  std::string text_artifact_ref;
  // An identifier, so it may not contain spaces. It does not help to tell entries apart: the same
  // source and text may not be listed twice with different revisions.
  std::string revision;
  std::string text_treatment;  // "rewrite", "summarize", "translate", "preserve_original"
  // Set only for "translate", for example "fr"; empty for the other three treatments.
  std::string target_language;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = VideoCreationSourceTextReference;
    // Leaving out an empty target_language is needed for reading the text back: the wire check
    // refuses the member beside any other treatment than "translate", even when it is empty.
    return j::Fields(j::Field("source_artifact_ref", &R::source_artifact_ref),
                     j::Field("text_artifact_ref", &R::text_artifact_ref), j::Field("revision", &R::revision),
                     j::Field("text_treatment", &R::text_treatment),
                     j::Field("target_language", &R::target_language, j::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreationSourceTextReference);

// The wishes for the finished video. All are optional, so an empty object is valid, but the object
// itself must be present in the request.
struct VideoCreationRequestedDelivery {
  // An absent time is different from a zero one: absent means no wish, while zero ticks are
  // refused.
  std::optional<VideoCreationExactTime> target_duration;
  // This and the other two codes may be empty, which means not chosen, or hold a code of at most
  // 128 characters.
  std::string aspect_ratio_code;
  std::string clarity_code;
  std::optional<VideoCreationExactTime> frame_rate;
  std::string sound_delivery_code;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = VideoCreationRequestedDelivery;
    return j::Fields(j::Field("target_duration", &R::target_duration, j::kOmitEmpty),
                     j::Field("aspect_ratio_code", &R::aspect_ratio_code, j::kOmitEmpty),
                     j::Field("clarity_code", &R::clarity_code, j::kOmitEmpty),
                     j::Field("frame_rate", &R::frame_rate, j::kOmitEmpty),
                     j::Field("sound_delivery_code", &R::sound_delivery_code, j::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreationRequestedDelivery);

// What is wanted for one kind of sound. The state, the sources and the use codes depend on each
// other, as the fields below describe.
struct VideoCreationAudioTrackIntent {
  std::string state;  // "required", "forbidden", "optional" or "unspecified"
  // May be empty; otherwise at most 2000 characters without outer spaces.
  std::string instruction;
  // At most 64 distinct references, and none when the state is "forbidden".
  std::vector<std::string> source_artifact_refs;
  // At most 64 distinct codes, with at least one as soon as the track names a source. These are
  // separate from the codes that a VideoCreationSource carries.
  std::vector<std::string> authorized_use_codes;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = VideoCreationAudioTrackIntent;
    return j::Fields(j::Field("state", &R::state), j::Field("instruction", &R::instruction, j::kOmitEmpty),
                     j::Field("source_artifact_refs", &R::source_artifact_refs, j::kOmitEmpty),
                     j::Field("authorized_use_codes", &R::authorized_use_codes, j::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreationAudioTrackIntent);

// Like the texts of the brief, every track must state its wish. A default track has an empty state
// and is refused; "unspecified" is the way to leave it open.
struct VideoCreationAudioIntent {
  VideoCreationAudioTrackIntent narration;
  VideoCreationAudioTrackIntent dialogue;
  VideoCreationAudioTrackIntent source_audio;
  VideoCreationAudioTrackIntent background_music;
  VideoCreationAudioTrackIntent ambient_sound;
  VideoCreationAudioTrackIntent sound_effects;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = VideoCreationAudioIntent;
    return j::Fields(
               j::Field("narration", &R::narration), j::Field("dialogue", &R::dialogue),
               j::Field("source_audio", &R::source_audio), j::Field("background_music", &R::background_music),
               j::Field("ambient_sound", &R::ambient_sound), j::Field("sound_effects", &R::sound_effects))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreationAudioIntent);

// The execution preferences; their keys are the codes an experience's advanced
// settings offer.
struct VideoCreationExecutionPreference {
  // On the wire this must be a JSON boolean when present; null or a string gets its own error code
  // before decoding.
  bool technical_plan_inspection = false;
  // Empty, or an identifier of at most 256 bytes.
  std::string generation_provider_ref;
  // Between 0 and 64. As 0 is left out when written, it can't be told apart from a count that was
  // never given.
  int64_t candidate_count = 0;
  // Empty, or an identifier of at most 128 bytes.
  std::string execution_priority_code;
  bool operator==(const VideoCreationExecutionPreference&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = VideoCreationExecutionPreference;
    // Defaults are left out, so a record without any preference is written as an empty object.
    // That still satisfies the request's rule that execution_preference must be present.
    return j::Fields(j::Field("technical_plan_inspection", &R::technical_plan_inspection, j::kOmitEmpty),
                     j::Field("generation_provider_ref", &R::generation_provider_ref, j::kOmitEmpty),
                     j::Field("candidate_count", &R::candidate_count, j::kOmitEmpty),
                     j::Field("execution_priority_code", &R::execution_priority_code, j::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreationExecutionPreference);

// One capability operation; carried by the workflow contracts.
struct VideoCreationExecutionPreferenceScope {
  std::string capability_code;
  std::string operation_code;
  bool operator==(const VideoCreationExecutionPreferenceScope&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = VideoCreationExecutionPreferenceScope;
    return j::Fields(j::Field("capability_code", &R::capability_code),
                     j::Field("operation_code", &R::operation_code))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreationExecutionPreferenceScope);

// An execution preference that applies to one capability operation.
struct ScopedVideoCreationExecutionPreference {
  VideoCreationExecutionPreferenceScope scope;
  VideoCreationExecutionPreference preference;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = ScopedVideoCreationExecutionPreference;
    // The preference stays nested under its own key and is not merged with the scope's two codes.
    return j::Fields(j::Field("scope", &R::scope), j::Field("preference", &R::preference)).CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(ScopedVideoCreationExecutionPreference);

// Declares which capability operation consumes one execution preference field.
struct VideoCreationExecutionPreferenceScopeDeclaration {
  std::string field_code;
  VideoCreationExecutionPreferenceScope scope;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = VideoCreationExecutionPreferenceScopeDeclaration;
    // Written as the field's code beside a nested scope object that holds capability_code and
    // operation_code.
    return j::Fields(j::Field("field_code", &R::field_code), j::Field("scope", &R::scope)).CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreationExecutionPreferenceScopeDeclaration);

// The root record. Being decoded is not enough to rely on it: links between members, such as texts
// pointing at sources, hold only once ValidateVideoCreationRequest has succeeded.
struct VideoCreationRequest {
  std::string schema;
  std::string request_id;
  std::string submission_id;
  // Must equal the application_id inside the projection reference below.
  std::string application_id;
  ShellCreationExperienceProjectionRef creation_experience_projection_ref;
  // May be empty when user_instruction has text, and the other way round; both blank is refused.
  // At most 128 characters.
  std::string creation_mode_code;
  VideoCreationModeConfigurations mode_configurations;
  std::string user_instruction;
  VideoCreationBrief creation_brief;
  // At most 64. The member must be present on the wire, but the list may be empty.
  std::vector<VideoCreationSource> sources;
  // At most 64, each tied to an entry of sources. Leaving the whole member out is accepted.
  std::vector<VideoCreationSourceTextReference> source_text_refs;
  // Between 1 and 32 distinct codes.
  std::vector<std::string> requested_outputs;
  // Needs a non-empty identifier, as does quality_priority.
  std::string experience_mode;
  // At most 64 distinct codes; an empty list passes.
  std::vector<std::string> preauthorized_confirmation_codes;
  std::string quality_priority;
  // An identifier of at most 63 characters. Its form as a language tag is not checked by the
  // request's own rules, unlike target_language.
  std::string locale;
  VideoCreationRequestedDelivery requested_delivery;
  VideoCreationAudioIntent audio_intent;
  // At most 128 items here and as many in must_not_create, each with 1 to 2000 characters that are
  // not all blank. Repeats are accepted.
  std::vector<std::string> must_preserve;
  std::vector<std::string> must_not_create;
  VideoCreationExecutionPreference execution_preference;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = VideoCreationRequest;
    // The members without kOmitEmpty are the same sixteen that ValidateRequiredFields insists on.
    // The two lists are kept by hand, so a new required member has to be entered in both, and a
    // new optional one needs kOmitEmpty here to stay out of the text when empty.
    return j::Fields(j::Field("schema", &R::schema), j::Field("request_id", &R::request_id),
                     j::Field("submission_id", &R::submission_id),
                     j::Field("application_id", &R::application_id),
                     j::Field("creation_experience_projection_ref", &R::creation_experience_projection_ref),
                     j::Field("creation_mode_code", &R::creation_mode_code, j::kOmitEmpty),
                     j::Field("mode_configurations", &R::mode_configurations, j::kOmitEmpty),
                     j::Field("user_instruction", &R::user_instruction, j::kOmitEmpty),
                     j::Field("creation_brief", &R::creation_brief), j::Field("sources", &R::sources),
                     j::Field("source_text_refs", &R::source_text_refs, j::kOmitEmpty),
                     j::Field("requested_outputs", &R::requested_outputs),
                     j::Field("experience_mode", &R::experience_mode),
                     j::Field("preauthorized_confirmation_codes", &R::preauthorized_confirmation_codes,
                              j::kOmitEmpty),
                     j::Field("quality_priority", &R::quality_priority), j::Field("locale", &R::locale),
                     j::Field("requested_delivery", &R::requested_delivery),
                     j::Field("audio_intent", &R::audio_intent), j::Field("must_preserve", &R::must_preserve),
                     j::Field("must_not_create", &R::must_not_create),
                     j::Field("execution_preference", &R::execution_preference))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoCreationRequest);

// Wire checks on the raw text, strict decoding, then ValidateVideoCreationRequest.
[[nodiscard]] base::Result<VideoCreationRequest> DecodeVideoCreationRequest(std::string_view json,
                                                                            const base::Timestamp& now);
// The rules of a request; the first failing one's code. Changes nothing.
[[nodiscard]] base::Status ValidateVideoCreationRequest(const VideoCreationRequest& request,
                                                        const base::Timestamp& now);

// Value classes shared with the mode configurations.
// 1 to 256 ASCII bytes; first a letter or digit, then letters, digits, "-", ".", "/", ":", "_".
bool IsVideoCreationIdentifier(std::string_view s);
// A video identifier of at most max_chars characters.
bool IsVideoCreationCode(std::string_view s, size_t max_chars = 128);
// Not empty, not padded, at most 512 characters.
bool IsVideoCreationReference(std::string_view s);
// A well-formed BCP 47 tag whose subtags are known, other than "und"; under 64 bytes.
bool IsKnownLanguageTag(std::string_view tag);

}  // namespace application
