// The MCP SDK's own client (Node, pinned in testdata/npm-robot-mcp) against the robot MCP
// route of the real adapter binary: initialise, list, a write held as a card (also when the
// client says "__confirmed_write"), the desktop redeeming the card once, an unverified, a
// refused and an unknown tool, and the client's own event-stream GET answered once with 405.
#include <gtest/gtest.h>

#include <filesystem>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/process.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace proc = veskcore::adapter::testing;

// Looks up a nested object and falls back to one shared empty object when FindObject finds
// nothing, so lookups can be chained without null checks. A missing step in a path then shows up
// as a failed expectation instead of a null dereference. The result refers into o or to the static
// object, so o must outlive it.
const json::Object& member(const json::Object& o, std::string_view key) {
  static const json::Object empty;
  const auto* m = o.FindObject(key);
  return m ? *m : empty;
}

// The "<absent>" marker keeps a missing string apart from one that is present and empty, both in
// comparisons and in the failure output.
std::string textAt(const json::Object& o, std::string_view key) {
  const auto* s = o.FindString(key);
  return s ? *s : "<absent>";
}

TEST(MCPSdkProcess, SdkClientAgainstTheRobotRoute) {
  // The packages are looked for beside the binary folder, at ../npm/robot-mcp/node_modules, and
  // the test stops here when they are not installed, before any robot is filed or process started.
  const fs::path modules = fs::path(TESSIVA_BIN_DIR) / ".." / "npm" / "robot-mcp" / "node_modules";
  ASSERT_TRUE(fs::exists(modules / "@modelcontextprotocol" / "sdk"))
      << "MCP SDK not installed at " << modules << ": run scripts/npm-peers <build dir>";

  base::testkit::TempDir dir{"mcp-sdk"};
  // These identifiers and the runtime folder are repeated in the environment of the adapter
  // process below. They have to agree, because the binary reads back what this service files under
  // them.
  Config cfg{
      .EnterpriseCode = "ent", .UserID = "u1", .InstanceCode = "inst-1", .RuntimeDir = dir.path().string()};
  {
    // The in-process service lives only inside this block. It writes the robots and the permission
    // snapshot and is destroyed before the binary starts on the same runtime folder.
    auto svc = New(cfg, {});
    ASSERT_NE(svc->definitions(), nullptr);
    // The four robots cover the outcomes under test. The last argument separates erp.draft_create
    // from the others: it is the one the route later turns away as not verified.
    for (const auto& d : {testing::ErpGoRobot("erp.order_query", "订单查询", true),
                          testing::ErpGoRobot("erp.order_create", "新增订单", true),
                          testing::ErpGoRobot("erp.draft_create", "新增草稿", false),
                          testing::ErpGoRobot("erp.denied_create", "新增禁用", true)}) {
      ASSERT_TRUE(svc->definitions()->Install(testing::Envelope(d), {}).has_value());
    }
    BusinessAccountPermissionSnapshot s;
    s.TargetOrigin = "https://erp.example.test";
    s.AppRobotID = "app.web.erp.example.test";
    s.BusinessAccount = "alice";
    // The draft is on the allowed list and erp.denied_create is not. Each of the two therefore has
    // one reason to be turned away: the draft passes the account's permission but is unverified,
    // and the denied robot is verified but not permitted.
    s.AllowedRobotIDs = {"erp.draft_create", "erp.order_create", "erp.order_query"};
    ASSERT_TRUE(saveSignedAccountSnapshot(*svc, &s).has_value());
  }
  auto p = proc::AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "tok"},
                                        {"TESSI_DESKTOP_ENTERPRISE_CODE", "ent"},
                                        {"TESSI_DESKTOP_USER_ID", "u1"},
                                        {"TESSI_DESKTOP_INSTANCE_CODE", "inst-1"},
                                        {"TESSI_DESKTOP_RUNTIME_DIR", dir.path().string()}});
  ASSERT_TRUE(p) << p.error().text();

  const fs::path work = dir.path() / "mcp-client";
  fs::create_directories(work);
  // The script is copied, not linked, next to a node_modules link. Node resolves a bare package
  // import from the real location of the importing file, so a link to the script would make it
  // search beside the source tree instead.
  fs::copy_file(fs::path(TESSIVA_SOURCE_DIR) /
                    "apps/marrowfin/adapter/coreapplication/testdata/npm-robot-mcp/client.mjs",
                work / "client.mjs");
  fs::create_directory_symlink(modules, work / "node_modules");
  base::ProcessOptions o{.program = "node",
                         .args = {(work / "client.mjs").string(), "http://" + (*p)->http_addr, "tok"}};
  // The deadline keeps a client that hangs on the connection from hanging the whole test.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(3));
  auto run = base::RunProcess(o, ctx);
  ASSERT_TRUE(run) << run.error().text();
  // A failed run prints the client's error output and the adapter's log together, since either
  // side may hold the cause.
  ASSERT_TRUE(run->Success()) << run->Describe() << "\n" << run->stderr_data << "\n" << (*p)->Log();
  // The client reports everything it saw as one JSON object on standard output. All expectations
  // down to the table of rejected calls read from that object, so a stray line printed there would
  // break the parse.
  auto out_value = json::Read(run->stdout_data);
  ASSERT_TRUE(out_value && out_value->IsObject()) << run->stdout_data;
  const json::Object& out = out_value->AsObject();
  SCOPED_TRACE(run->stdout_data);

  EXPECT_EQ(textAt(out, "protocol"), "2025-03-26");
  EXPECT_EQ(textAt(member(out, "server"), "name"), "lunari-software-robot-mcp-server");
  // Four robots are installed but two are listed: the unverified draft and the robot without
  // permission are left out. The fallback to an empty string makes a failed write compare unequal.
  EXPECT_EQ(json::Write(*out.Find("tools")).value_or(""), R"(["erp.order_create","erp.order_query"])");
  EXPECT_EQ(out.FindNumber("gets")->AsInt64(), std::optional<int64_t>(1))
      << "one GET, answered 405, not repeated";

  // Both calls must end the same way: the client's own claim of confirmation does not let a write
  // through. A held write is an ordinary result with isError false, and the waiting state is told
  // by structuredContent.
  for (const char* key : {"held", "held_confirmed"}) {
    const auto& held = member(out, key);
    EXPECT_EQ(held.FindBool("isError"), std::optional<bool>(false)) << key;
    EXPECT_EQ(textAt(member(held, "structuredContent"), "status"), "waiting_confirmation") << key;
  }
  // Redeemed once: the stored call runs (and fails here, no browser is configured); then the
  // card is spent.
  const auto& redeemed = member(out, "redeemed");
  // Both redemptions answer 409, so the status alone cannot tell them apart. The message does: the
  // first must not be mcp_confirmation_invalid, because the card was accepted and the run failed
  // afterwards, while the second must be exactly that.
  EXPECT_EQ(redeemed.FindNumber("status")->AsInt64(), std::optional<int64_t>(409));
  EXPECT_NE(textAt(member(redeemed, "body"), "msg"), "mcp_confirmation_invalid");
  // The arguments come back inside the failure's data, which shows that the redeemed call carried
  // the name given when the write was held.
  EXPECT_EQ(textAt(member(member(member(redeemed, "body"), "data"), "arguments"), "name"), "甲");
  const auto& again = member(out, "redeemed_again");
  EXPECT_EQ(again.FindNumber("status")->AsInt64(), std::optional<int64_t>(409));
  EXPECT_EQ(textAt(member(again, "body"), "msg"), "mcp_confirmation_invalid");

  struct Row {
    const char* key;
    std::string status, text;
  };
  // An empty status in a row means that no structuredContent is expected at all. An unknown tool
  // has no robot state to report, so it yields just the error text, while the two known robots
  // also carry a rejection status.
  for (const Row& r : std::vector<Row>{
           {"unverified", "rejected_unverified_candidate", "mcp_tool_not_verified:erp.draft_create"},
           {"refused", "rejected_permission_denied", "mcp_tool_permission_denied:erp.denied_create"},
           {"unknown", "", "mcp_tool_not_found:no.such_tool"}}) {
    const auto& c = member(out, r.key);
    EXPECT_EQ(c.FindBool("isError"), std::optional<bool>(true)) << r.key;
    const auto* content = c.FindArray("content");
    // Checked fatally because the next line indexes the first content element.
    ASSERT_TRUE(content && !content->empty()) << r.key;
    EXPECT_EQ(textAt((*content)[0].AsObject(), "text"), r.text) << r.key;
    if (r.status.empty()) {
      EXPECT_FALSE(c.Contains("structuredContent")) << r.key;
    } else {
      EXPECT_EQ(textAt(member(c, "structuredContent"), "status"), r.status) << r.key;
    }
  }

  // The summary GET lists the tools in the bytes tools/list gives them, each robot
  // namespace in its declared order.
  auto raw = [&](const std::string& method, const std::string& body) {
    // Sends the request by hand instead of through the SDK client, so that the answer's bytes can
    // be inspected as the server wrote them. Content-Length is taken from the body, which gives 0
    // for the GET.
    return proc::RawHttp((*p)->http_addr,
                         method + " " + std::string(kMCPPath) + " HTTP/1.1\r\nHost: " + (*p)->http_addr +
                             "\r\nConnection: close\r\nX-Vesk-Token: tok\r\nAccept: application/json, "
                             "text/event-stream\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const auto summary = raw("GET", "");
  const auto listed = raw("POST", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_EQ(summary.status, 200) << summary.body;
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto summary_value = json::Read(summary.body);
  const auto listed_value = json::Read(listed.body);
  ASSERT_TRUE(summary_value && summary_value->IsObject() && listed_value && listed_value->IsObject());
  // The same list sits in two envelopes: under "data" in the summary answer and under "result" in
  // the JSON-RPC answer.
  const auto* tools = member(summary_value->AsObject(), "data").FindArray("tools");
  const auto* listed_tools = member(listed_value->AsObject(), "result").FindArray("tools");
  // Both lists must be present before they are dereferenced below. The comparison that follows
  // uses different fallbacks, "a" and "b", so two failed writes cannot pass as equal.
  ASSERT_TRUE(tools && !tools->empty()) << summary.body;
  ASSERT_TRUE(listed_tools) << listed.body;
  // As written: members in the order of the bytes, numbers as their literals.
  EXPECT_EQ(json::WriteAsIs(json::Value(*tools)).value_or("a"),
            json::WriteAsIs(json::Value(*listed_tools)).value_or("b"));
  for (const auto& tool : *tools) {
    testing::ExpectDeclaredOrder(tool.AsObject(),
                                 {"name", "title", "description", "inputSchema", "annotations"});
    // The namespace object lies two levels down, inside the tool's annotations, and its order is
    // checked separately because the check above covers just the tool's top-level members.
    testing::ExpectDeclaredOrder(
        member(member(tool.AsObject(), "annotations"), "x_robot_namespace"),
        {"app_robot_id", "app_robot_name", "target_origin", "start_url", "module_code", "module_name",
         "robot_id", "robot_version", "capability_name", "capability_type", "contract_kind",
         "verification_status", "key_columns", "has_side_effect", "permission_granted", "permission_reason"});
  }
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
