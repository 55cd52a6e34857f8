// Tests only: a store with one running instance and a coordinator over it, with the
// journals read back in the forms the coordinator's tests compare.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/test_fixture.h"
#include "workflow/video/testing_video_contracts.h"

namespace workflow::runtimev1::testing {

inline const Identity kOwner{"ent", "u1"};

class CoordinatorFixture : public ::testing::Test {
 protected:
  CoordinatorFixture() : svc_(clock_, video_) {
    // The coordinator points into this object and the checkpoint captures it, so both are valid
    // only as long as the fixture lives.
    coordinator_.service = &svc_;
    coordinator_.clock = &clock_;
    coordinator_.checkpoint = [this] {
      ++checkpoints_;
      return base::Ok();
    };
  }

  // Whatever status r has is replaced by "running". The stored record is read back as kOwner, so r
  // must belong to that identity.
  InstanceRecord Insert(InstanceRecord r) {
    r.status = "running";
    EXPECT_TRUE(svc_.InsertInstance(r)) << r.instance_id;
    return *svc_.GetInstance(kOwner, r.instance_id);
  }
  InstanceRecord Instance(const std::string& id) { return *svc_.GetInstance(kOwner, id); }
  std::vector<NodeRun> Runs(const std::string& id) { return *svc_.NodeRuns(kOwner, id); }
  std::vector<Event> Events(const std::string& id) { return *svc_.Events(kOwner, id, 0, 500); }
  // "type node status" per event.
  std::vector<std::string> EventLines(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : Events(id)) out.push_back(e.type + " " + e.node_id + " " + e.status);
    return out;
  }
  // Returns a reference into r, which must outlive it, so do not pass a temporary. An unknown id
  // gives an empty node instead of a failure.
  const Node& NodeOf(const InstanceRecord& r, const std::string& node_id) {
    static const Node none;
    if (!r.definition.nodes) return none;
    for (const auto& n : *r.definition.nodes) {
      if (n.id == node_id) return n;
    }
    return none;
  }

  // The order of these members matters: svc_ is constructed from clock_ and video_, so both must
  // be declared before it.
  base::FakeClock clock_{T0()};
  workflow::testing::ScriptedVideoContracts video_;
  Service svc_;
  Coordinator coordinator_;
  int checkpoints_ = 0;
};

}  // namespace workflow::runtimev1::testing
