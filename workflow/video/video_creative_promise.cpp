/*
 * Seals sets of creative promises and validates them against the storyboard planning context they
 * were made for. Sealing sorts the lists of a set into a fixed order and hashes the result, so the
 * order in which entries were written does not change the hash. Validation stops at the first
 * failure and goes from the outside in: identity, domain applicability, each promise with its
 * references, coverage of the active domains, and last the recomputed hash. A set has to be sealed
 * before it is validated, because the identity check already asks for a well-formed hash.
 */
#include "workflow/video/video_creative_promise.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "base/text.h"

namespace workflow {
namespace {

// The accessor lets the generic sealing code empty and fill the hash member. The canonicalize step
// brings sets that differ only in list order to the same bytes before hashing.
const ContentHashRule<VideoCreativePromiseSet> kSetHash{
    .hash = [](VideoCreativePromiseSet& s) -> std::string& { return s.content_hash; },
    .canonicalize = [](VideoCreativePromiseSet& s) { CanonicalizeVideoCreativePromiseSet(&s); }};

// An absent list stays absent, since turning it into an empty one would change the hash. Values
// are only reordered: repeats and outer blanks remain and count towards the hash.
void SortStrings(VideoStrings& list) {
  if (list) std::ranges::sort(*list);
}

void SortStates(VideoList<VideoCreativePromiseState>& states) {
  SortVideoRecords(states,
                   [](const VideoCreativePromiseState& s) -> const std::string& { return s.state_code; });
}

// The sorts do not depend on each other. A new list member whose order carries no meaning needs a
// line here, or the same promise written in another order would get a different hash.
void CanonicalizePromise(VideoCreativePromise& p) {
  SortStrings(p.target_refs);
  SortStrings(p.authority_refs);
  std::ranges::sort(p.timeline.sync_refs);
  SortStrings(p.spatial_relation);
  SortStrings(p.visual_or_audio_treatment);
  SortStrings(p.continuity);
  SortStrings(p.preserve);
  SortStrings(p.forbidden);
  SortStrings(p.required_capabilities);
  SortStrings(p.verification_requirements);
  SortStrings(p.uncertainties);
  SortStates(p.initial_state);
  SortStates(p.target_state);
  SortVideoRecords(
      p.observable_assertions,
      [](const VideoCreativePromiseObservable& o) -> const std::string& { return o.assertion_id; });
  SortVideoRecords(p.realization_requirements,
                   [](const VideoCreativePromiseRealizationRequirement& r) -> const std::string& {
                     return r.requirement_id;
                   });
}

bool IsApplicabilityStatus(std::string_view s) {
  return InVocabularyTrimmed(s, {"active", "not_applicable"});
}
bool IsRhythm(std::string_view s) {
  return InVocabularyTrimmed(s, {"continuous", "progressive", "segmented", "punctuated"});
}
bool IsImportance(std::string_view s) {
  return InVocabularyTrimmed(s, {"critical", "high", "medium", "low"});
}
bool IsExpectation(std::string_view s) {
  return InVocabularyTrimmed(s, {"pass", "visible_change", "within_tolerance", "semantic_alignment",
                                 "all_refs_resolved", "primary_remains_primary"});
}
bool IsEvidenceClass(std::string_view s) {
  return InVocabularyTrimmed(s, {"deterministic", "perceptual_feature", "controlled_semantic"});
}
bool IsAssurance(std::string_view s) {
  return InVocabularyTrimmed(s, {"exact", "hard_conditioned", "governed_reasoning", "measured_evidence",
                                 "controlled_semantic", "soft_semantic_with_reject"});
}

using TextSet = std::set<std::string, std::less<>>;

// Binds the set to one context: for a context_id of ctx7 the promise_set_id has to be
// ctx7.promises, and the decision, focus and source mode hashes have to match. For content_hash
// only the form is checked here; whether it fits the content is settled at the end of validation.
bool Identity(const VideoCreativePromiseSet& s, const VideoStoryboardPlanningContext& c) {
  return s.schema == kVideoCreativePromiseSetSchema && s.promise_set_id == c.context_id + ".promises" &&
         s.director_decision_id == c.director_decision_id &&
         s.director_decision_content_hash == c.director_decision_content_hash &&
         s.production_focus_content_hash == c.production_focus_content_hash &&
         s.source_mode_selection_content_hash == c.source_mode_selection_content_hash &&
         s.target_duration_seconds == c.target_duration_seconds && s.status == "committed" &&
         !s.created_at.IsZero() && ValidSHA256Ref(s.content_hash);
}

// The domain is looked up first, and the test against end() has to stay ahead of the "active"
// comparison, which reads through the iterator. A promise in a domain marked not_applicable is
// therefore refused. With a target duration of 10, a timeline of 0 to 10 is valid, 4 to 4 is empty
// and refused, and 8 to 11 runs past the end. Lists not named here, such as continuity and
// uncertainties, may be empty.
bool PromiseShape(const VideoCreativePromise& p, const VideoCreativePromiseSet& s, const TextSet& used,
                  const std::map<std::string, std::string, std::less<>>& status) {
  auto domain = status.find(p.domain);
  return ValidVideoProductionID(p.promise_id) && !used.contains(p.promise_id) && domain != status.end() &&
         domain->second == "active" && !base::IsBlank(p.intent) && !Items(p.target_refs).empty() &&
         !Items(p.authority_refs).empty() && !Items(p.initial_state).empty() &&
         !Items(p.target_state).empty() && p.timeline.start_seconds >= 0 &&
         p.timeline.start_seconds < p.timeline.end_seconds &&
         p.timeline.end_seconds <= s.target_duration_seconds && IsRhythm(p.timeline.rhythm) &&
         !Items(p.preserve).empty() && !Items(p.forbidden).empty() &&
         !Items(p.observable_assertions).empty() && ValidVideoProductionID(p.tolerance_profile_ref) &&
         !Items(p.required_capabilities).empty() && !Items(p.realization_requirements).empty() &&
         !Items(p.verification_requirements).empty() && IsImportance(p.importance);
}

// Assertion ids have to be unique within one promise only, because the set of ids is local to the
// call. The target may be any target of the context; the promise's own target_refs are not
// consulted.
base::Status Observables(const VideoCreativePromise& p, const TextSet& targets) {
  TextSet ids;
  for (const VideoCreativePromiseObservable& o : Items(p.observable_assertions)) {
    const bool ok = ValidVideoProductionID(o.assertion_id) && !ids.contains(o.assertion_id) &&
                    targets.contains(o.target_ref) && IsExpectation(o.expectation) &&
                    ValidVideoProductionID(o.metric_code) &&
                    ValidVideoProductionID(o.threshold_profile_ref) &&
                    ValidVideoProductionID(o.verification_capability) && IsEvidenceClass(o.evidence_class);
    if (!ok) return base::Fail("video_creative_promise_observable_invalid:" + p.promise_id);
    ids.insert(o.assertion_id);
  }
  return base::Ok();
}

// Each requirement has to name a capability that the same promise lists in required_capabilities,
// compared as exact text. The reverse is not demanded: a listed capability may have no
// requirement.
base::Status Realizations(const VideoCreativePromise& p) {
  const auto& caps = Items(p.required_capabilities);
  for (const VideoCreativePromiseRealizationRequirement& r : Items(p.realization_requirements)) {
    const bool ok = ValidVideoProductionID(r.requirement_id) &&
                    std::ranges::find(caps, r.capability_code) != caps.end() &&
                    IsAssurance(r.minimum_assurance) && ValidVideoProductionID(r.control_class);
    if (!ok) return base::Fail("video_creative_promise_realization_invalid:" + p.promise_id);
  }
  return base::Ok();
}

}  // namespace

// The list is built once, on first use, and the returned reference stays valid afterwards. Its
// length and order both matter to validation: a set needs exactly one entry per domain, so adding
// a domain invalidates sets written for the present twelve.
const std::vector<std::string>& VideoCreativePromiseDomains() {
  static const std::vector<std::string> kDomains = {
      "intent_narrative",          "source_evidence_authority", "subject_product_relationship",
      "identity_appearance_brand", "timeline_editing",          "performance_state_change",
      "space_composition_camera",  "scene_environment_weather", "lighting_color_style",
      "interaction_physics",       "language_audio_music_sync", "continuity_safety_delivery_review"};
  return kDomains;
}

void CanonicalizeVideoCreativePromiseSet(VideoCreativePromiseSet* s) {
  if (!s) return;
  SortVideoRecords(
      s->domain_applicability,
      [](const VideoCreativePromiseDomainApplicability& a) -> const std::string& { return a.domain; });
  // Inner lists first, so ties between promises are broken on their canonical bytes.
  if (s->promises)
    for (VideoCreativePromise& p : *s->promises) CanonicalizePromise(p);
  SortVideoRecords(s->promises,
                   [](const VideoCreativePromise& p) -> const std::string& { return p.promise_id; });
}

// Sealing does not validate: a set with missing domains can still receive a hash, so callers need
// ValidateVideoCreativePromiseSet for the content.
base::Result<VideoCreativePromiseSet> SealVideoCreativePromiseSet(const VideoCreativePromiseSet& s) {
  return SealContentHash(s, kSetHash);
}

base::Status ValidateVideoCreativePromiseSet(const VideoCreativePromiseSet& s,
                                             const VideoStoryboardPlanningContext& c) {
  if (!Identity(s, c)) return base::Fail("video_creative_promise_set_identity_invalid");
  const std::vector<std::string>& domains = VideoCreativePromiseDomains();
  // The size check and the loop work together: twelve entries, each a known domain and none
  // repeated, can only mean that every domain is present once.
  if (Items(s.domain_applicability).size() != domains.size())
    return base::Fail("video_creative_promise_domain_coverage_invalid");
  // Status by domain as stored (untrimmed); only an exact "active" admits promises.
  std::map<std::string, std::string, std::less<>> status;
  for (const VideoCreativePromiseDomainApplicability& a : Items(s.domain_applicability)) {
    const bool ok = std::ranges::find(domains, a.domain) != domains.end() && !status.contains(a.domain) &&
                    IsApplicabilityStatus(a.status) && ValidVideoProductionID(a.reason_code);
    if (!ok) return base::Fail("video_creative_promise_applicability_invalid");
    // The status is kept as written. If it is not exactly "active", PromiseShape refuses promises
    // in that domain and the coverage loop below does not ask for one.
    status.emplace(a.domain, a.status);
  }
  TextSet targets, evidence;
  for (const VideoStoryboardTarget& t : Items(c.targets)) targets.insert(t.target_ref);
  for (const std::string& e : Items(c.allowed_evidence_refs)) evidence.insert(e);

  TextSet used;
  std::map<std::string, size_t, std::less<>> counted;
  for (const VideoCreativePromise& p : Items(s.promises)) {
    // The shape check comes before the reference checks, so a promise with several faults is
    // reported by this code first.
    if (!PromiseShape(p, s, used, status))
      return base::Fail("video_creative_promise_invalid:" + p.promise_id);
    for (const std::string& ref : Items(p.target_refs)) {
      if (!targets.contains(ref))
        return base::Fail("video_creative_promise_target_unbound:" + p.promise_id + ":" + ref);
    }
    for (const std::string& ref : Items(p.authority_refs)) {
      if (!evidence.contains(ref))
        return base::Fail("video_creative_promise_authority_unbound:" + p.promise_id);
    }
    if (auto st = Observables(p, targets); !st) return st;
    if (auto st = Realizations(p); !st) return st;
    // The id is recorded only after the promise has been checked; inserted earlier, it would make
    // PromiseShape see the promise as a duplicate of itself.
    used.insert(p.promise_id);
    ++counted[p.domain];
  }
  // Domains in their fixed order, so the one named is always the first lacking a promise.
  for (const std::string& d : domains) {
    auto it = status.find(d);
    if (it != status.end() && it->second == "active" && !counted.contains(d))
      return base::Fail("video_creative_promise_domain_commit_invalid:" + d);
  }
  // The hash is recomputed from a canonically ordered form, so a set whose lists were reordered
  // after sealing still matches, while a changed value does not. The stored and computed hashes
  // are both put in the error.
  auto sealed = SealVideoCreativePromiseSet(s);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->content_hash != s.content_hash)
    return base::Fail("video_creative_promise_set_content_hash_mismatch:stored=" + s.content_hash +
                      ":computed=" + sealed->content_hash);
  return base::Ok();
}

}  // namespace workflow
