// The production focus records after the sources and mode are known: the candidate set
// of observed targets, the focus proposal (ready, or semantic with numbered target
// slots, compiled into a ready one), and the sealed focus contract binding the chosen
// targets. A user's focus preference and the roles of selected material entities are
// never overridden.
//   auto proposal = workflow::CompileVideoProductionFocusSemanticProposal(semantic, request, catalog, set);
//   auto st = workflow::ValidateVideoProductionFocusContract(contract, request, set);
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "workflow/video/video_contract.h"
#include "workflow/video/video_production_focus_catalog.h"
#include "workflow/video/video_production_request.h"
#include "workflow/video/video_source_mode_selection.h"

namespace workflow {

// A record stores one of these four texts in its own schema field. The two proposal records share
// most of their header fields, so the schema text is what tells a semantic proposal from a ready
// one. The text is part of the data: changing it here leaves records already written under the old
// value naming a different schema.
inline constexpr std::string_view kVideoProductionFocusCandidateSetSchema =
    "tessiva.video_production_focus_candidate_set.v1";
inline constexpr std::string_view kVideoProductionFocusSemanticProposalSchema =
    "tessiva.video_production_focus_semantic_proposal.v1";
inline constexpr std::string_view kVideoProductionFocusProposalSchema =
    "tessiva.video_production_focus_proposal.v1";
inline constexpr std::string_view kVideoProductionFocusContractSchema =
    "tessiva.video_production_focus_contract.v1";

// The nine focus reason codes (exact text).
bool IsVideoProductionFocusReasonCode(std::string_view value);

// One observed target on one source artifact. The target is addressed by target_ref from here on:
// proposals list these refs and contract bindings repeat them, so a ref used twice in a set is
// refused.
struct VideoProductionFocusTargetCandidate {
  // material_entity_ref may stay empty; it is filled when the target is an entity that the
  // material recipe can select, and that link is how a recipe role finds its target. A value that
  // is filled in has to be a well-formed identifier: "-e" is refused. target_kind is matched as
  // exact text, so "Person" fails where "person" passes.
  std::string target_ref{}, material_entity_ref{}, target_kind{}, label{}, source_artifact_ref{},
      source_content_hash{};
  VideoStrings source_authority_scope{};
  // A plain vector, unlike the VideoStrings lists around it, so it can be empty but not absent.
  std::vector<std::string> region_refs{};
  VideoStrings evidence_refs{};
  // The upper bound is inclusive: 1 is accepted and 1.01 is refused.
  double confidence = 0;
  // The codec works from this list, so a new member that gets no entry here is not carried in the
  // JSON form.
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoProductionFocusTargetCandidate;
    return json::Fields(json::Field("target_ref", &R::target_ref),
                        json::Field("material_entity_ref", &R::material_entity_ref, json::kOmitEmpty),
                        json::Field("target_kind", &R::target_kind), json::Field("label", &R::label),
                        json::Field("source_artifact_ref", &R::source_artifact_ref),
                        json::Field("source_content_hash", &R::source_content_hash),
                        json::Field("source_authority_scope", &R::source_authority_scope),
                        json::Field("region_refs", &R::region_refs, json::kOmitEmpty),
                        json::Field("evidence_refs", &R::evidence_refs),
                        json::Field("confidence", &R::confidence))
        .CaseInsensitive();
  }
};
// Only declares the codec; the matching BASE_JSON_RECORD_CODEC_DEFINE stands in the module's
// _json.cpp. A new record needs both lines.
BASE_JSON_RECORD_CODEC(VideoProductionFocusTargetCandidate);

// The targets a proposal may choose from, tied to one request and one source mode selection.
// Proposals and contracts point back to it by content hash, so a changed and resealed set no
// longer matches the ones made for the earlier content.
struct VideoProductionFocusCandidateSet {
  // The request and the selection are each named twice: the id says which record is meant, the
  // hash says which exact content of it.
  std::string schema{}, candidate_set_id{}, request_id{}, request_content_hash{}, source_mode_selection_id{},
      source_mode_selection_content_hash{};
  // List order carries meaning here: the slot numbers of a semantic proposal are positions in this
  // list. Sealing sorts it by target_ref, so t.person, t.product, t.scene become slots 001, 002
  // and 003.
  VideoList<VideoProductionFocusTargetCandidate> targets{};
  VideoStrings evidence_refs{};
  // content_hash is taken over the canonical form, so a set whose targets are merely in another
  // order still validates, while an edited label does not until the set is sealed again.
  std::string status{}, content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoProductionFocusCandidateSet;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("candidate_set_id", &R::candidate_set_id),
               json::Field("request_id", &R::request_id),
               json::Field("request_content_hash", &R::request_content_hash),
               json::Field("source_mode_selection_id", &R::source_mode_selection_id),
               json::Field("source_mode_selection_content_hash", &R::source_mode_selection_content_hash),
               json::Field("targets", &R::targets), json::Field("evidence_refs", &R::evidence_refs),
               json::Field("status", &R::status), json::Field("content_hash", &R::content_hash),
               json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoProductionFocusCandidateSet);

// A proposal that gives roles to numbered slots instead of target refs. It has to be compiled
// against the candidate set before it can be used, because the slots have no meaning without that
// set's list.
struct VideoProductionFocusSemanticProposal {
  // candidate_set_hash pins the slot numbering: target_002 stands for a given target only in the
  // list this hash was taken from, so another hash is refused.
  std::string schema{}, proposal_id{}, request_id{}, candidate_set_hash{}, focus_type{};
  // Needs one entry per target in the set, with the role primary, supporting, context or unused.
  // Leaving a target out does not mean unused: two entries for three targets are refused as
  // incomplete. The optional keeps an absent map apart from an empty one.
  std::optional<std::map<std::string, std::string>> role_by_target_slot{};
  VideoStrings evidence_refs{}, reason_codes{};
  std::vector<std::string> unknowns{};
  double confidence = 0;
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoProductionFocusSemanticProposal;
    return json::Fields(json::Field("schema", &R::schema), json::Field("proposal_id", &R::proposal_id),
                        json::Field("request_id", &R::request_id),
                        json::Field("candidate_set_hash", &R::candidate_set_hash),
                        json::Field("focus_type", &R::focus_type),
                        json::Field("role_by_target_slot", &R::role_by_target_slot),
                        json::Field("evidence_refs", &R::evidence_refs),
                        json::Field("reason_codes", &R::reason_codes),
                        json::Field("unknowns", &R::unknowns, json::kOmitEmpty),
                        json::Field("confidence", &R::confidence), json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoProductionFocusSemanticProposal);

// The proposal with targets named by ref. It has no content hash of its own; what binds it is
// request_id and candidate_set_hash.
struct VideoProductionFocusProposal {
  std::string schema{}, proposal_id{}, request_id{}, candidate_set_hash{}, focus_type{};
  // A ref may stand in one of the three target lists at most, and has to be a target of the
  // candidate set. A target in none of them is simply unused. The primary list needs an entry; the
  // supporting list may be empty, but a blank string inside it is refused. evidence_refs has to
  // equal the candidate set's evidence as a set.
  VideoStrings primary_target_refs{}, supporting_target_refs{}, context_target_refs{}, evidence_refs{},
      reason_codes{};
  std::vector<std::string> unknowns{};
  double confidence = 0;
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoProductionFocusProposal;
    return json::Fields(json::Field("schema", &R::schema), json::Field("proposal_id", &R::proposal_id),
                        json::Field("request_id", &R::request_id),
                        json::Field("candidate_set_hash", &R::candidate_set_hash),
                        json::Field("focus_type", &R::focus_type),
                        json::Field("primary_target_refs", &R::primary_target_refs),
                        json::Field("supporting_target_refs", &R::supporting_target_refs),
                        json::Field("context_target_refs", &R::context_target_refs),
                        json::Field("evidence_refs", &R::evidence_refs),
                        json::Field("reason_codes", &R::reason_codes),
                        json::Field("unknowns", &R::unknowns, json::kOmitEmpty),
                        json::Field("confidence", &R::confidence), json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoProductionFocusProposal);

// One chosen target with its role. Kind, label and source are repeated from the candidate, so a
// reader of the contract can decide what applies to a source without loading the candidate set, as
// ProtectsProductOnSource does.
struct VideoProductionFocusTargetBinding {
  // narrative_role has no unused value here: a target that is not used gets no binding at all, and
  // a binding with the role unused is refused.
  std::string target_ref{}, material_entity_ref{}, target_kind{}, label{}, narrative_role{},
      source_artifact_ref{};
  std::vector<std::string> region_refs{};
  // protection_areas must hold an entry; a binding whose list is empty is invalid.
  VideoStrings authority_dimensions{}, protection_areas{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoProductionFocusTargetBinding;
    return json::Fields(json::Field("target_ref", &R::target_ref),
                        json::Field("material_entity_ref", &R::material_entity_ref, json::kOmitEmpty),
                        json::Field("target_kind", &R::target_kind), json::Field("label", &R::label),
                        json::Field("narrative_role", &R::narrative_role),
                        json::Field("source_artifact_ref", &R::source_artifact_ref),
                        json::Field("region_refs", &R::region_refs, json::kOmitEmpty),
                        json::Field("authority_dimensions", &R::authority_dimensions),
                        json::Field("protection_areas", &R::protection_areas))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoProductionFocusTargetBinding);

// The final decision on focus. It is bound by hash to the request and the candidate set, while the
// proposal behind it is named by proposal_ref alone.
struct VideoProductionFocusContract {
  std::string schema{}, contract_id{}, request_id{}, request_content_hash{}, candidate_set_id{},
      candidate_set_content_hash{}, proposal_ref{}, focus_type{};
  // Sealed order is primary, supporting, then the rest, which differs from the target_ref order of
  // the candidate set. An index into one list therefore does not fit the other.
  VideoList<VideoProductionFocusTargetBinding> targets{};
  // decision_source is accepted with a blank around it, as in " user_override", while status below
  // is compared exactly and "confirmed " is refused.
  std::string decision_source{}, confirmation_ref{};
  VideoStrings evidence_refs{}, reason_codes{};
  std::vector<std::string> unknowns{};
  std::string status{}, content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoProductionFocusContract;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("contract_id", &R::contract_id),
               json::Field("request_id", &R::request_id),
               json::Field("request_content_hash", &R::request_content_hash),
               json::Field("candidate_set_id", &R::candidate_set_id),
               json::Field("candidate_set_content_hash", &R::candidate_set_content_hash),
               json::Field("proposal_ref", &R::proposal_ref), json::Field("focus_type", &R::focus_type),
               json::Field("targets", &R::targets), json::Field("decision_source", &R::decision_source),
               json::Field("confirmation_ref", &R::confirmation_ref),
               json::Field("evidence_refs", &R::evidence_refs), json::Field("reason_codes", &R::reason_codes),
               json::Field("unknowns", &R::unknowns, json::kOmitEmpty), json::Field("status", &R::status),
               json::Field("content_hash", &R::content_hash), json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }

  // True for a product_promotion or brand_story contract with a product or brand target,
  // primary or supporting, bound to exactly this source. The contract is not validated.
  bool ProtectsProductOnSource(std::string_view artifact_ref) const;
};
BASE_JSON_RECORD_CODEC(VideoProductionFocusContract);

// Lists through UniqueSortedStrings, targets by target_ref (stable).
void CanonicalizeVideoProductionFocusCandidateSet(VideoProductionFocusCandidateSet& set);
// Works on a copy and returns it in canonical order with its content hash filled in; the argument
// stays as it was, so the caller must keep the result. Sealing is no validation: a set with a
// repeated target or a wrong status still seals and is refused only by the validator.
[[nodiscard]] base::Result<VideoProductionFocusCandidateSet> SealVideoProductionFocusCandidateSet(
    const VideoProductionFocusCandidateSet& set);
// Checks the set against the request and selection it names, then its targets and its hash. The
// hash is compared on a canonical form, and the caller's set is not reordered. If the request has
// a material recipe, its selected entities must also be among the targets; without a recipe that
// rule is skipped.
[[nodiscard]] base::Status ValidateVideoProductionFocusCandidateSet(
    const VideoProductionFocusCandidateSet& set, const VideoProductionRequest& request,
    const VideoSourceModeSelection& selection);

// The ready proposal of a semantic one (target slots "target_001", ... in the set's list
// order), validated before it is returned.
[[nodiscard]] base::Result<VideoProductionFocusProposal> CompileVideoProductionFocusSemanticProposal(
    const VideoProductionFocusSemanticProposal& semantic, const VideoProductionRequest& request,
    const VideoProductionFocusCatalog& catalog, const VideoProductionFocusCandidateSet& set);
// Needs the catalogue as well, since the focus definition there decides which target kinds may be
// primary: a product passes under product_promotion and fails under activity_story. The request
// supplies the user's preference and the recipe roles, and a proposal that departs from either is
// refused even if it is otherwise well formed.
[[nodiscard]] base::Status ValidateVideoProductionFocusProposal(const VideoProductionFocusProposal& proposal,
                                                                const VideoProductionRequest& request,
                                                                const VideoProductionFocusCatalog& catalog,
                                                                const VideoProductionFocusCandidateSet& set);

// Lists through UniqueSortedStrings; targets primary first, then supporting, then the
// rest, then by role text, then by target_ref (stable), so equal input gives equal bytes.
void CanonicalizeVideoProductionFocusContract(VideoProductionFocusContract& contract);
// Returns a sealed copy, like the candidate set's function, and likewise does not judge the
// content. Any edit after this call, even to confirmation_ref, calls for a new seal.
[[nodiscard]] base::Result<VideoProductionFocusContract> SealVideoProductionFocusContract(
    const VideoProductionFocusContract& contract);
// For callers that hold the request but not the candidate set. It covers the contract's own rules,
// its tie to the request and its content hash, and cannot tell whether the named candidate set is
// the right one.
[[nodiscard]] base::Status ValidateSealedVideoProductionFocusContractForRequest(
    const VideoProductionFocusContract& contract, const VideoProductionRequest& request);
// Adds the comparison with the candidate set: a contract sealed over another set's hash gives
// video_production_focus_candidate_set_mismatch.
[[nodiscard]] base::Status ValidateVideoProductionFocusContract(const VideoProductionFocusContract& contract,
                                                                const VideoProductionRequest& request,
                                                                const VideoProductionFocusCandidateSet& set);

// Every entity the recipe selects was observed as a candidate on its own source.
[[nodiscard]] base::Status ValidatePersonalMaterialFocusCandidates(
    const VideoProductionRequest& request, const VideoProductionFocusCandidateSet& set);
// The role the recipe gives a selected entity is that target's role in the proposal.
[[nodiscard]] base::Status ValidatePersonalMaterialFocusAssignment(
    const VideoProductionRequest& request, const VideoProductionFocusCandidateSet& set,
    const VideoProductionFocusProposal& proposal);
// Equal after UniqueSortedStrings of each side.
bool EqualFocusStringSets(const VideoStrings& left, const VideoStrings& right);

}  // namespace workflow
