/*
 * Seals review contracts in a canonical order, cuts a master down to its semantic questions, and
 * checks a harness's review against a contract. Projection and validation both reseal the contract
 * they are given and compare hashes before they rely on its content. Validation then goes from the
 * review's context to each answer, to the questions left open, and last to whether the
 * recommendation fits the failures found on the way. The first broken rule ends the call, so the
 * order of the checks decides which error a caller sees.
 */
#include "workflow/video/video_harness_governance.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "base/text.h"

namespace workflow {
namespace {

// Tells SealContentHash where the hash is kept and how to order the content first, so contracts
// that differ only in the order of questions, outcomes or constraints get the same hash.
const ContentHashRule<VideoHarnessReviewContract> kContractHash{
    .hash = [](VideoHarnessReviewContract& c) -> std::string& { return c.content_hash; },
    .canonicalize =
        [](VideoHarnessReviewContract& c) {
          if (c.questions) {
            for (VideoHarnessReviewQuestion& q : *c.questions) {
              // For example, unknown, pass, not_applicable, fail becomes fail, not_applicable,
              // pass, unknown.
              if (q.allowed_outcomes) std::ranges::sort(*q.allowed_outcomes);
              std::ranges::sort(q.required_constraints);
            }
          }
          // Has to follow the sorting inside the questions: ties on the code are settled by a
          // question's own bytes, which would otherwise still depend on the order the caller used.
          SortVideoRecords(c.questions, [](const VideoHarnessReviewQuestion& q) -> const std::string& {
            return q.question_code;
          });
        }};

// The stored hash against a reseal, byte for byte.
base::Status Resealed(const VideoHarnessReviewContract& c, std::string_view mismatch) {
  // A contract whose lists were only reordered passes, because the seal sorts before it hashes. An
  // error of the seal itself is returned ahead of any mismatch.
  auto sealed = SealVideoHarnessReviewContract(c);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->content_hash != c.content_hash) return base::Fail(mismatch);
  return base::Ok();
}

bool Context(const VideoHarnessBindingReview& r, const VideoHarnessReviewContract& c) {
  // The recommendation is compared trimmed, so " pass" gets through here, while schema, hash and
  // stage must match exactly. The confidence bounds are inclusive, and NaN fails both comparisons.
  return r.schema == kVideoHarnessBindingReviewSchema && ValidVideoProductionID(r.review_id) &&
         r.contract_hash == c.content_hash && r.stage == c.stage &&
         InVocabularyTrimmed(r.recommendation, {"pass", "revise", "block"}) && r.confidence >= 0 &&
         r.confidence <= 1 && !r.reviewed_at.IsZero();
}

// Expects the question that the answer names. The failure flag is set but never cleared, so one
// variable gathers the result over all answers.
base::Status Answer(const VideoHarnessReviewAnswer& a, const VideoHarnessReviewQuestion& q, bool& failure) {
  const std::string& code = a.question_code;
  const auto& outcomes = Items(q.allowed_outcomes);
  // An exact match: "pass " is refused where "pass" is allowed, and an empty list of outcomes
  // admits no answer.
  if (std::ranges::find(outcomes, a.outcome) == outcomes.end())
    return base::Fail("video_harness_binding_review_outcome_invalid:" + code);
  if (auto st = UniqueNonEmpty("video_harness_binding_review_artifacts", a.artifact_refs); !st) return st;
  if (auto st = UniqueNonEmpty("video_harness_binding_review_evidence", a.evidence_refs); !st) return st;
  // An answer of "not_applicable" is excused from evidence and artifacts, though any it does list
  // have passed the checks above.
  const bool applicable = a.outcome != "not_applicable";
  if (q.evidence_required && applicable && a.evidence_refs.empty())
    return base::Fail("video_harness_binding_review_evidence_required:" + code);
  if (q.artifact_required && applicable && a.artifact_refs.empty())
    return base::Fail("video_harness_binding_review_artifact_required:" + code);
  // "unknown" counts as a failure just as "fail" does, and both need a deviation code that is not
  // blank. For other outcomes the code must be truly empty, so even a single space is refused.
  if (InVocabularyTrimmed(a.outcome, {"fail", "unknown"})) {
    if (base::IsBlank(a.deviation_code))
      return base::Fail("video_harness_binding_review_deviation_required:" + code);
    failure = true;
  } else if (!a.deviation_code.empty()) {
    return base::Fail("video_harness_binding_review_unexpected_deviation:" + code);
  }
  return base::Ok();
}

}  // namespace

base::Result<VideoHarnessReviewContract> SealVideoHarnessReviewContract(const VideoHarnessReviewContract& c) {
  return SealContentHash(c, kContractHash);
}

base::Result<VideoHarnessReviewContract> ProjectVideoHarnessReviewContract(
    const VideoHarnessReviewContract& m) {
  // A missing or malformed hash is reported as an invalid master; a well-formed one that no longer
  // fits the content is a mismatch.
  if (m.schema != kVideoHarnessReviewContractSchema || !ValidSHA256Ref(m.content_hash))
    return base::Fail("video_harness_review_master_invalid");
  if (auto st = Resealed(m, "video_harness_review_master_hash_mismatch"); !st)
    return std::unexpected(st.error());
  std::vector<VideoHarnessReviewQuestion> semantic;
  // The class is compared exactly, so a padded " semantic_harness" is left out.
  for (const VideoHarnessReviewQuestion& q : Items(m.questions))
    if (q.executor_class == "semantic_harness") semantic.push_back(q);
  if (semantic.empty()) return base::Fail("video_harness_review_semantic_questions_empty");
  VideoHarnessReviewContract p;
  p.schema = m.schema;
  // The new id alone sets the projection apart from its master, even when every question is
  // semantic, so a review has to carry the hash of the contract it is checked against.
  p.contract_id = m.contract_id + ".semantic";
  p.stage = m.stage;
  p.request_content_hash = m.request_content_hash;
  p.treatment_content_hash = m.treatment_content_hash;
  p.manifest_content_hash = m.manifest_content_hash;
  p.method_content_hash = m.method_content_hash;
  p.questions = std::move(semantic);
  // Taken from the master rather than the clock, so projecting the same master again gives the
  // same hash.
  p.created_at = m.created_at;
  return SealVideoHarnessReviewContract(p);
}

base::Status ValidateVideoHarnessBindingReview(const VideoHarnessBindingReview& r,
                                               const VideoHarnessReviewContract& c) {
  if (c.schema != kVideoHarnessReviewContractSchema || !ValidSHA256Ref(c.content_hash) ||
      Items(c.questions).empty())
    return base::Fail("video_harness_binding_review_contract_invalid");
  if (auto st = Resealed(c, "video_harness_binding_review_contract_hash_mismatch"); !st) return st;
  // Comes after the reseal because it compares the review with the contract's hash and stage,
  // which mean something only once the hash is known to fit.
  if (!Context(r, c)) return base::Fail("video_harness_binding_review_context_invalid");
  // The first question of a code stands for it (a valid contract has one per code).
  std::map<std::string, const VideoHarnessReviewQuestion*, std::less<>> questions;
  // The map points into the contract's own questions, which stay in place for the whole call.
  for (const VideoHarnessReviewQuestion& q : Items(c.questions)) questions.emplace(q.question_code, &q);
  std::set<std::string, std::less<>> answered;
  bool failure = false;
  for (const VideoHarnessReviewAnswer& a : r.answers) {
    auto it = questions.find(a.question_code);
    if (it == questions.end())
      return base::Fail("video_harness_binding_review_question_unknown:" + a.question_code);
    if (it->second->executor_class != "semantic_harness")
      return base::Fail("video_harness_binding_review_executor_forbidden:" + a.question_code + ":" +
                        it->second->executor_class);
    if (answered.contains(a.question_code))
      return base::Fail("video_harness_binding_review_question_duplicate:" + a.question_code);
    if (auto st = Answer(a, *it->second, failure); !st) return st;
    answered.insert(a.question_code);
  }
  // Contract order, so the question named is always the first unanswered one.
  for (const VideoHarnessReviewQuestion& q : Items(c.questions)) {
    // Covers questions of every executor class. A contract with a question that is not semantic
    // can therefore not be satisfied: answering it is forbidden, leaving it out is missing.
    if (!answered.contains(q.question_code))
      return base::Fail("video_harness_binding_review_answer_missing:" + q.question_code);
  }
  if (r.recommendation == "pass" && failure)
    return base::Fail("video_harness_binding_review_pass_has_failure");
  // A padded " pass" is not equal to "pass" and so lands here when no answer failed.
  if (r.recommendation != "pass" && !failure)
    return base::Fail("video_harness_binding_review_revision_without_failure");
  return base::Ok();
}

}  // namespace workflow
