// The robot catalogue: the flat catalogue item of an installed definition (names,
// application robot, business module, capability type, parameters and the step
// pipeline), the rebuild of a definition from an edited step pipeline, the compilation of
// capability contracts into step pipelines and the sweep that keeps installed definitions
// in line with their contracts, and the catalogue and definition-save routes.
//   auto item = coreapplication::catalogItemFromEnvelope(envelope);
//   auto sealed = coreapplication::applyEditedStepPipeline(steps, definition);
//   coreapplication::ensureConfiguredCapabilityContracts(*svc);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/marrowfin/domain/localcapability/acceptance.h"
#include "apps/marrowfin/domain/localcapability/contract.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "software_robot/model.h"

namespace base::http {
struct Request;
struct Response;
}  // namespace base::http

namespace apps::marrowfin::adapter::coreapplication {

class Service;

inline constexpr std::string_view kCatalogSchema = "veskcore.software_robot_shell_catalog.v1";
inline constexpr std::string_view kErrDefinitionSaveRequestInvalid =
    "software_robot_definition_save_request_invalid";
inline constexpr std::string_view kErrDefinitionStepsRequired = "software_robot_definition_steps_required";
inline constexpr std::string_view kErrDefinitionStepsEmpty = "software_robot_definition_steps_empty";
inline constexpr std::string_view kErrDefinitionNotFound = "software_robot_definition_not_found";
inline constexpr std::string_view kContractCompilerRev = "generic_contract_compiler.v3";
inline constexpr std::string_view kMenuWalkTitlePrefix = "进入页面（";

struct softwareRobotParameterDefinition {
  std::string Name{}, Label{}, Description{}, Role{}, ControlType{};
  bool Required = false, AllowEmpty = false;
  std::vector<std::string> EnumOptions{};
  bool operator==(const softwareRobotParameterDefinition&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = softwareRobotParameterDefinition;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("name", &R::Name), json::Field("label", &R::Label, o),
        json::Field("description", &R::Description), json::Field("role", &R::Role, o),
        json::Field("control_type", &R::ControlType, o), json::Field("required", &R::Required, o),
        json::Field("allow_empty", &R::AllowEmpty, o), json::Field("enum_options", &R::EnumOptions, o));
  }
};
BASE_JSON_RECORD_CODEC(softwareRobotParameterDefinition);

struct softwareRobotStepView {
  int64_t StepNumber = 0;
  std::string TransitionID{}, ElementID{}, StepTitle{}, StepKind{}, ActionType{}, Selector{}, TargetPageURL{},
      FieldLabel{}, Placeholder{}, ButtonText{}, RowKeyParameter{}, ParameterRef{};
  bool Optional = false, SkipIfAuthenticated = false, SideEffect = false, VerifyNoError = false,
       ExpectDialogClose = false, ExtractTable = false, AutoPaginate = false;
  bool operator==(const softwareRobotStepView&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = softwareRobotStepView;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("step_number", &R::StepNumber), json::Field("transition_id", &R::TransitionID),
        json::Field("element_id", &R::ElementID), json::Field("step_title", &R::StepTitle),
        json::Field("step_kind", &R::StepKind), json::Field("action_type", &R::ActionType),
        json::Field("selector", &R::Selector), json::Field("target_page_url", &R::TargetPageURL, o),
        json::Field("field_label", &R::FieldLabel, o), json::Field("placeholder", &R::Placeholder, o),
        json::Field("button_text", &R::ButtonText, o),
        json::Field("row_key_parameter", &R::RowKeyParameter, o),
        json::Field("parameter_ref", &R::ParameterRef, o), json::Field("optional", &R::Optional, o),
        json::Field("skip_if_authenticated", &R::SkipIfAuthenticated, o),
        json::Field("side_effect", &R::SideEffect, o), json::Field("verify_no_error", &R::VerifyNoError, o),
        json::Field("expect_dialog_close", &R::ExpectDialogClose, o),
        json::Field("extract_table", &R::ExtractTable, o), json::Field("auto_paginate", &R::AutoPaginate, o));
  }
};
BASE_JSON_RECORD_CODEC(softwareRobotStepView);

struct softwareRobotShellCatalogItem {
  std::string RobotID{};
  int64_t Version = 0;
  std::string Name{}, Description{}, Platform{};
  std::vector<std::string> Origins{};
  std::string StartURL{}, AppRobotID{}, AppRobotName{}, ModuleCode{}, ModuleName{}, CapabilityType{},
      ContractKind{}, VerificationStatus{}, LastVerifiedReceiptRef{}, LastVerifiedAt{},
      LastAcceptanceReportRef{};
  std::optional<apps::marrowfin::domain::localcapability::CapabilityAcceptanceReport> LastAcceptanceReport{};
  apps::marrowfin::domain::localcapability::CapabilityContract Contract{};
  std::vector<software_robot::Operation> Operations{};
  std::vector<std::string> ParameterNames{};
  std::vector<softwareRobotParameterDefinition> ParameterDefinitions{};
  std::vector<softwareRobotStepView> StepPipeline{};
  bool UserCustomized = false;
  std::string ContentHash{}, ApplicationVersion{}, WorkflowID{};
  int64_t WorkflowVersion = 0;
  std::string WorkflowContentHash{}, ProviderPolicyHash{}, PublishedAt{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = softwareRobotShellCatalogItem;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("robot_id", &R::RobotID), json::Field("version", &R::Version),
        json::Field("name", &R::Name), json::Field("description", &R::Description, o),
        json::Field("platform", &R::Platform), json::Field("origins", &R::Origins, o),
        json::Field("start_url", &R::StartURL, o), json::Field("app_robot_id", &R::AppRobotID, o),
        json::Field("app_robot_name", &R::AppRobotName, o), json::Field("module_code", &R::ModuleCode, o),
        json::Field("module_name", &R::ModuleName, o), json::Field("capability_type", &R::CapabilityType, o),
        json::Field("contract_kind", &R::ContractKind, o),
        json::Field("verification_status", &R::VerificationStatus, o),
        json::Field("last_verified_receipt_ref", &R::LastVerifiedReceiptRef, o),
        json::Field("last_verified_at", &R::LastVerifiedAt, o),
        json::Field("last_acceptance_report_ref", &R::LastAcceptanceReportRef, o),
        json::Field("last_acceptance_report", &R::LastAcceptanceReport, o),
        json::Field("capability_contract", &R::Contract),
        json::Field("operations", &R::Operations, json::kNullWhenEmpty),
        json::Field("parameter_names", &R::ParameterNames, o),
        json::Field("parameter_definitions", &R::ParameterDefinitions, o),
        json::Field("step_pipeline", &R::StepPipeline, o),
        json::Field("user_customized", &R::UserCustomized, o), json::Field("content_hash", &R::ContentHash),
        json::Field("application_version", &R::ApplicationVersion),
        json::Field("workflow_id", &R::WorkflowID), json::Field("workflow_version", &R::WorkflowVersion),
        json::Field("workflow_content_hash", &R::WorkflowContentHash),
        json::Field("provider_policy_hash", &R::ProviderPolicyHash),
        json::Field("published_at", &R::PublishedAt));
  }
};
BASE_JSON_RECORD_CODEC(softwareRobotShellCatalogItem);

struct softwareRobotModuleGroup {
  std::string ModuleCode{}, ModuleName{};
  std::vector<softwareRobotShellCatalogItem> Capabilities{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = softwareRobotModuleGroup;
    return json::Fields(json::Field("module_code", &R::ModuleCode),
                        json::Field("module_name", &R::ModuleName),
                        json::Field("capabilities", &R::Capabilities));
  }
};
BASE_JSON_RECORD_CODEC(softwareRobotModuleGroup);

struct softwareRobotApplicationGroup {
  std::string AppRobotID{}, Name{}, Description{}, Platform{}, TargetOrigin{}, LoginURL{};
  int64_t CapabilityCount = 0;
  std::vector<softwareRobotModuleGroup> Modules{};
  std::vector<softwareRobotShellCatalogItem> Capabilities{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = softwareRobotApplicationGroup;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("app_robot_id", &R::AppRobotID), json::Field("name", &R::Name),
                        json::Field("description", &R::Description, o), json::Field("platform", &R::Platform),
                        json::Field("target_origin", &R::TargetOrigin, o),
                        json::Field("login_url", &R::LoginURL, o),
                        json::Field("capability_count", &R::CapabilityCount),
                        json::Field("modules", &R::Modules), json::Field("capabilities", &R::Capabilities));
  }
};
BASE_JSON_RECORD_CODEC(softwareRobotApplicationGroup);

struct softwareRobotDefinitionSaveRequest {
  std::string RobotID{};
  int64_t RobotVersion = 0;
  std::vector<softwareRobotStepView> StepPipeline{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = softwareRobotDefinitionSaveRequest;
    return json::Fields(json::Field("robot_id", &R::RobotID), json::Field("robot_version", &R::RobotVersion),
                        json::Field("step_pipeline", &R::StepPipeline));
  }
};
BASE_JSON_RECORD_CODEC(softwareRobotDefinitionSaveRequest);

// --- definition texts and parameters ---

std::string definitionDisplayName(const software_robot::Definition& def);
std::string definitionDescription(const software_robot::Definition& def);
// Declared names, then contract fields, then a sorted tail of names only steps mention.
std::vector<std::string> definitionParameterNames(const software_robot::Definition& def);
std::vector<softwareRobotParameterDefinition> definitionParameterDefinitions(
    const software_robot::Definition& def);
// The objects of metadata "parameter_definitions", in order; other elements skipped.
std::vector<base::json::Object> metadataParameterList(const software_robot::Definition& def);

// --- step pipeline view ---

std::vector<softwareRobotStepView> buildStepPipelineFromDefinition(const software_robot::Definition& def);
std::string inferStepKind(std::string_view action_type, const base::json::Object& args,
                          const base::json::Object& props);

// --- catalogue items ---

// One row of the site-name table: a page title (compared without regard to case) and a
// fragment of the lower-cased host, and the display name they stand for.
struct SiteDisplayNameRow {
  std::string page_title, host_fragment, display_name;
};
// The built-in rows; none yet.
std::span<const SiteDisplayNameRow> siteDisplayNameTable();

softwareRobotShellCatalogItem catalogItemFromEnvelope(const software_robot::DefinitionSyncEnvelope& envelope);
std::pair<std::string, std::string> classifyApplicationRobot(const software_robot::Definition& def);
bool isGenericPageTitle(std::string_view title);
std::string normalizeSiteDisplayName(std::string_view raw_title, std::string_view host);
std::string normalizeSiteDisplayName(std::string_view raw_title, std::string_view host,
                                     std::span<const SiteDisplayNameRow> table);
std::pair<std::string, std::string> classifyCapabilityModuleForDefinition(
    std::string_view display_name, const software_robot::Definition& def);
std::string classifyCapabilityType(std::string_view robot_id, std::string_view display_name);

// --- edited pipelines and save ---

// The definition rebuilt as one chain of states from the steps, marked customised and
// sealed; the argument is a copy, so the caller's definition is never changed.
[[nodiscard]] base::Result<software_robot::Definition> applyEditedStepPipeline(
    const std::vector<softwareRobotStepView>& steps, software_robot::Definition def);
[[nodiscard]] base::Result<softwareRobotShellCatalogItem> saveSoftwareRobotDefinitionSteps(
    Service& svc, std::string_view robot_id, int64_t version,
    const std::vector<softwareRobotStepView>& steps);

// --- configured capability contracts ---

std::vector<softwareRobotStepView> compileStepsFromCapabilityContract(
    const software_robot::Definition& def,
    const apps::marrowfin::domain::localcapability::CapabilityContract& contract);
std::vector<base::json::Object> buildParamMapsFromContract(
    const apps::marrowfin::domain::localcapability::CapabilityContract& contract);
[[nodiscard]] base::Result<software_robot::Definition> finalizeCanonicalDefinition(
    software_robot::Definition def);
std::pair<std::vector<softwareRobotStepView>, bool> collapseSequentialMenuWalkSteps(
    const std::vector<softwareRobotStepView>& steps, std::string_view module_name,
    std::string_view target_page_url);
std::string normalizeStepSelectorKey(std::string_view selector);
// origin "::" module name → page URL, from the stored exploration reports.
std::map<std::string, std::string> resolveExplorationModuleTargetURLs(Service& svc,
                                                                      std::string_view enterprise_code,
                                                                      std::string_view user_id);
// Never fails and reports nothing: what cannot be brought in line stays as it was.
void ensureConfiguredCapabilityContracts(Service& svc);

// --- contract save, acceptance and verification ---

inline constexpr std::string_view kErrContractPipelineCompilationEmpty =
    "contract_pipeline_compilation_empty";
inline constexpr std::string_view kErrRuntimeOrStoreUnavailable =
    "software_robot_runtime_or_store_unavailable";
inline constexpr std::string_view kManualVerifiedReceiptPrefix = "manual-admin-verified:";

// The contract checked, normalised to a candidate, compiled into the steps and installed.
[[nodiscard]] base::Result<std::pair<softwareRobotShellCatalogItem, software_robot::DefinitionSyncEnvelope>>
saveCapabilityContract(Service& svc, std::string_view robot_id, int64_t version,
                       apps::marrowfin::domain::localcapability::CapabilityContract contract,
                       std::string_view description);
struct CapabilityAcceptanceOutcome {
  apps::marrowfin::domain::localcapability::CapabilityAcceptanceReport report{};
  softwareRobotShellCatalogItem item{};
  base::Status status = base::Ok();
};
// The suite against the live system. Its outcome is installed only while the stored
// definition still has the content hash that ran; the answer carries the report anyway.
CapabilityAcceptanceOutcome runCapabilityAcceptance(
    Service& svc, const base::Context& ctx,
    const apps::marrowfin::domain::localcapability::CapabilityAcceptanceRequest& request,
    std::string_view description);
// Records a run's receipt as the verification; does nothing for a blank receipt, and
// leaves a definition changed since the envelope was fetched (other content hash) alone.
void markDefinitionVerified(Service& svc, std::string_view receipt_ref,
                            const software_robot::DefinitionSyncEnvelope& envelope);
[[nodiscard]] base::Result<softwareRobotShellCatalogItem> setCapabilityVerificationStatus(
    Service& svc, std::string_view robot_id, int64_t version, std::string_view status);
[[nodiscard]] base::Status deleteCapabilityDefinition(Service& svc, std::string_view robot_id,
                                                      int64_t version);

// --- catalogue endpoint ---

std::vector<softwareRobotApplicationGroup> groupCatalogItemsByApplication(
    const std::vector<softwareRobotShellCatalogItem>& items);
bool isStaticAssetNoiseItem(const softwareRobotShellCatalogItem& item);
// Deletes unverified static-asset candidates (of one application robot, or all when the
// id is empty); the count of deletions that succeeded.
[[nodiscard]] base::Result<int64_t> cleanInvalidCandidateCapabilities(Service& svc,
                                                                      std::string_view app_robot_id);

void handleSoftwareRobotCatalog(Service& svc, base::http::Request& rq, base::http::Response& rs);
void handleSoftwareRobotDefinitionSave(Service& svc, base::http::Request& rq, base::http::Response& rs);

}  // namespace apps::marrowfin::adapter::coreapplication
