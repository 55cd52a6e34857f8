// Robot MCP tool calls against real headless chromium and the ledger pages on loopback: a
// query tool's rows and summary, a write held as a card and redeemed once by the desktop's
// "mcp_tools_call" (read back as effective), the same card refused again, and a call aimed at
// another origin refused by the single run without tightening any permission.
#include <gtest/gtest.h>

#include <filesystem>

#include "apps/marrowfin/adapter/coreapplication/browser_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "apps/marrowfin/domain/localcapability/web_runtime.h"
#include "apps/marrowfin/domain/localcapability/web_session.h"
#include "base/file.h"
#include "base/http/server.h"
#include "base/json/writer.h"
#include "base/testkit/temp_dir.h"

namespace lc = apps::marrowfin::domain::localcapability;

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
using testing::ledgerCreateRobot;
using testing::ledgerNamedRobot;

class MCPBrowserTest : public testing::LedgerBrowserTest {
 protected:
  MCPBrowserTest() : LedgerBrowserTest("mcp-browser") {}
  // Installs two robots and then a signed permission snapshot that names both. The snapshot comes
  // last because its AppRobotID is read from an installed definition.
  void SetUp() override {
    // An ASSERT that fails in the base setup returns only from the base method. This wrapper stops
    // here too, instead of going on with an origin that may not be ready.
    ASSERT_NO_FATAL_FAILURE(LedgerBrowserTest::SetUp());
    Install(ledgerNamedRobot(origin_, "ledger.row_query", "台账查询", true));
    std::string create = ledgerCreateRobot(origin_);
    // Marks the robot as verified by inserting a member at the front of its metadata. The 12 is
    // the length of the searched text, from its first quote to the brace. The inserted text ends
    // in a comma, so metadata must already hold at least one member, and if the text isn't found,
    // replace throws std::out_of_range.
    create.replace(create.find("\"metadata\":{"), 12, R"("metadata":{"verification_status":"verified",)");
    Install(create);
    BusinessAccountPermissionSnapshot s;
    s.TargetOrigin = origin_;
    s.AppRobotID =
        catalogItemFromEnvelope(svc_->definitions()->Get("ent", "u1", "ledger.row_query", 1).value())
            .AppRobotID;
    s.BusinessAccount = "alice";
    // Listed in the same order as the vector the second test compares with, since that comparison
    // is sensitive to order.
    s.AllowedRobotIDs = {"ledger.create", "ledger.row_query"};
    ASSERT_TRUE(saveSignedAccountSnapshot(*svc_, &s).has_value());
  }
  std::pair<std::optional<json::Object>, base::Status> Call(std::string_view name, const json::Object& args,
                                                            std::string_view origin = "") {
    // Each call gets its own 300 seconds, so a slow query doesn't use up the time of a following
    // write.
    const auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(300));
    return callMCPTool(*svc_, ctx, name, args, false, origin, "");
  }
};

// Returns -1 for a missing or non-integer value, so a count that was never reported fails the
// check for more than zero rows.
int64_t intOf(const json::Object& o, std::string_view key) {
  const auto* n = o.FindNumber(key);
  return n ? n->AsInt64().value_or(-1) : -1;
}

std::string textOf(const json::Object& o, std::string_view key) {
  const auto* s = o.FindString(key);
  return s ? *s : "<absent>";
}

// Follows a write through its two stages: the tool call only yields a card, and the desktop's
// request with the card's id makes it run. The query before it shows that reading needs no card.
TEST_F(MCPBrowserTest, QueryRowsAndARedeemedWrite) {
  auto [rows, st] = Call("ledger.row_query", json::Object{{"keep_browser_open", true}});
  ASSERT_TRUE(st) << st.error().text() << " " << (rows ? json::Write(json::Value(*rows)).value_or("") : "");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(textOf(*rows, "status"), "success");
  // The count is taken from the result and not fixed in the test; the summary must then repeat it.
  // With 3 rows, for example, it has to contain "共返回 3 条记录".
  const int64_t before = intOf(*rows, "extracted_row_count");
  EXPECT_GT(before, 0);
  EXPECT_TRUE(textOf(*rows, "summary").find("查询完成：共返回 " + std::to_string(before) + " 条记录") !=
              std::string::npos)
      << textOf(*rows, "summary");

  // The write is held; the desktop redeems the card once.
  auto [held, held_st] =
      Call("ledger.create", json::Object{{"name", "月岚_MCP_R1"}, {"__confirmed_write", true}});
  ASSERT_TRUE(held_st) << held_st.error().text();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(textOf(*held, "status"), "waiting_confirmation");
  // No run grant may exist yet, although the arguments carried __confirmed_write: the caller's own
  // flag doesn't start the run.
  EXPECT_EQ(svc_->grantCounts().run, 0u);
  const std::string id = textOf(*held->FindObject("pending_tool_call"), "confirmation_id");
  // Sends a name that conflicts with the held one. The result must still show the name from the
  // card, which proves that the stored arguments are run and the request contributes just the id.
  const json::Object redeem{
      {"action", "mcp_tools_call"},
      {"robot_id", "ledger.create"},
      {"parameters", json::Object{{"confirmation_id", id}, {"name", "请求自带的参数不算"}}}};
  auto [status, body] = Post(redeem);
  ASSERT_EQ(status, 200) << json::Write(body).value();
  const auto* data = body.FindObject("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(textOf(*data, "status"), "success") << json::Write(*data).value();
  EXPECT_EQ(textOf(*data->FindObject("arguments"), "name"), "月岚_MCP_R1");
  // The id belongs to the redemption and must not reach the robot as one of its arguments.
  EXPECT_FALSE(data->FindObject("arguments")->Contains("confirmation_id"));
  // Repeats the identical request. The card was used up by the first one, so the answer is a 409
  // conflict and not a second write.
  auto [again_status, again] = Post(redeem);
  EXPECT_EQ(again_status, 409);
  EXPECT_EQ(textOf(again, "msg"), "mcp_confirmation_invalid");

  // The write was read back as effective.
  EXPECT_EQ(data->FindBool("postcondition_verified"), std::optional<bool>(true))
      << json::Write(*data).value();
  EXPECT_TRUE(textOf(*data, "summary").find("执行成功并通过写后稳定主键回读核验") != std::string::npos)
      << textOf(*data, "summary");
}

TEST_F(MCPBrowserTest, AnotherOriginIsRefusedWithoutTightening) {
  // The same page server on the same port, addressed as localhost. The host name is part of an
  // origin, so this is another target even though the pages behind it are the same.
  const std::string second = "http://localhost:" + std::to_string(pages_->port());
  auto [result, st] = Call("ledger.row_query", json::Object{}, second);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "software_robot_run_target_out_of_scope");
  // The refusal comes with a structured result beside the error status, so both halves of the pair
  // are checked. The result must have no isError flag.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->FindBool("isError"), std::nullopt);
  // Snapshots are keyed by the normalized origin, so the lookup normalizes in the same way. Both
  // lists must be as the setup saved them: a refused target doesn't count as a missing permission.
  const auto s = loadPermissionSnapshots(*svc_).at(lc::normalizeOriginKey(origin_));
  EXPECT_EQ(s.AllowedRobotIDs, (std::vector<std::string>{"ledger.create", "ledger.row_query"}));
  EXPECT_TRUE(s.DeniedRobotIDs.empty());
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
