// "orchestrate" without running a robot: its refusals in order, the capability gates, the
// step limit, a first decision that completes, and resumes of a write waiting for
// confirmation that run nothing (not confirmed, or the robot is no longer offered).
#include <gtest/gtest.h>

#include "apps/marrowfin/adapter/coreapplication/orchestration_testing.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
using testing::IntOf;
using testing::ObjectsOf;
using testing::ScriptedDecider;
using testing::TextOf;

constexpr std::string_view kOrigin = "http://127.0.0.1:9";

class OrchestrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    decider_ = std::make_shared<ScriptedDecider>();
    rig_.svc->setOrchestrationDecider(decider_);
  }
  void Install(const std::string& text) { rig_.Install(testing::SealedDefinition(text)); }
  // A signed snapshot naming the robot, as a live login would leave it.
  static void Allow(Service& svc, const std::string& robot) {
    BusinessAccountPermissionSnapshot s;
    s.TargetOrigin = std::string(kOrigin);
    s.AppRobotID = catalogItemFromEnvelope(svc.definitions()->Get("ent", "u1", robot, 1).value()).AppRobotID;
    s.BusinessAccount = "alice";
    s.AllowedRobotIDs = {robot};
    ASSERT_TRUE(saveSignedAccountSnapshot(svc, &s).has_value());
  }
  std::pair<int, json::Object> Post(json::Object body) {
    if (!body.Contains("action")) body.Set("action", "orchestrate");
    base::http::Request rq;
    rq.method = "POST";
    rq.path = std::string(kRunGrantPath);
    rq.headers.Set("X-Desktop-Token", "tok");
    rq.body = json::Write(body).value();
    base::http::Response rs;
    rig_.svc->ServeHTTP(rs, rq);
    return {rs.status, testing::ObjectOf(rs.body)};
  }
  json::Object Run(json::Object body) {
    auto a = Post(std::move(body));
    EXPECT_EQ(a.first, 200) << json::Write(a.second).value();
    const auto* data = a.second.FindObject("data");
    return data && data->FindObject("orchestration") ? *data->FindObject("orchestration") : json::Object{};
  }

  testing::ServiceRig rig_;
  std::shared_ptr<ScriptedDecider> decider_;
};

TEST_F(OrchestrationTest, RefusalsInTheirOrder) {
  struct Case {
    std::string name;
    json::Object body;
    bool decider, installed;
    int status, code;
    std::string msg;
  } cases[] = {
      {"not authorised", json::Object{{"task_goal", "查询"}}, true, true, 400, 4001,
       "software_robot_run_authorization_invalid"},
      {"no decider", json::Object{{"control_authorized", true}, {"task_goal", "查询"}}, false, true, 503,
       5034, "software_robot_orchestrator_not_configured"},
      {"unknown session", json::Object{{"control_authorized", true}, {"orchestration_id", " nope "}}, true,
       true, 404, 4045, "software_robot_orchestration_session_not_found"},
      {"corrupt session", json::Object{{"control_authorized", true}, {"orchestration_id", "bad"}}, true, true,
       404, 4045, "software_robot_orchestration_session_corrupt"},
      {"blank goal", json::Object{{"control_authorized", true}, {"task_goal", "  "}}, true, true, 400, 4005,
       "software_robot_orchestration_goal_required"},
      {"nothing installed", json::Object{{"control_authorized", true}, {"task_goal", "查询"}}, true, false,
       503, 5032, "software_robot_catalog_empty"},
      {"scope",
       json::Object{{"control_authorized", true}, {"task_goal", "查询"}, {"target_origin", "ftp://x"}}, true,
       true, 400, 4002, "software_robot_run_target_out_of_scope"},
      {"filter names nothing",
       json::Object{{"control_authorized", true},
                    {"task_goal", "查询"},
                    {"app_robot_id", "app.none"},
                    {"target_origin", std::string(kOrigin)},
                    {"start_url", std::string(kOrigin) + "/list"}},
       true, true, 404, 4042, "software_robot_application_capabilities_empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ServiceRig rig;
    rig_.svc = rig.svc;
    if (c.installed) {
      Install(testing::OrchLedgerQueryRobot(std::string(kOrigin)));
      Allow(*rig.svc, "ledger.query");
    }
    std::filesystem::create_directories(
        std::filesystem::path(orchestrationSessionPath(*rig.svc, "ent", "u1", "bad")).parent_path());
    ASSERT_TRUE(base::WriteFile(orchestrationSessionPath(*rig.svc, "ent", "u1", "bad"), "{not").has_value());
    rig.svc->setOrchestrationDecider(c.decider ? decider_ : nullptr);
    auto [status, body] = Post(c.body);
    EXPECT_EQ(status, c.status) << json::Write(body).value();
    EXPECT_EQ(IntOf(body, "code"), c.code);
    EXPECT_EQ(TextOf(body, "msg"), c.msg);
  }
  EXPECT_TRUE(decider_->Requests().empty());
}

TEST_F(OrchestrationTest, CapabilityGates) {
  // An unverified candidate only: refused with its count, offered when asked for.
  std::string candidate = testing::OrchLedgerQueryRobot(std::string(kOrigin), "ledger.query", "台账查询");
  const std::string verified = R"("verification_status":"verified",)";
  candidate.replace(candidate.find(verified), verified.size(), R"("verification_status":"candidate",)");
  Install(candidate);
  Allow(*rig_.svc, "ledger.query");
  auto [status, body] = Post(json::Object{{"control_authorized", true}, {"task_goal", "查询"}});
  EXPECT_EQ(status, 409);
  EXPECT_EQ(IntOf(body, "code"), 4096);
  EXPECT_EQ(TextOf(body, "msg"),
            "当前应用共有 1 "
            "项候选能力尚未通过独立复演验收（verification_status=candidate），已按门禁规则拒绝进入 AI "
            "可调用目录；请先完成单能力复演验收。");
  auto offered = Run(json::Object{{"control_authorized", true},
                                  {"task_goal", "查询"},
                                  {"parameters", json::Object{{"include_unverified_candidates", true}}}});
  EXPECT_EQ(TextOf(offered, "status"), "completed");
  ASSERT_EQ(decider_->Requests().size(), 1u);
  EXPECT_EQ(decider_->Requests()[0].Capabilities.size(), 1u);

  // A write without live evidence of the login is refused by the permission check, and
  // never offered, even among unverified candidates.
  testing::ServiceRig writes;
  writes.svc->setOrchestrationDecider(decider_);
  writes.Install(testing::SealedDefinition(testing::OrchLedgerCreateRobot(std::string(kOrigin))));
  rig_.svc = writes.svc;
  auto [refused_status, refused] =
      Post(json::Object{{"control_authorized", true},
                        {"task_goal", "新增"},
                        {"parameters", json::Object{{"include_unverified_candidates", true}}}});
  EXPECT_EQ(refused_status, 403) << json::Write(refused).value();
  EXPECT_EQ(IntOf(refused, "code"), 4097);
  EXPECT_FALSE(TextOf(refused, "msg").empty());
}

TEST_F(OrchestrationTest, AFirstCompletedDecisionAndTheStepLimit) {
  Install(testing::OrchLedgerQueryRobot(std::string(kOrigin)));
  Allow(*rig_.svc, "ledger.query");
  auto done =
      Run(json::Object{{"control_authorized", true}, {"task_goal", " 查询台账 "}, {"app_robot_id", "all"}});
  EXPECT_EQ(TextOf(done, "status"), "completed");
  EXPECT_EQ(TextOf(done, "task_goal"), "查询台账");
  EXPECT_EQ(TextOf(done, "app_robot_id"), "");
  EXPECT_EQ(TextOf(done, "app_robot_name"), "全部已授权机器人");
  EXPECT_EQ(TextOf(done, "target_origin"), std::string(kOrigin));
  EXPECT_EQ(IntOf(done, "total_steps"), 0);
  EXPECT_TRUE(done.Find("turns")->IsNull());
  EXPECT_TRUE(done.Find("pending_tool_call")->IsNull());
  EXPECT_TRUE(done.Find("ambiguous_candidates")->IsNull());
  EXPECT_EQ(done.size(), 20u);
  const auto* dag = done.FindObject("workflow_dag");
  ASSERT_NE(dag, nullptr);
  EXPECT_TRUE(dag->FindArray("nodes")->empty());
  EXPECT_TRUE(dag->FindArray("edges")->empty());
  auto saved = loadOrchestrationSession(*rig_.svc, "ent", "u1", TextOf(done, "orchestration_id"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->AppRobotID, "");
  EXPECT_EQ(saved->Status, "completed");
  EXPECT_EQ(saved->StartURL, std::string(kOrigin) + "/");

  // A pick that names no offered capability leaves the goal as it is.
  Run(json::Object{{"control_authorized", true},
                   {"task_goal", "查询台账"},
                   {"parameters", json::Object{{"selected_candidate_robot_id", "not.offered"}}}});
  EXPECT_EQ(decider_->Requests().back().TaskGoal, "查询台账");

  struct Case {
    int64_t asked, limit;
  } cases[] = {{0, 4}, {-3, 4}, {1, 1}, {6, 6}, {9, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    Run(json::Object{{"control_authorized", true}, {"task_goal", "查询"}, {"max_steps", c.asked}});
    EXPECT_EQ(decider_->Requests().back().MaxSteps, c.limit);
    EXPECT_EQ(decider_->Requests().back().Step, 1);
  }
}

TEST_F(OrchestrationTest, ResumesOfAHeldWriteThatRunNothing) {
  Install(testing::OrchLedgerQueryRobot(std::string(kOrigin)));
  Allow(*rig_.svc, "ledger.query");
  auto pending = [&](std::string id, std::string robot) {
    persistedOrchestrationSession s;
    s.OrchestrationID = std::move(id);
    s.EnterpriseCode = "ent";
    s.UserID = "u1";
    s.TargetOrigin = std::string(kOrigin);
    s.StartURL = std::string(kOrigin) + "/";
    s.TaskGoal = "查询后新增";
    s.MaxSteps = 4;
    s.Status = "waiting_confirmation";
    s.PendingRobotID = std::move(robot);
    s.PendingParameters = json::Object{{"name", "x"}};
    CapabilityOrchestrationTurnRecord r;
    r.Step = 1;
    r.RobotID = "ledger.query";
    r.Status = "succeeded";
    r.ExtractedRowCount = 7;
    s.History = {r};
    softwareRobotOrchestrationTurnView done, held;
    done.Step = 1;
    done.RobotID = "ledger.query";
    done.ExecutionStatus = "succeeded";
    held.Step = 2;
    held.RobotID = s.PendingRobotID;
    held.ExecutionStatus = "waiting_confirmation";
    s.Turns = {done, held};
    ASSERT_TRUE(saveOrchestrationSession(*rig_.svc, s).has_value());
  };

  // Not confirmed: the decider is asked again from the held step; nothing runs.
  pending("held-1", "ledger.query");
  auto asked = Run(json::Object{{"control_authorized", true}, {"orchestration_id", "held-1"}});
  ASSERT_EQ(decider_->Requests().size(), 1u);
  EXPECT_EQ(decider_->Requests()[0].Step, 2);
  EXPECT_EQ(decider_->Requests()[0].TaskGoal, "查询后新增");
  EXPECT_EQ(IntOf(asked, "succeeded_steps"), 1);
  EXPECT_EQ(IntOf(asked, "total_extracted_rows"), 7);
  auto turns = ObjectsOf(asked, "turns");
  ASSERT_EQ(turns.size(), 1u) << "the held write's view is dropped";
  EXPECT_EQ(turns[0].FindBool("adopted_from_record"), std::optional<bool>(true));

  // Confirmed, but the robot is no longer offered: failed with the failure texts, no turn.
  pending("held-2", "gone.robot");
  auto failed = Run(json::Object{
      {"control_authorized", true}, {"orchestration_id", "held-2"}, {"allow_scoped_commit", true}});
  EXPECT_EQ(TextOf(failed, "status"), "failed");
  EXPECT_EQ(TextOf(failed, "final_verification"), "MCP 写操作执行未通过写后核验或被前置查重/定位拦截。");
  EXPECT_EQ(TextOf(failed, "final_governance_note"), "已保留原始拦截证据，未执行重复提交。");
  EXPECT_EQ(TextOf(failed, "final_summary"), "「」执行未通过，请查看工作区回执详情。");
  EXPECT_EQ(ObjectsOf(failed, "turns").size(), 1u);
  EXPECT_EQ(decider_->Requests().size(), 1u) << "the loop is skipped";
  auto saved = loadOrchestrationSession(*rig_.svc, "ent", "u1", "held-2");
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->PendingRobotID.empty());
}

TEST_F(OrchestrationTest, TheNewestOfSeveralVersionsIsOffered) {
  Install(testing::OrchLedgerQueryRobot(std::string(kOrigin)));
  auto newer = testing::SealedDefinition(testing::OrchLedgerQueryRobot(std::string(kOrigin)), "", 3);
  rig_.Install(newer);
  Allow(*rig_.svc, "ledger.query");
  Run(json::Object{{"control_authorized", true}, {"task_goal", "查询"}});
  ASSERT_EQ(decider_->Requests().size(), 1u);
  const auto requests = decider_->Requests();  // a copy: the reference below lives on it
  const auto& caps = requests[0].Capabilities;
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].Version, 3);
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
