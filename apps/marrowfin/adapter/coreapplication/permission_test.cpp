// Business-account permission snapshots on real files: file tokens, signatures and the
// installation's label, load and save, the seven decision rules, tightening, admin grants,
// the account switch and the probe's classification (no browser: no live login), and
// concurrent changes of one snapshot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission_internal.h"
#include "base/file.h"
#include "base/json/reader.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;

// Already in the form normalizeOriginKey yields, so it equals the key its snapshots are filed
// under.
constexpr std::string_view kErpOrigin = "https://erp.example.test";

// A web robot of the ERP: its type follows the id's suffix, its module the metadata.
software_robot::Definition permRobot(const std::string& robot_id, const std::string& name,
                                     const std::string& module, bool side_effect = false,
                                     std::string origin = std::string(kErpOrigin), bool verified = false) {
  // The arguments are spliced in without escaping, so they must hold no quotes or backslashes.
  // side_effect sets an argument of the only click and leaves the id alone, which allows a robot
  // named as a query to write. verified adds a metadata member that is otherwise absent.
  const std::string text = R"({
    "schema": "tessiva.software_robot_definition.v1", "robot_id": ")" +
                           robot_id + R"(", "version": 1,
    "application_binding": {"platform": "web", "managed_app_ref": "managed-app://web/erp", "origins": [")" +
                           origin + R"("]},
    "states": [{"state_id": "list", "name": "List",
                "recognition": {"required_anchors": [{"element_ref": "go", "weight": 1}], "minimum_score": 0.8}}],
    "elements": [{"element_id": "go", "name": "go", "state_refs": ["list"], "locators": [
        {"locator_id": "go.css", "type": "css", "priority": 1, "confidence": 0.9, "properties": {"selector": "button.go"}}]}],
    "transitions": [{"transition_id": "t-go", "from_state": "list", "to_state": "list",
                     "action": {"type": "click", "target_element_ref": "go", "arguments": {"side_effect": )" +
                           (side_effect ? "true" : "false") + R"(}},
                     "postconditions": [], "risk": {"level": "low"}}],
    "operations": [{"operation_id": "go", "name": "Go", "entry_states": ["list"], "steps": [{"transition_ref": "t-go"}]}],
    "metadata": {"name": ")" +
                           name + R"(", "module_name": ")" + module + R"(")" +
                           (verified ? R"(, "verification_status": "verified")" : "") + R"(}
  })";
  return testing::SealedDefinition(text);
}

// Five robots of the ERP in three modules, plus one of a second system that ERP probes and grants
// must leave out. The expected lists in the tests follow from exactly this set, so another robot
// installed here changes them.
struct permRig : testing::ServiceRig {
  permRig() {
    Install(permRobot("erp.order_query", "订单查询", "订单"));
    Install(permRobot("erp.order_create", "新增订单", "订单"));
    Install(permRobot("erp.order_update", "编辑订单", "订单"));
    Install(permRobot("erp.stock_query", "库存查询", "库存"));
    // Named as a query but with a side-effect step, so classification must count it as a write.
    Install(permRobot("erp.audit_query", "审计查询", "审计", true));
    Install(permRobot("crm.lead_query", "线索查询", "线索", false, "https://crm.example.test"));
  }
  // Takes the robot from the installed definitions and turns it into a catalog item, so the tests
  // decide on the same fields the catalog yields. An unknown id records a failure and returns an
  // empty item, because ASSERT cannot be used in a function that returns a value.
  softwareRobotShellCatalogItem item(const std::string& robot_id) {
    auto listed = svc->definitions()->List("ent", "u1");
    EXPECT_TRUE(listed.has_value());
    for (const auto& e : listed.value_or(std::vector<software_robot::DefinitionSyncEnvelope>{})) {
      if (e.definition.robot_id == robot_id) return catalogItemFromEnvelope(e);
    }
    ADD_FAILURE() << "no robot " << robot_id;
    return {};
  }
  softwareRobotRunGrantRequest request(std::string_view params_json,
                                       std::string origin = std::string(kErpOrigin)) {
    softwareRobotRunGrantRequest rq;
    rq.TargetOrigin = std::move(origin);
    rq.Parameters = testing::ObjectOf(params_json);
    return rq;
  }
  // Goes through the real probe with a context that never expires. A failure is recorded and gives
  // an empty snapshot, so the caller's comparisons fail as well.
  BusinessAccountPermissionSnapshot probe(std::string_view params_json) {
    auto s = probeBusinessSystemPermissions(*svc, base::Context::Background(), request(params_json));
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s.value_or(BusinessAccountPermissionSnapshot{});
  }
  std::string stateFile() { return permissionStateFilePath(*svc); }
};

TEST(PermissionFiles, TokensOriginKeysAndSortedKeys) {
  struct Row {
    std::string_view in, token;
  };
  // Letters, digits, hyphens and underscores stay, other characters become underscores, and
  // underscores at both ends are cut. "_a.b:c/" gives "_a_b_c_" and then "a_b_c", while 张三 leaves
  // nothing and falls back to "default". Runs inside are kept, as the three underscores after
  // https show.
  for (const Row& r : std::vector<Row>{{"alice", "alice"},
                                       {"张三", "default"},
                                       {"", "default"},
                                       {"https://erp.example.test", "https___erp_example_test"},
                                       {"_a.b:c/", "a_b_c"},
                                       {"Ops-Team_1", "Ops-Team_1"},
                                       {"王 admin", "admin"},
                                       {"___", "default"}}) {
    EXPECT_EQ(sanitizeFileToken(r.in), r.token) << r.in;
  }
  // Blanks are trimmed, letters lowered and all trailing slashes dropped, not just one.
  EXPECT_EQ(normalizeOriginKey("  HTTPS://ERP.Example.test/// "), "https://erp.example.test");
  EXPECT_EQ(normalizeOriginKey("https://erp.example.test"), "https://erp.example.test");
  // The order is by byte, so "B" (66) comes before "a" (97). Blank and empty keys are left out.
  EXPECT_EQ(mapKeysSorted({"b", " ", "", "a", "B"}), (std::vector<std::string>{"B", "a", "b"}));
}

TEST(PermissionFiles, PathsFollowTheCurrentIdentity) {
  testing::ServiceRig rig;
  const std::string dir = rig.dir.path().string() + "/data/software_robot_permissions/";
  EXPECT_EQ(permissionStateFilePath(*rig.svc), dir + "ent_u1_permissions.json");
  EXPECT_EQ(workTemplatesFilePath(*rig.svc), dir + "ent_u1_work_templates.json");
  // The account 张三 has no character a file token keeps, so its part of the name is "default".
  EXPECT_EQ(accountPermissionFilePath(*rig.svc, " HTTPS://ERP.example.test/ ", " 张三 "),
            dir + "ent_u1_https___erp_example_test_default_perm.json");
  // Spellings that normalize alike must lead to one file, or a snapshot saved under one spelling
  // would be missed under the other.
  EXPECT_EQ(accountPermissionFilePath(*rig.svc, "https://erp.example.test", "张三"),
            accountPermissionFilePath(*rig.svc, "https://ERP.example.test//", " 张三"));

  // A blank runtime folder and identity: the temporary folder and the default tokens.
  Config blank;
  HostResources host;
  // The callback refers to blank instead of copying it, so blank must outlive the service. Its
  // earlier declaration ensures that.
  host.CurrentConfig = [&] { return blank; };
  auto svc = New(blank, host);
  EXPECT_EQ(permissionStateFilePath(*svc),
            (fs::temp_directory_path() /
             "data/software_robot_permissions/default_ent_default_user_permissions.json")
                .string());
}

TEST(PermissionSignature, CasesOfTheSignedSnapshot) {
  testing::ServiceRig rig;
  BusinessAccountPermissionSnapshot s;
  // The base snapshot for the table below. Its allowed ids are out of order on purpose, so that
  // the reordered row has something to differ from.
  s.TargetOrigin = "https://erp.example.test";
  s.BusinessAccount = "alice";
  s.AllowedRobotIDs = {"b", "a"};
  s.DeniedRobotIDs = {"c"};
  auto sig = computePermissionSnapshotHMAC(*rig.svc, s);
  ASSERT_TRUE(sig.has_value()) << sig.error().text();
  EXPECT_TRUE(sig->starts_with("hmac-sha256:"));
  // The prefix "hmac-sha256:" has 12 characters, and the 32 bytes of a SHA-256 result take 64 hex
  // digits.
  EXPECT_EQ(sig->size(), 12u + 64u);
  s.HMACSignature = *sig;

  struct Row {
    std::string name;
    std::function<void(BusinessAccountPermissionSnapshot&)> change;
    bool verifies;
  };
  // The signature covers the normalized origin, the account and the lists of allowed, denied and
  // admin-granted ids. Ids are compared as a sorted list, so {"b","a"} and {"a","b"} sign alike,
  // while one changed, added or moved id breaks the match. Blanks around the stored signature are
  // ignored, but an empty one does not verify.
  const std::vector<Row> rows = {
      {"as signed", [](auto&) {}, true},
      {"list reordered",
       [](auto& x) {
         x.AllowedRobotIDs = {"a", "b"};
       },
       true},
      {"origin in another form", [](auto& x) { x.TargetOrigin = "HTTPS://erp.example.test/"; }, true},
      {"signature with blanks", [](auto& x) { x.HMACSignature = "  " + x.HMACSignature + "\n"; }, true},
      {"fields outside the signature",
       [](auto& x) {
         x.ProbeMode = "live_dom_probe";
         x.VisibleModules = {"m"};
       },
       true},
      {"id changed",
       [](auto& x) {
         x.AllowedRobotIDs = {"a", "z"};
       },
       false},
      {"id added to denied", [](auto& x) { x.DeniedRobotIDs.push_back("a"); }, false},
      {"admin id added", [](auto& x) { x.AdminGrantedRobotIDs = {"a"}; }, false},
      {"account changed", [](auto& x) { x.BusinessAccount = "bob"; }, false},
      {"origin changed", [](auto& x) { x.TargetOrigin = "https://crm.example.test"; }, false},
      {"empty signature", [](auto& x) { x.HMACSignature = "  "; }, false},
      {"truncated", [](auto& x) { x.HMACSignature.pop_back(); }, false},
  };
  for (const auto& r : rows) {
    // Each row changes a fresh copy, so no row sees the edits of another.
    auto copy = s;
    r.change(copy);
    EXPECT_EQ(verifyPermissionSnapshotHMAC(*rig.svc, copy), r.verifies) << r.name;
  }

  // The label: 27 letters and digits, owner-only, never the same for two installations.
  const std::string label_path =
      rig.dir.path().string() + "/data/software_robot_permissions/permission_signing.label";
  auto label = base::ReadFile(label_path);
  ASSERT_TRUE(label.has_value());
  EXPECT_EQ(label->size(), 27u);
  EXPECT_EQ(label->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(label_path.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // This rig has its own folder and so draws its own label. The snapshot is unchanged, and only
  // the label can make the check fail.
  testing::ServiceRig other;
  EXPECT_FALSE(verifyPermissionSnapshotHMAC(*other.svc, s)) << "another installation's label";

  // A snapshot of another enterprise or user does not verify here.
  for (auto [ent, user] : std::vector<std::pair<std::string, std::string>>{{"ent2", "u1"}, {"ent", "u2"}}) {
    // The copy keeps the runtime folder and with it the same label file. The refusal therefore
    // comes from the enterprise and the user being part of what is signed.
    Config cfg = rig.cfg;
    cfg.EnterpriseCode = ent;
    cfg.UserID = user;
    HostResources host;
    host.CurrentConfig = [cfg] { return cfg; };
    auto svc = New(cfg, host);
    EXPECT_FALSE(verifyPermissionSnapshotHMAC(*svc, s)) << ent << "/" << user;
  }

  // A lost label is drawn anew: what it signed reads as tampered. A broken one signs nothing.
  fs::remove(label_path);
  EXPECT_FALSE(verifyPermissionSnapshotHMAC(*rig.svc, s));
  // Signing works again after the loss, with the new label, although the old signature stays
  // invalid.
  EXPECT_TRUE(computePermissionSnapshotHMAC(*rig.svc, s).has_value());
  // A label file that exists but is malformed is not replaced. Both signing and checking fail
  // until the file is gone or whole again.
  ASSERT_TRUE(base::WriteFile(label_path, "short").has_value());
  EXPECT_FALSE(computePermissionSnapshotHMAC(*rig.svc, s).has_value());
  EXPECT_FALSE(verifyPermissionSnapshotHMAC(*rig.svc, s));
}

TEST(PermissionFiles, SaveAndLoad) {
  permRig rig;
  EXPECT_TRUE(loadPermissionSnapshots(*rig.svc).empty()) << "no state file";
  BusinessAccountPermissionSnapshot s;
  s.TargetOrigin = "https://erp.example.test";
  s.AppRobotID = "app.web.erp.example.test";
  s.BusinessAccount = "alice";
  s.AllowedRobotIDs = {"erp.order_query"};
  // Set beforehand to show that saving clears the mark.
  s.Tampered = true;
  // Saving completes the caller's object with the signature and the file path, which is why the
  // loaded copies can be compared with s itself below.
  ASSERT_TRUE(saveSignedAccountSnapshot(*rig.svc, &s).has_value());
  EXPECT_FALSE(s.Tampered);
  EXPECT_EQ(s.PermissionFilePath, accountPermissionFilePath(*rig.svc, s.TargetOrigin, "alice"));
  auto all = loadPermissionSnapshots(*rig.svc);
  // One snapshot fills two entries, one under its origin and one under its application robot.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("https://erp.example.test"), s);
  EXPECT_EQ(all.at("app.web.erp.example.test"), s);
  // Both the shared state file and the account's own file must be readable by the owner alone.
  for (const auto& path : {rig.stateFile(), s.PermissionFilePath}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto text = base::ReadFile(path);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->starts_with("{\n  \"")) << "two-space indentation";
  }
  struct stat dir_st {};
  ASSERT_EQ(::stat(permissionsDirectory(*rig.svc).c_str(), &dir_st), 0);
  EXPECT_EQ(dir_st.st_mode & 0777, 0700u);
  // A null snapshot is accepted and counts as success.
  EXPECT_TRUE(saveSignedAccountSnapshot(*rig.svc, nullptr).has_value());

  // A missing account file leaves the state file's copy in force.
  fs::remove(s.PermissionFilePath);
  // With the account file gone there is nothing to contradict the state file, so its copy is used
  // and not marked.
  EXPECT_FALSE(loadPermissionSnapshots(*rig.svc).at("app.web.erp.example.test").Tampered);
  // An account file that is not JSON marks it; so does one edited by hand.
  ASSERT_TRUE(base::WriteFile(s.PermissionFilePath, "{not json").has_value());
  // The state file is still intact here. The account file is checked on every load, and its damage
  // marks the snapshot whichever copy is good.
  EXPECT_TRUE(loadPermissionSnapshots(*rig.svc).at("https://erp.example.test").Tampered);
  auto edited = s;
  // The copy still carries the signature made for the shorter list, so the file is valid JSON with
  // a signature that no longer fits.
  edited.AllowedRobotIDs.push_back("erp.order_create");
  ASSERT_TRUE(
      base::WriteFile(s.PermissionFilePath, encodePermissionSnapshot(edited).value_or("")).has_value());
  EXPECT_TRUE(loadPermissionSnapshots(*rig.svc).at("https://erp.example.test").Tampered);
  // A state file that is not JSON loads as nothing.
  ASSERT_TRUE(base::WriteFile(rig.stateFile(), "[1,").has_value());
  EXPECT_TRUE(loadPermissionSnapshots(*rig.svc).empty());
  // Valid JSON that is no object is treated like a broken file.
  ASSERT_TRUE(base::WriteFile(rig.stateFile(), "null").has_value());
  EXPECT_TRUE(loadPermissionSnapshots(*rig.svc).empty());
}

// Files a signed snapshot of the ERP for alice, as a probe would.
BusinessAccountPermissionSnapshot fileErpSnapshot(
    permRig& rig, std::function<void(BusinessAccountPermissionSnapshot&)> shape) {
  // shape runs before the save signs the snapshot, so whatever it sets is covered by the
  // signature. The returned copy also holds the signature and the file path. The save creates the
  // permission folder, so no probe is needed first.
  BusinessAccountPermissionSnapshot s;
  s.TargetOrigin = "https://erp.example.test";
  s.AppRobotID = "app.web.erp.example.test";
  s.BusinessAccount = "alice";
  shape(s);
  EXPECT_TRUE(saveSignedAccountSnapshot(*rig.svc, &s).has_value());
  return s;
}

TEST(PermissionDecision, TheSevenRules) {
  permRig rig;
  const auto query = rig.item("erp.order_query");
  // With no snapshot at all the message is a general one. Once some system has been probed, a
  // system without a snapshot is named in its own message, as two rows below show.
  const std::string none_yet =
      "当前尚未完成业务系统账号权限认定，初始可用能力为空。请先在「🔑 "
      "业务账号与权限」中登录目标业务系统完成权限认定。";
  EXPECT_EQ(isCapabilityPermittedForCurrentUser(*rig.svc, query), std::make_pair(false, none_yet));

  // Apart from erp.order_query, these ids belong to no installed robot. Each is placed in the
  // lists and entries so that a single rule decides it: erp.both, for instance, is on the allowed
  // list but has an entry that denies it.
  fileErpSnapshot(rig, [](auto& s) {
    s.AllowedRobotIDs = {"erp.order_query", "erp.both", "erp.listed_only"};
    s.DeniedRobotIDs = {"erp.denied", "erp.allowed_entry_denied"};
    s.CapabilityPermissions["erp.order_query"] = {.RobotID = "erp.order_query", .Allowed = true};
    // The blanks around the reason are there to be trimmed; the matching row expects the bare
    // text.
    s.CapabilityPermissions["erp.both"] = {.RobotID = "erp.both", .Allowed = false, .Reason = " 被停用 "};
    s.CapabilityPermissions["erp.blank_reason"] = {.RobotID = "erp.blank_reason", .Allowed = false};
    s.CapabilityPermissions["erp.allowed_entry"] = {.RobotID = "erp.allowed_entry", .Allowed = true};
    s.CapabilityPermissions["erp.allowed_entry_denied"] = {.RobotID = "erp.allowed_entry_denied",
                                                           .Allowed = true};
  });
  // The decision looks only at the item it is given, so a copy with another id, origins or
  // application robot is enough and nothing has to be installed. An empty app leaves the origin as
  // the only way to find the snapshot.
  auto erpItem = [&](std::string id, std::vector<std::string> origins = {std::string(kErpOrigin)},
                     std::string app = "") {
    softwareRobotShellCatalogItem item = query;
    item.RobotID = std::move(id);
    item.Origins = std::move(origins);
    item.AppRobotID = std::move(app);
    return item;
  };
  struct Row {
    std::string name;
    softwareRobotShellCatalogItem item;
    bool permitted;
    std::string reason;
  };
  const std::string no_right = "业务系统账号「alice」无此能力权限";
  // A refusal wins wherever it stands. A denying entry beats the allowed list, and the denied list
  // beats an allowing entry. An allowing entry alone is not enough either: erp.allowed_entry is
  // refused because it is missing from the allowed list, while erp.listed_only passes on the list
  // without an entry.
  const std::vector<Row> rows = {
      {"allowed entry and list", erpItem("erp.order_query"), true, ""},
      {"origin in another form", erpItem("erp.order_query", {"HTTPS://ERP.example.test/"}), true, ""},
      {"found through the application robot",
       erpItem("erp.order_query", {"https://erp2.example.test"}, "app.web.erp.example.test"), true, ""},
      {"no snapshot of the system", erpItem("erp.x", {"https://crm.example.test"}), false,
       "目标业务系统（https://crm.example.test）尚未完成个人业务账号权限认定，当前可用能力为空。请先在「🔑 "
       "业务账号与权限」中登录认定权限。"},
      {"no origins, no application robot", erpItem("erp.x", {}), false,
       "目标业务系统（）尚未完成个人业务账号权限认定，当前可用能力为空。请先在「🔑 "
       "业务账号与权限」中登录认定权限。"},
      {"denied entry beats the allowed list", erpItem("erp.both"), false, "被停用"},
      {"denied entry without reason", erpItem("erp.blank_reason"), false, no_right},
      {"allowed entry not on the list", erpItem("erp.allowed_entry"), false,
       "业务系统账号「alice」未包含该能力所在模块或按钮权限"},
      {"allowed entry on the denied list", erpItem("erp.allowed_entry_denied"), false, no_right},
      {"denied list", erpItem("erp.denied"), false, no_right},
      {"allowed list only", erpItem("erp.listed_only"), true, ""},
      {"in no list", erpItem("erp.unknown"), false, "业务系统账号「alice」未包含该能力所在模块或按钮权限"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(isCapabilityPermittedForCurrentUser(*rig.svc, r.item), std::make_pair(r.permitted, r.reason))
        << r.name;
  }

  // A hand-edited account file refuses the whole system with the tamper message.
  auto s = loadPermissionSnapshots(*rig.svc).at("https://erp.example.test");
  // The denied list is emptied but the old signature kept. Nothing about erp.order_query changes,
  // yet it is refused too, because a failed check voids the snapshot as a whole.
  s.DeniedRobotIDs.clear();
  ASSERT_TRUE(base::WriteFile(s.PermissionFilePath, encodePermissionSnapshot(s).value_or("")).has_value());
  EXPECT_EQ(
      isCapabilityPermittedForCurrentUser(*rig.svc, erpItem("erp.order_query")),
      std::make_pair(
          false, std::string("本地权限文件（业务账号 "
                             "alice）已被手工修改，防篡改校验失败，拒绝执行！请重新登录业务系统认定权限。")));
}

TEST(PermissionTightening, RightsRefusalsTighten) {
  permRig rig;
  const auto create = rig.item("erp.order_create");
  // There is nothing to tighten before a first snapshot, so even a clear refusal text returns
  // false.
  EXPECT_FALSE(revokeCapabilityIfPermissionDeniedError(*rig.svc, create, "HTTP 403")) << "no snapshot yet";
  fileErpSnapshot(rig, [](auto& s) {
    // The create robot is listed twice on purpose. Tightening has to remove each occurrence, as
    // one left over would stay on the allowed list.
    s.AllowedRobotIDs = {"erp.order_create", "erp.order_query", "erp.order_create"};
    s.AdminGrantedRobotIDs = {"erp.order_create"};
  });
  struct Row {
    std::string text;
    bool tightens;
  };
  // The markers are found anywhere in the text and in any letter case: "code=E403X" counts because
  // of the 403 inside it. Blank text and other errors, such as a timeout, must not cost the
  // account a right.
  for (const Row& r : std::vector<Row>{{"   ", false},
                                       {"", false},
                                       {"request timed out", false},
                                       {"code=E403X", true},
                                       {"Forbidden", true},
                                       {"UNAUTHORIZED user", true},
                                       {"没有权限访问", true},
                                       {"操作失败：权限不足", true},
                                       {"无权操作", true}}) {
    EXPECT_EQ(isPermissionDenialText(r.text), r.tightens) << r.text;
  }
  // A snapshot exists by now, so this false comes from the text alone.
  EXPECT_FALSE(revokeCapabilityIfPermissionDeniedError(*rig.svc, create, "request timed out"));
  EXPECT_TRUE(revokeCapabilityIfPermissionDeniedError(*rig.svc, create, "HTTP 403"));
  // Tightening a robot that is already denied succeeds again and replaces the reason, while the
  // denied list below still holds the id once.
  EXPECT_TRUE(revokeCapabilityIfPermissionDeniedError(*rig.svc, create, " 权限不足 "));
  const auto s = loadPermissionSnapshots(*rig.svc).at("https://erp.example.test");
  EXPECT_FALSE(s.Tampered);
  EXPECT_EQ(s.AllowedRobotIDs, (std::vector<std::string>{"erp.order_query"}));
  EXPECT_EQ(s.DeniedRobotIDs, (std::vector<std::string>{"erp.order_create"}));
  // Tightening leaves the admin's list as it was. The robot is refused all the same, because the
  // denied list decides.
  EXPECT_EQ(s.AdminGrantedRobotIDs, (std::vector<std::string>{"erp.order_create"}));
  const auto& e = s.CapabilityPermissions.at("erp.order_create");
  // The reason holds the second text with its blanks, so the message is quoted as the system
  // returned it, not trimmed.
  EXPECT_EQ(e.Reason, "运行时业务系统返回无权限（ 权限不足 ），已自动收紧剔除");
  EXPECT_EQ(e.RobotName, "新增订单");
  EXPECT_EQ(e.CapabilityType, "create");
  EXPECT_FALSE(e.Allowed);
  EXPECT_FALSE(isCapabilityPermittedForCurrentUser(*rig.svc, create).first);

  // A tampered snapshot is left alone.
  auto edited = s;
  // The signature no longer fits the emptied list. The call below names a robot that is still
  // allowed and a text that would tighten, so only the tampering can make it return false.
  edited.DeniedRobotIDs.clear();
  ASSERT_TRUE(
      base::WriteFile(s.PermissionFilePath, encodePermissionSnapshot(edited).value_or("")).has_value());
  EXPECT_FALSE(revokeCapabilityIfPermissionDeniedError(*rig.svc, rig.item("erp.order_query"), "403"));
}

TEST(PermissionAdmin, GrantsRevokesAndRefusals) {
  permRig rig;
  // Empty params stand for a request without any Parameters, which is not the same as an empty
  // object. The lambda builds both forms, so the tests also cover the missing member.
  auto admin = [&](std::string robot, std::string params, std::string origin = std::string(kErpOrigin)) {
    softwareRobotRunGrantRequest rq = rig.request(params.empty() ? "{}" : params, std::move(origin));
    if (params.empty()) rq.Parameters.reset();
    rq.RobotID = std::move(robot);
    return adminGrantOrRevokeCapability(*rig.svc, rq);
  };
  auto missing = admin("erp.order_create", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "business_permission_snapshot_not_found");
  // No snapshot exists yet, but the answer is about the id, so the id is checked before the
  // snapshot is looked up. The next line shows that a number is not taken as an id.
  EXPECT_EQ(admin("", "").error().text(), "robot_id_required");
  EXPECT_EQ(admin("", R"({"robot_id": 5})").error().text(), "robot_id_required");

  fileErpSnapshot(rig, [](auto& s) {
    // The blank id is expected to disappear from the list at the next change, as the result of the
    // grant shows.
    s.AllowedRobotIDs = {"erp.order_query", " "};
    s.DeniedRobotIDs = {"erp.order_create"};
  });
  // With no RobotID in the request the id comes from the parameters and is trimmed.
  auto granted = admin("", R"({"robot_id": " erp.order_create ", "grant_allowed": true})");
  ASSERT_TRUE(granted.has_value()) << granted.error().text();
  // The grant moves the id from the denied to the allowed list instead of having it in both, since
  // the denied list would win.
  EXPECT_EQ(granted->AllowedRobotIDs, (std::vector<std::string>{"erp.order_create", "erp.order_query"}));
  EXPECT_TRUE(granted->DeniedRobotIDs.empty());
  EXPECT_EQ(granted->AdminGrantedRobotIDs, (std::vector<std::string>{"erp.order_create"}));
  EXPECT_EQ(granted->CapabilityPermissions.at("erp.order_create").Reason,
            "管理员已对业务账号「alice」手工纠错赋权");
  EXPECT_TRUE(verifyPermissionSnapshotHMAC(*rig.svc, *granted));
  EXPECT_TRUE(isCapabilityPermittedForCurrentUser(*rig.svc, rig.item("erp.order_create")).first);
  // Without a grant_allowed parameter the call grants.
  auto again = admin("erp.order_create", "");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->AllowedRobotIDs, granted->AllowedRobotIDs) << "one occurrence";

  // "true" as text revokes.
  auto revoked = admin("erp.order_create", R"({"grant_allowed": "true"})");
  // Only a JSON true grants once the parameter is given. The text "true" takes the robot off the
  // allowed and admin lists and puts it on the denied one.
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(revoked->AllowedRobotIDs, (std::vector<std::string>{"erp.order_query"}));
  EXPECT_EQ(revoked->DeniedRobotIDs, (std::vector<std::string>{"erp.order_create"}));
  EXPECT_TRUE(revoked->AdminGrantedRobotIDs.empty());
  EXPECT_EQ(revoked->CapabilityPermissions.at("erp.order_create").Reason,
            "管理员已收回业务账号「alice」的该项权限");

  // Only installed robots of the snapshot's own system can be filed.
  EXPECT_EQ(admin("erp.not_installed", "").error().text(), "business_permission_capability_not_found");
  // This robot is installed, but for the CRM origin, so it cannot be filed in the ERP's snapshot.
  EXPECT_EQ(admin("crm.lead_query", "").error().text(), "business_permission_capability_not_found");

  // Found through the account file when the state file lost it.
  fs::remove(rig.stateFile());
  // Without an account the path of the account file cannot be built, so the intact file goes
  // unfound.
  EXPECT_EQ(admin("erp.order_query", "").error().text(), "business_permission_snapshot_not_found");
  // Naming the account leads to its file. The change also writes the state file again, which the
  // load below depends on.
  EXPECT_TRUE(admin("erp.order_query", R"({"business_account": "alice"})").has_value());

  auto s = loadPermissionSnapshots(*rig.svc).at("https://erp.example.test");
  s.AllowedRobotIDs.push_back("erp.order_update");
  ASSERT_TRUE(base::WriteFile(s.PermissionFilePath, encodePermissionSnapshot(s).value_or("")).has_value());
  EXPECT_EQ(admin("erp.order_query", "").error().text(), "permission_file_tampered");
}

TEST(PermissionProbe, ClassificationWithoutALiveLogin) {
  permRig rig;
  const std::string no_live = "未经实时登录认定，写操作能力暂不放行";

  // No lists, no browser: reads allowed, writes held back (nothing vouches for them).
  auto s = rig.probe(R"({"business_account": "alice"})");
  EXPECT_EQ(s.ProbeMode, "module_action_probe");
  EXPECT_EQ(s.BusinessAccount, "alice");
  EXPECT_EQ(s.TargetOrigin, "https://erp.example.test");
  EXPECT_EQ(s.AppRobotID, "app.web.erp.example.test");
  EXPECT_EQ(s.AllowedRobotIDs, (std::vector<std::string>{"erp.order_query", "erp.stock_query"}));
  EXPECT_EQ(s.DeniedRobotIDs,
            (std::vector<std::string>{"erp.audit_query", "erp.order_create", "erp.order_update"}));
  EXPECT_EQ(s.CapabilityPermissions.at("erp.order_create").Reason, "业务账号（alice）" + no_live);
  EXPECT_EQ(s.CapabilityPermissions.at("erp.audit_query").Reason, "业务账号（alice）" + no_live)
      << "a query with a side-effect step writes";
  // Only modules with an allowed robot appear, so 审计 is missing. The order is by UTF-8 byte: 库
  // starts with E5 and 订 with E8.
  EXPECT_EQ(s.VisibleModules, (std::vector<std::string>{"库存", "订单"}));
  EXPECT_EQ(s.VisibleActions, (std::vector<std::string>{"查询", "新建", "编辑"}));
  // The exact time can be expected because the rig's clock is fixed.
  EXPECT_EQ(s.ProbedAt, "2026-01-01T00:00:00Z");
  EXPECT_TRUE(verifyPermissionSnapshotHMAC(*rig.svc, s));
  EXPECT_TRUE(isCapabilityPermittedForCurrentUser(*rig.svc, rig.item("erp.order_query")).first);
  EXPECT_FALSE(isCapabilityPermittedForCurrentUser(*rig.svc, rig.item("erp.order_create")).first);

  struct Row {
    std::string name, params;
    std::vector<std::string> allowed;
    std::string robot, reason;
  };
  // Each row turns on one narrowing rule. Listed ids are trimmed, and numbers and blanks dropped,
  // so [" erp.order_create ", 3, ""] leaves one id; being listed lets a write pass without a live
  // login. A read-only account or flag still removes listed writes. With visible_actions, 新增 keeps
  // the create robot but not the update robot. Where no account is given, the reason uses a
  // general term such as 当前账号.
  const std::vector<Row> rows = {
      {"explicit allowed list",
       R"({"business_account": "alice", "allowed_robot_ids": [" erp.order_create ", 3, ""]})",
       {"erp.order_create"},
       "erp.order_query",
       "业务账号（alice）未认定「订单查询」权限（宁肯错杀、不可放过）"},
      {"explicit denied list",
       R"({"denied_robot_ids": ["erp.stock_query"]})",
       {"erp.order_query"},
       "erp.stock_query",
       "业务账号（当前账号）无「库存查询」操作权限"},
      {"visible modules",
       R"({"login_account": "bob", "visible_modules": ["库存"]})",
       {"erp.stock_query"},
       "erp.order_query",
       "业务账号（bob）未认定「订单」模块权限"},
      {"viewer account",
       R"({"business_account": "Ops-VIEWER", "allowed_robot_ids": ["erp.order_create", "erp.order_query"]})",
       {"erp.order_query"},
       "erp.order_create",
       "业务账号（Ops-VIEWER）在「订单」模块未认定新增/修改按钮权限，已严格收紧剔除"},
      {"read-only flag",
       R"({"readonly_account": true, "allowed_robot_ids": ["erp.order_create"]})",
       {},
       "erp.order_create",
       "业务账号（只读账号）在「订单」模块未认定新增/修改按钮权限，已严格收紧剔除"},
      {"visible actions",
       R"({"visible_actions": ["新增"], "allowed_robot_ids": ["erp.order_create", "erp.order_update"]})",
       {"erp.order_create"},
       "erp.order_update",
       "业务账号在「订单」页面未检测到对应的新增/编辑按钮，已严格收紧剔除"},
  };
  // The rows share one rig, but none asks for a cached result, so each probe classifies anew and
  // files left by earlier rows have no effect.
  for (const auto& r : rows) {
    auto got = rig.probe(r.params);
    EXPECT_EQ(got.AllowedRobotIDs, r.allowed) << r.name;
    // The brackets create an empty entry for a robot that was not classified, so this comparison
    // of the reason is what catches a missing one.
    EXPECT_EQ(got.CapabilityPermissions[r.robot].Reason, r.reason) << r.name;
    EXPECT_FALSE(got.CapabilityPermissions[r.robot].Allowed) << r.name;
    EXPECT_EQ(got.ProbeMode, "module_action_probe") << r.name;
  }
  // The account name contains 只读, which makes it read-only, so the visible actions shrink to the
  // query action.
  auto viewer = rig.probe(R"({"business_account": "只读员"})");
  EXPECT_EQ(viewer.VisibleActions, (std::vector<std::string>{"查询"}));
  auto unnamed = rig.probe("{}");
  EXPECT_EQ(unnamed.BusinessAccount, "默认业务账号");

  // A target given by its application robot alone takes the first item's origin.
  softwareRobotRunGrantRequest by_app;
  // The origin stays empty and the application robot has blanks around it, so this covers both the
  // trimming and the lookup without an origin.
  by_app.AppRobotID = " app.web.crm.example.test ";
  auto crm = probeBusinessSystemPermissions(*rig.svc, base::Context::Background(), by_app);
  ASSERT_TRUE(crm.has_value());
  EXPECT_EQ(crm->TargetOrigin, "https://crm.example.test");
  EXPECT_EQ(crm->AllowedRobotIDs, (std::vector<std::string>{"crm.lead_query"}));

  auto none = probeBusinessSystemPermissions(*rig.svc, base::Context::Background(),
                                             rig.request("{}", "https://none.test"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "business_permission_probe_target_not_found");
}

TEST(PermissionProbe, CachedAnswersAndTheAccountSwitch) {
  permRig rig;
  auto first = rig.probe(R"({"business_account": "alice", "login_password": "s3cret-pw"})");
  // The denied list would take erp.order_query away if the robots were classified again. Since the
  // result equals the first one, the stored file must have answered.
  auto cached = rig.probe(R"({"business_account": "alice", "use_cached_if_available": true,
                              "denied_robot_ids": ["erp.order_query"]})");
  EXPECT_EQ(cached.AllowedRobotIDs, first.AllowedRobotIDs) << "answered from the stored file";

  auto req = rig.request(R"({"business_account": "alice"})");
  auto sw = switchBusinessAccount(*rig.svc, base::Context::Background(), req);
  ASSERT_TRUE(sw.has_value());
  EXPECT_TRUE(sw->cached);
  EXPECT_FALSE(sw->snapshot.Tampered);
  EXPECT_EQ(sw->snapshots.at("https://erp.example.test").BusinessAccount, "alice");

  // Probe bob, then switch back to a hand-edited alice file.
  auto bob = rig.probe(R"({"business_account": "bob"})");
  // The state file holds one current account per system, so bob replaces alice there. Her own
  // account file stays, which is what makes switching back possible.
  EXPECT_EQ(loadPermissionSnapshots(*rig.svc).at("https://erp.example.test").BusinessAccount, "bob");
  // first still holds the path and signature from its save, so the added id makes alice's file
  // fail its check.
  auto edited = first;
  edited.AllowedRobotIDs.push_back("erp.order_create");
  ASSERT_TRUE(
      base::WriteFile(first.PermissionFilePath, encodePermissionSnapshot(edited).value_or("")).has_value());
  sw = switchBusinessAccount(*rig.svc, base::Context::Background(), req);
  ASSERT_TRUE(sw.has_value());
  // A tampered file is still switched to, not replaced by a new probe. That makes alice current,
  // and each decision for the ERP is then refused with the tamper message.
  EXPECT_TRUE(sw->cached);
  EXPECT_TRUE(sw->snapshot.Tampered);
  EXPECT_EQ(
      isCapabilityPermittedForCurrentUser(*rig.svc, rig.item("erp.order_query")).second,
      "本地权限文件（业务账号 alice）已被手工修改，防篡改校验失败，拒绝执行！请重新登录业务系统认定权限。");
  auto tampered = probeBusinessSystemPermissions(
      *rig.svc, base::Context::Background(),
      rig.request(R"({"business_account": "alice", "use_cached_if_available": true})"));
  // A probe that asks for the cached result fails on a tampered file instead of returning it or
  // classifying again.
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(tampered.error().text(), "permission_file_tampered");

  // An account without a file is probed.
  sw = switchBusinessAccount(*rig.svc, base::Context::Background(),
                             rig.request(R"({"business_account": "carol"})"));
  ASSERT_TRUE(sw.has_value());
  // There is no file for carol, so the switch runs a probe with the same request, and its result
  // becomes the current account.
  EXPECT_FALSE(sw->cached);
  EXPECT_EQ(sw->snapshot.BusinessAccount, "carol");

  // The password is in no permission file.
  for (const auto& entry : fs::directory_iterator(permissionsDirectory(*rig.svc))) {
    auto text = base::ReadFile(entry.path().string());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->find("s3cret-pw"), std::string::npos) << entry.path();
  }
}

// Tightenings and admin grants of one snapshot from 16 threads lose nothing.
TEST(PermissionConcurrency, SixteenThreadsOnOneSnapshot) {
  permRig rig;
  for (int i = 0; i < 16; ++i)
    rig.Install(permRobot("erp.r" + std::to_string(i) + "_query", "能力" + std::to_string(i), "并发"));
  // Even numbers start on the allowed list and odd ones on no list. The threads then revoke the
  // even ones and grant the odd ones, so each of the 16 changes one id and the final lists are the
  // exact reverse of the start.
  fileErpSnapshot(rig, [](auto& s) {
    for (int i = 0; i < 16; i += 2) s.AllowedRobotIDs.push_back("erp.r" + std::to_string(i) + "_query");
  });
  // The items are fetched before the threads start. From then on the vector is only read, so the
  // threads can share it without a lock.
  std::vector<softwareRobotShellCatalogItem> items;
  for (int i = 0; i < 16; ++i) items.push_back(rig.item("erp.r" + std::to_string(i) + "_query"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // i is captured by value because the loop goes on changing it. The rest is captured by
    // reference and stays valid, since all threads are joined before this scope ends.
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        EXPECT_TRUE(revokeCapabilityIfPermissionDeniedError(*rig.svc, items[i], "403 forbidden"));
      } else {
        softwareRobotRunGrantRequest rq;
        rq.TargetOrigin = std::string(kErpOrigin);
        rq.RobotID = items[i].RobotID;
        EXPECT_TRUE(adminGrantOrRevokeCapability(*rig.svc, rq).has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each change reads the snapshot, alters it and writes it back. Two that overlapped would both
  // start from the same state, and the later save would drop the earlier change, so one missing id
  // is enough to fail the comparisons below. An unmarked snapshot also shows that the signature
  // fits the final lists.
  const auto s = loadPermissionSnapshots(*rig.svc).at("https://erp.example.test");
  EXPECT_FALSE(s.Tampered);
  std::vector<std::string> odd, even;
  // The conditional yields one of the two vectors itself, not a copy, so push_back fills the
  // chosen one.
  for (int i = 0; i < 16; ++i) (i % 2 ? odd : even).push_back("erp.r" + std::to_string(i) + "_query");
  // Stored lists are sorted as text, not by number: "erp.r11_query" comes before "erp.r1_query",
  // because "1" (0x31) is less than "_" (0x5F). The expected lists need the same order.
  std::sort(odd.begin(), odd.end());
  std::sort(even.begin(), even.end());
  EXPECT_EQ(s.AllowedRobotIDs, odd);
  EXPECT_EQ(s.DeniedRobotIDs, even);
  // The starting snapshot had no entries, so the 8 revocations and 8 grants must leave one each.
  EXPECT_EQ(s.CapabilityPermissions.size(), 16u);
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
