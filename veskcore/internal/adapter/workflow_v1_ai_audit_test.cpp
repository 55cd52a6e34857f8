// AI invocation receipts: the usage alias table and the searches through nested results,
// workflow receipts recorded as instance events and projected to a fake cloud's runtime
// audit over HTTP (a failed projection resent by the retry and at restart), and a direct
// skill run through the dispatch path whose result carries its receipt.
#include "veskcore/internal/adapter/workflow_v1_ai_audit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/config.h"
#include "veskcore/internal/adapter/server.h"
#include "veskcore/internal/adapter/workflow_v1_host.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"
#include "workflow/runtimev1/test_fixture.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;
using base::testkit::Answer;
using base::testkit::FakeCloud;

constexpr std::string_view kAuditPath = "/api/v1/desktop/runtime/audit";

json::Object AuditParse(std::string_view text) {
  auto v = json::Read(text);
  EXPECT_TRUE(v && v->IsObject()) << text;
  return v && v->IsObject() ? v->AsObject() : json::Object{};
}

int64_t AuditInt(const json::Object& o, std::string_view key) {
  const json::Number* n = o.FindNumber(key);
  return n ? n->AsInt64().value_or(-1) : -1;
}

std::string AuditStr(const json::Object& o, std::string_view key) {
  const std::string* s = o.FindString(key);
  return s ? *s : std::string("<absent>");
}

// --- usage and search helpers ---

TEST(AIUsage, AliasTable) {
  struct Row {
    const char* name;
    const char* output;
    int64_t input, cached, non_cached, out, reasoning, total, requests;
  };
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
    json::Object output = AuditParse(row.output);
    NormalizedAIUsage got = safeNormalizedAIUsage(&output, "prov", "mod");
    EXPECT_EQ(got.usage_status, "reported");
    ASSERT_TRUE(got.usage);
    const json::Object& u = *got.usage;
    EXPECT_EQ(AuditStr(u, "provider"), "prov");
    EXPECT_EQ(AuditStr(u, "model"), "mod");
    EXPECT_EQ(AuditStr(u, "usage_status"), "reported");
    EXPECT_EQ(AuditInt(u, "input_tokens"), row.input);
    EXPECT_EQ(AuditInt(u, "cached_input_tokens"), row.cached);
    EXPECT_EQ(AuditInt(u, "non_cached_input_tokens"), row.non_cached);
    EXPECT_EQ(AuditInt(u, "output_tokens"), row.out);
    EXPECT_EQ(AuditInt(u, "reasoning_tokens"), row.reasoning);
    EXPECT_EQ(AuditInt(u, "total_tokens"), row.total);
    EXPECT_EQ(AuditInt(u, "request_count"), row.requests);
  }
  json::Object none = AuditParse(R"({"text":"hello","tokens":5})");
  NormalizedAIUsage missing = safeNormalizedAIUsage(&none, "p", "m");
  EXPECT_FALSE(missing.usage);
  EXPECT_EQ(missing.usage_status, "provider_did_not_return_usage");
  EXPECT_EQ(safeNormalizedAIUsage(nullptr, "p", "m").usage_status, "provider_did_not_return_usage");
  // Counts built in memory: integers as they are, floats truncated toward zero.
  json::Object built{{"input_tokens", int64_t{12}}, {"output_tokens", 3.9}};
  EXPECT_EQ(coreUsageInt(built, {"input_tokens"}), 12);
  EXPECT_EQ(coreUsageInt(built, {"output_tokens"}), 3);
}

TEST(AIUsage, SearchDepthAndNesting) {
  json::Object nested = AuditParse(R"({"result":{"usage":{"total_tokens":7},"input_tokens":9}})");
  const json::Object* found = findCoreUsageMap(nested);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(AuditInt(*found, "total_tokens"), 7);
  EXPECT_FALSE(found->Contains("input_tokens"));
  // A "usage" member without any token key is not the usage; its parent may be.
  json::Object parent = AuditParse(R"({"usage":{"cost":1},"prompt_tokens":4})");
  EXPECT_EQ(findCoreUsageMap(parent), &parent);
  json::Object in_list = AuditParse(R"({"items":[{"x":1},{"completion_tokens":2}]})");
  ASSERT_NE(findCoreUsageMap(in_list), nullptr);
  EXPECT_EQ(AuditInt(*findCoreUsageMap(in_list), "completion_tokens"), 2);

  auto wrapped = [](int levels) {
    std::string text = R"({"input_tokens":5})";
    for (int i = 0; i < levels; ++i) text = R"({"a":)" + text + "}";
    return AuditParse(text);
  };
  json::Object at_twelve = wrapped(12);
  EXPECT_NE(findCoreUsageMap(at_twelve), nullptr);
  json::Object too_deep = wrapped(13);
  EXPECT_EQ(findCoreUsageMap(too_deep), nullptr);
  EXPECT_EQ(safeNormalizedAIUsage(&too_deep, "p", "m").usage_status, "provider_did_not_return_usage");
}

TEST(AIUsage, ReceiptStringsAndArtifactRefs) {
  json::Object out = AuditParse(
      R"({"meta":{"provider":"  ","inner":[{"provider":" qwen-local "}]},"request_id":"r-1","model":7})");
  EXPECT_EQ(findCoreReceiptString(out, "provider"), "qwen-local");
  EXPECT_EQ(findCoreReceiptString(out, "request_id"), "r-1");
  EXPECT_EQ(findCoreReceiptString(out, "model"), "");
  EXPECT_EQ(findCoreReceiptString(out, "absent"), "");

  json::Object refs = AuditParse(R"({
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
    SCOPED_TRACE(row.tool + std::string(" ") + row.output);
    json::Object out = AuditParse(row.output);
    CoreDirectAIIdentity id = coreDirectAIIdentity(row.tool, &out);
    EXPECT_EQ(id.ai_call, row.ai);
    EXPECT_EQ(id.provider, row.provider);
    EXPECT_EQ(id.model, row.model);
  }
  EXPECT_FALSE(coreDirectAIIdentity("plain.tool", nullptr).ai_call);
}

tool::ToolDispatch DirectDispatch(std::string tool) {
  tool::ToolDispatch d;
  d.protocol_version = std::string(tool::kDispatchProtocol);
  d.user_id = "u1";
  d.enterprise_code = "ent";
  d.instance_code = "";
  d.task_id = "task-1";
  d.task_code = "speak";
  d.tool_name = std::move(tool);
  d.executor_type = "local_skill";
  d.arguments = AuditParse(R"({"voice_artifact_ref":"artifact://cloud/voice","text":"hi"})");
  return d;
}

TEST(AIDirectReceipt, AttachedAndAudited) {
  tool::ToolDispatch d = DirectDispatch("Speech_TTS_v2");
  tool::ToolResult r;
  r.task_id = "task-1";
  r.tool_name = d.tool_name;
  r.instance_code = "desk-9";
  r.status = "  ";
  attachCoreDirectAIReceipt(&r, d);
  ASSERT_TRUE(r.result);  // created for the receipt
  const json::Object* receipt = r.result->FindObject("_ai_invocation_receipt");
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(AuditStr(*receipt, "schema"), "tessiva.ai_invocation_receipt.v1");
  EXPECT_EQ(AuditStr(*receipt, "provider"), "local-speech");
  EXPECT_EQ(AuditStr(*receipt, "model"), "cosyvoice-selected");
  EXPECT_EQ(AuditStr(*receipt, "request_status"), "unknown");
  EXPECT_EQ(AuditStr(*receipt, "usage_status"), "provider_did_not_return_usage");
  EXPECT_EQ(AuditInt(*receipt, "request_count"), 1);
  EXPECT_FALSE(receipt->Contains("provider_request_id"));
  EXPECT_FALSE(receipt->Contains("output_artifact_refs"));
  ASSERT_NE(receipt->FindArray("input_artifact_refs"), nullptr);
  EXPECT_FALSE(r.result->Contains("_ai_invocation_usage"));

  auto audit = coreDirectAIRuntimeAudit(d, r);
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->enterprise_code, "ent");
  EXPECT_EQ(audit->instance_code, "desk-9");  // the result's, the dispatch's being blank
  EXPECT_EQ(audit->dispatch_id, "task-1.dispatch");
  EXPECT_EQ(audit->invocation_id, "task-1.invoke.ai");
  EXPECT_EQ(audit->status, "unknown");
  EXPECT_EQ(audit->standard_tool_code, "Speech_TTS_v2");
  EXPECT_FALSE(audit->completed_at.empty());
  ASSERT_TRUE(audit->request && audit->result);
  EXPECT_EQ(AuditStr(*audit->request, "source"), "veskcore_direct_local_model");
  EXPECT_EQ(AuditStr(*audit->request, "tool_name"), "Speech_TTS_v2");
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
  EXPECT_EQ(coreDirectAIRuntimeAudit(d, r)->dispatch_id, "key-1");

  // A tool without a row and without usage gets no receipt and no audit.
  tool::ToolResult plain;
  plain.result = AuditParse(R"({"text":"x"})");
  attachCoreDirectAIReceipt(&plain, DirectDispatch("plain.tool"));
  EXPECT_FALSE(plain.result->Contains("_ai_invocation_receipt"));
  EXPECT_FALSE(coreDirectAIRuntimeAudit(DirectDispatch("plain.tool"), plain));
  attachCoreDirectAIReceipt(nullptr, d);  // nothing to change
}

// --- workflow receipts over HTTP ---

const rt::Identity kAuditID{"ent", "u1"};

class WorkflowAIReceipts : public ::testing::Test {
 protected:
  Config AuditConfig() {
    Config cfg = LoadConfig([](std::string_view) { return std::nullopt; });
    cfg.RuntimeDir = dir_.path();
    cfg.VeskCloudBaseURL = cloud_.url() + "/";
    cfg.InstanceToken = " inst-tok ";
    cfg.EnterpriseCode = kAuditID.enterprise_code;
    cfg.UserID = kAuditID.user_id;
    cfg.InstanceCode = "desk-1";
    cfg.AutoSyncOnStart = false;
    return cfg;
  }
  void Start() {
    server_ = NewServer(AuditConfig());
    host_ = server_->workflowV1();
    ASSERT_NE(host_, nullptr);
    // The restart recovery of an empty start goes first, so it races nothing below.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_->tasks().running() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  }
  void Insert(const std::string& id) {
    ASSERT_TRUE(host_->service().InsertInstance(
        rt::testing::PlainInstance(kAuditID.enterprise_code, kAuditID.user_id, id)));
  }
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
    rq.input = AuditParse(R"({"source_artifact_ref":"artifact://cloud/in"})");
    rq.provider_policy_hash = " sha256:abc ";
    return rq;
  }
  static application::Provider ModelProvider(std::string kind = " Model ") {
    application::Provider p;
    p.provider_id = "local-llm";
    p.model_ref = "qwen-7b";
    p.invocation_kind = std::move(kind);
    return p;
  }
  std::vector<rt::Event> EventsOf(const std::string& instance, std::string_view type) {
    std::vector<rt::Event> out;
    auto events = host_->service().Events(kAuditID, instance, 0, 500);
    EXPECT_TRUE(events);
    if (!events) return out;
    for (auto& ev : *events) {
      if (ev.type == type) out.push_back(ev);
    }
    return out;
  }
  void Stop() {
    server_.reset();
    host_ = nullptr;
  }

  FakeCloud cloud_;
  base::testkit::TempDir dir_{"ai-receipts"};
  std::shared_ptr<Server> server_;
  WorkflowV1Host* host_ = nullptr;
};

TEST_F(WorkflowAIReceipts, RecordedAsEventAndProjectedToTheCloud) {
  cloud_.On("POST", std::string(kAuditPath), Answer::Json(200, "{}"));
  Start();
  Insert("wfi_a");
  json::Object output = AuditParse(
      R"({"text":"hi","result":{"usage":{"prompt_tokens":12,"completion_tokens":3}},"request_id":"req-9",)"
      R"("speech_artifact_ref":"artifact://desktop/out"})");
  auto receipt = recordWorkflowLocalAIInvocation(*server_, "wfi_a.s1.1", "succeeded", &output,
                                                 NodeRequest("wfi_a"), ModelProvider());
  ASSERT_TRUE(receipt) << receipt.error().text();
  ASSERT_TRUE(*receipt);
  EXPECT_EQ(AuditStr(**receipt, "provider"), "local-llm");
  EXPECT_EQ(AuditStr(**receipt, "model"), "qwen-7b");
  EXPECT_EQ(AuditStr(**receipt, "request_status"), "succeeded");
  EXPECT_EQ(AuditStr(**receipt, "usage_status"), "reported");
  EXPECT_EQ(AuditStr(**receipt, "provider_request_id"), "req-9");
  EXPECT_EQ(json::Write(*(*receipt)->Find("input_artifact_refs")).value(), R"(["artifact://cloud/in"])");
  EXPECT_EQ(json::Write(*(*receipt)->Find("output_artifact_refs")).value(), R"(["artifact://desktop/out"])");

  auto recorded = EventsOf("wfi_a", "node.ai_invocation_receipt");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].node_id, "s1");
  EXPECT_EQ(recorded[0].status, "succeeded");
  EXPECT_EQ(AuditStr(recorded[0].payload, "invocation_id"), "wfi_a.s1.1.ai");
  auto projected = EventsOf("wfi_a", "node.ai_invocation_projected");
  ASSERT_EQ(projected.size(), 1u);
  EXPECT_EQ(AuditStr(projected[0].payload, "invocation_id"), "wfi_a.s1.1.ai");
  EXPECT_EQ(projected[0].status, "succeeded");

  auto calls = cloud_.Requests("POST", kAuditPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers.Get("Authorization"), "Bearer inst-tok");
  json::Object audit = AuditParse(calls[0].body);
  EXPECT_EQ(AuditStr(audit, "enterprise_code"), "ent");
  EXPECT_EQ(AuditStr(audit, "instance_code"), "desk-1");
  EXPECT_EQ(AuditStr(audit, "task_id"), "wfi_a");
  EXPECT_EQ(AuditStr(audit, "dispatch_id"), "wfi_a.s1.1");
  EXPECT_EQ(AuditStr(audit, "invocation_id"), "wfi_a.s1.1.ai");
  EXPECT_EQ(AuditStr(audit, "standard_tool_code"), "demo.speak");
  EXPECT_EQ(AuditStr(audit, "status"), "succeeded");
  const json::Object* request = audit.FindObject("request");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(AuditStr(*request, "schema"), "tessiva.ai_invocation_context.v1");
  EXPECT_EQ(AuditStr(*request, "source"), "veskcore_local_model");
  EXPECT_EQ(AuditStr(*request, "capability"), "demo.speak");
  EXPECT_EQ(AuditInt(*request, "attempt"), 1);
  EXPECT_EQ(AuditStr(*request, "provider_policy_hash"), "sha256:abc");
  EXPECT_FALSE(request->Contains("video_governance"));
  const json::Object* usage =
      audit.FindObject("result") ? audit.FindObject("result")->FindObject("usage") : nullptr;
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(AuditInt(*usage, "total_tokens"), 15);
  EXPECT_EQ(AuditStr(*usage, "provider"), "local-llm");

  // Written with the state file: a new process reads both events back.
  Stop();
  Start();
  EXPECT_EQ(EventsOf("wfi_a", "node.ai_invocation_receipt").size(), 1u);
  EXPECT_EQ(EventsOf("wfi_a", "node.ai_invocation_projected").size(), 1u);
}

TEST_F(WorkflowAIReceipts, OnlyModelProvidersRecord) {
  Start();
  Insert("wfi_b");
  const json::Object output = AuditParse(R"({"usage":{"total_tokens":4}})");
  for (std::string kind : {"", "tool", "models", "local_process"}) {
    SCOPED_TRACE(kind);
    auto receipt = recordWorkflowLocalAIInvocation(*server_, "wfi_b.s1.1", "succeeded", &output,
                                                   NodeRequest("wfi_b"), ModelProvider(kind));
    ASSERT_TRUE(receipt);
    EXPECT_FALSE(*receipt);
  }
  // The invocation-kind form of the call.
  auto by_kind = recordWorkflowLocalAIInvocation(*server_, "wfi_b.s1.1", "failed", nullptr,
                                                 NodeRequest("wfi_b"), std::string_view("MODEL"));
  ASSERT_TRUE(by_kind && *by_kind);
  EXPECT_EQ(AuditStr(**by_kind, "provider"), "unknown");
  EXPECT_EQ(AuditStr(**by_kind, "usage_status"), "provider_did_not_return_usage");
  EXPECT_EQ(EventsOf("wfi_b", "node.ai_invocation_receipt").size(), 1u);
  // The fake answers 404: the projection stays pending, the receipt still stands.
  EXPECT_TRUE(EventsOf("wfi_b", "node.ai_invocation_projected").empty());
  // An unknown instance cannot take the event: the error fails the node.
  auto lost = recordWorkflowLocalAIInvocation(*server_, "x", "failed", nullptr, NodeRequest("wfi_zz"),
                                              ModelProvider());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "workflow_not_found");
}

TEST_F(WorkflowAIReceipts, RetrySendsOnlyPendingProjections) {
  cloud_.On("POST", std::string(kAuditPath),
            {Answer::Json(200, "{}"), Answer::Json(500, "{}"), Answer::Json(200, "{}")});
  Start();
  Insert("wfi_c");
  const json::Object output = AuditParse(R"({"usage":{"total_tokens":4}})");
  ASSERT_TRUE(recordWorkflowLocalAIInvocation(*server_, "wfi_c.s1.1", "succeeded", &output,
                                              NodeRequest("wfi_c", "s1"), ModelProvider()));
  ASSERT_TRUE(recordWorkflowLocalAIInvocation(*server_, "wfi_c.s2.1", "failed", &output,
                                              NodeRequest("wfi_c", "s2"), ModelProvider()));
  ASSERT_EQ(EventsOf("wfi_c", "node.ai_invocation_projected").size(), 1u);

  retryWorkflowLocalAIInvocationProjections(*server_, "ent", "u1", "wfi_c");
  auto calls = cloud_.Requests("POST", kAuditPath);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(AuditStr(AuditParse(calls[2].body), "invocation_id"), "wfi_c.s2.1.ai");
  EXPECT_EQ(calls[2].body, calls[1].body);  // the stored payload, byte for byte
  auto projected = EventsOf("wfi_c", "node.ai_invocation_projected");
  ASSERT_EQ(projected.size(), 2u);
  EXPECT_EQ(projected[1].node_id, "s2");
  EXPECT_EQ(AuditStr(projected[1].payload, "invocation_id"), "wfi_c.s2.1.ai");

  // Nothing is pending any more.
  retryWorkflowLocalAIInvocationProjections(*server_, "ent", "u1", "wfi_c");
  EXPECT_EQ(cloud_.Count("POST", kAuditPath), 3u);
  // Unknown instances and identities are silent.
  retryWorkflowLocalAIInvocationProjections(*server_, "ent", "u2", "wfi_c");
  retryWorkflowLocalAIInvocationProjections(*server_, "ent", "u1", "wfi_none");
  EXPECT_EQ(cloud_.Count("POST", kAuditPath), 3u);
}

TEST_F(WorkflowAIReceipts, RestartResendsAFailedProjection) {
  cloud_.On("POST", std::string(kAuditPath), Answer::Json(503, "{}"));
  Start();
  Insert("wfi_d");
  ASSERT_TRUE(host_->persistWorkflowV1());
  ASSERT_TRUE(recordWorkflowLocalAIInvocation(*server_, "wfi_d.s1.1", "succeeded", nullptr,
                                              NodeRequest("wfi_d"), ModelProvider()));
  EXPECT_TRUE(EventsOf("wfi_d", "node.ai_invocation_projected").empty());
  Stop();

  cloud_.On("POST", std::string(kAuditPath), Answer::Json(200, "{}"));
  server_ = NewServer(AuditConfig());  // restart recovery resends in a task of its own
  host_ = server_->workflowV1();
  ASSERT_TRUE(cloud_.WaitForRequests("POST", kAuditPath, 2, std::chrono::seconds(30)));
  auto calls = cloud_.Requests("POST", kAuditPath);
  EXPECT_EQ(AuditStr(AuditParse(calls[1].body), "invocation_id"), "wfi_d.s1.1.ai");
  // The projected event follows the answer; wait for it through the server's tasks.
  server_->tasks().Stop();
  EXPECT_EQ(EventsOf("wfi_d", "node.ai_invocation_projected").size(), 1u);
}

// A direct run of a local skill whose name marks a speech model: its tool result carries
// the receipt with the usage the skill reported, and the audit goes to the cloud.
TEST(AIDirectDispatch, SkillResultCarriesItsReceipt) {
  skillruntime::testing::SkillFixture fx;
  fx.AddSkill("demo.speech_tts",
              "def run(**kw):\n"
              "    return {'audio': 'done', 'provider': 'cosy-local',\n"
              "            'usage': {'input_tokens': '21', 'output_tokens': 4}}\n");
  FakeCloud cloud;
  cloud.On("POST", std::string(kAuditPath), Answer::Json(200, "{}"));
  cloud.SetDefault(Answer::Json(200, R"({"code":0,"msg":"ok","data":{}})"));
  Config cfg = LoadConfig([](std::string_view) { return std::nullopt; });
  cfg.RuntimeDir = fx.dir().string();
  cfg.PythonCommand = "python3";
  cfg.InstanceToken = "inst-tok";
  cfg.VeskCloudBaseURL = cloud.url();
  cfg.AutoSyncOnStart = false;
  auto s = NewServer(cfg);
  tool::ToolDispatch d;
  d.protocol_version = std::string(tool::kDispatchProtocol);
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
  EXPECT_EQ(AuditStr(*receipt, "provider"), "cosy-local");
  EXPECT_EQ(AuditStr(*receipt, "model"), "cosyvoice-selected");
  EXPECT_EQ(AuditStr(*receipt, "request_status"), "success");
  const json::Object* usage = result.result->FindObject("_ai_invocation_usage");
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(AuditInt(*usage, "input_tokens"), 21);
  EXPECT_EQ(AuditInt(*usage, "total_tokens"), 25);

  // Once when the model answered, once with the published result; never the plain audit.
  ASSERT_TRUE(cloud.WaitForRequests("POST", kAuditPath, 2, std::chrono::seconds(30)));
  for (const auto& call : cloud.Requests("POST", kAuditPath)) {
    json::Object audit = AuditParse(call.body);
    EXPECT_EQ(AuditStr(audit, "invocation_id"), "direct-1.ai");
    EXPECT_EQ(AuditStr(audit, "dispatch_id"), "direct-1");
    ASSERT_NE(audit.FindObject("request"), nullptr);
    EXPECT_EQ(AuditStr(*audit.FindObject("request"), "source"), "veskcore_direct_local_model");
  }
}

// A model tool the skill runtime cannot run still leaves its receipt: the failed result
// carries it and its audit goes out with the failed status.
TEST(AIDirectDispatch, FailedRunCarriesItsReceipt) {
  skillruntime::testing::SkillFixture fx;
  FakeCloud cloud;
  cloud.On("POST", std::string(kAuditPath), Answer::Json(200, "{}"));
  cloud.SetDefault(Answer::Json(200, R"({"code":0,"msg":"ok","data":{}})"));
  Config cfg = LoadConfig([](std::string_view) { return std::nullopt; });
  cfg.RuntimeDir = fx.dir().string();
  cfg.PythonCommand = "python3";
  cfg.InstanceToken = "inst-tok";
  cfg.VeskCloudBaseURL = cloud.url();
  cfg.AutoSyncOnStart = false;
  auto s = NewServer(cfg);
  tool::ToolDispatch d = DirectDispatch("qwen.missing");
  d.instance_code = "desk-9";
  d.domain_code = "desktop";
  d.idempotency_key = "direct-2";
  auto [result, st] = s->ExecuteDispatch(d);
  ASSERT_FALSE(st);
  EXPECT_EQ(result.error_code, "desktop_dispatch_failed") << st.error().text();
  ASSERT_TRUE(result.result);
  const json::Object* receipt = result.result->FindObject("_ai_invocation_receipt");
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(AuditStr(*receipt, "provider"), "managed-model");
  EXPECT_EQ(AuditStr(*receipt, "request_status"), "failed");
  EXPECT_EQ(json::Write(*receipt->Find("input_artifact_refs")).value(), R"(["artifact://cloud/voice"])");
  ASSERT_TRUE(cloud.WaitForRequests("POST", kAuditPath, 1, std::chrono::seconds(30)));
  json::Object audit = AuditParse(cloud.Requests("POST", kAuditPath)[0].body);
  EXPECT_EQ(AuditStr(audit, "status"), "failed");
  EXPECT_EQ(AuditStr(audit, "invocation_id"), "direct-2.ai");
  EXPECT_EQ(AuditStr(audit, "enterprise_code"), "ent");
  EXPECT_EQ(AuditStr(audit, "instance_code"), "desk-9");
}

}  // namespace
}  // namespace veskcore::adapter
