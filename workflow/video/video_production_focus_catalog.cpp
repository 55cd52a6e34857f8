/*
 * Supplies the published focus catalogue and holds the rules for canonical form, sealing and
 * checking of catalogues and of the preferences that refer to them. The built-in data is decoded,
 * sealed and kept in a function static, from which callers get copies. Catalogue checks run from
 * the plain fields through each definition to canonical form and last the content hash. A
 * preference is checked only after its catalogue has passed, because it is bound to that catalogue
 * by id, version and hash.
 */
#include "workflow/video/video_production_focus_catalog.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "workflow/video/video_catalog_data.h"

namespace workflow {
namespace {

// Sealing and verifying share this one rule; with two different canonical forms a freshly sealed
// catalogue could fail its own check.
const ContentHashRule<VideoProductionFocusCatalog> kCatalogHash{
    .hash = [](VideoProductionFocusCatalog& c) -> std::string& { return c.content_hash; },
    .canonicalize = CanonicalizeVideoProductionFocusCatalog};

base::Result<VideoProductionFocusCatalog> BuildPublished() {
  VideoProductionFocusCatalog catalog;
  if (auto st = DecodeBuiltInVideoCatalog("production_focus_catalog", catalog); !st)
    return std::unexpected(st.error());
  return SealVideoProductionFocusCatalog(catalog);
}

}  // namespace

// The catalogue validator does not call this, so a catalogue may define a type outside the six;
// proposals and contracts are held to the list.
bool IsVideoProductionFocusType(std::string_view value) {
  return InVocabulary(value, {"person_portrait", "product_promotion", "activity_story", "scene_atmosphere",
                              "brand_story", "narrative_story"});
}

bool IsVideoProductionFocusTargetKind(std::string_view value) {
  return InVocabulary(
      value, {"person", "product", "activity", "scene", "brand", "equipment", "text", "mixed", "other"});
}

base::Result<VideoProductionFocusCatalog> PublishedVideoProductionFocusCatalogV1() {
  // A static local is initialised once even when threads race. A failed build is kept too, so
  // later calls return the same error and do not try again.
  static const base::Result<VideoProductionFocusCatalog> kPublished = BuildPublished();
  if (!kPublished) return std::unexpected(kPublished.error());
  return *kPublished;
}

void CanonicalizeVideoProductionFocusCatalog(VideoProductionFocusCatalog& c) {
  if (!c.definitions) return;
  for (auto& d : *c.definitions) {
    d.eligible_primary_kinds = UniqueSortedStrings(d.eligible_primary_kinds);
    d.default_protection_areas = UniqueSortedStrings(d.default_protection_areas);
  }
  // Repeated focus types are kept here side by side; the validator is what rejects them.
  std::ranges::stable_sort(*c.definitions, {}, &VideoProductionFocusDefinition::focus_type);
}

// Compares the JSON text of the catalogue with that of a canonicalized copy, so a wrong order or a
// repeated entry shows as a difference. A failed encoding is returned as an error, not as false.
base::Result<bool> VideoProductionFocusCatalogIsCanonical(const VideoProductionFocusCatalog& catalog) {
  auto given = base::json::Encode(catalog);
  if (!given) return std::unexpected(given.error());
  VideoProductionFocusCatalog copy = catalog;
  CanonicalizeVideoProductionFocusCatalog(copy);
  auto canonical = base::json::Encode(copy);
  if (!canonical) return std::unexpected(canonical.error());
  return *given == *canonical;
}

base::Result<VideoProductionFocusCatalog> SealVideoProductionFocusCatalog(
    const VideoProductionFocusCatalog& catalog) {
  return SealContentHash(catalog, kCatalogHash);
}

// The pointer leads into the given catalogue, so it must not outlive it or a change to its
// definitions.
const VideoProductionFocusDefinition* FindVideoProductionFocusDefinition(
    const VideoProductionFocusCatalog& catalog, std::string_view focus_type) {
  for (const auto& d : Items(catalog.definitions)) {
    if (d.focus_type == focus_type) return &d;
  }
  return nullptr;
}

base::Status ValidateVideoProductionFocusCatalog(const VideoProductionFocusCatalog& c) {
  // The check for empty definitions also covers an absent list, which is why the loop below can
  // dereference it. The same holds for the two lists of each definition.
  if (c.schema != kVideoProductionFocusCatalogSchema || !ValidVideoProductionID(c.catalog_id) ||
      c.version <= 0 || c.status != "published" || Items(c.definitions).empty() || c.created_at.IsZero() ||
      !ValidSHA256Ref(c.content_hash))
    return base::Fail("video_production_focus_catalog_invalid");
  std::set<std::string_view> seen;
  for (const auto& d : *c.definitions) {
    if (!ValidVideoProductionID(d.focus_type) || !seen.insert(d.focus_type).second ||
        base::IsBlank(d.display_name) || base::IsBlank(d.short_label) || base::IsBlank(d.description) ||
        Items(d.eligible_primary_kinds).empty() || Items(d.default_protection_areas).empty())
      return base::Fail("video_production_focus_definition_invalid");
    for (const auto& k : *d.eligible_primary_kinds) {
      if (!IsVideoProductionFocusTargetKind(k))
        return base::Fail("video_production_focus_target_kind_invalid");
    }
    for (const auto& a : *d.default_protection_areas) {
      if (!ValidVideoProductionID(a)) return base::Fail("video_production_focus_protection_area_invalid");
    }
  }
  // Comes before the hash so that a wrong order or a duplicate gets its own code.
  auto canonical = VideoProductionFocusCatalogIsCanonical(c);
  if (!canonical) return std::unexpected(canonical.error());
  if (!*canonical) return base::Fail("video_production_focus_catalog_not_canonical");
  return VerifyContentHash(c, kCatalogHash,
                           {.mismatch = "video_production_focus_catalog_content_hash_mismatch"});
}

base::Status ValidateVideoProductionFocusPreference(const VideoProductionFocusPreference& p,
                                                    const VideoProductionFocusCatalog& catalog) {
  if (auto st = ValidateVideoProductionFocusCatalog(catalog); !st) return st;
  if (p.schema != kVideoProductionFocusPreferenceSchema || p.catalog_id != catalog.catalog_id ||
      p.catalog_version != catalog.version || p.catalog_content_hash != catalog.content_hash)
    return base::Fail("video_production_focus_preference_invalid");
  // Surrounding blanks get past this check but not past the exact comparisons below:
  // "person_portrait" with " user_override" ends in the type error, while "harness" already stops
  // here.
  if (!InVocabularyTrimmed(p.preference_source, {"auto", "user_override"}))
    return base::Fail("video_production_focus_preference_invalid");
  if (p.focus_type == "auto") {
    if (p.preference_source != "auto") return base::Fail("video_production_focus_preference_source_invalid");
    return base::Ok();
  }
  // A concrete type needs both a definition in this catalogue and the source "user_override"; with
  // "auto" as source it is refused.
  if (!FindVideoProductionFocusDefinition(catalog, p.focus_type) || p.preference_source != "user_override")
    return base::Fail("video_production_focus_preference_type_invalid");
  return base::Ok();
}

}  // namespace workflow
