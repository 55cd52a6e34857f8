// The verification status of installed definitions: contract save, the acceptance suite,
// the mark after a real run, the manual status and deletion. Every change is made on a
// private copy, sealed and installed again; a failed step leaves the stored one as it was.
#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/json/record.h"
#include "base/text.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;
namespace lc = apps::marrowfin::domain::localcapability;
using software_robot::Definition;
using software_robot::DefinitionSyncEnvelope;

namespace {

constexpr std::string_view kContractSchema = "lunari.capability_contract.v1";

struct identity {
  std::string enterprise, user;
};

identity currentIdentity(const Service& svc) {
  const Config c = svc.currentConfig();
  return {base::TrimSpace(c.EnterpriseCode), base::TrimSpace(c.UserID)};
}

std::string secondsUTC(const Service& svc) { return svc.now().UTC().FormatRFC3339().value_or(""); }

json::Value contractValue(const lc::CapabilityContract& contract) {
  auto v = json::ToValue(contract);
  return v ? std::move(*v) : json::Value(json::Object{});
}

// Seals the definition, points both envelope hashes at the new content hash and installs.
base::Status reinstall(Service& svc, DefinitionSyncEnvelope& envelope) {
  auto sealed = finalizeCanonicalDefinition(envelope.definition);
  if (!sealed) return base::Fail(sealed.error());
  envelope.definition = std::move(*sealed);
  envelope.workflow_content_hash = envelope.definition.content_hash;
  envelope.provider_policy_hash = envelope.definition.content_hash;
  auto receipt = svc.definitions()->Install(envelope, svc.now().UTC());
  if (!receipt) return base::Fail(receipt.error());
  return base::Ok();
}

// Whether the stored definition is still the one with this content hash.
bool storedStillHas(Service& svc, const DefinitionSyncEnvelope& envelope) {
  const identity id = currentIdentity(svc);
  auto stored = svc.definitions()->Get(id.enterprise, id.user, envelope.definition.robot_id,
                                       envelope.definition.version);
  return stored && stored->definition.content_hash == envelope.definition.content_hash;
}

}  // namespace

base::Result<std::pair<softwareRobotShellCatalogItem, DefinitionSyncEnvelope>> saveCapabilityContract(
    Service& svc, std::string_view robot_id, int64_t version, lc::CapabilityContract contract,
    std::string_view description) {
  auto* store = svc.definitions();
  if (!store) return base::Fail(kErrStoreUnavailable);
  if (auto st = lc::ValidateContractForAcceptance(contract); !st) return base::Fail(st.error());
  const identity id = currentIdentity(svc);
  auto envelope = store->Get(id.enterprise, id.user, base::TrimSpace(robot_id), version < 1 ? 1 : version);
  if (!envelope) return base::Fail(envelope.error());
  contract.schema = std::string(kContractSchema);
  contract.verification_status = "candidate";
  if (contract.verification_rule.required_server_id_columns.empty()) {
    contract.verification_rule.required_server_id_columns = contract.key_columns;
  }
  auto steps = compileStepsFromCapabilityContract(envelope->definition, contract);
  if (steps.empty()) return base::Fail(kErrContractPipelineCompilationEmpty);
  auto rebuilt = applyEditedStepPipeline(steps, envelope->definition);
  if (!rebuilt) return base::Fail(rebuilt.error());
  Definition def = std::move(*rebuilt);
  if (const std::string d = base::TrimSpace(description); !d.empty()) def.metadata.Set("description", d);
  def.metadata.Set("contract_compiler_rev", std::string(kContractCompilerRev));
  def.metadata.Set("capability_contract", contractValue(contract));
  def.metadata.Set("verification_status", "candidate");
  json::Array params;
  for (auto& p : buildParamMapsFromContract(contract)) params.push_back(std::move(p));
  def.metadata.Set("parameter_definitions", std::move(params));
  def.metadata.Set("user_customized", true);
  envelope->definition = std::move(def);
  if (auto st = reinstall(svc, *envelope); !st) return base::Fail(st.error());
  return std::pair{catalogItemFromEnvelope(*envelope), std::move(*envelope)};
}

CapabilityAcceptanceOutcome runCapabilityAcceptance(Service& svc, const base::Context& ctx,
                                                    const lc::CapabilityAcceptanceRequest& request,
                                                    std::string_view description) {
  CapabilityAcceptanceOutcome out;
  auto* store = svc.definitions();
  auto* runtime = svc.runtime();
  if (!store || !runtime) {
    out.status = base::Fail(kErrRuntimeOrStoreUnavailable);
    return out;
  }
  const int64_t version = request.robot_version < 1 ? 1 : request.robot_version;
  DefinitionSyncEnvelope envelope;
  if (request.capability_contract && !request.capability_contract->contract_kind.empty()) {
    auto saved =
        saveCapabilityContract(svc, request.robot_id, version, *request.capability_contract, description);
    if (!saved) {
      out.status = base::Fail(saved.error());
      return out;
    }
    envelope = std::move(saved->second);
  } else {
    const identity id = currentIdentity(svc);
    auto fetched = store->Get(id.enterprise, id.user, base::TrimSpace(request.robot_id), version);
    if (!fetched) {
      out.status = base::Fail(fetched.error());
      return out;
    }
    envelope = std::move(*fetched);
  }
  const identity id = currentIdentity(svc);
  out.report = lc::ExecuteCapabilityAcceptanceSuite(ctx, *runtime, runtime->runtimeDir(), id.enterprise,
                                                    id.user, envelope, request);
  Definition& def = envelope.definition;
  lc::CapabilityContract contract = lc::ExtractCapabilityContract(def);
  contract.last_acceptance_report_ref = out.report.acceptance_receipt_ref;
  def.metadata.Set("last_acceptance_report_ref", out.report.acceptance_receipt_ref);
  if (auto report = json::ToValue(out.report)) def.metadata.Set("last_acceptance_report", std::move(*report));
  if (out.report.gate_status == "passed") {
    const std::string receipt = base::TrimSpace(out.report.primary_receipt_ref).empty()
                                    ? base::TrimSpace(out.report.acceptance_receipt_ref)
                                    : base::TrimSpace(out.report.primary_receipt_ref);
    contract.verification_status = "verified";
    def.metadata.Set("verification_status", "verified");
    contract.last_verified_receipt_ref = receipt;
    def.metadata.Set("last_verified_receipt_ref", receipt);
    contract.last_verified_at = out.report.verified_at;
    def.metadata.Set("last_verified_at", out.report.verified_at);
  } else {
    contract.verification_status = "candidate";
    def.metadata.Set("verification_status", "candidate");
  }
  def.metadata.Set("capability_contract", contractValue(contract));
  // A local change like any other: the store replaces only customised definitions.
  def.metadata.Set("user_customized", true);
  // The suite can run for minutes: a save made meanwhile is kept, not overwritten.
  if (storedStillHas(svc, envelope)) {
    DefinitionSyncEnvelope updated = envelope;
    if (auto sealed = finalizeCanonicalDefinition(updated.definition)) {
      updated.definition = std::move(*sealed);
      updated.workflow_content_hash = updated.definition.content_hash;
      updated.provider_policy_hash = updated.definition.content_hash;
      (void)store->Install(updated, svc.now().UTC());
      envelope = std::move(updated);
    }
  }
  out.item = catalogItemFromEnvelope(envelope);
  return out;
}

void markDefinitionVerified(Service& svc, std::string_view receipt_ref,
                            const DefinitionSyncEnvelope& envelope) {
  if (!svc.definitions()) return;
  const std::string receipt = base::TrimSpace(receipt_ref);
  if (receipt.empty()) return;
  // A run takes time: a definition saved meanwhile keeps what was saved.
  if (!storedStillHas(svc, envelope)) return;
  DefinitionSyncEnvelope updated = envelope;
  Definition& def = updated.definition;
  const std::string at = secondsUTC(svc);
  def.metadata.Set("verification_status", "verified");
  def.metadata.Set("last_verified_receipt_ref", receipt);
  def.metadata.Set("last_verified_at", at);
  lc::CapabilityContract contract = lc::ExtractCapabilityContract(def);
  contract.verification_status = "verified";
  contract.last_verified_receipt_ref = receipt;
  contract.last_verified_at = at;
  def.metadata.Set("capability_contract", contractValue(contract));
  def.metadata.Set("user_customized", true);
  (void)reinstall(svc, updated);
}

base::Result<softwareRobotShellCatalogItem> setCapabilityVerificationStatus(Service& svc,
                                                                            std::string_view robot_id,
                                                                            int64_t version,
                                                                            std::string_view status) {
  auto* store = svc.definitions();
  if (!store) return base::Fail(kErrStoreUnavailable);
  const identity id = currentIdentity(svc);
  const std::string robot = base::TrimSpace(robot_id);
  auto envelope = store->Get(id.enterprise, id.user, robot, version <= 0 ? 1 : version);
  if (!envelope) return base::Fail(envelope.error());
  const bool verified = base::EqualFold(base::TrimSpace(status), "verified");
  Definition& def = envelope->definition;
  const std::string next = verified ? "verified" : "candidate";
  def.metadata.Set("verification_status", next);
  lc::CapabilityContract contract = lc::ExtractCapabilityContract(def);
  contract.verification_status = next;
  if (verified) {
    if (base::TrimSpace(contract.last_verified_receipt_ref).empty()) {
      contract.last_verified_receipt_ref = std::string(kManualVerifiedReceiptPrefix) + robot;
    }
    contract.last_verified_at = secondsUTC(svc);
    def.metadata.Set("last_verified_receipt_ref", contract.last_verified_receipt_ref);
    def.metadata.Set("last_verified_at", contract.last_verified_at);
  }
  def.metadata.Set("capability_contract", contractValue(contract));
  def.metadata.Set("user_customized", true);
  if (auto st = reinstall(svc, *envelope); !st) return base::Fail(st.error());
  return catalogItemFromEnvelope(*envelope);
}

base::Status deleteCapabilityDefinition(Service& svc, std::string_view robot_id, int64_t version) {
  auto* store = svc.definitions();
  if (!store) return base::Fail(kErrStoreUnavailable);
  const identity id = currentIdentity(svc);
  return store->Delete(id.enterprise, id.user, base::TrimSpace(robot_id), version);
}

}  // namespace apps::marrowfin::adapter::coreapplication
