// Projection of applied production changes to the cloud. The control route applies a change
// request and records "instance.change_request_applied"; the projection tells the cloud, and
// its outcome is recorded as "instance.change_request_projected" or, when sending failed,
// "instance.change_request_projection_pending". Delivery is at least once: at start-up every
// applied change without a projected event is sent again.
//   projectCoreChangeApplied(server, id, instance_id, projection);   // after the state file write
//   retryCoreChangeAppliedProjections(server, id, instance_id);       // restart recovery
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"
#include "workflow/runtimev1/instance.h"
#include "workflow/video/video_production_manifest.h"

namespace veskcore::adapter {

class Server;

inline constexpr std::string_view kCoreChangeAppliedPath = "/api/v1/core/video-production/changes/applied";
inline constexpr std::string_view kEventChangeRequestApplied = "instance.change_request_applied";
inline constexpr std::string_view kEventChangeRequestProjected = "instance.change_request_projected";
inline constexpr std::string_view kEventChangeRequestProjectionPending =
    "instance.change_request_projection_pending";
inline constexpr std::string_view kErrChangeProjectionNotConfigured =
    "cloud_change_projection_not_configured";
inline constexpr std::string_view kErrChangeProjectionRejected = "cloud_change_projection_rejected";
inline constexpr std::string_view kErrChangeProjectionFailed = "video_change_request_projection_failed";
// At most this much of the cloud's answer is read.
inline constexpr std::uint64_t kMaxChangeProjectionAnswerBytes = 65536;

// The body sent to the cloud; every key always present.
struct coreChangeAppliedProjection {
  std::string change_request_id{};
  int64_t base_record_revision = 0;
  workflow::VideoChangeApplicationEvidence application_evidence{};
  static constexpr auto JsonFields() {
    using R = coreChangeAppliedProjection;
    return base::json::Fields(base::json::Field("change_request_id", &R::change_request_id),
                              base::json::Field("base_record_revision", &R::base_record_revision),
                              base::json::Field("application_evidence", &R::application_evidence));
  }
};
BASE_JSON_RECORD_CODEC(coreChangeAppliedProjection);

// One POST of the projection. 2xx is delivered whatever the body says; another status fails
// with the answer's trimmed "msg", else "cloud_change_projection_rejected". Without base URL
// or instance token: "cloud_change_projection_not_configured", and nothing is sent.
[[nodiscard]] base::Status sendCoreChangeApplied(const Server& s,
                                                 const coreChangeAppliedProjection& projection);

// Sends the projection and records its outcome as an instance event, then writes the state
// file. Never fails: a lost event or write only means the next start sends it again.
void projectCoreChangeApplied(Server& s, const workflow::runtimev1::Identity& id,
                              std::string_view instance_id, const coreChangeAppliedProjection& projection);

// Sends again each applied change of the instance (within its first 5,000 events) that has
// no projected event yet. Silent: an instance whose events cannot be read is skipped.
void retryCoreChangeAppliedProjections(Server& s, const workflow::runtimev1::Identity& id,
                                       std::string_view instance_id);

}  // namespace veskcore::adapter
