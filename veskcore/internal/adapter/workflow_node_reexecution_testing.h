// Test support only: a settled cloud-capability instance for node re-execution tests and
// a fake cloud that answers the node re-execution route by echoing each request.
// Graph: start > a > render > review > c > end, render > d > c, start > p > end; render is
// the cloud capability, review an approval. Runs: a, render, review, c (attempts 1 and 2),
// d, p, all succeeded, with dispatch ids except d's.
//   testing::RemoteNodeRig rig;  testing::UseReexecDesktop(rig);
//   Server& s = rig.Build();  testing::SaveReexecProjection(s);
//   auto seeded = testing::SeedReexecInstance(s.workflowV1()->service(), "wfi_rx", "succeeded");
//   rig.cloud.OnMatch(testing::ReexecEcho());
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/workflow_bounded_capability.h"
#include "veskcore/internal/adapter/workflow_recovery_transport_identity_testing.h"
#include "veskcore/internal/adapter/workflow_reexecution_exchange.h"
#include "veskcore/internal/adapter/workflow_v1_remote_testing.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/test_fixture.h"

namespace veskcore::adapter::testing {

inline workflow::Definition ReexecDefinition() {
  std::string nodes = R"({"id":"start","type":"start","name":"start"})";
  for (const char* id : {"a", "render", "review", "c", "d", "p"}) {
    const std::string_view sv(id);
    std::string type = sv == "render" ? "capability" : sv == "review" ? "approval" : "skill";
    std::string config = sv == "render"   ? R"({"capability_ref":"video.generate","operation":"render"})"
                         : sv == "review" ? R"({"prompt":"Approve the cut"})"
                                          : R"({"execution_scope":"desktop.local","skill_ref":"sk"})";
    nodes += std::string(R"(,{"id":")") + id + R"(","type":")" + type + R"(","name":")" + id +
             R"(","config":)" + config + "}";
  }
  nodes += R"(,{"id":"end","type":"end","name":"end"})";
  std::string edges;
  int n = 0;
  for (auto [from, to] : std::vector<std::pair<const char*, const char*>>{{"start", "a"},
                                                                          {"a", "render"},
                                                                          {"render", "review"},
                                                                          {"review", "c"},
                                                                          {"render", "d"},
                                                                          {"d", "c"},
                                                                          {"c", "end"},
                                                                          {"start", "p"},
                                                                          {"p", "end"}}) {
    if (!edges.empty()) edges += ",";
    edges +=
        R"({"id":"e)" + std::to_string(++n) + R"(","source":")" + from + R"(","target":")" + to + R"("})";
  }
  auto def = workflow::DecodeDefinition(
      R"({"schema":"tessiva.workflow_definition.v1","application_id":"app.video","workflow_id":"wf-rx",)"
      R"("name":"Rx","scope":"enterprise_template","revision":1,"version":1,"status":"published",)"
      R"("entry_node_id":"start","nodes":[)" +
      nodes + "],\"edges\":[" + edges + "],\"runtime_policy\":{}}");
  EXPECT_TRUE(def) << (def ? "" : def.error().text());
  return def ? *def : workflow::Definition{};
}

inline base::json::Value ReexecContractFixture(const std::string& name) {
  std::ifstream in(std::string(TESSIVA_SOURCE_DIR) + "/workflow/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = base::json::Read(ss.str());
  EXPECT_TRUE(v) << name;
  return v ? *v : base::json::Value();
}

// The desktop of the creation request fixture; the rig's desktop must be this one.
inline constexpr const char* kReexecDesktop = "desk-1";

// A bounded video start of the contract fixtures over the graph above.
inline workflow::runtimev1::InstanceRecord ReexecInstance(const std::string& id, const std::string& status) {
  workflow::PreparedWorkflowStartRecord prepared;
  EXPECT_TRUE(base::json::FromValue(ReexecContractFixture("prepared_start_video.json"), prepared));
  workflow::runtimev1::InstanceRecord r = RecoveryIdentityInstance();
  r.instance_id = id;
  r.status = status;
  r.definition = ReexecDefinition();
  r.workflow_id = r.definition.workflow_id;
  r.workflow_version = r.definition.version;
  r.started_at = workflow::runtimev1::testing::T0();
  r.updated_at = workflow::runtimev1::testing::T0();
  const auto& policy = prepared.execution_policy_context;
  r.capability_invocation_schema = policy.capability_invocation_schema;
  r.node_execution_policies = policy.node_execution_policies;
  r.scoped_execution_preferences = policy.scoped_execution_preferences;
  r.preference_scope_declarations = policy.preference_scope_declarations;
  r.deployment_policy_ref = policy.deployment_policy_ref;
  r.authorized_provider_refs = policy.authorized_provider_refs;
  r.harness_project = prepared.authorization_context.harness_project;
  r.prepare_id = "prep-1";
  r.start_request_id = "start-1";
  application::VideoCreationRequest request;
  EXPECT_TRUE(base::json::FromValue(ReexecContractFixture("video_creation_request.json"), request));
  r.creation_request = request;
  r.desktop_instance_code = request.creation_experience_projection_ref.desktop_instance_code;
  r.session_generation = request.creation_experience_projection_ref.session_generation;
  r.authorization_epoch = request.creation_experience_projection_ref.authorization_epoch;
  return r;
}

// The rig's desktop made the fixture's, before Build; then SaveReexecProjection(server).
inline void UseReexecDesktop(RemoteNodeRig& rig) {
  rig.cfg.InstanceCode = kReexecDesktop;
  rig.WriteProjection("ent", "u1", kReexecDesktop);
}
inline void SaveReexecProjection(Server& s) {
  SaveRecoveryIdentityProjection(s, [](std::string& text) {
    RecoveryIdentityReplaceAll(text, "\"desk-01\"", std::string("\"") + kReexecDesktop + "\"");
  });
}

// The seeded instance's run ids by "node" or "node#attempt".
using ReexecRunIDs = std::map<std::string, std::string>;

// Stores the instance with its runs. With approval (instance "waiting_approval"): review's
// run waits on a pending approval interaction and c has no run.
inline ReexecRunIDs SeedReexecInstance(workflow::runtimev1::Service& svc, const std::string& id,
                                       const std::string& status, bool approval = false) {
  namespace rt = workflow::runtimev1;
  const rt::Identity who{"ent", "u1"};
  auto inserted = svc.InsertInstance(ReexecInstance(id, status));
  EXPECT_TRUE(inserted) << (inserted ? "" : inserted.error().text());
  ReexecRunIDs ids;
  auto save = [&](std::string node, int64_t attempt, std::string run_status, std::string dispatch,
                  base::json::Object output = {}) {
    rt::NodeRun run{.instance_id = id, .node_id = node, .attempt = attempt, .status = std::move(run_status)};
    run.input = base::json::Object{{"from", node + "#" + std::to_string(attempt)}};
    run.output = std::move(output);
    run.dispatch_id = std::move(dispatch);
    auto saved = svc.SaveNodeRun(who, run);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().text());
    if (saved) ids[node] = ids[node + "#" + std::to_string(attempt)] = saved->node_run_id;
  };
  save("a", 1, "succeeded", id + ".a.1");
  save("render", 1, "succeeded", "inv-render");
  if (approval) {
    auto in = svc.CreateInteraction(
        who, {.interaction_id = "wfiq_review", .instance_id = id, .node_id = "review", .type = "approval"});
    EXPECT_TRUE(in) << (in ? "" : in.error().text());
    save("review", 1, "waiting", "", base::json::Object{{"interaction_id", "wfiq_review"}});
  } else {
    save("review", 1, "succeeded", id + ".review.1");
    save("c", 1, "failed", id + ".c.1");
    save("c", 2, "succeeded", id + ".c.2");
  }
  save("d", 1, "succeeded", "");
  save("p", 1, "succeeded", id + ".p.1");
  return ids;
}

struct ReexecEchoOptions {
  bool ready = true;
  std::string preflight_id = "pf-1";
  std::string revision_id = "rev-1";
  std::string revision_execution_id = "rx-1";
};

// A successful answer to the request whose body is given: its node, run and invocation
// echoed, a preflight id (a start's own), a revision and graph lists to be compacted away.
inline std::string ReexecEchoAnswer(std::string_view request_body, const ReexecEchoOptions& o = {}) {
  auto rq = base::json::Decode<workflow::noderecovery::ReexecutionRequest>(request_body);
  if (!rq) return "{}";
  const std::string preflight = rq->action == "start" ? rq->target.preflight_id : o.preflight_id;
  return R"({"code":0,"msg":"ok","data":{"workflow_node_id":")" + rq->target.workflow_node_id +
         R"(","node_run_id":")" + rq->node_run_id + R"(","invocation_id":")" + rq->invocation_id +
         R"(","run_id":"run-1","preflight_id":")" + preflight + R"(","ready":)" +
         (o.ready ? "true" : "false") +
         R"(,"selected":{"node_id":"render","node_instance_id":"ni-1","attempt_no":1,"status":"succeeded"},)"
         R"("nodes":[{"node_id":"render","node_instance_id":"ni-1","attempt_no":1,"status":"succeeded"}],)"
         R"("outer_nodes":[{"node_id":"x","node_run_id":"y","attempt_no":9,"status":"z","decision":"reuse"}],)"
         R"("blockers":["none"],"effects":[],"revision_id":")" +
         o.revision_id + R"(","revision_execution_id":")" + o.revision_execution_id +
         R"(","target_attempt_no":2,"status":"running"}})";
}

// Answers every node re-execution request with ReexecEchoAnswer.
inline std::function<std::optional<base::testkit::Answer>(const base::testkit::LoggedRequest&)> ReexecEcho(
    ReexecEchoOptions o = {}) {
  return [o](const base::testkit::LoggedRequest& rq) -> std::optional<base::testkit::Answer> {
    if (rq.path != kNodeReexecutionPath) return std::nullopt;
    return base::testkit::Answer::Json(200, ReexecEchoAnswer(rq.body, o));
  };
}

}  // namespace veskcore::adapter::testing
