// What the robot tools ask of a robot runtime: the run itself and its readiness, and the
// capabilities a runtime may offer beside them (per-definition readiness, live replays of
// candidates, recorded invocations). A tool finds a capability with dynamic_cast; a
// runtime without it is judged by its general Readiness or counts as not ready.
//   if (auto* replay = dynamic_cast<softwareRobotWebReplayRuntime*>(runtime)) ...
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"
#include "software_robot/model.h"
#include "software_robot/runtime.h"
#include "veskcore/protocol/skill/dispatch.h"

namespace apps::marrowfin::domain::localcapability {

struct nativeTargetScope;
struct NativeRecordedInvoke;
struct SoftwareRobotRecordingTarget;
struct webReplayTarget;

inline constexpr std::string_view kResultSuccess = "success";
inline constexpr std::string_view kResultFailed = "failed";
inline constexpr std::string_view kResultAwaitingInteraction = "awaiting_interaction";

class SoftwareRobotRuntimeAdapter {
 public:
  virtual ~SoftwareRobotRuntimeAdapter() = default;
  virtual veskcore::skill::Result Execute(const base::Context& ctx, const veskcore::skill::Dispatch& dispatch,
                                          const software_robot::DefinitionSyncEnvelope& envelope) = 0;
  [[nodiscard]] virtual base::Status Readiness() const = 0;
};

class softwareRobotDefinitionReadiness {
 public:
  virtual ~softwareRobotDefinitionReadiness() = default;
  [[nodiscard]] virtual base::Status ReadinessForDefinition(
      const software_robot::Definition& definition) const = 0;
};

class softwareRobotCandidateReplayRuntime {
 public:
  virtual ~softwareRobotCandidateReplayRuntime() = default;
  virtual software_robot::ExecutionOutcome ReplayCandidate(const base::Context& ctx,
                                                           const software_robot::Definition& definition,
                                                           std::string_view operation_id,
                                                           const SoftwareRobotRecordingTarget& target) = 0;
};

class softwareRobotWebReplayRuntime {
 public:
  virtual ~softwareRobotWebReplayRuntime() = default;
  virtual software_robot::ExecutionOutcome ReplayWebCandidate(const base::Context& ctx,
                                                              const software_robot::Definition& definition,
                                                              std::string_view operation_id,
                                                              const webReplayTarget& target) = 0;
};

class softwareRobotRecordingAdapter {
 public:
  virtual ~softwareRobotRecordingAdapter() = default;
  [[nodiscard]] virtual base::Status Readiness() const = 0;
  [[nodiscard]] virtual base::Result<NativeRecordedInvoke> RecordInvoke(
      const base::Context& ctx, const nativeTargetScope& scope, const base::json::Value& locator) const = 0;
};

}  // namespace apps::marrowfin::domain::localcapability
