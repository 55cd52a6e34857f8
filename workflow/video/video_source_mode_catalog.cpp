/*
 * Builds the published source mode catalogue, puts catalogues into canonical order, seals them and
 * checks them. Sealing and checking share one hash rule, so both look at the same form of the
 * data. The check stops at the first broken rule and collects the role codes before it reads the
 * modes, since modes refer to roles by code. The order and hash checks come last, so a broken rule
 * is reported by its own name.
 */
#include "workflow/video/video_source_mode_catalog.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "workflow/video/video_catalog_data.h"

namespace workflow {
namespace {

// Go-like deep copy: an empty list becomes absent.
template <class T>
VideoList<T> CloneList(const VideoList<T>& list) {
  if (!list || list->empty()) return std::nullopt;
  return list;
}

// The clone goes first so that absent and empty lists become the same before sorting, and thus
// give the same hash.
void CanonicalizeCatalog(VideoSourceModeCatalog& c) {
  c = CloneVideoSourceModeCatalog(c);
  CanonicalizeVideoSourceModeCatalog(c);
}

const ContentHashRule<VideoSourceModeCatalog> kCatalogHash{
    .hash = [](VideoSourceModeCatalog& c) -> std::string& { return c.content_hash; },
    .canonicalize = CanonicalizeCatalog};

// An absent or empty list gives false, so callers have to test for emptiness on their own.
bool AnyInvalidID(const VideoStrings& values) {
  return std::ranges::any_of(Items(values), [](const std::string& v) { return !ValidVideoProductionID(v); });
}

// Sealing puts the decoded data in canonical order, whatever order it is stored in. The catalogue
// rules are not run here; that is left to ValidateVideoSourceModeCatalog.
base::Result<VideoSourceModeCatalog> BuildPublished() {
  VideoSourceModeCatalog catalog;
  if (auto st = DecodeBuiltInVideoCatalog("source_mode_catalog", catalog); !st)
    return std::unexpected(st.error());
  return SealVideoSourceModeCatalog(catalog);
}

}  // namespace

// A failure is cached just like a success: the build is not tried again, and later calls return
// the same error. C++ runs the initialiser of a local static once even when threads race for the
// first call.
base::Result<VideoSourceModeCatalog> PublishedVideoSourceModeCatalogV1() {
  // Built and sealed once; the record is a fixed value, so every caller gets an equal copy.
  static const base::Result<VideoSourceModeCatalog> kPublished = BuildPublished();
  if (!kPublished) return std::unexpected(kPublished.error());
  return *kPublished;
}

VideoSourceModeCatalog CloneVideoSourceModeCatalog(const VideoSourceModeCatalog& in) {
  VideoSourceModeCatalog out = in;
  out.roles = CloneList(in.roles);
  out.modes = CloneList(in.modes);
  if (out.roles) {
    for (auto& r : *out.roles) {
      r.compatible_media_types = CloneList(r.compatible_media_types);
      r.extraction_capabilities = CloneList(r.extraction_capabilities);
      r.control_channels = CloneList(r.control_channels);
    }
  }
  if (out.modes) {
    for (auto& m : *out.modes) {
      m.supported_families = CloneList(m.supported_families);
      m.required_roles = CloneList(m.required_roles);
      m.validation_assertions = CloneList(m.validation_assertions);
      // The key stays even when its list becomes absent, so the validator can still refuse a role
      // without capabilities.
      for (auto& [role, caps] : m.mode_capabilities_by_role) caps = CloneList(caps);
    }
  }
  return out;
}

void CanonicalizeVideoSourceModeCatalog(VideoSourceModeCatalog& c) {
  if (c.roles) {
    for (auto& r : *c.roles) {
      r.compatible_media_types = UniqueSortedStrings(r.compatible_media_types);
      r.extraction_capabilities = UniqueSortedStrings(r.extraction_capabilities);
      r.control_channels = UniqueSortedStrings(r.control_channels);
    }
    std::ranges::stable_sort(*c.roles, {}, &VideoSourceRoleDefinition::role_mode);
  }
  if (c.modes) {
    for (auto& m : *c.modes) {
      m.supported_families = UniqueSortedStrings(m.supported_families);
      m.optional_roles = UniqueSortedStrings(m.optional_roles);
      m.validation_assertions = UniqueSortedStrings(m.validation_assertions);
      // Sorted but not made unique: a role required twice stays in the list for the validator to
      // refuse. An absent list stays absent.
      if (m.required_roles)
        std::ranges::stable_sort(*m.required_roles, {}, &VideoSourceRoleRequirement::role_mode);
      for (auto& [role, caps] : m.mode_capabilities_by_role) caps = UniqueSortedStrings(caps);
    }
    std::ranges::stable_sort(*c.modes, {}, &VideoSourceModeDefinition::mode_code);
  }
}

// Compares the JSON text of the catalogue with that of its canonical form: roles given as b, a
// encode differently from a, b, so the answer is false. The clone is needed because the canonical
// order is applied in place. An error means that encoding failed, not that the order is wrong.
base::Result<bool> VideoSourceModeCatalogIsCanonical(const VideoSourceModeCatalog& catalog) {
  auto given = base::json::Encode(catalog);
  if (!given) return std::unexpected(given.error());
  VideoSourceModeCatalog copy = CloneVideoSourceModeCatalog(catalog);
  CanonicalizeVideoSourceModeCatalog(copy);
  auto canonical = base::json::Encode(copy);
  if (!canonical) return std::unexpected(canonical.error());
  return *given == *canonical;
}

base::Result<VideoSourceModeCatalog> SealVideoSourceModeCatalog(const VideoSourceModeCatalog& catalog) {
  auto sealed = SealContentHash(catalog, kCatalogHash);
  if (!sealed) return std::unexpected(sealed.error());
  return sealed;
}

bool ValidVideoSourceGenerationShape(const VideoSourceGenerationShape& s) {
  for (const std::string* code : {&s.source_anchor_policy, &s.temporal_mapping, &s.subject_fidelity,
                                  &s.camera_policy, &s.scene_policy, &s.occluded_geometry_policy}) {
    if (!ValidVideoProductionID(*code)) return false;
  }
  return true;
}

// The pointer is valid as long as the catalogue's mode list is neither changed nor destroyed. The
// code is compared as given, without trimming.
const VideoSourceModeDefinition* FindVideoSourceMode(const VideoSourceModeCatalog& catalog,
                                                     std::string_view mode_code) {
  for (const auto& m : Items(catalog.modes)) {
    if (m.mode_code == mode_code) return &m;
  }
  return nullptr;
}

const VideoSourceRoleDefinition* FindVideoSourceRole(const VideoSourceModeCatalog& catalog,
                                                     std::string_view role_mode) {
  const VideoSourceRoleDefinition* found = nullptr;
  for (const auto& r : Items(catalog.roles)) {
    if (r.role_mode == role_mode) found = &r;
  }
  return found;
}

base::Status ValidateVideoSourceModeCatalog(const VideoSourceModeCatalog& c) {
  if (c.schema != kVideoSourceModeCatalogSchema || !ValidVideoProductionID(c.catalog_id) || c.version <= 0 ||
      c.status != "published" || Items(c.roles).empty() || Items(c.modes).empty() || c.created_at.IsZero() ||
      !ValidSHA256Ref(c.content_hash))
    return base::Fail("video_source_mode_catalog_invalid");

  // The header check has shown both lists to be present and not empty, so they can be
  // dereferenced. The sets hold views into the catalogue, not copies.
  std::set<std::string_view> roles;
  for (const auto& r : *c.roles) {
    if (!ValidVideoProductionID(r.role_mode) || roles.contains(r.role_mode) ||
        base::IsBlank(r.display_name) || base::IsBlank(r.description) ||
        Items(r.compatible_media_types).empty() || Items(r.extraction_capabilities).empty() ||
        Items(r.control_channels).empty())
      return base::Fail("video_source_role_definition_invalid");
    roles.insert(r.role_mode);
    for (const auto& t : *r.compatible_media_types) {
      if (!IsVideoSourceMediaType(t)) return base::Fail("video_source_role_media_type_invalid");
    }
    // A code with a leading blank can pass here, as the tests show; the canonical comparison at
    // the end refuses it.
    if (AnyInvalidID(r.extraction_capabilities) || AnyInvalidID(r.control_channels))
      return base::Fail("video_source_role_contract_code_invalid");
  }

  std::set<std::string_view> modes;
  for (const auto& m : *c.modes) {
    if (!ValidVideoProductionID(m.mode_code) || modes.contains(m.mode_code) ||
        base::IsBlank(m.display_name) || base::IsBlank(m.short_label) || base::IsBlank(m.description) ||
        base::IsBlank(m.requirement_hint) || Items(m.supported_families).empty() ||
        Items(m.required_roles).empty() || Items(m.validation_assertions).empty() ||
        !ValidVideoSourceGenerationShape(m.generation_shape))
      return base::Fail("video_source_mode_definition_invalid");
    modes.insert(m.mode_code);
    for (const auto& f : *m.supported_families) {
      if (!InVocabularyTrimmed(f, {"image_to_video", "video_to_video", "multi_asset_bundle"}))
        return base::Fail("video_source_mode_family_invalid");
    }
    std::set<std::string_view> required;
    // With no upper bound, min 2 with max 0 passes, while min 2 with max 1 fails, as 1 > 0 and 1 <
    // 2. The insert both records the role and detects a repeat, and it stands last so that it runs
    // for an otherwise good entry.
    for (const auto& req : *m.required_roles) {
      if (!roles.contains(req.role_mode) || req.min_count < 1 ||
          (req.max_count > 0 && req.max_count < req.min_count) || !required.insert(req.role_mode).second)
        return base::Fail("video_source_mode_role_requirement_invalid");
    }
    for (const auto& o : m.optional_roles) {
      if (!roles.contains(o)) return base::Fail("video_source_mode_optional_role_invalid");
    }
    for (const auto& [role, caps] : m.mode_capabilities_by_role) {
      if (!roles.contains(role) || Items(caps).empty())
        return base::Fail("video_source_mode_capability_role_invalid");
      if (AnyInvalidID(caps)) return base::Fail("video_source_mode_capability_invalid");
    }
  }

  // The hash alone cannot show a wrong order: the hash rule sorts first, so a catalogue with two
  // roles swapped seals to the same hash as the sorted one. Hence this separate comparison.
  auto canonical = VideoSourceModeCatalogIsCanonical(c);
  if (!canonical) return std::unexpected(canonical.error());
  if (!*canonical) return base::Fail("video_source_mode_catalog_not_canonical");
  return VerifyContentHash(c, kCatalogHash, {.mismatch = "video_source_mode_catalog_content_hash_mismatch"});
}

}  // namespace workflow
