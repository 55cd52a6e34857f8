// AI invocation receipts of local model calls: which provider and model answered, with
// what status, how many tokens it used and which artifacts went in and came out. A
// workflow node's receipt is stored as an instance event and projected to the cloud's
// runtime audit (again after a restart until that succeeds); a direct tool result carries
// its receipt in its result object and the dispatch route sends its audit record.
//   auto receipt = recordWorkflowLocalAIInvocation(server, dispatch_id, "succeeded", &out, rq,
//   plan.provider); attachCoreDirectAIReceipt(&result, dispatch);   // tool dispatch route
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/deployment_profile.h"
#include "base/error.h"
#include "base/json/value.h"
#include "veskcore/internal/adapter/core/cloud_report.h"
#include "veskcore/protocol/tool/dispatch.h"
#include "veskcore/protocol/tool/result.h"
#include "workflow/runtimev1/instance.h"
#include "workflow/runtimev1/node_executor.h"

namespace veskcore::adapter {

class Server;
class WorkflowV1Host;

inline constexpr std::string_view kAIInvocationReceiptSchema = "tessiva.ai_invocation_receipt.v1";
inline constexpr std::string_view kAIInvocationContextSchema = "tessiva.ai_invocation_context.v1";
inline constexpr std::string_view kEventAIInvocationReceipt = "node.ai_invocation_receipt";
inline constexpr std::string_view kEventAIInvocationProjected = "node.ai_invocation_projected";
inline constexpr std::string_view kUsageReported = "reported";
inline constexpr std::string_view kUsageNotReturned = "provider_did_not_return_usage";
// Ours: a receipt recorded on a server without its workflow host.
inline constexpr std::string_view kErrAIReceiptHostUnavailable = "workflow_host_unavailable";

// After every run of a local skill node. No receipt and no error when the plan's provider
// is not a model provider (its invocation kind, trimmed, is not "model" in any case).
// request_status: "succeeded" or "failed"; output null when the run gave none. The receipt
// event is appended and the state file written (their error is returned); the audit is
// then sent once, and its projected event recorded when the cloud took it.
[[nodiscard]] base::Result<std::optional<base::json::Object>> recordWorkflowLocalAIInvocation(
    Server& s, std::string_view dispatch_id, std::string_view request_status,
    const base::json::Object* output, const workflow::runtimev1::NodeExecutionRequest& rq,
    const application::Provider& plan_provider);
// As above for a caller that holds only the provider's invocation kind (no provider id
// or model reference: those then come from the output or are "unknown").
[[nodiscard]] base::Result<std::optional<base::json::Object>> recordWorkflowLocalAIInvocation(
    Server& s, std::string_view dispatch_id, std::string_view request_status,
    const base::json::Object* output, const workflow::runtimev1::NodeExecutionRequest& rq,
    std::string_view plan_provider);

// Sends again every receipt of the instance (within its first 5,000 events) that has no
// projected event yet, and records the projection of each the cloud took. Silent.
void retryWorkflowLocalAIInvocationProjections(Server& s, std::string_view enterprise_code,
                                               std::string_view user_id, std::string_view instance_id);
// Restart recovery: one background task that retries the projections of these instances,
// one after another. Nothing without the host's server.
void startWorkflowLocalAIInvocationProjectionRetries(
    WorkflowV1Host& host, const workflow::runtimev1::Identity& id,
    const std::vector<workflow::runtimev1::InstanceRecord>& instances);

// Direct local model calls of the tool dispatch route. The receipt goes into the result
// object as "_ai_invocation_receipt" (with "_ai_invocation_usage" when usage was found);
// results of tools that are no AI call are left as they are.
void attachCoreDirectAIReceipt(tool::ToolResult* result, const tool::ToolDispatch& d);
// The audit record of a result carrying a receipt; none otherwise.
std::optional<RuntimeAuditPayload> coreDirectAIRuntimeAudit(const tool::ToolDispatch& d,
                                                            const tool::ToolResult& r);
// With the cloud configured and a receipt on the result: its audit record, blank codes
// filled from the configuration, sent once; the outcome is ignored.
void reportCoreDirectAIRuntimeAudit(const Server& s, const tool::ToolDispatch& d, const tool::ToolResult& r);

struct CoreDirectAIIdentity {
  std::string provider, model;
  bool ai_call = false;
};
// From the tool name's identity row, or from the usage the output carries.
CoreDirectAIIdentity coreDirectAIIdentity(std::string_view tool_name, const base::json::Object* output);

struct NormalizedAIUsage {
  std::optional<base::json::Object> usage;  // present only when the output carries usage
  std::string usage_status;                 // "reported" or "provider_did_not_return_usage"
};
NormalizedAIUsage safeNormalizedAIUsage(const base::json::Object* output, std::string_view provider,
                                        std::string_view model);

// The usage object of a result, searched depth first to level 12; null when none.
const base::json::Object* findCoreUsageMap(const base::json::Value& value, int depth = 0);
const base::json::Object* findCoreUsageMap(const base::json::Object& object, int depth = 0);
// The first positive integer among the keys, in order; 0 when none.
int64_t coreUsageInt(const base::json::Object& object, std::initializer_list<std::string_view> keys);
// The first non-blank string under the key anywhere in the value, trimmed; "" when none.
std::string findCoreReceiptString(const base::json::Value& value, std::string_view key);
std::string findCoreReceiptString(const base::json::Object& object, std::string_view key);
// Every artifact reference under an "artifact_ref(s)" or "..._artifact_ref(s)" key,
// trimmed, once each, in ascending byte order.
std::vector<std::string> collectCoreAuditArtifactRefs(const base::json::Value& value);
std::vector<std::string> collectCoreAuditArtifactRefs(const base::json::Object& object);

}  // namespace veskcore::adapter
