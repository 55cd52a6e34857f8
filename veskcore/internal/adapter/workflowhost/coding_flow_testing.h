// Test support for the coding agent's process tests: published definitions of application
// "coding_agent", its deployment profile, the snapshot envelope that installs a definition
// on this desktop and the cloud's prepared start of one, all for the skill runtime's test
// identity (skillruntime/skillruntime_testing.h).
//   const json::Object def = testing::CodingDefinition("wf-1", {{"analyze", "cap.analyze", input}});
//   InstallJSON(testing::CodingSnapshotEnvelope(def), ...);
//   cloud.On("POST", ..., Answer::Json(200, ... testing::CodingPreparedStart(def, "start-1", "p-1") ...));
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_executor_testing.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"
#include "workflow/definition.h"

namespace veskcore::adapter::testing {

namespace coding_flow_detail {
// Returns a copy, and an empty string when the object is null or the key yields no string. The
// null case lets CodingPreparedStart pass the result of FindObject straight in, but a caller
// cannot tell a missing member from an empty one.
inline std::string Member(const base::json::Object* o, std::string_view key) {
  const std::string* s = o ? o->FindString(key) : nullptr;
  return s ? *s : std::string();
}
// Takes the written text with value() directly, so callers get no error to handle and must pass a
// value that can be written.
inline std::string Text(const base::json::Value& v) { return base::json::Write(v).value(); }
}  // namespace coding_flow_detail

// One node of a chain: an approval, or a capability node with its input.
struct CodingStep {
  // The id also becomes the node's name, its operation and part of its edge's id, so it must be
  // unique within a chain and differ from "start" and "end". The input is ignored when the
  // capability is empty.
  std::string id, capability;  // no capability: an approval
  base::json::Object input{};
};

// A published definition of application "coding_agent": start, the steps in order, end.
inline base::json::Object CodingDefinition(const std::string& workflow_id,
                                           const std::vector<CodingStep>& steps) {
  namespace json = base::json;
  // Shared by every approval node of the chain. It has no "required" list, so it describes the two
  // members without demanding either.
  const json::Object response_schema{
      {"type", "object"},
      {"properties", json::Object{{"approved", json::Object{{"type", "boolean"}}},
                                  {"_interaction_id", json::Object{{"type", "string"}}}}}};
  json::Array nodes{json::Object{
      {"id", "start"}, {"type", "start"}, {"name", "Start"}, {"position", json::Object{{"x", 0}, {"y", 0}}}}};
  json::Array edges;
  // The node that the next edge leaves from; link moves it forward. Steps a and b give e-a (start
  // to a), e-b (a to b) and e-end (b to end).
  std::string previous = "start";
  // Start sits at 0 and each step takes the next value, so two steps land on 1 and 2 and the end
  // node on 3.
  int x = 1;
  // Captures by reference because it changes both edges and previous. Calls must therefore come in
  // chain order.
  auto link = [&](const std::string& id) {
    edges.push_back(json::Object{{"id", "e-" + id}, {"source", previous}, {"target", id}});
    previous = id;
  };
  for (const CodingStep& s : steps) {
    json::Object node{{"id", s.id}, {"name", s.id}, {"position", json::Object{{"x", x++}, {"y", 0}}}};
    // The empty capability selects the node kind. Only the capability branch sets "operation", to
    // the step's id, and CodingPreparedStart repeats that id as operation_code, so the two must
    // change together.
    if (s.capability.empty()) {
      node.Set("type", "approval");
      node.Set("config", json::Object{{"prompt", "Approve " + s.id}, {"input_schema", response_schema}});
    } else {
      node.Set("type", "capability");
      node.Set("config", json::Object{{"capability_ref", s.capability}, {"operation", s.id}});
      node.Set("input", s.input);
    }
    nodes.push_back(std::move(node));
    link(s.id);
  }
  nodes.push_back(json::Object{
      {"id", "end"}, {"type", "end"}, {"name", "End"}, {"position", json::Object{{"x", x}, {"y", 0}}}});
  // With no steps the loop adds nothing and previous is still "start", which leaves a valid single
  // edge from start to end.
  link("end");
  // Version 1 is repeated as a literal in CodingSnapshotEnvelope. The input schema has no
  // properties and forbids additional ones, so it admits only the empty object that
  // CodingPreparedStart sends as workflow_input.
  return json::Object{
      {"schema", "tessiva.workflow_definition.v1"},
      {"application_id", "coding_agent"},
      {"workflow_id", workflow_id},
      {"name", workflow_id},
      {"scope", "enterprise_template"},
      {"revision", 1},
      {"version", 1},
      {"status", "published"},
      {"entry_node_id", "start"},
      {"nodes", std::move(nodes)},
      {"edges", std::move(edges)},
      {"input_schema",
       json::Object{{"type", "object"}, {"additionalProperties", false}, {"properties", json::Object{}}}},
      {"runtime_policy", json::Object{}}};
}

// A capability of the profile: its code, the coding tool that serves it and the coding
// provider's configuration (projects, git, checks).
struct CodingCapability {
  // The code is spliced into JSON text without escaping, so it must hold no quotes, backslashes or
  // control characters. It must also equal the capability named in the definition's step, since
  // both sides derive the provider name from it.
  std::string code, tool;
  base::json::Object config;
};

// The deployment profile of "coding_agent" on this desktop: one provider per capability,
// "prov-<code>", each its capability's fixed route.
inline std::string CodingProfileJSON(const std::string& profile_id,
                                     const std::vector<CodingCapability>& caps) {
  namespace sk = skillruntime::testing;
  std::string providers, routes;
  for (const CodingCapability& c : caps) {
    // Both lists grow by one entry per pass, so testing providers is enough to place the comma in
    // both. The first pass adds none, and every later one adds one before its entry.
    if (!providers.empty()) providers += ",", routes += ",";
    providers += ExecutorProvider("prov-" + c.code, "skills/" + c.tool, c.code, "",
                                  coding_flow_detail::Text(base::json::Value(c.config)));
    // The single candidate must name the provider built just above. For cap.analyze both are
    // "prov-cap.analyze", a prefix that CodingPreparedStart uses as well.
    routes += R"({"capability_code":")" + c.code +
              R"(","strategy":"fixed","candidates":[{"provider_ref":"prov-)" + c.code + R"("}]})";
  }
  // An empty capability list still gives well-formed JSON, with two empty arrays. The profile id
  // goes in unescaped and must match the one given to CodingPreparedStart.
  return R"({"schema":"tessiva.application_deployment_profile.v1","profile_id":")" + profile_id +
         R"(","application_id":"coding_agent","enterprise_code":")" + sk::kEnterprise +
         R"(","instance_code":")" + sk::kInstance +
         R"(","execution_targets":[{"target_id":"host","kind":"local","enabled":true,"health_check":{}}],)"
         R"("providers":[)" +
         providers + R"(],"routing_policies":[)" + routes + "]}";
}

// The snapshot envelope that installs the published definition for the test user.
inline std::string CodingSnapshotEnvelope(const base::json::Object& def) {
  namespace sk = skillruntime::testing;
  // This text is embedded unchanged as the envelope's definition, while the content hash is
  // computed from its decoded form and not from these bytes.
  const std::string text = coding_flow_detail::Text(base::json::Value(def));
  // A definition that fails to decode or digest raises no error here: the envelope is still
  // returned, with an empty content_hash. A test that wants the cause should decode the definition
  // itself first.
  auto decoded = workflow::DecodeDefinition(text);
  return R"({"schema":"tessiva.workflow_snapshot_envelope.v1","enterprise_code":")" +
         std::string(sk::kEnterprise) + R"(","owner_user_id":")" + sk::kUser +
         R"(","application_id":"coding_agent","workflow_id":")" +
         coding_flow_detail::Member(&def, "workflow_id") + R"(","version":1,"content_hash":")" +
         (decoded ? workflow::Digest(*decoded).value_or("") : "") + R"(","definition":)" + text +
         R"(,"published_at":"2026-12-01T00:00:00Z","authorized_at":"2026-12-01T00:00:01Z"})";
}

// The record the cloud hands out for a start of the definition on this desktop, every
// capability node to run here under the profile.
inline base::json::Object CodingPreparedStart(const base::json::Object& def,
                                              const std::string& start_request_id,
                                              const std::string& profile_id) {
  namespace json = base::json;
  namespace sk = skillruntime::testing;
  using coding_flow_detail::Member;
  const std::string workflow_id = Member(&def, "workflow_id");
  json::Array policies;
  std::vector<std::pair<std::string, std::string>> capability_nodes;  // id, capability
  // The array is dereferenced unchecked, so def must have a "nodes" array whose entries are all
  // objects, as CodingDefinition produces.
  for (const json::Value& n : *def.FindArray("nodes")) {
    // Start, end and approval nodes get no execution policy and add no provider.
    if (Member(&n.AsObject(), "type") != "capability") continue;
    capability_nodes.emplace_back(Member(&n.AsObject(), "id"),
                                  Member(n.AsObject().FindObject("config"), "capability_ref"));
  }
  // Orders the policies by node id, not by place in the chain: steps "write" then "analyze" give
  // the policy of "analyze" first.
  std::sort(capability_nodes.begin(), capability_nodes.end());
  // A set because several nodes may share a capability: two nodes on cap.analyze give two policies
  // but one authorized "prov-cap.analyze".
  std::set<std::string> provider_refs;
  for (const auto& [id, cap] : capability_nodes) {
    policies.push_back(json::Object{{"workflow_node_id", id},
                                    {"capability_code", cap},
                                    {"operation_code", id},
                                    {"target_class", "local"}});
    provider_refs.insert("prov-" + cap);
  }
  json::Array providers;
  for (const std::string& ref : provider_refs) providers.push_back(ref);
  // The prepare ids derive from the start request id, so "start-1" gives "prep-start-1" and
  // "preq-start-1". A test that posts the start must send the same prepare_id. The expiry lies far
  // ahead so that the record does not lapse with the machine's clock.
  return json::Object{
      {"schema", "veskcloud.prepared_application_workflow_start_record.v1"},
      {"prepare_id", "prep-" + start_request_id},
      {"prepare_request_id", "preq-" + start_request_id},
      {"enterprise_code", sk::kEnterprise},
      {"user_id", sk::kUser},
      {"desktop_instance_code", sk::kInstance},
      {"session_generation", sk::kGeneration},
      {"authorization_epoch", sk::kEpoch},
      {"workflow_id", workflow_id},
      {"workflow_definition", def},
      {"application_design_closure_ref", json::Object{{"schema", "tessiva.application_design_closure_ref.v1"},
                                                      {"application_id", "coding_agent"},
                                                      {"object_id", "closure-1"},
                                                      {"revision_or_version", "r1"},
                                                      {"lifecycle_state", "published"}}},
      {"workflow_input", json::Object{}},
      {"authorization_context",
       json::Object{
           {"application_id", "coding_agent"},
           {"action", "application.workflow.start"},
           {"enterprise_code", sk::kEnterprise},
           {"user_id", sk::kUser},
           {"desktop_instance_code", sk::kInstance},
           {"authorization_epoch", sk::kEpoch},
           {"harness_project",
            json::Object{{"tenant_id", 7}, {"project_id", "proj-1"}, {"application_id", "coding_agent"}}}}},
      {"execution_policy_context",
       json::Object{{"capability_invocation_schema", "tessiva.core_cloud_capability_invocation.v1"},
                    {"deployment_policy_ref", json::Object{{"application_id", "coding_agent"},
                                                           {"profile_id", profile_id},
                                                           {"revision_or_version", "1"}}},
                    {"node_execution_policies", std::move(policies)},
                    {"authorized_provider_refs", std::move(providers)},
                    {"scoped_execution_preferences", json::Array{}},
                    {"preference_scope_declarations", json::Array{}}}},
      {"readiness_summary", json::Object{{"status", "authorization_ready_provider_readiness_deferred"},
                                         {"checked_at", "2026-12-14T23:00:00Z"},
                                         {"checked_by", "cloud"},
                                         {"deferred_checks", json::Array{"capability_provider_readiness"}}}},
      {"control_context", json::Object{{"source_artifact_refs", json::Array{}}}},
      {"start_request_id", start_request_id},
      {"created_at", "2026-12-14T23:00:00Z"},
      {"expires_at", "2099-01-01T00:00:00Z"}};
}

}  // namespace veskcore::adapter::testing
