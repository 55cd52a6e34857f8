// Pre-checks of a retry of a failed instance started from a cloud-prepared start: a plain
// local retry is safe only when every failed node failed in front of a direct local Python
// skill (an authorization or snapshot pre-check, or the skill's entry refusing a control
// keyword the executor adds). Any missing record or failed probe answers "no", which sends
// the retry to design recovery. None of these writes anything.
//   if (failedBeforeLocalSkillExecution(server, identity, instance)) { /* local retry */ }
#pragma once

#include <string>
#include <string_view>

#include "veskcore/internal/capabilityrouter/store.h"
#include "workflow/runtimev1/instance.h"
#include "workflow/runtimev1/service.h"

namespace veskcore::adapter {

class Server;

// The control keywords the node executor adds to every local skill call, in probe order.
inline constexpr std::string_view kControlKeywords[] = {"_application_version", "_workflow_content_hash",
                                                        "_provider_policy_hash"};

// True when at least one latest node run failed and every failed one failed without effects
// on a prepared direct local skill, on a pre-execution check or an entry-binding refusal.
bool failedBeforeLocalSkillExecution(Server& s, const workflow::runtimev1::Identity& id,
                                     const workflow::runtimev1::InstanceRecord& instance);

// The skill code of a capability node prepared to run as a direct local skill (exactly one
// "local" node policy of its capability and operation, a plan the executor would run on
// its skill path, a tool no application runtime owns); "" otherwise.
std::string preparedLocalSkillRoute(Server& s, std::string_view node_id,
                                    const workflow::runtimev1::InstanceRecord& instance);

// True when the node executor would run the plan on its skill path: direct, no fallback,
// a local_process provider without an application adapter, a skill code and a desktop target.
bool localSkillRetryPlan(const capabilityrouter::ExecutionPlan& plan);

// True when the run failed without effects because the installed entry of skill_code
// provably cannot take the control keyword its error names (and neither input carried it).
bool localSkillEntryBindingRejection(Server& s, const workflow::runtimev1::Identity& id,
                                     std::string_view skill_code,
                                     const workflow::runtimev1::InstanceRecord& instance,
                                     const workflow::runtimev1::NodeRun& run);

// Status "failed", error code "workflow_node_execution_failed", no output, no harness task,
// desktop run or governance receipt.
bool failedWithoutEffects(const workflow::runtimev1::NodeRun& run);

}  // namespace veskcore::adapter
