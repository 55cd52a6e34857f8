// The governed result checks and the AI usage helpers on hostile JSON. The input is read
// as one value; an object stands for the node input, the cloud's output, the governance
// receipt and the video governance binding at once, under every capability code the
// checks tell apart. Nothing may crash, and the normalised usage keeps its invariants:
// cached input within input, non-cached the rest, at least one request; artifact
// references come back sorted, distinct and trimmed.
//   input: one JSON value
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/reader.h"
#include "base/text.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_ai_audit.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_governed.h"

namespace {

namespace adapter = veskcore::adapter;
namespace json = base::json;
namespace rt = workflow::runtimev1;

constexpr std::string_view kCodes[] = {
    "video.source.mode.compile",
    "video.direction.image_to_video.decide",
    "video.direction.video_to_video.asset_extraction.decide",
    "video.production.focus.compile",
    "video.source.evidence.compile",
    "video.generate",
};

int64_t Count(const json::Object& usage, std::string_view key) {
  const json::Number* n = usage.FindNumber(key);
  if (n == nullptr || !n->AsInt64()) std::abort();
  return *n->AsInt64();
}

void CheckUsage(const json::Object* output) {
  adapter::NormalizedAIUsage u = adapter::safeNormalizedAIUsage(output, "p", "m");
  if (!u.usage) {
    if (u.usage_status != adapter::kUsageNotReturned) std::abort();
    return;
  }
  if (u.usage_status != adapter::kUsageReported) std::abort();
  const int64_t input = Count(*u.usage, "input_tokens"), cached = Count(*u.usage, "cached_input_tokens");
  if (input < 0 || cached < 0 || cached > input) std::abort();
  if (Count(*u.usage, "non_cached_input_tokens") != input - cached) std::abort();
  if (Count(*u.usage, "request_count") < 1 || Count(*u.usage, "total_tokens") < 0) std::abort();
}

void CheckRefs(const json::Value& v) {
  auto refs = adapter::collectCoreAuditArtifactRefs(v);
  if (!std::is_sorted(refs.begin(), refs.end())) std::abort();
  if (std::adjacent_find(refs.begin(), refs.end()) != refs.end()) std::abort();
  for (const auto& r : refs) {
    if (r.empty() || r != base::TrimSpace(r)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value =
      json::Read(std::string_view(reinterpret_cast<const char*>(data), size), {.max_bytes = 1 << 20});
  if (!value) return 0;
  CheckRefs(*value);
  (void)adapter::findCoreReceiptString(*value, "provider");
  (void)adapter::findCoreUsageMap(*value);
  const json::Object* object = value->IfObject();
  CheckUsage(object);
  (void)adapter::coreDirectAIIdentity("speech_tts", object);

  veskcore::tool::ToolDispatch d;
  d.tool_name = "plain.tool";
  d.task_id = "t";
  if (object) d.arguments = *object;
  veskcore::tool::ToolResult r;
  if (object) r.result = *object;
  adapter::attachCoreDirectAIReceipt(&r, d);
  if (auto audit = adapter::coreDirectAIRuntimeAudit(d, r); audit && !audit->invocation_id.ends_with(".ai")) {
    std::abort();
  }

  (void)adapter::validCoreCapabilityReceipt(&*value, "video.source.evidence.compile");
  if (object == nullptr) return 0;
  rt::NodeExecutionRequest rq;
  rq.identity = {"ent", "u1"};
  rq.invocation_id = "inv.1";
  rq.governed_task_schema = std::string(rt::kGovernedTaskSchema);
  rq.input = *object;
  rq.video_governance_binding = *object;
  rt::NodeExecutionResult result;
  result.governed_result_schema = std::string(adapter::kGovernedResultSchema);
  result.governed_status = "completed";
  result.invocation_id = "inv.1";
  result.governance_receipt = *object;
  for (std::string_view code : kCodes) {
    rq.node.config.Set("capability_ref", code);
    (void)adapter::validateCoreVideoEvidenceBoundary(nullptr, rq);
    (void)adapter::validateCoreVideoEvidenceBoundary(object, rq);
    (void)adapter::validateCoreGovernedCapabilityResultEnvelope("completed", rq, result);
    (void)adapter::validateCoreVideoGovernanceReceipt(rq, result);
  }
  return 0;
}
