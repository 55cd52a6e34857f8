/*
 * Answers the shot-sequence route through writeRouteUnavailable without reading the request; the
 * start-up resume does nothing and leaves every sequence as it is.
 */
#include "veskcore/internal/adapter/video_shot_sequence.h"

#include "veskcore/internal/adapter/envelope.h"

namespace veskcore::adapter {

void handleVideoShotSequence(Server&, WorkflowV1Host&, const WorkflowIdentity&, base::http::Request&,
                             base::http::Response& rs) {
  writeRouteUnavailable(rs);
}

void recoverVideoShotSequences(Server&, WorkflowV1Host&) {}

}  // namespace veskcore::adapter
