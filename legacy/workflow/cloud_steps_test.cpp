// Cloud steps against stand-ins for the HTTP client (bus module 359, which answers each
// dispatch as its script says) and the MQTT session (results posted as module 360):
// accepted, refused, answered twice, answered late, never answered, and answers for a
// step that is not the cloud's; then the final callback of the whole run.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "legacy/workflow/persistence_testing.h"

namespace legacy::workflow {
namespace {

using testing::ParseText;
using testing::RestartTest;

// Module 359: keeps every dispatch and final callback, and answers a dispatch with a
// notice carrying only the workflow id: "accepted", "failed" (no message), or nothing.
class CloudPeer : public xmbs::XMBS_MsgQueueBase {
 public:
  explicit CloudPeer(std::map<std::string, std::string> script)
      : XMBS_MsgQueueBase(nullptr), script_(std::move(script)) {
    registered = xmbs::XMBS_RegisterModule(this, 359);
    Start();
  }
  ~CloudPeer() override { Stop(); }
  int OnMessage(xmbs::XMBS_CTpdu& msg) override {
    xmbs::XMBS_CTstring text;
    (void)msg.GetString(0x5A0059, &text);
    const Json::Value body = ParseText(text.c_str());
    std::lock_guard<std::mutex> lock(mu);
    if (msg.msgId == kMsgFinalCallback) {
      callbacks.push_back(body);
    } else if (msg.msgId == kMsgCloudExecute) {
      dispatches.push_back(body);
      const std::string step = body["task"]["step_id"].asString(), answer = script_[step];
      if (!answer.empty()) {
        Json::Value n(Json::objectValue);
        n["workflow_id"] = body["workflow_id"];
        n["step_id"] = step;
        n["status"] = answer;
        if (answer == "accepted") n["message"] = "accepted";
        if (answer == "failed") n["message"] = "";
        xmbs::XMBS_CTpdu reply;
        reply.msgId = kMsgCloudNotice;
        reply.sender = 359;
        reply.receiver = 378;
        reply.SetString(kKeyPayload, xmbs::JsonToCompactText(n).c_str());
        (void)xmbs::XMBS_PostMessageToId(378, reply);
      }
    }
    cv.notify_all();
    return 0;
  }
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), pred);
  }
  bool registered = false;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json::Value> dispatches, callbacks;

 private:
  std::map<std::string, std::string> script_;
};

class CloudStepTest : public RestartTest {
 protected:
  // The stand-in for 359 outlives the engine, which may still be posting to it.
  CloudPeer& Peer(std::map<std::string, std::string> script) {
    peer_ = std::make_unique<CloudPeer>(std::move(script));
    return *peer_;
  }
  void TearDown() override {
    RestartTest::TearDown();
    peer_.reset();
  }
  std::unique_ptr<CloudPeer> peer_;
  // A result as the MQTT session forwards it.
  void Result(const std::string& step, const std::string& status, const std::string& extra = "") {
    xmbs::XMBS_CTpdu m;
    m.msgId = kMsgCloudResult;
    m.sender = 360;
    m.receiver = 378;
    const std::string body = R"({"sys_meta":{"trace_id":"cw"},"payload":{"step_id":")" + step +
                             R"(","status":")" + status + "\"" + extra + "}}";
    m.SetString(kKeyPayload, body.c_str());
    ASSERT_TRUE(xmbs::XMBS_PostMessageToId(378, m));
  }
  std::string ErrorOf(const std::string& step) {
    auto r = engine_->FindRuntime("cw");
    if (!r) return {};
    std::lock_guard<std::recursive_mutex> lock(r->mutex);
    return r->tasks[step].error_message;
  }
};

TEST_F(CloudStepTest, CloudAnswersReachOnlyTheCloudStepThatWaitsForThem) {
  CloudPeer& peer =
      Peer({{"ok", "accepted"}, {"refused", "failed"}, {"twice", "accepted"}, {"late", "accepted"}});
  ASSERT_TRUE(peer.registered);
  auto clock = std::make_shared<testing::ManualClock>(1'000'000, 1'800'000'000'000);
  Restart(clock);
  auto cloud = [](const char* id) {
    return std::string(R"({"step_id":")") + id +
           R"(","skill_name":"remote","skill_domain":"weather","execution_node":"vesk_cloud","timeout_seconds":30,
      "parameters":{"city":"Oslo"}})";
  };
  Post(kMsgWorkflowRequest, R"({"sys_meta":{"trace_id":"cw","target_gateway_id":"gw-1"},
    "agentic_workflow":{"workflow_id":"wf-cloud","tasks":[)" +
                                cloud("ok") + "," + cloud("refused") + "," + cloud("twice") + "," +
                                cloud("late") + "," + cloud("never") + R"(,
      {"step_id":"ask","skill_name":"trivial","execution_node":"localhost",
       "auth_requirement":{"requires_user_confirmation":true}}]}})");
  ASSERT_TRUE(peer.WaitFor([&] { return peer.dispatches.size() == 5; }));
  {
    std::lock_guard<std::mutex> lock(peer.mu);
    const Json::Value& d = peer.dispatches.front();
    EXPECT_EQ(d["request_type"].asString(), "workflow_task_execute");
    EXPECT_EQ(d["gateway_id"].asString(), "gw-1");
    EXPECT_EQ(d["trace_id"].asString(), "cw");
    EXPECT_EQ(d["task"]["skill_domain"].asString(), "weather");
    EXPECT_EQ(d["task"]["parameters"]["city"].asString(), "Oslo");
  }
  for (const char* waiting : {"ok", "twice", "late"})
    EXPECT_TRUE(WaitStatus("cw", waiting, "waiting_for_cloud"));
  EXPECT_TRUE(WaitStatus("cw", "refused", "failed"));
  EXPECT_EQ(ErrorOf("refused"), UserFacingErrorText("cloud_request_failed"));
  EXPECT_TRUE(WaitStatus("cw", "ask", "waiting_confirmation"));

  Result("ok", "success", R"(,"execution_result":{"v":1},"audit_log":[{"by":"cloud"}])");
  Result("twice", "success", R"(,"execution_result":{"n":1})");
  Result("twice", "success", R"(,"execution_result":{"n":2})");
  Result("ask", "success", R"(,"audit_log":["forged"])");  // a local step is not the cloud's to end
  EXPECT_TRUE(WaitStatus("cw", "ok", "success"));
  EXPECT_TRUE(WaitStatus("cw", "twice", "success"));
  EXPECT_TRUE(WaitLog("[Workflow] cloud result dropped step=twice state=success"));
  EXPECT_TRUE(WaitLog("[Workflow] cloud result dropped step=ask state=waiting_confirmation"));
  {
    auto r = engine_->FindRuntime("cw");
    ASSERT_TRUE(r);
    std::lock_guard<std::recursive_mutex> lock(r->mutex);
    EXPECT_EQ(r->tasks["ok"].output["v"].asInt(), 1);
    EXPECT_EQ(r->tasks["ok"].audit_log[0]["by"].asString(), "cloud");
    EXPECT_EQ(r->tasks["twice"].output["n"].asInt(), 1);
    EXPECT_EQ(r->tasks["ask"].status, "waiting_confirmation");
    EXPECT_TRUE(r->tasks["ask"].audit_log.isNull());
    EXPECT_EQ(r->tasks["never"].status, "running");
  }

  // Past the 30 s limit: the acknowledged wait and the dispatch never acknowledged end.
  clock->Advance(31'000);
  EXPECT_TRUE(WaitStatus("cw", "late", "failed"));
  EXPECT_TRUE(WaitStatus("cw", "never", "failed"));
  EXPECT_EQ(ErrorOf("never"), UserFacingErrorText("cloud callback timeout"));
  Result("late", "success", R"(,"execution_result":{"late":true})");
  EXPECT_TRUE(WaitLog("[Workflow] cloud result dropped step=late state=failed"));

  Post(kMsgWorkflowControl, R"({"action":"cancel","wf_id":"cw"})");
  ASSERT_TRUE(peer.WaitFor([&] { return peer.callbacks.size() == 1; }));
  std::lock_guard<std::mutex> lock(peer.mu);
  const Json::Value& cb = peer.callbacks.front();
  EXPECT_EQ(cb["status"].asString(), "failed");
  EXPECT_EQ(cb["gateway_id"].asString(), "gw-1");
  EXPECT_EQ(cb["failed_step_id"].asString(), "ask");  // the first in step-id order that did not succeed
  std::vector<std::string> order, statuses;
  for (const Json::Value& t : cb["tasks"]) {
    order.push_back(t["step_id"].asString());
    statuses.push_back(t["status"].asString());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ask", "late", "never", "ok", "refused", "twice"}));
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"cancelled", "failed", "failed", "success", "failed", "success"}));
  EXPECT_EQ(cb["tasks"][3]["audit_log"][0]["by"].asString(), "cloud");
  EXPECT_FALSE(cb["tasks"][0].isMember("audit_log"));
}

// A notice for a cancelled step does not bring it back; a result status other than
// success without a text fails with the mapped text of "cloud_task_failed".
TEST_F(CloudStepTest, ANoticeNeverRevivesACancelledStepAndAFailedResultIsMapped) {
  CloudPeer& peer = Peer({});
  Post(kMsgWorkflowRequest, R"({"sys_meta":{"trace_id":"cw","target_gateway_id":"gw-1"},
    "agentic_workflow":{"workflow_id":"wf-cloud","tasks":[
      {"step_id":"d","skill_name":"remote","execution_node":"vesk_cloud"},
      {"step_id":"c","skill_name":"remote","execution_node":"vesk_cloud","depends_on":["d"]},
      {"step_id":"ask","skill_name":"trivial","execution_node":"localhost",
       "auth_requirement":{"requires_user_confirmation":true}}]}})");
  ASSERT_TRUE(peer.WaitFor([&] { return peer.dispatches.size() == 1; }));
  Result("d", "error");
  EXPECT_TRUE(WaitStatus("cw", "d", "failed"));
  EXPECT_EQ(ErrorOf("d"), UserFacingErrorText("cloud_task_failed"));
  EXPECT_TRUE(WaitStatus("cw", "c", "cancelled"));
  Post(kMsgCloudNotice, R"({"trace_id":"cw","step_id":"c","status":"accepted"})");
  EXPECT_TRUE(WaitLog("[Workflow] cloud notice dropped step=c state=cancelled status=accepted"));
  EXPECT_EQ(StatusOf("cw", "c"), "cancelled");
}

}  // namespace
}  // namespace legacy::workflow
