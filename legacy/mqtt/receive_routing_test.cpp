// The cloud message routing: each received message (as the arrival callback posts it to
// module 360) reaches exactly the module its payload names, in the routing's order, with
// the keys and envelopes the receivers read.
#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/devices/host_data.h"
#include "legacy/mqtt/mqtt_client.h"
#include "legacy/mqtt/mqtt_testing.h"
#include "legacy/mqtt/receive_routing.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::mqtt {
namespace {
using testing::BusRecorder;
using testing::Text;
using testing::UInt;
using testing::WaitForFileText;
using testing::WorkDir;
using xmbs::XMBS_CTpdu;

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devices::SmartHostData::Instance().devvar.Reset();
    log_ = std::make_unique<xmbs::XMBS_TraceLog>("./log/mqttclient.log", 1, xmbs::kTraceLogDefaultLimit);
    for (uint32_t id : {xmbs::kModuleIdManager, xmbs::kModuleIdSocket, xmbs::kModuleIdSkillCall,
                        xmbs::kModuleIdWorkflowEngine, xmbs::kModuleIdHttpClient})
      recorders_.push_back(std::make_unique<BusRecorder>(id));
    client_ = std::make_unique<Mqttclient>(360, xmbs::XMBS_CTstring("MQTTClient"), log_.get());
  }
  void TearDown() override {
    client_.reset();
    recorders_.clear();
  }

  // Posts the message as the arrival callback does, then waits until the routing and
  // every receiver have handled it; returns what each receiver got, by module id.
  std::vector<std::pair<uint32_t, XMBS_CTpdu>> Route(const std::string& topic, const std::string& payload) {
    for (auto& r : recorders_) r->Clear();
    XMBS_CTpdu m;
    m.sender = m.receiver = 360;
    m.msgId = kMsgMqttReceive;
    m.SetString(kKeyTopic, topic.c_str());
    m.SetString(kKeyPayload, payload.c_str());
    client_->PostMessage(m);
    // A skill payload on a topic of its own marks the end: the routing is one thread.
    XMBS_CTpdu marker = m;
    marker.SetString(kKeyTopic, ("marker-" + std::to_string(++markers_)).c_str());
    marker.SetString(kKeyPayload, "{\"skill_id\":\"marker\"}");
    client_->PostMessage(marker);
    const std::string marker_topic = Text(marker, kKeyTopic);
    EXPECT_TRUE(Recorder(xmbs::kModuleIdSkillCall).WaitFor([&](const XMBS_CTpdu& got) {
      return Text(got, kKeyTopic) == marker_topic;
    }));
    std::vector<std::pair<uint32_t, XMBS_CTpdu>> out;
    for (auto& r : recorders_) {
      EXPECT_TRUE(r->Flush());
      for (const XMBS_CTpdu& got : r->Got()) {
        if (Text(got, kKeyTopic) == marker_topic) continue;
        out.emplace_back(r->ModuleId(), got);
      }
    }
    return out;
  }
  BusRecorder& Recorder(uint32_t id) {
    for (auto& r : recorders_)
      if (r->ModuleId() == id) return *r;
    ADD_FAILURE() << "no recorder " << id;
    return *recorders_.front();
  }
  std::string Log() { return dir_.Read("log/mqttclient.log"); }

  WorkDir dir_;
  std::unique_ptr<xmbs::XMBS_TraceLog> log_;
  std::vector<std::unique_ptr<BusRecorder>> recorders_;
  std::unique_ptr<Mqttclient> client_;
  int markers_ = 0;
};

struct RouteCase {
  const char* name;
  const char* topic;
  const char* payload;
  uint32_t to;  // 0: nothing is posted
  uint32_t msg_id;
  const char* log_line;  // a line the routing writes for the case
};

TEST_F(RoutingTest, EachPayloadReachesTheModuleItNamesInTheRoutingsOrder) {
  const RouteCase cases[] = {
      {"AE command with a decimal-text device id", "cloud/rrpc/request/1",
       R"({"transcommand":{"se":"light","action":"on"},"deviceid":"12","topic":"dev/up"})", 362,
       kMsgDeviceAeUp, "[MQTT_FORWARD] routed AE transcommand dev=12 forward_type=ae"},
      {"device id 0 is not forwarded and ends in the table", "t",
       R"({"transcommand":{"se":"x"},"deviceid":0})", 0, 0, "MQTT Receive  !!!!!!!--/\n"},
      {"a top-level forward_type other than ae is not forwarded", "t",
       R"({"transcommand":{"se":"x"},"deviceid":3,"forward_type":"plc"})", 0, 0,
       "MQTT Receive  !!!!!!!--/\n"},
      {"a callback wins over a workflow request", "wf/t",
       R"({"sys_meta":{"message_type":"task_result_callback"},"agentic_workflow":{}})", 378,
       kMsgCloudStepResult, "[MQTT] route workflow callback to WorkflowEngineModule"},
      {"a workflow request wins over a skill request", "wf/t",
       R"({"agentic_workflow":{"id":1},"skill_id":"s"})", 378, kMsgWorkflowRequest,
       "[MQTT] route workflow payload to WorkflowEngineModule"},
      {"cmd_type skill goes to the skill module", "sk/t", R"({"cmd_type":"skill","cmd":"run"})", 377,
       kMsgSkillRequest, "[MQTT] route skill payload to SkillCallModule"},
      {"a null skill member counts by its presence", "sk/t", R"({"skill":null})", 377, kMsgSkillRequest,
       "[MQTT] route skill payload to SkillCallModule"},
      {"system_user is one key whatever cmd says", "t", R"({"cmd_type":"system_user","cmd":"anything"})", 0,
       0, "MQTT Receive  !!!!!!!--system_user/*"},
      {"a cmd_type beyond the key's 63 characters makes no key", "t",
       R"({"cmd_type":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","cmd":"c"})",
       0, 0, "MQTT Receive cmd_type (70) or cmd (1) longer than 63 characters, dropped\n"},
      {"a cmd beyond 63 characters makes no key", "t",
       R"({"cmd_type":"general","cmd":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"})",
       0, 0, "MQTT Receive cmd_type (7) or cmd (64) longer than 63 characters, dropped\n"},
      {"63 characters still make a key", "t",
       R"({"cmd_type":"ccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","cmd":"x"})", 0, 0,
       "MQTT Receive  !!!!!!!--ccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc/x\n"},
      {"a payload that is not JSON is dropped", "t", "not json {", 0, 0, "Content = not json {,Topic=t"},
      {"a session-reply topic goes to the session reply whatever its payload", "sys/gw/u/session/reply",
       "not json", 0, 0, "HandleSessionReply parse failed"},
      {"characters after session/reply route by payload", "sys/gw/u/session/reply/x", R"({"skill_id":"s"})",
       377, kMsgSkillRequest, "[MQTT] route skill payload to SkillCallModule"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Route(c.topic, c.payload);
    if (c.to == 0) {
      EXPECT_TRUE(got.empty()) << got.size() << " messages, first to " << got.front().first;
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].first, c.to);
      EXPECT_EQ(got[0].second.msgId, c.msg_id);
      EXPECT_EQ(got[0].second.sender, 360u);
      if (c.to != 362) {
        EXPECT_EQ(Text(got[0].second, kKeyTopic), c.topic);
        EXPECT_EQ(Text(got[0].second, kKeyPayload), c.payload);
      }
    }
    EXPECT_TRUE(WaitForFileText(dir_.path() / "log/mqttclient.log", c.log_line)) << Log();
  }
}

TEST_F(RoutingTest, AnAeCommandCarriesItsDeviceSourceCompactTextAndPayloadTopic) {
  auto got = Route("cloud/rrpc/request/1", R"({"transcommand":{"se":"light","action":"on"},"deviceid":"12",)"
                                           R"("topic":"dev/up"})");
  ASSERT_EQ(got.size(), 1u);
  const XMBS_CTpdu& m = got[0].second;
  EXPECT_EQ(UInt(m, kKeyDeviceId), 12u);
  EXPECT_EQ(UInt(m, kKeySource), 1u);
  EXPECT_EQ(Text(m, kKeyPayload), R"({"action":"on","se":"light"})");
  EXPECT_EQ(Text(m, kKeyTopic), "dev/up");
  // A text command is forwarded as it is, and a negative id is no device.
  got = Route("t", R"({"transcommand":"raw\ncmd","deviceid":7,"forward_type":"ae"})");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Text(got[0].second, kKeyPayload), "raw\ncmd");
  EXPECT_EQ(Text(got[0].second, kKeyTopic), "<missing>");
  EXPECT_TRUE(Route("t", R"({"transcommand":"x","deviceid":-4,"forward_type":"ae"})").empty());
}

struct AssistantCase {
  const char* name;
  const char* payload;
  const char* behavior;
  int code;
  const char* message;
  const char* data_member;
  const char* data_value;
};

TEST_F(RoutingTest, AssistantAnswersReachTheShellAsFinalEnvelopes) {
  devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
  self.SetInt("self", "AssistantSocketPID", 39280);
  self.SetInt("self", "AssistantSocketCID", 3);
  (void)self.SetText("self", "AssistantSessionID", "r-active");
  const AssistantCase cases[] = {
      {"chat reply: ok becomes the reply text", R"({"request_id":"r1","message":"ok","reply":"hello"})",
       "chat_reply", 200, "hello", "text", "hello"},
      {"chat reply: default intent", R"({"request_id":"r1","reply":"hi"})", "chat_reply", 200, "hi", "intent",
       "chitchat"},
      {"error without code", R"({"request_id":"r1","content":"boom","error_code":"E1"})", "error", 5001,
       "boom", "error_code", "E1"},
      {"persona conflict", R"({"request_id":"r1","reply_type":"persona_name_conflict","persona_name":"Ann"})",
       "persona_conflict", 5001, "", "reason", "name_conflict"},
      {"scene confirmation without a message", R"({"request_id":"r1","event_id":9})",
       "scene_automation_confirmation", 200, "已生成自动化，请确认。", "intent", "scene_automation"},
      {"task result keeps its behavior and content",
       R"({"request_id":"r1","behavior":"done","content":"c","code":7})", "done", 7, "c", "detail", "c"},
  };
  const char* types[] = {"chat_result",
                         "chat_result",
                         "assistant_error",
                         "assistant_error",
                         "scene_automation_pending_confirm",
                         "assistant_task_result"};
  int i = 0;
  for (const AssistantCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload =
        std::string(R"({"sys_meta":{"message_type":")") + types[i++] + R"("},"payload":)" + c.payload + "}";
    auto got = Route("assistant/t", payload);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].first, xmbs::kModuleIdSocket);
    const XMBS_CTpdu& m = got[0].second;
    EXPECT_EQ(m.msgId, kMsgSkillUiRender);
    EXPECT_EQ(UInt(m, kKeyFrameType), 0x5Fu);
    EXPECT_EQ(UInt(m, kKeyConnection), (39280u << 16) | 3u);
    int32_t pid = 0;
    EXPECT_EQ(m.GetInt(kKeySocketPid, &pid), 0);
    EXPECT_EQ(pid, 39280);
    Json::Value env;
    ASSERT_TRUE(Json::Reader().parse(Text(m, kKeyPayload), env)) << Text(m, kKeyPayload);
    EXPECT_EQ(env["request_id"].asString(), "r1");
    EXPECT_EQ(env["trace_id"].asString(), "r1");
    EXPECT_EQ(env["lifecycle"].asString(), "final");
    EXPECT_EQ(env["behavior"].asString(), c.behavior);
    EXPECT_EQ(env["code"].asInt(), c.code);
    EXPECT_EQ(env["message"].asString(), c.message);
    EXPECT_EQ(env["payload"][c.data_member].asString(), c.data_value) << Text(m, kKeyPayload);
  }
  // The request id of another request is still sent, to the current connection.
  auto got = Route("a", R"({"sys_meta":{"message_type":"chat_result"},"payload":{"request_id":"r-old"}})");
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(
      WaitForFileText(dir_.path() / "log/mqttclient.log", "request mismatch mqtt=r-old active=r-active"));
  // A degraded task result is dropped.
  EXPECT_TRUE(Route("a", R"({"sys_meta":{"message_type":"assistant_task_result"},)"
                         R"("payload":{"workflow_id":"w1","tasks":[]}})")
                  .empty());
  // Without a shell connection nothing is sent, also while a request is active.
  self.SetInt("self", "AssistantSocketPID", -1);
  EXPECT_TRUE(Route("a", R"({"sys_meta":{"message_type":"chat_result"},"payload":{"reply":"x"}})").empty());
  EXPECT_TRUE(WaitForFileText(dir_.path() / "log/mqttclient.log",
                              "chat_result drop: no assistant socket request_id= active=r-active"));
}

TEST(ForwardRules, ForwardTypeAndDegradedResults) {
  auto parse = [](const char* text) {
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
    return v;
  };
  struct Case {
    const char* root;
    const char* kind;
  } forward[] = {
      {R"({"forward_type":"x","transcommand":{"se":1}})", "x"},
      {R"({"forward_type":5,"transcommand":{"forward_type":"y"}})", "y"},
      {R"({"transcommand":"text"})", ""},
      {R"({"transcommand":{"actions":[]}})", "ae"},
      {R"({"transcommand":{"cmd_type":"ae_action_batch"}})", "ae"},
      {R"({"transcommand":{"cmd_type":"other"}})", ""},
  };
  for (const Case& c : forward) {
    Json::Value root = parse(c.root);
    EXPECT_EQ(ResolveForwardType(root, root["transcommand"]), c.kind) << c.root;
  }
  struct Degraded {
    const char* answer;
    bool degraded;
  } degraded[] = {
      {R"({"workflow_id":"w","tasks":[]})", true},
      {R"({"workflow_id":"w","tasks":[],"result":{}})", false},
      {R"({"workflow_id":"w","tasks":[],"data":[]})", true},
      {R"({"workflow_id":"","tasks":[]})", false},
      {R"({"workflow_id":"w","tasks":{}})", false},
      {R"([1])", false},
  };
  for (const Degraded& c : degraded) EXPECT_EQ(IsDegradedTaskResult(parse(c.answer)), c.degraded) << c.answer;
}

TEST(RespTopic, RequestTopicsHaveTheirReplyTwins) {
  struct Case {
    const char* topic;
    const char* reply;
  } cases[] = {
      {"a/rrpc/request/7", "a/rrpc/response/7"},
      {"$rrpc/rxd/x/$rrpc/rxd/y", "$rrpc/rxd/x/$rrpc/txd/y"},
      {"x/rrpc/request/a/rrpc/request/b", "x/rrpc/request/a/rrpc/response/b"},
      {"plain/topic", ""},
      {"/rrpc/request", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeRespTopic(c.topic), c.reply) << c.topic;
}

}  // namespace
}  // namespace legacy::mqtt
