/*
 * Checks the validation, strict decoding, sealing and catalogue rules of a video production
 * request and of the material recipe it carries. Full builds one request that passes, and the two
 * rule tables start each case from a new one, apply a single edit and compare the first error code
 * with the expected text, where an empty text means accepted. Sealing comes after the edit when a
 * content rule is under test, and before it when the seal is. Requests are compared with each
 * other by their encoded JSON.
 */
#include "workflow/video/video_production_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "workflow/video/video_test_fixture.h"

namespace workflow {
namespace {

using testfix::Hash;

using testfix::CodeOf;

// Takes the artifact and content hash from the request's first source, so the request must already
// have one and neither value may change afterwards. The recipe check compares both with the
// sources and answers personal_material_use_recipe_source_invalid on a difference.
PersonalMaterialUseRecipe Recipe(const VideoProductionRequest& r) {
  PersonalMaterialUseRecipe recipe;
  recipe.schema = std::string(kPersonalMaterialUseRecipeSchema);
  PersonalMaterialSourceUse s;
  // Binds to the request through the subject ref "material:m1" that Full puts on the same source.
  // With "material:m2" there, the check answers personal_material_use_recipe_material_unbound.
  s.material_id = "m1";
  s.artifact_ref = (*r.sources)[0].artifact_ref;
  s.source_content_hash = (*r.sources)[0].content_hash;
  s.observation_content_hash = Hash('e');
  // Listed by ascending entity_ref, e.product before e.table, which is the order the seal gives
  // them.
  s.entity_selections = {
      {.entity_ref = "e.product", .kind = "product", .label = "杯子", .use_role = "primary"},
      {.entity_ref = "e.table", .kind = "furniture", .label = "桌子", .use_role = "context"}};
  // A facet may name entities only from the selections above, and each once. Naming none, as the
  // lighting facet does, is accepted too.
  s.facet_selections = {
      {.facet_code = "palette", .influence = "soft_reference", .entity_refs = {"e.product"}},
      {.facet_code = "lighting", .influence = "inspiration"}};
  recipe.sources = std::vector<PersonalMaterialSourceUse>{s};
  return *SealPersonalMaterialUseRecipe(recipe);
}

// A request with both preferences and a material recipe, unsealed.
VideoProductionRequest Full() {
  // The edits below rely on the fixture giving at least two sources when it is called without an
  // argument.
  VideoProductionRequest r = testfix::UnsealedRequest();
  (*r.sources)[0].subject_refs = {"material:m1", "subject.cup"};
  (*r.sources)[0].authority_scope = {"product_facts", "color"};
  (*r.sources)[1].time_range = VideoSourceRange{.start_seconds = 0, .end_seconds = 0.5};
  r.source_mode_preference = testfix::Preference(r);
  r.production_focus_preference = testfix::FocusPreference();
  r.material_use_recipe = Recipe(r);
  return r;
}

// The baseline for the tables below: if this test fails, cases there may fail for the same reason
// and say nothing about their own rule.
TEST(VideoProductionRequest, FullRequestValidatesAgainstThePublishedCatalogues) {
  const VideoProductionRequest r = testfix::Sealed(Full());
  EXPECT_EQ(CodeOf(ValidateVideoProductionRequest(r)), "");
  // Decoded from its own JSON, it is the same request.
  auto back = DecodeVideoProductionRequest(*base::json::Encode(r));
  // ASSERT ends the test on a failure, so back is not dereferenced without a value.
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*base::json::Encode(*back), *base::json::Encode(r));
  EXPECT_EQ(CodeOf(ValidateVideoProductionRequest(*back)), "");
}

// Each edit breaks one rule of the full request (resealed unless the case is about the
// seal); that rule is the first to fail.
TEST(VideoProductionRequest, EachRuleIsTheFirstToFail) {
  using Edit = std::function<void(VideoProductionRequest&)>;
  // code is compared whole, including a suffix such as :preview. reseal = false keeps the hash
  // made before the edit, or the one the edit wrote, for cases about the seal itself.
  struct Case {
    const char* name;
    Edit edit;
    std::string code;
    bool reseal = true;
  };
  // Blanks are treated differently from rule to rule. The request already lists preview, so adding
  // " preview" is found as a duplicate after trimming and reported as :preview, while " preview"
  // alone is refused as an unknown output and reported with its blank. A hash with a blank at its
  // end gets past the check of its form and fails only as a mismatch; one in upper case does not
  // get that far.
  const std::vector<Case> cases = {
      {"schema", [](auto& r) { r.schema += " "; }, "video_production_request_schema_unsupported"},
      {"request id", [](auto& r) { r.request_id = "-r"; }, "video_production_request_identity_invalid"},
      {"owner blank", [](auto& r) { r.owner_user_id = " "; }, "video_production_request_identity_invalid"},
      {"family", [](auto& r) { r.operation_family = "Image_to_video"; },
       "video_production_request_operation_family_invalid"},
      {"instruction blank", [](auto& r) { r.user_instruction = "\n"; },
       "video_production_request_intent_required"},
      {"no outputs", [](auto& r) { r.requested_outputs.reset(); },
       "video_production_request_intent_required"},
      {"output blank", [](auto& r) { r.requested_outputs->push_back(" "); },
       "video_production_request_outputs_empty"},
      {"output repeated", [](auto& r) { r.requested_outputs->push_back(" preview"); },
       "video_production_request_outputs_duplicate:preview"},
      {"output unknown", [](auto& r) { r.requested_outputs = {{" preview"}}; },
       "video_production_request_output_invalid: preview"},
      {"experience", [](auto& r) { r.experience_mode = "expert"; },
       "video_production_request_experience_invalid"},
      {"locale blank", [](auto& r) { r.locale = ""; }, "video_production_request_experience_invalid"},
      {"duration 0", [](auto& r) { r.requested_delivery->target_duration_seconds = 0; },
       "video_production_request_delivery_invalid"},
      {"ratio 32:18", [](auto& r) { r.requested_delivery->aspect_ratio = "32:18"; },
       "video_production_request_delivery_invalid"},
      {"status", [](auto& r) { r.status = "draft"; }, "video_production_request_status_invalid"},
      {"sources empty", [](auto& r) { r.sources->clear(); }, "video_production_request_sources_required"},
      {"source hash", [](auto& r) { (*r.sources)[0].content_hash = Hash('A'); },
       "video_production_request_source_invalid"},
      {"source role", [](auto& r) { (*r.sources)[0].role = "subject"; },
       "video_production_request_source_invalid"},
      {"source media", [](auto& r) { (*r.sources)[0].media_type = "Image"; },
       "video_production_request_source_invalid"},
      {"source repeated", [](auto& r) { r.sources->push_back((*r.sources)[1]); },
       "video_production_request_source_duplicate"},
      {"subject ref blank", [](auto& r) { (*r.sources)[0].subject_refs.push_back(""); },
       "video_production_request_source_subject_refs_empty"},
      {"authority repeated", [](auto& r) { (*r.sources)[0].authority_scope.push_back("color "); },
       "video_production_request_source_authority_scope_duplicate:color"},
      {"authority unknown", [](auto& r) { (*r.sources)[0].authority_scope.push_back("mood"); },
       "video_production_request_source_authority_scope_invalid:mood"},
      {"range empty", [](auto& r) { (*r.sources)[1].time_range->end_seconds = 0; },
       "video_production_request_source_time_range_invalid"},
      {"range negative", [](auto& r) { (*r.sources)[1].time_range->start_seconds = -1; },
       "video_production_request_source_time_range_invalid"},
      {"source boundary", [](auto& r) { (*r.sources)[0].cloud_model_policy = "always"; },
       "video_production_request_source_boundary_invalid"},
      {"mode catalogue hash", [](auto& r) { r.source_mode_preference->catalog_content_hash = Hash('b'); },
       "video_source_mode_preference_invalid"},
      {"mode incompatible", [](auto& r) { r.source_mode_preference->mode_code = "i2v.unknown"; },
       "video_source_mode_preference_mode_incompatible"},
      {"focus type", [](auto& r) { r.production_focus_preference->focus_type = "portrait"; },
       "video_production_focus_preference_type_invalid"},
      {"recipe unbound", [](auto& r) { (*r.sources)[0].subject_refs = {"material:m2"}; },
       "personal_material_use_recipe_material_unbound"},
      {"consent", [](auto& r) { r.rights_and_sensitivity.subject_consent_status = "maybe"; },
       "video_production_request_rights_invalid"},
      {"no authorization refs", [](auto& r) { r.rights_and_sensitivity.authorization_record_refs->clear(); },
       "video_production_request_rights_invalid"},
      {"authorization repeated",
       [](auto& r) { r.rights_and_sensitivity.authorization_record_refs->push_back("auth.1"); },
       "video_production_request_authorization_refs_duplicate:auth.1"},
      {"zero time", [](auto& r) { r.created_at = {}; }, "video_production_request_created_at_required"},
      {"hash upper case", [](auto& r) { r.content_hash = Hash('A'); },
       "video_production_request_content_hash_required", false},
      {"hash with a trailing blank", [](auto& r) { r.content_hash += " "; },
       "video_production_request_content_hash_mismatch", false},
      {"outputs exchanged after sealing",
       [](auto& r) { std::swap((*r.requested_outputs)[0], (*r.requested_outputs)[1]); },
       "video_production_request_content_hash_mismatch", false},
      // Accepted.
      {"blanks around a small vocabulary value", [](auto& r) { r.experience_mode = " advanced "; }, ""},
      {"withdrawn, any rights booleans",
       [](auto& r) {
         // Withdrawn is accepted as a status where draft, in a case above, is not. The voice flag
         // is set along with it to show that this combination passes as well.
         r.status = "withdrawn";
         r.rights_and_sensitivity.voice_generation_allowed = true;
       },
       ""},
      {"an artifact under two roles",
       [](auto& r) {
         // The same copy without the change of role is the case "source repeated" above, so a
         // source is told apart by its role as well as by its artifact.
         r.sources->push_back((*r.sources)[1]);
         r.sources->back().role = "style_reference";
         // The mode preference was made for the source list as it was before; without it the case
         // depends on the source rules alone.
         r.source_mode_preference.reset();
       },
       ""},
      {"no delivery", [](auto& r) { r.requested_delivery.reset(); }, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The edits change the request in place, so a shared one would carry the faults of earlier
    // cases into later ones.
    VideoProductionRequest r = Full();
    // The hash is made first and the edit leaves it stale or damaged. Exchanging two outputs after
    // this line gives a mismatch, so the order of outputs counts in the hash.
    if (!tc.reseal) r = testfix::Sealed(r);
    tc.edit(r);
    // Sealing after the edit keeps the hash in step with the content. Without it an accepted case
    // such as "no delivery" would end in a hash mismatch instead of an empty code.
    if (tc.reseal) r = testfix::Sealed(r);
    EXPECT_EQ(CodeOf(ValidateVideoProductionRequest(r)), tc.code);
  }
}

// The fuzz seeds are requests written by the python3 model of the contract form; the
// full one carries both preferences and a recipe against the published catalogues.
TEST(VideoProductionRequest, FuzzSeedsAreValidRequests) {
  for (const char* name : {"full.json", "text_to_video.json"}) {
    SCOPED_TRACE(name);
    auto text =
        base::ReadFile(std::filesystem::path(TESSIVA_TESTDATA_DIR) / "fuzz/fuzz_video_request" / name);
    // This ASSERT and the one below leave the whole test, so a seed that cannot be read or decoded
    // keeps the next one from being tried.
    ASSERT_TRUE(text) << text.error().text();
    auto r = DecodeVideoProductionRequest(*text);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(CodeOf(ValidateVideoProductionRequest(*r)), "");
    // Stricter than decoding: a seed with a line break at its end would still decode, yet fail
    // here, because the file must hold exactly the bytes the encoder writes.
    EXPECT_EQ(*base::json::Encode(*r), *text);
  }
}

// Every strict decoding failure is the request's own code; keys fall back to a match
// without regard to letter case at every depth.
TEST(VideoProductionRequest, StrictDecoding) {
  // Sealed, so that the accepted variants can be validated as well as decoded.
  const std::string good = *base::json::Encode(testfix::Sealed(Full()));
  // Changes the first occurrence only, in a copy of good. The text in from has to occur there:
  // otherwise find gives npos and std::string::replace throws std::out_of_range.
  auto replace = [&](std::string from, std::string to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string raw;
    bool ok;
  };
  // All texts but "second value" are still well-formed JSON, so it is the record's rules that
  // refuse them: 1.0 is a number but not accepted as an integer, and the 600 nested lists are
  // balanced but go past the limit of 512.
  const std::vector<Case> cases = {
      {"as written", good, true},
      {"keys in other letter case", replace("\"storage_scope\"", "\"Storage_Scope\""), true},
      {"trailing line break", good + "\r\n", true},
      {"unknown nested key", replace("\"role\":", "\"roles\":"), false},
      {"second value", good + good, false},
      {"integer with a fraction", replace("\"catalog_version\":1", "\"catalog_version\":1.0"), false},
      {"text for a list",
       replace("\"requested_outputs\":[\"preview\",\"final_video\"]", "\"requested_outputs\":\"preview\""),
       false},
      {"time without offset", replace("2026-08-01T10:00:00Z", "2026-08-01T10:00:00"), false},
      {"deeper than 512",
       replace("\"locale\":\"zh-CN\"", "\"locale\":" + std::string(600, '[') + std::string(600, ']')), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeVideoProductionRequest(c.raw);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      // The hash holds even when a key came in another letter case or a line break followed, so it
      // depends on the decoded record and not on the raw text.
      EXPECT_EQ(CodeOf(ValidateVideoProductionRequest(*r)), "");
    } else {
      // Each rejected text gives this one message, so a case proves the refusal and not its cause.
      EXPECT_EQ(r.error().text(), kVideoProductionRequestDecodeFailed);
    }
  }
}

// An absent and an empty list are different contents for the hash, though both are accepted for
// text_to_video. Code that turns one into the other after sealing breaks the seal.
TEST(VideoProductionRequest, TextToVideoSourcesAbsentAndEmptyHashDifferently) {
  VideoProductionRequest absent = testfix::UnsealedRequest(0);
  absent.operation_family = "text_to_video";
  absent.sources.reset();
  // Copied before the list is created, so the two requests differ in nothing but their sources.
  VideoProductionRequest empty = absent;
  empty.sources.emplace();
  absent = testfix::Sealed(absent);
  empty = testfix::Sealed(empty);
  EXPECT_NE(absent.content_hash, empty.content_hash);
  // Shows where the hashes come apart: the absent list is written as null rather than left out.
  EXPECT_NE(base::json::Encode(absent)->find("\"sources\":null"), std::string::npos);
  EXPECT_NE(base::json::Encode(empty)->find("\"sources\":[]"), std::string::npos);
  EXPECT_EQ(CodeOf(ValidateVideoProductionRequest(absent)), "");
  EXPECT_EQ(CodeOf(ValidateVideoProductionRequest(empty)), "");
  // The same fixture with its own operation family instead of text_to_video: here the lack of
  // sources is an error.
  VideoProductionRequest other = testfix::UnsealedRequest(0);
  EXPECT_EQ(CodeOf(ValidateVideoProductionRequest(testfix::Sealed(other))),
            "video_production_request_sources_required");
}

// Each preference in the request calls for its own catalogue, so handing over just one of the two
// yields the code that asks for the other.
TEST(VideoProductionRequest, CatalogueAuthority) {
  const VideoProductionRequest r = testfix::Sealed(Full());
  const VideoSourceModeCatalog modes = testfix::Catalog();
  const VideoProductionFocusCatalog focus = testfix::FocusCatalog();
  EXPECT_EQ(CodeOf(ValidateVideoProductionRequestWithCatalogAuthority(r, {.source_mode_catalog = &modes})),
            "video_production_request_focus_catalog_authority_required");
  EXPECT_EQ(
      CodeOf(ValidateVideoProductionRequestWithCatalogAuthority(r, {.production_focus_catalog = &focus})),
      "video_production_request_source_mode_catalog_authority_required");
  EXPECT_EQ(CodeOf(ValidateVideoProductionRequestWithCatalogAuthority(
                r, {.source_mode_catalog = &modes, .production_focus_catalog = &focus})),
            "");
  // A request without preferences needs no catalogue.
  EXPECT_EQ(CodeOf(ValidateVideoProductionRequestWithCatalogAuthority(testfix::Request(), {})), "");

  // A catalogue id with a leading blank passes the catalogue check, not the exact lexemes.
  VideoProductionFocusCatalog padded = focus;
  padded.catalog_id = " " + padded.catalog_id;
  // Sealed again after the change, so that the error below comes from the blank and not from an
  // outdated hash.
  padded = *SealVideoProductionFocusCatalog(padded);
  // The ordinary check lets the blank pass, so the refusal that follows belongs to the exact
  // comparison alone.
  EXPECT_EQ(CodeOf(ValidateVideoProductionFocusCatalog(padded)), "");
  EXPECT_EQ(CodeOf(ValidateVideoProductionRequestWithCatalogAuthority(
                r, {.source_mode_catalog = &modes, .production_focus_catalog = &padded})),
            "video_production_focus_catalog_authority_lexeme_not_exact");
  // A catalogue time held with an offset is not a canonical UTC time.
  VideoSourceModeCatalog offset = modes;
  // 8 * 3600 seconds is an offset of eight hours. The catalogue is sealed again for the same
  // reason as the padded one.
  offset.created_at = offset.created_at.In(8 * 3600);
  offset = *SealVideoSourceModeCatalog(offset);
  EXPECT_EQ(CodeOf(ValidateVideoSourceModeCatalog(offset)), "");
  // Called directly, without a request, so no preference plays a part in the result.
  EXPECT_EQ(CodeOf(ValidateExactVideoSourceModeCatalogAuthorityLexemes(offset)),
            "video_source_mode_catalog_authority_lexeme_not_exact");
  // Both catalogues pass when unchanged, which ties the refusals above to the blank and the
  // offset.
  EXPECT_EQ(CodeOf(ValidateExactVideoSourceModeCatalogAuthorityLexemes(modes)), "");
  EXPECT_EQ(CodeOf(ValidateExactVideoProductionFocusCatalogAuthorityLexemes(focus)), "");
}

// Here the recipe is checked on its own against the request's sources. An edit gets both objects,
// because the "unbound" case changes the source and not the recipe.
TEST(PersonalMaterialUseRecipe, EachRuleIsTheFirstToFail) {
  using Edit = std::function<void(PersonalMaterialUseRecipe&, VideoProductionRequest&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string code;
    bool reseal = true;
  };
  // The written return type makes this a reference into p. A lambda without it would return a
  // copy, and the edits in the table would be lost.
  auto src = [](PersonalMaterialUseRecipe& p) -> PersonalMaterialSourceUse& { return (*p.sources)[0]; };
  // Refs and codes are compared exactly: the subject ref "material:m1 " with its blank does not
  // bind m1, and "palette " is not a facet. The hash is looser in form: blanks around it pass the
  // first check and it is then refused as a mismatch, while an upper case hash is invalid at once.
  const std::vector<Case> cases = {
      {"schema", [](auto& p, auto&) { p.schema = "x"; }, "personal_material_use_recipe_invalid"},
      {"no source", [](auto& p, auto&) { p.sources->clear(); }, "personal_material_use_recipe_invalid"},
      {"hash upper case", [](auto& p, auto&) { p.content_hash = Hash('A'); },
       "personal_material_use_recipe_invalid", false},
      {"unknown artifact", [&](auto& p, auto&) { src(p).artifact_ref = "artifact://none"; },
       "personal_material_use_recipe_source_invalid"},
      {"artifact twice", [&](auto& p, auto&) { p.sources->push_back(src(p)); },
       "personal_material_use_recipe_source_invalid"},
      {"blank material", [&](auto& p, auto&) { src(p).material_id = " "; },
       "personal_material_use_recipe_source_invalid"},
      {"source hash", [&](auto& p, auto&) { src(p).source_content_hash = Hash('9'); },
       "personal_material_use_recipe_source_invalid"},
      {"nothing selected",
       [&](auto& p, auto&) {
         // Both lists are emptied because the rule is about a source that selects nothing at all.
         // Clearing just the entities of a facet is accepted, as the last case shows.
         src(p).entity_selections.clear();
         src(p).facet_selections.clear();
       },
       "personal_material_use_recipe_source_invalid"},
      {"unbound", [](auto&, auto& r) { (*r.sources)[0].subject_refs = {"material:m1 "}; },
       "personal_material_use_recipe_material_unbound"},
      {"use role capitalised", [&](auto& p, auto&) { src(p).entity_selections[0].use_role = "Primary"; },
       "personal_material_use_recipe_entity_invalid"},
      {"entity twice", [&](auto& p, auto&) { src(p).entity_selections[1].entity_ref = "e.product"; },
       "personal_material_use_recipe_entity_invalid"},
      {"facet with a trailing blank",
       [&](auto& p, auto&) { src(p).facet_selections[0].facet_code = "palette "; },
       "personal_material_use_recipe_facet_invalid"},
      {"influence", [&](auto& p, auto&) { src(p).facet_selections[0].influence = "strict"; },
       "personal_material_use_recipe_facet_invalid"},
      {"facet entity unknown", [&](auto& p, auto&) { src(p).facet_selections[0].entity_refs = {"e.cup"}; },
       "personal_material_use_recipe_facet_entity_invalid"},
      {"facet entity twice",
       [&](auto& p, auto&) {
         // e.product is a selected entity, so only the repetition can be at fault.
         src(p).facet_selections[0].entity_refs = {"e.product", "e.product"};
       },
       "personal_material_use_recipe_facet_entity_invalid"},
      {"out of order",
       [&](auto& p, auto&) { std::swap(src(p).entity_selections[0], src(p).entity_selections[1]); },
       "personal_material_use_recipe_not_canonical", false},
      {"hash with blanks", [](auto& p, auto&) { p.content_hash = " " + p.content_hash + " "; },
       "personal_material_use_recipe_content_hash_mismatch", false},
      {"facet without entities", [&](auto& p, auto&) { src(p).facet_selections[0].entity_refs.clear(); }, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    VideoProductionRequest r = Full();
    // A copy of the recipe that Recipe sealed, so each case starts sorted and with a matching
    // hash, and the one inside r stays unedited.
    PersonalMaterialUseRecipe p = *r.material_use_recipe;
    tc.edit(p, r);
    if (tc.reseal) {
      PersonalMaterialUseRecipe sealed = *SealPersonalMaterialUseRecipe(p);
      // The seal sorts its copy; keep the edited order so that the rule under test sees it.
      p.content_hash = sealed.content_hash;
    }
    // r need not be sealed, since only its sources are passed on.
    EXPECT_EQ(CodeOf(ValidatePersonalMaterialUseRecipe(p, r.sources)), tc.code);
  }
}

TEST(PersonalMaterialUseRecipe, SealSortsACopyAndEmptySourcesAreNull) {
  const VideoProductionRequest r = Full();
  PersonalMaterialUseRecipe p = *r.material_use_recipe;
  // A reference into p, so the swap below changes p itself, and reading s later shows whether the
  // seal touched the caller's recipe.
  auto& s = (*p.sources)[0];
  std::swap(s.entity_selections[0], s.entity_selections[1]);
  const PersonalMaterialUseRecipe sealed = *SealPersonalMaterialUseRecipe(p);
  EXPECT_EQ(s.entity_selections[0].entity_ref, "e.table");
  EXPECT_EQ((*sealed.sources)[0].entity_selections[0].entity_ref, "e.product");
  // The swapped recipe hashes like the original one, so the order in which entities are written
  // does not count.
  EXPECT_EQ(sealed.content_hash, r.material_use_recipe->content_hash);
  PersonalMaterialUseRecipe empty;
  empty.sources.emplace();
  const PersonalMaterialUseRecipe none = *SealPersonalMaterialUseRecipe(empty);
  // Pins down the hashed bytes: the content_hash key stays with an empty value, and the empty list
  // is written as null. A request differs here, as null and [] give it two different hashes.
  EXPECT_EQ(none.content_hash, ContentHashOfBytes(R"({"schema":"","sources":null,"content_hash":""})"));
}

}  // namespace
}  // namespace workflow
