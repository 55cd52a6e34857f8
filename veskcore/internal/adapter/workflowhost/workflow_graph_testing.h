// Test support only: small published workflow definitions of application "app" built from
// node specs and edges, for the tests of the run rewrites and the control actions.
//   auto def = testing::Graph({{"a"}, {"b", "capability"}}, {{"a", "b"}});
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "workflow/definition.h"

namespace veskcore::adapter::testing {

// A skill node (a desktop-local skill "sk") or a capability node ("cap.x" of "app").
struct GraphNode {
  std::string id, type = "skill", extra;  // extra: more config members, "k":v,...
};
using GraphEdges = std::vector<std::pair<std::string, std::string>>;

// The start and end nodes, then nodes; the edges exactly as given, each with id
// "<source>-<target>".
inline workflow::Definition GraphDefinition(const std::vector<GraphNode>& nodes, const GraphEdges& edges,
                                            const std::string& workflow_id = "wf") {
  std::string n = R"({"id":"start","type":"start","name":"start"},{"id":"end","type":"end","name":"end"})";
  for (const auto& spec : nodes) {
    std::string config = spec.type == "skill" ? R"("execution_scope":"desktop.local","skill_ref":"sk")"
                                              : R"("capability_ref":"cap.x","application_id":"app")";
    if (!spec.extra.empty()) config += "," + spec.extra;
    n += R"(,{"id":")" + spec.id + R"(","type":")" + spec.type + R"(","name":")" + spec.id +
         R"(","config":{)" + config + "}}";
  }
  std::string e;
  for (const auto& [a, b] : edges) {
    if (!e.empty()) e += ",";
    e += R"({"id":")" + a + "-" + b + R"(","source":")" + a + R"(","target":")" + b + R"("})";
  }
  auto def = workflow::DecodeDefinition(
      R"({"schema":"tessiva.workflow_definition.v1","application_id":"app","workflow_id":")" + workflow_id +
      R"(","name":"G","scope":"enterprise_template","revision":1,"version":1,"status":"published",)"
      R"("entry_node_id":"start","nodes":[)" +
      n + R"(],"edges":[)" + e + R"(],"runtime_policy":{}})");
  EXPECT_TRUE(def) << (def ? "" : def.error().text());
  return def ? *def : workflow::Definition{};
}

// The nodes between a start node (before every node without an incoming edge) and an end
// node (after every node without an outgoing edge), so the definition passes validation.
inline workflow::Definition Graph(const std::vector<GraphNode>& nodes, const GraphEdges& edges) {
  GraphEdges all = edges;
  for (const auto& spec : nodes) {
    bool in = false, out = false;
    for (const auto& [a, b] : edges) {
      in = in || b == spec.id;
      out = out || a == spec.id;
    }
    if (!in) all.emplace_back("start", spec.id);
    if (!out) all.emplace_back(spec.id, "end");
  }
  return GraphDefinition(nodes, all);
}

// The nodes in a chain between a start and an end node.
inline workflow::Definition ChainGraph(const std::vector<GraphNode>& nodes,
                                       const std::string& workflow_id = "wf") {
  GraphEdges edges;
  std::string prev = "start";
  for (const auto& spec : nodes) {
    edges.emplace_back(prev, spec.id);
    prev = spec.id;
  }
  edges.emplace_back(prev, "end");
  return GraphDefinition(nodes, edges, workflow_id);
}

}  // namespace veskcore::adapter::testing
