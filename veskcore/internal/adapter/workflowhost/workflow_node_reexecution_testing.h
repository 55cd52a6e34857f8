// Test support only: a settled cloud-capability instance for node re-execution tests and
// a fake cloud that answers the node re-execution route by echoing each request.
// Graph: start > a > render > review > c > end, render > d > c, start > p > end; render is
// the cloud capability, review an approval. Runs: a, render, review, c (attempts 1 and 2),
// d, p, all succeeded, with dispatch ids except d's.
//   testing::RemoteNodeRig rig;  Server& s = testing::StartReexecRig(rig);
//   auto seeded = testing::SeedReexecInstance(s.workflowV1()->service(), "wfi_rx", "succeeded");
//   rig.cloud.OnMatch(testing::ReexecEcho());
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/core/cloud_rig_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_bounded_capability.h"
#include "veskcore/internal/adapter/workflowhost/workflow_recovery_fixture_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_exchange.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/test_fixture.h"

namespace veskcore::adapter::testing {

inline workflow::Definition ReexecDefinition() {
  return RecoveryGraph("wf-rx", "Rx", {"a", "render", "review", "c", "d", "p"},
                       {{"start", "a"},
                        {"a", "render"},
                        {"render", "review"},
                        {"review", "c"},
                        {"render", "d"},
                        {"d", "c"},
                        {"c", "end"},
                        {"start", "p"},
                        {"p", "end"}});
}

// The desktop of the creation request fixture; the rig's desktop must be this one.
inline constexpr const char* kReexecDesktop = "desk-1";

// A bounded video start of the contract fixtures over the graph above.
inline workflow::runtimev1::InstanceRecord ReexecInstance(const std::string& id, const std::string& status) {
  return BoundedVideoInstance(id, status, ReexecDefinition());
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
// The rig on the fixture's desktop, started with its start-up recovery (over the empty
// store) ended so that it races nothing a test seeds, and the projection saved.
inline Server& StartReexecRig(RemoteNodeRig& rig) {
  UseReexecDesktop(rig);
  Server& s = rig.Start();
  SaveReexecProjection(s);
  return s;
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

// What a projection pass that stopped part-way leaves in the store: node's invalidated run
// at attempt, then the target render's waiting run (attempt 2, dispatch inv-render), which
// is returned.
inline workflow::runtimev1::NodeRun SaveReexecPartProjection(workflow::runtimev1::Service& svc,
                                                             const std::string& id, const std::string& node,
                                                             int64_t attempt) {
  namespace rt = workflow::runtimev1;
  const rt::Identity who{"ent", "u1"};
  auto invalidated =
      svc.SaveNodeRun(who, {.instance_id = id,
                            .node_id = node,
                            .attempt = attempt,
                            .status = "invalidated",
                            .error = rt::ExecutionError{.code = "node_reexecution_dependency_invalidated"}});
  EXPECT_TRUE(invalidated) << (invalidated ? "" : invalidated.error().text());
  auto waiting = svc.SaveNodeRun(who, {.instance_id = id,
                                       .node_id = "render",
                                       .attempt = 2,
                                       .status = "waiting",
                                       .dispatch_id = "inv-render"});
  EXPECT_TRUE(waiting) << (waiting ? "" : waiting.error().text());
  return waiting ? *waiting : rt::NodeRun{};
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
