/*
 * Takes a production request from observed targets to a confirmed focus in three stages: a
 * candidate set, a proposal that assigns those candidates to roles, and a sealed contract. A
 * semantic proposal names roles by slot; compiling it turns the slots into target references and
 * puts the result through the ordinary proposal validator. The stages are chained by ids and
 * content hashes, so a change in an earlier record makes the later ones fail. If the request
 * carries a material use recipe, its entity selections must appear among the candidates and keep
 * their roles in the proposal.
 */
#include "workflow/video/video_production_focus_contract.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "base/text.h"

namespace workflow {
namespace {

// Used for both sealing and verifying, as is the contract rule below, so each record is hashed and
// checked under the same canonical form.
const ContentHashRule<VideoProductionFocusCandidateSet> kCandidateSetHash{
    .hash = [](VideoProductionFocusCandidateSet& s) -> std::string& { return s.content_hash; },
    .canonicalize = CanonicalizeVideoProductionFocusCandidateSet};

const ContentHashRule<VideoProductionFocusContract> kContractHash{
    .hash = [](VideoProductionFocusContract& c) -> std::string& { return c.content_hash; },
    .canonicalize = CanonicalizeVideoProductionFocusContract};

// Both ends count as valid. NaN fails, because comparisons with it are false.
bool ValidConfidence(double c) { return c >= 0 && c <= 1; }

bool OptionalID(const std::string& v) { return v.empty() || ValidVideoProductionID(v); }

// Primary first, then supporting, then every other role text.
int RoleRank(std::string_view role) { return role == "primary" ? 0 : role == "supporting" ? 1 : 2; }

// Slots are padded to at least three digits: 1 gives "target_001", 12 gives "target_012" and 1000
// gives "target_1000". The names are the keys looked up in the role map, so a change of format
// breaks existing semantic proposals. The buffer has room for the largest 64-bit number.
std::string SlotName(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "target_%03zu", n);
  return buf;
}

// An absent list contains nothing.
bool Contains(const VideoStrings& list, std::string_view v) {
  return std::ranges::find(Items(list), v) != Items(list).end();
}

}  // namespace

bool IsVideoProductionFocusReasonCode(std::string_view value) {
  return InVocabulary(
      value,
      {"explicit_user_focus", "person_is_narrative_center", "product_is_commercial_object",
       "activity_is_narrative_center", "scene_is_experience_center", "brand_is_communication_center",
       "multi_entity_narrative_requested", "source_evidence_supports_target", "source_mode_supports_focus"});
}

// Order and repeats do not count: {b, a, a} equals {a, b}.
bool EqualFocusStringSets(const VideoStrings& left, const VideoStrings& right) {
  return UniqueSortedStrings(left) == UniqueSortedStrings(right);
}

// --- candidate set ---

void CanonicalizeVideoProductionFocusCandidateSet(VideoProductionFocusCandidateSet& s) {
  // Done before the early return, so a set without targets still gets its own evidence list in
  // order.
  s.evidence_refs = UniqueSortedStrings(s.evidence_refs);
  if (!s.targets) return;
  for (auto& t : *s.targets) {
    t.source_authority_scope = UniqueSortedStrings(t.source_authority_scope);
    t.region_refs = UniqueSortedStrings(t.region_refs);
    t.evidence_refs = UniqueSortedStrings(t.evidence_refs);
  }
  std::ranges::stable_sort(*s.targets, {}, &VideoProductionFocusTargetCandidate::target_ref);
}

base::Result<VideoProductionFocusCandidateSet> SealVideoProductionFocusCandidateSet(
    const VideoProductionFocusCandidateSet& set) {
  return SealContentHash(set, kCandidateSetHash);
}

// Each entity selected in the recipe must occur as a candidate from the same artifact. The key is
// the pair: an entity seen in artifact A does not satisfy a selection of that entity in artifact
// B. Without a recipe there is nothing to check.
base::Status ValidatePersonalMaterialFocusCandidates(const VideoProductionRequest& request,
                                                     const VideoProductionFocusCandidateSet& set) {
  if (!request.material_use_recipe) return base::Ok();
  std::set<std::pair<std::string_view, std::string_view>> observed;
  for (const auto& t : Items(set.targets)) observed.emplace(t.source_artifact_ref, t.material_entity_ref);
  for (const auto& s : Items(request.material_use_recipe->sources)) {
    for (const auto& e : s.entity_selections) {
      if (!observed.contains({s.artifact_ref, e.entity_ref}))
        return base::Fail("video_production_focus_material_entity_not_observed");
    }
  }
  return base::Ok();
}

base::Status ValidateVideoProductionFocusCandidateSet(const VideoProductionFocusCandidateSet& s,
                                                      const VideoProductionRequest& request,
                                                      const VideoSourceModeSelection& selection) {
  // Request and source mode selection are matched by id and by content hash, so a set compiled for
  // an earlier state of the same request is refused. Targets known to be non-empty here can be
  // dereferenced in the loop below.
  if (s.schema != kVideoProductionFocusCandidateSetSchema || !ValidVideoProductionID(s.candidate_set_id) ||
      s.request_id != request.request_id || s.request_content_hash != request.content_hash ||
      s.source_mode_selection_id != selection.selection_id ||
      s.source_mode_selection_content_hash != selection.content_hash || s.status != "compiled" ||
      Items(s.targets).empty() || Items(s.evidence_refs).empty() || s.created_at.IsZero() ||
      !ValidSHA256Ref(s.content_hash))
    return base::Fail("video_production_focus_candidate_set_invalid");
  std::set<std::string_view> refs;
  for (const auto& t : *s.targets) {
    if (!ValidVideoProductionID(t.target_ref) || !refs.insert(t.target_ref).second ||
        !OptionalID(t.material_entity_ref) || !IsVideoProductionFocusTargetKind(t.target_kind) ||
        base::IsBlank(t.label) || base::IsBlank(t.source_artifact_ref) ||
        !ValidSHA256Ref(t.source_content_hash) || Items(t.evidence_refs).empty() ||
        !ValidConfidence(t.confidence))
      return base::Fail("video_production_focus_target_candidate_invalid");
  }
  // Runs before the hash check, so an unobserved entity is reported even when the stored hash is
  // wrong as well.
  if (auto st = ValidatePersonalMaterialFocusCandidates(request, s); !st) return st;
  return VerifyContentHash(s, kCandidateSetHash,
                           {.mismatch = "video_production_focus_candidate_set_content_hash_mismatch"});
}

// --- proposals ---

base::Status ValidatePersonalMaterialFocusAssignment(const VideoProductionRequest& request,
                                                     const VideoProductionFocusCandidateSet& set,
                                                     const VideoProductionFocusProposal& proposal) {
  // Holds the proposal to the roles chosen in the recipe: an entity selected as "primary" must
  // have its target among the primary references, and finding it under supporting fails.
  if (!request.material_use_recipe) return base::Ok();
  std::map<std::pair<std::string_view, std::string_view>, std::string_view> target_of;
  for (const auto& t : Items(set.targets)) {
    // A candidate without an entity cannot answer a selection, so it stays out of the lookup.
    if (!t.material_entity_ref.empty())
      target_of[{t.source_artifact_ref, t.material_entity_ref}] = t.target_ref;
  }
  for (const auto& s : Items(request.material_use_recipe->sources)) {
    for (const auto& e : s.entity_selections) {
      auto it = target_of.find({s.artifact_ref, e.entity_ref});
      // A use role outside these three gives no list and fails below.
      const VideoStrings* list = e.use_role == "primary"      ? &proposal.primary_target_refs
                                 : e.use_role == "supporting" ? &proposal.supporting_target_refs
                                 : e.use_role == "context"    ? &proposal.context_target_refs
                                                              : nullptr;
      // The order matters: a missing target and a missing list are ruled out before either is
      // dereferenced.
      if (it == target_of.end() || !list || !Contains(*list, it->second))
        return base::Fail("video_production_focus_material_selection_overridden");
    }
  }
  return base::Ok();
}

// The catalogue is validated in here, but the candidate set is only matched by its hash; its own
// rules belong to ValidateVideoProductionFocusCandidateSet, which a caller has to run separately.
base::Status ValidateVideoProductionFocusProposal(const VideoProductionFocusProposal& p,
                                                  const VideoProductionRequest& request,
                                                  const VideoProductionFocusCatalog& catalog,
                                                  const VideoProductionFocusCandidateSet& set) {
  if (p.schema != kVideoProductionFocusProposalSchema || !ValidVideoProductionID(p.proposal_id) ||
      p.request_id != request.request_id || p.candidate_set_hash != set.content_hash ||
      !IsVideoProductionFocusType(p.focus_type) || Items(p.primary_target_refs).empty() ||
      !ValidConfidence(p.confidence) || p.created_at.IsZero())
    return base::Fail("video_production_focus_proposal_invalid");
  if (auto st = ValidateVideoProductionFocusCatalog(catalog); !st) return st;
  // An absent preference or "auto" leaves the type open; a concrete preference must be kept
  // exactly.
  if (const auto& pref = request.production_focus_preference;
      pref && pref->focus_type != "auto" && p.focus_type != pref->focus_type)
    return base::Fail("video_production_focus_proposal_overrode_user_preference");

  std::map<std::string_view, const VideoProductionFocusTargetCandidate*> candidates;
  for (const auto& t : Items(set.targets)) candidates.emplace(t.target_ref, &t);
  // Shared by all three lists, so a target can hold one role only: a reference in both primary and
  // context fails at the second one. Candidates that no list names are allowed.
  std::set<std::string_view> assigned;
  const std::pair<std::string_view, const VideoStrings*> lists[] = {
      {"video_production_focus_primary_targets", &p.primary_target_refs},
      {"video_production_focus_supporting_targets", &p.supporting_target_refs},
      {"video_production_focus_context_targets", &p.context_target_refs}};
  for (const auto& [code, list] : lists) {
    if (auto st = UniqueNonEmpty(code, *list); !st) return st;
    for (const auto& ref : Items(*list)) {
      if (!candidates.contains(ref) || !assigned.insert(ref).second)
        return base::Fail("video_production_focus_target_assignment_invalid");
    }
  }
  if (auto st = ValidatePersonalMaterialFocusAssignment(request, set, p); !st) return st;
  // The type has passed the fixed vocabulary, but a valid catalogue need not define all six types,
  // so the lookup can still find nothing.
  const VideoProductionFocusDefinition* def = FindVideoProductionFocusDefinition(catalog, p.focus_type);
  if (!def) return base::Fail("video_production_focus_definition_missing");
  // Only primary targets are bound to the kinds the definition allows; supporting and context
  // targets may be of any kind. The at() lookup cannot miss, since the loop above has found each
  // reference among the candidates.
  for (const auto& ref : *p.primary_target_refs) {
    if (!Contains(def->eligible_primary_kinds, candidates.at(ref)->target_kind))
      return base::Fail("video_production_focus_primary_target_incompatible");
  }
  // The evidence must be the whole set the candidates were compiled from, neither a part of it nor
  // more. At least one reason code is needed, which also makes the dereference below valid.
  if (!EqualFocusStringSets(p.evidence_refs, set.evidence_refs) || Items(p.reason_codes).empty())
    return base::Fail("video_production_focus_proposal_evidence_invalid");
  for (const auto& r : *p.reason_codes) {
    if (!IsVideoProductionFocusReasonCode(r)) return base::Fail("video_production_focus_reason_code_invalid");
  }
  return base::Ok();
}

// Turns a role per slot into the three reference lists. Slots are numbered by the order of targets
// in the set, starting at 1, so the set must have the same order as when the slots were handed
// out; the hash comparison at the top ties the proposal to that set.
base::Result<VideoProductionFocusProposal> CompileVideoProductionFocusSemanticProposal(
    const VideoProductionFocusSemanticProposal& sp, const VideoProductionRequest& request,
    const VideoProductionFocusCatalog& catalog, const VideoProductionFocusCandidateSet& set) {
  if (sp.schema != kVideoProductionFocusSemanticProposalSchema || !ValidVideoProductionID(sp.proposal_id) ||
      sp.request_id != request.request_id || sp.candidate_set_hash != set.content_hash ||
      !IsVideoProductionFocusType(sp.focus_type) || !ValidConfidence(sp.confidence) || sp.created_at.IsZero())
    return base::Fail("video_production_focus_semantic_proposal_invalid");
  std::set<std::string_view> distinct;
  for (const auto& t : Items(set.targets)) distinct.insert(t.target_ref);
  // An absent map counts as empty. The conditional yields a temporary, which the const reference
  // keeps alive to the end of the function.
  const auto& roles = sp.role_by_target_slot ? *sp.role_by_target_slot : std::map<std::string, std::string>{};
  // The right count and the lookup of each slot below together rule out stray keys: for two
  // targets, a map with target_001 and target_003 has the right size but fails at target_002.
  if (roles.size() != distinct.size()) return base::Fail("video_production_focus_target_role_map_incomplete");

  VideoProductionFocusProposal p;
  p.schema = kVideoProductionFocusProposalSchema;
  p.proposal_id = sp.proposal_id;
  p.request_id = sp.request_id;
  p.candidate_set_hash = sp.candidate_set_hash;
  p.focus_type = sp.focus_type;
  p.confidence = sp.confidence;
  p.created_at = sp.created_at;
  p.evidence_refs = sp.evidence_refs;
  p.reason_codes = sp.reason_codes;
  p.unknowns = sp.unknowns;
  // Created up front so that a role nobody holds gives an empty list, not an absent one, and the
  // loop can append without checking.
  p.primary_target_refs.emplace();
  p.supporting_target_refs.emplace();
  p.context_target_refs.emplace();
  size_t n = 0;
  for (const auto& t : Items(set.targets)) {
    auto it = roles.find(SlotName(++n));
    if (it == roles.end() || !InVocabularyTrimmed(it->second, {"primary", "supporting", "context", "unused"}))
      return base::Fail("video_production_focus_target_role_invalid");
    // "unused" goes into none of the lists, but the target still needs its entry in the map.
    const std::string& role = it->second;
    if (role == "primary") p.primary_target_refs->push_back(t.target_ref);
    if (role == "supporting") p.supporting_target_refs->push_back(t.target_ref);
    if (role == "context") p.context_target_refs->push_back(t.target_ref);
  }
  // Without this the validator below would refuse the proposal under its general code.
  if (p.primary_target_refs->empty()) return base::Fail("video_production_focus_primary_target_required");
  // Sorting makes the lists independent of slot order.
  std::ranges::sort(*p.primary_target_refs);
  std::ranges::sort(*p.supporting_target_refs);
  std::ranges::sort(*p.context_target_refs);
  // The full check runs on the compiled result, so both ways of making a proposal obey the same
  // rules, including the user's preference and the recipe's roles.
  if (auto st = ValidateVideoProductionFocusProposal(p, request, catalog, set); !st)
    return std::unexpected(st.error());
  return p;
}

// --- contract ---

void CanonicalizeVideoProductionFocusContract(VideoProductionFocusContract& c) {
  c.evidence_refs = UniqueSortedStrings(c.evidence_refs);
  c.reason_codes = UniqueSortedStrings(c.reason_codes);
  c.unknowns = UniqueSortedStrings(c.unknowns);
  if (!c.targets) return;
  for (auto& t : *c.targets) {
    t.region_refs = UniqueSortedStrings(t.region_refs);
    t.authority_dimensions = UniqueSortedStrings(t.authority_dimensions);
    t.protection_areas = UniqueSortedStrings(t.protection_areas);
  }
  // Rank alone leaves ties between role texts that rank alike ("context", " context");
  // the role text and then the target reference complete the key.
  std::ranges::stable_sort(*c.targets, [](const auto& a, const auto& b) {
    // For example, context/a, primary/b, primary/a becomes primary/a, primary/b, context/a. The
    // views compare the texts without copying them.
    return std::tuple(RoleRank(a.narrative_role), std::string_view(a.narrative_role),
                      std::string_view(a.target_ref)) < std::tuple(RoleRank(b.narrative_role),
                                                                   std::string_view(b.narrative_role),
                                                                   std::string_view(b.target_ref));
  });
}

base::Result<VideoProductionFocusContract> SealVideoProductionFocusContract(
    const VideoProductionFocusContract& c) {
  return SealContentHash(c, kContractHash);
}

// Covers what can be checked with the request alone. The candidate set's id and hash are tested
// for form only; ValidateVideoProductionFocusContract compares them with an actual set.
base::Status ValidateSealedVideoProductionFocusContractForRequest(const VideoProductionFocusContract& c,
                                                                  const VideoProductionRequest& request) {
  if (c.schema != kVideoProductionFocusContractSchema || !ValidVideoProductionID(c.contract_id) ||
      c.request_id != request.request_id || c.request_content_hash != request.content_hash ||
      !ValidVideoProductionID(c.candidate_set_id) || !ValidSHA256Ref(c.candidate_set_content_hash) ||
      !ValidVideoProductionID(c.proposal_ref) || !IsVideoProductionFocusType(c.focus_type) ||
      Items(c.targets).empty() ||
      !InVocabularyTrimmed(c.decision_source, {"harness_recommendation", "user_override"}) ||
      base::IsBlank(c.confirmation_ref) || c.status != "confirmed" || c.created_at.IsZero() ||
      !ValidSHA256Ref(c.content_hash))
    return base::Fail("video_production_focus_contract_invalid");
  // Target references must be unique, and each target needs a protection area and one of three
  // roles; "unused" exists only in semantic proposals and is refused here.
  std::set<std::string_view> refs;
  for (const auto& t : *c.targets) {
    if (!ValidVideoProductionID(t.target_ref) || !refs.insert(t.target_ref).second ||
        !OptionalID(t.material_entity_ref) || !IsVideoProductionFocusTargetKind(t.target_kind) ||
        !InVocabularyTrimmed(t.narrative_role, {"primary", "supporting", "context"}) ||
        base::IsBlank(t.source_artifact_ref) || Items(t.protection_areas).empty())
      return base::Fail("video_production_focus_target_binding_invalid");
  }
  return VerifyContentHash(c, kContractHash,
                           {.mismatch = "video_production_focus_contract_content_hash_mismatch"});
}

base::Status ValidateVideoProductionFocusContract(const VideoProductionFocusContract& c,
                                                  const VideoProductionRequest& request,
                                                  const VideoProductionFocusCandidateSet& set) {
  if (auto st = ValidateSealedVideoProductionFocusContractForRequest(c, request); !st) return st;
  if (c.candidate_set_id != set.candidate_set_id || c.candidate_set_content_hash != set.content_hash)
    return base::Fail("video_production_focus_candidate_set_mismatch");
  return base::Ok();
}

// True if a product or brand focus has such a target on the given artifact in a leading or
// supporting role. Without targets the answer is false.
bool VideoProductionFocusContract::ProtectsProductOnSource(std::string_view artifact_ref) const {
  if (!InVocabularyTrimmed(focus_type, {"product_promotion", "brand_story"})) return false;
  // One target must meet all three conditions. A product that is mere context on this artifact
  // does not count, even if a person on the same artifact is primary.
  return std::ranges::any_of(Items(targets), [&](const VideoProductionFocusTargetBinding& t) {
    return t.source_artifact_ref == artifact_ref &&
           InVocabularyTrimmed(t.target_kind, {"product", "brand"}) &&
           InVocabularyTrimmed(t.narrative_role, {"primary", "supporting"});
  });
}

}  // namespace workflow
