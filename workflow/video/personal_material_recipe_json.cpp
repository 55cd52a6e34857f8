// The JSON codecs of the records in personal_material_recipe.h, compiled once for the module.
#include "workflow/video/personal_material_recipe.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(PersonalMaterialEntitySelection)
BASE_JSON_RECORD_CODEC_DEFINE(PersonalMaterialFacetSelection)
BASE_JSON_RECORD_CODEC_DEFINE(PersonalMaterialSourceUse)
BASE_JSON_RECORD_CODEC_DEFINE(PersonalMaterialUseRecipe)

}  // namespace workflow
