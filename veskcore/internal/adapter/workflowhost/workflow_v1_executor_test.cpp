// The desktop node executor: the route of a node (table), dispatch ids, the pinned-plan
// check, local capability nodes run as real python3 skills and through the python3 local
// application adapter, the failures of the local path, and a running skill stopped by the
// attempt's cancellation.
#include "veskcore/internal/adapter/workflowhost/workflow_v1_executor.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/fake_cloud.h"
#include "base/text.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_executor_testing.h"
#include "workflow/runtimev1/test_fixture.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;
using testing::ExecutorFixture;
using namespace std::chrono_literals;

std::string ErrorText(const rt::NodeExecutionOutcome& out) { return out.error ? out.error->text() : "ok"; }

const json::Object& OutputOf(const rt::NodeExecutionOutcome& out) {
  static const json::Object empty;
  return out.result.output ? *out.result.output : empty;
}

std::string StringAt(const json::Object& o, std::string_view key) {
  const std::string* v = o.FindString(key);
  return v ? *v : "<absent>";
}

rt::NodeExecutionRequest RouteRequest(std::string type) {
  rt::NodeExecutionRequest rq;
  rq.node.id = "n";
  rq.node.type = std::move(type);
  return rq;
}

rt::NodeExecutionRequest Prepared(std::string target_class) {
  rt::NodeExecutionRequest rq = RouteRequest("capability");
  rq.capability_invocation_schema = std::string(kCapabilityInvocationSchemaV1);
  rq.deployment_policy_ref = workflow::PreparedWorkflowDeploymentPolicyRef{"app", "p1", "r3"};
  rq.workflow_node_execution_policy =
      workflow::WorkflowNodeExecutionPolicy{.schema = std::string(workflow::kNodeExecutionPolicySchema),
                                            .deployment_policy_ref = {"app", "p1", "r3"},
                                            .target_class = std::move(target_class)};
  return rq;
}

TEST(NodeExecutorRoute, DecidedFromTheRequest) {
  struct Case {
    const char* name;
    rt::NodeExecutionRequest rq;
    std::optional<NodeRoute> want;  // nullopt: workflow_node_execution_policy_invalid
  };
  auto with = [](rt::NodeExecutionRequest rq, auto change) {
    change(rq);
    return rq;
  };
  std::vector<Case> cases = {
      {"skill", RouteRequest("skill"), NodeRoute::kRemote},
      {"harness task", RouteRequest("harness_task"), NodeRoute::kRemote},
      {"skill with a local policy", with(Prepared("local"), [](auto& r) { r.node.type = "skill"; }),
       NodeRoute::kRemote},
      {"unprepared capability", RouteRequest("capability"), NodeRoute::kLocalElseRemote},
      {"unprepared, pinned local_process in any case",
       with(RouteRequest("capability"),
            [](auto& r) {
              r.production_binding =
                  workflow::ProductionCapabilityBinding{.provider_type = " LOCAL_Process "};
            }),
       NodeRoute::kLocalOnly},
      {"unprepared, pinned cloud provider",
       with(RouteRequest("capability"),
            [](auto& r) {
              r.production_binding = workflow::ProductionCapabilityBinding{.provider_type = "cloud"};
            }),
       NodeRoute::kLocalElseRemote},
      {"blank schema counts as unprepared",
       with(RouteRequest("capability"), [](auto& r) { r.capability_invocation_schema = "  "; }),
       NodeRoute::kLocalElseRemote},
      {"prepared local", Prepared("local"), NodeRoute::kLocalOnly},
      {"prepared remote", Prepared("remote"), NodeRoute::kRemote},
      {"target class Local", Prepared("Local"), std::nullopt},
      {"target class empty", Prepared(""), std::nullopt},
      {"schema with a blank",
       with(Prepared("remote"), [](auto& r) { r.capability_invocation_schema += " "; }), std::nullopt},
      {"no node policy", with(Prepared("remote"), [](auto& r) { r.workflow_node_execution_policy.reset(); }),
       std::nullopt},
      {"no deployment reference", with(Prepared("remote"), [](auto& r) { r.deployment_policy_ref.reset(); }),
       std::nullopt},
      {"policy schema differs",
       with(Prepared("remote"), [](auto& r) { r.workflow_node_execution_policy->schema = "tessiva.x.v1"; }),
       std::nullopt},
      {"profile differs",
       with(Prepared("remote"), [](auto& r) { r.deployment_policy_ref->profile_id = "p2"; }), std::nullopt},
      {"revision differs in case only",
       with(Prepared("remote"), [](auto& r) { r.deployment_policy_ref->revision_or_version = "R3"; }),
       std::nullopt},
      {"application differs",
       with(
           Prepared("local"),
           [](auto& r) { r.workflow_node_execution_policy->deployment_policy_ref.application_id = "other"; }),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = workflowNodeRoute(c.rq);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), kErrNodeExecutionPolicyInvalid);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(NodeExecutorDispatchID, ExistingIdTrimmedElseInstanceNodeAttempt) {
  rt::NodeExecutionRequest rq;
  rq.instance_id = "inst";
  rq.node.id = "node";
  rq.attempt = 3;
  EXPECT_EQ(workflowNodeDispatchID(rq), "inst.node.3");
  rq.existing_dispatch_id = "  ";
  EXPECT_EQ(workflowNodeDispatchID(rq), "inst.node.3");
  rq.existing_dispatch_id = " d-1 ";
  EXPECT_EQ(workflowNodeDispatchID(rq), "d-1");
}

TEST(NodeExecutorPinnedPlan, BindingMustMatchThePlan) {
  capabilityrouter::ExecutionPlan plan;
  plan.capability_code = "cap.x";
  plan.provider.provider_id = "prov";
  plan.provider.provider_type = "local_process";
  plan.execution_target.target_id = "host";
  plan.provider_policy_hash = " sha256:AB ";
  const workflow::ProductionCapabilityBinding pinned{.capability_code = "cap.x",
                                                     .provider_id = "prov",
                                                     .provider_type = "local_process",
                                                     .execution_target_id = "host"};
  struct Case {
    const char* name;
    std::string hash;
    std::function<void(workflow::ProductionCapabilityBinding&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"matching, hash in another case", "sha256:ab", [](auto&) {}, "ok"},
      {"hash missing", " ", [](auto&) {}, "provider_policy_snapshot_mismatch"},
      {"hash differs", "sha256:cd", [](auto&) {}, "provider_policy_snapshot_mismatch"},
      {"capability", "sha256:ab", [](auto& b) { b.capability_code = "cap.y"; },
       "production_capability_binding_mismatch:cap.y"},
      {"provider", "sha256:ab", [](auto& b) { b.provider_id = "other"; },
       "production_capability_binding_mismatch:cap.x"},
      {"provider type, byte for byte", "sha256:ab", [](auto& b) { b.provider_type = "Local_Process"; },
       "production_capability_binding_mismatch:cap.x"},
      {"target", "sha256:ab", [](auto& b) { b.execution_target_id = "gpu"; },
       "production_capability_binding_mismatch:cap.x"},
  };
  rt::NodeExecutionRequest none;
  EXPECT_TRUE(validatePinnedLocalPlan(none, plan)) << "no binding, nothing to check";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::NodeExecutionRequest rq;
    rq.provider_policy_hash = c.hash;
    rq.production_binding = pinned;
    c.change(*rq.production_binding);
    auto st = validatePinnedLocalPlan(rq, plan);
    EXPECT_EQ(st ? "ok" : st.error().text(), c.want);
  }
}

TEST(NodeExecutorLocal, SkillNodeRunsAsAPythonSkillWithItsReceipt) {
  ExecutorFixture fx;
  rt::NodeExecutionRequest rq = fx.CapabilityRequest(
      "n1", "cap.echo", R"({"x":1,"production_method":{"stale":true},"production_manifest":{}})");
  auto out = fx.Execute(rq);
  ASSERT_EQ(ErrorText(out), "ok");
  EXPECT_EQ(out.result.dispatch_id, "wfi_exec.n1.1");
  EXPECT_EQ(out.result.desktop_run_id, "wfi_exec.n1.1");
  const json::Object& output = OutputOf(out);
  const json::Object* args = output.FindObject("arguments");
  ASSERT_TRUE(args) << json::Encode(output).value_or("");
  EXPECT_TRUE(args->Contains("x"));
  // The request carries no slices: the input's copies are removed, not passed on.
  EXPECT_FALSE(args->Contains("production_method"));
  EXPECT_FALSE(args->Contains("production_manifest"));
  EXPECT_FALSE(args->Contains("model"));
  EXPECT_EQ(StringAt(*args, "_provider_policy_hash"), fx.PolicyHash());
  EXPECT_TRUE(fx.PolicyHash().starts_with("sha256:"));
  EXPECT_EQ(StringAt(*args, "_workflow_content_hash"), "sha256:wf");
  EXPECT_EQ(StringAt(*args, "_application_version"), "1.2.0");
  const json::Object* receipt = output.FindObject(kExecutionReceiptKey);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(json::Encode(*receipt).value(),
            R"({"application_id":"app","capability_code":"cap.echo","execution_mode":"direct","model":"",)"
            R"("provider_id":"prov-echo","provider_type":"local_process",)"
            R"("schema":"tessiva.capability_execution_receipt.v1","strategy":"fixed","target_kind":"local",)"
            R"("used_fallback":false})");
  // Not a model provider: no AI invocation receipt.
  EXPECT_FALSE(output.Contains(kAIInvocationReceiptKey));
}

TEST(NodeExecutorLocal, ModelReferenceBecomesAnArgumentAndStaysInTheReceipt) {
  ExecutorFixture fx;
  rt::NodeExecutionRequest rq = fx.CapabilityRequest("n2", "cap.model");
  rq.existing_dispatch_id = " d-7 ";
  auto out = fx.Execute(rq);
  ASSERT_EQ(ErrorText(out), "ok");
  EXPECT_EQ(out.result.dispatch_id, "d-7");
  EXPECT_EQ(StringAt(*OutputOf(out).FindObject("arguments"), "model"), "m-1");
  EXPECT_EQ(StringAt(*OutputOf(out).FindObject(kExecutionReceiptKey), "model"), "m-1");
}

TEST(NodeExecutorLocal, AModelProviderLeavesAnAIInvocationReceipt) {
  ExecutorFixture fx;
  // Recording needs the instance: without it the node fails, whatever the skill did.
  EXPECT_EQ(ErrorText(fx.Execute(fx.CapabilityRequest("n5", "cap.ai"))),
            "local_ai_invocation_receipt_failed:workflow_not_found");
  rt::InstanceRecord r = rt::testing::PlainInstance(skillruntime::testing::kEnterprise,
                                                    skillruntime::testing::kUser, "wfi_exec");
  ASSERT_TRUE(fx.host().service().InsertInstance(r));
  auto out = fx.Execute(fx.CapabilityRequest("n5", "cap.ai"));
  ASSERT_EQ(ErrorText(out), "ok");
  const json::Object* receipt = OutputOf(out).FindObject(kAIInvocationReceiptKey);
  ASSERT_TRUE(receipt) << json::Encode(OutputOf(out)).value_or("");
  EXPECT_EQ(StringAt(*receipt, "provider"), "prov-ai");
  EXPECT_EQ(StringAt(*receipt, "model"), "m-2");
  EXPECT_EQ(StringAt(*receipt, "request_status"), "succeeded");
  auto events = fx.host().service().Events(fx.identity(), "wfi_exec", 0, 500);
  ASSERT_TRUE(events);
  ASSERT_FALSE(events->empty());
  EXPECT_EQ(events->front().type, "node.ai_invocation_receipt");
  EXPECT_EQ(events->front().node_id, "n5");
}

TEST(NodeExecutorLocal, LocalCapabilityThroughThePythonApplicationAdapter) {
  ExecutorFixture fx;
  auto out = fx.Execute(fx.CapabilityRequest("n3", "cap.tool", R"({"mode":"echo"})"));
  ASSERT_EQ(ErrorText(out), "ok");
  const json::Object& output = OutputOf(out);
  EXPECT_EQ(StringAt(output, "executor_ref"), "application-adapter:adp");
  const json::Object* args = output.FindObject("arguments");
  ASSERT_TRUE(args);
  EXPECT_EQ(StringAt(*args, "mode"), "echo");
  // The adapter path adds no control keywords.
  EXPECT_FALSE(args->Contains("_provider_policy_hash"));
  const json::Object* receipt = output.FindObject(kExecutionReceiptKey);
  ASSERT_TRUE(receipt);
  EXPECT_FALSE(receipt->Contains("model"));
  EXPECT_EQ(StringAt(*receipt, "provider_id"), "prov-tool");
  EXPECT_EQ(out.result.dispatch_id, "wfi_exec.n3.1");
}

TEST(NodeExecutorLocal, FailuresOfTheLocalPath) {
  base::testkit::FakeCloud cloud;
  ExecutorFixture fx(cloud.url());
  struct Case {
    const char* name;
    rt::NodeExecutionRequest rq;
    std::string want;
  };
  auto with = [](rt::NodeExecutionRequest rq, auto change) {
    change(rq);
    return rq;
  };
  auto prepared = [&](std::string cap, std::string target) {
    rt::NodeExecutionRequest rq = fx.CapabilityRequest("n", cap);
    rq.capability_invocation_schema = std::string(kCapabilityInvocationSchemaV1);
    rq.deployment_policy_ref = workflow::PreparedWorkflowDeploymentPolicyRef{"app", "p1", "1"};
    rq.workflow_node_execution_policy =
        workflow::WorkflowNodeExecutionPolicy{.schema = std::string(workflow::kNodeExecutionPolicySchema),
                                              .deployment_policy_ref = {"app", "p1", "1"},
                                              .target_class = std::move(target)};
    return rq;
  };
  const workflow::ProductionCapabilityBinding echo_binding{.capability_code = "cap.echo",
                                                           .provider_id = "prov-echo",
                                                           .provider_type = "local_process",
                                                           .execution_target_id = "host"};
  const Case cases[] = {
      {"skill status failed: the error code when the message is blank", fx.CapabilityRequest("n", "cap.fail"),
       "local_skill_failed:E1"},
      {"adapter status failed: code, message, then status",
       fx.CapabilityRequest("n", "cap.tool", R"({"mode":"failed"})"), "local_skill_failed:failed"},
      {"adapter errors pass unchanged",
       fx.CapabilityRequest("n", "cap.tool", R"({"mode":"status","code":500})"),
       "application_adapter_bad_status"},
      {"a closed entry refuses the control keywords",
       fx.CapabilityRequest("n", "cap.closed", R"({"mode":"x"})"),
       "local_skill_failed:run() got an unexpected keyword argument '_application_version'"},
      {"an instance bound to another desktop runs no local skill",
       with(fx.CapabilityRequest("n", "cap.echo"), [](auto& r) { r.desktop_instance_code = "desk-99"; }),
       "workflow_local_skill_current_identity_mismatch"},
      {"prepared local that does not resolve", prepared("cap.none", "local"),
       "capability_provider_unavailable:cap.none"},
      {"unprepared pinned to local_process that does not resolve",
       with(fx.CapabilityRequest("n", "cap.none"),
            [](auto& r) {
              r.production_binding = workflow::ProductionCapabilityBinding{.provider_type = " local_PROCESS"};
            }),
       "capability_provider_unavailable:cap.none"},
      {"prepared remote with another deployment reference",
       with(prepared("cap.echo", "remote"), [](auto& r) { r.deployment_policy_ref->profile_id = "p9"; }),
       "workflow_node_execution_policy_invalid"},
      {"pinned plan without the policy hash",
       with(fx.CapabilityRequest("n", "cap.echo"), [&](auto& r) { r.production_binding = echo_binding; }),
       "provider_policy_snapshot_mismatch"},
      {"pinned plan of another provider",
       with(fx.CapabilityRequest("n", "cap.echo"),
            [&](auto& r) {
              r.provider_policy_hash = " " + base::ToUpperASCII(fx.PolicyHash());
              r.production_binding = echo_binding;
              r.production_binding->provider_id = "prov-other";
            }),
       "production_capability_binding_mismatch:cap.echo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = fx.Execute(c.rq);
    EXPECT_EQ(ErrorText(out), c.want);
    EXPECT_FALSE(out.result.output.has_value());
    EXPECT_TRUE(out.result.dispatch_id.empty());
  }
  // None of these reached the cloud.
  EXPECT_TRUE(cloud.Requests().empty());
}

TEST(NodeExecutorLocal, CancellingTheAttemptStopsARunningSkill) {
  ExecutorFixture fx;
  const std::filesystem::path pid_file = fx.dir() / "sleeper.pid";
  rt::NodeExecutionRequest rq =
      fx.CapabilityRequest("n4", "cap.sleep", R"({"pid_file":")" + pid_file.string() + R"("})");
  base::Context attempt = base::Context::WithCancel(base::Context::Background());
  rt::NodeExecutionOutcome out;
  std::thread run([&] { out = fx.Execute(rq, attempt); });
  for (auto until = std::chrono::steady_clock::now() + 60s;
       skillruntime::testing::ReadText(pid_file).empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  const std::string pid_text = skillruntime::testing::ReadText(pid_file);
  attempt.Cancel();
  run.join();
  ASSERT_FALSE(pid_text.empty()) << "the skill never started: " << ErrorText(out);
  const pid_t pid = std::stoi(pid_text);
  EXPECT_TRUE(ErrorText(out).starts_with("local_skill_failed")) << ErrorText(out);
  EXPECT_FALSE(out.result.output.has_value());
  // The skill's process is gone (or only a zombie waiting for its reaper).
  const std::string stat = skillruntime::testing::ReadText("/proc/" + std::to_string(pid) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
}

TEST(NodeExecutorLocal, WithoutServerEveryCallFails) {
  coreWorkflowNodeExecutor executor(nullptr);
  auto out = executor.Execute(base::Context::Background(), RouteRequest("skill"));
  EXPECT_EQ(ErrorText(out), "workflow_server_required");
}

}  // namespace
}  // namespace veskcore::adapter
