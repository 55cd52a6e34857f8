// A whole-video shot sequence in the real tessiadapter binary, killed with SIGKILL while a
// candidate of its second shot is being generated and started again on the same runtime
// directory: the new process resumes the sequence from its record and delivers it, reusing
// every child instance it had started, so no candidate, selection or finish is made twice.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/json/reader.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"
#include "veskcore/internal/adapter/core/state_paths.h"
#include "veskcore/internal/adapter/workflowhost/video_shot_sequence_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_bounded_capability.h"
#include "veskcore/internal/adapter/workflowhost/workflow_host_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_governed_testing.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/service.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace vp = videoparent;
using namespace std::chrono_literals;
using testing::AdapterProcess;
using testing::seqfix::World;

testing::EnvelopeAnswer SeqCall(const std::string& addr, const std::string& method, const std::string& target,
                                const std::string& payload = "") {
  std::string rq = method + " " + target + " HTTP/1.1\r\nHost: " + addr +
                   "\r\nConnection: close\r\nX-Vesk-Token: tok\r\nContent-Type: application/json\r\n"
                   "Content-Length: " +
                   std::to_string(payload.size()) + "\r\n\r\n" + payload;
  auto a = testing::RawHttp(addr, rq);
  return testing::ReadEnvelopeAnswer(a.status, a.body);
}

std::string SeqText(const json::Object& o, std::string_view key) {
  const std::string* s = o.FindString(key);
  return s ? *s : "";
}

// The sequence record as the route answers it, once it satisfies done (or after the limit).
json::Object WaitSequence(const std::string& addr, const std::function<bool(const json::Object&)>& done) {
  json::Object last;
  const std::string target =
      "/orvanta/v1/video/production/shot-sequence?production_run_id=" + std::string(testing::seqfix::kRunID);
  for (auto until = std::chrono::steady_clock::now() + 180s; std::chrono::steady_clock::now() < until;) {
    auto a = SeqCall(addr, "GET", target);
    if (a.status == 200) {
      last = a.data();
      if (done(last)) return last;
    }
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

const json::Array& Shots(const json::Object& record) { return *record.FindArray("shots"); }

// Prepares the runtime directory of world (profile, snapshots, a parent record for the
// progress view) with an in-process server, stopped before the binary starts, and the
// skills' script; the sealed bootstrap of the sequence (no shots when a step failed).
workflow::VideoShotSequenceBootstrap PrepareSequence(World& world) {
  auto server = world.NewServerHere();
  workflow::VideoShotSequenceBootstrap bootstrap = world.Bootstrap();
  vp::StartRequest parent = vp::vpfix::StartReq(testing::seqfix::kRunID);
  parent.identity = world.Identity();
  const bool started = server->workflowV1()->videoParents()->Start(parent).has_value();
  server->Stop();
  world.WriteScript(World::Script(bootstrap));
  EXPECT_TRUE(started);
  if (!started) bootstrap.shots.emplace();
  return bootstrap;
}

TEST(VideoShotSequenceProcess, SIGKILLMidSequenceResumesAndDeliversOnce) {
  World world;
  const workflow::VideoShotSequenceBootstrap bootstrap = PrepareSequence(world);
  ASSERT_FALSE(bootstrap.shots->empty());
  const std::string held = (*bootstrap.shots)[1].authorization.candidate_set.candidate_set_id + "#1";
  world.Hold({held});

  auto first = AdapterProcess::Start(world.Env());
  ASSERT_TRUE(first) << first.error().text();
  const std::string addr = (*first)->http_addr;
  auto started =
      SeqCall(addr, "POST", "/orvanta/v1/video/production/shot-sequence", World::StartBody(bootstrap));
  ASSERT_EQ(started.status, 202) << (*first)->Log();
  ASSERT_TRUE(world.WaitForCall("gen", held)) << (*first)->Log();

  // Shot 1 is selected, shot 2 is generating its first candidate.
  json::Object before = WaitSequence(addr, [](const json::Object& r) {
    const json::Array* c = Shots(r)[1].AsObject().FindArray("candidates");
    return c && c->size() == 1;
  });
  ASSERT_EQ(SeqText(before, "status"), "running");
  EXPECT_EQ(SeqText(Shots(before)[0].AsObject(), "status"), "selected");
  EXPECT_EQ(SeqText(Shots(before)[1].AsObject(), "status"), "generating");
  EXPECT_EQ(before.FindNumber("current_shot")->AsInt64(), 2);
  const std::string held_instance =
      SeqText((*Shots(before)[1].AsObject().FindArray("candidates"))[0].AsObject(), "workflow_instance_id");
  ASSERT_FALSE(held_instance.empty());
  auto progress = SeqCall(
      addr, "GET",
      "/orvanta/v1/video/production/progress?production_run_id=" + std::string(testing::seqfix::kRunID));
  EXPECT_EQ(progress.status, 200);
  EXPECT_EQ(SeqText(progress.data(), "current_step"), "理解素材与创作目标");
  EXPECT_EQ(progress.data().FindNumber("progress_percent")->AsInt64(), 0);

  first->reset();  // SIGKILL, mid-candidate
  world.OpenGate();

  auto second = AdapterProcess::Start(world.Env());
  ASSERT_TRUE(second) << second.error().text();
  const std::string addr2 = (*second)->http_addr;
  json::Object done = WaitSequence(addr2, [](const json::Object& r) {
    return SeqText(r, "status") == "succeeded" || SeqText(r, "status") == "failed";
  });
  ASSERT_EQ(SeqText(done, "status"), "succeeded")
      << SeqText(done, "error_code") << " " << SeqText(done, "error_message") << "\n"
      << (*second)->Log();
  EXPECT_EQ(done.FindNumber("current_shot")->AsInt64(), testing::seqfix::kShots + 1);
  EXPECT_EQ(SeqText(*done.FindObject("delivery"), "status"), "delivery_ready");

  // The held candidate kept its instance; every shot has its two candidates, each its own.
  std::set<std::string> child_ids;
  for (const auto& shot : Shots(done)) {
    const json::Array& candidates = *shot.AsObject().FindArray("candidates");
    ASSERT_EQ(candidates.size(), 2u);
    for (const auto& c : candidates) child_ids.insert(SeqText(c.AsObject(), "workflow_instance_id"));
    child_ids.insert(SeqText(shot.AsObject(), "selection_workflow_instance_id"));
  }
  child_ids.insert(SeqText(done, "finish_workflow_instance_id"));
  EXPECT_EQ(child_ids.size(), 10u);
  EXPECT_EQ(
      SeqText((*Shots(done)[1].AsObject().FindArray("candidates"))[0].AsObject(), "workflow_instance_id"),
      held_instance);

  // The engine holds exactly those ten children: nothing was started twice.
  second->reset();
  workflow::runtimev1::Service svc;
  Config cfg = world.Cfg();
  ASSERT_TRUE(svc.LoadMemory(workflowV1StatePath(cfg)));
  auto instances = svc.ListInstances(world.EngineIdentity(), 200);
  ASSERT_TRUE(instances);
  std::set<std::string> engine_ids;
  for (const auto& inst : *instances) {
    engine_ids.insert(inst.instance_id);
    EXPECT_EQ(inst.status, "succeeded") << inst.instance_id;
  }
  EXPECT_EQ(engine_ids, child_ids);

  // Shot 1's work, done before the kill, ran once; the rest at most as often as its instance
  // was run (the held candidate's node may run again in its resumed instance).
  std::map<std::string, int> calls;
  for (const auto& c : world.Calls()) ++calls[SeqText(c, "kind") + ":" + SeqText(c, "key")];
  const std::string set1 = (*bootstrap.shots)[0].authorization.candidate_set.candidate_set_id;
  EXPECT_EQ(calls["gen:" + set1 + "#1"], 1);
  EXPECT_EQ(calls["gen:" + set1 + "#2"], 1);
  EXPECT_EQ(calls["sel:" + set1], 1);
  EXPECT_EQ(calls["fin:finish"], 1);
}

// Each shot's generation workflow begins with a direction node whose input carries the
// production request and its creative direction contracts (source mode catalogue,
// selection, extraction plan, observation pack, evidence receipts). Started over HTTP in
// the real binary, a valid node goes through the governed boundary to the cloud's
// node-execute route and the sequence is delivered; a broken contract fails the node with
// the contract's code before any cloud call, and the sequence with it.
TEST(VideoShotSequenceProcess, DirectionNodesCrossTheGovernedBoundary) {
  struct Case {
    const char* name;
    std::function<void(json::Object&)> change;
    std::string code;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid", [](json::Object&) {}, ""},
      {"selection changed after its seal",
       [](json::Object& in) { in.Find("source_mode_selection")->AsObject().Set("selection_id", "sel.2"); },
       "core_video_source_mode_contract_invalid"},
      {"catalogue not the published one",
       [](json::Object& in) { in.Find("source_mode_catalog")->AsObject().Set("version", 99); },
       "core_video_source_mode_catalog_pin_mismatch"},
  };
  const std::string execute(kWorkflowNodeExecutePath);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testkit::FakeCloud cloud;
    cloud.On("POST", execute,
             base::testkit::Answer::Json(
                 200, R"({"code":0,"msg":"ok","data":{"output":{"direction":"decided"}}})"));
    World world;
    world.UseCloud(cloud.url());
    json::Object input = testing::videofix::DirectorInput(testing::videofix::MakeVideoChain());
    c.change(input);
    world.DirectEveryGeneration(json::Encode(json::Value(input)).value());
    const workflow::VideoShotSequenceBootstrap bootstrap = PrepareSequence(world);
    ASSERT_FALSE(bootstrap.shots->empty());

    auto p = AdapterProcess::Start(world.Env());
    ASSERT_TRUE(p) << p.error().text();
    const std::string addr = (*p)->http_addr;
    auto started =
        SeqCall(addr, "POST", "/orvanta/v1/video/production/shot-sequence", World::StartBody(bootstrap));
    ASSERT_EQ(started.status, 202) << (*p)->Log();
    json::Object done = WaitSequence(addr, [](const json::Object& r) {
      return SeqText(r, "status") == "succeeded" || SeqText(r, "status") == "failed";
    });
    p->reset();

    workflow::runtimev1::Service svc;
    Config cfg = world.Cfg();
    ASSERT_TRUE(svc.LoadMemory(workflowV1StatePath(cfg)));
    auto instances = svc.ListInstances(world.EngineIdentity(), 200);
    ASSERT_TRUE(instances);
    std::vector<workflow::runtimev1::NodeRun> directions;
    for (const auto& inst : *instances) {
      auto runs = svc.NodeRuns(world.EngineIdentity(), inst.instance_id);
      ASSERT_TRUE(runs);
      auto latest = workflow::runtimev1::LatestNodeRuns(*runs);
      if (auto it = latest.find("direct"); it != latest.end()) directions.push_back(it->second);
    }
    const auto sent = cloud.Requests("POST", execute);
    if (c.code.empty()) {
      ASSERT_EQ(SeqText(done, "status"), "succeeded")
          << SeqText(done, "error_code") << " " << SeqText(done, "error_message");
      // One direction node per generation candidate, each decided by the cloud.
      ASSERT_EQ(directions.size(),
                static_cast<std::size_t>(testing::seqfix::kShots * testing::seqfix::kCandidates));
      for (const auto& run : directions) {
        EXPECT_EQ(run.status, "succeeded");
        EXPECT_EQ(*run.output.FindString("direction"), "decided");
      }
      ASSERT_EQ(sent.size(), directions.size());
      for (const auto& rq : sent) {
        EXPECT_NE(rq.body.find(R"("capability_ref":"video.direction.image_to_video.decide")"),
                  std::string::npos);
        EXPECT_NE(rq.body.find(R"("source_mode_selection":)"), std::string::npos);
      }
    } else {
      EXPECT_EQ(SeqText(done, "status"), "failed");
      ASSERT_EQ(directions.size(), 1u);  // the first candidate's child stops the sequence
      EXPECT_EQ(directions[0].status, "failed");
      ASSERT_TRUE(directions[0].error.has_value());
      EXPECT_EQ(directions[0].error->message, c.code) << directions[0].error->code;
      EXPECT_TRUE(sent.empty());
    }
  }
}

}  // namespace
}  // namespace veskcore::adapter
