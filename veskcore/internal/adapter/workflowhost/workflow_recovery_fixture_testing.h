// Test support only: the bounded video start the recovery, re-execution and restart tests
// store, built from the workflow contract fixtures over a small graph of their own; the
// projected re-execution of a node with the cloud's status answer about it; and the event
// of an applied production change.
//   workflow::Definition def = testing::RecoveryGraph("wf-video", "G", {"a", "render"},
//                                                     {{"start", "a"}, {"a", "render"}, {"render", "end"}});
//   ASSERT_TRUE(svc.InsertInstance(testing::BoundedVideoInstance("wfi_1", "failed", def)));
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "veskcore/internal/adapter/core/cloud_rig_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_intent.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_change_projection.h"
#include "workflow/definition.h"
#include "workflow/prepared_start.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/test_fixture.h"
#include "workflow/video/video_production_manifest.h"

namespace veskcore::adapter::testing {

// A file of workflow/testdata read as JSON; null (and a failed expectation) when it is not.
inline base::json::Value RecoveryContractFixture(const std::string& name) {
  auto text = base::ReadFile(std::string(TESSIVA_SOURCE_DIR) + "/workflow/testdata/" + name);
  EXPECT_TRUE(text) << text.error().text();
  auto v = base::json::Read(text.value_or(""));
  EXPECT_TRUE(v) << name;
  return v ? *v : base::json::Value();
}

// A published app.video definition: start, the given nodes, end, with edges e1, e2, … in
// the order given. "render" is the cloud capability (video.generate / render), "review" an
// approval and every other node a desktop-local skill.
inline workflow::Definition RecoveryGraph(std::string_view workflow_id, std::string_view name,
                                          const std::vector<std::string>& node_ids,
                                          const std::vector<std::pair<std::string, std::string>>& edges) {
  std::string nodes = R"({"id":"start","type":"start","name":"start"})";
  for (const std::string& id : node_ids) {
    const std::string type = id == "render" ? "capability" : id == "review" ? "approval" : "skill";
    const std::string config = id == "render" ? R"({"capability_ref":"video.generate","operation":"render"})"
                               : id == "review" ? R"({"prompt":"Approve the cut"})"
                                                : R"({"execution_scope":"desktop.local","skill_ref":"sk"})";
    nodes +=
        R"(,{"id":")" + id + R"(","type":")" + type + R"(","name":")" + id + R"(","config":)" + config + "}";
  }
  nodes += R"(,{"id":"end","type":"end","name":"end"})";
  std::string links;
  int n = 0;
  for (const auto& [from, to] : edges) {
    if (!links.empty()) links += ",";
    links +=
        R"({"id":"e)" + std::to_string(++n) + R"(","source":")" + from + R"(","target":")" + to + R"("})";
  }
  auto def = workflow::DecodeDefinition(workflow::runtimev1::testing::PublishedDefinitionText(
      std::string(workflow_id), std::string(name), nodes, links));
  EXPECT_TRUE(def) << (def ? "" : def.error().text());
  return def ? *def : workflow::Definition{};
}

// A bounded video start of ent/u1 over definition (whose one capability node is render),
// from prepared start "prep-1" / "start-1" of the contract fixtures, started at T0: the
// execution policy of prepared_start_video.json, the design closure of the recovery
// identity and the desktop, session and epoch of the creation request it was started from
// (video_creation_request.json: "desk-1").
inline workflow::runtimev1::InstanceRecord BoundedVideoInstance(const std::string& id,
                                                                const std::string& status,
                                                                workflow::Definition definition) {
  workflow::PreparedWorkflowStartRecord prepared;
  EXPECT_TRUE(base::json::FromValue(RecoveryContractFixture("prepared_start_video.json"), prepared));
  workflow::runtimev1::InstanceRecord r;
  r.enterprise_code = "ent";
  r.owner_user_id = "u1";
  r.instance_id = id;
  r.status = status;
  r.definition = std::move(definition);
  r.workflow_id = r.definition.workflow_id;
  r.workflow_version = r.definition.version;
  r.started_at = workflow::runtimev1::testing::T0();
  r.updated_at = workflow::runtimev1::testing::T0();
  r.application_design_closure_ref = RecoveryIdentityInstance().application_design_closure_ref;
  r.prepare_id = "prep-1";
  r.start_request_id = "start-1";
  application::VideoCreationRequest request;
  EXPECT_TRUE(base::json::FromValue(RecoveryContractFixture("video_creation_request.json"), request));
  workflow::runtimev1::testing::BindBoundedVideoStart(r, prepared, request);
  return r;
}

// --- a projected re-execution and the cloud's word on it ---

// The intent of a re-execution of node, projected into run projection_run: started from
// run wfn_src / invocation inv-src (node instance "ni-" + node, attempt 1, preflight pf-1,
// confirmation conf-1), the cloud's receipt revision rev-1 / execution rx-1 / run run-1,
// target attempt 2.
inline coreReexecutionIntent ProjectedReexecutionIntent(const std::string& instance, const std::string& node,
                                                        const std::string& projection_run) {
  coreReexecutionIntent in;
  in.input.action = "start";
  in.input.workflow_instance_id = instance;
  in.input.node_run_id = "wfn_src";
  in.input.invocation_id = "inv-src";
  in.input.target.workflow_node_id = node;
  in.input.target.node_instance_id = "ni-" + node;
  in.input.target.expected_attempt_no = 1;
  in.input.target.preflight_id = "pf-1";
  in.input.target.confirmation_ref = "conf-1";
  in.phase = std::string(kReexecutionPhaseProjected);
  in.receipt.workflow_node_id = node;
  in.receipt.node_run_id = "wfn_src";
  in.receipt.invocation_id = "inv-src";
  in.receipt.run_id = "run-1";
  in.receipt.preflight_id = "pf-1";
  in.receipt.revision_id = "rev-1";
  in.receipt.revision_execution_id = "rx-1";
  in.receipt.target_attempt_no = 2;
  in.projection_node_run_id = projection_run;
  return in;
}

// Makes these intents the instance's active re-executions, by node.
inline void SetActiveReexecutions(workflow::runtimev1::Service& svc,
                                  const workflow::runtimev1::Identity& owner, const std::string& instance,
                                  const std::vector<std::pair<std::string, coreReexecutionIntent>>& intents) {
  base::json::Object active;
  for (const auto& [node, intent] : intents) active.Set(node, *base::json::ToValue(intent));
  auto set = svc.SetInstanceControlContext(
      owner, instance, base::json::Object{{std::string(kReexecutionActiveKey), std::move(active)}});
  ASSERT_TRUE(set) << set.error().text();
}

// The cloud's status answer about that re-execution of node: its identity echoed, the
// given members (each written ,"key":value) after it.
inline std::string ReexecutionStatusAnswer(const std::string& node, const std::string& extra) {
  return R"({"code":0,"msg":"ok","data":{"workflow_node_id":")" + node +
         R"(","node_run_id":"wfn_src","invocation_id":"inv-src","run_id":"run-1",)"
         R"("nodes":null,"outer_nodes":null,"blockers":null,"effects":null,)"
         R"("revision_id":"rev-1","revision_execution_id":"rx-1","target_attempt_no":2)" +
         extra + "}}";
}

// --- an applied production change ---

// What desk-1 applied to instance: manifest revision 4 to 5 of wf v1, anchored at s1.
inline workflow::VideoChangeApplicationEvidence AppliedChangeEvidence(const std::string& instance) {
  workflow::VideoChangeApplicationEvidence e;
  e.applied = true;
  e.core_instance_code = "desk-1";
  e.workflow_instance_id = instance;
  e.workflow_id = "wf";
  e.workflow_version = 1;
  e.workflow_content_hash = "sha256:wf";
  e.provider_policy_hash = "sha256:pp";
  e.base_manifest_revision = 4;
  e.base_manifest_content_hash = "sha256:m4";
  e.applied_manifest_revision = 5;
  e.applied_manifest_content_hash = "sha256:m5";
  e.authoritative_anchor_node_ids = {"s1"};
  e.invalidated_node_ids = {"s1", "end"};
  e.applied_at = *base::ParseRFC3339("2026-12-15T10:20:30.5Z");
  return e;
}

// The event the control route records when it applies change to instance, with that
// change record revision.
inline void AppendAppliedChangeEvent(workflow::runtimev1::Service& svc,
                                     const workflow::runtimev1::Identity& owner, const std::string& instance,
                                     const std::string& change, base::json::Value revision) {
  auto evidence = base::json::ToValue(AppliedChangeEvidence(instance));
  ASSERT_TRUE(evidence);
  workflow::runtimev1::Event ev;
  ev.instance_id = instance;
  ev.type = std::string(kEventChangeRequestApplied);
  ev.status = "queued";
  ev.payload = base::json::Object{{"change_request_id", change},
                                  {"base_manifest_revision", int64_t{4}},
                                  {"manifest_revision", int64_t{5}},
                                  {"change_record_revision", std::move(revision)},
                                  {"application_evidence", std::move(*evidence)}};
  auto appended = svc.AppendEvent(owner, std::move(ev));
  ASSERT_TRUE(appended) << appended.error().text();
}

}  // namespace veskcore::adapter::testing
