/*
 * Combines machine measurements, a semantic harness review and human answers into one sealed
 * report with a single decision, and validates such reports and their inputs. Aggregation reseals
 * the master contract to prove it unchanged, then walks its questions twice: first to check the
 * measurements and learn whether a blocking one failed, then to build one entry per question and
 * fill three code lists. The first walk must finish before the harness is considered, because a
 * blocking measurement failure is what permits a missing harness review. The decision is read from
 * the lists, and sealing sorts entries and lists before the hash is taken.
 */
#include "workflow/video/video_structured_review.h"

#include <algorithm>
#include <map>

#include "base/text.h"

namespace workflow {
namespace {

// Tells SealContentHash where the hash is kept and how to bring a report into canonical order
// first. Entries given as q.b, q.a therefore hash the same as q.a, q.b.
const ContentHashRule<VideoStructuredReviewReport> kReportHash{
    .hash = [](VideoStructuredReviewReport& r) -> std::string& { return r.content_hash; },
    .canonicalize =
        [](VideoStructuredReviewReport& r) {
          SortVideoRecords(r.results, [](const VideoReviewResultEntry& e) -> const std::string& {
            return e.question_code;
          });
          // The lists are filled in question order, which carries no meaning, so they are sorted
          // like the entries.
          std::ranges::sort(r.blocking_question_codes);
          std::ranges::sort(r.revision_question_codes);
          std::ranges::sort(r.waiting_human_question_codes);
        }};

// The match is exact, without trimming: a padded executor counts as unknown in aggregation.
bool IsDeterministicClass(std::string_view executor) {
  return executor == "deterministic_media" || executor == "deterministic_cv";
}

// Holds pointers into the caller's vector, not copies, so that vector must outlive the map and
// must not grow or shrink meanwhile.
template <class T>
using ByCode = std::map<std::string, const T*, std::less<>>;

// Indexed by question code; a code given twice is refused, whatever the contract asks.
template <class T>
base::Result<ByCode<T>> IndexByCode(const std::vector<T>& results) {
  ByCode<T> out;
  for (const T& r : results) {
    // emplace leaves an existing key alone and returns false, which is how a second result for the
    // same code is noticed.
    if (!out.emplace(r.question_code, &r).second)
      return base::Fail("video_structured_review_result_duplicate:" + r.question_code);
  }
  return out;
}

// Null means that no result has this code. Callers decide what follows: an error for a measurement
// or harness answer, a waiting entry for a human answer.
template <class T>
const T* Lookup(const ByCode<T>& index, const std::string& code) {
  auto it = index.find(code);
  return it == index.end() ? nullptr : it->second;
}

// Finds and validates in one step, so a pointer that comes back is non-null and fits the question.
base::Result<const VideoDeterministicReviewResult*> Measured(
    const ByCode<VideoDeterministicReviewResult>& index, const VideoHarnessReviewQuestion& q) {
  const VideoDeterministicReviewResult* r = Lookup(index, q.question_code);
  if (!r) return base::Fail("video_structured_review_deterministic_result_required:" + q.question_code);
  if (auto st = ValidateVideoDeterministicReviewResult(*r, q); !st) return std::unexpected(st.error());
  return r;
}

// Measurements hold lists that may be absent, while report entries hold plain vectors; an absent
// list becomes an empty one.
std::vector<std::string> ToVector(const VideoStrings& values) { return Items(values); }

}  // namespace

// "not_applicable", "waiting_human" and "skipped_upstream_block" are not failures, so they reach
// neither the blocking nor the revision list.
bool IsFailingVideoReviewOutcome(std::string_view outcome) {
  return InVocabularyTrimmed(outcome, {"fail", "unknown", "error"});
}

base::Result<VideoStructuredReviewReport> AggregateVideoStructuredReview(
    std::string_view report_id, const VideoHarnessReviewContract& master,
    const std::vector<VideoDeterministicReviewResult>& deterministic,
    const VideoHarnessBindingReview* harness, const std::vector<VideoHumanReviewResult>& human,
    const base::Timestamp& created_at) {
  if (!ValidVideoProductionID(report_id) || created_at.IsZero())
    return base::Fail("video_structured_review_identity_invalid");
  // Resealing recomputes the hash from the contract's present content. If the stage was changed
  // after sealing, the stored hash no longer matches and the contract is refused.
  auto sealed_master = SealVideoHarnessReviewContract(master);
  if (!sealed_master) return std::unexpected(sealed_master.error());
  if (!ValidSHA256Ref(master.content_hash) || master.content_hash != sealed_master->content_hash)
    return base::Fail("video_structured_review_master_invalid");
  // One result for a question the contract does not ask is accepted here and then never looked up.
  auto measured = IndexByCode(deterministic);
  if (!measured) return std::unexpected(measured.error());
  auto humans = IndexByCode(human);
  if (!humans) return std::unexpected(humans.error());

  const auto& questions = Items(master.questions);
  bool semantic = false, blocked_upstream = false;
  // Both flags depend on the whole question list. If q.story stood before a failing q.dur, a
  // single walk would demand the harness answer before the block was known.
  for (const VideoHarnessReviewQuestion& q : questions) {
    if (q.executor_class == "semantic_harness") semantic = true;
    if (!IsDeterministicClass(q.executor_class)) continue;
    auto r = Measured(*measured, q);
    if (!r) return std::unexpected(r.error());
    // Only policy "block" counts. A measurement that fails under "revise" still leaves the harness
    // review required.
    if (q.blocking_policy == "block" && IsFailingVideoReviewOutcome((*r)->outcome)) blocked_upstream = true;
  }

  VideoStructuredReviewReport report;
  ByCode<VideoHarnessReviewAnswer> answers;
  if (semantic) {
    auto projection = ProjectVideoHarnessReviewContract(master);
    if (!projection) return std::unexpected(projection.error());
    // Set even when the semantic questions end up skipped, so the report still names the
    // projection they belong to.
    report.semantic_contract_hash = projection->content_hash;
    if (!harness && !blocked_upstream) return base::Fail("video_structured_review_harness_result_required");
    if (harness) {
      // Runs despite an upstream block: a review that is given gets validated and its answers are
      // used.
      if (auto st = ValidateVideoHarnessBindingReview(*harness, *projection); !st)
        return std::unexpected(st.error());
      for (const VideoHarnessReviewAnswer& a : harness->answers) answers.emplace(a.question_code, &a);
    }
  } else if (harness) {
    // With no semantic question there is no projection to check the review against, so it is
    // refused, not ignored.
    return base::Fail("video_structured_review_unexpected_harness_result");
  }
  report.schema = std::string(kVideoStructuredReviewReportSchema);
  report.report_id = std::string(report_id);
  report.master_contract_hash = master.content_hash;
  // 12:00 at +02:00 is stored as 10:00 UTC.
  report.created_at = created_at.UTC();
  // The list is optional; it must be made present before entries can be pushed through it.
  report.results.emplace();

  for (const VideoHarnessReviewQuestion& q : questions) {
    // Identity fields come from the contract, not from the results.
    VideoReviewResultEntry e{.question_code = q.question_code,
                             .gate_level = q.gate_level,
                             .executor_class = q.executor_class,
                             .capability_code = q.capability_code};
    if (q.executor_class == "human_required") {
      if (const VideoHumanReviewResult* h = Lookup(*humans, q.question_code)) {
        if (auto st = ValidateVideoHumanReviewResult(*h, q); !st) return std::unexpected(st.error());
        e.outcome = h->outcome;
        e.evidence_refs = h->evidence_refs;
        // For a human answer, the confirmation takes the place of the receipt.
        e.execution_receipt_ref = h->confirmation_ref;
      } else {
        e.outcome = "waiting_human";
        report.waiting_human_question_codes.push_back(q.question_code);
      }
    } else if (IsDeterministicClass(q.executor_class)) {
      // The first walk accepted this measurement already; the lookup is repeated to get its
      // pointer.
      auto r = Measured(*measured, q);
      if (!r) return std::unexpected(r.error());
      e.outcome = (*r)->outcome;
      e.artifact_refs = ToVector((*r)->artifact_refs);
      e.evidence_refs = ToVector((*r)->evidence_refs);
      e.execution_receipt_ref = (*r)->provider_execution_receipt_ref;
    } else if (q.executor_class == "semantic_harness") {
      // Past this branch the harness is non-null or the answer map is empty, and a missing answer
      // is an error.
      if (blocked_upstream && !harness) {
        e.outcome = "skipped_upstream_block";
      } else {
        const VideoHarnessReviewAnswer* a = Lookup(answers, q.question_code);
        if (!a) return base::Fail("video_structured_review_harness_answer_required:" + q.question_code);
        e.outcome = a->outcome;
        e.artifact_refs = a->artifact_refs;
        e.evidence_refs = a->evidence_refs;
      }
    } else {
      // Contracts with an unlisted executor can still be sealed, so such a question is caught
      // here.
      return base::Fail("video_structured_review_executor_unknown:" + q.question_code);
    }
    // A failure under another policy, such as "advisory", is visible in its entry but does not
    // affect the decision.
    if (e.outcome != "waiting_human" && IsFailingVideoReviewOutcome(e.outcome)) {
      if (q.blocking_policy == "block") report.blocking_question_codes.push_back(q.question_code);
      if (q.blocking_policy == "revise") report.revision_question_codes.push_back(q.question_code);
    }
    report.results->push_back(std::move(e));
  }
  // The order of these tests is the precedence. With q.dur blocking and q.brand waiting, the
  // decision is "block", and the waiting list still names q.brand.
  if (!report.blocking_question_codes.empty()) {
    report.decision = "block";
  } else if (!report.waiting_human_question_codes.empty()) {
    report.decision = "waiting_human";
  } else if (!report.revision_question_codes.empty()) {
    report.decision = "revise";
  } else {
    report.decision = "pass";
  }
  return SealVideoStructuredReviewReport(report);
}

// Aggregation and validation share this function, so both compute the hash by the same rule.
base::Result<VideoStructuredReviewReport> SealVideoStructuredReviewReport(
    const VideoStructuredReviewReport& r) {
  return SealContentHash(r, kReportHash);
}

base::Status ValidateVideoStructuredReviewReport(const VideoStructuredReviewReport& r) {
  // An absent result list and an empty one are refused alike.
  if (r.schema != kVideoStructuredReviewReportSchema || !ValidVideoProductionID(r.report_id) ||
      !ValidSHA256Ref(r.master_contract_hash) || !ValidSHA256Ref(r.content_hash) ||
      !InVocabularyTrimmed(r.decision, {"pass", "block", "revise", "waiting_human"}) ||
      r.created_at.IsZero() || Items(r.results).empty())
    return base::Fail("video_structured_review_report_invalid");
  // Serves as a set of codes; the bool is not read.
  std::map<std::string, bool, std::less<>> seen;
  for (const VideoReviewResultEntry& e : Items(r.results)) {
    if (!ValidVideoProductionID(e.question_code) || seen.contains(e.question_code) ||
        !InVocabularyTrimmed(e.gate_level, {"hard", "soft"}) ||
        !InVocabularyTrimmed(e.executor_class, {"deterministic_media", "deterministic_cv", "semantic_harness",
                                                "human_required"}) ||
        !ValidVideoProductionID(e.capability_code) || base::IsBlank(e.outcome))
      return base::Fail("video_structured_review_result_invalid");
    // Semantic entries carry no receipt, and a human question still waiting has none either, so
    // only measurements are held to this.
    if (IsDeterministicClass(e.executor_class) && base::IsBlank(e.execution_receipt_ref))
      return base::Fail("video_structured_review_deterministic_receipt_required");
    seen.emplace(e.question_code, true);
  }
  // Needs the finished set, since a list may name any entry.
  for (const auto* list :
       {&r.blocking_question_codes, &r.revision_question_codes, &r.waiting_human_question_codes}) {
    for (const std::string& code : *list)
      if (!seen.contains(code)) return base::Fail("video_structured_review_summary_result_missing");
  }
  auto sealed = SealVideoStructuredReviewReport(r);
  if (!sealed) return std::unexpected(sealed.error());
  // The comparison is exact, so a padded hash that passes the format check above still fails here.
  if (sealed->content_hash != r.content_hash)
    return base::Fail("video_structured_review_report_content_hash_mismatch");
  return base::Ok();
}

base::Status ValidateVideoDeterministicReviewResult(const VideoDeterministicReviewResult& r,
                                                    const VideoHarnessReviewQuestion& q) {
  const std::string& code = q.question_code;
  // A value measured with another metric or threshold profile does not answer this question, so
  // all four identifiers must match exactly.
  if (r.question_code != q.question_code || r.capability_code != q.capability_code ||
      r.metric_code != q.metric_code || r.threshold_profile_ref != q.threshold_profile_ref ||
      !InVocabularyTrimmed(r.outcome, {"pass", "fail", "unknown", "not_applicable", "error"}) ||
      Items(r.artifact_refs).empty() || Items(r.evidence_refs).empty() ||
      base::IsBlank(r.provider_execution_receipt_ref) || r.evaluated_at.IsZero())
    return base::Fail("video_deterministic_review_result_invalid:" + code);
  if (r.outcome == "not_applicable" && q.not_applicable_policy != "allow")
    return base::Fail("video_deterministic_review_not_applicable_forbidden:" + code);
  if (r.outcome == "unknown") {
    // FindString gives null for a status that is missing or not a string, such as the number 1. A
    // status of "valid" is also refused, because it does not explain an unknown outcome.
    const std::string* status = r.validity.FindString("status");
    if (!status || !InVocabularyTrimmed(*status, {"limited", "invalid"}))
      return base::Fail("video_deterministic_review_unknown_validity_required:" + code);
  }
  // The hash is optional: empty passes, but a given one must be well formed.
  if (!r.artifact_content_hash.empty() && !ValidSHA256Ref(r.artifact_content_hash))
    return base::Fail("video_deterministic_review_artifact_hash_invalid:" + code);
  // Nested objects are searched too: a key " API_KEY " inside measured_values.probe is reported as
  // api_key.
  for (const base::json::Object* section : {&r.measured_values, &r.analyzer, &r.validity}) {
    if (std::string key = ForbiddenSecretLikeField(base::json::Value(*section)); !key.empty())
      return base::Fail("video_deterministic_review_secret_forbidden:" + key);
  }
  return base::Ok();
}

base::Status ValidateVideoHumanReviewResult(const VideoHumanReviewResult& r,
                                            const VideoHarnessReviewQuestion& q) {
  const std::string& code = q.question_code;
  // "unknown" is not an answer a person can give; an open question is expressed by passing no
  // result at all.
  if (r.question_code != q.question_code ||
      !InVocabularyTrimmed(r.outcome, {"pass", "fail", "not_applicable"}) || base::IsBlank(r.actor_id) ||
      base::IsBlank(r.confirmation_ref) || r.decided_at.IsZero())
    return base::Fail("video_human_review_result_invalid:" + code);
  if (r.outcome == "not_applicable" && q.not_applicable_policy != "allow")
    return base::Fail("video_human_review_not_applicable_forbidden:" + code);
  // References are compared after trimming, so "ev.1" and "ev.1 " count as a duplicate.
  return UniqueNonEmpty("video_human_review_evidence", r.evidence_refs);
}

}  // namespace workflow
