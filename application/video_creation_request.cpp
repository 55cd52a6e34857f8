/*
 * Turns the text of a video creation request into a record and refuses it with a specific code at
 * the first rule it breaks. Decoding runs in three stages: checks on the raw JSON members, strict
 * conversion into the record, then the rules on the decoded values. The raw stage comes first
 * because absent, null and empty members can no longer be told apart once they are in strings and
 * vectors. The last stage can also be called alone on a record that is already decoded. It goes
 * through the parts in a fixed order, which decides the code reported when several are wrong.
 */
#include "application/video_creation_request.h"

#include <array>
#include <set>
#include <string>

#include "base/json/reader.h"
#include "base/text.h"

namespace application {
namespace {

constexpr std::string_view kRequestInvalid = "video_creation_request_invalid";
constexpr std::string_view kFieldRequired = "video_creation_request_field_required:";
constexpr std::string_view kSourceTextInvalid = "video_creation_source_text_reference_invalid";

constexpr size_t kMaxSources = 64;
constexpr size_t kMaxSourceTextRefs = 64;
constexpr size_t kMaxRoleCodes = 32;
constexpr size_t kMaxAuthorizedUseCodes = 64;
constexpr size_t kMaxRequestedOutputs = 32;
constexpr size_t kMaxPreauthorizedCodes = 64;
constexpr size_t kMaxTextItems = 128;
constexpr size_t kMaxTrackRefs = 64;
constexpr size_t kMaxTrackCodes = 64;
constexpr size_t kMaxTextChars = 2000;
constexpr size_t kMaxLocaleChars = 63;
constexpr size_t kMaxCodeChars = 128;
constexpr int64_t kMaxCandidateCount = 64;
constexpr size_t kMaxProviderRefBytes = 256;
constexpr size_t kMaxPriorityCodeBytes = 128;

// Gives the failure the type base::Status, so that it can stand beside base::Ok() in a conditional
// expression, as in ValidateExecutionPreference.
base::Status Code(std::string_view code) { return base::Fail(code); }

// Limits in characters count code points, not bytes: a text of 2000 two-byte letters takes 4000
// bytes and still meets a limit of 2000.
size_t Chars(std::string_view s) { return base::CodePointCount(s); }

// An empty string counts as unpadded, so callers that need content test for that separately.
bool Unpadded(std::string_view s) { return base::TrimSpace(s) == s; }

// At most max entries, each one that valid accepts, each once.
template <class Valid>
bool ValidDistinct(const std::vector<std::string>& list, size_t max, Valid valid) {
  // The length is tested first, so an oversized list is refused before any entry is looked at or
  // stored.
  if (list.size() > max) return false;
  std::set<std::string, std::less<>> seen;
  for (const auto& item : list) {
    // insert reports false for an entry already seen, so {"a", "a"} fails at its second entry. An
    // empty list passes; callers that need an entry test that themselves.
    if (!valid(item) || !seen.insert(item).second) return false;
  }
  return true;
}

// validateVideoCreationCodes: at most max entries, each a code, each once.
bool ValidCodes(const std::vector<std::string>& list, size_t max) {
  // The lambda is needed because IsVideoCreationCode has a second parameter with a default, and
  // defaults are lost when a function is passed as a value. It keeps the limit of 128 characters.
  return ValidDistinct(list, max, [](std::string_view c) { return IsVideoCreationCode(c); });
}

// validateVideoCreationRefs.
bool ValidRefs(const std::vector<std::string>& list, size_t max) {
  return ValidDistinct(list, max, IsVideoCreationReference);
}

// validateVideoCreationTextItems: not blank, at most 2000 characters.
bool ValidTextItems(const std::vector<std::string>& list, size_t max) {
  // Unlike the code and reference lists, repeated items are accepted here.
  if (list.size() > max) return false;
  for (const auto& t : list) {
    if (base::IsBlank(t) || Chars(t) > kMaxTextChars) return false;
  }
  return true;
}

bool NonEmptyString(const base::json::Object& o, std::string_view key) {
  const std::string* s = o.FindString(key);
  return s != nullptr && !s->empty();
}

// The wire checks, by exact member names, before anything is decoded.
base::Status ValidateRequiredFields(const base::json::Object& o) {
  if (const base::json::Value* refs = o.Find("source_text_refs")) {
    // The member may be absent, but when present it must be a list; null is refused as well.
    const base::json::Array* list = refs->IfArray();
    if (!list) return Code(kSourceTextInvalid);
    for (const auto& item : *list) {
      const base::json::Object* ref = item.IfObject();
      if (!ref || !NonEmptyString(*ref, "source_artifact_ref") ||
          !NonEmptyString(*ref, "text_artifact_ref") || !NonEmptyString(*ref, "revision") ||
          !NonEmptyString(*ref, "text_treatment")) {
        return Code(kSourceTextInvalid);
      }
      // The check above has already found a non-empty string under this name, so the pointer is
      // not null here.
      bool translate = *ref->FindString("text_treatment") == "translate";
      // A translation must name its language; any other treatment must not have the member at all.
      // An empty target_language beside "summarize" is refused here, and only here, because after
      // decoding it looks the same as an absent one.
      if (translate ? !NonEmptyString(*ref, "target_language") : ref->Contains("target_language")) {
        return Code(kSourceTextInvalid);
      }
    }
  }
  if (const base::json::Object* pref = o.FindObject("execution_preference")) {
    // The preference itself may be missing at this point; the loop over the required names reports
    // that. If the flag is present it must be true or false, and null is not taken as "not given".
    const base::json::Value* tpi = pref->Find("technical_plan_inspection");
    if (tpi && !tpi->IsBool()) return Code("video_creation_technical_plan_inspection_invalid");
  }
  static constexpr std::array<std::string_view, 16> kRequired = {"schema",
                                                                 "request_id",
                                                                 "submission_id",
                                                                 "application_id",
                                                                 "creation_experience_projection_ref",
                                                                 "creation_brief",
                                                                 "sources",
                                                                 "requested_outputs",
                                                                 "experience_mode",
                                                                 "quality_priority",
                                                                 "locale",
                                                                 "requested_delivery",
                                                                 "audio_intent",
                                                                 "must_preserve",
                                                                 "must_not_create",
                                                                 "execution_preference"};
  // The first missing name in the order above is reported: a request without locale and
  // audio_intent gives "video_creation_request_field_required:locale". Null counts as missing.
  // Find needs the exact spelling, so "Locale" does not satisfy this check even though the
  // record's fields match in any letter case.
  for (auto key : kRequired) {
    const base::json::Value* v = o.Find(key);
    if (!v || v->IsNull()) return base::Fail(std::string(kFieldRequired) + std::string(key));
  }
  for (std::string_view key : {"sources", "requested_outputs", "must_preserve", "must_not_create"}) {
    // The loop above has shown that all of these names exist, so Find does not return null. A
    // value of another type gets the same code as a missing one, while an empty list passes.
    if (!o.Find(key)->IsArray()) return base::Fail(std::string(kFieldRequired) + std::string(key));
  }
  return base::Ok();
}

bool ValidBriefText(const VideoCreationBriefText& t) {
  // The state and the value must agree: "specified" needs text without outer spaces, "unspecified"
  // needs none. Any other state fails, including the empty one of a default record.
  if (t.state == "specified") return !t.value.empty() && Unpadded(t.value) && Chars(t.value) <= kMaxTextChars;
  if (t.state == "unspecified") return t.value.empty();
  return false;
}

base::Status ValidateBrief(const VideoCreationBrief& b) {
  if (b.schema != kVideoCreationBriefSchema) return Code("video_creation_brief_invalid");
  for (const auto* t : {&b.expression_goal, &b.audience_takeaway, &b.subject_scene, &b.key_events,
                        &b.camera_style, &b.delivery_notes}) {
    if (!ValidBriefText(*t)) return Code("video_creation_brief_invalid");
  }
  return base::Ok();
}

// An empty list passes, so a request can do without sources. Each source that is given needs its
// own reference, at least one role and at least one authorised use.
base::Status ValidateSources(const std::vector<VideoCreationSource>& sources) {
  if (sources.size() > kMaxSources) return Code("video_creation_sources_invalid");
  std::set<std::string, std::less<>> refs;
  for (const auto& s : sources) {
    // Duplicates are found by reference alone; listing an artifact twice with different roles is
    // refused. Several roles belong in one entry.
    if (!IsVideoCreationReference(s.artifact_ref) || !refs.insert(s.artifact_ref).second) {
      return Code("video_creation_sources_invalid");
    }
    if (s.role_codes.empty() || !ValidCodes(s.role_codes, kMaxRoleCodes)) {
      return Code("video_creation_source_roles_invalid");
    }
    if (s.authorized_use_codes.empty() || !ValidCodes(s.authorized_use_codes, kMaxAuthorizedUseCodes)) {
      return Code("video_creation_source_authorization_invalid");
    }
  }
  return base::Ok();
}

// Runs after ValidateSources, so the references gathered here are already known to be well formed
// and distinct.
base::Status ValidateSourceTextReferences(const VideoCreationRequest& r) {
  if (r.source_text_refs.size() > kMaxSourceTextRefs) return Code(kSourceTextInvalid);
  std::set<std::string, std::less<>> sources;
  for (const auto& s : r.sources) sources.insert(s.artifact_ref);
  // A source may have several texts and a text may serve several sources, but each pairing appears
  // once. (A, t1), (A, t2) and (B, t1) pass together; a second (A, t1) fails even with another
  // revision.
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& t : r.source_text_refs) {
    bool ok = sources.count(t.source_artifact_ref) && IsVideoCreationReference(t.text_artifact_ref) &&
              IsVideoCreationIdentifier(t.revision) &&
              pairs.emplace(t.source_artifact_ref, t.text_artifact_ref).second;
    if (ok) {
      // Repeats the language rule of the wire check, because ValidateVideoCreationRequest can be
      // called on a record that never went through it. It also goes further: the tag must be
      // unpadded, under 64 bytes and known.
      if (t.text_treatment == "translate") {
        ok = !t.target_language.empty() && Unpadded(t.target_language) && t.target_language.size() < 64 &&
             IsKnownLanguageTag(t.target_language);
      } else if (t.text_treatment == "rewrite" || t.text_treatment == "summarize" ||
                 t.text_treatment == "preserve_original") {
        ok = t.target_language.empty();
      } else {
        ok = false;
      }
    }
    if (!ok) return Code(kSourceTextInvalid);
  }
  return base::Ok();
}

base::Status ValidateDelivery(const VideoCreationRequestedDelivery& d) {
  // An absent time means no wish and passes. When given, both parts must be positive, so a
  // timescale of 0 is refused here.
  if (d.target_duration && (d.target_duration->ticks <= 0 || d.target_duration->timescale <= 0)) {
    return Code("video_creation_target_duration_invalid");
  }
  if (d.frame_rate && (d.frame_rate->ticks <= 0 || d.frame_rate->timescale <= 0)) {
    return Code("video_creation_frame_rate_invalid");
  }
  for (const auto* c : {&d.aspect_ratio_code, &d.clarity_code, &d.sound_delivery_code}) {
    // An empty code means that none was chosen; only a code that is present has to be well formed.
    if (!c->empty() && !IsVideoCreationCode(*c)) return Code("video_creation_delivery_invalid");
  }
  return base::Ok();
}

base::Status ValidateAudioIntent(const VideoCreationAudioIntent& a) {
  for (const auto* t : {&a.narration, &a.dialogue, &a.source_audio, &a.background_music, &a.ambient_sound,
                        &a.sound_effects}) {
    bool state_ok = t->state == "required" || t->state == "forbidden" || t->state == "optional" ||
                    t->state == "unspecified";
    // The instruction is optional with every state, but it may not have outer spaces.
    if (!state_ok || !Unpadded(t->instruction) || Chars(t->instruction) > kMaxTextChars) {
      return Code("video_creation_audio_intent_invalid");
    }
    if (!ValidRefs(t->source_artifact_refs, kMaxTrackRefs))
      return Code("video_creation_audio_source_invalid");
    if (!ValidCodes(t->authorized_use_codes, kMaxTrackCodes))
      return Code("video_creation_audio_authorization_invalid");
    // Tested before the missing authorisation below, so a forbidden track that names a source
    // without any use codes reports the conflict.
    if (t->state == "forbidden" && !t->source_artifact_refs.empty())
      return Code("video_creation_audio_intent_conflict");
    // Use codes are needed once a track names a source. Codes without a source pass.
    if (!t->source_artifact_refs.empty() && t->authorized_use_codes.empty()) {
      return Code("video_creation_audio_authorization_invalid");
    }
  }
  return base::Ok();
}

base::Status ValidateExecutionPreference(const VideoCreationExecutionPreference& p) {
  // A count of 0 is the same as not giving one, and 64 is the highest accepted. Both strings may
  // be empty; otherwise each must be an identifier, the provider reference within 256 bytes and
  // the priority code within 128.
  bool ok = p.candidate_count >= 0 && p.candidate_count <= kMaxCandidateCount &&
            base::TrimSpace(p.generation_provider_ref).size() <= kMaxProviderRefBytes &&
            base::TrimSpace(p.execution_priority_code).size() <= kMaxPriorityCodeBytes &&
            (p.generation_provider_ref.empty() || IsVideoCreationIdentifier(p.generation_provider_ref)) &&
            (p.execution_priority_code.empty() || IsVideoCreationIdentifier(p.execution_priority_code));
  return ok ? base::Ok() : Code("video_creation_execution_preference_invalid");
}

}  // namespace

bool IsVideoCreationIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 256) return false;
  auto alnum = [](char c) {
    // The ranges are spelled out because std::isalnum depends on the locale and is undefined for
    // negative char values, which the bytes of non-ASCII text can be.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(s[0])) return false;
  // Separators may repeat or end the string: "a..b" and "a/" pass, "-a" does not. The empty string
  // was refused above, which keeps s[0] and substr(1) in range.
  for (char c : s.substr(1)) {
    if (!alnum(c) && c != '-' && c != '.' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

bool IsVideoCreationCode(std::string_view s, size_t max_chars) {
  // Identifiers are pure ASCII, so the byte size is also the number of characters. A max_chars
  // above 256 has no effect, as the identifier rule stops there.
  return IsVideoCreationIdentifier(s) && s.size() <= max_chars;
}

// Any characters are accepted inside a reference, including spaces and non-ASCII letters; only
// outer spaces and the length in code points are limited.
bool IsVideoCreationReference(std::string_view s) { return !s.empty() && Unpadded(s) && Chars(s) <= 512; }

base::Status ValidateVideoCreationRequest(const VideoCreationRequest& r, const base::Timestamp& now) {
  if (r.schema != kVideoCreationRequestSchema || !IsVideoCreationIdentifier(r.request_id) ||
      !IsVideoCreationIdentifier(r.submission_id) || !IsVideoCreationIdentifier(r.application_id)) {
    return Code("video_creation_request_identity_invalid");
  }
  if (auto st = ValidateShellCreationExperienceProjectionRef(r.creation_experience_projection_ref, now);
      !st) {
    return st;
  }
  // The request and the projection it was made from must belong to the same application; each
  // being valid alone is not enough.
  if (r.creation_experience_projection_ref.application_id != r.application_id) {
    return Code("video_creation_request_application_mismatch");
  }
  // Either an instruction or a mode is enough. Text made only of spaces counts as absent.
  if (base::IsBlank(r.user_instruction) && base::IsBlank(r.creation_mode_code)) {
    return Code("video_creation_request_intent_required");
  }
  if (auto st = ValidateBrief(r.creation_brief); !st) return st;
  // An overlong mode code is caught here as an invalid field, whereas one with a forbidden
  // character is caught further down as an invalid preference. The locale must also be an
  // identifier, which refuses an empty one.
  if (Chars(r.user_instruction) > kVideoCreationUserInstructionMaxLengthV1 ||
      Chars(r.creation_mode_code) > kMaxCodeChars || Chars(r.locale) > kMaxLocaleChars ||
      !IsVideoCreationIdentifier(r.locale)) {
    return Code("video_creation_request_field_invalid");
  }
  if (!IsVideoCreationIdentifier(r.experience_mode) || !IsVideoCreationIdentifier(r.quality_priority) ||
      (!r.creation_mode_code.empty() && !IsVideoCreationIdentifier(r.creation_mode_code))) {
    return Code("video_creation_request_preference_invalid");
  }
  if (auto st = ValidateSources(r.sources); !st) return st;
  if (auto st = ValidateSourceTextReferences(r); !st) return st;
  if (auto st = ValidateVideoCreationModeConfigurations(r); !st) return st;
  // ValidCodes accepts an empty list, so the need for at least one output is tested separately.
  if (!ValidCodes(r.requested_outputs, kMaxRequestedOutputs) || r.requested_outputs.empty()) {
    return Code("video_creation_requested_outputs_invalid");
  }
  if (!ValidCodes(r.preauthorized_confirmation_codes, kMaxPreauthorizedCodes)) {
    return Code("video_creation_preauthorization_invalid");
  }
  if (!ValidTextItems(r.must_preserve, kMaxTextItems)) return Code("video_creation_must_preserve_invalid");
  if (!ValidTextItems(r.must_not_create, kMaxTextItems))
    return Code("video_creation_must_not_create_invalid");
  if (auto st = ValidateDelivery(r.requested_delivery); !st) return st;
  if (auto st = ValidateAudioIntent(r.audio_intent); !st) return st;
  return ValidateExecutionPreference(r.execution_preference);
}

base::Result<VideoCreationRequest> DecodeVideoCreationRequest(std::string_view json,
                                                              const base::Timestamp& now) {
  // Exactly one value: a second value after the object is refused here.
  auto value = base::json::Read(json);
  // Malformed JSON and a value that is not an object share one code, so the parser's own message
  // is not passed on.
  if (!value || !value->IsObject()) return base::Fail(kRequestInvalid);
  // Must come before the conversion below, which would hide whether a member was absent, null or
  // empty.
  if (auto st = ValidateRequiredFields(value->AsObject()); !st) return std::unexpected(st.error());
  VideoCreationRequest request;
  if (auto st = base::json::FromValue(*value, request, base::json::Members::kStrict); !st) {
    // Errors in the mode configurations keep their own code; all other conversion errors become
    // the general one.
    if (IsVideoModeConfigurationError(st.error())) return std::unexpected(st.error());
    return base::Fail(kRequestInvalid);
  }
  if (auto st = ValidateVideoCreationRequest(request, now); !st) return std::unexpected(st.error());
  return request;
}

}  // namespace application
