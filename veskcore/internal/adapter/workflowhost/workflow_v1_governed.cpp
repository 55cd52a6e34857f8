#include "veskcore/internal/adapter/workflowhost/workflow_v1_governed.h"

#include <optional>
#include <string>

#include "base/json/text_form.h"
#include "base/text.h"
#include "workflow/video/video_governance_execution_receipt.h"
#include "workflow/video/video_governance_runtime_binding.h"
#include "workflow/video/video_source_mode_catalog.h"
#include "workflow/video/video_source_mode_selection.h"
#include "workflow/video/video_source_observation_pack.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace rt = workflow::runtimev1;
namespace wf = workflow;

namespace {

constexpr std::string_view kCapSourceModeCompile = "video.source.mode.compile";
constexpr std::string_view kCapImageToVideoDecide = "video.direction.image_to_video.decide";
constexpr std::string_view kCapVideoToVideoDecide = "video.direction.video_to_video.asset_extraction.decide";
constexpr std::string_view kCapFocusCompile = "video.production.focus.compile";
constexpr std::string_view kCapEvidenceCompile = "video.source.evidence.compile";

constexpr std::string_view kDecisionHarness = "harness_recommendation";
constexpr std::string_view kDecisionUserOverride = "user_override";

// Source mode.
constexpr std::string_view kErrSourceModeRequestInvalid = "core_video_source_mode_request_invalid";
constexpr std::string_view kErrSourceModeInputReceiptsInvalid =
    "core_video_source_mode_input_receipts_invalid";
constexpr std::string_view kErrSourceModeResultInvalid = "core_video_source_mode_result_invalid";
constexpr std::string_view kErrSourceModeExecutionReceiptInvalid =
    "core_video_source_mode_execution_receipt_invalid";
constexpr std::string_view kErrDirectorSourceModeInvalid = "core_video_director_source_mode_invalid";
constexpr std::string_view kErrSourceModeCatalogPinMismatch = "core_video_source_mode_catalog_pin_mismatch";
constexpr std::string_view kErrSourceModeContractInvalid = "core_video_source_mode_contract_invalid";
constexpr std::string_view kErrSourceModePreferenceRequired = "core_video_source_mode_preference_required";
constexpr std::string_view kErrSourceModeDecisionSourceInvalid =
    "core_video_source_mode_decision_source_invalid";
constexpr std::string_view kErrSourceModeUserPreferenceOverridden =
    "core_video_source_mode_user_preference_overridden";
// Production focus.
constexpr std::string_view kErrFocusRequestInvalid = "core_video_production_focus_request_invalid";
constexpr std::string_view kErrFocusInputReceiptsInvalid =
    "core_video_production_focus_input_receipts_invalid";
constexpr std::string_view kErrFocusResultInvalid = "core_video_production_focus_result_invalid";
constexpr std::string_view kErrFocusContractInvalid = "core_video_production_focus_contract_invalid";
constexpr std::string_view kErrFocusExecutionReceiptInvalid =
    "core_video_production_focus_execution_receipt_invalid";
constexpr std::string_view kErrFocusObservationInvalid = "core_video_production_focus_observation_invalid";
constexpr std::string_view kErrFocusObservationMismatch = "core_video_production_focus_observation_mismatch";
constexpr std::string_view kErrFocusPreferenceRequired = "core_video_production_focus_preference_required";
constexpr std::string_view kErrFocusDecisionSourceInvalid =
    "core_video_production_focus_decision_source_invalid";
constexpr std::string_view kErrFocusUserPreferenceOverridden =
    "core_video_production_focus_user_preference_overridden";
constexpr std::string_view kErrFocusProposalInvalid = "core_video_production_focus_proposal_invalid";
constexpr std::string_view kErrFocusSchemaHeadInvalid = "core_video_production_focus_proposal_schema_invalid";
// Source evidence.
constexpr std::string_view kErrSourceRequestInvalid = "core_video_source_request_invalid";
constexpr std::string_view kErrEvidencePackInvalid = "core_video_source_evidence_pack_invalid";
constexpr std::string_view kErrDirectorEvidencePackInvalid = "core_video_director_evidence_pack_invalid";
constexpr std::string_view kErrEvidenceNotDirectorReady = "core_video_source_evidence_not_director_ready";
constexpr std::string_view kErrEvidenceReceiptsInvalid = "core_video_source_evidence_receipts_invalid";
constexpr std::string_view kErrEvidenceCompileReceiptInvalid =
    "core_video_source_evidence_compile_receipt_invalid";

bool GovernedReceiptSchema(std::string_view schema) {
  return schema == wf::kVideoGovernanceExecutionReceiptV3 ||
         schema == wf::kVideoGovernanceExecutionReceiptV4 || schema == wf::kVideoGovernanceExecutionReceiptV2;
}

bool IsDirectionCapability(std::string_view code) {
  return code == kCapImageToVideoDecide || code == kCapVideoToVideoDecide;
}

const json::Value* Member(const json::Object* o, std::string_view key) { return o ? o->Find(key) : nullptr; }

bool HoldsNonNull(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  return v != nullptr && !v->IsNull();
}

// The capability pin of a governed request: none when the request carries no binding or
// the binding pins no such capability; an error when the binding does not validate.
struct GovernedPin {
  wf::VideoGovernanceRuntimeBinding binding;
  wf::VideoGovernanceCapabilityPin pin;
};
base::Result<std::optional<GovernedPin>> PinOf(const rt::NodeExecutionRequest& rq, std::string_view code) {
  if (!rq.video_governance_binding) return std::optional<GovernedPin>();
  const json::Value value(*rq.video_governance_binding);
  auto binding = decodeCoreWorkflowContract<wf::VideoGovernanceRuntimeBinding>(&value);
  if (!binding) return std::unexpected(binding.error());
  auto pin = wf::VideoGovernanceCapabilityPinFromRuntimeBinding(code, *binding);
  if (!pin) return std::unexpected(pin.error());
  if (!*pin) return std::optional<GovernedPin>();
  return std::optional<GovernedPin>(GovernedPin{std::move(*binding), std::move(**pin)});
}

// --- source mode ---

base::Status SourceModeTail(const wf::VideoProductionRequest& request,
                            const wf::VideoSourceModeCatalog& catalog,
                            const wf::VideoSourceModeSelection& selection,
                            const wf::VideoSourceExtractionPlan& plan) {
  auto published = wf::PublishedVideoSourceModeCatalogV1();
  if (!published || catalog.catalog_id != published->catalog_id || catalog.version != published->version ||
      catalog.content_hash != published->content_hash) {
    return base::Fail(kErrSourceModeCatalogPinMismatch);
  }
  if (!wf::ValidateVideoSourceModeSelection(selection, request, catalog) ||
      !wf::ValidateVideoSourceExtractionPlan(plan, selection, request, catalog)) {
    return base::Fail(kErrSourceModeContractInvalid);
  }
  if (!request.source_mode_preference) return base::Fail(kErrSourceModePreferenceRequired);
  const wf::VideoSourceModePreference& pref = *request.source_mode_preference;
  if (pref.mode_code == "auto") {
    if (selection.decision_source != kDecisionHarness) return base::Fail(kErrSourceModeDecisionSourceInvalid);
    return base::Ok();
  }
  const auto& chosen = wf::Items(selection.assignments);
  const auto& wanted = wf::Items(pref.assignments);
  bool honoured = selection.mode_code == pref.mode_code && selection.source_family == pref.source_family &&
                  selection.decision_source == kDecisionUserOverride && chosen.size() == wanted.size();
  for (size_t i = 0; honoured && i < chosen.size(); ++i) {
    const wf::VideoSourceRoleAssignment* match = nullptr;
    for (const auto& w : wanted) {
      if (w.artifact_ref == chosen[i].artifact_ref) {
        match = &w;
        break;
      }
    }
    honoured = match != nullptr && match->artifact_ref == chosen[i].artifact_ref &&
               match->source_content_hash == chosen[i].source_content_hash &&
               match->media_type == chosen[i].media_type && match->role_mode == chosen[i].role_mode &&
               match->subject_group_id == chosen[i].subject_group_id;
  }
  if (!honoured) return base::Fail(kErrSourceModeUserPreferenceOverridden);
  return base::Ok();
}

// The compile node's result (after the call).
base::Status SourceModeCompile(const json::Object& output, const rt::NodeExecutionRequest& rq) {
  const json::Object& in = rq.input;
  auto request = decodeCoreWorkflowContract<wf::VideoProductionRequest>(in.Find("request"));
  if (!request) return base::Fail(kErrSourceModeRequestInvalid);
  if (!validCoreCapabilityReceipt(in.Find("source_mode_context_receipt"),
                                  "video.source.mode.catalog.resolve") ||
      !validCoreCapabilityReceipt(in.Find("proposal_execution_receipt"), "video.source.mode.propose")) {
    return base::Fail(kErrSourceModeInputReceiptsInvalid);
  }
  auto catalog = decodeCoreWorkflowContract<wf::VideoSourceModeCatalog>(in.Find("mode_catalog"));
  auto selection = decodeCoreWorkflowContract<wf::VideoSourceModeSelection>(output.Find("mode_selection"));
  auto plan = decodeCoreWorkflowContract<wf::VideoSourceExtractionPlan>(output.Find("extraction_plan"));
  if (!catalog || !selection || !plan) return base::Fail(kErrSourceModeResultInvalid);
  if (!validCoreCapabilityReceipt(output.Find("_execution_receipt"), kCapSourceModeCompile)) {
    return base::Fail(kErrSourceModeExecutionReceiptInvalid);
  }
  return SourceModeTail(*request, *catalog, *selection, *plan);
}

// A director decision reads the source mode contracts from its input.
base::Status DirectorSourceMode(const rt::NodeExecutionRequest& rq) {
  const json::Object& in = rq.input;
  auto request = decodeCoreWorkflowContract<wf::VideoProductionRequest>(in.Find("request"));
  if (!request) return base::Fail(kErrSourceModeRequestInvalid);
  auto catalog = decodeCoreWorkflowContract<wf::VideoSourceModeCatalog>(in.Find("source_mode_catalog"));
  auto selection = decodeCoreWorkflowContract<wf::VideoSourceModeSelection>(in.Find("source_mode_selection"));
  auto plan = decodeCoreWorkflowContract<wf::VideoSourceExtractionPlan>(in.Find("source_extraction_plan"));
  if (!catalog || !selection || !plan) return base::Fail(kErrDirectorSourceModeInvalid);
  return SourceModeTail(*request, *catalog, *selection, *plan);
}

// --- production focus ---

base::Status FocusTail(const wf::VideoProductionRequest& request,
                       const wf::VideoProductionFocusContract& contract) {
  if (!request.production_focus_preference) return base::Fail(kErrFocusPreferenceRequired);
  const wf::VideoProductionFocusPreference& pref = *request.production_focus_preference;
  if (pref.focus_type == "auto") {
    if (contract.decision_source != kDecisionHarness) return base::Fail(kErrFocusDecisionSourceInvalid);
    return base::Ok();
  }
  if (contract.focus_type != pref.focus_type || contract.decision_source != kDecisionUserOverride) {
    return base::Fail(kErrFocusUserPreferenceOverridden);
  }
  return base::Ok();
}

base::Status FocusCompile(const json::Object& output, const rt::NodeExecutionRequest& rq) {
  const json::Object& in = rq.input;
  auto request = decodeCoreWorkflowContract<wf::VideoProductionRequest>(in.Find("request"));
  if (!request) return base::Fail(kErrFocusRequestInvalid);
  if (!validCoreCapabilityReceipt(in.Find("focus_context_receipt"), "video.production.focus.resolve") ||
      !validCoreCapabilityReceipt(in.Find("proposal_execution_receipt"), "video.production.focus.propose")) {
    return base::Fail(kErrFocusInputReceiptsInvalid);
  }
  auto catalog = decodeCoreWorkflowContract<wf::VideoProductionFocusCatalog>(in.Find("focus_catalog"));
  auto set = decodeCoreWorkflowContract<wf::VideoProductionFocusCandidateSet>(in.Find("candidate_set"));
  auto selection = decodeCoreWorkflowContract<wf::VideoSourceModeSelection>(in.Find("source_mode_selection"));
  auto contract =
      decodeCoreWorkflowContract<wf::VideoProductionFocusContract>(output.Find("production_focus_contract"));
  if (!catalog || !set || !selection || !contract) return base::Fail(kErrFocusResultInvalid);
  auto proposal = compileCoreVideoProductionFocusProposal(in.Find("proposal"), *request, *catalog, *set);
  if (!proposal) return base::Fail(kErrFocusResultInvalid);
  auto published = wf::PublishedVideoProductionFocusCatalogV1();
  if (!published || catalog->catalog_id != published->catalog_id || catalog->version != published->version ||
      catalog->content_hash != published->content_hash ||
      !wf::ValidateVideoProductionFocusCandidateSet(*set, *request, *selection) ||
      !wf::ValidateVideoProductionFocusProposal(*proposal, *request, *catalog, *set)) {
    return base::Fail(kErrFocusContractInvalid);
  }
  if (!wf::ValidateVideoProductionFocusContract(*contract, *request, *set)) {
    return base::Fail(kErrFocusContractInvalid);
  }
  if (!validCoreCapabilityReceipt(output.Find("_execution_receipt"), kCapFocusCompile)) {
    return base::Fail(kErrFocusExecutionReceiptInvalid);
  }
  return FocusTail(*request, *contract);
}

// The sealed focus contract a node's input carries; the evidence compile node checks the
// pack it produced against it, other nodes the pack of their input when they carry one.
base::Status FocusInput(const json::Object* output, std::string_view code,
                        const rt::NodeExecutionRequest& rq) {
  const json::Object& in = rq.input;
  auto request = decodeCoreWorkflowContract<wf::VideoProductionRequest>(in.Find("request"));
  if (!request) return base::Fail(kErrFocusRequestInvalid);
  auto contract =
      decodeCoreWorkflowContract<wf::VideoProductionFocusContract>(in.Find("production_focus_contract"));
  if (!contract || !wf::ValidateSealedVideoProductionFocusContractForRequest(*contract, *request)) {
    return base::Fail(kErrFocusContractInvalid);
  }
  const json::Value* pack_value = nullptr;
  bool check_pack = false;
  if (code == kCapEvidenceCompile) {
    pack_value = Member(output, "observation_pack");
    check_pack = true;
  } else if (HoldsNonNull(in, "observation_pack")) {
    pack_value = in.Find("observation_pack");
    check_pack = true;
  }
  if (check_pack) {
    auto pack = decodeCoreWorkflowContract<wf::VideoSourceObservationPack>(pack_value);
    if (!pack) return base::Fail(kErrFocusObservationInvalid);
    if (pack->production_focus_contract_id != contract->contract_id ||
        pack->production_focus_content_hash != contract->content_hash) {
      return base::Fail(kErrFocusObservationMismatch);
    }
  }
  return FocusTail(*request, *contract);
}

// --- source evidence ---

// Exactly "semantic", "geometry" and "features", each a non-empty object.
bool ThreePartEvidenceReceipts(const json::Value* v) {
  const json::Object* o = v ? v->IfObject() : nullptr;
  if (o == nullptr || o->size() != 3) return false;
  for (std::string_view key : {"semantic", "geometry", "features"}) {
    const json::Object* part = o->FindObject(key);
    if (part == nullptr || part->empty()) return false;
  }
  return true;
}

base::Status EvidenceCompile(const json::Object* output, const rt::NodeExecutionRequest& rq) {
  auto request = decodeCoreWorkflowContract<wf::VideoProductionRequest>(rq.input.Find("request"));
  if (!request) return base::Fail(kErrSourceRequestInvalid);
  if (output == nullptr) return base::Ok();  // before the call: the request alone
  auto pack = decodeCoreWorkflowContract<wf::VideoSourceObservationPack>(output->Find("observation_pack"));
  if (!pack) return base::Fail(kErrEvidencePackInvalid);
  if (!wf::RequireDirectorReadyVideoSourceObservationPack(*pack, *request)) {
    return base::Fail(kErrEvidenceNotDirectorReady);
  }
  if (!ThreePartEvidenceReceipts(output->Find("evidence_receipts")))
    return base::Fail(kErrEvidenceReceiptsInvalid);
  if (!validCoreVideoEvidenceCompileReceipt(output->Find("_execution_receipt"))) {
    return base::Fail(kErrEvidenceCompileReceiptInvalid);
  }
  return base::Ok();
}

base::Status DirectorEvidence(const rt::NodeExecutionRequest& rq) {
  const json::Object& in = rq.input;
  auto request = decodeCoreWorkflowContract<wf::VideoProductionRequest>(in.Find("request"));
  if (!request) return base::Fail(kErrSourceRequestInvalid);
  auto pack = decodeCoreWorkflowContract<wf::VideoSourceObservationPack>(in.Find("observation_pack"));
  if (!pack) return base::Fail(kErrDirectorEvidencePackInvalid);
  if (!wf::RequireDirectorReadyVideoSourceObservationPack(*pack, *request)) {
    return base::Fail(kErrEvidenceNotDirectorReady);
  }
  if (!ThreePartEvidenceReceipts(in.Find("source_evidence_receipts")))
    return base::Fail(kErrEvidenceReceiptsInvalid);
  if (!validCoreVideoEvidenceCompileReceipt(in.Find("source_evidence_compile_receipt"))) {
    return base::Fail(kErrEvidenceCompileReceiptInvalid);
  }
  return base::Ok();
}

// The "schema" of a record value; other keys play no part.
struct SchemaHead {
  std::string schema;
  static constexpr auto JsonFields() {
    using R = SchemaHead;
    return json::Fields(json::Field("schema", &R::schema)).CaseInsensitive();
  }
};

}  // namespace

std::string coreNodeCapabilityCode(const rt::NodeExecutionRequest& rq) {
  const std::string* ref = rq.node.config.FindString("capability_ref");
  return ref ? base::TrimSpace(*ref) : std::string();
}

base::Status validateCoreGovernedCapabilityResultEnvelope(std::string_view expected_status,
                                                          const rt::NodeExecutionRequest& rq,
                                                          const rt::NodeExecutionResult& result) {
  if (!rq.video_governance_binding) return base::Ok();
  auto pin = PinOf(rq, coreNodeCapabilityCode(rq));
  if (!pin) return base::Fail(kErrGovernedResultBindingInvalid);
  if (!*pin) return base::Ok();
  if (rq.governed_task_schema != rt::kGovernedTaskSchema ||
      result.governed_result_schema != kGovernedResultSchema || result.governed_status != expected_status ||
      result.invocation_id != rq.invocation_id) {
    return base::Fail(kErrGovernedResultIdentityMismatch);
  }
  if (expected_status == kGovernedStatusWaitingExternal) {
    if (base::IsBlank(result.harness_task_id) || result.governance_receipt) {
      return base::Fail(kErrGovernedResultWaitingInvalid);
    }
    return base::Ok();
  }
  if (expected_status == kGovernedStatusCompleted) {
    std::string schema;
    if (result.governance_receipt) {
      const json::Value value(*result.governance_receipt);
      SchemaHead head;
      if (json::FromValue(value, head)) schema = std::move(head.schema);
    }
    if (!result.governance_receipt || !GovernedReceiptSchema(schema)) {
      return base::Fail(kErrGovernedResultReceiptMismatch);
    }
  }
  return base::Ok();
}

base::Status validateCoreVideoGovernanceReceipt(const rt::NodeExecutionRequest& rq,
                                                const rt::NodeExecutionResult& result) {
  if (!rq.video_governance_binding) return base::Ok();
  const std::string code = coreNodeCapabilityCode(rq);
  auto pin = PinOf(rq, code);
  if (!pin) return base::Fail(kErrVideoGovernanceBindingInvalid, pin.error());
  if (!*pin) return base::Ok();
  if (!result.governance_receipt) return base::Fail(kErrVideoGovernanceReceiptRequired);
  const json::Value value(*result.governance_receipt);
  auto receipt = decodeCoreWorkflowContract<wf::VideoGovernanceExecutionReceipt>(&value);
  if (!receipt) return base::Fail(kErrVideoGovernanceReceiptInvalid, receipt.error());
  if (auto st = wf::ValidateVideoGovernanceExecutionReceipt(*receipt); !st) {
    return base::Fail(kErrVideoGovernanceReceiptInvalid, st.error());
  }
  if (!base::IsBlank(rq.invocation_id)) {
    if (!GovernedReceiptSchema(receipt->schema) || receipt->invocation_id != rq.invocation_id ||
        receipt->workflow_version != rq.workflow_version) {
      return base::Fail(kErrGovernedInvocationReceiptMismatch);
    }
  }
  const GovernedPin& governed = **pin;
  if (receipt->enterprise_code != rq.identity.enterprise_code || receipt->actor_id != rq.identity.user_id ||
      receipt->attempt != rq.attempt || receipt->application_id != rq.application_id ||
      receipt->workflow_instance_id != rq.instance_id || receipt->workflow_id != rq.workflow_id ||
      receipt->workflow_node_id != rq.node.id || receipt->capability_code != code ||
      receipt->authority_scope != governed.binding.authority_scope ||
      receipt->capability_binding.binding_id != governed.pin.binding_id ||
      receipt->capability_binding.version != governed.pin.binding_version) {
    return base::Fail(kErrVideoGovernanceReceiptScopeMismatch);
  }
  for (const auto& invocation : wf::Items(receipt->model_invocations)) {
    if (invocation.status != "succeeded") return base::Fail(kErrVideoGovernanceReceiptInvocationFailed);
  }
  return base::Ok();
}

base::Status validateCoreVideoSourceModeBoundary(const json::Object* output, std::string_view capability_code,
                                                 const rt::NodeExecutionRequest& rq) {
  if (capability_code == kCapSourceModeCompile) {
    return output ? SourceModeCompile(*output, rq) : base::Ok();
  }
  if (IsDirectionCapability(capability_code)) return DirectorSourceMode(rq);
  return base::Ok();
}

base::Status validateCoreVideoProductionFocusBoundary(const json::Object* output,
                                                      std::string_view capability_code,
                                                      const rt::NodeExecutionRequest& rq) {
  if (capability_code == kCapFocusCompile) return output ? FocusCompile(*output, rq) : base::Ok();
  if (!HoldsNonNull(rq.input, "production_focus_contract")) return base::Ok();
  // The evidence compile produces the pack its contract is checked against.
  if (capability_code == kCapEvidenceCompile && output == nullptr) return base::Ok();
  return FocusInput(output, capability_code, rq);
}

base::Status validateCoreVideoEvidenceBoundary(const json::Object* output,
                                               const rt::NodeExecutionRequest& rq) {
  const std::string code = coreNodeCapabilityCode(rq);
  if (code == kCapSourceModeCompile || IsDirectionCapability(code)) {
    if (auto st = validateCoreVideoSourceModeBoundary(output, code, rq); !st) return st;
  }
  if (code == kCapFocusCompile || HoldsNonNull(rq.input, "production_focus_contract")) {
    if (auto st = validateCoreVideoProductionFocusBoundary(output, code, rq); !st) return st;
  }
  if (code == kCapEvidenceCompile) return EvidenceCompile(output, rq);
  if (IsDirectionCapability(code)) return DirectorEvidence(rq);
  return base::Ok();
}

base::Result<wf::VideoProductionFocusProposal> compileCoreVideoProductionFocusProposal(
    const json::Value* proposal, const wf::VideoProductionRequest& request,
    const wf::VideoProductionFocusCatalog& catalog, const wf::VideoProductionFocusCandidateSet& set) {
  SchemaHead head;
  if (proposal != nullptr && !proposal->IsNull()) {
    auto bytes = json::Write(*proposal);
    if (!bytes || !json::DecodeInto(*bytes, head)) return base::Fail(kErrFocusProposalInvalid);
  }
  if (head.schema == wf::kVideoProductionFocusProposalSchema) {
    auto ready = decodeCoreWorkflowContract<wf::VideoProductionFocusProposal>(proposal);
    if (!ready) return base::Fail(kErrFocusProposalInvalid);
    return std::move(*ready);
  }
  if (head.schema == wf::kVideoProductionFocusSemanticProposalSchema) {
    auto semantic = decodeCoreWorkflowContract<wf::VideoProductionFocusSemanticProposal>(proposal);
    if (!semantic) return base::Fail(kErrFocusProposalInvalid);
    return wf::CompileVideoProductionFocusSemanticProposal(*semantic, request, catalog, set);
  }
  return base::Fail(kErrFocusSchemaHeadInvalid);
}

bool validCoreCapabilityReceipt(const json::Value* receipt, std::string_view capability_code) {
  const json::Object* o = receipt ? receipt->IfObject() : nullptr;
  if (o == nullptr) return false;
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* v = o->Find(key);
    if (v == nullptr) return std::nullopt;
    return base::TrimSpace(json::DefaultText(*v));
  };
  auto schema = text("schema");
  auto code = text("capability_code");
  if (!schema || *schema != kCapabilityExecutionReceiptSchema) return false;
  if (!code || *code != capability_code) return false;
  const json::Value* fallback = o->Find("used_fallback");
  return !(fallback && fallback->IsBool() && fallback->AsBool());
}

bool validCoreVideoEvidenceCompileReceipt(const json::Value* receipt) {
  return validCoreCapabilityReceipt(receipt, kCapEvidenceCompile);
}

}  // namespace veskcore::adapter
