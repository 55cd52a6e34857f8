// The MCP SDK's own client (Node, pinned in testdata/npm-mcp) against the adapter binary:
// version negotiation, batches and notifications over raw HTTP, the tool list, immediate
// and background "tessi_dispatch", "tessi_task_status", a per-skill tool running a real
// python3 skill, and an unknown tool.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/context.h"
#include "base/json/reader.h"
#include "base/process.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"
#include "veskcore/internal/adapter/core/skill_authorization_testing.h"
#include "veskcore/internal/skillruntime/cache_records.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::adapter {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using skillruntime::testing::SkillFixture;
using testing::AdapterProcess;

constexpr const char* kToken = "mcp-token";

// The installed SDK, or a message naming the step that installs it.
std::string SdkModules(std::string* missing) {
  fs::path modules = fs::path(TESSIVA_BIN_DIR) / ".." / "npm" / "mcp" / "node_modules";
  if (!fs::exists(modules / "@modelcontextprotocol" / "sdk")) {
    *missing = "MCP SDK not installed at " + modules.string() + ": run scripts/npm-peers <build dir>";
  }
  return modules.string();
}

TEST(McpClientProcess, SdkClientAgainstTheAdapter) {
  std::string missing;
  const std::string modules = SdkModules(&missing);
  ASSERT_TRUE(missing.empty()) << missing;

  SkillFixture fx;
  fx.AddSkill("desktop.echo", "def run(text=''):\n    return {'echo': text}\n");
  ASSERT_TRUE(testing::CompleteSkillAuthorizationCaches(fx.dir()));
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_RUNTIME_DIR", fx.dir().string()},
                                  {"TESSI_DESKTOP_PYTHON", "python3"},
                                  {"TESSI_DESKTOP_TOKEN", kToken},
                                  {"TESSI_DESKTOP_ENTERPRISE_CODE", skillruntime::testing::kEnterprise},
                                  {"TESSI_DESKTOP_INSTANCE_CODE", skillruntime::testing::kInstance}});
  ASSERT_TRUE(p) << p.error().text();

  // The script runs beside a link to the installed modules, so its imports resolve there.
  const fs::path work = fx.dir() / "mcp-client";
  fs::create_directories(work);
  fs::copy_file(fs::path(TESSIVA_SOURCE_DIR) / "veskcore/internal/adapter/mcp/testdata/npm-mcp/client.mjs",
                work / "client.mjs");
  fs::create_directory_symlink(modules, work / "node_modules");
  base::ProcessOptions o{.program = "node",
                         .args = {(work / "client.mjs").string(), "http://" + (*p)->http_addr, kToken}};
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(3));
  auto run = base::RunProcess(o, ctx);
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_TRUE(run->Success()) << run->Describe() << "\n" << run->stderr_data << "\n" << (*p)->Log();
  auto out = json::Read(run->stdout_data);
  ASSERT_TRUE(out && out->IsObject()) << run->stdout_data;
  const json::Object& o2 = out->AsObject();

  const json::Object& versions = *o2.FindObject("versions");
  for (const char* v : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"})
    EXPECT_EQ(*versions.FindString(v), v);
  EXPECT_EQ(*versions.FindString("2099-01-01"), "2025-11-25");
  EXPECT_EQ(*o2.FindObject("batch")->FindNumber("status")->AsInt64(), 200);
  EXPECT_EQ(*o2.FindObject("batch")->FindString("body"), "[{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}]\n");
  EXPECT_EQ(*o2.FindObject("notifications")->FindNumber("status")->AsInt64(), 202);
  EXPECT_EQ(*o2.FindObject("notifications")->FindString("body"), "");
  EXPECT_EQ(*o2.FindObject("malformed")->FindNumber("status")->AsInt64(), 400);
  EXPECT_EQ(*o2.FindObject("server")->FindString("name"), "tessicore");

  std::vector<std::string> tools;
  for (const auto& t : *o2.FindArray("tools")) tools.push_back(t.AsString());
  EXPECT_EQ(tools, (std::vector<std::string>{"tessi_dispatch", "tessi_capability_resolve",
                                             "tessi_task_status", "tessi_skill_desktop_echo"}));

  auto structured = [&](const char* key) -> json::Object {
    const json::Object* call = o2.FindObject(key);
    EXPECT_NE(call, nullptr) << key;
    if (!call) return {};
    EXPECT_FALSE(call->FindBool("isError").value_or(true)) << key << ": " << *json::Write(json::Value(*call));
    const json::Object* s = call->FindObject("structuredContent");
    return s ? *s : json::Object{};
  };
  json::Object immediate = structured("immediate");
  EXPECT_EQ(*immediate.FindString("status"), "success") << *json::Write(json::Value(immediate));
  EXPECT_EQ(*immediate.FindObject("result")->FindString("echo"), "now");

  json::Object accepted = structured("background_accepted");
  EXPECT_FALSE(accepted.FindString("job_id")->empty());
  json::Object done = structured("background_done");
  EXPECT_EQ(*done.FindString("status"), "succeeded") << *json::Write(json::Value(done));
  EXPECT_EQ(*done.FindObject("result")->FindObject("result")->FindString("echo"), "later");
  EXPECT_EQ(*done.FindNumber("max_attempts")->AsInt64(), 2);

  json::Object skill_done = structured("skill_done");
  EXPECT_EQ(*skill_done.FindString("status"), "succeeded") << *json::Write(json::Value(skill_done));
  EXPECT_EQ(*skill_done.FindObject("result")->FindObject("result")->FindString("echo"), "direct");
  EXPECT_EQ(*skill_done.FindNumber("max_attempts")->AsInt64(), 1);

  const json::Object& unknown = *o2.FindObject("unknown");
  EXPECT_TRUE(unknown.FindBool("isError").value_or(false));
  EXPECT_EQ(*unknown.FindObject("structuredContent")->FindString("error"), "mcp_tool_not_found:no_such_tool");
}

}  // namespace
}  // namespace veskcore::adapter
