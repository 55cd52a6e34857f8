// Windows run grants through the real tessiadapter and the real tessicore with its fixture
// desktop: the window matched by handle and process id, a window of one of our own
// programs refused, the consent receipt, and a native run at once against the form.
#include <gtest/gtest.h>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/file.h"
#include "base/json/writer.h"
#include "base/testkit/temp_dir.h"
#include "tessicore/testkit/child_process.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace lc = apps::marrowfin::domain::localcapability;

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace proc = veskcore::adapter::testing;

const std::string kFormDesktop =
    std::string(TESSIVA_SOURCE_DIR) + "/apps/marrowfin/domain/localcapability/testdata/form_desktop.json";
const std::string kFormRobot = std::string(TESSIVA_SOURCE_DIR) +
                               "/apps/marrowfin/domain/localcapability/testdata/customer_form_robot.json";

proc::HttpAnswer windowsPost(const std::string& addr, const json::Object& body) {
  const std::string text = json::Write(body).value();
  std::string rq =
      "POST " + std::string(kRunGrantPath) + " HTTP/1.1\r\nHost: " + addr +
      "\r\nConnection: close\r\nX-Vesk-Token: tok\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(text.size()) + "\r\n\r\n" + text;
  return proc::RawHttp(addr, rq);
}

json::Object windowsBody(const proc::HttpAnswer& a) {
  auto v = json::Read(a.body);
  return v && v->IsObject() ? v->AsObject() : json::Object{};
}

TEST(RunGrantWindows, WindowGrantsAgainstTheFixtureDesktop) {
  base::testkit::TempDir dir{"run-grant-windows"};
  // The fixture desktop plus a window of the adapter itself.
  auto fixture = testing::ObjectOf(base::ReadFile(kFormDesktop).value_or(""));
  ASSERT_NE(fixture.FindArray("processes"), nullptr);
  fixture.Find("processes")
      ->AsArray()
      .push_back(json::Object{{"pid", 7200}, {"path", "/opt/tessiva/bin/tessiadapter"}});
  fixture.Find("windows")->AsArray().push_back(json::Object{{"handle", 4001},
                                                            {"pid", 7200},
                                                            {"title", "Adapter"},
                                                            {"rect", json::Array{0, 0, 8, 4}},
                                                            {"elements", json::Array{}}});
  const std::string fixture_path = (dir.path() / "desktop.json").string();
  ASSERT_TRUE(base::WriteFile(fixture_path, json::Write(fixture).value()));

  auto core = tessicore::testkit::ChildProcess::Start(
      std::string(TESSIVA_BIN_DIR) + "/tessicore",
      {"--http-listen", "--desktop-fixture=" + fixture_path,
       "--desktop-control=" + (dir.path() / "control.sock").string(), "--serve"},
      {"TESSI_NATIVE_CORE_TOKEN=tok-7"});
  ASSERT_TRUE(core) << "cannot start tessicore";
  auto boot = tessicore::testkit::ReadBootReport(*core);
  ASSERT_TRUE(boot.ok) << boot.json;

  const std::string runtime = (dir.path() / "rt").string();
  Config cfg{.EnterpriseCode = "ent", .UserID = "u1", .RuntimeDir = runtime};
  {
    auto store =
        apps::marrowfin::domain::softwarerobotstore::Store::New(softwareRobotDefinitionStatePath(cfg));
    ASSERT_TRUE(store.has_value());
    auto def = software_robot::DecodeDefinition(base::ReadFile(kFormRobot).value_or(""));
    ASSERT_TRUE(def.has_value()) << def.error().text();
    def->content_hash = software_robot::DefinitionContentHash(*def).value_or("");
    ASSERT_TRUE((*store)->Install(testing::Envelope(*def), {}).has_value());
  }
  auto adapter = proc::AdapterProcess::Start(
      {{"TESSI_DESKTOP_TOKEN", "tok"},
       {"TESSI_DESKTOP_ENTERPRISE_CODE", "ent"},
       {"TESSI_DESKTOP_USER_ID", "u1"},
       {"TESSI_DESKTOP_RUNTIME_DIR", runtime},
       {"TESSI_NATIVE_CORE_BASE_URL", "http://127.0.0.1:" + std::to_string(boot.http_port)},
       {"TESSI_NATIVE_CORE_TOKEN", "tok-7"}});
  ASSERT_TRUE(adapter) << adapter.error().text();
  const std::string addr = (*adapter)->http_addr;

  const auto grantFor = [](uint64_t window, uint32_t pid) {
    return json::Object{{"robot_id", "crm.customer-form"},
                        {"robot_version", 1},
                        {"control_authorized", true},
                        {"native_window", window},
                        {"process_id", pid}};
  };
  struct Refusal {
    std::string name;
    uint64_t window;
    uint32_t pid;
  };
  for (const auto& r : std::vector<Refusal>{
           {"other process", 3001, 7101}, {"no such window", 3999, 7100}, {"our own program", 4001, 7200}}) {
    SCOPED_TRACE(r.name);
    auto a = windowsPost(addr, grantFor(r.window, r.pid));
    EXPECT_EQ(a.status, 409) << a.body;
    EXPECT_EQ(windowsBody(a),
              (json::Object{{"code", 4091}, {"msg", "software_robot_target_window_changed"}}));
  }

  auto granted = windowsPost(addr, grantFor(3001, 7100));
  ASSERT_EQ(granted.status, 200) << granted.body;
  const json::Object granted_body = windowsBody(granted);
  const json::Object& data = *granted_body.FindObject("data");
  EXPECT_EQ(*data.FindString("platform"), "windows");
  for (const char* key : {"target_origin", "start_url", "side_effect_policy", "side_effect_grant_id"}) {
    EXPECT_EQ(*data.FindString(key), "") << key;
  }
  EXPECT_TRUE(data.FindString("execution_grant_id")->starts_with("lunari-web-run-"));

  // At once: the native run fills and submits the fixture form, with its four stages.
  json::Object now = grantFor(3001, 7100);
  now.Set("execute_now", true);
  now.Set("operation_id", "submit-customer");
  now.Set("parameters", json::Object{{"minimum_state_confidence", "0.9"}});
  auto ran = windowsPost(addr, now);
  ASSERT_EQ(ran.status, 200) << ran.body;
  const json::Object ran_body = windowsBody(ran);
  const json::Object& execution = *ran_body.FindObject("data")->FindObject("execution");
  const json::Array& stages = *execution.FindArray("workflow_stages");
  ASSERT_EQ(stages.size(), 4u);
  EXPECT_EQ(*stages[2].AsObject().FindString("status"), "succeeded") << ran.body;
  EXPECT_FALSE(execution.FindString("receipt_ref")->empty());
}

TEST(RunGrantWindows, ConsentReceiptCarriesTheGrantDigits) {
  // The receipt is the grant id less its prefix: exactly 48 hexadecimal digits.
  const std::string id = newWebGrantID("run");
  ASSERT_TRUE(id.starts_with("lunari-web-run-"));
  const std::string digits = id.substr(std::string_view("lunari-web-run-").size());
  EXPECT_EQ(digits.size(), 48u);
  EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(protectedRecorderProcess(" C:\\\\Program Files\\\\Tessiva\\\\TessiCore.EXE "));
  EXPECT_TRUE(protectedRecorderProcess("/opt/tessiva/bin/tessiadapter"));
  EXPECT_FALSE(protectedRecorderProcess("/opt/crm/crm.exe"));
  EXPECT_FALSE(protectedRecorderProcess("/opt/tessicore-helper"));
  const std::vector<lc::SoftwareRobotWindowCandidate> windows = {{3001, 7100, "Form", "/opt/crm/crm.exe"},
                                                                 {4001, 7200, "Core", "/opt/tessicore"}};
  EXPECT_TRUE(matchingSoftwareRobotWindow(windows, 3001, 7100));
  EXPECT_FALSE(matchingSoftwareRobotWindow(windows, 3001, 7200));
  EXPECT_FALSE(matchingSoftwareRobotWindow(windows, 4001, 7200));
  EXPECT_FALSE(matchingSoftwareRobotWindow({}, 3001, 7100));
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
