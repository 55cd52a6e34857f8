// Tests and benchmarks only: instance records that pass the snapshot check — a plain
// start, a chain of n skill nodes, and bounded prepared starts (video and application)
// built from the workflow contracts' fixtures.
#pragma once

#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/json/reader.h"
#include "base/timestamp.h"
#include "workflow/definition.h"
#include "workflow/prepared_start.h"
#include "workflow/runtimev1/instance.h"

namespace workflow::runtimev1::testing {

inline base::Timestamp T0() { return *base::ParseRFC3339("2026-12-15T00:00:00Z"); }

// The text of a published app.video definition named name of these node and edge lists
// (JSON, without their brackets).
inline std::string PublishedDefinitionText(const std::string& workflow_id, const std::string& name,
                                           const std::string& nodes, const std::string& edges) {
  return R"({"schema":"tessiva.workflow_definition.v1","application_id":"app.video","workflow_id":")" +
         workflow_id + R"(","name":")" + name +
         R"(","scope":"enterprise_template","revision":1,"version":1,)"
         R"("status":"published","entry_node_id":"start","nodes":[)" +
         nodes + "],\"edges\":[" + edges + "],\"runtime_policy\":{}}";
}

// The same, decoded; empty when it does not decode.
inline Definition PublishedDefinition(const std::string& workflow_id, const std::string& name,
                                      const std::string& nodes, const std::string& edges) {
  auto def = DecodeDefinition(PublishedDefinitionText(workflow_id, name, nodes, edges));
  return def ? *def : Definition{};
}

// A desktop-local skill node id, named name, running skill "sk." + id.
inline std::string SkillNodeJSON(const std::string& id, const std::string& name) {
  return R"({"id":")" + id + R"(","type":"skill","name":")" + name +
         R"(","config":{"execution_scope":"desktop.local","skill_ref":"sk.)" + id + R"("}})";
}

// start -> skill nodes s1..sn -> end.
inline Definition ChainDefinition(int skills, const std::string& workflow_id = "wf") {
  std::string nodes = R"({"id":"start","type":"start","name":"Start"})";
  std::string edges;
  std::string prev = "start";
  for (int i = 1; i <= skills + 1; ++i) {
    const std::string id = i <= skills ? "s" + std::to_string(i) : "end";
    if (i <= skills) {
      nodes += "," + SkillNodeJSON(id, "Step " + id);
    } else {
      nodes += R"(,{"id":"end","type":"end","name":"End"})";
    }
    if (!edges.empty()) edges += ",";
    edges += R"({"id":"e)" + std::to_string(i) + R"(","source":")" + prev + R"(","target":")" + id + R"("})";
    prev = id;
  }
  return PublishedDefinition(workflow_id, "Chain", nodes, edges);
}

// start -> skill nodes p1..pn side by side -> parallel_join "join" -> end.
inline Definition FanOutJoinDefinition(int width, const std::string& workflow_id = "wf") {
  std::string nodes = R"({"id":"start","type":"start","name":"Start"})";
  std::string edges;
  int e = 0;
  auto edge = [&](const std::string& from, const std::string& to) {
    if (!edges.empty()) edges += ",";
    edges +=
        R"({"id":"e)" + std::to_string(++e) + R"(","source":")" + from + R"(","target":")" + to + R"("})";
  };
  for (int i = 1; i <= width; ++i) {
    const std::string id = "p" + std::to_string(i);
    nodes += "," + SkillNodeJSON(id, "Branch " + id);
    edge("start", id);
    edge(id, "join");
  }
  nodes += R"(,{"id":"join","type":"parallel_join","name":"Join"},{"id":"end","type":"end","name":"End"})";
  edge("join", "end");
  return PublishedDefinition(workflow_id, "FanOut", nodes, edges);
}

inline InstanceRecord PlainInstance(const std::string& enterprise, const std::string& user,
                                    const std::string& id, int skills = 1) {
  InstanceRecord r;
  r.enterprise_code = enterprise;
  r.owner_user_id = user;
  r.instance_id = id;
  r.definition = ChainDefinition(skills);
  r.workflow_id = r.definition.workflow_id;
  r.workflow_version = 1;
  r.status = "queued";
  r.started_at = T0();
  r.updated_at = T0();
  return r;
}

// Binds r to a bounded video start: the execution policy and harness project of prepared,
// and the creation request it was started from with its desktop, session and epoch.
inline void BindBoundedVideoStart(InstanceRecord& r, const PreparedWorkflowStartRecord& prepared,
                                  const application::VideoCreationRequest& request) {
  const auto& policy = prepared.execution_policy_context;
  r.capability_invocation_schema = policy.capability_invocation_schema;
  r.node_execution_policies = policy.node_execution_policies;
  r.scoped_execution_preferences = policy.scoped_execution_preferences;
  r.preference_scope_declarations = policy.preference_scope_declarations;
  r.deployment_policy_ref = policy.deployment_policy_ref;
  r.authorized_provider_refs = policy.authorized_provider_refs;
  r.harness_project = prepared.authorization_context.harness_project;
  r.creation_request = request;
  r.desktop_instance_code = request.creation_experience_projection_ref.desktop_instance_code;
  r.session_generation = request.creation_experience_projection_ref.session_generation;
  r.authorization_epoch = request.creation_experience_projection_ref.authorization_epoch;
}

#ifdef TESSIVA_TESTDATA_DIR
inline base::json::Value ContractFixture(const std::string& name) {
  // The workflow contracts' fixtures in workflow/testdata, found from the test data of
  // whichever module's test includes this.
  std::filesystem::path file;
  for (std::filesystem::path dir(TESSIVA_TESTDATA_DIR); !dir.empty() && dir != dir.parent_path();
       dir = dir.parent_path()) {
    file = dir / "workflow" / "testdata" / name;
    if (std::filesystem::exists(file)) break;
  }
  auto v = base::json::Read(base::ReadFile(file).value_or(""));
  return v ? *v : base::json::Value();
}

// A bounded video-creation start: closure, harness project, deployment policy, node
// policies, providers and the creation request of the prepared-start fixtures.
inline InstanceRecord VideoBoundedInstance(const std::string& enterprise = "ent",
                                           const std::string& user = "u1",
                                           const std::string& id = "wfi_video") {
  const base::json::Value record = ContractFixture("prepared_start_video.json");
  PreparedWorkflowStartRecord prepared;
  (void)base::json::FromValue(record, prepared);
  InstanceRecord r;
  r.enterprise_code = enterprise;
  r.owner_user_id = user;
  r.instance_id = id;
  r.definition = prepared.workflow_definition;
  r.definition.version = 1;
  r.workflow_id = r.definition.workflow_id;
  r.workflow_version = 1;
  r.status = "running";
  r.started_at = T0();
  r.updated_at = T0();
  r.application_design_closure_ref = prepared.application_design_closure_ref;
  r.prepare_id = prepared.prepare_id;
  r.start_request_id = "start-1";
  application::VideoCreationRequest request;
  (void)base::json::FromValue(ContractFixture("video_creation_request.json"), request);
  BindBoundedVideoStart(r, prepared, request);
  return r;
}

// The consumed video prepared start of the fixtures (identity "ent-1"/"user-1", start
// request "start-1"), valid at T0.
inline PreparedWorkflowStartRecord PreparedVideoRecord() {
  base::json::Value record = ContractFixture("prepared_start_video.json");
  record.AsObject().Set("validated_creation_request", ContractFixture("video_creation_request.json"));
  PreparedWorkflowStartRecord prepared;
  (void)base::json::FromValue(record, prepared);
  // The start authority of the creation request's projection.
  prepared.session_generation = "3";
  prepared.authorization_epoch = "7";
  prepared.authorization_context.authorization_epoch = "7";
  return prepared;
}
#endif

}  // namespace workflow::runtimev1::testing
