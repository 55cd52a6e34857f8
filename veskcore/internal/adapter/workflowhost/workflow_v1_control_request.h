// The one request of the instance control route: the instance, the action and the
// payload of whichever action family it names. Every key but instance_id and action is
// optional; the route reads it leniently (unknown keys ignored, nothing read past the
// first JSON value).
//   auto rq = decodeCoreWorkflowControlRequest(body);
//   if (rq && rq->node_reexecution) { /* a "node_reexecution_" action */ }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "workflow/noderecovery/recovery.h"
#include "workflow/noderecovery/reexecution.h"
#include "workflow/runtimev1/design_recovery.h"
#include "workflow/video/production_run_context.h"
#include "workflow/video/video_production_manifest.h"

namespace veskcore::adapter {

struct coreWorkflowControlRequest {
  std::string instance_id{};
  std::string action{};
  std::optional<workflow::noderecovery::NodeRecoveryTarget> node_recovery{};
  std::optional<workflow::noderecovery::ReexecutionTarget> node_reexecution{};
  std::optional<workflow::noderecovery::ReexecutionTarget> governance_migration{};
  std::optional<workflow::DesignRecoveryRequest> design_recovery{};
  std::string retry_from_node_id{};
  // Present even when empty: an empty object still counts as an input patch.
  std::optional<base::json::Object> input_patch{};
  std::optional<workflow::VideoChangeRequest> change_request{};
  int64_t change_record_revision = 0;
  std::optional<workflow::ProductionRunContext> production_context{};
  std::string quality_issue_hash{}, quality_node_id{};
  std::vector<std::string> confirmed_finding_codes{}, repair_capabilities{}, repair_change_actions{};
  std::optional<workflow::ProductionApprovalEvidence> repair_confirmation{}, quality_acceptance{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = coreWorkflowControlRequest;
    constexpr auto o = json::kOmitEmpty;
    return json::Fields(json::Field("instance_id", &R::instance_id), json::Field("action", &R::action),
                        json::Field("node_recovery", &R::node_recovery, o),
                        json::Field("node_reexecution", &R::node_reexecution, o),
                        json::Field("governance_migration", &R::governance_migration, o),
                        json::Field("design_recovery", &R::design_recovery, o),
                        json::Field("retry_from_node_id", &R::retry_from_node_id, o),
                        json::Field("input_patch", &R::input_patch, o),
                        json::Field("change_request", &R::change_request, o),
                        json::Field("change_record_revision", &R::change_record_revision, o),
                        json::Field("production_context", &R::production_context, o),
                        json::Field("quality_issue_hash", &R::quality_issue_hash, o),
                        json::Field("quality_node_id", &R::quality_node_id, o),
                        json::Field("confirmed_finding_codes", &R::confirmed_finding_codes, o),
                        json::Field("repair_capabilities", &R::repair_capabilities, o),
                        json::Field("repair_change_actions", &R::repair_change_actions, o),
                        json::Field("repair_confirmation", &R::repair_confirmation, o),
                        json::Field("quality_acceptance", &R::quality_acceptance, o));
  }
};
BASE_JSON_RECORD_CODEC(coreWorkflowControlRequest);

// Reads the first JSON value of body as a control request; unknown keys are ignored.
[[nodiscard]] base::Result<coreWorkflowControlRequest> decodeCoreWorkflowControlRequest(
    std::string_view body);

}  // namespace veskcore::adapter
