// The assistant and workflow cloud calls against the python3 fake cloud.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/clock.h"
#include "legacy/cloudhttp/cloud_test_support.h"
#include "legacy/cloudhttp/http_client.h"
#include "legacy/cloudhttp/py_cloud.h"
#include "legacy/devices/host_data.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::cloudhttp::assistant_test {
namespace {

using testing::BusSink;
using testing::CloudDir;
using testing::PyCloud;

constexpr const char* kPath = "/api/v1/vesk/intent";

// The MQTT session's stand-in: a reconnect request gives the host a new session id.
class SessionRenewer : public xmbs::XMBS_MsgQueueBase {
 public:
  SessionRenewer() : XMBS_MsgQueueBase(nullptr) {
    (void)xmbs::XMBS_RegisterModule(this, xmbs::kModuleIdMqttClient);
    Start();
  }
  ~SessionRenewer() override { Stop(); }
  int OnMessage(xmbs::XMBS_CTpdu& m) override {
    if (m.msgId == kMsgSimpleMqttReconnect && renew)
      devices::SmartHostData::Instance().sid = "RENEWED-SID-000111";
    return 0;
  }
  std::atomic<bool> renew{true};
};

// Real sleeps, a wall time the test sets.
class WallClock : public base::Clock {
 public:
  base::Timestamp Now() const override { return base::Timestamp::FromUnix(seconds.load()); }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::now();
  }
  base::Status Sleep(const base::Context& ctx, std::chrono::nanoseconds d) const override {
    return base::RealClock().Sleep(ctx, d);
  }
  std::atomic<int64_t> seconds{0};
};

class CloudCalls : public ::testing::Test {
 protected:
  void Start(const std::string& script, const base::Clock& clock = base::RealClock()) {
    cloud_ = std::make_unique<PyCloud>(script);
    ASSERT_NE(cloud_->port(), 0) << cloud_->script_error();
    dir_ = std::make_unique<CloudDir>("Serverport=" + std::to_string(cloud_->port()) + "\n");
    devices::SmartHostData& host = devices::SmartHostData::Instance();
    saved_sid_ = host.sid;
    host.sid = "FIRST-SID-0123456789";
    host.devvar.SetInt("self", "Hosttype", 2);
    host.devvar.SetInt("self", "SIDUpdateTs", -1);
    log_ = std::make_unique<xmbs::XMBS_TraceLog>("./log/httpclient.log", 1, 100000000);
    // Real sleeps: the session waits poll the host's session id.
    client_ = std::make_unique<HttpserverClient>(xmbs::kModuleIdHttpClient, xmbs::XMBS_CTstring("HTTPClient"),
                                                 log_.get(), clock);
    xmbs::g_module_http_client = client_.get();
  }
  void TearDown() override {
    xmbs::g_module_http_client = nullptr;
    client_.reset();
    log_.reset();
    devices::SmartHostData::Instance().sid = saved_sid_;
    dir_.reset();
    cloud_.reset();
  }
  void Ask(const std::string& text) {
    xmbs::XMBS_CTpdu p;
    p.msgId = 0x402D00C7;
    (void)p.SetString(0x5A004E, "q-1");
    (void)p.SetUInt(kKeyConnection, (44u << 16) | 6u);
    (void)p.SetString(0x5A0059, text.c_str());
    (void)client_->OnMessage(p);
  }
  // The shell frames so far, as parsed envelopes.
  std::vector<Json::Value> Frames() {
    std::vector<Json::Value> out;
    for (const auto& m : shell_.Settled()) {
      if (m.msgId != kMsgSendSocketCmd) continue;
      uint32_t type = 0, word = 0;
      (void)m.GetUInt(kKeyFrameType, &type);
      (void)m.GetUInt(kKeyConnection, &word);
      EXPECT_EQ(type, 0x5Fu);
      EXPECT_EQ(word, (44u << 16) | 6u);
      xmbs::XMBS_CTstring t;
      (void)m.GetString(kKeyPayload, &t);
      Json::Value v;
      Json::Reader().parse(t.c_str(), v);
      out.push_back(v);
    }
    return out;
  }
  std::string LogText() const { return dir_->Read("log/httpclient.log"); }

  BusSink shell_{xmbs::kModuleIdSocket};
  BusSink engine_{xmbs::kModuleIdWorkflowEngine};
  SessionRenewer mqtt_;
  WallClock wall_;  // outlives the client, which keeps a reference
  std::unique_ptr<PyCloud> cloud_;
  std::unique_ptr<CloudDir> dir_;
  std::unique_ptr<xmbs::XMBS_TraceLog> log_;
  std::unique_ptr<HttpserverClient> client_;
  std::string saved_sid_;
};

TEST_F(CloudCalls, AnAnswerIsForwardedAndAnErrorCodeBecomesAnErrorEnvelope) {
  Start(std::string(R"({"paths":{")") + kPath +
        R"(":[{"status":200,"body":{"code":200}},{"status":200,"body":{"code":40001,"msg":"bad"}},
              {"status":200,"body":{"code":"201","msg":"fine","data":{"answer":"42"}}}]}})");
  Ask("plain words");  // not JSON: sent unchanged, without a session member
  Ask(R"({"request_id":"q-1","type":"text","content":"hi"})");
  Ask(R"({"request_id":"q-1","type":"text","content":"again"})");
  const auto rq = cloud_->Requests();
  ASSERT_EQ(rq.size(), 3u);
  EXPECT_TRUE(rq[0].raw.ends_with("\r\n\r\nplain words"));
  EXPECT_NE(rq[1].raw.find(R"("session":"FIRST-SID-0123456789")"), std::string::npos);
  EXPECT_NE(rq[1].raw.find("X-Session-Id: FIRST-SID-0123456789\r\n"), std::string::npos);
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["lifecycle"].asString(), "ack");
  EXPECT_EQ(frames[0]["behavior"].asString(), "assistant_task");
  EXPECT_EQ(frames[0]["message"].asString(), "server_error");
  EXPECT_EQ(frames[0]["code"].asInt(), 200);
  EXPECT_TRUE(frames[0]["payload"].isObject() && frames[0]["payload"].empty());
  EXPECT_EQ(frames[0]["request_id"].asString(), "q-1");
  EXPECT_EQ(frames[0]["trace_id"].asString(), "q-1");
  EXPECT_EQ(frames[1]["lifecycle"].asString(), "final");
  EXPECT_EQ(frames[1]["code"].asInt(), 5001);
  EXPECT_EQ(frames[1]["message"].asString(), "bad");
  EXPECT_EQ(frames[1]["payload"]["detail"].asString(), "bad");
  EXPECT_EQ(frames[1]["payload"]["intent"].asString(), "assistant");
  EXPECT_EQ(frames[2]["payload"]["answer"].asString(), "42");
  EXPECT_EQ(LogText().find("FIRST-SID-0123456789"), std::string::npos);
}

TEST_F(CloudCalls, FiveFailedPostsGiveNoFrameAndA401IsRetriedOnceWithTheNewSession) {
  Start(std::string(R"({"paths":{")") + kPath + R"(":{"status":500,"body":"no"}}})");
  Ask(R"({"request_id":"q-1","content":"x"})");
  EXPECT_EQ(cloud_->Count(kPath), 5u);
  EXPECT_TRUE(Frames().empty());
  EXPECT_NE(LogText().find("[Assistant ask]:error,repeat_num[5]"), std::string::npos);

  // 401, a new session id, then 200: two posts, both counted as attempt 1.
  cloud_->SetScript(std::string(R"({"paths":{")") + kPath +
                    R"(":[{"status":401,"body":""},{"status":200,"body":{"code":200,"data":{"ok":1}}}]}})");
  Ask(R"({"request_id":"q-1","content":"y"})");
  auto rq = cloud_->Requests();
  ASSERT_EQ(rq.size(), 7u);
  EXPECT_NE(rq[6].raw.find(R"("session":"RENEWED-SID-000111")"), std::string::npos);
  auto frames = Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["payload"]["ok"].asInt(), 1);
  const std::string log = LogText();
  EXPECT_NE(log.find("[Assistant ask] retry with refreshed sid"), std::string::npos);
  EXPECT_EQ(log.find("RENEWED-SID-000111"), std::string::npos);
}

TEST_F(CloudCalls, A401WithoutANewSessionEndsWithTheSessionRefreshError) {
  Start(std::string(R"({"paths":{")") + kPath + R"(":{"status":403,"body":""}}})");
  mqtt_.renew = false;
  Ask(R"({"request_id":"q-1","content":"z"})");
  EXPECT_EQ(cloud_->Count(kPath), 1u);
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["payload"]["detail"].asString(), "session_refresh_failed");
  EXPECT_EQ(frames[0]["message"].asString(), "server_error");
  EXPECT_NE(LogText().find("[Assistant ask] sid refresh wait failed"), std::string::npos);
}

TEST_F(CloudCalls, ASessionNearItsExpiryIsRenewedBeforeTheQuestion) {
  Start(std::string(R"({"paths":{")") + kPath + R"(":{"status":200,"body":{"code":200}}}})", wall_);
  devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
  self.SetInt("self", "SIDUpdateTs", 1000);
  self.SetInt("self", "SIDExpiresIn", 600);
  wall_.seconds = 1569;  // 31 s before the expiry: no renewal
  Ask(R"({"request_id":"q-1","content":"a"})");
  wall_.seconds = 1570;  // 30 s before: renewed first
  Ask(R"({"request_id":"q-1","content":"b"})");
  self.SetInt("self", "SIDUpdateTs", -1);
  const auto rq = cloud_->Requests();
  ASSERT_EQ(rq.size(), 2u);
  EXPECT_NE(rq[0].raw.find(R"("session":"FIRST-SID-0123456789")"), std::string::npos);
  EXPECT_NE(rq[1].raw.find(R"("session":"RENEWED-SID-000111")"), std::string::npos);
  EXPECT_NE(LogText().find("[Assistant ask] sid near expiry, refresh before request"), std::string::npos);
  EXPECT_EQ(Frames().size(), 2u);
}

// A wall clock set back (a bad time corrected at boot) must not hold refreshes off
// until it passes the old time again.
TEST_F(CloudCalls, SessionRefreshCooldownIsFiveSecondsOfWallTimeForward) {
  Start(R"({"paths":{}})", wall_);
  struct Step {
    int64_t seconds;
    bool posted;
  } steps[] = {{900000, true}, {900004, false}, {900005, true}, {800000, true}, {800003, false}};
  size_t posted = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.seconds);
    wall_.seconds = s.seconds;
    client_->RequestSidRefresh("test");
    const std::string log = LogText();
    size_t n = 0;
    for (size_t at = log.find("[SID refresh] post "); at != log.npos;
         at = log.find("[SID refresh] post ", at + 1))
      ++n;
    EXPECT_EQ(n, posted + (s.posted ? 1 : 0));
    posted = n;
  }
}

TEST_F(CloudCalls, CloudStepAnswersDecideWhatTheEngineHears) {
  struct Case {
    const char* answer;
    const char* status;
    const char* message;
    int http_code;  // -1: absent
  } cases[] = {
      {R"({"status":200,"body":{"code":202,"status":"accepted"}})", "accepted", "accepted", 202},
      {R"({"status":200,"body":{"code":200,"status":"Accepted"}})", "failed", "cloud_request_rejected", 200},
      {R"({"status":200,"body":{"code":300,"status":"accepted","msg":"later"}})", "failed", "later", 300},
      {R"({"status":200,"body":{"code":200,"message":"busy","msg":"m"}})", "failed", "busy", 200},
      {R"({"status":200,"body":"[1]"})", "failed", "invalid_http_response", -1},
      {R"({"status":500,"body":"{}"})", "failed", "http_transport_error", -1},
  };
  Start(R"({"paths":{}})");
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    cloud_->SetScript(std::string(R"({"paths":{"/api/v1/vesk/workflow/task/execute":)") + c.answer + "}}");
    xmbs::XMBS_CTpdu p;
    p.msgId = 0x402D00CB;
    (void)p.SetString(0x5A0059, R"({"trace_id":"t1","workflow_id":"w1","task":{"step_id":"s1"}})");
    (void)client_->OnMessage(p);
    ASSERT_TRUE(engine_.WaitFor(++n));
    const xmbs::XMBS_CTpdu got = engine_.Got().back();
    EXPECT_EQ(got.msgId, 0x402D00CCu);
    xmbs::XMBS_CTstring t;
    ASSERT_EQ(got.GetString(kKeyPayload, &t), 0);
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(t.c_str(), v));
    EXPECT_EQ(v["status"].asString(), c.status);
    EXPECT_EQ(v["message"].asString(), c.message);
    EXPECT_EQ(v["trace_id"].asString(), "t1");
    EXPECT_EQ(v["step_id"].asString(), "s1");
    EXPECT_EQ(v["workflow_id"].asString(), "w1");
    if (c.http_code < 0)
      EXPECT_FALSE(v.isMember("http_code"));
    else
      EXPECT_EQ(v["http_code"].asInt(), c.http_code);
  }
  // The engine's final report goes out once, unchanged.
  cloud_->SetScript(R"({"paths":{"/api/v1/vesk/workflow/callback":{"status":200,"body":{"code":200}}}})");
  xmbs::XMBS_CTpdu fin;
  fin.msgId = 0x402D00CE;
  (void)fin.SetString(0x5A0059, R"({"workflow_id":"w1","status":"done"})");
  (void)client_->OnMessage(fin);
  ASSERT_EQ(cloud_->Count("/api/v1/vesk/workflow/callback"), 1u);
  EXPECT_TRUE(
      cloud_->Requests().back().raw.ends_with("\r\n\r\n{\"workflow_id\":\"w1\",\"status\":\"done\"}"));
  EXPECT_NE(LogText().find("[Workflow final callback] response=["), std::string::npos);
}

TEST_F(CloudCalls, SimpleRespVerdicts) {
  Start(R"({"paths":{}})");
  client_->simple_resp(R"({"code":100000,"data":null})");
  client_->simple_resp(R"({"code":100000})");
  client_->simple_resp("{oops");
  const std::string log = LogText();
  EXPECT_NE(log.find(R"(Valid response: {"code":100000,"data":null})"), std::string::npos);
  EXPECT_NE(log.find(R"(Invalid response JSON: {"code":100000})"), std::string::npos);
  EXPECT_NE(log.find("JSON parse error: {oops"), std::string::npos);
}

}  // namespace
}  // namespace legacy::cloudhttp::assistant_test
