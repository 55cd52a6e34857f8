// The personal material use recipe a video production request may carry: for each source
// it uses, which of the user's materials it is, which entities in it are used in which
// role, and which facets may influence the result and how strongly. Sealed over its
// canonical order; the check never re-sorts.
//   auto st = workflow::ValidatePersonalMaterialUseRecipe(*request.material_use_recipe, request.sources);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "workflow/video/video_contract.h"
#include "workflow/video/video_production_source.h"

namespace workflow {

inline constexpr std::string_view kPersonalMaterialUseRecipeSchema =
    "tessiva.personal_material_use_recipe.v1";

struct PersonalMaterialEntitySelection {
  std::string entity_ref{}, kind{}, label{}, use_role{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = PersonalMaterialEntitySelection;
    return json::Fields(json::Field("entity_ref", &R::entity_ref), json::Field("kind", &R::kind),
                        json::Field("label", &R::label), json::Field("use_role", &R::use_role))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(PersonalMaterialEntitySelection);

struct PersonalMaterialFacetSelection {
  std::string facet_code{}, influence{};
  std::vector<std::string> entity_refs{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = PersonalMaterialFacetSelection;
    return json::Fields(json::Field("facet_code", &R::facet_code), json::Field("influence", &R::influence),
                        json::Field("entity_refs", &R::entity_refs, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(PersonalMaterialFacetSelection);

struct PersonalMaterialSourceUse {
  std::string material_id{}, artifact_ref{}, source_content_hash{}, observation_content_hash{};
  std::vector<PersonalMaterialEntitySelection> entity_selections{};
  std::vector<PersonalMaterialFacetSelection> facet_selections{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = PersonalMaterialSourceUse;
    return json::Fields(json::Field("material_id", &R::material_id),
                        json::Field("artifact_ref", &R::artifact_ref),
                        json::Field("source_content_hash", &R::source_content_hash),
                        json::Field("observation_content_hash", &R::observation_content_hash),
                        json::Field("entity_selections", &R::entity_selections, json::kOmitEmpty),
                        json::Field("facet_selections", &R::facet_selections, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(PersonalMaterialSourceUse);

struct PersonalMaterialUseRecipe {
  std::string schema{};
  VideoList<PersonalMaterialSourceUse> sources{};
  std::string content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = PersonalMaterialUseRecipe;
    return json::Fields(json::Field("schema", &R::schema), json::Field("sources", &R::sources),
                        json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(PersonalMaterialUseRecipe);

// The sealed canonical copy (an empty source list is written null, as the copy holds no
// list); the caller's recipe keeps its order.
[[nodiscard]] base::Result<PersonalMaterialUseRecipe> SealPersonalMaterialUseRecipe(
    const PersonalMaterialUseRecipe& recipe);
// The first broken rule against the request's sources; a recipe out of canonical order
// fails, it is never re-sorted.
[[nodiscard]] base::Status ValidatePersonalMaterialUseRecipe(const PersonalMaterialUseRecipe& recipe,
                                                             const VideoProductionSources& sources);
// Sources by artifact_ref, in each source entity selections by entity_ref, facet
// selections by facet_code and each facet's entity_refs (stable sorts).
void CanonicalizePersonalMaterialUseRecipe(PersonalMaterialUseRecipe& recipe);
// Every one of those sequences strictly ascending (a repeated key is not canonical).
bool PersonalMaterialUseRecipeIsCanonical(const PersonalMaterialUseRecipe& recipe);

}  // namespace workflow
