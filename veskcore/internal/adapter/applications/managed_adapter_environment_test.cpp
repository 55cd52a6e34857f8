// The environment of a managed application adapter program (a real python3 program):
// only SystemRoot, WINDIR, TEMP and TMP of the server's, each when non-empty, and never a
// secret variable of the three programs, whatever else the server's environment holds.
#include <stdlib.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/process.h"
#include "veskcore/internal/adapter/applications/application_adapters_testing.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;

TEST(ManagedAdapterEnvironment, OnlyTheFourWindowsVariablesAndNoSecret) {
  for (std::string_view name : base::kSecretVariables) ::setenv(std::string(name).c_str(), "marker", 1);
  ::setenv("SystemRoot", "/windows-root", 1);
  ::setenv("WINDIR", "", 1);  // empty: left out
  ::setenv("MANAGED_ENV_UNLISTED", "marker", 1);
  std::optional<json::Object> start;
  std::string outcome;
  {
    testing::ManagedAdapterFixture fx(R"({"tools": ["app.tool"]})");
    auto out = fx.host->Offer(base::Context::Background(), fx.Dispatch("app.tool", R"({"mode":"echo"})"));
    outcome = !out ? "<not handled>" : out->status ? "ok" : out->status.error().text();
    start = fx.StartRecord();
  }
  for (std::string_view name : base::kSecretVariables) ::unsetenv(std::string(name).c_str());
  ::unsetenv("SystemRoot");
  ::unsetenv("WINDIR");
  ::unsetenv("MANAGED_ENV_UNLISTED");
  ASSERT_EQ(outcome, "ok");
  const json::Array* names = start->Find("environ") ? start->Find("environ")->IfArray() : nullptr;
  ASSERT_NE(names, nullptr);
  std::set<std::string> seen;
  for (const json::Value& n : *names) seen.insert(n.AsString());
  // python3 itself may add LC_CTYPE when it coerces the C locale.
  seen.erase("LC_CTYPE");
  std::set<std::string> want{"SystemRoot"};
  for (const char* name : {"TEMP", "TMP"}) {
    if (const char* v = ::getenv(name); v && *v) want.insert(name);
  }
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace veskcore::adapter
