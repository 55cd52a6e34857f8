// The receipt collector: the one place where a model's chosen browser tool is run. It
// executes the tool on the run's controlled browser, stores each successful action's
// receipt and screenshot in the run's recording, and keeps the receipts in call order.
//   receiptCollector rc(store, browser, recording_id, enterprise, user, scope);
//   auto r = rc.handle(ctx, {.Tool = "web_click", .Arguments = {{"target_grant_id", g}, ...}});
//   auto receipts = rc.Receipts();   // absent before the first stored receipt
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_records.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "software_robot/model.h"
#include "veskcore/platform/codexappserver/client.h"

namespace apps::marrowfin::domain::webautomation {
class Session;
}

namespace apps::marrowfin::domain::software_robot_authoring {

inline constexpr std::string_view kDynamicToolNotAllowed = "software_robot_dynamic_tool_not_allowed";
// Pause between two observation attempts of observeWithRetry.
inline constexpr std::chrono::milliseconds kObserveRetryPause{200};

// One action of a web authoring decision.
struct webAuthoringAction {
  std::string Tool;
  std::string Selector;
  std::string ParameterName;
  int64_t TimeoutSeconds = 0;
  std::string ExpectedText;

  bool operator==(const webAuthoringAction&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = webAuthoringAction;
    return j::Fields(j::Field("tool", &R::Tool), j::Field("selector", &R::Selector, j::kOmitEmpty),
                     j::Field("parameter_name", &R::ParameterName, j::kOmitEmpty),
                     j::Field("timeout_seconds", &R::TimeoutSeconds, j::kOmitEmpty),
                     j::Field("expected_text", &R::ExpectedText, j::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(webAuthoringAction);

// A business parameter's value as the browser types it: text unchanged, a boolean as
// "true"/"false", a number in its shortest form (exponent below 1e-4 and from 1e6 on),
// null as "", a list or object as its compact JSON.
std::string parameterValueText(const base::json::Value& value);

class receiptCollector {
 public:
  // store is not owned (the service's store outlives every run); browser is shared with
  // the run, which opens and closes it; clock: the real clock unless a test gives one.
  receiptCollector(softwarerobotrecording::Store* store, std::shared_ptr<webautomation::Session> browser,
                   std::string recording_id, std::string enterprise_code, std::string user_id,
                   softwarerobotrecording::TargetScope scope, const base::Clock* clock = nullptr);

  // One browser tool. Success: {"receipt": the stored receipt, "observation": the
  // tool's value}. A failure stores nothing and is returned unchanged.
  [[nodiscard]] base::Result<veskcore::codexappserver::ToolResult> handle(
      const base::Context& ctx, const veskcore::codexappserver::ToolCall& call);

  // A web authoring action as a tool call; values come from the request, never from the
  // model.
  [[nodiscard]] base::Result<veskcore::codexappserver::ToolResult> executeDecision(
      const base::Context& ctx, const software_robot::AuthoringRequest& request,
      const webAuthoringAction& action);

  // A validated exploration action as one tool call; values come from the request's
  // parameters under the trimmed parameter name.
  [[nodiscard]] base::Result<veskcore::codexappserver::ToolResult> executeExplorationDecision(
      const base::Context& ctx, const systemExplorationRequest& request,
      const systemExplorationAction& action);

  // "web_observe" until it succeeds or limit has passed (then the last error).
  [[nodiscard]] base::Result<veskcore::codexappserver::ToolResult> observeWithRetry(
      const base::Context& ctx, std::string_view target_grant_id, std::chrono::nanoseconds limit);

  // A data URL of the viewport; empty when there is no browser or no image.
  std::string captureViewportScreenshotDataURL(const base::Context& ctx);

  // A copy of the stored receipts; absent while there are none.
  std::optional<std::vector<software_robot::ExecutedToolReceipt>> Receipts() const;

 private:
  softwarerobotrecording::Store* store_;
  std::shared_ptr<webautomation::Session> browser_;
  std::string recording_id_, enterprise_code_, user_id_;
  softwarerobotrecording::TargetScope scope_;
  const base::Clock* clock_;

  mutable std::mutex mu_;  // guards receipts_
  std::vector<software_robot::ExecutedToolReceipt> receipts_;
};

}  // namespace apps::marrowfin::domain::software_robot_authoring
