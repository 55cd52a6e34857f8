/*
 * Decodes, seals and checks a video production request, returning a status code string for the
 * first rule that fails. A caller decodes raw text or fills the record, seals it to set its
 * content hash, then validates; neither decoding nor sealing runs the validation rules. Validation
 * without a given authority loads just the published catalogues the request's preferences need,
 * then hands over to the full check. That check goes from plain fields to sources, preferences,
 * recipe and rights, and compares the content hash last. Sealing and that comparison share one
 * hash rule, so they agree on which field holds the hash.
 */
#include "workflow/video/video_production_request.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/text.h"

namespace workflow {
namespace {

// Gives the generic hash helpers a mutable reference to the field that holds the seal. Both
// sealing and verification must keep using this same rule, or a freshly sealed request could fail
// its own check.
const ContentHashRule<VideoProductionRequest> kRequestHash{
    .hash = [](VideoProductionRequest& r) -> std::string& { return r.content_hash; }};

// Applied to each source and also to the rights of the whole production, so a value added here
// widens both checks at once.
bool IsStorageScope(std::string_view v) {
  return InVocabularyTrimmed(v, {"local", "enterprise_vpc", "managed_cloud"});
}
bool IsCloudModelPolicy(std::string_view v) { return InVocabularyTrimmed(v, {"deny", "minimal", "allow"}); }

bool IsRequestedOutput(std::string_view v) {
  return InVocabulary(v,
                      {"preview", "final_video", "cover", "platform_package", "project_package", "variants"});
}

bool IsSourceRole(std::string_view v) {
  return InVocabulary(
      v, {"identity_reference", "appearance_reference", "motion_reference", "performance_reference",
          "voice_reference", "story_reference", "event_evidence", "product_reference", "scene_reference",
          "style_reference", "music_reference", "logo_reference", "delivery_template"});
}

bool IsAuthorityDimension(std::string_view v) {
  return InVocabulary(
      v, {"identity", "event_truth", "product_facts", "text_and_logo", "safety_equipment", "performance",
          "expression", "body_motion", "camera_motion", "shot_composition", "background", "lighting", "color",
          "editing", "original_pixels", "original_timing", "source_audio", "voice_identity"});
}

// An empty list passes, because all_of over no items is true. This checks how the IDs are written,
// not that there are some.
bool AllExactIDs(const VideoStrings& values) {
  return std::ranges::all_of(Items(values),
                             [](const std::string& v) { return ValidExactVideoApplicationPolicyID(v); });
}

}  // namespace

base::Result<VideoProductionRequest> DecodeVideoProductionRequest(std::string_view raw) {
  return DecodeVideoContract<VideoProductionRequest>(raw, kVideoProductionRequestDecodeFailed);
}

// Does not validate, so an incomplete request can be sealed too. Fill in every field first:
// validation needs the hash to be present and to match.
base::Result<VideoProductionRequest> SealVideoProductionRequest(const VideoProductionRequest& request) {
  return SealContentHash(request, kRequestHash);
}

// An empty list is accepted here; whether a request may go without sources is decided by the
// request check, which knows the operation family.
base::Status ValidateVideoProductionSourceUses(const VideoProductionSources& sources) {
  // The views point into the strings of the sources argument, which outlives this set, so nothing
  // is copied.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& s : Items(sources)) {
    if (base::IsBlank(s.artifact_ref) || !ValidSHA256Ref(s.content_hash) ||
        !IsVideoSourceMediaType(s.media_type) || !IsSourceRole(s.role) || base::IsBlank(s.authorization_ref))
      return base::Fail("video_production_request_source_invalid");
    // The key is artifact plus role, so one artifact may serve several roles. For example,
    // artifact A as identity_reference and again as style_reference passes, but A listed twice as
    // identity_reference is a duplicate, even if the time ranges differ.
    if (!seen.emplace(s.artifact_ref, s.role).second)
      return base::Fail("video_production_request_source_duplicate");
    if (auto st = UniqueNonEmpty("video_production_request_source_subject_refs", s.subject_refs); !st)
      return st;
    if (auto st = UniqueNonEmpty("video_production_request_source_authority_scope", s.authority_scope); !st)
      return st;
    for (const auto& a : s.authority_scope) {
      // The rejected value is appended to the code, so code that matches this status must compare
      // the prefix rather than the whole text.
      if (!IsAuthorityDimension(a))
        return base::Fail("video_production_request_source_authority_scope_invalid:" + a);
    }
    // The range is optional, but when given it must start at zero or later and have a positive
    // length: 0 to 5 passes, 3 to 3 and -1 to 4 fail. The end is not compared with the real length
    // of the media.
    if (s.time_range &&
        !(s.time_range->start_seconds >= 0 && s.time_range->start_seconds < s.time_range->end_seconds))
      return base::Fail("video_production_request_source_time_range_invalid");
    if (!IsStorageScope(s.storage_scope) || !IsCloudModelPolicy(s.cloud_model_policy))
      return base::Fail("video_production_request_source_boundary_invalid");
  }
  return base::Ok();
}

// Checks that the rights are stated in known terms, not that they permit anything: a consent
// status of "denied" or "unknown" passes, and the boolean permissions are not read. A caller that
// needs permission must test those values itself.
base::Status ValidateVideoRightsAndSensitivity(const VideoRightsAndSensitivity& r) {
  if (!InVocabularyTrimmed(r.subject_consent_status, {"confirmed", "not_required", "unknown", "denied"}) ||
      !InVocabularyTrimmed(r.sensitivity, {"public", "internal", "confidential", "restricted"}) ||
      !IsStorageScope(r.storage_scope) || !IsCloudModelPolicy(r.cloud_model_policy) ||
      base::IsBlank(r.retention_policy) || Items(r.authorization_record_refs).empty())
    return base::Fail("video_production_request_rights_invalid");
  return UniqueNonEmpty("video_production_request_authorization_refs", r.authorization_record_refs);
}

// Checks the spelling of a catalogue's codes on top of the general catalogue validation, which the
// request check runs first. Every failure gives the same code, so the status does not tell which
// entry was at fault.
base::Status ValidateExactVideoSourceModeCatalogAuthorityLexemes(const VideoSourceModeCatalog& c) {
  const auto fail = [] { return base::Fail("video_source_mode_catalog_authority_lexeme_not_exact"); };
  if (c.schema != kVideoSourceModeCatalogSchema || !ValidExactVideoApplicationPolicyID(c.catalog_id) ||
      !ExactVideoApplicationPolicyValue(c.status, {"published"}) ||
      !ValidExactVideoApplicationPolicyHash(c.content_hash) ||
      !IsCanonicalVideoApplicationPolicyUTCTimestamp(c.created_at))
    return fail();
  for (const auto& r : Items(c.roles)) {
    if (!ValidExactVideoApplicationPolicyID(r.role_mode) ||
        !std::ranges::all_of(Items(r.compatible_media_types), IsVideoSourceMediaType) ||
        !AllExactIDs(r.extraction_capabilities) || !AllExactIDs(r.control_channels))
      return fail();
  }
  for (const auto& m : Items(c.modes)) {
    if (!ValidExactVideoApplicationPolicyID(m.mode_code)) return fail();
    for (const auto& f : Items(m.supported_families)) {
      if (!ExactVideoApplicationPolicyValue(f, {"image_to_video", "video_to_video", "multi_asset_bundle"}))
        return fail();
    }
    for (const auto& req : Items(m.required_roles)) {
      if (!ValidExactVideoApplicationPolicyID(req.role_mode)) return fail();
    }
    if (!AllExactIDs(m.optional_roles)) return fail();
    // Both the role used as key and the capabilities listed under it must be exact IDs; the roles
    // are not looked up in the catalogue's role list here.
    for (const auto& [role, caps] : m.mode_capabilities_by_role) {
      if (!ValidExactVideoApplicationPolicyID(role) || !AllExactIDs(caps)) return fail();
    }
    const auto& g = m.generation_shape;
    // Iterates over pointers because a braced list of strings would copy each one.
    for (const std::string* code : {&g.source_anchor_policy, &g.temporal_mapping, &g.subject_fidelity,
                                    &g.camera_policy, &g.scene_policy, &g.occluded_geometry_policy}) {
      if (!ValidExactVideoApplicationPolicyID(*code)) return fail();
    }
    if (!AllExactIDs(m.validation_assertions)) return fail();
  }
  return base::Ok();
}

base::Status ValidateExactVideoProductionFocusCatalogAuthorityLexemes(const VideoProductionFocusCatalog& c) {
  const auto fail = [] { return base::Fail("video_production_focus_catalog_authority_lexeme_not_exact"); };
  if (c.schema != kVideoProductionFocusCatalogSchema || !ValidExactVideoApplicationPolicyID(c.catalog_id) ||
      !ExactVideoApplicationPolicyValue(c.status, {"published"}) ||
      !ValidExactVideoApplicationPolicyHash(c.content_hash) ||
      !IsCanonicalVideoApplicationPolicyUTCTimestamp(c.created_at))
    return fail();
  for (const auto& d : Items(c.definitions)) {
    if (!ValidExactVideoApplicationPolicyID(d.focus_type) || !AllExactIDs(d.default_protection_areas) ||
        !std::ranges::all_of(Items(d.eligible_primary_kinds), IsVideoProductionFocusTargetKind))
      return fail();
  }
  return base::Ok();
}

base::Status ValidateVideoProductionRequest(const VideoProductionRequest& request) {
  // These locals own the loaded catalogues. The authority passed on below holds plain pointers
  // into them, so they must live until that call returns.
  std::optional<VideoSourceModeCatalog> modes;
  std::optional<VideoProductionFocusCatalog> focus;
  if (request.source_mode_preference) {
    auto c = PublishedVideoSourceModeCatalogV1();
    // The loader's own error is replaced by this code, which tells a catalogue that could not be
    // loaded apart from a request that breaks a rule.
    if (!c) return base::Fail("video_source_mode_catalog_unavailable");
    modes = std::move(*c);
  }
  if (request.production_focus_preference) {
    auto c = PublishedVideoProductionFocusCatalogV1();
    if (!c) return base::Fail("video_production_focus_catalog_unavailable");
    focus = std::move(*c);
  }
  // A null pointer goes with an absent preference, and the full check asks for a catalogue only
  // when its preference is set, so a request without preferences passes through with both null.
  return ValidateVideoProductionRequestWithCatalogAuthority(
      request, {.source_mode_catalog = modes ? &*modes : nullptr,
                .production_focus_catalog = focus ? &*focus : nullptr});
}

// The first failure is returned, so moving a check changes which code callers see for a request
// with several problems.
base::Status ValidateVideoProductionRequestWithCatalogAuthority(
    const VideoProductionRequest& r, const VideoProductionRequestCatalogAuthority& authority) {
  if (r.schema != kVideoProductionRequestSchema)
    return base::Fail("video_production_request_schema_unsupported");
  if (!ValidVideoProductionID(r.request_id) ||
      base::AnyBlank({r.enterprise_code, r.owner_user_id, r.application_id}))
    return base::Fail("video_production_request_identity_invalid");
  if (!IsVideoOperationFamily(r.operation_family))
    return base::Fail("video_production_request_operation_family_invalid");
  if (base::IsBlank(r.user_instruction) || Items(r.requested_outputs).empty())
    return base::Fail("video_production_request_intent_required");
  if (auto st = UniqueNonEmpty("video_production_request_outputs", r.requested_outputs); !st) return st;
  // The direct dereference relies on the emptiness check above, which has already returned for a
  // request with no outputs.
  for (const auto& o : *r.requested_outputs) {
    if (!IsRequestedOutput(o)) return base::Fail("video_production_request_output_invalid:" + o);
  }
  if (!InVocabularyTrimmed(r.experience_mode, {"one_click", "advanced"}) ||
      !InVocabularyTrimmed(r.quality_priority, {"quality", "balanced", "speed"}) || base::IsBlank(r.locale))
    return base::Fail("video_production_request_experience_invalid");
  // Written as a negated "greater than zero" so that a NaN duration is rejected as well; testing
  // for "less than or equal to zero" would let it through.
  if (r.requested_delivery && !(r.requested_delivery->target_duration_seconds > 0 &&
                                ValidVideoAspectRatio(r.requested_delivery->aspect_ratio)))
    return base::Fail("video_production_request_delivery_invalid");
  if (!InVocabularyTrimmed(r.status, {"submitted", "withdrawn"}))
    return base::Fail("video_production_request_status_invalid");
  // Only text_to_video may come without sources. If it does have some, they still go through the
  // source check below.
  if (Items(r.sources).empty() && r.operation_family != "text_to_video")
    return base::Fail("video_production_request_sources_required");
  if (auto st = ValidateVideoProductionSourceUses(r.sources); !st) return st;

  if (r.source_mode_preference) {
    const VideoSourceModeCatalog* c = authority.source_mode_catalog;
    if (!c) return base::Fail("video_production_request_source_mode_catalog_authority_required");
    // A catalogue handed in by the caller gets the same two checks as a published one before the
    // preference is judged against it. It is ignored when the request has no such preference.
    if (auto st = ValidateVideoSourceModeCatalog(*c); !st) return st;
    if (auto st = ValidateExactVideoSourceModeCatalogAuthorityLexemes(*c); !st) return st;
    if (auto st = ValidateVideoSourceModePreference(*r.source_mode_preference, r.sources, *c); !st) return st;
  }
  if (r.production_focus_preference) {
    const VideoProductionFocusCatalog* c = authority.production_focus_catalog;
    if (!c) return base::Fail("video_production_request_focus_catalog_authority_required");
    if (auto st = ValidateVideoProductionFocusCatalog(*c); !st) return st;
    if (auto st = ValidateExactVideoProductionFocusCatalogAuthorityLexemes(*c); !st) return st;
    if (auto st = ValidateVideoProductionFocusPreference(*r.production_focus_preference, *c); !st) return st;
  }
  if (r.material_use_recipe) {
    if (auto st = ValidatePersonalMaterialUseRecipe(*r.material_use_recipe, r.sources); !st) return st;
  }
  if (auto st = ValidateVideoRightsAndSensitivity(r.rights_and_sensitivity); !st) return st;
  if (r.created_at.IsZero()) return base::Fail("video_production_request_created_at_required");
  // A missing or malformed hash is reported separately from a well-formed one that does not match
  // the content.
  if (!ValidSHA256Ref(r.content_hash)) return base::Fail("video_production_request_content_hash_required");
  return VerifyContentHash(r, kRequestHash, {.mismatch = "video_production_request_content_hash_mismatch"});
}

// A family added here will require sources by default, since the request check exempts
// text_to_video by name.
bool IsVideoOperationFamily(std::string_view v) {
  return InVocabulary(
      v, {"text_to_video", "image_to_video", "video_to_video", "reference_to_video", "multi_source_video",
          "digital_human", "video_restoration", "video_local_correction", "video_extension"});
}

}  // namespace workflow
