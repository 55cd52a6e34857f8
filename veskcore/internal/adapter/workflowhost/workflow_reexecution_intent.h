// The state of one node re-execution, kept in the instance's control context so that it
// is written with the workflow state file and survives a restart, and the three readers
// of a control context: decoding an intent, the active intent of a node, and the pending
// test that keeps background runs from starting while a commit is in flight.
//   if (pendingNodeReexecution(instance.control_context)) return;   // no run now
//   auto intent = activeReexecution(instance.control_context, "render");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "workflow/noderecovery/reexecution.h"

namespace veskcore::adapter {

// Control-context keys.
inline constexpr std::string_view kReexecutionPreparedKey = "node_reexecution_prepared";
inline constexpr std::string_view kReexecutionActiveKey = "node_reexecution_active";

// Phases of an intent.
inline constexpr std::string_view kReexecutionPhasePrepared = "prepared";
inline constexpr std::string_view kReexecutionPhaseCommitting = "committing";
inline constexpr std::string_view kReexecutionPhaseAccepted = "accepted";
inline constexpr std::string_view kReexecutionPhaseProjected = "projected";
inline constexpr std::string_view kReexecutionPhaseRejected = "rejected";

struct coreReexecutionIntent {
  workflow::noderecovery::ReexecutionRequest input{};
  std::vector<workflow::noderecovery::OuterReexecutionNode> outer_nodes{};
  std::string phase{};
  workflow::noderecovery::ReexecutionResult receipt{};
  std::string projection_node_run_id{};
  // The approval snapshot taken at preflight of a "waiting_approval" instance, as stored.
  std::optional<base::json::Object> approval{};
  bool commit_may_have_started = false;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = coreReexecutionIntent;
    constexpr auto o = j::kOmitEmpty;
    return j::Fields(j::Field("input", &R::input), j::Field("outer_nodes", &R::outer_nodes),
                     j::Field("phase", &R::phase), j::Field("receipt", &R::receipt),
                     j::Field("projection_node_run_id", &R::projection_node_run_id, o),
                     j::Field("approval", &R::approval, o),
                     j::Field("commit_may_have_started", &R::commit_may_have_started, o));
  }
};
BASE_JSON_RECORD_CODEC(coreReexecutionIntent);

// A control-context value of any shape, written as JSON and read back as an intent; an
// intent only when both steps succeed and input.target.workflow_node_id is not empty.
std::optional<coreReexecutionIntent> decodeReexecutionIntent(const base::json::Value& value);
// control_context["node_reexecution_active"][node_id]; a non-object map is absent.
std::optional<coreReexecutionIntent> activeReexecution(const base::json::Object& control_context,
                                                       std::string_view node_id);
// True exactly when "node_reexecution_prepared" decodes in phase "committing" or "accepted".
bool pendingNodeReexecution(const base::json::Object& control_context);

}  // namespace veskcore::adapter
