// Robot MCP tool calls in process: the confirmation card's target and field changes, the
// refusals, a write held as a card the server keeps (never confirmed by the caller's own
// flag), the card's redemption rules, and the structured result's summaries.
#include <gtest/gtest.h>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "base/json/writer.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;

// Flattens the changes into one string such as "set_value:phone=123;", so a single comparison
// covers kind, field, value, order and number. Labels and descriptions aren't in it and are
// checked separately.
std::string changesText(const MCPPendingToolCallConfirmation& card) {
  std::string out;
  for (const auto& c : card.FieldChanges) out += c.ChangeKind + ":" + c.FieldName + "=" + c.Value + ";";
  return out;
}

// The catalog item the card and summary tests share. Its fields cover a target key, a unique key
// and a plain field, and the blanks around the phone label let the card test see that labels are
// trimmed.
softwareRobotShellCatalogItem updateItem() {
  softwareRobotShellCatalogItem item;
  item.RobotID = "erp.tenant_update";
  item.Name = "编辑租户";
  item.Origins = {"https://erp.example.test"};
  item.AppRobotName = "ERP";
  item.ModuleName = "租户";
  item.CapabilityType = "update";
  item.Contract.contract_kind = "update";
  item.Contract.key_columns = {"ID"};
  item.Contract.fields = {{.name = "tenant_id", .label = "租户编号", .role = "target_key"},
                          {.name = "code", .label = "编码", .role = "mutation_field", .is_unique_key = true},
                          {.name = "phone", .label = " 电话 ", .role = "mutation_field"}};
  return item;
}

// Covers both argument shapes: changes nested under target and patch, and a flat argument list
// whose fields are sorted by their role in the contract.
TEST(MCPCall, ConfirmationCardChanges) {
  const auto item = updateItem();
  // In the nested form the null target entry is dropped, leaving "ID=20" as the target. A patch
  // value of "" is reported as clear_empty and a filled one as set_value, even for "name", which
  // the contract doesn't list. The password is no change at all and appears only masked among the
  // arguments.
  auto card = buildPendingToolCallConfirmation(
      item, testing::ObjectOf(R"({"target": {"ID": "20", "gone": null}, "patch": {"name": "", "phone": "123"},
                            "login_password": "secret-1"})"),
      "why");
  EXPECT_EQ(card.TargetSummary, "ID=20");
  EXPECT_EQ(changesText(card), "target_locator:ID=20;clear_empty:name=;set_value:phone=123;");
  EXPECT_EQ(card.FieldChanges[2].FieldLabel, "电话");
  EXPECT_EQ(card.FieldChanges[0].Description, "唯一定位目标键");
  EXPECT_EQ(card.Arguments.FindString("login_password") ? *card.Arguments.FindString("login_password") : "",
            "******");
  EXPECT_TRUE(card.ConfirmationID.starts_with("lunari-web-mcp-confirm-"));
  // The id is the fixed prefix followed by 48 characters.
  EXPECT_EQ(card.ConfirmationID.size(), std::string("lunari-web-mcp-confirm-").size() + 48);
  EXPECT_EQ(
      card.SideEffectWarning,
      "即将通过 MCP Server 调用「【ERP / "
      "租户】编辑租户」执行业务写操作。请核对下方目标对象与字段变更明细，确认无误后在工作区点击确认执行。");
  EXPECT_EQ(card.Reasoning, "why");

  // Without a patch every argument but the skipped names is a change; target keys once.
  auto flat = buildPendingToolCallConfirmation(
      item,
      testing::ObjectOf(
          R"({"tenant_id": 1234567, "code": "C-1", "phone": null, "request_id": "r", "__confirmed_write": true, "login_account": "a"})"),
      "");
  // The number 1234567 is shown in exponent form, as 1.234567e+06. The summary uses the field's
  // label, while the change entry uses its name.
  EXPECT_EQ(flat.TargetSummary, "租户编号=1.234567e+06");
  EXPECT_EQ(changesText(flat),
            "target_locator:tenant_id=1.234567e+06;unique_key:code=C-1;clear_empty:phone=;");
  EXPECT_EQ(flat.FieldChanges[0].Description, "唯一定位目标（匹配列：ID）");
}

// A service whose desktop identity can change under it: the user comes from user_override.
struct callRig {
  // The directory and the clock come before svc because cfg takes its path from the first and the
  // service holds a pointer to the second. Members are destroyed in reverse order, so both outlast
  // the rig's hold on the service.
  base::testkit::TempDir dir{"mcp-call"};
  base::FakeClock clock{base::Timestamp::FromUnix(1767225600, 0, 0)};
  Config cfg{
      .EnterpriseCode = "ent", .UserID = "u1", .InstanceCode = "inst-1", .RuntimeDir = dir.path().string()};
  std::string user_override;
  std::shared_ptr<Service> svc;
  void Install(const software_robot::Definition& def) {
    auto r = svc->definitions()->Install(testing::Envelope(def), {});
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  callRig() {
    HostResources h;
    h.clock = &clock;
    // Evaluated at each call, so setting user_override changes the identity of a service that is
    // already running. The lambda captures this, so a rig must stay where it was built and not be
    // copied or moved.
    h.CurrentConfig = [this] {
      Config c = cfg;
      if (!user_override.empty()) c.UserID = user_override;
      return c;
    };
    svc = New(cfg, std::move(h));
    // Each robot isolates one outcome: the query and order_create are verified and allowed,
    // draft_create is allowed but unverified, and denied_create is verified but absent from the
    // allowed list below. Thus each refusal has a single cause.
    Install(testing::ErpGoRobot("erp.order_query", "订单查询", true));
    Install(testing::ErpGoRobot("erp.order_create", "新增订单", true));
    Install(testing::ErpGoRobot("erp.draft_create", "新增草稿", false));
    Install(testing::ErpGoRobot("erp.denied_create", "新增禁用", true));
    BusinessAccountPermissionSnapshot s;
    s.TargetOrigin = "https://erp.example.test";
    s.AppRobotID = "app.web.erp.example.test";
    s.BusinessAccount = "alice";
    s.AllowedRobotIDs = {"erp.draft_create", "erp.order_create", "erp.order_query"};
    // Not an ASSERT, because gtest's fatal macros need a function returning void and don't compile
    // in a constructor.
    EXPECT_TRUE(saveSignedAccountSnapshot(*svc, &s).has_value());
  }
  // The allow parameter is the caller's own permission flag and stays false unless a test sets it.
  std::pair<std::optional<json::Object>, base::Status> call(std::string_view name, std::string_view args,
                                                            bool allow = false) {
    return callMCPTool(*svc, base::Context::Background(), name, testing::ObjectOf(args), allow, "", "");
  }
};

std::string text(const json::Object& o, std::string_view key) {
  const auto* s = o.FindString(key);
  return s ? *s : "<absent>";
}

// Goes through the checks in turn: unknown tool, unverified robot, missing permission, and finally
// a write that passes all of them and is held.
TEST(MCPCall, RefusalsAndHeldWrites) {
  callRig rig;
  auto missing = rig.call(" erp.none ", "{}");
  EXPECT_FALSE(missing.first.has_value());
  // The error repeats the name exactly as given, blanks included. For the lookup blanks don't
  // matter: " erp.order_create " finds its robot further down.
  EXPECT_EQ(missing.second.error().text(), "mcp_tool_not_found: erp.none ");

  auto draft = rig.call("erp.draft_create", "{}");
  // Unlike an unknown tool, a known but refused one returns a structured result along with the
  // error, so that the caller has a status and a summary to show.
  ASSERT_TRUE(draft.first.has_value());
  EXPECT_EQ(draft.second.error().text(), "mcp_tool_not_verified:erp.draft_create");
  EXPECT_EQ(text(*draft.first, "status"), "rejected_unverified_candidate");
  EXPECT_EQ(text(*draft.first, "summary"),
            "能力「新增草稿」尚未通过独立验收（当前状态：candidate），禁止通过 MCP 调用执行。");

  auto denied = rig.call("erp.denied_create", "{}");
  ASSERT_TRUE(denied.first.has_value());
  EXPECT_EQ(denied.second.error().text(), "mcp_tool_permission_denied:erp.denied_create");
  EXPECT_EQ(text(*denied.first, "summary"), "业务系统账号「alice」未包含该能力所在模块或按钮权限");

  // A write is held however the caller insists, and nothing runs.
  for (std::string_view args : {R"({"name": "甲"})", R"({"name": "甲", "__confirmed_write": true})"}) {
    auto held = rig.call(" erp.order_create ", args);
    ASSERT_TRUE(held.second) << held.second.error().text();
    ASSERT_TRUE(held.first.has_value());
    EXPECT_EQ(text(*held.first, "status"), "waiting_confirmation") << args;
    EXPECT_EQ(held.first->FindBool("requires_confirmation"), std::optional<bool>(true));
    ASSERT_NE(held.first->FindObject("pending_tool_call"), nullptr);
    EXPECT_EQ(text(*held.first, "summary"),
              text(*held.first->FindObject("pending_tool_call"), "side_effect_warning"));
  }
  // Counted after both held calls, so neither of them may have issued a run grant.
  EXPECT_EQ(rig.svc->grantCounts().run, 0u);
}

// Creates a fresh card and returns its id. It also checks that the password in the default
// arguments appears nowhere in the written result, so the masking is verified for each card made
// this way.
std::string heldCard(callRig& rig,
                     std::string_view args = R"({"name": "甲", "login_password": "pw-card-1"})") {
  auto held = rig.call("erp.order_create", args);
  const auto* card = held.first ? held.first->FindObject("pending_tool_call") : nullptr;
  EXPECT_NE(card, nullptr);
  EXPECT_EQ(json::Write(json::Value(*held.first)).value_or("").find("pw-card-1"), std::string::npos);
  return card ? text(*card, "confirmation_id") : "";
}

// The first card shows a normal redemption. Each of the others is refused for its own reason, yet
// all refusals give the same error text, so the answer doesn't tell which rule applied.
TEST(MCPCall, CardsAreRedeemedOnceByTheirOwner) {
  callRig rig;
  auto redeem = [&](const std::string& id) {
    return redeemMCPConfirmation(*rig.svc, base::Context::Background(), id);
  };
  EXPECT_EQ(redeem("lunari-web-mcp-confirm-nope").second.error().text(), "mcp_confirmation_invalid");

  // Redeemed once: the stored call runs (here it fails, no browser), then the card is gone.
  const std::string id = heldCard(rig);
  auto first = redeem(id);
  ASSERT_TRUE(first.first.has_value()) << first.second.error().text();
  // The run itself fails for lack of a browser, so only two things are checked: the call went past
  // the confirmation stage instead of producing another card, and the password is still masked in
  // the result.
  EXPECT_NE(text(*first.first, "status"), "waiting_confirmation");
  EXPECT_EQ(text(*first.first->FindObject("arguments"), "login_password"), "******");
  EXPECT_EQ(redeem(id).second.error().text(), "mcp_confirmation_invalid");

  // Another user's card, an expired one, one whose robot changed, one dropped by invalidation.
  const std::string other = heldCard(rig);
  // The same card serves two cases: first it is presented by another user, then by its owner again
  // once the clock has moved on 31 minutes. The rig's own clock makes this possible without
  // waiting.
  rig.user_override = "u2";
  EXPECT_EQ(redeem(other).second.error().text(), "mcp_confirmation_invalid");
  rig.user_override.clear();
  rig.clock.Advance(std::chrono::minutes(31));
  EXPECT_EQ(redeem(other).second.error().text(), "mcp_confirmation_invalid");
  // Made after the clock was advanced, so age can't be the reason for its refusal. Installing the
  // robot again with a changed definition is.
  const std::string changed = heldCard(rig);
  rig.Install(testing::ErpGoRobot("erp.order_create", "新增订单", true, 2));
  EXPECT_EQ(redeem(changed).second.error().text(), "mcp_confirmation_invalid");
  const std::string dropped = heldCard(rig);
  // Makes sure that there was a card to drop; otherwise the refusal below would also pass for an
  // id that never existed.
  EXPECT_FALSE(dropped.empty());
  rig.svc->InvalidateAuthorization(base::Context::Background());
  EXPECT_EQ(redeem(dropped).second.error().text(), "mcp_confirmation_invalid");
}

// Checks how status, error and result fields are turned into the one-line summary, without running
// a robot.
TEST(MCPCall, StructuredResultSummaries) {
  // Reuses the update item as a query, so the name in the expected summary is still 编辑租户. The
  // contract is cleared along with the type.
  auto query = updateItem();
  query.CapabilityType = "query";
  query.Contract = {};
  const auto tool = buildMCPToolDefinition(query);
  const auto update = updateItem();
  const auto update_tool = buildMCPToolDefinition(update);
  // With no JSON text the result member is left untouched, which stands for a run that ended
  // before it produced any data.
  auto run = [](std::string status, std::string result_json, std::string code = "", std::string msg = "") {
    veskcore::skill::Result r;
    r.status = std::move(status);
    if (!result_json.empty()) r.result = testing::ObjectOf(result_json);
    r.error_code = std::move(code);
    r.error_message = std::move(msg);
    return r;
  };
  const auto args = testing::ObjectOf(R"({"login_password": "pw", "k": 1})");
  // The row total comes from row_count in the nested table, giving 120 in the summary, and 42 is
  // the elapsed time in milliseconds. Fields inside "result" are lifted to the top level, while
  // the null trace_ref is dropped and not passed on as null.
  auto rows = buildStructuredToolCallResult(query, tool, &args,
                                            run("success", R"({"execution_id": "e1", "trace_ref": null,
                         "result": {"reused_browser_session": true, "extracted_data": {"tables": [{"row_count": 120}]}}})"),
                                            base::Ok(), 42);
  EXPECT_EQ(text(rows, "summary"),
            "✅ MCP Tool 【ERP / 租户】编辑租户 查询完成：共返回 120 条记录（耗时 42 ms）");
  EXPECT_EQ(rows.FindBool("reused_browser_session"), std::optional<bool>(true));
  EXPECT_EQ(text(rows, "execution_id"), "e1");
  EXPECT_FALSE(rows.Contains("trace_ref"));
  EXPECT_TRUE(rows.Contains("extracted_data"));
  EXPECT_EQ(text(*rows.FindObject("arguments"), "login_password"), "******");

  struct Row {
    std::string name;
    veskcore::skill::Result run;
    base::Status error;
    std::string summary;
  };
  // The failure rows show the order of fallbacks: " failed " is recognized despite its blanks, a
  // message of only blanks gives way to the code, and without either the text is 执行失败. An error
  // status from the run itself has its own wording and supplies its text.
  const std::vector<Row> cases = {
      {"awaiting", run("awaiting_interaction", "{}"), base::Ok(),
       "⏸️ MCP Tool 【ERP / 租户】编辑租户 等待浏览器登录/验证码人工协同"},
      {"verified write", run("success", R"({"postcondition_verified": true})"), base::Ok(),
       "✅ MCP Tool 【ERP / 租户】编辑租户 执行成功并通过写后稳定主键回读核验（耗时 42 ms）"},
      {"write", run("success", "{}"), base::Ok(), "✅ MCP Tool 【ERP / 租户】编辑租户 执行完成（耗时 42 ms）"},
      {"failed", run(" failed ", "", "code_x", " "), base::Ok(),
       "❌ MCP Tool 调用被拦截 【ERP / 租户】编辑租户：code_x"},
      {"failed without detail", run("failed", ""), base::Ok(),
       "❌ MCP Tool 调用被拦截 【ERP / 租户】编辑租户：执行失败"},
      {"run error", run("", ""), base::Fail("software_robot_run_target_out_of_scope"),
       "❌ MCP Tool 调用失败 【ERP / 租户】编辑租户：software_robot_run_target_out_of_scope"},
  };
  for (const auto& c : cases) {
    auto r = buildStructuredToolCallResult(update, update_tool, nullptr, c.run, c.error, 42);
    EXPECT_EQ(text(r, "summary"), c.summary) << c.name;
    // Missing arguments still produce the key, with JSON null as its value, so a reader of the
    // result can rely on finding it.
    EXPECT_TRUE(r.Find("arguments")->IsNull()) << c.name;
  }
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
