/*
 * Searches the JSON of local model calls for provider, model, token usage, request id and artifact
 * references, and shapes them into receipts and cloud audit records. For a workflow node the
 * receipt event is appended and persisted before the audit is sent, and a projected event marks a
 * successful send. The retry pass pairs the two event types by invocation id and sends again what
 * has no projected event. For a direct call the result object carries the receipt, so
 * attachCoreDirectAIReceipt has to run before coreDirectAIRuntimeAudit can find one.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_v1_ai_audit.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "veskcore/internal/adapter/core/idempotency.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_change_projection.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_governed.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_quality_repair.h"
#include "workflow/video/video_governance_runtime_binding.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace rt = workflow::runtimev1;

namespace {

// Usage deeper than this level of the output is not looked for.
constexpr int kMaxUsageDepth = 12;
// Events the projection retry reads back at the most.
constexpr size_t kMaxRetryEvents = 5000;

constexpr std::string_view kSourceWorkflow = "veskcore_local_model";
constexpr std::string_view kSourceDirect = "veskcore_direct_local_model";

// Presence of a key is enough, whatever its value: {"total_tokens": null} counts as usage and
// later reads as 0. Cached or reasoning counts alone do not qualify.
bool HasUsageKey(const json::Object& o) {
  for (std::string_view key :
       {"input_tokens", "prompt_tokens", "output_tokens", "completion_tokens", "total_tokens"}) {
    if (o.Contains(key)) return true;
  }
  return false;
}

// The whole text has to be one number in range: "12" gives 12, while "12a", "" and a value beyond
// 64 bits give nothing.
std::optional<int64_t> ParseInt64(std::string_view text) {
  int64_t v = 0;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);  // as a signed decimal reads it
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Accepts numbers and numeric strings, since either may carry a count. What cannot be read becomes
// 0, which coreUsageInt treats as absent.
int64_t UsageValue(const json::Value& v) {
  if (const std::string* s = v.IfString()) return ParseInt64(base::TrimSpace(*s)).value_or(0);
  const json::Number* n = v.IfNumber();
  if (n == nullptr) return 0;
  if (n->origin() == json::Number::Origin::kDouble) {
    double d = n->AsDouble();
    // The bounds are 2^63 and its negative. Casting a double outside the int64 range is undefined
    // behaviour, so the test must precede the cast; 12.9 becomes 12.
    if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d <= -9.2233720368547758e18) return 0;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (!n->IsIntegerLiteral()) return 0;
  return n->AsInt64().value_or(0);
}

bool ArtifactRefKey(std::string_view key) {
  return key == "artifact_ref" || key == "artifact_refs" || key.ends_with("_artifact_ref") ||
         key.ends_with("_artifact_refs");
}

// Declared ahead because the object and value forms call each other.
void CollectRefs(const json::Value& v, std::set<std::string>& out);
void CollectRefs(const json::Object& o, std::set<std::string>& out) {
  for (const auto& m : o) {
    if (ArtifactRefKey(m.key)) {
      auto take = [&](const json::Value& item) {
        if (const std::string* s = item.IfString()) {
          std::string ref = base::TrimSpace(*s);
          if (!ref.empty()) out.insert(std::move(ref));
        }
      };
      if (const json::Array* list = m.value.IfArray()) {
        for (const auto& item : *list) take(item);
      } else {
        take(m.value);
      }
    }
    // Runs for matching keys too, so an object inside an "artifact_refs" list is still searched
    // for reference keys of its own. Plain strings reached this way add nothing; they count just
    // under a matching key.
    CollectRefs(m.value, out);
  }
}
void CollectRefs(const json::Value& v, std::set<std::string>& out) {
  if (const json::Object* o = v.IfObject()) return CollectRefs(*o, out);
  if (const json::Array* a = v.IfArray()) {
    for (const auto& item : *a) CollectRefs(item, out);
  }
}

json::Array RefArray(const std::vector<std::string>& refs) {
  json::Array out;
  out.reserve(refs.size());
  for (const auto& r : refs) out.emplace_back(r);
  return out;
}

// Each search covers the whole output before the next key is tried, so a deeply nested
// "provider_request_id" wins over a "request_id" at the top.
std::string ProviderRequestID(const json::Object* output) {
  if (output == nullptr) return {};
  return base::FirstNonBlank(findCoreReceiptString(*output, "provider_request_id"),
                             findCoreReceiptString(*output, "request_id"),
                             findCoreReceiptString(*output, "prompt_id"));
}

// The receipt of one model call.
json::Object Receipt(std::string_view provider, std::string_view model, std::string_view request_status,
                     std::string_view usage_status, const std::string& provider_request_id,
                     const std::vector<std::string>& input_refs,
                     const std::vector<std::string>& output_refs) {
  // The count is fixed at 1 because a receipt stands for one call; the usage object has its own
  // request_count, taken from the output. An empty request id or reference list leaves its key
  // out.
  json::Object r{
      {"schema", kAIInvocationReceiptSchema}, {"provider", provider},         {"model", model},
      {"request_status", request_status},     {"usage_status", usage_status}, {"request_count", 1}};
  if (!provider_request_id.empty()) r.Set("provider_request_id", provider_request_id);
  if (!input_refs.empty()) r.Set("input_artifact_refs", RefArray(input_refs));
  if (!output_refs.empty()) r.Set("output_artifact_refs", RefArray(output_refs));
  return r;
}

// Without usage the key is absent rather than filled with zeros, so a reader can tell "not
// reported" from "used nothing".
json::Object Evidence(json::Object receipt, const std::optional<json::Object>& usage) {
  json::Object e{{"ai_invocation", std::move(receipt)}};
  if (usage) e.Set("usage", *usage);
  return e;
}

std::string Stamp(const base::Timestamp& t) {
  auto text = t.UTC().FormatRFC3339Nano();
  return text ? *text : std::string();
}

// The workflow node form of the invocation context.
json::Object WorkflowContext(const rt::NodeExecutionRequest& rq, std::string_view provider,
                             std::string_view model) {
  json::Object c{{"schema", kAIInvocationContextSchema},
                 {"source", kSourceWorkflow},
                 {"user_id", rq.identity.user_id},
                 {"application_id", rq.application_id},
                 {"workflow_id", rq.workflow_id},
                 {"workflow_instance_id", rq.instance_id},
                 {"workflow_node_id", rq.node.id},
                 {"attempt", rq.attempt},
                 {"capability", coreNodeCapabilityCode(rq)},
                 {"provider", provider},
                 {"model", model}};
  // The manifest, binding and governance keys appear just when the request carries them, so a
  // reader of the context has to treat them as optional.
  if (rq.production_manifest) {
    c.Set("manifest_id", rq.production_manifest->manifest_id);
    c.Set("manifest_revision", rq.production_manifest->revision);
    c.Set("manifest_content_hash", rq.production_manifest->content_hash);
  }
  if (rq.production_binding) {
    c.Set("provider_binding",
          json::Object{{"capability_code", rq.production_binding->capability_code},
                       {"provider_id", rq.production_binding->provider_id},
                       {"provider_type", rq.production_binding->provider_type},
                       {"execution_target_id", rq.production_binding->execution_target_id}});
  }
  if (rq.video_governance_binding) {
    // Read as given: the context reports the binding, it does not judge it.
    workflow::VideoGovernanceRuntimeBinding b;
    (void)json::FromValue(json::Value(*rq.video_governance_binding), b);
    c.Set("video_governance", json::Object{{"authority_scope", b.authority_scope},
                                           {"package_id", b.governance_package.package_id},
                                           {"package_version", b.governance_package.version},
                                           {"package_hash", b.governance_package.content_hash},
                                           {"binding_hash", b.content_hash}});
  }
  if (!base::IsBlank(rq.provider_policy_hash))
    c.Set("provider_policy_hash", base::TrimSpace(rq.provider_policy_hash));
  return c;
}

bool CloudConfigured(const Config& cfg) {
  return !base::IsBlank(cfg.VeskCloudBaseURL) && !base::IsBlank(cfg.InstanceToken);
}

// Failing here without a send matters on the workflow path: no projected event is recorded, so the
// receipt stays pending and a later retry can send it once the cloud is configured.
base::Status SendAudit(const Server& s, const RuntimeAuditPayload& p) {
  if (!CloudConfigured(s.cfg())) return base::Fail("veskcloud_not_configured");
  return sendRuntimeAuditPayload(s, p);
}

void AppendProjected(WorkflowV1Host& host, const rt::Identity& id, std::string_view instance_id,
                     std::string_view node_id, std::string_view invocation_id) {
  // The payload's invocation_id is what the retry pass matches against receipts, so it must equal
  // the receipt's id. Failures to append or persist are not reported; if the event is lost, a
  // later retry sends the same audit again.
  rt::Event ev;
  ev.instance_id = std::string(instance_id);
  ev.node_id = std::string(node_id);
  ev.type = std::string(kEventAIInvocationProjected);
  ev.status = "succeeded";
  ev.payload = json::Object{{"invocation_id", invocation_id}};
  if (host.service().AppendEvent(id, std::move(ev))) (void)host.persistWorkflowV1();
}

// A count of the usage object itself, else of the detail objects beside the totals: the
// chat and responses forms report cached and reasoning tokens only there, so the top
// level alone would read 0 for every such answer.
int64_t UsageCount(const json::Object& usage, std::initializer_list<std::string_view> keys,
                   std::initializer_list<std::string_view> details) {
  // A positive count at the top level wins, then the detail objects in the given order. With
  // {"prompt_tokens": 100, "prompt_tokens_details": {"cached_tokens": 40}} the top level has no
  // cached key, so the result is 40.
  if (int64_t n = coreUsageInt(usage, keys); n > 0) return n;
  for (std::string_view d : details) {
    if (const json::Object* o = usage.FindObject(d)) {
      if (int64_t n = coreUsageInt(*o, keys); n > 0) return n;
    }
  }
  return 0;
}

// The names are fragments looked for inside the lower-cased tool name, so they must be lower case
// themselves. Provider and model are the labels used when the output names none.
struct IdentityRow {
  std::initializer_list<std::string_view> names;
  std::string_view provider, model;
};
// Row order decides when a name holds fragments of several rows: "qwen_video_ocr" gets the
// "local-vision" row because it stands before the one with "qwen".
const IdentityRow kIdentityRows[] = {
    {{"speech_transcribe"}, "local-speech", "whisperx-selected"},
    {{"speech_tts"}, "local-speech", "cosyvoice-selected"},
    {{"talking_head"}, "local-avatar", "musetalk-selected"},
    {{"avatar_identity_generate"}, "local-avatar", "avatar-generation-selected"},
    {{"video_ocr"}, "local-vision", "ocr-selected"},
    {{"qwen", "codex", "space_understand", "requirements_understand"}, "managed-model", "provider-selected"},
};

}  // namespace

// --- usage and search helpers ---

const json::Object* findCoreUsageMap(const json::Object& o, int depth) {
  // Depth starts at 0 and level 12 is still searched. The pointer returned leads into the caller's
  // value, so it is valid just as long as that value is alive and unchanged.
  if (depth > kMaxUsageDepth) return nullptr;
  // A "usage" member is preferred to counters on the object itself, and those to anything deeper.
  // A "usage" object without a known key is not returned here, but the loop below still searches
  // inside it.
  if (const json::Object* usage = o.FindObject("usage"); usage && HasUsageKey(*usage)) return usage;
  if (HasUsageKey(o)) return &o;
  for (const auto& m : o) {
    if (const json::Object* found = findCoreUsageMap(m.value, depth + 1)) return found;
  }
  return nullptr;
}

const json::Object* findCoreUsageMap(const json::Value& v, int depth) {
  if (depth > kMaxUsageDepth) return nullptr;
  // The depth is passed on unchanged because this step only changes the overload; each member or
  // array item costs one level.
  if (const json::Object* o = v.IfObject()) return findCoreUsageMap(*o, depth);
  if (const json::Array* a = v.IfArray()) {
    for (const auto& item : *a) {
      if (const json::Object* found = findCoreUsageMap(item, depth + 1)) return found;
    }
  }
  return nullptr;
}

int64_t coreUsageInt(const json::Object& o, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const json::Value* v = o.Find(key);
    if (v == nullptr) continue;
    // A zero, negative or unreadable value does not end the search: {"input_tokens": 0,
    // "prompt_tokens": "57"} gives 57.
    if (int64_t n = UsageValue(*v); n > 0) return n;
  }
  return 0;
}

std::string findCoreReceiptString(const json::Object& o, std::string_view key) {
  // The object's own key is tried before its members, which are then searched depth first in their
  // order. So {"a": {"b": {"model": "x"}}, "c": {"model": "y"}} gives "x", though "y" lies less
  // deep.
  if (const std::string* s = o.FindString(key); s && !base::IsBlank(*s)) return base::TrimSpace(*s);
  for (const auto& m : o) {
    if (std::string found = findCoreReceiptString(m.value, key); !found.empty()) return found;
  }
  return {};
}

std::string findCoreReceiptString(const json::Value& v, std::string_view key) {
  if (const json::Object* o = v.IfObject()) return findCoreReceiptString(*o, key);
  if (const json::Array* a = v.IfArray()) {
    for (const auto& item : *a) {
      if (std::string found = findCoreReceiptString(item, key); !found.empty()) return found;
    }
  }
  return {};
}

std::vector<std::string> collectCoreAuditArtifactRefs(const json::Object& o) {
  std::set<std::string> refs;
  CollectRefs(o, refs);
  return {refs.begin(), refs.end()};
}

std::vector<std::string> collectCoreAuditArtifactRefs(const json::Value& v) {
  std::set<std::string> refs;
  CollectRefs(v, refs);
  return {refs.begin(), refs.end()};
}

NormalizedAIUsage safeNormalizedAIUsage(const json::Object* output, std::string_view provider,
                                        std::string_view model) {
  const json::Object* found = output ? findCoreUsageMap(*output) : nullptr;
  // Separates missing usage from usage whose counts are all 0; the latter still produces an object
  // marked as reported.
  if (found == nullptr) return {std::nullopt, std::string(kUsageNotReturned)};
  const int64_t input = coreUsageInt(*found, {"input_tokens", "prompt_tokens"});
  // Cached tokens are part of the input, so they are capped at it to keep the non-cached remainder
  // from going negative: input 100 with 120 cached is stored as 100 cached and 0 non-cached.
  const int64_t cached =
      std::min(input, UsageCount(*found, {"cached_input_tokens", "cache_read_input_tokens", "cached_tokens"},
                                 {"prompt_tokens_details", "input_tokens_details"}));
  const int64_t output_tokens = coreUsageInt(*found, {"output_tokens", "completion_tokens"});
  const int64_t reasoning =
      UsageCount(*found, {"reasoning_tokens", "reasoning_output_tokens", "output_reasoning_tokens"},
                 {"completion_tokens_details", "output_tokens_details"});
  // A positive total from the output is kept even when it differs from the sum. Otherwise it is
  // input plus output, for example 100 + 20 = 120; cached and reasoning counts are not added on
  // top.
  int64_t total = coreUsageInt(*found, {"total_tokens"});
  if (total <= 0) {
    // Both are positive 64-bit counts; their sum saturates instead of wrapping.
    total = input > std::numeric_limits<int64_t>::max() - output_tokens ? std::numeric_limits<int64_t>::max()
                                                                        : input + output_tokens;
  }
  // Usage without a positive count of its own describes at least one request.
  int64_t requests = coreUsageInt(*found, {"request_count"});
  if (requests <= 0) requests = 1;
  json::Object usage{{"provider", provider},           {"model", model},
                     {"usage_status", kUsageReported}, {"input_tokens", input},
                     {"cached_input_tokens", cached},  {"non_cached_input_tokens", input - cached},
                     {"output_tokens", output_tokens}, {"reasoning_tokens", reasoning},
                     {"total_tokens", total},          {"request_count", requests}};
  return {std::move(usage), std::string(kUsageReported)};
}

CoreDirectAIIdentity coreDirectAIIdentity(std::string_view tool_name, const json::Object* output) {
  const std::string name = base::ToLowerASCII(base::TrimSpace(tool_name));
  const IdentityRow* row = nullptr;
  for (const auto& r : kIdentityRows) {
    for (std::string_view n : r.names) {
      if (name.find(n) != std::string::npos) {
        row = &r;
        break;
      }
    }
    // Leaves the table at the first matching row; without this a later row would replace it.
    if (row) break;
  }
  // A matching row is enough to make this an AI call, even with a null output. A tool without a
  // row needs usage in its output; otherwise the default identity, with ai_call false, is
  // returned.
  if (row == nullptr && (output == nullptr || findCoreUsageMap(*output) == nullptr)) return {};
  const std::string out_provider = output ? findCoreReceiptString(*output, "provider") : std::string();
  const std::string out_model = output ? findCoreReceiptString(*output, "model") : std::string();
  CoreDirectAIIdentity id;
  // What the output says of itself comes before the row: "speech_tts" with an output of {"model":
  // "m1"} gives provider "local-speech" and model "m1".
  id.provider = base::FirstNonBlank(out_provider, row ? row->provider : std::string_view(), "unknown");
  id.model = base::FirstNonBlank(out_model, row ? row->model : std::string_view(), "unknown");
  id.ai_call = true;
  return id;
}

// --- workflow receipts ---

base::Result<std::optional<json::Object>> recordWorkflowLocalAIInvocation(
    Server& s, std::string_view dispatch_id, std::string_view request_status, const json::Object* output,
    const rt::NodeExecutionRequest& rq, const application::Provider& plan_provider) {
  // Tested before the host, so a provider of another kind gives an empty success even on a server
  // that has no workflow host.
  if (!base::EqualFold(base::TrimSpace(plan_provider.invocation_kind), "model")) {
    return std::optional<json::Object>();
  }
  WorkflowV1Host* host = s.workflowV1();
  if (host == nullptr) return base::Fail(kErrAIReceiptHostUnavailable);
  const std::string out_provider = output ? findCoreReceiptString(*output, "provider") : std::string();
  const std::string out_model = output ? findCoreReceiptString(*output, "model") : std::string();
  // The output is asked first because it can name what actually answered; the plan says what was
  // chosen beforehand.
  const std::string provider = base::FirstNonBlank(out_provider, plan_provider.provider_id, "unknown");
  const std::string model = base::FirstNonBlank(out_model, plan_provider.model_ref, "unknown");
  NormalizedAIUsage usage = safeNormalizedAIUsage(output, provider, model);
  json::Object receipt = Receipt(provider, model, request_status, usage.usage_status,
                                 ProviderRequestID(output), collectCoreAuditArtifactRefs(rq.input),
                                 output ? collectCoreAuditArtifactRefs(*output) : std::vector<std::string>());

  RuntimeAuditPayload audit;
  audit.enterprise_code = rq.identity.enterprise_code;
  audit.instance_code = s.cfg().InstanceCode;
  audit.task_id = rq.instance_id;
  audit.dispatch_id = std::string(dispatch_id);
  // Derived from the dispatch id alone, so "d7" gives "d7.ai" each time. This id ties the receipt
  // event to its projected event, and changing its form would separate new receipts from events
  // already stored.
  audit.invocation_id = std::string(dispatch_id) + ".ai";
  audit.standard_tool_code = coreNodeCapabilityCode(rq);
  audit.status = std::string(request_status);
  audit.request = WorkflowContext(rq, provider, model);
  audit.result = Evidence(receipt, usage.usage);
  audit.completed_at = Stamp(host->clock().Now());

  // The whole audit goes into the event so that a retry can send it again without the original
  // request. Every field has to be set before this conversion, or the stored copy would lack it.
  auto audit_value = json::ToValue(audit);
  if (!audit_value) return std::unexpected(audit_value.error());
  rt::Event ev;
  ev.instance_id = rq.instance_id;
  ev.node_id = rq.node.id;
  ev.type = std::string(kEventAIInvocationReceipt);
  ev.status = std::string(request_status);
  ev.payload =
      json::Object{{"invocation_id", audit.invocation_id}, {"runtime_audit", std::move(*audit_value)}};
  // Append, persist, then send: the receipt is stored before the cloud hears of it, so a crash or
  // a failed send leaves something to retry from. In the reverse order the cloud could hold an
  // audit that the instance has no receipt for.
  if (auto appended = host->service().AppendEvent(rq.identity, std::move(ev)); !appended) {
    return std::unexpected(appended.error());
  }
  // A failed write returns before the send, though the event has already been appended to the
  // service.
  if (auto st = host->persistWorkflowV1(); !st) return std::unexpected(st.error());

  // Bounded by the client's own limit, not by the node attempt: a slow cloud leaves the
  // projection pending for the restart retry.
  if (SendAudit(s, audit))
    AppendProjected(*host, rq.identity, rq.instance_id, rq.node.id, audit.invocation_id);
  // Returned whether or not the cloud took the audit; a failed send is not an error of the node
  // run.
  return std::optional<json::Object>(std::move(receipt));
}

base::Result<std::optional<json::Object>> recordWorkflowLocalAIInvocation(
    Server& s, std::string_view dispatch_id, std::string_view request_status, const json::Object* output,
    const rt::NodeExecutionRequest& rq, std::string_view plan_provider) {
  application::Provider provider;
  provider.invocation_kind = std::string(plan_provider);
  return recordWorkflowLocalAIInvocation(s, dispatch_id, request_status, output, rq, provider);
}

void retryWorkflowLocalAIInvocationProjections(Server& s, std::string_view enterprise_code,
                                               std::string_view user_id, std::string_view instance_id) {
  WorkflowV1Host* host = s.workflowV1();
  if (host == nullptr) return;
  const rt::Identity id{std::string(enterprise_code), std::string(user_id)};
  auto events = coreWorkflowEventsAll(id, host->service(), instance_id, kMaxRetryEvents);
  if (!events) return;
  auto invocation_of = [](const rt::Event& ev) {
    const std::string* v = ev.payload.FindString("invocation_id");
    return v ? base::TrimSpace(*v) : std::string();
  };
  // Projected ids are collected in a pass of their own because a projected event is appended after
  // its receipt. A single pass would meet the receipt first and send it again.
  std::set<std::string> projected;
  for (const auto& ev : *events) {
    if (ev.type == kEventAIInvocationProjected) projected.insert(invocation_of(ev));
  }
  for (const auto& ev : *events) {
    if (ev.type != kEventAIInvocationReceipt) continue;
    const std::string invocation = invocation_of(ev);
    // A receipt without an id cannot be paired with a projected event, so it is passed over rather
    // than sent on every retry.
    if (invocation.empty() || projected.contains(invocation)) continue;
    const json::Value* stored = ev.payload.Find("runtime_audit");
    if (stored == nullptr) continue;
    // The stored JSON is written out and decoded back into the payload type, so the audit keeps
    // its original ids and completion time. An entry that fails at any step is skipped and does
    // not hold up the rest.
    auto bytes = json::Write(*stored);
    if (!bytes) continue;
    auto audit = json::Decode<RuntimeAuditPayload>(*bytes);
    if (!audit) continue;
    // The projected event is recorded just after a successful send; otherwise the receipt stays
    // pending for the next pass.
    if (SendAudit(s, *audit)) AppendProjected(*host, id, instance_id, ev.node_id, invocation);
  }
}

void startWorkflowLocalAIInvocationProjectionRetries(WorkflowV1Host& host, const rt::Identity& id,
                                                     const std::vector<rt::InstanceRecord>& instances) {
  Server* s = host.server();
  if (s == nullptr) return;
  std::vector<std::string> ids;
  ids.reserve(instances.size());
  // The task may run after this call has returned, so it gets its own copies of the ids and the
  // identity. The server is captured as a pointer and has to outlive the task.
  for (const auto& inst : instances) ids.push_back(inst.instance_id);
  (void)s->tasks().Start([s, id, ids = std::move(ids)](const base::Context& ctx) {
    for (const auto& instance_id : ids) {
      // Cancellation is noticed between instances; one already begun goes through both of its
      // retries first.
      if (ctx.Done()) return;
      retryWorkflowLocalAIInvocationProjections(*s, id.enterprise_code, id.user_id, instance_id);
      retryCoreChangeAppliedProjections(*s, id, instance_id);
    }
  });
}

// --- direct calls ---

void attachCoreDirectAIReceipt(tool::ToolResult* result, const tool::ToolDispatch& d) {
  if (result == nullptr) return;
  // Points into the result being changed, so everything read from it is gathered before the
  // receipt is set below.
  const json::Object* object = result->result ? &*result->result : nullptr;
  CoreDirectAIIdentity id = coreDirectAIIdentity(d.tool_name, object);
  if (!id.ai_call) return;
  NormalizedAIUsage usage = safeNormalizedAIUsage(object, id.provider, id.model);
  const std::string status = base::IsBlank(result->status) ? std::string("unknown") : result->status;
  json::Object receipt =
      Receipt(id.provider, id.model, status, usage.usage_status, ProviderRequestID(object),
              d.arguments ? collectCoreAuditArtifactRefs(*d.arguments) : std::vector<std::string>(),
              object ? collectCoreAuditArtifactRefs(*object) : std::vector<std::string>());
  // A call that returned no object, such as a failed one, gets an empty one here so that its
  // receipt has a place.
  if (!result->result) result->result.emplace();
  result->result->Set("_ai_invocation_receipt", std::move(receipt));
  if (usage.usage) result->result->Set("_ai_invocation_usage", std::move(*usage.usage));
}

std::optional<RuntimeAuditPayload> coreDirectAIRuntimeAudit(const tool::ToolDispatch& d,
                                                            const tool::ToolResult& r) {
  // Reads the receipt already attached instead of deriving it again, so the audit and the result
  // the caller sees agree. A null here also covers a result without an object, which makes the
  // later uses of r.result valid.
  const json::Object* receipt = r.result ? r.result->FindObject("_ai_invocation_receipt") : nullptr;
  if (receipt == nullptr) return std::nullopt;
  json::Object evidence{{"ai_invocation", *receipt}};
  if (const json::Object* usage = r.result->FindObject("_ai_invocation_usage")) evidence.Set("usage", *usage);
  RuntimeAuditPayload p;
  // The tool's own completion time is preferred; the current time stands in when it is blank.
  p.completed_at = base::TrimSpace(r.completed_at);
  if (p.completed_at.empty()) p.completed_at = nowStamp();
  p.enterprise_code = base::FirstNonBlank(d.enterprise_code, r.enterprise_code);
  p.instance_code = base::FirstNonBlank(d.instance_code, r.instance_code);
  p.task_id = r.task_id;
  p.dispatch_id = base::FirstNonBlank(d.idempotency_key, r.task_id + ".dispatch");
  // The ".ai" is added after the choice, so it ends whichever id is taken. With task "t1" and no
  // other ids, the dispatch id is "t1.dispatch" and the invocation id "t1.invoke.ai".
  p.invocation_id = base::FirstNonBlank(r.invocation_id, d.idempotency_key, r.task_id + ".invoke") + ".ai";
  p.status = base::IsBlank(r.status) ? std::string("unknown") : r.status;
  p.standard_tool_code = r.tool_name;
  p.request = json::Object{
      {"schema", kAIInvocationContextSchema},
      {"source", kSourceDirect},
      {"user_id", d.user_id},
      {"task_id", d.task_id},
      {"task_code", d.task_code},
      {"tool_name", d.tool_name},
      {"input_artifact_refs",
       RefArray(d.arguments ? collectCoreAuditArtifactRefs(*d.arguments) : std::vector<std::string>())}};
  p.result = std::move(evidence);
  return p;
}

void reportCoreDirectAIRuntimeAudit(const Server& s, const tool::ToolDispatch& d, const tool::ToolResult& r) {
  const Config& cfg = s.cfg();
  // Checked first so that no audit is built that could not be sent. No event is stored on this
  // path, so an audit that is not delivered is not picked up by the workflow retry.
  if (!CloudConfigured(cfg)) return;
  auto audit = coreDirectAIRuntimeAudit(d, r);
  if (!audit) return;
  // The configuration comes last: codes from the dispatch, then from the result, were already
  // tried when the audit was built.
  audit->enterprise_code = base::FirstNonBlank(audit->enterprise_code, cfg.EnterpriseCode);
  audit->instance_code = base::FirstNonBlank(audit->instance_code, cfg.InstanceCode);
  (void)sendRuntimeAuditPayload(s, *audit);
}

}  // namespace veskcore::adapter
