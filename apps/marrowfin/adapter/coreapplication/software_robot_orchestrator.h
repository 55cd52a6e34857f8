// The run/grant route of the robot application and the runs behind it: the request
// record and its action table, the run grant for a web origin or one native window, the
// four-stage run, the resume of a paused web run, the element picker and login window,
// and the single web capability run that every run outside the desktop's own round trip
// uses, with the table summary and value display helpers its callers share.
//   handleSoftwareRobotRunGrant(*svc, rq, rs);
//   auto [result, st] = executeSingleWebCapability(*svc, ctx, envelope, origin, start, false, params);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/domain/localcapability/acceptance.h"
#include "apps/marrowfin/domain/localcapability/native_runtime.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "software_robot/model.h"
#include "veskcore/protocol/skill/dispatch.h"

namespace base::http {
struct Request;
struct Response;
}  // namespace base::http

namespace apps::marrowfin::adapter::coreapplication {

class Service;

inline constexpr std::string_view kErrRunAuthorizationInvalid = "software_robot_run_authorization_invalid";
inline constexpr std::string_view kErrRunTargetOutOfScope = "software_robot_run_target_out_of_scope";
inline constexpr std::string_view kErrRunGrantGenerationFailed = "software_robot_run_grant_generation_failed";
inline constexpr std::string_view kErrWebPickerNotConfigured = "software_robot_web_picker_not_configured";
inline constexpr std::string_view kErrWebPickerScopeInvalid = "software_robot_web_picker_scope_invalid";
inline constexpr std::string_view kErrWebPickerRequestInvalid = "software_robot_web_picker_request_invalid";
inline constexpr std::string_view kRunGrantPath = "/orvanta/v1/software-robot/run/grant";
inline constexpr std::string_view kWebPickerPath = "/orvanta/v1/software-robot/web-picker/pick";
inline constexpr std::string_view kRunWorkflowPrefix = "workflow-lunari_robot_run-";
inline constexpr std::string_view kRunConsentPrefix = "software-robot-run-consent:";

struct softwareRobotRunGrantRequest {
  std::string Action{}, OrchestrationID{}, BatchID{};
  int64_t RetryRowIndex = 0;
  base::json::Object RowInputOverlay{};
  std::string AppRobotID{}, TaskGoal{};
  int64_t MaxSteps = 0;
  std::vector<base::json::Object> BatchRows{};
  std::string RobotID{};
  int64_t RobotVersion = 0;
  bool ControlAuthorized = false;
  uint64_t NativeWindow = 0;
  uint32_t ProcessID = 0;
  std::string TargetOrigin{}, StartURL{};
  bool AllowScopedCommit = false, ExecuteNow = false;
  std::string OperationID{};
  std::optional<base::json::Object> Parameters{};
  std::string InteractionID{}, InteractionAction{}, CaptchaCode{};
  std::vector<softwareRobotStepView> StepPipeline{};
  std::optional<apps::marrowfin::domain::localcapability::CapabilityContract> CapabilityContract{};
  std::string Description{};
  base::json::Object SeedInputs{}, TargetRecord{};
  std::string AmbiguousKeyword{};
  base::json::Object PatchInputs{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = softwareRobotRunGrantRequest;
    return json::Fields(
        json::Field("action", &R::Action), json::Field("orchestration_id", &R::OrchestrationID),
        json::Field("batch_id", &R::BatchID), json::Field("retry_row_index", &R::RetryRowIndex),
        json::Field("row_input_overlay", &R::RowInputOverlay), json::Field("app_robot_id", &R::AppRobotID),
        json::Field("task_goal", &R::TaskGoal), json::Field("max_steps", &R::MaxSteps),
        json::Field("batch_rows", &R::BatchRows), json::Field("robot_id", &R::RobotID),
        json::Field("robot_version", &R::RobotVersion),
        json::Field("control_authorized", &R::ControlAuthorized),
        json::Field("native_window", &R::NativeWindow), json::Field("process_id", &R::ProcessID),
        json::Field("target_origin", &R::TargetOrigin), json::Field("start_url", &R::StartURL),
        json::Field("allow_scoped_commit", &R::AllowScopedCommit), json::Field("execute_now", &R::ExecuteNow),
        json::Field("operation_id", &R::OperationID), json::Field("parameters", &R::Parameters),
        json::Field("interaction_id", &R::InteractionID),
        json::Field("interaction_action", &R::InteractionAction),
        json::Field("captcha_code", &R::CaptchaCode), json::Field("step_pipeline", &R::StepPipeline),
        json::Field("capability_contract", &R::CapabilityContract),
        json::Field("description", &R::Description), json::Field("seed_inputs", &R::SeedInputs),
        json::Field("target_record", &R::TargetRecord),
        json::Field("ambiguous_keyword", &R::AmbiguousKeyword), json::Field("patch_inputs", &R::PatchInputs));
  }
};
BASE_JSON_RECORD_CODEC(softwareRobotRunGrantRequest);

// --- the run/grant and picker routes ---

void handleSoftwareRobotRunGrant(Service& svc, base::http::Request& rq, base::http::Response& rs);
void handleSoftwareRobotWebPicker(Service& svc, base::http::Request& rq, base::http::Response& rs);

// True when the base name of the trimmed path, lower-cased and with or without ".exe", is
// one of this program family's own executables.
bool protectedRecorderProcess(std::string_view process_path);
// A candidate with exactly this handle and process id that is not one of our own processes.
bool matchingSoftwareRobotWindow(
    const std::vector<apps::marrowfin::domain::localcapability::SoftwareRobotWindowCandidate>& candidates,
    uint64_t native_window, uint32_t process_id);
[[nodiscard]] base::Result<base::json::Object> pickSoftwareRobotWebElement(Service& svc,
                                                                           const base::Context& ctx,
                                                                           std::string_view target_origin,
                                                                           std::string_view start_url);

// The stage status of a step's skill result: "succeeded", "waiting_human" or "failed".
std::string workflowStageStatus(std::string_view result_status);
// The four stages in their order, with these statuses.
base::json::Array workflowStages(std::string_view check, std::string_view resolve, std::string_view execute,
                                 std::string_view finalize);

// --- the single web capability run ---

// Runs the envelope's web robot once under a fresh run grant. The origin must be one of the
// definition's binding origins and the platform "web", else kErrRunTargetOutOfScope; the
// grant is dropped once the run has returned. Failure statuses are in the result, not errors.
std::pair<veskcore::skill::Result, base::Status> executeSingleWebCapability(
    Service& svc, const base::Context& ctx, const software_robot::DefinitionSyncEnvelope& envelope,
    std::string_view origin, std::string_view start_url, bool allow_scoped_commit,
    const base::json::Object& params);

struct TableSummary {
  int64_t row_count = 0;
  std::optional<std::vector<std::string>> columns{};
  std::optional<std::vector<base::json::Object>> sample{};
};
TableSummary extractTableSummaryFromInnerResult(const base::json::Object* inner_result, int64_t sample_limit);
std::optional<std::vector<base::json::Object>> sampleRowsFromAny(const base::json::Value* value,
                                                                 int64_t limit);

// A string as it stands, true/false, a number in its shortest round-trip digits (exponent
// form below 1e-4 and from 1e6); null, objects and arrays as their JSON text.
std::string dynamicValueDisplayText(const base::json::Value& value);

}  // namespace apps::marrowfin::adapter::coreapplication
