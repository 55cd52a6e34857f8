// The device requests against the python3 fake cloud: bodies, attempts, the device record
// of an add-device answer and the super-panel registration.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <string>

#include "legacy/cloudhttp/cloud_test_support.h"
#include "legacy/cloudhttp/http_client.h"
#include "legacy/cloudhttp/py_cloud.h"
#include "legacy/devices/host_data.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::cloudhttp::device_requests_test {
namespace {

using testing::BusSink;
using testing::CloudDir;
using testing::InstantClock;
using testing::PyCloud;
using testing::RefusedPort;

std::string BodyOf(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

class DeviceRequests : public ::testing::Test {
 protected:
  void Start(int port) {
    dir_ = std::make_unique<CloudDir>("Serverport=" + std::to_string(port) + "\n");
    devices::SmartHostData& host = devices::SmartHostData::Instance();
    saved_sid_ = host.sid;
    host.sid = "DEV-SID-0123456789";
    host.hub_dev_id = 5150;
    host.devvar.SetInt("self", "Hosttype", 2);
    log_ = std::make_unique<xmbs::XMBS_TraceLog>("./log/httpclient.log", 1, 100000000);
    client_ = std::make_unique<HttpserverClient>(xmbs::kModuleIdHttpClient, xmbs::XMBS_CTstring("HTTPClient"),
                                                 log_.get(), clock_);
  }
  void TearDown() override {
    client_.reset();
    log_.reset();
    devices::SmartHostData::Instance().sid = saved_sid_;
    dir_.reset();
  }
  // Everything posted to the device channel before this call.
  std::vector<xmbs::XMBS_CTpdu> Records() { return qmd17_.Settled(); }
  std::string LogText() const { return dir_->Read("log/httpclient.log"); }

  BusSink qmd17_{361};
  InstantClock clock_;
  std::unique_ptr<CloudDir> dir_;
  std::unique_ptr<xmbs::XMBS_TraceLog> log_;
  std::unique_ptr<HttpserverClient> client_;
  std::string saved_sid_;
};

TEST_F(DeviceRequests, AddDeviceAnswersMakeTheRecordAndRegisterASuperPanel) {
  PyCloud cloud(
      R"({"paths":{"/brivex/dev/addsuperpannel":{"status":200,"body":{"code":100000,"data":{}}}}})");
  ASSERT_NE(cloud.port(), 0) << cloud.script_error();
  Start(cloud.port());
  struct Case {
    const char* answer;
    uint32_t product;
    int64_t record_id;  // -1: no record
    const char* dev_type;
    bool panel;
    const char* line;
  } cases[] = {
      {R"({"code":100000,"data":{"id":12,"dev_type":"panel"}})", 3047, 12, "panel", true,
       "Add new device resp OK DeviceID = [12],dev_type = [panel]"},
      {R"({"code":100000,"data":{"id":12,"dev_type":"panel"}})", 100, 12, "panel", false, ""},
      {R"({"code":100000,"data":{"dev_type":"x"}})", 3044, 3044, "x", true, ""},
      {R"({"code":100000,"data":{"id":"12"}})", 3047, -1, "", false, "ERROR:Add new device fail!"},
      // Integers that no 64-bit signed number holds are refused like any other bad id.
      {R"({"code":100000,"data":{"id":18446744073709551615}})", 3047, -1, "", false,
       "ERROR:Add new device fail!"},
      {R"({"code":100000,"data":{"id":1e19}})", 3047, -1, "", false, "ERROR:Add new device fail!"},
      {R"({"code":100001})", 3047, -1, "", false, "trace message"},
      {R"(not json)", 3047, -1, "", false, "trace message"},
      {R"({"data":{"id":1}})", 3047, -1, "", false, "trace message"},
      {R"({"code":"100000","data":{}})", 3047, -1, "", false, "trace message"},
      {R"([1])", 3047, -1, "", false, "ERROR:Add new device fail!"},
  };
  size_t panels = 0, seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + " product " + std::to_string(c.product));
    cloud.SetScript(std::string(R"({"paths":{"/brivex/dev/preBind":{"status":200,"body":)") +
                    Json::Value(c.answer).toStyledString() +
                    R"(},"/brivex/dev/addsuperpannel":{"status":200,"body":{"code":100000,"data":{}}}}})");
    const size_t pre_binds = cloud.Count("/brivex/dev/preBind");
    xmbs::XMBS_CTpdu p;
    p.msgId = 0x2D0010;
    (void)p.SetString(0x5A001B, "chip-x");
    (void)p.SetString(0x5A0019, "addr-1");
    (void)p.SetUInt(0x5A0034, c.product);
    (void)client_->OnMessage(p);
    EXPECT_EQ(cloud.Count("/brivex/dev/preBind"), pre_binds + 1) << "an answer of status 200 is not repeated";
    const auto all = Records();
    const std::vector<xmbs::XMBS_CTpdu> records(all.begin() + static_cast<long>(seen), all.end());
    seen = all.size();
    if (c.record_id < 0) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].msgId, 0x202D0010u);
      uint32_t id = 0;
      (void)records[0].GetUInt(0x5A0016, &id);
      EXPECT_EQ(id, static_cast<uint32_t>(c.record_id));
      xmbs::XMBS_CTstring t;
      (void)records[0].GetString(0x5A0014, &t);
      EXPECT_STREQ(t.c_str(), c.dev_type);
      (void)records[0].GetString(0x5A0056, &t);
      EXPECT_STREQ(t.c_str(), "");
    }
    if (c.panel) ++panels;
    EXPECT_EQ(cloud.Count("/brivex/dev/addsuperpannel"), panels);
    if (c.panel) {
      Json::Value body;
      ASSERT_TRUE(Json::Reader().parse(BodyOf(cloud.Requests().back().raw), body));
      EXPECT_EQ(body["dev_id"].asInt64(), c.record_id);
    }
    if (*c.line != 0) {
      EXPECT_NE(LogText().find(c.line), std::string::npos);
    }
  }
}

TEST_F(DeviceRequests, BodiesAndAttempts) {
  PyCloud cloud(R"({"paths":{},"default":{"status":200,"body":{"code":100000,"data":{}}}})");
  ASSERT_NE(cloud.port(), 0) << cloud.script_error();
  Start(cloud.port());
  xmbs::XMBS_CTpdu add;
  add.msgId = 0x402D00C0;
  (void)add.SetUInt(0x5A0018, 7);
  (void)add.SetUInt(0x5A0034, 100);
  (void)add.SetUInt(0x5A0014, 3);
  (void)add.SetString(0x5A0023, "lamp");
  (void)add.SetUInt(0x5A0020, 2);
  (void)add.SetString(0x5A0056, "maker");
  (void)client_->OnMessage(add);
  xmbs::XMBS_CTpdu direct;
  direct.msgId = 0x402D0037;
  (void)direct.SetString(0x5A0058, "/brivex/custom/path");
  (void)direct.SetString(0x5A0059, R"({"raw":"as is"})");
  (void)client_->OnMessage(direct);
  xmbs::XMBS_CTpdu upload;
  upload.msgId = 0x402D00B7;
  (void)upload.SetUInt(0x5A0016, 44);
  (void)upload.SetString(0x5A0059, "ae-data");
  (void)client_->OnMessage(upload);
  const auto rq = cloud.Requests();
  ASSERT_EQ(rq.size(), 3u);
  EXPECT_EQ(rq[0].path, "/brivex/addsomething");
  Json::Value b;
  ASSERT_TRUE(Json::Reader().parse(BodyOf(rq[0].raw), b));
  EXPECT_EQ(b["dev_id"].asString(), "5150") << "the centre-control id as text";
  EXPECT_TRUE(b["addr"].isUInt());
  EXPECT_EQ(b["productcode"].asUInt(), 100u);
  EXPECT_EQ(b["devicename"].asString(), "lamp");
  EXPECT_EQ(b["version"].asString(), "1.0");
  EXPECT_EQ(b["action_type"].asString(), "Add485Device");
  EXPECT_EQ(rq[1].path, "/brivex/custom/path");
  EXPECT_EQ(BodyOf(rq[1].raw), R"({"raw":"as is"})");
  EXPECT_EQ(rq[2].path, "/brivex/homeinfo/uploadvrnqinfo");
  EXPECT_NE(rq[2].raw.find(R"("payload":"ae-data")"), std::string::npos);
  const std::string log = LogText();
  EXPECT_NE(log.find("Success [DirectHttpData]"), std::string::npos);
  EXPECT_NE(log.find("Valid response: "), std::string::npos);
  EXPECT_EQ(log.find("DEV-SID-0123456789"), std::string::npos);

  // No answer at all: five attempts back to back, then the error line.
  client_.reset();
  log_.reset();
  dir_.reset();
  RefusedPort refused;
  Start(refused.port());
  xmbs::XMBS_CTpdu reset;
  reset.msgId = 0x2D0011;
  (void)client_->OnMessage(reset);
  EXPECT_NE(LogText().find("[Reset device]:error,repeat_num[5]"), std::string::npos);
  xmbs::XMBS_CTpdu no_path;
  no_path.msgId = 0x402D0037;
  (void)client_->OnMessage(no_path);
  EXPECT_NE(LogText().find("[DirectHttpData]:failed"), std::string::npos);
}

}  // namespace
}  // namespace legacy::cloudhttp::device_requests_test
