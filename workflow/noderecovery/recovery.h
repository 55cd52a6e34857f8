// The records of a node recovery exchange with the cloud: the target the desktop picks,
// forwarded unchanged inside the request the adapter builds, and the cloud's result with
// its view of the graph (passed through, never interpreted here). Field order is the
// order written; "left out when empty" fields carry kOmitEmpty.
//   workflow::noderecovery::NodeRecoveryRequest rq{.action = "inspect", .workflow_instance_id = id,
//                                                  .target = {.workflow_node_id = "render"}};
//   auto body = base::json::Encode(rq);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace workflow::noderecovery {

// The failed node to recover, as the desktop sends it.
struct NodeRecoveryTarget {
  std::string workflow_node_id{};
  std::string node_instance_id{};
  int64_t expected_attempt_no = 0;
  std::string preflight_id{};
  bool operator==(const NodeRecoveryTarget&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = NodeRecoveryTarget;
    constexpr auto o = json::kOmitEmpty;
    return json::Fields(json::Field("workflow_node_id", &R::workflow_node_id),
                        json::Field("node_instance_id", &R::node_instance_id, o),
                        json::Field("expected_attempt_no", &R::expected_attempt_no, o),
                        json::Field("preflight_id", &R::preflight_id, o));
  }
};
BASE_JSON_RECORD_CODEC(NodeRecoveryTarget);

// What the adapter asks the cloud; the two revision ids only when the node's latest run
// is the projection of a node re-execution.
struct NodeRecoveryRequest {
  std::string revision_id{}, revision_execution_id{};
  std::string action{}, workflow_instance_id{}, node_run_id{}, invocation_id{};
  NodeRecoveryTarget target{};
  bool operator==(const NodeRecoveryRequest&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = NodeRecoveryRequest;
    constexpr auto o = json::kOmitEmpty;
    return json::Fields(json::Field("revision_id", &R::revision_id, o),
                        json::Field("revision_execution_id", &R::revision_execution_id, o),
                        json::Field("action", &R::action),
                        json::Field("workflow_instance_id", &R::workflow_instance_id),
                        json::Field("node_run_id", &R::node_run_id),
                        json::Field("invocation_id", &R::invocation_id), json::Field("target", &R::target));
  }
};
BASE_JSON_RECORD_CODEC(NodeRecoveryRequest);

// One node of the cloud's recovery graph.
struct NodeRecoveryNode {
  std::string node_id{}, node_instance_id{};
  int64_t attempt_no = 0;
  std::string status{}, collection_id{}, collection_item_id{};
  bool recoverable = false;
  std::string blocked_reason{}, decision{};
  int64_t reuse_source_attempt = 0;
  bool operator==(const NodeRecoveryNode&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = NodeRecoveryNode;
    constexpr auto o = json::kOmitEmpty;
    return json::Fields(
        json::Field("node_id", &R::node_id), json::Field("node_instance_id", &R::node_instance_id),
        json::Field("attempt_no", &R::attempt_no, o), json::Field("status", &R::status, o),
        json::Field("collection_id", &R::collection_id, o),
        json::Field("collection_item_id", &R::collection_item_id, o),
        json::Field("recoverable", &R::recoverable), json::Field("blocked_reason", &R::blocked_reason, o),
        json::Field("decision", &R::decision, o),
        json::Field("reuse_source_attempt", &R::reuse_source_attempt, o));
  }
};
BASE_JSON_RECORD_CODEC(NodeRecoveryNode);

// The "data" object of the cloud's answer, and the data the route answers with. "nodes"
// is always written: null when the cloud sent none.
struct NodeRecoveryResult {
  std::string revision_id{}, previous_revision_execution_id{}, revision_execution_id{};
  std::string workflow_node_id{}, node_run_id{}, invocation_id{}, run_id{}, graph_status{};
  std::string selected_node_instance_id{};
  int64_t target_attempt_no = 0;
  std::string preflight_id{}, recovery_id{}, status{};
  std::optional<std::vector<NodeRecoveryNode>> nodes{};
  bool operator==(const NodeRecoveryResult&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = NodeRecoveryResult;
    constexpr auto o = json::kOmitEmpty;
    return json::Fields(
        json::Field("revision_id", &R::revision_id, o),
        json::Field("previous_revision_execution_id", &R::previous_revision_execution_id, o),
        json::Field("revision_execution_id", &R::revision_execution_id, o),
        json::Field("workflow_node_id", &R::workflow_node_id), json::Field("node_run_id", &R::node_run_id),
        json::Field("invocation_id", &R::invocation_id), json::Field("run_id", &R::run_id),
        json::Field("graph_status", &R::graph_status),
        json::Field("selected_node_instance_id", &R::selected_node_instance_id, o),
        json::Field("target_attempt_no", &R::target_attempt_no, o),
        json::Field("preflight_id", &R::preflight_id, o), json::Field("recovery_id", &R::recovery_id, o),
        json::Field("status", &R::status, o), json::Field("nodes", &R::nodes));
  }
};
BASE_JSON_RECORD_CODEC(NodeRecoveryResult);

}  // namespace workflow::noderecovery
