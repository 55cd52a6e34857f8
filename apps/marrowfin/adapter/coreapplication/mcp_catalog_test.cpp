// The robot MCP tool catalogue: verification rules, titles and labels, description lines,
// schema decorations, annotations, and the listing with its permission gate, filter and
// the newest version of each robot only.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "base/file.h"
#include "base/json/writer.h"

namespace lc = apps::marrowfin::domain::localcapability;

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;

// A value that cannot be written becomes an empty string, so a failed write shows up as a mismatch
// against the expected schema text.
std::string schemaText(const softwareRobotShellCatalogItem& item) {
  return json::Write(json::Value(buildMCPToolInputSchema(item))).value_or("");
}

// Each row builds a fresh envelope and item, so no state carries over from one case to the next.
TEST(MCPCatalog, VerificationRules) {
  struct Row {
    std::string name, item_status, meta_status, recording;
    bool customized, verified;
  };
  // Two separate ways to pass are covered. An item status of exactly "verified" is enough alone,
  // while "Verified" is not. Otherwise the item must be customized and its definition must carry
  // neither a recording id nor a non-blank status: "candidate" with customized set passes, and
  // adding "rec-1" turns it to false.
  const std::vector<Row> rows = {
      {"verified item", "verified", "", "", false, true},
      {"other letter case", "Verified", "Verified", "", false, false},
      {"not customized", "candidate", "", "", false, false},
      {"customized, no status, no recording", "candidate", "", "", true, true},
      {"customized with a recording", "candidate", "", "rec-1", true, false},
      {"customized with any metadata status", "candidate", "candidate", "", true, false},
      {"blank metadata status does not count", "candidate", "  ", "", true, true},
  };
  for (const auto& r : rows) {
    software_robot::DefinitionSyncEnvelope env;
    // An empty column leaves the key out of the metadata altogether. Only the row with two spaces
    // stores a status that is present but blank, which has to count the same as an absent one.
    if (!r.meta_status.empty()) env.definition.metadata.Set("verification_status", r.meta_status);
    if (!r.recording.empty()) env.definition.metadata.Set("recording_id", r.recording);
    softwareRobotShellCatalogItem item;
    item.VerificationStatus = r.item_status;
    item.UserCustomized = r.customized;
    EXPECT_EQ(isMCPCapabilityVerified(env, item), r.verified) << r.name;
  }
}

// Builds the item that the builder tests start from and then adjust. The name carries spaces on
// both sides on purpose, so the expected texts also prove that the builders trim it.
softwareRobotShellCatalogItem catalogItem(std::string type) {
  softwareRobotShellCatalogItem item;
  item.RobotID = "erp.thing_" + type;
  item.Version = 3;
  item.Name = " 订单 ";
  item.Platform = "web";
  item.Origins = {"https://erp.example.test"};
  item.AppRobotID = "app.web.erp.example.test";
  item.AppRobotName = "ERP";
  item.ModuleCode = "mod_订单";
  item.ModuleName = "订单";
  // The type is moved only here because RobotID was already joined from it above. Moving it
  // earlier would leave that id built from an unspecified string.
  item.CapabilityType = std::move(type);
  return item;
}

TEST(MCPCatalog, TitlesLabelsLinesAndAnnotations) {
  auto q = catalogItem("query");
  q.Contract.key_columns = {"编号", "名称"};
  q.Description = " 查订单 ";
  // The name loses its outer spaces in both title and description, the description text is trimmed
  // too, and the two key columns are joined with a slash.
  auto t = buildMCPToolDefinition(q);
  EXPECT_EQ(t.Name, "erp.thing_query");
  EXPECT_EQ(t.Title, "【ERP / 订单】订单");
  EXPECT_EQ(
      t.Description,
      "所属机器人：ERP (https://erp.example.test) ｜ 业务模块：订单 ｜ 能力名称：订单 ｜ 操作类型：query ｜ "
      "业务唯一主键列：编号/名称 ｜ 副作用策略：只读查询，返回 "
      "records/returned_count/total_count/has_more/completeness ｜ 说明：查订单");
  const auto& ns = t.Annotations.XRobotNamespace;
  // The test sets neither a verification status nor a permission on the item, so "verified" and
  // the granted flag are what a plain item ends up with.
  EXPECT_EQ(ns.VerificationStatus, "verified");
  EXPECT_EQ(ns.RobotVersion, 3);
  EXPECT_EQ(ns.KeyColumns, q.Contract.key_columns);
  EXPECT_TRUE(ns.PermissionGranted);

  // Takes away one source after another to reach the fallbacks. An application name of one space
  // counts as missing, an empty origin list gives way to the platform "web", and an empty
  // capability name gives way to the robot id. ModuleCode is still set, yet the label becomes the
  // general module text, so the code does not stand in for the name.
  auto bare = catalogItem("workflow");
  bare.Name = "";
  bare.AppRobotName = " ";
  bare.Origins.clear();
  bare.ModuleName = "";
  auto b = buildMCPToolDefinition(bare);
  EXPECT_EQ(b.Title, "【应用机器人 / 通用模块】erp.thing_workflow");
  EXPECT_TRUE(b.Description.starts_with("所属机器人：应用机器人 (web) ｜ 业务模块：通用模块"))
      << b.Description;

  struct Row {
    std::string name;
    softwareRobotShellCatalogItem item;
    bool read_only, destructive, idempotent;
  };
  // One step with a side effect is enough to take the read-only and idempotent hints away from a
  // query, so the type alone does not decide them.
  auto side_effect_query = catalogItem("query");
  side_effect_query.StepPipeline = {softwareRobotStepView{.SideEffect = true}};
  // Only the contract kind says "delete" here while the type stays "workflow". The destructive
  // hint must stay false, which shows that it follows the capability type.
  auto delete_kind = catalogItem("workflow");
  delete_kind.Contract.contract_kind = "delete";
  // Of the writing types, only update is expected to be idempotent. Create and delete are not, and
  // delete alone is destructive.
  const std::vector<Row> rows = {
      {"query", catalogItem("query"), true, false, true},
      {"query with a side-effect step", side_effect_query, false, false, false},
      {"create", catalogItem("create"), false, false, false},
      {"update", catalogItem("update"), false, false, true},
      {"delete", catalogItem("delete"), false, true, false},
      {"delete contract under another type", delete_kind, false, false, false},
  };
  for (const auto& r : rows) {
    auto d = buildMCPToolDefinition(r.item);
    EXPECT_EQ(d.Annotations.ReadOnlyHint, r.read_only) << r.name;
    EXPECT_EQ(d.Annotations.DestructiveHint, r.destructive) << r.name;
    EXPECT_EQ(d.Annotations.IdempotentHint, r.idempotent) << r.name;
    EXPECT_FALSE(d.Annotations.OpenWorldHint) << r.name;
    // The side-effect flag must be the exact opposite of the read-only hint. Clients read both, so
    // they must not disagree.
    EXPECT_EQ(d.Annotations.XRobotNamespace.HasSideEffect, !r.read_only) << r.name;
    // Comparing the search result with the flag checks both directions: the confirmation text must
    // be there for writes and absent for reads.
    EXPECT_EQ(d.Description.find("副作用策略：写操作执行前需在工作区确认授权") != std::string::npos,
              !r.read_only)
        << r.name;
  }
}

TEST(MCPCatalog, InputSchemaDecorations) {
  using Field = lc::ContractFieldSpec;
  auto create = catalogItem("create");
  // The contract kind is set beside the capability type, because the create and update wording is
  // tested with both in agreement.
  create.Contract.contract_kind = "create";
  // The required login_account must vanish from the properties and from the required list alike.
  // The name " name " is trimmed before it becomes a key, and the allowed values of kind are both
  // appended to its description and listed under "enum".
  create.Contract.fields = {
      Field{.name = "login_account", .role = "mutation_field", .required = true},
      Field{.name = " name ", .label = "名称", .role = "unique_key", .required = true},
      Field{.name = "kind", .description = "类别", .role = "mutation_field", .enum_options = {"A", "B"}},
  };
  // The whole text is compared, so member order counts. Members come out sorted by name: kind
  // stands before name although the contract declares it later.
  EXPECT_EQ(
      schemaText(create),
      R"({"additionalProperties":true,"properties":{"kind":{"description":"类别 [可选枚举值: A / B]","enum":["A","B"],"type":"string"},)"
      R"("name":{"description":"【唯一业务键】名称（创建前全表查重）","type":"string"},)"
      R"("request_id":{"description":"可选幂等请求号（绑定当前企业、用户与请求参数快照，防止超时重试重复提交）","type":"string"}},)"
      R"("required":["name"],"type":"object"})");

  auto update = catalogItem("update");
  update.Contract.contract_kind = "update";
  // The contract's key column and the field's readback column are merged into one hint for the
  // target key, giving "编号/ID" below.
  update.Contract.key_columns = {"编号"};
  update.Contract.fields = {
      Field{.name = "id", .label = "编号", .role = "target_key", .required = true, .readback_column = "ID"},
      Field{.name = "note", .role = "mutation_field", .required = true, .allow_empty = true},
      Field{.name = "size", .role = "mutation_field"},
      Field{.name = "q", .role = "query_filter", .required = true},
  };
  // The schema is held in a local because props is a pointer obtained from it and is used in the
  // checks that follow.
  const auto schema = buildMCPToolInputSchema(update);
  const auto* props = schema.FindObject("properties");
  ASSERT_NE(props, nullptr);
  EXPECT_EQ(*props->FindObject("id")->FindString("description"),
            "【唯一定位目标键】编号（匹配主键列：编号/ID，要求精确唯一命中）");
  EXPECT_EQ(*props->FindObject("note")->FindString("description"),
            "【修改补丁字段·支持传空字符串 \"\" 清空】note（不传该字段则保持原值）");
  EXPECT_EQ(*props->FindObject("size")->FindString("description"),
            "【修改补丁字段】size（不传该字段则保持原值）");
  EXPECT_EQ(*props->FindObject("q")->FindString("description"), "【查询筛选条件】q");
  // No field is called target or patch. The builder adds both as objects to an update schema, next
  // to the flat properties.
  EXPECT_EQ(*props->FindObject("target")->FindString("type"), "object");
  EXPECT_EQ(*props->FindObject("patch")->FindString("type"), "object");
  // The fields id, note and q are all marked required, but only the target key stays so. A patch
  // field left out means "keep the value", so demanding note would contradict its own description.
  EXPECT_EQ(json::Write(*schema.Find("required")).value_or(""), R"(["id"])");

  // With nothing declared, the "required" member is left out instead of being written as an empty
  // array. A query also gets no request_id, whereas the delete below does, since a repeated write
  // is what that id guards against.
  auto empty_query = catalogItem("query");
  EXPECT_EQ(schemaText(empty_query), R"({"additionalProperties":true,"properties":{},"type":"object"})");
  auto empty_delete = catalogItem("delete");
  EXPECT_EQ(
      schemaText(empty_delete),
      R"({"additionalProperties":true,"properties":{"request_id":{"description":"可选幂等请求号（绑定当前企业、用户与请求参数快照，防止超时重试重复提交）","type":"string"}},"type":"object"})");

  // Here the contract has no fields and the schema comes from the parameter definitions. The login
  // parameter is dropped even though it is required, and the label becomes the description without
  // the list of options that contract fields get.
  auto params = catalogItem("query");
  params.ParameterDefinitions = {
      {.Name = "login_password", .Required = true},
      {.Name = "city", .Label = "城市", .Required = true, .EnumOptions = {"沪", "京"}}};
  EXPECT_EQ(
      schemaText(params),
      R"({"additionalProperties":true,"properties":{"city":{"description":"城市","enum":["沪","京"],"type":"string"}},"required":["city"],"type":"object"})");
}

// Makes a minimal web robot with one state, one button and one click operation. The arguments are
// pasted into the JSON text unescaped, so they must not contain quotes or backslashes.
software_robot::Definition mcpWebRobot(const std::string& robot_id, const std::string& name,
                                       const std::string& origin, int64_t version, bool verified) {
  const std::string text =
      R"({
    "schema": "tessiva.software_robot_definition.v1", "robot_id": ")" +
      robot_id + R"(", "version": 1,
    "application_binding": {"platform": "web", "managed_app_ref": "managed-app://web/x", "origins": [")" +
      origin + R"("]},
    "states": [{"state_id": "list", "name": "List",
                "recognition": {"required_anchors": [{"element_ref": "go", "weight": 1}], "minimum_score": 0.8}}],
    "elements": [{"element_id": "go", "name": "go", "state_refs": ["list"], "locators": [
        {"locator_id": "go.css", "type": "css", "priority": 1, "confidence": 0.9, "properties": {"selector": "button.go"}}]}],
    "transitions": [{"transition_id": "t-go", "from_state": "list", "to_state": "list",
                     "action": {"type": "click", "target_element_ref": "go"}, "postconditions": [], "risk": {"level": "low"}}],
    "operations": [{"operation_id": "go", "name": "Go", "entry_states": ["list"], "steps": [{"transition_ref": "t-go"}]}],
    "metadata": {"name": ")" +
      name + R"(", "module_name": "模块")" +
      (verified ? R"(, "verification_status": "verified")" : R"(, "verification_status": "candidate")") +
      R"(}
  })";
  // The text always says version 1; the version asked for is passed separately to the sealing
  // helper.
  return testing::SealedDefinition(text, "", version);
}

TEST(MCPCatalog, ListingGatesFiltersAndVersions) {
  testing::ServiceRig rig;
  rig.Install(mcpWebRobot("erp.a_query", "甲查询", "https://erp.example.test", 1, true));
  rig.Install(mcpWebRobot("erp.a_query", "甲查询二版", "https://erp.example.test", 2, true));
  rig.Install(mcpWebRobot("erp.b_query", "乙查询", "https://erp.example.test", 1, true));
  rig.Install(mcpWebRobot("erp.c_query", "丙查询", "https://erp.example.test", 1, false));
  rig.Install(mcpWebRobot("crm.d_query", "丁查询", "https://crm.example.test", 1, true));

  // No snapshot yet: every verified capability is gated, the unverified one too.
  auto none = listMCPTools(*rig.svc, "", false);
  ASSERT_TRUE(none.has_value()) << none.error().text();
  EXPECT_TRUE(none->Tools.empty());
  // Five definitions were installed, but the two versions of erp.a_query count as one candidate,
  // which leaves four.
  EXPECT_EQ(none->GatedCandidateCount, 4);

  BusinessAccountPermissionSnapshot s;
  s.TargetOrigin = "https://erp.example.test";
  s.AppRobotID = "app.web.erp.example.test";
  s.BusinessAccount = "alice";
  // erp.c_query is allowed here although its definition is only a candidate. That keeps the two
  // gates apart: it must still be missing from the normal listing.
  s.AllowedRobotIDs = {"erp.a_query", "erp.c_query"};
  ASSERT_TRUE(saveSignedAccountSnapshot(*rig.svc, &s).has_value());

  auto listed = listMCPTools(*rig.svc, "", false);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->Tools.size(), 1u) << "only the newest version is a tool";
  EXPECT_EQ(listed->Tools[0].Name, "erp.a_query");
  EXPECT_EQ(listed->Tools[0].Annotations.XRobotNamespace.RobotVersion, 2);
  EXPECT_EQ(listed->Tools[0].Annotations.XRobotNamespace.CapabilityName, "甲查询二版");
  EXPECT_EQ(listed->GatedCandidateCount, 3) << "b refused, c unverified, d without snapshot";

  auto filtered = listMCPTools(*rig.svc, "app.web.crm.example.test", false);
  ASSERT_TRUE(filtered.has_value());
  EXPECT_TRUE(filtered->Tools.empty());
  // The count follows the application filter as well: only crm.d_query belongs to this
  // application, so the three erp robots are not counted.
  EXPECT_EQ(filtered->GatedCandidateCount, 1);

  // With the last argument true, gated robots are listed with their state instead of being
  // counted, so four tools go with a count of zero.
  auto all = listMCPTools(*rig.svc, "", true);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->Tools.size(), 4u);
  EXPECT_EQ(all->GatedCandidateCount, 0);
  std::vector<std::string> names;
  for (const auto& t : all->Tools) names.push_back(t.Name);
  // Ordered by application label, then module, then name.
  EXPECT_EQ(names, (std::vector<std::string>{"crm.d_query", "erp.a_query", "erp.b_query", "erp.c_query"}));
  const auto& b = all->Tools[2].Annotations.XRobotNamespace;
  EXPECT_FALSE(b.PermissionGranted);
  EXPECT_EQ(b.PermissionReason, "业务系统账号「alice」未包含该能力所在模块或按钮权限");
  // The unverified erp.c_query is reported as granted and as "candidate" at once, so permission
  // and verification are independent of each other.
  EXPECT_TRUE(all->Tools[3].Annotations.XRobotNamespace.PermissionGranted);
  EXPECT_EQ(all->Tools[3].Annotations.XRobotNamespace.VerificationStatus, "candidate");
}

// The listing keeps what it read from the permission files and derived from the store, so
// each change is checked: a changed snapshot, an account file edited in place (same size,
// at once), a new definition version and another identity are all seen by the next list.
TEST(MCPCatalog, ListingSeesEveryChangeAtOnce) {
  // The configuration is shared between the test and the host callback, which copies it out on
  // each call. It is filled from the rig after the rig exists, and later changes to UserID reach
  // the service through it.
  auto current = std::make_shared<Config>();
  HostResources host;
  host.CurrentConfig = [current] { return *current; };
  testing::ServiceRig rig(std::move(host));
  *current = rig.cfg;
  rig.Install(mcpWebRobot("erp.a_query", "甲查询", "https://erp.example.test", 1, true));
  rig.Install(mcpWebRobot("erp.b_query", "乙查询", "https://erp.example.test", 1, true));
  // Runs a new listing on each call and joins id and capability name, so a stale name is noticed
  // as well as a stale id. A failed listing gives an empty vector, which fails any comparison that
  // expects a tool.
  auto names = [&] {
    auto listed = listMCPTools(*rig.svc, "", false);
    std::vector<std::string> out;
    if (listed) {
      for (const auto& t : listed->Tools)
        out.push_back(t.Name + ":" + t.Annotations.XRobotNamespace.CapabilityName);
    }
    return out;
  };
  using Names = std::vector<std::string>;

  BusinessAccountPermissionSnapshot s;
  s.TargetOrigin = "https://erp.example.test";
  s.AppRobotID = "app.web.erp.example.test";
  s.BusinessAccount = "alice";
  s.AllowedRobotIDs = {"erp.a_query"};
  ASSERT_TRUE(saveSignedAccountSnapshot(*rig.svc, &s).has_value());
  EXPECT_EQ(names(), (Names{"erp.a_query:甲查询"}));

  // The origin and account are unchanged, so this save replaces the earlier permission:
  // erp.a_query has to disappear, not just gain a neighbour.
  s.AllowedRobotIDs = {"erp.b_query"};
  ASSERT_TRUE(saveSignedAccountSnapshot(*rig.svc, &s).has_value());
  EXPECT_EQ(names(), (Names{"erp.b_query:乙查询"})) << "a changed permission";

  // No snapshot is saved after this install. The permission names a robot id and not a version, so
  // version 2 is allowed at once.
  rig.Install(mcpWebRobot("erp.b_query", "乙查询二版", "https://erp.example.test", 2, true));
  EXPECT_EQ(names(), (Names{"erp.b_query:乙查询二版"})) << "a changed definition";

  {
    // Rewritten in place with the same size, right after the list that read it.
    const std::string path = accountPermissionFilePath(*rig.svc, s.TargetOrigin, s.BusinessAccount);
    std::string text = base::ReadFile(path).value_or("");
    const size_t at = text.find("erp.b_query");
    ASSERT_NE(at, std::string::npos);
    // Both ids are 11 characters long, so the file keeps its size and a check on size alone would
    // miss the edit.
    text.replace(at, 11, "erp.a_query");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the next listing reads the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // Gated tools are asked for so that the refusal reason can be read. Neither the robot allowed
  // before nor the one written in by hand may be granted.
  auto tampered = listMCPTools(*rig.svc, "", true);
  ASSERT_TRUE(tampered.has_value());
  ASSERT_EQ(tampered->Tools.size(), 2u);
  for (const auto& t : tampered->Tools) {
    SCOPED_TRACE(t.Name);
    EXPECT_FALSE(t.Annotations.XRobotNamespace.PermissionGranted);
    EXPECT_NE(t.Annotations.XRobotNamespace.PermissionReason.find("防篡改校验失败"), std::string::npos);
  }

  current->UserID = "u2";
  EXPECT_EQ(names(), Names{}) << "another identity owns neither robot nor snapshot";
  current->UserID = "u1";
  // Saving again replaces the edited file with a correctly signed one. The struct still allows
  // only erp.b_query, and the stored version 2 is found again under the first user.
  ASSERT_TRUE(saveSignedAccountSnapshot(*rig.svc, &s).has_value());
  EXPECT_EQ(names(), (Names{"erp.b_query:乙查询二版"}));
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
