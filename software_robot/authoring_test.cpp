#include "software_robot/authoring.h"

#include <gtest/gtest.h>

#include <functional>

#include "software_robot/test_util.h"

namespace json = base::json;

namespace software_robot {
namespace {

AuthoringRequest WebRequest() {
  AuthoringRequest r;
  r.schema = std::string(kAuthoringRequestSchema);
  r.application_id = std::string(kApplicationID);
  r.robot_name = "开票机器人";
  r.business_goal = "Create an invoice for a customer";
  r.target_kind = "web";
  r.target_origin = "https://erp.example.test";
  r.target_grant_id = "grant-1";
  r.demonstration_parameters = json::Object{{"amount", "12.50"}};
  r.side_effect_policy = "stop_before_commit";
  r.maximum_repair_attempts = 2;
  r.exploration_source =
      ExplorationSource{.recording_id = "rec-1",
                        .report_ref = "local://software-robot-recordings/rec-1/report.json",
                        .report_hash = "sha256:abc",
                        .capability_id = "invoice.create"};
  return r;
}

TEST(ValidateAuthoringRequest, ChecksInOrder) {
  using R = AuthoringRequest;
  struct Case {
    const char* name;
    std::function<void(R&)> mutate;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"web request", [](R&) {}, ""},
      {"schema",
       [](R& r) {
         r.schema = "tessiva.software_robot_authoring_request.v2";
         r.target_kind = "mac";
       },
       kAuthoringRequestInvalid},
      {"application", [](R& r) { r.application_id = "Lunari_software_robot"; }, kAuthoringRequestInvalid},
      {"robot name blank", [](R& r) { r.robot_name = "\u3000"; }, kAuthoringRequestInvalid},
      {"business goal blank", [](R& r) { r.business_goal.clear(); }, kAuthoringRequestInvalid},
      {"grant blank", [](R& r) { r.target_grant_id = " "; }, kAuthoringRequestInvalid},
      {"target kind", [](R& r) { r.target_kind = "Web"; }, kAuthoringTargetKindInvalid},
      {"web without origin", [](R& r) { r.target_origin = "  "; }, kAuthoringTargetOriginRequired},
      {"web without exploration", [](R& r) { r.exploration_source.reset(); },
       kAuthoringExplorationSourceRequired},
      {"recording blank", [](R& r) { r.exploration_source->recording_id = " "; },
       kAuthoringExplorationSourceRequired},
      {"report outside recordings",
       [](R& r) { r.exploration_source->report_ref = "file:///etc/software-robot-recordings/x"; },
       kAuthoringExplorationSourceRequired},
      {"report prefix alone",
       [](R& r) { r.exploration_source->report_ref = " local://software-robot-recordings/"; }, ""},
      {"report hash capitals", [](R& r) { r.exploration_source->report_hash = "SHA256:abc"; },
       kAuthoringExplorationSourceRequired},
      {"capability blank", [](R& r) { r.exploration_source->capability_id.clear(); },
       kAuthoringExplorationSourceRequired},
      {"windows needs neither origin nor exploration",
       [](R& r) {
         r.target_kind = "windows";
         r.target_origin = " ";
         r.exploration_source = ExplorationSource{};
       },
       ""},
      {"side effect policy", [](R& r) { r.side_effect_policy = "allow"; }, kAuthoringSideEffectPolicyInvalid},
      {"scoped commit without grant",
       [](R& r) {
         r.side_effect_policy = "allow_scoped_commit";
         r.side_effect_grant_id = "\t";
       },
       kAuthoringSideEffectGrantRequired},
      {"scoped commit with grant",
       [](R& r) {
         r.side_effect_policy = "allow_scoped_commit";
         r.side_effect_grant_id = "grant-2";
       },
       ""},
      {"repair attempts 3", [](R& r) { r.maximum_repair_attempts = 3; }, kAuthoringRepairLimitInvalid},
      {"repair attempts -1", [](R& r) { r.maximum_repair_attempts = -1; }, kAuthoringRepairLimitInvalid},
      {"repair attempts 0", [](R& r) { r.maximum_repair_attempts = 0; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R r = WebRequest();
    c.mutate(r);
    testing::ExpectOutcome(ValidateAuthoringRequest(r), c.want);
  }
}

ExecutedToolReceipt Receipt(int64_t sequence, std::string ref) {
  return {.receipt_ref = std::move(ref),
          .sequence = sequence,
          .tool = "web_click",
          .action_type = "invoke",
          .before_state_hash = "sha256:b",
          .after_state_hash = "sha256:a",
          .status = "succeeded"};
}

AuthoringResult Result() {
  AuthoringResult r;
  r.schema = std::string(kAuthoringResultSchema);
  r.status = "recorded";
  r.recording_id = "rec-2";
  r.evidence_bundle_ref = "local://software-robot-recordings/rec-2/session.json";
  r.evidence_content_hash = "sha256:e";
  r.codex_thread_id = "thr-1";
  r.codex_turn_id = "turn-3";
  r.provider = "openai";
  r.model = "m-1";
  r.usage = json::Object{{"input_tokens", 1200}, {"output_tokens", 300}};
  r.tool_receipts = std::vector<ExecutedToolReceipt>{Receipt(1, "rcpt-1"), Receipt(2, "rcpt-2")};
  r.proposal.schema = std::string(kCompilerProposalSchema);
  r.proposal.inferences =
      std::vector<InferenceDecision>{{.field_path = "transitions[0]",
                                      .evidence_refs = std::vector<std::string>{"rcpt-1", "rcpt-2"},
                                      .confidence = 0.9}};
  return r;
}

TEST(ValidateAuthoringResult, ChecksInOrder) {
  using R = AuthoringResult;
  struct Case {
    const char* name;
    std::function<void(R&)> mutate;
    std::string_view want;
  };
  auto receipts = [](R& r) -> std::vector<ExecutedToolReceipt>& { return *r.tool_receipts; };
  const std::vector<Case> cases = {
      {"result", [](R&) {}, ""},
      {"schema", [](R& r) { r.schema = "tessiva.software_robot_authoring_result.v0"; },
       kAuthoringResultInvalid},
      {"status", [](R& r) { r.status = "Recorded"; }, kAuthoringResultInvalid},
      {"model blank", [](R& r) { r.model = " "; }, kAuthoringResultInvalid},
      {"turn blank", [](R& r) { r.codex_turn_id.clear(); }, kAuthoringResultInvalid},
      {"usage absent", [](R& r) { r.usage.reset(); }, kAuthoringResultInvalid},
      {"usage empty counts as present", [](R& r) { r.usage.emplace(); }, ""},
      {"no receipts", [](R& r) { r.tool_receipts.emplace(); }, kAuthoringResultInvalid},
      {"numbered 1, 2, 4",
       [&](R& r) {
         receipts(r).push_back(Receipt(4, "rcpt-4"));
         receipts(r)[0].side_effect = true;  // receipt 1 fails before the gap is reached
       },
       kAuthoringSideEffectReceiptInvalid},
      {"numbered 1, 2, 4 alone", [&](R& r) { receipts(r).push_back(Receipt(4, "rcpt-4")); },
       kAuthoringToolReceiptInvalid},
      {"not succeeded", [&](R& r) { receipts(r)[1].status = "failed"; }, kAuthoringToolReceiptInvalid},
      {"receipt ref blank", [&](R& r) { receipts(r)[0].receipt_ref = " "; }, kAuthoringToolReceiptInvalid},
      {"before hash blank", [&](R& r) { receipts(r)[0].before_state_hash.clear(); },
       kAuthoringToolReceiptInvalid},
      {"after hash blank", [&](R& r) { receipts(r)[1].after_state_hash = "\n"; },
       kAuthoringToolReceiptInvalid},
      {"side effect without authorisation", [&](R& r) { receipts(r)[1].side_effect = true; },
       kAuthoringSideEffectReceiptInvalid},
      {"side effect with authorisation",
       [&](R& r) {
         receipts(r)[1].side_effect = true;
         receipts(r)[1].authorization_ref = "grant-2";
       },
       ""},
      {"proposal schema", [](R& r) { r.proposal.schema.clear(); }, kAuthoringProposalInvalid},
      {"proposal without inference", [](R& r) { r.proposal.inferences.reset(); }, kAuthoringProposalInvalid},
      {"evidence not a receipt", [](R& r) { (*(*r.proposal.inferences)[0].evidence_refs)[1] = "rcpt-3"; },
       kAuthoringInferenceReceiptMissing},
      {"evidence with spaces", [](R& r) { (*(*r.proposal.inferences)[0].evidence_refs)[0] = " rcpt-1 "; },
       kAuthoringInferenceReceiptMissing},
      {"confidence and definition are not examined", [](R& r) { (*r.proposal.inferences)[0].confidence = 7; },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R r = Result();
    c.mutate(r);
    testing::ExpectOutcome(ValidateAuthoringResult(r), c.want);
  }
}

}  // namespace
}  // namespace software_robot
