#include "software_robot/compiler.h"

#include <gtest/gtest.h>

#include <functional>

#include "software_robot/test_util.h"

namespace json = base::json;

namespace software_robot {
namespace {

using testing::InvoiceRobot;
using testing::ReadTestdata;

EvidenceBundle Bundle() {
  auto b = DecodeRecord<EvidenceBundle>(ReadTestdata("evidence_bundle.json"), json::Members::kStrict);
  EXPECT_TRUE(b.has_value()) << b.error().text();
  return b.value_or(EvidenceBundle{});
}

EvidenceDisclosurePolicy Policy() {
  return {.cloud_model_policy = "minimal",
          .maximum_events = 2,
          .maximum_artifacts = 1,
          .allowed_artifact_kinds = std::vector<std::string>{"screenshot_region"},
          .require_redactions = true};
}

constexpr std::string_view kEvidenceHash =
    "sha256:1111111111111111111111111111111111111111111111111111111111111111";

TEST(PrepareCompilerRequest, DisclosesSummariesWithoutArguments) {
  auto req = PrepareCompilerRequest(Bundle(), kEvidenceHash, "consent-9", Policy());
  ASSERT_TRUE(req.has_value()) << req.error().text();
  EXPECT_EQ(
      *json::Encode(*req),
      R"({"schema":"tessiva.software_robot_compiler_request.v1","application_id":"lunari_software_robot",)"
      R"("workflow_run_id":"run-7","managed_app_ref":"managed-app://web/erp.example.test",)"
      R"("evidence_bundle_id":"rec-20261215-0001","evidence_content_hash":"sha256:)" +
          std::string(64, '1') +
          R"(","disclosure_consent_id":"consent-9","events":[{"sequence":1,"type":"click",)"
          R"("target_hint":{"role":"button","text":"New"},"observed_before":["sha256:aa"],)"
          R"("observed_after":["sha256:bb"]},{"sequence":2,"type":"fill","target_hint":{"label":"Amount"},)"
          R"("observed_before":["sha256:bb"]}],"artifacts":[{"artifact_ref":)"
          R"("local://software-robot-recordings/rec-20261215-0001/shot-1.png","kind":"screenshot_region",)"
          R"("purpose":"after_action","content_hash":"sha256:cc"}]})");
  const std::string bytes = *json::Encode(*req);
  EXPECT_EQ(bytes.find("secret"), std::string::npos);
  EXPECT_EQ(bytes.find("arguments"), std::string::npos);
}

struct RequestCase {
  const char* name;
  std::function<void(EvidenceBundle&, EvidenceDisclosurePolicy&, std::string& hash, std::string& consent)>
      mutate;
  const char* want;  // empty: accepted
};

// The checks in their order, each with a case on either side of its edge.
TEST(PrepareCompilerRequest, ChecksInOrder) {
  using B = EvidenceBundle;
  using P = EvidenceDisclosurePolicy;
  using S = std::string;
  const std::vector<RequestCase> cases = {
      {"policy capital M", [](B&, P& p, S&, S&) { p.cloud_model_policy = "Minimal"; },
       "software_robot_compiler_cloud_disclosure_denied"},
      {"policy deny before consent",
       [](B& b, P& p, S&, S& c) {
         p.cloud_model_policy = "deny";
         c.clear();
         b.schema.clear();
       },
       "software_robot_compiler_cloud_disclosure_denied"},
      {"consent blank", [](B&, P&, S&, S& c) { c = " \t"; },
       "software_robot_compiler_disclosure_consent_required"},
      {"bundle consent blank", [](B& b, P&, S&, S&) { b.consent_action_id = "\u00a0"; },
       "software_robot_compiler_disclosure_consent_required"},
      {"bundle schema", [](B& b, P&, S&, S&) { b.schema = "tessiva.software_robot_evidence_bundle.v2"; },
       "software_robot_compiler_evidence_invalid"},
      {"application", [](B& b, P&, S&, S&) { b.application_id = "other"; },
       "software_robot_compiler_evidence_invalid"},
      {"bundle id", [](B& b, P&, S&, S&) { b.bundle_id.clear(); },
       "software_robot_compiler_evidence_invalid"},
      {"workflow run", [](B& b, P&, S&, S&) { b.workflow_run_id.clear(); },
       "software_robot_compiler_evidence_invalid"},
      {"managed app", [](B& b, P&, S&, S&) { b.managed_app_ref.clear(); },
       "software_robot_compiler_evidence_invalid"},
      {"blank managed app is not trimmed", [](B& b, P&, S&, S&) { b.managed_app_ref = " "; }, ""},
      {"evidence hash", [](B&, P&, S& h, S&) { h.clear(); }, "software_robot_compiler_evidence_invalid"},
      {"maximum events 0", [](B&, P& p, S&, S&) { p.maximum_events = 0; },
       "software_robot_compiler_evidence_limit_exceeded"},
      {"one event too many", [](B&, P& p, S&, S&) { p.maximum_events = 1; },
       "software_robot_compiler_evidence_limit_exceeded"},
      {"negative artifact limit",
       [](B& b, P& p, S&, S&) {
         b.artifacts.clear();
         p.maximum_artifacts = -1;
       },
       "software_robot_compiler_evidence_limit_exceeded"},
      {"artifact limit 0 with an artifact", [](B&, P& p, S&, S&) { p.maximum_artifacts = 0; },
       "software_robot_compiler_evidence_limit_exceeded"},
      {"artifact limit 0 without artifacts",
       [](B& b, P& p, S&, S&) {
         b.artifacts.clear();
         p.maximum_artifacts = 0;
       },
       ""},
      {"redactions required", [](B& b, P&, S&, S&) { b.redactions.clear(); },
       "software_robot_compiler_redaction_evidence_required"},
      {"redactions not required",
       [](B& b, P& p, S&, S&) { b.redactions.clear(), p.require_redactions = false; }, ""},
      {"artifact kind not allowed", [](B& b, P&, S&, S&) { b.artifacts[0].kind = "full_screen"; },
       "software_robot_compiler_artifact_not_allowed:full_screen"},
      {"no kinds allowed", [](B&, P& p, S&, S&) { p.allowed_artifact_kinds.reset(); },
       "software_robot_compiler_artifact_not_allowed:screenshot_region"},
      {"allowed artifact without hash", [](B& b, P&, S&, S&) { b.artifacts[0].content_hash.clear(); },
       "software_robot_compiler_artifact_not_allowed:screenshot_region"},
      {"allowed artifact without ref", [](B& b, P&, S&, S&) { b.artifacts[0].artifact_ref.clear(); },
       "software_robot_compiler_artifact_not_allowed:screenshot_region"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    EvidenceBundle b = Bundle();
    EvidenceDisclosurePolicy p = Policy();
    std::string hash(kEvidenceHash), consent = "consent-9";
    c.mutate(b, p, hash, consent);
    testing::ExpectOutcome(PrepareCompilerRequest(b, hash, consent, p), c.want);
  }
}

CompilerProposal Proposal() {
  CompilerProposal p;
  p.schema = std::string(kCompilerProposalSchema);
  p.definition = InvoiceRobot();
  p.inferences = std::vector<InferenceDecision>{
      {.field_path = "transitions[0]", .evidence_refs = std::vector<std::string>{"r-1"}, .confidence = 1}};
  return p;
}

TEST(FinalizeCompilerProposal, SealsTheDefinition) {
  CompilerProposal p = Proposal();
  auto sealed = FinalizeCompilerProposal(p);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
  EXPECT_EQ(sealed->content_hash, *DefinitionContentHash(InvoiceRobot()));
  EXPECT_TRUE(VerifyDefinitionContentHash(*sealed).has_value());
  // A hash the proposal carried is ignored and replaced; the same proposal seals the same.
  p.definition.content_hash = "sha256:" + std::string(64, 'f');
  auto again = FinalizeCompilerProposal(p);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->content_hash, sealed->content_hash);
  EXPECT_EQ(p.definition.content_hash, "sha256:" + std::string(64, 'f'));
}

TEST(FinalizeCompilerProposal, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(CompilerProposal&)> mutate;
    const char* want;
  };
  auto inf = [](CompilerProposal& p) -> InferenceDecision& { return (*p.inferences)[0]; };
  const std::vector<Case> cases = {
      {"schema",
       [](CompilerProposal& p) {
         p.schema = "tessiva.software_robot_compiler_proposal.V1";
         p.unresolved.push_back({});
       },
       "software_robot_compiler_proposal_schema_unsupported"},
      {"unresolved",
       [](CompilerProposal& p) {
         p.unresolved.push_back({.code = "c", .field_path = "f", .message = "m"});
         p.inferences.reset();
       },
       "software_robot_compiler_unresolved_items"},
      {"no inference", [](CompilerProposal& p) { p.inferences.emplace(); },
       "software_robot_compiler_inference_required"},
      {"field path", [&](CompilerProposal& p) { inf(p).field_path.clear(); },
       "software_robot_compiler_inference_invalid"},
      {"evidence refs", [&](CompilerProposal& p) { inf(p).evidence_refs.emplace(); },
       "software_robot_compiler_inference_invalid"},
      {"confidence 0", [&](CompilerProposal& p) { inf(p).confidence = 0; },
       "software_robot_compiler_inference_invalid"},
      {"confidence above 1", [&](CompilerProposal& p) { inf(p).confidence = 1.0000001; },
       "software_robot_compiler_inference_invalid"},
      {"second inference",
       [&](CompilerProposal& p) { p.inferences->push_back({.field_path = "x", .confidence = 0.5}); },
       "software_robot_compiler_inference_invalid"},
      {"definition invalid", [](CompilerProposal& p) { p.definition.version = 0; },
       "software_robot_compiler_definition_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompilerProposal p = Proposal();
    c.mutate(p);
    testing::ExpectOutcome(FinalizeCompilerProposal(p), c.want);
  }
}

TEST(VerifyDefinitionContentHash, ComparesByteForByte) {
  Definition sealed = *FinalizeCompilerProposal(Proposal());
  struct Case {
    const char* name;
    std::function<void(Definition&)> mutate;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"sealed", [](Definition&) {}, ""},
      {"no hash", [](Definition& d) { d.content_hash.clear(); },
       "software_robot_definition_content_hash_required"},
      {"upper-case hex",
       [](Definition& d) {
         for (size_t i = 7; i < d.content_hash.size(); ++i)
           d.content_hash[i] = static_cast<char>(toupper(d.content_hash[i]));
       },
       "software_robot_definition_content_hash_mismatch"},
      {"edited after sealing", [](Definition& d) { d.metadata.Set("name", "edited"); },
       "software_robot_definition_content_hash_mismatch"},
      {"invalid but sealed is not validated here",
       [](Definition& d) {
         d.version = 0;
         d.content_hash = *DefinitionContentHash(d);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Definition d = sealed;
    c.mutate(d);
    testing::ExpectOutcome(VerifyDefinitionContentHash(d), c.want);
  }
}

TEST(ValidateDefinitionSyncEnvelope, ProvenanceThenSeal) {
  DefinitionSyncEnvelope base;
  base.schema = std::string(kSyncEnvelopeSchema);
  base.enterprise_code = "ent-acme";
  base.owner_user_id = "u-42";
  base.application_id = std::string(kApplicationID);
  base.application_version = "local";
  base.workflow_id = std::string(kWorkflowID);
  base.workflow_version = 1;
  base.workflow_content_hash = "sha256:w";
  base.provider_policy_hash = "x";
  base.definition = *FinalizeCompilerProposal(Proposal());
  base.published_at = base::Timestamp::FromUnix(1765789200);
  base.authorized_at = base::Timestamp::FromUnix(1765789260);
  using E = DefinitionSyncEnvelope;
  struct Case {
    const char* name;
    std::function<void(E&)> mutate;
    const char* want;
  };
  const char* kInvalid = "software_robot_sync_envelope_invalid";
  const std::vector<Case> cases = {
      {"valid", [](E&) {}, ""},
      {"schema", [](E& e) { e.schema = "tessiva.software_robot_definition_sync_envelope.v0"; }, kInvalid},
      {"enterprise", [](E& e) { e.enterprise_code.clear(); }, kInvalid},
      {"owner", [](E& e) { e.owner_user_id.clear(); }, kInvalid},
      {"application", [](E& e) { e.application_id = "lunari_software_robot "; }, kInvalid},
      {"application version", [](E& e) { e.application_version.clear(); }, kInvalid},
      {"blank texts are not trimmed", [](E& e) { e.application_version = " "; }, ""},
      {"workflow", [](E& e) { e.workflow_id = "LUNARI_ROBOT_RUN"; }, kInvalid},
      {"workflow version 0 before the seal",
       [](E& e) {
         e.workflow_version = 0;
         e.definition.content_hash.clear();
       },
       kInvalid},
      {"workflow hash", [](E& e) { e.workflow_content_hash.clear(); }, kInvalid},
      {"policy hash", [](E& e) { e.provider_policy_hash.clear(); }, kInvalid},
      {"published", [](E& e) { e.published_at = {}; }, kInvalid},
      {"authorised at zero in another offset", [](E& e) { e.authorized_at = base::Timestamp().In(3600); },
       kInvalid},
      {"definition edited", [](E& e) { (*e.definition.states)[0].name = "Liste"; },
       "software_robot_definition_content_hash_mismatch"},
      {"definition unsealed", [](E& e) { e.definition.content_hash.clear(); },
       "software_robot_definition_content_hash_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    E e = base;
    c.mutate(e);
    testing::ExpectOutcome(ValidateDefinitionSyncEnvelope(e), c.want);
  }
}

}  // namespace
}  // namespace software_robot
