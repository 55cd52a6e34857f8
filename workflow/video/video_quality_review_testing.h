// Tests only: the structured review of one soft gate "gate.a" that failed on artifact
// "art.1", with the question listed under the decision it takes.
//   VideoStructuredReviewReport r = testing::StructuredReviewReport("block");
#pragma once

#include <string>
#include <vector>

#include "workflow/video/video_structured_review.h"
#include "workflow/video/video_test_fixture.h"

namespace workflow::testing {

// The decision string picks which code list receives gate.a: "block" fills blocking_question_codes
// alone, while a string that matches none of the three tests leaves all three lists unset. The
// result entry stays the same failed soft gate whatever the decision is.
inline VideoStructuredReviewReport StructuredReviewReport(std::string decision = "revise") {
  VideoStructuredReviewReport r;
  r.schema = std::string(kVideoStructuredReviewReportSchema);
  r.report_id = "review.report.1";
  r.master_contract_hash = testfix::Hash('7');
  // The parameter is moved from here, so the tests below must read r.decision and not decision.
  r.decision = std::move(decision);
  r.results = std::vector<VideoReviewResultEntry>{{.question_code = "gate.a",
                                                   .gate_level = "soft",
                                                   .executor_class = "deterministic_cv",
                                                   .capability_code = "video.quality.x",
                                                   .outcome = "fail",
                                                   .artifact_refs = {"art.1"},
                                                   .evidence_refs = {"ev.1"},
                                                   .execution_receipt_ref = "dispatch.1"}};
  if (r.decision == "revise") r.revision_question_codes = {"gate.a"};
  if (r.decision == "block") r.blocking_question_codes = {"gate.a"};
  if (r.decision == "waiting_human") r.waiting_human_question_codes = {"gate.a"};
  r.created_at = testfix::Time();
  // Sealing stays last because the sealed copy is made from r as it stands here; a member set
  // later would not be in it.
  return *SealVideoStructuredReviewReport(r);
}

}  // namespace workflow::testing
