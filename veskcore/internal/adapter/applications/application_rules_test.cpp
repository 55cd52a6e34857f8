// Rule tables of the adapter lease registry, the loopback URL check, the managed
// resource endpoint and the hosted-application operations (no peers needed).
#include <gtest/gtest.h>

#include "veskcore/internal/adapter/applications/application_adapters_internal.h"
#include "veskcore/internal/adapter/applications/application_adapters_testing.h"
#include "veskcore/internal/adapter/applications/hosted_applications.h"
#include "veskcore/internal/adapter/applications/loopback_url.h"

namespace srt = veskcore::skillruntime::testing;

namespace veskcore::adapter {
namespace {

using namespace testing;
namespace art = applicationruntime;

LocalApplicationAdapterRegistration Reg() {
  LocalApplicationAdapterRegistration reg;
  reg.AdapterID = "adp";
  reg.ApplicationID = "app";
  reg.ProviderID = "prov";
  reg.CapabilityCode = "cap";
  reg.ToolName = "app.tool";
  reg.EnterpriseCode = srt::kEnterprise;
  reg.UserID = srt::kUser;
  reg.InstanceCode = srt::kInstance;
  reg.SessionGeneration = "g";
  reg.AuthorizationEpoch = "e";
  reg.Endpoint = "http://127.0.0.1:5001/orvanta/v1/skills/invoke";
  reg.Token = "adapter-token";
  reg.ExpiresAt = wallNow().Add(std::chrono::minutes(1));
  reg.MaxDuration = std::chrono::minutes(1);
  return reg;
}

TEST(ApplicationAdapterRegistration, Rules) {
  struct Case {
    const char* name;
    std::function<void(LocalApplicationAdapterRegistration&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"accepted", [](auto&) {}, ""},
      {"ipv6 loopback", [](auto& r) { r.Endpoint = "http://[::1]:5001/orvanta/v1/skills/invoke"; }, ""},
      {"localhost", [](auto& r) { r.Endpoint = "http://localhost:5001/orvanta/v1/skills/invoke"; },
       "application_adapter_endpoint_invalid"},
      {"no port", [](auto& r) { r.Endpoint = "http://127.0.0.1/orvanta/v1/skills/invoke"; },
       "application_adapter_endpoint_invalid"},
      {"trailing slash", [](auto& r) { r.Endpoint = "http://127.0.0.1:5001/orvanta/v1/skills/invoke/"; },
       "application_adapter_endpoint_invalid"},
      {"query", [](auto& r) { r.Endpoint = "http://127.0.0.1:5001/orvanta/v1/skills/invoke?a=1"; },
       "application_adapter_endpoint_invalid"},
      {"private address", [](auto& r) { r.Endpoint = "http://10.0.0.1:5001/orvanta/v1/skills/invoke"; },
       "application_adapter_endpoint_invalid"},
      {"user info", [](auto& r) { r.Endpoint = "http://u@127.0.0.1:5001/orvanta/v1/skills/invoke"; },
       "application_adapter_endpoint_invalid"},
      {"blank token", [](auto& r) { r.Token = " "; }, "application_adapter_registration_invalid"},
      {"expires now", [](auto& r) { r.ExpiresAt = wallNow(); }, "application_adapter_identity_invalid"},
      {"other user", [](auto& r) { r.UserID = "someone"; }, "application_adapter_identity_invalid"},
      {"zero duration", [](auto& r) { r.MaxDuration = {}; }, "application_adapter_identity_invalid"},
      {"server's own token", [](auto& r) { r.Token = "tok"; },
       "application_adapter_credential_scope_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedAdapterFixture fx;
    LocalApplicationAdapterRegistration reg = Reg();
    c.change(reg);
    auto st = fx.host->RegisterLocalApplicationAdapter(reg);
    EXPECT_EQ(st ? std::string() : st.error().text(), c.want);
  }
  ManagedAdapterFixture fx;
  ASSERT_TRUE(fx.host->RegisterLocalApplicationAdapter(Reg()).has_value());
  EXPECT_EQ(fx.host->RegisterLocalApplicationAdapter(Reg()).error().text(),
            "application_adapter_registration_conflict");
  fx.host->invalidateLocalApplicationAdapters();
  LocalApplicationAdapterRegistration other = Reg();
  other.ToolName = "app.other";
  EXPECT_EQ(fx.host->RegisterLocalApplicationAdapter(other).error().text(),
            "application_adapter_authorization_expired");
  // The ended lease still protects its tool.
  tool::ToolDispatch d = fx.Dispatch("app.tool");
  d.executor_ref = "skill:app.tool";
  auto out = fx.host->Offer(base::Context::Background(), d);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.error().text(), "application_adapter_policy_required");
}

TEST(ManagedResourceEndpoint, FromTheListenAddress) {
  struct Case {
    std::string addr, want;
  };
  const std::vector<Case> cases = {
      {":19190", "http://127.0.0.1:19190/orvanta/v1/resources/native"},
      {"0.0.0.0:8080", "http://127.0.0.1:8080/orvanta/v1/resources/native"},
      {"[::]:8080", "http://[::1]:8080/orvanta/v1/resources/native"},
      {"127.0.0.5:81", "http://127.0.0.5:81/orvanta/v1/resources/native"},
      {"myhost:8080", "native_resource_listener_not_loopback"},
      {"127.0.0.1:0", "native_resource_listener_not_configured"},
      {"127.0.0.1:x", "native_resource_listener_not_configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    ManagedAdapterFixture fx("{}", {}, "", c.addr);
    auto url = fx.host->managedNativeResourceEndpoint();
    EXPECT_EQ(url ? *url : url.error().text(), c.want);
  }
}

class EchoApp : public art::Runtime, public art::ToolRuntime, public art::WorkflowRuntime {
 public:
  std::pair<skill::Result, bool> Execute(const base::Context&, const skill::Dispatch& d) override {
    return {skill::Result{.status = "success", .error_code = d.tool_name}, d.tool_name != "app.declines"};
  }
  void InvalidateAuthorization(const base::Context&) override { ++invalidated; }
  std::vector<std::string> Tools() const override { return {"app.echo", "app.declines"}; }
  base::Status PrepareWorkflowArguments(const std::string&, base::json::Object& args, const std::string&,
                                        const std::string&, const std::string& instance,
                                        const application::Provider&) override {
    args.Set("instance", instance);
    return base::Ok();
  }
  int invalidated = 0;
};

TEST(HostedApplications, ToolsWorkflowsAndCatalog) {
  auto app = std::make_shared<EchoApp>();
  HostedApplications apps(art::NewRegistry({{"lunari_software_robot", app}}), "lunari_software_robot");
  skill::Dispatch d;
  d.tool_name = "app.echo";
  ASSERT_TRUE(apps.ExecuteTool(base::Context::Background(), d));
  d.tool_name = "app.echo ";
  EXPECT_FALSE(apps.ExecuteTool(base::Context::Background(), d));
  d.tool_name = "app.declines";
  EXPECT_FALSE(apps.ExecuteTool(base::Context::Background(), d));
  base::json::Object args;
  ASSERT_TRUE(apps.prepareApplicationWorkflow("app.echo", args, "e", "u", "wf-1", {}).has_value());
  EXPECT_EQ(*args.FindString("instance"), "wf-1");
  base::json::Object untouched;
  ASSERT_TRUE(apps.prepareApplicationWorkflow("other.tool", untouched, "e", "u", "wf-1", {}).has_value());
  EXPECT_TRUE(untouched.empty());
  // The one application is not a catalog application.
  EXPECT_EQ(apps.applicationCatalogSync(base::Context::Background(), false, "e", "u", "i").error().text(),
            art::kErrInvalidRegistration);
  apps.InvalidateAuthorization(base::Context::Background());
  EXPECT_EQ(app->invalidated, 1);
  tool::ToolDispatch td;
  td.tool_name = "nobody.tool";
  auto release = apps.bindApplicationNativeRun(base::Context::Background(), td, "a", "b", "c");
  ASSERT_TRUE(release.has_value());

  // A start-up error answers every tool, even one only a skill would serve.
  HostedApplications broken(art::NewRegistry({{" bad", app}}), "lunari_software_robot");
  d.tool_name = "any.skill";
  auto failed = broken.ExecuteTool(base::Context::Background(), d);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->error_code, art::kErrInvalidRegistration);
  EXPECT_EQ(broken.applicationCatalogSync(base::Context::Background(), true, "e", "u", "i").error().text(),
            art::kErrInvalidRegistration);
  // The empty registry of this build holds no catalog application.
  HostedApplications empty(art::NewRegistry({}), "lunari_software_robot");
  EXPECT_EQ(empty.applicationCatalogSync(base::Context::Background(), false, "e", "u", "i").error().text(),
            art::kErrApplicationNotRegistered);
}

TEST(LoopbackURL, Forms) {
  EXPECT_TRUE(ParseLoopbackURL("http://127.0.0.1:1"));
  EXPECT_TRUE(ParseLoopbackURL("HTTP://127.1.2.3:1/x"));
  EXPECT_TRUE(ParseLoopbackURL("http://[::1]:1"));
  EXPECT_FALSE(ParseLoopbackURL("https://127.0.0.1:1"));
  EXPECT_FALSE(ParseLoopbackURL("http://localhost:1"));
  EXPECT_FALSE(ParseLoopbackURL("http://127.0.0.1:1#f"));
  EXPECT_FALSE(ParseLoopbackURL("http://[127.0.0.1]:1"));
  EXPECT_FALSE(ParseLoopbackURL("http://127.0.0.1:1a"));
  EXPECT_FALSE(ParseLoopbackURL("127.0.0.1:1"));
}

}  // namespace
}  // namespace veskcore::adapter
