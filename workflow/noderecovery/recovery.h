// The records of a node recovery exchange with the cloud: the target the desktop picks,
// forwarded unchanged inside the request the adapter builds.
//   workflow::noderecovery::NodeRecoveryTarget t{.workflow_node_id = "render"};
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace workflow::noderecovery
