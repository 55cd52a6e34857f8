// The transport and the pulls against the python3 fake device cloud: every kind of answer
// it gives, and the request bytes it records.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "legacy/cloudhttp/cloud_test_support.h"
#include "legacy/cloudhttp/http_client.h"
#include "legacy/cloudhttp/py_cloud.h"
#include "legacy/cloudhttp/transport.h"
#include "legacy/devices/host_data.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::cloudhttp::python_cloud_test {
namespace {

using testing::BusSink;
using testing::CloudDir;
using testing::InstantClock;
using testing::PyCloud;
using testing::RefusedPort;

constexpr const char* kScript = R"({"paths":{
  "/ok":{"status":200,"body":{"code":100000,"data":{"x":1}}},
  "/chunked":{"chunked":["{\"code\":", "100000}"]},
  "/chunked-no-blank":{"chunked":["abcd"],"blank":false},
  "/401":{"status":401,"body":"no"},
  "/403":{"status":403,"body":"no"},
  "/404":{"status":404,"body":"no"},
  "/500":{"status":500,"body":"<html>oops</html>"},
  "/held-open":{"status":200,"body":"{\"held\":1}","keep_open":true},
  "/silent":{"silent":true},
  "/no-status":{"raw":"garbage\r\n\r\n{}"}
}})";

struct Exchange {
  int rc;
  std::optional<std::string> got;  // nullopt: the callback was not called
};

Exchange Post(int port, const std::string& path, int recv_timeout = 20) {
  Exchange e{0, std::nullopt};
  e.rc = SendHttpPost(
      nullptr, "127.0.0.1", port, path, R"({"mobile":"1"})", [&](const std::string& b) { e.got = b; }, "", 5,
      recv_timeout);
  return e;
}

TEST(PythonCloud, EveryAnswerKindGivesItsResultAndCallback) {
  CloudDir dir("");
  PyCloud cloud(kScript);
  ASSERT_NE(cloud.port(), 0) << "python3 fake cloud did not start " << cloud.script_error();
  struct Case {
    const char* path;
    int recv_timeout;
    int rc;
    std::optional<std::string> got;
  } cases[] = {
      {"/ok", 20, 0, R"({"code":100000,"data":{"x":1}})"},
      {"/chunked", 20, 0, R"({"code":100000})"},
      // "Transfer-Encoding:chunked" is not the chunked header: the body stays as sent.
      {"/chunked-no-blank", 20, 0, "4\r\nabcd\r\n0\r\n\r\n"},
      {"/401", 20, -2, ""},
      {"/403", 20, -2, ""},
      {"/404", 20, -1, ""},
      {"/500", 20, -1, ""},
      {"/no-status", 20, -1, ""},
      // A 200 that is never closed is used once the receive time-out ends the read.
      {"/held-open", 1, 0, R"({"held":1})"},
      // Nothing before the receive time-out ends the read: no status line.
      {"/silent", 1, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Exchange e = Post(cloud.port(), c.path, c.recv_timeout);
    EXPECT_EQ(e.rc, c.rc);
    EXPECT_EQ(e.got, c.got);
  }
  RefusedPort refused;
  const Exchange e = Post(refused.port(), "/ok");
  EXPECT_EQ(e.rc, -1);
  EXPECT_FALSE(e.got.has_value());

  const auto requests = cloud.Requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].raw,
            "POST /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 14\r\nConnection: close\r\n\r\n{\"mobile\":\"1\"}");
}

// The ten pulls through the client module, answered by the python cloud: each file is
// replaced with the data and the manager hears result 0; an expired session stops one.
TEST(PythonCloud, PullsWriteTheirFilesAndReportToTheManager) {
  PyCloud cloud(
      R"({"paths":{"/brivex/homeinfo/qryDev":{"chunked":["{\"code\":100000,\"data\":{\"dev_list\":[{\"dev_id\":", "7}]}}"]}},
          "default":{"status":200,"body":{"code":100000,"data":{"any":1}}}})");
  ASSERT_NE(cloud.port(), 0) << cloud.script_error();
  CloudDir dir("Serverport=" + std::to_string(cloud.port()) + "\n");
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const std::string saved_sid = host.sid;
  host.sid = "PY-SID-0123456789";
  host.devvar.SetInt("self", "Hosttype", 2);
  BusSink manager(xmbs::kModuleIdManager);
  InstantClock clock;
  {
    xmbs::XMBS_TraceLog log("./log/httpclient.log", 1, 100000000);
    HttpserverClient client(xmbs::kModuleIdHttpClient, xmbs::XMBS_CTstring("HTTPClient"), &log, clock);
    client.Pull_DevList();
    client.Pull_Devvar();
    client.Pull_SceneInfo();
    client.EventInfo();
    client.RelationInfo();
    client.Ir433Info();
    client.VRNQAeInfo();
    client.VRNQGroup();
    client.PullDeviceConfig();
    client.AutomationRuleInfo();
  }
  host.sid = saved_sid;
  ASSERT_TRUE(manager.WaitFor(10));
  for (const xmbs::XMBS_CTpdu& m : manager.Got()) {
    const PullKind* kind = FindPullKind(m.msgId);
    ASSERT_NE(kind, nullptr) << std::hex << m.msgId;
    SCOPED_TRACE(kind->file);
    uint32_t result = 99;
    (void)m.GetUInt(kKeyPullResult, &result);
    EXPECT_EQ(result, kPullWritten);
    EXPECT_FALSE(dir.Read(kind->file).empty());
  }
  EXPECT_NE(dir.Read("data/dev_list.json").find("\"dev_id\":7"), std::string::npos);
  EXPECT_EQ(cloud.Requests().size(), 10u);
  for (const auto& r : cloud.Requests())
    EXPECT_NE(r.raw.find("PY-SID-0123456789"), std::string::npos) << r.path;
  EXPECT_EQ(dir.Read("log/httpclient.log").find("PY-SID-0123456789"), std::string::npos);
}

}  // namespace
}  // namespace legacy::cloudhttp::python_cloud_test
