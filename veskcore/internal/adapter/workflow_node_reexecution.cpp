/*
 * Gives node re-execution one fixed outcome: the route answers through writeRouteUnavailable,
 * while building a request, saving, continuing and projecting fail with the error from notBuilt.
 * Nothing here reads or changes an instance or an intent.
 */
#include "veskcore/internal/adapter/workflow_node_reexecution.h"

#include "veskcore/internal/adapter/envelope.h"

namespace veskcore::adapter {

namespace rt = workflow::runtimev1;
namespace nr = workflow::noderecovery;

namespace {
base::Error notBuilt() { return base::Error("node_reexecution_unavailable"); }
}  // namespace

// Every call locks the same mutex, whatever server or string is passed, so holders for different
// instances wait for each other. A thread that still holds the returned lock must not call again,
// since std::mutex is not recursive.
std::unique_lock<std::mutex> lockCoreReexecution(const Server&, std::string_view) {
  // Static because the returned lock keeps a pointer to the mutex, which must outlive it.
  static std::mutex placeholder;
  return std::unique_lock<std::mutex>(placeholder);
}

std::vector<nr::OuterReexecutionNode> coreReexecutionOuterNodes(const rt::InstanceRecord&,
                                                                const std::vector<rt::NodeRun>&, std::string_view) {
  return {};
}

base::Result<nr::ReexecutionRequest> coreReexecutionRequest(const rt::InstanceRecord&,
                                                            const std::vector<rt::NodeRun>&,
                                                            const coreWorkflowControlRequest&) {
  return std::unexpected(notBuilt());
}

base::Status saveCoreReexecutionIntent(Server&, const WorkflowIdentity&, const rt::InstanceRecord&,
                                       const coreReexecutionIntent&, bool) {
  // Nothing is stored, so the caller gets an error and not an Ok it could take for a saved intent.
  return std::unexpected(notBuilt());
}

base::Status saveCoreReexecutionApproval(Server&, const WorkflowIdentity&, const rt::InstanceRecord&,
                                         const coreReexecutionIntent&, bool) {
  return std::unexpected(notBuilt());
}

void handleCoreNodeReexecution(Server&, const WorkflowIdentity&, base::http::Request&, base::http::Response& rs,
                               const rt::InstanceRecord&, const coreWorkflowControlRequest&) {
  writeRouteUnavailable(rs);
}

ReexecutionExchangeOutcome continueCoreReexecution(Server&, const base::Context&, const WorkflowIdentity&,
                                                   const rt::InstanceRecord&, coreReexecutionIntent&) {
  // Only the error is set; the caller's intent stays as it was passed in.
  return {.error = notBuilt()};
}

base::Status projectCoreReexecution(Server&, const WorkflowIdentity&, const rt::InstanceRecord&,
                                    coreReexecutionIntent&) {
  return std::unexpected(notBuilt());
}

bool recoverNodeReexecutionIntent(Server&, const WorkflowIdentity&, const rt::InstanceRecord&) { return false; }

}  // namespace veskcore::adapter
