// Control actions against instances the real coordinator runs, over real HTTP: pause and
// resume in quick succession, one after the other and from many clients at once, end with
// the instance succeeded, every node run once and one event per accepted action; and the
// node input intervention of an application start, whose closed input schema refuses any
// key of ours.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.h"
#include "veskcore/internal/adapter/workflowhost/workflow_coordinator_runner.h"
#include "veskcore/internal/adapter/workflowhost/workflow_host_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "workflow/definition.h"
#include "workflow/runtimev1/application_instance_test_fixture.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/run_loop.h"
#include "workflow/runtimev1/test_fixture.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;

const rt::Identity kOwner{"ent", "u1"};

// start -> d1 -> d2 -> d3 -> end, each delay one second.
workflow::Definition ThreeDelays() {
  auto def = workflow::DecodeDefinition(
      R"({"schema":"tessiva.workflow_definition.v1","application_id":"app","workflow_id":"wf.delays",)"
      R"("name":"Delays","scope":"enterprise_template","revision":1,"version":1,"status":"published",)"
      R"("entry_node_id":"start","nodes":[{"id":"start","type":"start","name":"Start"},)"
      R"({"id":"d1","type":"delay","name":"D1","config":{"duration_seconds":1}},)"
      R"({"id":"d2","type":"delay","name":"D2","config":{"duration_seconds":1}},)"
      R"({"id":"d3","type":"delay","name":"D3","config":{"duration_seconds":1}},)"
      R"({"id":"end","type":"end","name":"End"}],"edges":[{"id":"e1","source":"start","target":"d1"},)"
      R"({"id":"e2","source":"d1","target":"d2"},{"id":"e3","source":"d2","target":"d3"},)"
      R"({"id":"e4","source":"d3","target":"end"}],"runtime_policy":{}})");
  EXPECT_TRUE(def) << (def ? "" : def.error().text());
  return def ? *def : workflow::Definition{};
}

class ControlStorm : public ::testing::Test {
 protected:
  ControlStorm() {
    route_.Start(std::make_shared<testing::RecordingInstanceRunner>());
    host().SetRunner(NewWorkflowCoordinatorRunner(host()));
  }
  WorkflowV1Host& host() { return route_.host(); }
  rt::Service& svc() { return host().service(); }

  rt::InstanceRecord Insert(rt::InstanceRecord r) {
    auto st = svc().InsertInstance(r);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    return r;
  }
  std::vector<rt::Event> Events(const std::string& id) {
    std::vector<rt::Event> out;
    for (int64_t after = 0;;) {
      auto page = svc().Events(kOwner, id, after, 500);
      if (!page || page->empty()) return out;
      after = page->back().sequence;
      out.insert(out.end(), page->begin(), page->end());
    }
  }
  size_t Count(const std::vector<rt::Event>& events, const std::string& type, const std::string& node = "") {
    size_t n = 0;
    for (const rt::Event& e : events) n += e.type == type && e.node_id == node;
    return n;
  }
  // Polls the engine (within 60 seconds) until pred holds for the instance.
  template <typename Pred>
  bool WaitFor(const std::string& id, Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      auto inst = svc().GetInstance(kOwner, id);
      if (inst && pred(*inst)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  testing::EnvelopeAnswer Control(const std::string& id, const std::string& action,
                                  const std::string& more = "") {
    std::string body = R"({"instance_id":")" + id + R"(","action":")" + action + "\"";
    if (!more.empty()) body += "," + more;
    return route_.Call("POST", "/orvanta/v1/workflow/instances/control", body + "}");
  }

  testing::WorkflowRouteServer route_{"workflow-control-storm"};
};

// What the clients saw: per action, the answers 200 and the statuses those answers showed.
struct Tally {
  std::mutex mu;
  std::map<std::string, size_t> accepted;
  std::map<std::string, std::map<std::string, size_t>> shown;
  std::vector<std::string> refusals;

  void Add(const std::string& action, const testing::EnvelopeAnswer& rs) {
    std::lock_guard lock(mu);
    if (rs.status == 200) {
      ++accepted[action];
      const std::string* status = rs.data().FindString("status");
      ++shown[action][status ? *status : "?"];
    } else if (rs.status != 409) {
      refusals.push_back(action + " " + std::to_string(rs.status) + " " + rs.msg());
    }
  }
};

TEST_F(ControlStorm, PauseAndResumeInQuickSuccessionNeverFailTheInstanceNorRunANodeTwice) {
  struct Case {
    std::string name;
    int clients;  // each sends its pairs one after the other
    int pairs;
  };
  const std::vector<Case> cases = {
      {"one pause and resume", 1, 1},
      {"ten pairs one after the other", 1, 10},
      {"200 requests from 20 clients at once", 20, 5},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::InstanceRecord r = rt::testing::PlainInstance("ent", "u1", "wfi_storm_" + std::to_string(++n));
    r.definition = ThreeDelays();
    r.workflow_id = r.definition.workflow_id;
    const std::string id = Insert(r).instance_id;
    host().runWorkflowV1Async(kOwner, id);
    // The first delay is under way.
    ASSERT_TRUE(
        WaitFor(id, [&](const rt::InstanceRecord&) { return Count(Events(id), "node.running", "d1"); }));

    Tally tally;
    std::vector<std::thread> clients;
    for (int k = 0; k < c.clients; ++k) {
      clients.emplace_back([&] {
        for (int i = 0; i < c.pairs; ++i) {
          tally.Add("pause", Control(id, "pause"));
          tally.Add("resume", Control(id, "resume"));
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(tally.refusals, std::vector<std::string>{});
    // Under the storm the last word may be a pause.
    if (svc().GetInstance(kOwner, id)->status == "paused") tally.Add("resume", Control(id, "resume"));
    ASSERT_TRUE(
        WaitFor(id, [](const rt::InstanceRecord& i) { return rt::IsTerminalInstanceStatus(i.status); }));
    EXPECT_EQ(svc().GetInstance(kOwner, id)->status, "succeeded");

    const std::vector<rt::Event> events = Events(id);
    EXPECT_EQ(Count(events, "instance.failed"), 0u);
    EXPECT_EQ(Count(events, "instance.paused"), tally.accepted["pause"]);
    EXPECT_EQ(Count(events, "instance.resumed"), tally.accepted["resume"]);
    EXPECT_GE(tally.accepted["pause"], 1u);
    // A pause answered 200 shows the paused instance; a resume the queued or running one.
    EXPECT_EQ(tally.shown["pause"], (std::map<std::string, size_t>{{"paused", tally.accepted["pause"]}}));
    for (const auto& [status, count] : tally.shown["resume"]) {
      EXPECT_TRUE(status == "queued" || status == "running") << status << " x" << count;
    }
    // Every node ran to success once and no run failed; an attempt a pause stopped is closed
    // as interrupted by the next run, which starts the next attempt.
    for (const std::string node : {"start", "d1", "d2", "d3", "end"}) {
      SCOPED_TRACE(node);
      EXPECT_EQ(Count(events, "node.succeeded", node), 1u);
      EXPECT_EQ(Count(events, "node.failed", node), 0u);
    }
    auto runs = svc().NodeRuns(kOwner, id);
    ASSERT_TRUE(runs);
    std::map<std::string, size_t> succeeded;
    for (const rt::NodeRun& run : *runs) {
      EXPECT_TRUE(run.status == "succeeded" || run.status == "interrupted")
          << run.node_id << " " << run.status;
      succeeded[run.node_id] += run.status == "succeeded";
    }
    EXPECT_EQ(succeeded,
              (std::map<std::string, size_t>{{"start", 1}, {"d1", 1}, {"d2", 1}, {"d3", 1}, {"end", 1}}));
    ASSERT_TRUE([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (host().hasWorkflowV1Run("ent", id) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return !host().hasWorkflowV1Run("ent", id);
    }());
    // A finished instance refuses the next pause without an event.
    testing::EnvelopeAnswer late = Control(id, "pause");
    EXPECT_EQ(late.status, 409);
    EXPECT_EQ(late.msg(), "workflow_instance_terminal");
    EXPECT_EQ(Count(Events(id), "instance.paused"), tally.accepted["pause"]);
  }
}

TEST_F(ControlStorm, AnInterventionOnAnApplicationStartKeepsItsInputValid) {
  // An application start: its input schema takes "topic" alone.
  rt::InstanceRecord r = rt::testing::ApplicationBoundedInstance(
      rt::testing::VideoBoundedInstance("ent", "u1", "wfi_app_start"));
  r.status = "paused";
  Insert(r);
  std::string node;
  for (const workflow::Node& n : *r.definition.nodes) {
    if (n.type != "start" && n.type != "end" && node.empty()) node = n.id;
  }
  ASSERT_FALSE(node.empty());
  // The key of ours inside the input would never pass the schema again.
  json::Object inside = r.input;
  inside.Set("_node_input_interventions", json::Object{});
  EXPECT_FALSE(svc().UpdateInstanceInput(kOwner, r.instance_id, inside));

  testing::EnvelopeAnswer rs =
      Control(r.instance_id, "apply_intervention",
              R"("retry_from_node_id":")" + node + R"(","input_patch":{"tone":"warm"})");
  ASSERT_EQ(rs.status, 200) << rs.msg();
  EXPECT_EQ(rs.data().FindString("status") ? *rs.data().FindString("status") : "", "paused");
  const json::Object* answered = rs.data().FindObject("node_input_interventions");
  ASSERT_NE(answered, nullptr);
  EXPECT_TRUE(answered->Contains(node));

  auto check = [&](const rt::Service& engine) {
    auto inst = engine.GetInstance(kOwner, r.instance_id);
    ASSERT_TRUE(inst) << inst.error().text();
    EXPECT_EQ(inst->input.size(), 1u);
    EXPECT_FALSE(inst->input.Contains("_node_input_interventions"));
    const json::Object* entry = inst->node_input_interventions.FindObject(node);
    ASSERT_NE(entry, nullptr);
    const json::Object* patch = entry->FindObject("input_patch");
    ASSERT_NE(patch, nullptr);
    EXPECT_EQ(json::Value(*patch), json::Value(json::Object{{"tone", "warm"}}));
    EXPECT_EQ(*entry->FindString("actor_id"), "u1");
    // The node input builder merges it into the node's input.
    EXPECT_TRUE(rt::ApplyNodeInputIntervention(*inst, node, {}).Contains("tone"));
  };
  {
    SCOPED_TRACE("in memory");
    check(svc());
  }
  SCOPED_TRACE("state file");
  rt::Service reloaded;
  auto loaded = reloaded.LoadMemory(host().statePath());
  ASSERT_TRUE(loaded) << loaded.error().text();
  check(reloaded);
  auto events = Events(r.instance_id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "instance.node_input_intervention_applied");
}

}  // namespace
}  // namespace veskcore::adapter
