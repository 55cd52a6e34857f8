// The readiness route of the real tessiadapter with the authoring service hosted: the
// browser given as an absolute file, a relative path and a folder, in cloud mode (no
// app-server endpoint) and in local mode (an endpoint configured); the grant route's
// refusal of bodies of the wrong type.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_provider.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace proc = veskcore::adapter::testing;
namespace sra = apps::marrowfin::domain::software_robot_authoring;

// Starts the adapter as its own process with FakeCloud as its cloud and talks to it over HTTP at
// the address it reports. Both tests walk a table of cases. The readiness test starts a new
// adapter for each case, because the browser path and the endpoint reach it through the
// environment at start; the grant test keeps one adapter for all its bodies. The cloud is declared
// before the adapter, so it is still there while the adapter is torn down. The requests carry the
// same token that the environment handed to the process.
TEST(AuthoringProcess, ReadinessOfTheHostedService) {
  base::testkit::FakeCloud cloud;
  base::testkit::TempDir dir("authoring-process");
  const std::string browser = dir.File("chromium");
  // The temporary stream closes at the end of this statement, so the file is complete before an
  // adapter starts. It gets no execute permission, and the absolute path is still expected to
  // count as ready.
  std::ofstream(browser) << "#!/bin/sh\n";
  // The folder has to exist, so that the third case is turned down for being a folder and not for
  // a missing path.
  std::filesystem::create_directories(dir.File("browsers"));
  struct Case {
    const char* name;
    std::string browser, endpoint;
    bool browser_ready;
    std::string_view provider_id;
  };
  // The relative case uses the same file name as the file above, so only the missing directory
  // part sets it apart. The local case starts no server at its endpoint and still expects the
  // provider to be ready: readiness must not depend on a live connection.
  const Case cases[] = {
      {"absolute file, cloud mode", browser, "", true, sra::kCloudCodexProviderID},
      {"relative path, cloud mode", "chromium", "", false, sra::kCloudCodexProviderID},
      {"folder, local mode", dir.File("browsers"), "ws://127.0.0.1:9", false, sra::kLocalCodexProviderID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proc::AdapterProcess::Env env = {{"TESSI_DESKTOP_TOKEN", "tok"},
                                     {"TESSI_DESKTOP_ENTERPRISE_CODE", "ent"},
                                     {"TESSI_DESKTOP_USER_ID", "u1"},
                                     {"TESSI_DESKTOP_INSTANCE_CODE", "inst-1"},
                                     {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", cloud.url()},
                                     {"TESSI_SOFTWARE_ROBOT_BROWSER", c.browser}};
    // In cloud mode the variable is left out instead of being set to an empty value. Its presence
    // moves the expected provider id from the cloud one to the local one.
    if (!c.endpoint.empty()) env["TESSI_CODEX_APP_SERVER_ENDPOINT"] = c.endpoint;
    auto adapter = proc::AdapterProcess::Start(env);
    // A failed ASSERT leaves the whole test, so the cases after this one do not run.
    ASSERT_TRUE(adapter) << adapter.error().text();
    auto a = proc::Http((*adapter)->http_addr, "GET", "/orvanta/v1/software-robot/readiness",
                        {"X-Vesk-Token: tok"});
    ASSERT_EQ(a.status, 200) << a.body;
    const json::Object body = testing::ObjectOf(a.body);
    const json::Object* data = body.FindObject("data");
    ASSERT_NE(data, nullptr) << a.body;
    EXPECT_EQ(data->FindBool("browser_ready"), std::optional<bool>(c.browser_ready)) << a.body;
    EXPECT_EQ(data->FindBool("exploration_provider_ready"), std::optional<bool>(true)) << a.body;
    EXPECT_EQ(*data->FindString("exploration_provider_id"), c.provider_id);
    EXPECT_EQ(data->FindBool("codex_ready"), std::optional<bool>(true));
    // No deployment sync has run: the policy is never resolved here.
    EXPECT_EQ(data->FindBool("ready"), std::optional<bool>(false));
    // Arrays compare in order, so the browser reason must come before the policy reason. The
    // absolute file expects one code and the other two cases expect two; in the first case the
    // policy alone keeps "ready" false.
    json::Array reasons;
    if (!c.browser_ready) reasons.emplace_back("software_robot_browser_not_configured");
    reasons.emplace_back("software_robot_provider_policy_not_synchronized");
    EXPECT_EQ(*data->FindArray("reason_codes"), reasons) << a.body;
  }
}

// The grant route of the real binary: a body whose members do not have their types does
// not decode into the request (4001) whatever its scope; a bad scope of the right types
// is 4002; null members count as absent.
TEST(AuthoringProcess, GrantBodiesOfTheWrongTypeAreInvalid) {
  base::testkit::FakeCloud cloud;
  auto adapter = proc::AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "tok"},
                                              {"TESSI_DESKTOP_ENTERPRISE_CODE", "ent"},
                                              {"TESSI_DESKTOP_USER_ID", "u1"},
                                              {"TESSI_DESKTOP_INSTANCE_CODE", "inst-1"},
                                              {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", cloud.url()}});
  ASSERT_TRUE(adapter) << adapter.error().text();
  const std::string addr = (*adapter)->http_addr;
  struct Case {
    const char* name;
    std::string body;
    // The HTTP status and the code inside the JSON body are separate: 4001 and 4002 both travel
    // with status 400, and success is status 200 with code 0.
    int status, code;
    std::string msg;
  };
  const std::string good_rest = R"("start_url":"https://a.test/","control_authorized":true)";
  const Case cases[] = {
      {"a numeric origin", R"({"target_origin":7,)" + good_rest + "}", 400, 4001,
       "software_robot_web_authorization_invalid"},
      {"an origin object", R"({"target_origin":{"u":"https://a.test"},)" + good_rest + "}", 400, 4001,
       "software_robot_web_authorization_invalid"},
      {"a start URL list",
       R"({"target_origin":"https://a.test","start_url":["https://a.test/"],)"
       R"("control_authorized":true})",
       400, 4001, "software_robot_web_authorization_invalid"},
      {"a textual commit flag",
       R"({"target_origin":"https://a.test",)" + good_rest + R"(,"allow_scoped_commit":"true"})", 400, 4001,
       "software_robot_web_authorization_invalid"},
      {"a null origin is absent", R"({"target_origin":null,)" + good_rest + "}", 400, 4002,
       "software_robot_web_origin_invalid"},
      {"an ftp origin", R"({"target_origin":"ftp://a.test",)" + good_rest + "}", 400, 4002,
       "software_robot_web_origin_invalid"},
      {"a good body, extra keys ignored", R"({"target_origin":"https://a.test","x":[1],)" + good_rest + "}",
       200, 0, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is written out by hand, with Content-Length counted in bytes from the body. It
    // has no Content-Type, and the last case is still accepted, so the route must not insist on
    // one.
    auto a =
        proc::RawHttp(addr, "POST /orvanta/v1/software-robot/web-authoring/grant HTTP/1.1\r\nHost: " + addr +
                                "\r\nConnection: close\r\nX-Vesk-Token: tok\r\nContent-Length: " +
                                std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    const json::Object body = testing::ObjectOf(a.body);
    EXPECT_EQ(body.FindNumber("code")->AsInt64(), std::optional<int64_t>(c.code)) << a.body;
    EXPECT_EQ(*body.FindString("msg"), c.msg);
  }
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
