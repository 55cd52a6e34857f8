// The read routes of workflow instances (list, detail, runtime view, events, joint
// acceptance records) and the interaction answer. Every handler runs after the workflow
// guard, reads through the engine under the request's identity and answers engine errors
// through writeCoreWorkflowError. The runtime view hides the shell-private fields.
//   json::Value view = shellVisibleWorkflowValue(*json::ToValue(runs));  // private keys gone
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "base/http/server.h"
#include "base/json/record.h"
#include "veskcore/internal/adapter/core/services.h"

namespace veskcore::adapter {

class Server;
class WorkflowV1Host;

// The body of "/orvanta/v1/workflow/interactions/complete", decoded strictly.
struct coreWorkflowInteractionRequest {
  std::string interaction_id{};
  int64_t expected_interaction_revision = 0;
  base::json::Object response{};
  static constexpr auto JsonFields() {
    using R = coreWorkflowInteractionRequest;
    return base::json::Fields(
        base::json::Field("interaction_id", &R::interaction_id),
        base::json::Field("expected_interaction_revision", &R::expected_interaction_revision),
        base::json::Field("response", &R::response));
  }
};
BASE_JSON_RECORD_CODEC(coreWorkflowInteractionRequest);

// Keys of the harness and of the remote pause protocol that never reach the shell,
// lower case; a key matches when it equals one of them once trimmed and lower-cased.
const std::set<std::string, std::less<>>& shellPrivateWorkflowFields();

// The value without the shell-private keys at any depth: objects are rebuilt without
// them (the kept keys exactly as they were), lists keep their order, anything else comes
// back unchanged. A typed record goes through base::json::ToValue first.
base::json::Value shellVisibleWorkflowValue(const base::json::Value& value);

// GET "/orvanta/v1/workflow/instances".
void handleWorkflowV1Instances(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                               base::http::Request& rq, base::http::Response& rs);
// GET "/orvanta/v1/workflow/instances/detail".
void handleWorkflowV1InstanceDetail(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                    base::http::Request& rq, base::http::Response& rs);
// GET "/orvanta/v1/workflow/instances/runtime".
void handleWorkflowV1InstanceRuntime(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                     base::http::Request& rq, base::http::Response& rs);
// GET "/orvanta/v1/workflow/instances/events".
void handleWorkflowV1InstanceEvents(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                    base::http::Request& rq, base::http::Response& rs);
// GET "/orvanta/v1/workflow/instances/real-joint-acceptances".
void handleWorkflowV1RealJointAcceptances(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                          base::http::Request& rq, base::http::Response& rs);
// POST "/orvanta/v1/workflow/interactions/complete". The answer is written to the state
// file together with the completion: a failed write leaves the interaction pending and
// answers the write error, and no run is asked for then.
void handleWorkflowV1InteractionComplete(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                         base::http::Request& rq, base::http::Response& rs);

}  // namespace veskcore::adapter
