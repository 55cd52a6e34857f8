// AI invocation receipts: the usage alias table and the searches through nested results,
// workflow receipts recorded as instance events and projected to a fake cloud's runtime
// audit over HTTP (a failed projection resent by the retry and at restart), and a direct
// skill run through the dispatch path whose result carries its receipt.
#include "veskcore/internal/adapter/workflowhost/workflow_v1_ai_audit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "veskcore/internal/adapter/core/cloud_rig_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"
#include "workflow/runtimev1/test_fixture.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;
using base::testkit::Answer;
using base::testkit::FakeCloud;

// Scripting and counting both go by this one path, so a projection posted elsewhere shows up as a
// missing request.
constexpr std::string_view kAuditPath = "/api/v1/desktop/runtime/audit";

using testing::IntMember;
using testing::ObjectOf;
using testing::StringMember;

// --- usage and search helpers ---

TEST(AIUsage, AliasTable) {
  // Columns after the JSON text are the expected counts. In each row non_cached is input minus
  // cached, and total is input plus out unless the text reports a total of its own.
  struct Row {
    const char* name;
    const char* output;
    int64_t input, cached, non_cached, out, reasoning, total, requests;
  };
  // First row traced: " 120 " is trimmed and parsed to 120, the cached 500 is cut down to that
  // 120, which leaves 0 non-cached, the total becomes 120 + 30 = 150, and a missing request count
  // reads as 1.
  const Row rows[] = {
      {"prompt as string, cached capped at input",
       R"({"usage":{"prompt_tokens":" 120 ","completion_tokens":30,"cached_tokens":500}})", 120, 120, 0, 30,
       0, 150, 1},
      {"zero is not a count: the next alias is read", R"({"input_tokens":0,"prompt_tokens":10})", 10, 0, 10,
       0, 0, 10, 1},
      {"reported total and requests kept",
       R"({"usage":{"input_tokens":100,"cache_read_input_tokens":40,"output_tokens":20,)"
       R"("reasoning_output_tokens":5,"total_tokens":999,"request_count":3}})",
       100, 40, 60, 20, 5, 999, 3},
      {"reasoning is not added to the total",
       R"({"usage":{"input_tokens":1,"output_tokens":2,"output_reasoning_tokens":50}})", 1, 0, 1, 2, 50, 3,
       1},
      {"fractions, exponents, negatives and junk read 0",
       R"({"usage":{"input_tokens":2.5,"prompt_tokens":"1e3","output_tokens":-4,"completion_tokens":"x",)"
       R"("total_tokens":true}})",
       0, 0, 0, 0, 0, 0, 1},
      {"cached and reasoning counts of the detail objects",
       R"({"usage":{"prompt_tokens":50,"completion_tokens":20,"total_tokens":70,)"
       R"("prompt_tokens_details":{"cached_tokens":30},"completion_tokens_details":{"reasoning_tokens":8}}})",
       50, 30, 20, 20, 8, 70, 1},
      {"the responses form of the details",
       R"({"usage":{"input_tokens":9,"output_tokens":2,"input_tokens_details":{"cached_tokens":4},)"
       R"("output_tokens_details":{"reasoning_tokens":1}}})",
       9, 4, 5, 2, 1, 11, 1},
      {"a top-level count wins over the details",
       R"({"usage":{"input_tokens":9,"cached_tokens":2,"input_tokens_details":{"cached_tokens":4}}})", 9, 2,
       7, 0, 0, 9, 1},
      {"a whole number with a fraction part is not an integer literal",
       R"({"usage":{"input_tokens":7.0,"prompt_tokens":8}})", 8, 0, 8, 0, 0, 8, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    json::Object output = ObjectOf(row.output);
    // The output is passed by pointer because a call may have produced none. The provider and
    // model given here are copied into the usage object, where the checks below look for them.
    NormalizedAIUsage got = safeNormalizedAIUsage(&output, "prov", "mod");
    EXPECT_EQ(got.usage_status, "reported");
    // Fatal, since the next line dereferences the optional.
    ASSERT_TRUE(got.usage);
    const json::Object& u = *got.usage;
    EXPECT_EQ(StringMember(u, "provider"), "prov");
    EXPECT_EQ(StringMember(u, "model"), "mod");
    EXPECT_EQ(StringMember(u, "usage_status"), "reported");
    EXPECT_EQ(IntMember(u, "input_tokens"), row.input);
    EXPECT_EQ(IntMember(u, "cached_input_tokens"), row.cached);
    EXPECT_EQ(IntMember(u, "non_cached_input_tokens"), row.non_cached);
    EXPECT_EQ(IntMember(u, "output_tokens"), row.out);
    EXPECT_EQ(IntMember(u, "reasoning_tokens"), row.reasoning);
    EXPECT_EQ(IntMember(u, "total_tokens"), row.total);
    EXPECT_EQ(IntMember(u, "request_count"), row.requests);
  }
  // "tokens" is not one of the accepted aliases, so an object holding a number under it still
  // counts as having no usage.
  json::Object none = ObjectOf(R"({"text":"hello","tokens":5})");
  NormalizedAIUsage missing = safeNormalizedAIUsage(&none, "p", "m");
  EXPECT_FALSE(missing.usage);
  EXPECT_EQ(missing.usage_status, "provider_did_not_return_usage");
  EXPECT_EQ(safeNormalizedAIUsage(nullptr, "p", "m").usage_status, "provider_did_not_return_usage");
  // Counts built in memory: integers as they are, floats truncated toward zero.
  json::Object built{{"input_tokens", int64_t{12}}, {"output_tokens", 3.9}};
  // A double held in memory is cut to its whole part, 3.9 to 3, whereas the table's 2.5 and 7.0,
  // read from JSON text, give no count at all.
  EXPECT_EQ(coreUsageInt(built, {"input_tokens"}), 12);
  EXPECT_EQ(coreUsageInt(built, {"output_tokens"}), 3);
}

// Pins the order of the search (a "usage" member before the object around it), its descent into
// lists, and the depth at which it gives up.
TEST(AIUsage, SearchDepthAndNesting) {
  json::Object nested = ObjectOf(R"({"result":{"usage":{"total_tokens":7},"input_tokens":9}})");
  const json::Object* found = findCoreUsageMap(nested);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(IntMember(*found, "total_tokens"), 7);
  // The inner map was returned, not "result", which also has a token key and would have matched if
  // it had been tested first.
  EXPECT_FALSE(found->Contains("input_tokens"));
  // A "usage" member without any token key is not the usage; its parent may be.
  json::Object parent = ObjectOf(R"({"usage":{"cost":1},"prompt_tokens":4})");
  // Comparing addresses shows that the search returns a pointer into its argument and not a copy,
  // so the searched object must outlive the result.
  EXPECT_EQ(findCoreUsageMap(parent), &parent);
  json::Object in_list = ObjectOf(R"({"items":[{"x":1},{"completion_tokens":2}]})");
  // The first list element has no token key and is passed over; the second one matches.
  ASSERT_NE(findCoreUsageMap(in_list), nullptr);
  EXPECT_EQ(IntMember(*findCoreUsageMap(in_list), "completion_tokens"), 2);

  // Puts the token object under the given number of "a" members: wrapped(2) gives
  // {"a":{"a":{"input_tokens":5}}}.
  auto wrapped = [](int levels) {
    std::string text = R"({"input_tokens":5})";
    for (int i = 0; i < levels; ++i) text = R"({"a":)" + text + "}";
    return ObjectOf(text);
  };
  // Both sides of the depth limit: twelve wrappers are still searched, a thirteenth puts the
  // counts out of reach. Changing the limit in the search means changing both numbers here.
  json::Object at_twelve = wrapped(12);
  EXPECT_NE(findCoreUsageMap(at_twelve), nullptr);
  json::Object too_deep = wrapped(13);
  EXPECT_EQ(findCoreUsageMap(too_deep), nullptr);
  // Usage that lies too deep is reported just like usage that was not returned; the status does
  // not tell the two apart.
  EXPECT_EQ(safeNormalizedAIUsage(&too_deep, "p", "m").usage_status, "provider_did_not_return_usage");
}

TEST(AIUsage, ReceiptStringsAndArtifactRefs) {
  json::Object out = ObjectOf(
      R"({"meta":{"provider":"  ","inner":[{"provider":" qwen-local "}]},"request_id":"r-1","model":7})");
  // The blank outer provider does not end the search. It goes on into the list and returns the
  // inner value trimmed.
  EXPECT_EQ(findCoreReceiptString(out, "provider"), "qwen-local");
  EXPECT_EQ(findCoreReceiptString(out, "request_id"), "r-1");
  // The number 7 is not turned into text: a model that is not a string reads as absent.
  EXPECT_EQ(findCoreReceiptString(out, "model"), "");
  EXPECT_EQ(findCoreReceiptString(out, "absent"), "");

  // A key counts when it is, or ends in, artifact_ref or artifact_refs, with the underscore in
  // place. Either form may hold one string, and the plural also a list. Values are trimmed; blanks
  // and non-strings are dropped.
  json::Object refs = ObjectOf(R"({
    "artifact_ref": " artifact://b ",
    "mask_artifact_refs": ["artifact://a", "", "artifact://b", 5],
    "_artifact_ref": "artifact://c",
    "artifact_reference": "artifact://no",
    "artifactref": "artifact://no",
    "nested": [{"video_artifact_ref": "artifact://d", "artifact_refs": "artifact://e"}],
    "blank_artifact_ref": "   "
  })");
  EXPECT_EQ(collectCoreAuditArtifactRefs(refs),
            (std::vector<std::string>{"artifact://a", "artifact://b", "artifact://c", "artifact://d",
                                      "artifact://e"}));
}

TEST(AIDirectIdentity, Table) {
  struct Row {
    const char* tool;
    const char* output;
    bool ai;
    const char* provider;
    const char* model;
  };
  // The tool name is matched trimmed and without regard to case. A matching name supplies a
  // default provider and model, which values found in the output replace. A name that matches
  // nothing counts as an AI call only when the output has usage, and its gaps then read "unknown".
  const Row rows[] = {
      {" Speech_TTS_v2 ", "{}", true, "local-speech", "cosyvoice-selected"},
      {"speech_transcribe", "{}", true, "local-speech", "whisperx-selected"},
      {"x.talking_head", "{}", true, "local-avatar", "musetalk-selected"},
      {"avatar_identity_generate", "{}", true, "local-avatar", "avatar-generation-selected"},
      {"VIDEO_OCR", "{}", true, "local-vision", "ocr-selected"},
      {"qwen.chat", "{}", true, "managed-model", "provider-selected"},
      {"requirements_understand", R"({"provider":"p1","model":"m1"})", true, "p1", "m1"},
      {"plain.tool", "{}", false, "", ""},
      {"plain.tool", R"({"usage":{"total_tokens":3}})", true, "unknown", "unknown"},
      {"plain.tool", R"({"usage":{"total_tokens":3},"provider":"p2"})", true, "p2", "unknown"},
  };
  for (const auto& row : rows) {
    // The output belongs in the trace because "plain.tool" heads three rows that differ only
    // there.
    SCOPED_TRACE(row.tool + std::string(" ") + row.output);
    json::Object out = ObjectOf(row.output);
    CoreDirectAIIdentity id = coreDirectAIIdentity(row.tool, &out);
    EXPECT_EQ(id.ai_call, row.ai);
    EXPECT_EQ(id.provider, row.provider);
    EXPECT_EQ(id.model, row.model);
  }
  // With neither a matching name nor an output to search, nothing marks this as an AI call.
  EXPECT_FALSE(coreDirectAIIdentity("plain.tool", nullptr).ai_call);
}

// A dispatch without an idempotency key, so ids have to come from the task id. Its
// voice_artifact_ref argument is what later appears among the receipt's input references.
tool::ToolDispatch DirectDispatch(std::string tool) {
  tool::ToolDispatch d;
  d.protocol_version = std::string(tool::kDispatchProtocol);
  d.user_id = "u1";
  d.enterprise_code = "ent";
  // Left blank so that the audit has to take the instance code from elsewhere; a test that sends
  // the dispatch to a server sets its own.
  d.instance_code = "";
  d.task_id = "task-1";
  d.task_code = "speak";
  d.tool_name = std::move(tool);
  d.executor_type = "local_skill";
  d.arguments = ObjectOf(R"({"voice_artifact_ref":"artifact://cloud/voice","text":"hi"})");
  return d;
}

TEST(AIDirectReceipt, AttachedAndAudited) {
  tool::ToolDispatch d = DirectDispatch("Speech_TTS_v2");
  tool::ToolResult r;
  r.task_id = "task-1";
  r.tool_name = d.tool_name;
  r.instance_code = "desk-9";
  // A status of blanks only must come out as "unknown" in both the receipt and the audit.
  r.status = "  ";
  // The receipt is written into the result itself, which starts without a result object here.
  attachCoreDirectAIReceipt(&r, d);
  ASSERT_TRUE(r.result);  // created for the receipt
  const json::Object* receipt = r.result->FindObject("_ai_invocation_receipt");
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(StringMember(*receipt, "schema"), "tessiva.ai_invocation_receipt.v1");
  EXPECT_EQ(StringMember(*receipt, "provider"), "local-speech");
  EXPECT_EQ(StringMember(*receipt, "model"), "cosyvoice-selected");
  EXPECT_EQ(StringMember(*receipt, "request_status"), "unknown");
  EXPECT_EQ(StringMember(*receipt, "usage_status"), "provider_did_not_return_usage");
  EXPECT_EQ(IntMember(*receipt, "request_count"), 1);
  // Facts that are not known are left out of the receipt, not stored as empty strings or lists.
  // Readers must test for the member first.
  EXPECT_FALSE(receipt->Contains("provider_request_id"));
  EXPECT_FALSE(receipt->Contains("output_artifact_refs"));
  ASSERT_NE(receipt->FindArray("input_artifact_refs"), nullptr);
  EXPECT_FALSE(r.result->Contains("_ai_invocation_usage"));

  // The audit is built from the dispatch and the result together, after the receipt has been
  // attached, and an empty optional means there is nothing to audit.
  auto audit = coreDirectAIRuntimeAudit(d, r);
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->enterprise_code, "ent");
  EXPECT_EQ(audit->instance_code, "desk-9");  // the result's, the dispatch's being blank
  // With no key and no invocation id both names derive from the task: "task-1" gives
  // "task-1.dispatch" and "task-1.invoke.ai".
  EXPECT_EQ(audit->dispatch_id, "task-1.dispatch");
  EXPECT_EQ(audit->invocation_id, "task-1.invoke.ai");
  EXPECT_EQ(audit->status, "unknown");
  EXPECT_EQ(audit->standard_tool_code, "Speech_TTS_v2");
  EXPECT_FALSE(audit->completed_at.empty());
  ASSERT_TRUE(audit->request && audit->result);
  EXPECT_EQ(StringMember(*audit->request, "source"), "veskcore_direct_local_model");
  EXPECT_EQ(StringMember(*audit->request, "tool_name"), "Speech_TTS_v2");
  // The reference comes from the dispatch's arguments; "hi" under "text" is not collected.
  EXPECT_EQ(json::Write(*audit->request->Find("input_artifact_refs")).value(),
            R"(["artifact://cloud/voice"])");
  EXPECT_NE(audit->result->FindObject("ai_invocation"), nullptr);
  EXPECT_FALSE(audit->result->Contains("usage"));

  // An idempotency key names the dispatch and the invocation; the result's own
  // invocation id comes first.
  d.idempotency_key = "key-1";
  EXPECT_EQ(coreDirectAIRuntimeAudit(d, r)->invocation_id, "key-1.ai");
  r.invocation_id = "inv-7";
  EXPECT_EQ(coreDirectAIRuntimeAudit(d, r)->invocation_id, "inv-7.ai");
  // The result's invocation id renames the invocation only; the dispatch keeps the idempotency key
  // as its name.
  EXPECT_EQ(coreDirectAIRuntimeAudit(d, r)->dispatch_id, "key-1");

  // A tool without a row and without usage gets no receipt and no audit.
  tool::ToolResult plain;
  plain.result = ObjectOf(R"({"text":"x"})");
  attachCoreDirectAIReceipt(&plain, DirectDispatch("plain.tool"));
  EXPECT_FALSE(plain.result->Contains("_ai_invocation_receipt"));
  EXPECT_FALSE(coreDirectAIRuntimeAudit(DirectDispatch("plain.tool"), plain));
  attachCoreDirectAIReceipt(nullptr, d);  // nothing to change
}

// --- workflow receipts over HTTP ---

const rt::Identity kAuditID{"ent", "u1"};

// Runs each test against a server with its own fake cloud. A test scripts the cloud's answers,
// starts the rig, then inserts the workflow instance, which must exist before a receipt can be
// stored as one of its events.
class WorkflowAIReceipts : public ::testing::Test {
 protected:
  // Returns void because gtest's fatal assertions can be used only in functions that return
  // nothing.
  void Insert(const std::string& id) {
    ASSERT_TRUE(rig_.service().InsertInstance(
        rt::testing::PlainInstance(kAuditID.enterprise_code, kAuditID.user_id, id)));
  }
  // The capability reference and the policy hash are padded with blanks on purpose: the audit must
  // show them as "demo.speak" and "sha256:abc". The input holds one artifact reference for the
  // receipt to pick up.
  rt::NodeExecutionRequest NodeRequest(const std::string& instance, const std::string& node = "s1") {
    rt::NodeExecutionRequest rq;
    rq.identity = kAuditID;
    rq.instance_id = instance;
    rq.workflow_id = "wf";
    rq.application_id = "app.demo";
    rq.attempt = 1;
    rq.node.id = node;
    rq.node.type = "skill";
    rq.node.config.Set("capability_ref", " demo.speak ");
    rq.input = ObjectOf(R"({"source_artifact_ref":"artifact://cloud/in"})");
    rq.provider_policy_hash = " sha256:abc ";
    return rq;
  }
  // The default kind is padded and in mixed case, so each test that uses it also checks that the
  // kind is compared trimmed and without regard to case.
  static application::Provider ModelProvider(std::string kind = " Model ") {
    application::Provider p;
    p.provider_id = "local-llm";
    p.model_ref = "qwen-7b";
    p.invocation_kind = std::move(kind);
    return p;
  }

  testing::CloudServerRig rig_{"ai-receipts"};
};

TEST_F(WorkflowAIReceipts, RecordedAsEventAndProjectedToTheCloud) {
  rig_.cloud.On("POST", std::string(kAuditPath), Answer::Json(200, "{}"));
  rig_.Start();
  Insert("wfi_a");
  // The usage sits one level down while the request id and the artifact reference are at the top,
  // so each has to be found by its own search.
  json::Object output = ObjectOf(
      R"({"text":"hi","result":{"usage":{"prompt_tokens":12,"completion_tokens":3}},"request_id":"req-9",)"
      R"("speech_artifact_ref":"artifact://desktop/out"})");
  // The first string joins instance, node and attempt. It becomes the audit's dispatch id, and
  // with ".ai" added the invocation id: "wfi_a.s1.1" gives "wfi_a.s1.1.ai".
  auto receipt = recordWorkflowLocalAIInvocation(*rig_.server, "wfi_a.s1.1", "succeeded", &output,
                                                 NodeRequest("wfi_a"), ModelProvider());
  ASSERT_TRUE(receipt) << receipt.error().text();
  // Two layers are checked: the outer one holds an error when the event could not be stored, the
  // inner one is empty when the provider is not a model.
  ASSERT_TRUE(*receipt);
  EXPECT_EQ(StringMember(**receipt, "provider"), "local-llm");
  EXPECT_EQ(StringMember(**receipt, "model"), "qwen-7b");
  EXPECT_EQ(StringMember(**receipt, "request_status"), "succeeded");
  EXPECT_EQ(StringMember(**receipt, "usage_status"), "reported");
  EXPECT_EQ(StringMember(**receipt, "provider_request_id"), "req-9");
  EXPECT_EQ(json::Write(*(*receipt)->Find("input_artifact_refs")).value(), R"(["artifact://cloud/in"])");
  EXPECT_EQ(json::Write(*(*receipt)->Find("output_artifact_refs")).value(), R"(["artifact://desktop/out"])");

  // No wait is needed before reading the events or the cloud's requests, as recording and sending
  // both finish inside the call.
  auto recorded = rig_.EventsOf("wfi_a", "node.ai_invocation_receipt");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].node_id, "s1");
  EXPECT_EQ(recorded[0].status, "succeeded");
  EXPECT_EQ(StringMember(recorded[0].payload, "invocation_id"), "wfi_a.s1.1.ai");
  // Shares its invocation_id with the receipt event. That id is how a later retry can tell which
  // receipts have already been delivered.
  auto projected = rig_.EventsOf("wfi_a", "node.ai_invocation_projected");
  ASSERT_EQ(projected.size(), 1u);
  EXPECT_EQ(StringMember(projected[0].payload, "invocation_id"), "wfi_a.s1.1.ai");
  EXPECT_EQ(projected[0].status, "succeeded");

  auto calls = rig_.cloud.Requests("POST", kAuditPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers.Get("Authorization"), "Bearer inst-tok");
  json::Object audit = ObjectOf(calls[0].body);
  EXPECT_EQ(StringMember(audit, "enterprise_code"), "ent");
  // The instance code names the desktop; the workflow instance travels in task_id.
  EXPECT_EQ(StringMember(audit, "instance_code"), "desk-1");
  EXPECT_EQ(StringMember(audit, "task_id"), "wfi_a");
  EXPECT_EQ(StringMember(audit, "dispatch_id"), "wfi_a.s1.1");
  EXPECT_EQ(StringMember(audit, "invocation_id"), "wfi_a.s1.1.ai");
  EXPECT_EQ(StringMember(audit, "standard_tool_code"), "demo.speak");
  EXPECT_EQ(StringMember(audit, "status"), "succeeded");
  const json::Object* request = audit.FindObject("request");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(StringMember(*request, "schema"), "tessiva.ai_invocation_context.v1");
  EXPECT_EQ(StringMember(*request, "source"), "veskcore_local_model");
  EXPECT_EQ(StringMember(*request, "capability"), "demo.speak");
  EXPECT_EQ(IntMember(*request, "attempt"), 1);
  EXPECT_EQ(StringMember(*request, "provider_policy_hash"), "sha256:abc");
  EXPECT_FALSE(request->Contains("video_governance"));
  // The conditional keeps an audit without a "result" from being dereferenced, so that case fails
  // at the assertion below instead of crashing the test.
  const json::Object* usage =
      audit.FindObject("result") ? audit.FindObject("result")->FindObject("usage") : nullptr;
  ASSERT_NE(usage, nullptr);
  // No total was reported, so it is the sum 12 + 3.
  EXPECT_EQ(IntMember(*usage, "total_tokens"), 15);
  EXPECT_EQ(StringMember(*usage, "provider"), "local-llm");

  // Written with the state file: a new process reads both events back.
  rig_.Stop();
  rig_.Start();
  EXPECT_EQ(rig_.EventsOf("wfi_a", "node.ai_invocation_receipt").size(), 1u);
  EXPECT_EQ(rig_.EventsOf("wfi_a", "node.ai_invocation_projected").size(), 1u);
}

// Covers who gets a receipt and which failures count: another kind of provider is no error, a
// failed projection is tolerated, and a receipt that cannot be stored is an error.
TEST_F(WorkflowAIReceipts, OnlyModelProvidersRecord) {
  rig_.Start();
  Insert("wfi_b");
  const json::Object output = ObjectOf(R"({"usage":{"total_tokens":4}})");
  // "models" shows that the whole kind is compared and not just its beginning.
  for (std::string kind : {"", "tool", "models", "local_process"}) {
    SCOPED_TRACE(kind);
    auto receipt = recordWorkflowLocalAIInvocation(*rig_.server, "wfi_b.s1.1", "succeeded", &output,
                                                   NodeRequest("wfi_b"), ModelProvider(kind));
    ASSERT_TRUE(receipt);
    // Success with an empty optional: the caller carries on without a receipt.
    EXPECT_FALSE(*receipt);
  }
  // The invocation-kind form of the call.
  auto by_kind = recordWorkflowLocalAIInvocation(*rig_.server, "wfi_b.s1.1", "failed", nullptr,
                                                 NodeRequest("wfi_b"), std::string_view("MODEL"));
  // This form passes a kind but no provider record, so the provider falls back to "unknown"; the
  // null output likewise means no usage.
  ASSERT_TRUE(by_kind && *by_kind);
  EXPECT_EQ(StringMember(**by_kind, "provider"), "unknown");
  EXPECT_EQ(StringMember(**by_kind, "usage_status"), "provider_did_not_return_usage");
  // One event in all: the four kinds refused above left nothing in the history.
  EXPECT_EQ(rig_.EventsOf("wfi_b", "node.ai_invocation_receipt").size(), 1u);
  // The fake answers 404: the projection stays pending, the receipt still stands.
  EXPECT_TRUE(rig_.EventsOf("wfi_b", "node.ai_invocation_projected").empty());
  // An unknown instance cannot take the event: the error fails the node.
  auto lost = recordWorkflowLocalAIInvocation(*rig_.server, "x", "failed", nullptr, NodeRequest("wfi_zz"),
                                              ModelProvider());
  // Unlike a failed send, a failed append is handed back to the caller.
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "workflow_not_found");
}

TEST_F(WorkflowAIReceipts, RetrySendsOnlyPendingProjections) {
  // The answers are used up in order: 200 for s1, 500 for s2, then 200 for the retry of s2.
  rig_.cloud.On("POST", std::string(kAuditPath),
                {Answer::Json(200, "{}"), Answer::Json(500, "{}"), Answer::Json(200, "{}")});
  rig_.Start();
  Insert("wfi_c");
  const json::Object output = ObjectOf(R"({"usage":{"total_tokens":4}})");
  ASSERT_TRUE(recordWorkflowLocalAIInvocation(*rig_.server, "wfi_c.s1.1", "succeeded", &output,
                                              NodeRequest("wfi_c", "s1"), ModelProvider()));
  ASSERT_TRUE(recordWorkflowLocalAIInvocation(*rig_.server, "wfi_c.s2.1", "failed", &output,
                                              NodeRequest("wfi_c", "s2"), ModelProvider()));
  // Both calls succeeded although the second send was refused; only s1 has its projected event.
  ASSERT_EQ(rig_.EventsOf("wfi_c", "node.ai_invocation_projected").size(), 1u);

  retryWorkflowLocalAIInvocationProjections(*rig_.server, "ent", "u1", "wfi_c");
  auto calls = rig_.cloud.Requests("POST", kAuditPath);
  // Two first sends and one resend. s1 is not sent again, because its invocation id already has a
  // projected event.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(StringMember(ObjectOf(calls[2].body), "invocation_id"), "wfi_c.s2.1.ai");
  EXPECT_EQ(calls[2].body, calls[1].body);  // the stored payload, byte for byte
  auto projected = rig_.EventsOf("wfi_c", "node.ai_invocation_projected");
  ASSERT_EQ(projected.size(), 2u);
  EXPECT_EQ(projected[1].node_id, "s2");
  EXPECT_EQ(StringMember(projected[1].payload, "invocation_id"), "wfi_c.s2.1.ai");

  // Nothing is pending any more.
  retryWorkflowLocalAIInvocationProjections(*rig_.server, "ent", "u1", "wfi_c");
  // The successful retry added the missing event, so a second pass finds no receipt left to send.
  EXPECT_EQ(rig_.cloud.Count("POST", kAuditPath), 3u);
  // Unknown instances and identities are silent.
  retryWorkflowLocalAIInvocationProjections(*rig_.server, "ent", "u2", "wfi_c");
  retryWorkflowLocalAIInvocationProjections(*rig_.server, "ent", "u1", "wfi_none");
  EXPECT_EQ(rig_.cloud.Count("POST", kAuditPath), 3u);
}

// The receipt event survives the stop and is the only record that a send is still owed; the new
// server has to work from that alone.
TEST_F(WorkflowAIReceipts, RestartResendsAFailedProjection) {
  rig_.cloud.On("POST", std::string(kAuditPath), Answer::Json(503, "{}"));
  rig_.Start();
  Insert("wfi_d");
  ASSERT_TRUE(rig_.host().persistWorkflowV1());
  ASSERT_TRUE(recordWorkflowLocalAIInvocation(*rig_.server, "wfi_d.s1.1", "succeeded", nullptr,
                                              NodeRequest("wfi_d"), ModelProvider()));
  EXPECT_TRUE(rig_.EventsOf("wfi_d", "node.ai_invocation_projected").empty());
  rig_.Stop();

  // Replaces the 503 before the server is built, since recovery may send as soon as it exists.
  rig_.cloud.On("POST", std::string(kAuditPath), Answer::Json(200, "{}"));
  rig_.Build();  // restart recovery resends in a task of its own
  // The count runs across both servers: the refused request is the first, the resend the second.
  ASSERT_TRUE(rig_.cloud.WaitForRequests("POST", kAuditPath, 2, std::chrono::seconds(30)));
  auto calls = rig_.cloud.Requests("POST", kAuditPath);
  EXPECT_EQ(StringMember(ObjectOf(calls[1].body), "invocation_id"), "wfi_d.s1.1.ai");
  // The projected event follows the answer; wait for it through the server's tasks.
  rig_.server->tasks().Stop();
  EXPECT_EQ(rig_.EventsOf("wfi_d", "node.ai_invocation_projected").size(), 1u);
}

// A server running the skills of fx with python3, its audits answered by cloud.
std::shared_ptr<Server> DirectDispatchServer(const skillruntime::testing::SkillFixture& fx,
                                             FakeCloud& cloud) {
  // Audits get an answer of their own, and the default success answer covers whatever else the
  // server asks of the cloud.
  cloud.On("POST", std::string(kAuditPath), Answer::Json(200, "{}"));
  cloud.SetDefault(Answer::Json(200, R"({"code":0,"msg":"ok","data":{}})"));
  // The lookup finds no variable, so settings on the test machine cannot change the configuration.
  Config cfg = LoadConfig([](std::string_view) { return std::nullopt; });
  cfg.RuntimeDir = fx.dir().string();
  cfg.PythonCommand = "python3";
  cfg.InstanceToken = "inst-tok";
  cfg.VeskCloudBaseURL = cloud.url();
  // Keeps a sync at start from adding requests that the test did not ask for.
  cfg.AutoSyncOnStart = false;
  return NewServer(cfg);
}

// A direct run of a local skill whose name marks a speech model: its tool result carries
// the receipt with the usage the skill reported, and the audit goes to the cloud.
TEST(AIDirectDispatch, SkillResultCarriesItsReceipt) {
  skillruntime::testing::SkillFixture fx;
  // The name contains "speech_tts", which marks it as a speech model. The skill names its provider
  // but no model, and gives one count as a string, so defaults and parsing are both exercised.
  fx.AddSkill("demo.speech_tts",
              "def run(**kw):\n"
              "    return {'audio': 'done', 'provider': 'cosy-local',\n"
              "            'usage': {'input_tokens': '21', 'output_tokens': 4}}\n");
  FakeCloud cloud;
  // Declared after the fixture and the cloud, so it is destroyed first, while the directory and
  // address it was given still exist.
  auto s = DirectDispatchServer(fx, cloud);
  tool::ToolDispatch d;
  d.protocol_version = std::string(tool::kDispatchProtocol);
  // The identity, generation and epoch come from the constants of the skill fixture, the same
  // source that set up the skill.
  d.enterprise_code = skillruntime::testing::kEnterprise;
  d.user_id = skillruntime::testing::kUser;
  d.instance_code = skillruntime::testing::kInstance;
  d.session_generation = skillruntime::testing::kGeneration;
  d.authorization_epoch = skillruntime::testing::kEpoch;
  d.task_id = "task-direct";
  d.domain_code = "desktop";
  d.task_code = "speak";
  d.tool_name = "demo.speech_tts";
  d.executor_type = "local_skill";
  d.idempotency_key = "direct-1";
  d.arguments = json::Object{{"text", "hi"}};
  auto [result, st] = s->ExecuteDispatch(d);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE(result.result);
  const json::Object* receipt = result.result->FindObject("_ai_invocation_receipt");
  ASSERT_NE(receipt, nullptr) << json::Write(json::Value(*result.result)).value();
  // The provider is the one the skill reported; the model, which it left out, falls back to the
  // default for its name.
  EXPECT_EQ(StringMember(*receipt, "provider"), "cosy-local");
  EXPECT_EQ(StringMember(*receipt, "model"), "cosyvoice-selected");
  EXPECT_EQ(StringMember(*receipt, "request_status"), "success");
  const json::Object* usage = result.result->FindObject("_ai_invocation_usage");
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(IntMember(*usage, "input_tokens"), 21);
  // The string '21' is read as 21, and 21 + 4 gives the total the skill did not report.
  EXPECT_EQ(IntMember(*usage, "total_tokens"), 25);

  // Once when the model answered, once with the published result; never the plain audit.
  ASSERT_TRUE(cloud.WaitForRequests("POST", kAuditPath, 2, std::chrono::seconds(30)));
  // Both audits must carry the same ids, derived from the idempotency key, so they describe one
  // invocation and not two.
  for (const auto& call : cloud.Requests("POST", kAuditPath)) {
    json::Object audit = ObjectOf(call.body);
    EXPECT_EQ(StringMember(audit, "invocation_id"), "direct-1.ai");
    EXPECT_EQ(StringMember(audit, "dispatch_id"), "direct-1");
    ASSERT_NE(audit.FindObject("request"), nullptr);
    EXPECT_EQ(StringMember(*audit.FindObject("request"), "source"), "veskcore_direct_local_model");
  }
}

// A model tool the skill runtime cannot run still leaves its receipt: the failed result
// carries it and its audit goes out with the failed status.
TEST(AIDirectDispatch, FailedRunCarriesItsReceipt) {
  // No skill is added, so the run has nothing to execute. The "qwen." name alone makes it an AI
  // call.
  skillruntime::testing::SkillFixture fx;
  FakeCloud cloud;
  auto s = DirectDispatchServer(fx, cloud);
  tool::ToolDispatch d = DirectDispatch("qwen.missing");
  d.instance_code = "desk-9";
  d.domain_code = "desktop";
  d.idempotency_key = "direct-2";
  auto [result, st] = s->ExecuteDispatch(d);
  // The status fails, yet the result beside it is filled in; a caller that drops the result on
  // failure loses the receipt.
  ASSERT_FALSE(st);
  EXPECT_EQ(result.error_code, "desktop_dispatch_failed") << st.error().text();
  ASSERT_TRUE(result.result);
  const json::Object* receipt = result.result->FindObject("_ai_invocation_receipt");
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(StringMember(*receipt, "provider"), "managed-model");
  EXPECT_EQ(StringMember(*receipt, "request_status"), "failed");
  // The input references come from the dispatch, so they are present even though the skill
  // produced no output.
  EXPECT_EQ(json::Write(*receipt->Find("input_artifact_refs")).value(), R"(["artifact://cloud/voice"])");
  ASSERT_TRUE(cloud.WaitForRequests("POST", kAuditPath, 1, std::chrono::seconds(30)));
  json::Object audit = ObjectOf(cloud.Requests("POST", kAuditPath)[0].body);
  EXPECT_EQ(StringMember(audit, "status"), "failed");
  EXPECT_EQ(StringMember(audit, "invocation_id"), "direct-2.ai");
  EXPECT_EQ(StringMember(audit, "enterprise_code"), "ent");
  EXPECT_EQ(StringMember(audit, "instance_code"), "desk-9");
}

}  // namespace
}  // namespace veskcore::adapter
