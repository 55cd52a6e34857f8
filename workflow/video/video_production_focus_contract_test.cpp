/*
 * Checks the focus records by starting from a valid chain of request, selection, candidate set and
 * catalogue, breaking one thing at a time and comparing the error code that comes back. Records
 * that carry a content hash are sealed again after the edit, so that the rule under test answers
 * and not the hash check; a few checks leave the seal stale to test the hash itself. Builders
 * return fresh records, which lets each table row edit its own copy. Sealing sorts the targets, so
 * an index used in an edit depends on whether the record was sealed before it.
 */
#include "workflow/video/video_production_focus_contract.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflow/video/video_test_fixture.h"

namespace workflow {
namespace {

using testfix::Hash;

using testfix::CodeOf;

// The chain the focus records hang on: a request whose recipe selects the product on
// the first source as primary, its selection, and a candidate set that observed it.
struct Chain {
  VideoProductionRequest request;
  VideoSourceModeSelection selection;
  VideoProductionFocusCandidateSet set;  // sealed, targets in canonical order
  // Not part of what the set is sealed over, so a case can change the catalogue without touching
  // the other records.
  VideoProductionFocusCatalog catalog = testfix::FocusCatalog();
};

// Builds from the inside out, because each record holds the hash of the one before: recipe,
// request, selection, candidate set. A change to an earlier record after its seal leaves the later
// ones pointing at old content. With with_recipe false, the request selects no material entity,
// but the set's first target still gets its entity ref.
Chain MakeChain(bool with_recipe = true) {
  Chain c;
  VideoProductionRequest r = testfix::UnsealedRequest();
  if (with_recipe) {
    (*r.sources)[0].subject_refs = {"material:m1"};
    // The recipe names the material as "m1", while the source's subject_refs names it as
    // "material:m1". Artifact ref and content hash are copied from the same source, so the recipe
    // entry and the source agree.
    PersonalMaterialSourceUse s{.material_id = "m1",
                                .artifact_ref = (*r.sources)[0].artifact_ref,
                                .source_content_hash = (*r.sources)[0].content_hash,
                                .observation_content_hash = Hash('e')};
    // This use_role is what later forces the product to be primary: a proposal that gives the
    // entity's target another role is refused as overriding the material selection.
    s.entity_selections = {
        {.entity_ref = "e.product", .kind = "product", .label = "杯子", .use_role = "primary"}};
    PersonalMaterialUseRecipe recipe{.schema = std::string(kPersonalMaterialUseRecipeSchema)};
    recipe.sources = std::vector<PersonalMaterialSourceUse>{s};
    // The recipe is sealed before the request is, since the request's seal has to cover the
    // finished recipe.
    r.material_use_recipe = *SealPersonalMaterialUseRecipe(recipe);
  }
  // With "auto" the user fixes no focus type, so the tests can propose product_promotion,
  // activity_story or narrative_story on the same chain.
  r.production_focus_preference = testfix::FocusPreference("auto");
  c.request = testfix::Sealed(r);
  c.selection = testfix::Selection(c.request);
  // Unsealed, the product is the first target, which is why index 0 receives the entity ref. After
  // the seal below the list is t.person, t.product, t.scene and the product sits at index 1.
  VideoProductionFocusCandidateSet set = testfix::UnsealedCandidateSet(c.request, c.selection);
  (*set.targets)[0].material_entity_ref = "e.product";
  c.set = *SealVideoProductionFocusCandidateSet(set);
  return c;
}

// A ready proposal that passes every rule on the chain with a recipe. The product has to be
// primary because the recipe says so, and the evidence is copied from the set because the two must
// be equal as sets.
VideoProductionFocusProposal Proposal(const Chain& c) {
  VideoProductionFocusProposal p;
  p.schema = std::string(kVideoProductionFocusProposalSchema);
  p.proposal_id = "focus.proposal.1";
  p.request_id = c.request.request_id;
  // Read from the sealed set; before sealing there is no hash to bind to.
  p.candidate_set_hash = c.set.content_hash;
  p.focus_type = "product_promotion";
  p.primary_target_refs = {{"t.product"}};
  p.supporting_target_refs = {{"t.person"}};
  p.context_target_refs = {{"t.scene"}};
  p.evidence_refs = c.set.evidence_refs;
  p.reason_codes = {{"product_is_commercial_object"}};
  p.confidence = 0.8;
  p.created_at = testfix::Time();
  return p;
}

// A contract that becomes valid once sealed. Its targets stand as scene, person, product at
// indexes 0, 1 and 2, and the tests below rely on these positions when they edit it before
// sealing.
VideoProductionFocusContract UnsealedContract(const Chain& c) {
  VideoProductionFocusContract k;
  k.schema = std::string(kVideoProductionFocusContractSchema);
  k.contract_id = "focus.contract.1";
  k.request_id = c.request.request_id;
  k.request_content_hash = c.request.content_hash;
  k.candidate_set_id = c.set.candidate_set_id;
  k.candidate_set_content_hash = c.set.content_hash;
  k.proposal_ref = "focus.proposal.1";
  k.focus_type = "product_promotion";
  auto bind = [](std::string ref, std::string kind, std::string role, std::string source) {
    VideoProductionFocusTargetBinding b;
    b.target_ref = std::move(ref);
    b.target_kind = std::move(kind);
    // Copied from the member, since ref has already been moved from at this point.
    b.label = b.target_ref;
    b.narrative_role = std::move(role);
    b.source_artifact_ref = std::move(source);
    b.authority_dimensions = {{"product_facts"}};
    b.protection_areas = {{"color", "product_shape"}};
    return b;
  };
  // The person and the product are bound to the first source and the scene to the second, so the
  // request must have at least two sources.
  const std::string src0 = (*c.request.sources)[0].artifact_ref, src1 = (*c.request.sources)[1].artifact_ref;
  // The reverse of the sealed order, so a seal that did not sort would leave the scene first and
  // fail the order checks further down.
  k.targets = std::vector<VideoProductionFocusTargetBinding>{bind("t.scene", "scene", "context", src1),
                                                             bind("t.person", "person", "supporting", src0),
                                                             bind("t.product", "product", "primary", src0)};
  k.decision_source = "harness_recommendation";
  k.confirmation_ref = "confirm.focus.1";
  // Only one of the candidate set's two evidence refs. The contract is still valid: unlike a
  // proposal, it need not repeat the whole evidence of the set.
  k.evidence_refs = {{"evidence.1"}};
  k.reason_codes = {{"product_is_commercial_object"}};
  k.status = "confirmed";
  k.created_at = testfix::Time();
  return k;
}

// Each row edits a set that is already sealed, so index 0 is t.person and index 1 is t.product.
// The expected code is empty where the set must still pass, as for a confidence of exactly 1.
TEST(VideoProductionFocusCandidateSet, FirstFailingRule) {
  const std::vector<testfix::EditCase<VideoProductionFocusCandidateSet>> cases = {
      {"valid", [](auto&) {}, ""},
      {"request hash", [](auto& s) { s.request_content_hash = Hash('1'); },
       "video_production_focus_candidate_set_invalid"},
      {"status", [](auto& s) { s.status = "confirmed"; }, "video_production_focus_candidate_set_invalid"},
      {"no evidence", [](auto& s) { s.evidence_refs.reset(); },
       "video_production_focus_candidate_set_invalid"},
      {"target twice", [](auto& s) { (*s.targets)[1].target_ref = (*s.targets)[0].target_ref; },
       "video_production_focus_target_candidate_invalid"},
      {"kind", [](auto& s) { (*s.targets)[0].target_kind = "Person"; },
       "video_production_focus_target_candidate_invalid"},
      {"entity ref not an identifier", [](auto& s) { (*s.targets)[0].material_entity_ref = "-e"; },
       "video_production_focus_target_candidate_invalid"},
      {"confidence 1.01", [](auto& s) { (*s.targets)[0].confidence = 1.01; },
       "video_production_focus_target_candidate_invalid"},
      {"confidence 1", [](auto& s) { (*s.targets)[0].confidence = 1; }, ""},
      {"selected entity not observed",
       [](auto& s) {
         // Without entity refs no target answers to e.product, which the recipe selects. The
         // targets themselves stay valid, so the error comes from the material rule.
         for (auto& t : *s.targets) t.material_entity_ref.clear();
       },
       "video_production_focus_material_entity_not_observed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new chain for each row, because the edit changes the set in place.
    Chain c = MakeChain();
    tc.edit(c.set);
    // Brings the hash in line with the edited content. Without this line the rows that expect
    // another code or none could end in a content hash mismatch. It also shows that sealing
    // accepts sets that validation refuses.
    c.set = *SealVideoProductionFocusCandidateSet(c.set);
    EXPECT_EQ(CodeOf(ValidateVideoProductionFocusCandidateSet(c.set, c.request, c.selection)), tc.code);
  }
  // Out of canonical order with a hash over the canonical form: valid, and the caller's
  // set keeps its order.
  Chain c = MakeChain();
  // Copies the sealed set together with its hash; the swap then puts t.scene first and t.person
  // last without a new seal.
  VideoProductionFocusCandidateSet shuffled = c.set;
  std::swap((*shuffled.targets)[0], (*shuffled.targets)[2]);
  EXPECT_EQ(CodeOf(ValidateVideoProductionFocusCandidateSet(shuffled, c.request, c.selection)), "");
  // The validator must sort a copy of its own: the caller still sees t.scene in front.
  EXPECT_EQ((*shuffled.targets)[0].target_ref, "t.scene");
  // A change of content, not just of order, under the old hash.
  shuffled.targets->at(0).label = "改";
  EXPECT_EQ(CodeOf(ValidateVideoProductionFocusCandidateSet(shuffled, c.request, c.selection)),
            "video_production_focus_candidate_set_content_hash_mismatch");
  // Without a recipe the material rules are skipped.
  Chain plain = MakeChain(false);
  // Clearing the refs would fail on the chain with a recipe, as the last row of the table shows;
  // here no entity is selected, so none has to be observed.
  for (auto& t : *plain.set.targets) t.material_entity_ref.clear();
  plain.set = *SealVideoProductionFocusCandidateSet(plain.set);
  EXPECT_EQ(CodeOf(ValidateVideoProductionFocusCandidateSet(plain.set, plain.request, plain.selection)), "");
}

// Covers the step from slots to refs: first a successful compile with its three lists, then the
// role maps that are refused, then a proposal for another set.
TEST(VideoProductionFocusSemanticProposal, Compile) {
  // No recipe here, since the compiled proposal is validated too: with the product selected as
  // primary, making t.person primary and leaving t.product unused would be refused.
  const Chain c = MakeChain(false);
  // The sealed set lists t.person, t.product, t.scene: slots follow that list.
  auto semantic = [&](std::map<std::string, std::string> roles) {
    VideoProductionFocusSemanticProposal s;
    s.schema = std::string(kVideoProductionFocusSemanticProposalSchema);
    s.proposal_id = "focus.proposal.1";
    s.request_id = c.request.request_id;
    s.candidate_set_hash = c.set.content_hash;
    s.focus_type = "activity_story";
    s.role_by_target_slot = std::move(roles);
    // Reverse order to the set's evidence; it passes because evidence is compared as a set.
    s.evidence_refs = {{"evidence.2", "evidence.1"}};
    s.reason_codes = {{"activity_is_narrative_center"}};
    s.confidence = 0.5;
    s.created_at = testfix::Time();
    return s;
  };
  // Traced through the list: slot 001 is t.person and becomes primary, 002 is t.product and lands
  // in no list, 003 is t.scene and becomes context.
  auto p = CompileVideoProductionFocusSemanticProposal(
      semantic({{"target_001", "primary"}, {"target_002", "unused"}, {"target_003", "context"}}), c.request,
      c.catalog, c.set);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(*p->primary_target_refs, std::vector<std::string>{"t.person"});
  // With no supporting target the list is present but empty, not absent; the dereference here
  // depends on that.
  EXPECT_TRUE(p->supporting_target_refs->empty());
  EXPECT_EQ(*p->context_target_refs, std::vector<std::string>{"t.scene"});

  struct Case {
    const char* name;
    std::map<std::string, std::string> roles;
    std::string code;
  };
  // The unpadded row has three entries for three targets, so the count is right and the keys are
  // what fails. " primary" is not refused as an unknown role, yet it does not supply a primary
  // target either, so the error is the missing primary. In the last row t.product is a well-formed
  // primary, but its kind does not suit activity_story.
  const std::vector<Case> cases = {
      {"two entries for three",
       {{"target_001", "primary"}, {"target_002", "unused"}},
       "video_production_focus_target_role_map_incomplete"},
      {"unpadded slots",
       {{"target_1", "primary"}, {"target_2", "unused"}, {"target_3", "context"}},
       "video_production_focus_target_role_invalid"},
      {"unknown role",
       {{"target_001", "primary"}, {"target_002", "hero"}, {"target_003", "context"}},
       "video_production_focus_target_role_invalid"},
      {"padded primary counts as none",
       {{"target_001", " primary"}, {"target_002", "unused"}, {"target_003", "unused"}},
       "video_production_focus_primary_target_required"},
      {"all unused",
       {{"target_001", "unused"}, {"target_002", "unused"}, {"target_003", "unused"}},
       "video_production_focus_primary_target_required"},
      {"product under activity",
       {{"target_001", "unused"}, {"target_002", "primary"}, {"target_003", "unused"}},
       "video_production_focus_primary_target_incompatible"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = CompileVideoProductionFocusSemanticProposal(semantic(tc.roles), c.request, c.catalog, c.set);
    // A success is turned into an empty string, so a map that compiles against expectation shows
    // up as a mismatch with the code.
    EXPECT_EQ(r ? "" : r.error().text(), tc.code);
  }
  // The empty map leaves all three targets without a role as well, yet the expected code is the
  // one for the semantic proposal as a whole, not the one for an incomplete role map.
  VideoProductionFocusSemanticProposal wrong = semantic({});
  wrong.candidate_set_hash = Hash('0');
  EXPECT_EQ(CompileVideoProductionFocusSemanticProposal(wrong, c.request, c.catalog, c.set).error().text(),
            "video_production_focus_semantic_proposal_invalid");
}

// The edits receive the chain along with the proposal, because several rules depend on the request
// or the catalogue and can only be broken there.
TEST(VideoProductionFocusProposal, FirstFailingRule) {
  const std::vector<testfix::EditCase<VideoProductionFocusProposal, Chain>> cases = {
      {"valid", [](auto&, auto&) {}, ""},
      {"no primary", [](auto& p, auto&) { p.primary_target_refs->clear(); },
       "video_production_focus_proposal_invalid"},
      {"confidence", [](auto& p, auto&) { p.confidence = -0.1; }, "video_production_focus_proposal_invalid"},
      {"catalogue", [](auto&, auto& c) { c.catalog.status = "draft"; },
       "video_production_focus_catalog_invalid"},
      {"overrides the user",
       [](auto&, auto& c) {
         // The proposal stays at product_promotion while the user now asks for person_portrait.
         // The request is sealed again so that its own hash fits the new preference.
         c.request.production_focus_preference = testfix::FocusPreference("person_portrait");
         c.request = testfix::Sealed(c.request);
       },
       "video_production_focus_proposal_overrode_user_preference"},
      {"blank entry", [](auto& p, auto&) { p.supporting_target_refs->push_back(" "); },
       "video_production_focus_supporting_targets_empty"},
      {"primary and context", [](auto& p, auto&) { p.context_target_refs->push_back("t.product"); },
       "video_production_focus_target_assignment_invalid"},
      {"not a candidate", [](auto& p, auto&) { p.context_target_refs = {{"t.nobody"}}; },
       "video_production_focus_target_assignment_invalid"},
      {"material role overridden",
       [](auto& p, auto&) {
         // Swaps the two targets. Both are still candidates and each has one role, so only the
         // recipe's demand for a primary product is broken.
         p.primary_target_refs = {{"t.person"}};
         p.supporting_target_refs = {{"t.product"}};
       },
       "video_production_focus_material_selection_overridden"},
      {"definition missing",
       [](auto&, auto& c) {
         // Takes out the one definition the proposal needs and seals the catalogue again, so it is
         // still valid as a catalogue and the lookup of the focus type is what fails.
         std::erase_if(*c.catalog.definitions,
                       [](const auto& d) { return d.focus_type == "product_promotion"; });
         c.catalog = *SealVideoProductionFocusCatalog(c.catalog);
       },
       "video_production_focus_definition_missing"},
      {"person under scene",
       [](auto& p, auto&) {
         // The primary remains the product, as the recipe demands, so the material rule is met and
         // the failure comes from the product's kind under scene_atmosphere.
         p.focus_type = "scene_atmosphere";
         p.primary_target_refs = {{"t.product"}};
       },
       "video_production_focus_primary_target_incompatible"},
      {"every kind under a story", [](auto& p, auto&) { p.focus_type = "narrative_story"; }, ""},
      {"evidence sets equal up to blanks and order",
       [](auto& p, auto&) {
         // Trimmed, sorted and without the blank entry this is evidence.1, evidence.2, the same as
         // the set's evidence. Reason codes get no such leniency: a trailing blank makes one
         // invalid.
         p.evidence_refs = {{"evidence.2", " evidence.1", ""}};
       },
       ""},
      {"evidence differs", [](auto& p, auto&) { p.evidence_refs = {{"evidence.1"}}; },
       "video_production_focus_proposal_evidence_invalid"},
      {"no reasons", [](auto& p, auto&) { p.reason_codes.reset(); },
       "video_production_focus_proposal_evidence_invalid"},
      {"reason with a trailing blank", [](auto& p, auto&) { p.reason_codes = {{"explicit_user_focus "}}; },
       "video_production_focus_reason_code_invalid"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Chain c = MakeChain();
    // Built before the edit, so it holds the hash of the unchanged candidate set. Nothing is
    // sealed afterwards, as a proposal has no content hash.
    VideoProductionFocusProposal p = Proposal(c);
    tc.edit(p, c);
    EXPECT_EQ(CodeOf(ValidateVideoProductionFocusProposal(p, c.request, c.catalog, c.set)), tc.code);
  }
}

// Edits act on the unsealed contract, so index 0 is the scene and index 1 the person, whatever
// order the seal gives them later.
TEST(VideoProductionFocusContract, FirstFailingRule) {
  const std::vector<testfix::EditCase<VideoProductionFocusContract>> cases = {
      {"valid", [](auto&) {}, ""},
      {"status with a trailing blank", [](auto& k) { k.status = "confirmed "; },
       "video_production_focus_contract_invalid"},
      {"decision source with a leading blank", [](auto& k) { k.decision_source = " user_override"; }, ""},
      {"focus type", [](auto& k) { k.focus_type = "product"; }, "video_production_focus_contract_invalid"},
      {"request hash", [](auto& k) { k.request_content_hash = Hash('2'); },
       "video_production_focus_contract_invalid"},
      {"role", [](auto& k) { (*k.targets)[0].narrative_role = "unused"; },
       "video_production_focus_target_binding_invalid"},
      {"no protection", [](auto& k) { (*k.targets)[1].protection_areas->clear(); },
       "video_production_focus_target_binding_invalid"},
      {"target twice", [](auto& k) { (*k.targets)[1].target_ref = (*k.targets)[0].target_ref; },
       "video_production_focus_target_binding_invalid"},
      {"another candidate set", [](auto& k) { k.candidate_set_content_hash = Hash('3'); },
       "video_production_focus_candidate_set_mismatch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Chain c = MakeChain();
    VideoProductionFocusContract k = UnsealedContract(c);
    tc.edit(k);
    // Sealed after the edit, so the hash agrees with the edited content and the broken rule itself
    // has to be found.
    k = *SealVideoProductionFocusContract(k);
    EXPECT_EQ(CodeOf(ValidateVideoProductionFocusContract(k, c.request, c.set)), tc.code);
  }
  const Chain c = MakeChain();
  VideoProductionFocusContract k = *SealVideoProductionFocusContract(UnsealedContract(c));
  // The builder put the scene first and the product last; the seal has turned that round.
  EXPECT_EQ((*k.targets)[0].target_ref, "t.product");  // primary first
  EXPECT_EQ((*k.targets)[2].target_ref, "t.scene");
  // Changes a field after the seal. The check needs only the request, so the stale hash is found
  // without a candidate set.
  k.confirmation_ref = "confirm.focus.2";
  EXPECT_EQ(CodeOf(ValidateSealedVideoProductionFocusContractForRequest(k, c.request)),
            "video_production_focus_contract_content_hash_mismatch");
}

// Role texts that rank alike ("context", " context", "Context") are ordered by their text
// and then by target, so any input order seals to the same bytes.
TEST(VideoProductionFocusContract, OrderIsCompleteSoTheSealIsFixed) {
  const Chain c = MakeChain();
  VideoProductionFocusContract k = UnsealedContract(c);
  const std::string src = (*c.request.sources)[1].artifact_ref;
  // The refs take their number from the list size before the push, so the four roles go to
  // t.extra.3, t.extra.4, t.extra.5 and t.extra.6 in this order. Each one is a copy of the scene
  // binding with another role text and ref.
  for (const char* role : {" context", "context", "Context", "context"}) {
    VideoProductionFocusTargetBinding b = (*k.targets)[0];
    b.narrative_role = role;
    b.target_ref = "t.extra." + std::to_string(k.targets->size());
    k.targets->push_back(b);
  }
  // The reference hash, taken from the order in which the targets were added.
  const std::string hash = SealVideoProductionFocusContract(k)->content_hash;
  std::vector<VideoProductionFocusTargetBinding> targets = *k.targets;
  for (int round = 0; round < 20; ++round) {
    // Steps to the next order by target_ref. The list starts as scene, person, product and then
    // the extras in ascending order, so the first step swaps t.extra.5 and t.extra.6. Four extras
    // have 24 orders, so twenty steps rearrange the extras and leave the first three in place.
    std::next_permutation(targets.begin(), targets.end(),
                          [](const auto& a, const auto& b) { return a.target_ref < b.target_ref; });
    // Copied from k so that all other fields are equal and only the order of the targets could
    // change the hash.
    VideoProductionFocusContract shuffled = k;
    shuffled.targets = targets;
    EXPECT_EQ(SealVideoProductionFocusContract(shuffled)->content_hash, hash);
  }
  const auto sealed = *SealVideoProductionFocusContract(k);
  std::vector<std::string> roles;
  // The rest sorts by raw role text, where a space comes before "C" and "C" before "c". The full
  // order after the first two is " context" with t.extra.3, "Context" with t.extra.5, then
  // "context" with t.extra.4, t.extra.6 and t.scene, the equal texts being settled by ref.
  for (const auto& t : *sealed.targets) roles.push_back(t.narrative_role + "|" + t.target_ref);
  EXPECT_EQ(roles[0], "primary|t.product");
  EXPECT_EQ(roles[1], "supporting|t.person");
  EXPECT_EQ(roles[2], " context|t.extra.3");
}

// Asks the question on contracts that are neither sealed nor validated, since the method reads
// only focus type, kind, role and source.
TEST(VideoProductionFocusContract, ProtectsProductOnSource) {
  const Chain c = MakeChain();
  const std::string src0 = (*c.request.sources)[0].artifact_ref;
  struct Case {
    const char* name;
    std::string focus, kind, role, source;
    bool protects;
  };
  // Each row with false breaks a single condition of the first row: role, source or focus type.
  // The padded row shows that focus type, kind and role are compared without surrounding blanks.
  const std::vector<Case> cases = {
      {"primary product", "product_promotion", "product", "primary", src0, true},
      {"supporting product", "product_promotion", "product", "supporting", src0, true},
      {"context product", "product_promotion", "product", "context", src0, false},
      {"brand story, padded brand", " brand_story", " brand ", "supporting ", src0, true},
      {"other source", "product_promotion", "product", "primary", "artifact://else", false},
      {"person portrait", "person_portrait", "product", "primary", src0, false},
  };
  for (const auto& tc : cases) {
    VideoProductionFocusContract k = UnsealedContract(c);
    k.focus_type = tc.focus;
    // Keeps only the product binding, at index 2 in the unsealed contract, so no other target can
    // affect the answer; the row's kind, role and source then replace its own.
    k.targets = std::vector<VideoProductionFocusTargetBinding>{(*k.targets)[2]};
    (*k.targets)[0].target_kind = tc.kind;
    (*k.targets)[0].narrative_role = tc.role;
    (*k.targets)[0].source_artifact_ref = tc.source;
    EXPECT_EQ(k.ProtectsProductOnSource(src0), tc.protects) << tc.name;
  }
}

}  // namespace
}  // namespace workflow
