// The readiness route of the real tessiadapter with the authoring service hosted: the
// browser given as an absolute file, a relative path and a folder, in cloud mode (no
// app-server endpoint) and in local mode (an endpoint configured).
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

TEST(AuthoringProcess, ReadinessOfTheHostedService) {
  base::testkit::FakeCloud cloud;
  base::testkit::TempDir dir("authoring-process");
  const std::string browser = dir.File("chromium");
  std::ofstream(browser) << "#!/bin/sh\n";
  std::filesystem::create_directories(dir.File("browsers"));
  struct Case {
    const char* name;
    std::string browser, endpoint;
    bool browser_ready;
    std::string_view provider_id;
  };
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
    if (!c.endpoint.empty()) env["TESSI_CODEX_APP_SERVER_ENDPOINT"] = c.endpoint;
    auto adapter = proc::AdapterProcess::Start(env);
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
    json::Array reasons;
    if (!c.browser_ready) reasons.emplace_back("software_robot_browser_not_configured");
    reasons.emplace_back("software_robot_provider_policy_not_synchronized");
    EXPECT_EQ(*data->FindArray("reason_codes"), reasons) << a.body;
  }
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
