/*
 * Puts a recipe of personal material use into one fixed order, seals that form with a content
 * hash, and checks a received recipe against the sources of its request. Sealing sorts a copy and
 * hashes it, while validation takes the recipe as it stands and reports the first rule it breaks.
 * Both use the same hash rule, so a change to the sort order also changes which recipes validate
 * and what their hashes are.
 */
#include "workflow/video/personal_material_recipe.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/text.h"

namespace workflow {
namespace {

void CanonicalizeForSeal(PersonalMaterialUseRecipe& r) {
  // The sealed copy holds no list when there is no source.
  if (r.sources && r.sources->empty()) r.sources.reset();
  CanonicalizePersonalMaterialUseRecipe(r);
}

const ContentHashRule<PersonalMaterialUseRecipe> kRecipeHash{
    .hash = [](PersonalMaterialUseRecipe& r) -> std::string& { return r.content_hash; },
    .canonicalize = CanonicalizeForSeal};

template <class T, class Key>
bool StrictlyAscending(const std::vector<T>& items, Key key) {
  // Looks for the first neighbouring pair that does not rise, so equal keys count as a break: "a",
  // "b", "b" stops at the second pair and gives false. Lists of zero or one item pass.
  return std::ranges::adjacent_find(items, [&](const T& a, const T& b) { return !(key(a) < key(b)); }) ==
         items.end();
}

}  // namespace

void CanonicalizePersonalMaterialUseRecipe(PersonalMaterialUseRecipe& r) {
  if (!r.sources) return;
  // Sorting does not drop repeats: two sources with one artifact_ref keep their given order here
  // and still fail PersonalMaterialUseRecipeIsCanonical.
  std::ranges::stable_sort(*r.sources, {}, &PersonalMaterialSourceUse::artifact_ref);
  for (auto& s : *r.sources) {
    std::ranges::stable_sort(s.entity_selections, {}, &PersonalMaterialEntitySelection::entity_ref);
    std::ranges::stable_sort(s.facet_selections, {}, &PersonalMaterialFacetSelection::facet_code);
    // Equal strings cannot be told apart, so this sort need not be stable.
    for (auto& f : s.facet_selections) std::ranges::sort(f.entity_refs);
  }
}

bool PersonalMaterialUseRecipeIsCanonical(const PersonalMaterialUseRecipe& r) {
  const auto& sources = Items(r.sources);
  if (!StrictlyAscending(sources, [](const auto& s) -> const std::string& { return s.artifact_ref; }))
    return false;
  for (const auto& s : sources) {
    if (!StrictlyAscending(s.entity_selections,
                           [](const auto& e) -> const std::string& { return e.entity_ref; }) ||
        !StrictlyAscending(s.facet_selections,
                           [](const auto& f) -> const std::string& { return f.facet_code; }))
      return false;
    for (const auto& f : s.facet_selections) {
      if (!StrictlyAscending(f.entity_refs, [](const std::string& e) -> const std::string& { return e; }))
        return false;
    }
  }
  return true;
}

base::Result<PersonalMaterialUseRecipe> SealPersonalMaterialUseRecipe(
    const PersonalMaterialUseRecipe& recipe) {
  return SealContentHash(recipe, kRecipeHash);
}

base::Status ValidatePersonalMaterialUseRecipe(const PersonalMaterialUseRecipe& recipe,
                                               const VideoProductionSources& request_sources) {
  // The empty check also covers a missing list, which is what makes the dereference of
  // recipe.sources in the loop below valid.
  if (recipe.schema != kPersonalMaterialUseRecipeSchema || Items(recipe.sources).empty() ||
      !ValidSHA256Ref(recipe.content_hash))
    return base::Fail("personal_material_use_recipe_invalid");
  // A later request source with the same artifact replaces an earlier one.
  std::map<std::string_view, const VideoProductionSourceUse*> by_artifact;
  for (const auto& s : Items(request_sources)) by_artifact[s.artifact_ref] = &s;

  std::set<std::string_view> used;
  for (const auto& s : *recipe.sources) {
    auto it = by_artifact.find(s.artifact_ref);
    // The lookup result is tested first because the hash comparison further on reads through it. A
    // source must select at least one entity or facet.
    if (it == by_artifact.end() || used.contains(s.artifact_ref) || base::IsBlank(s.material_id) ||
        s.source_content_hash != it->second->content_hash || !ValidSHA256Ref(s.observation_content_hash) ||
        (s.entity_selections.empty() && s.facet_selections.empty()))
      return base::Fail("personal_material_use_recipe_source_invalid");
    // The request source must name the material itself: material_id "m1" needs "material:m1" among
    // its subject_refs.
    const std::string bound = "material:" + s.material_id;
    if (std::ranges::find(it->second->subject_refs, bound) == it->second->subject_refs.end())
      return base::Fail("personal_material_use_recipe_material_unbound");
    used.insert(s.artifact_ref);

    // Filled before the facets are read, since facet entity_refs may only name entities selected
    // in this same source.
    std::set<std::string_view> entities;
    for (const auto& e : s.entity_selections) {
      if (base::AnyBlank({e.entity_ref, e.kind, e.label}) ||
          !InVocabulary(e.use_role, {"primary", "supporting", "context"}) ||
          !entities.insert(e.entity_ref).second)
        return base::Fail("personal_material_use_recipe_entity_invalid");
    }
    std::set<std::string_view> facets;
    for (const auto& f : s.facet_selections) {
      if (!InVocabulary(f.facet_code,
                        {"subject_identity", "wardrobe_surface", "environment", "composition", "palette",
                         "lighting", "visual_style", "atmosphere", "motion_language", "text_logo"}) ||
          !InVocabulary(f.influence,
                        {"strict_preserve", "strong_reference", "soft_reference", "inspiration"}) ||
          !facets.insert(f.facet_code).second)
        return base::Fail("personal_material_use_recipe_facet_invalid");
      // Starts fresh for each facet, so two facets may share an entity but one facet may not list
      // it twice. An empty list passes.
      std::set<std::string_view> refs;
      for (const auto& ref : f.entity_refs) {
        if (base::IsBlank(ref) || !refs.insert(ref).second || !entities.contains(ref))
          return base::Fail("personal_material_use_recipe_facet_entity_invalid");
      }
    }
  }
  // Order is tested on the recipe as received, because the hash rule used next carries its own
  // sorting step.
  if (!PersonalMaterialUseRecipeIsCanonical(recipe))
    return base::Fail("personal_material_use_recipe_not_canonical");
  return VerifyContentHash(recipe, kRecipeHash,
                           {.mismatch = "personal_material_use_recipe_content_hash_mismatch"});
}

}  // namespace workflow
