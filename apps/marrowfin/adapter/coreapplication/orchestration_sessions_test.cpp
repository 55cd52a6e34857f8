// Orchestration and batch session files (their names, folders, modes, load errors and what
// reads back) and the workflow graph's rules: nodes, planned nodes, edge labels, systems.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_batch.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestration.h"
#include "base/file.h"
#include "base/json/reader.h"

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// Returns the permission bits alone, without the file type. A path that cannot be examined gives
// 0, which matches none of the modes expected here, so a missing file fails the check.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// True when path lies strictly below root (no ".." step leaves it).
bool inside(const fs::path& root, const fs::path& path) {
  // weakly_canonical also resolves paths whose last parts do not exist yet, which is needed
  // because the paths are checked before anything is saved. With root /r, the path /r/../x becomes
  // /x and is judged outside.
  const auto r = fs::weakly_canonical(root), p = fs::weakly_canonical(path);
  // The comparison runs over path components, not characters, so /a/bc does not count as lying
  // below /a/b. The path is inside when all of root's components were matched and something
  // follows them; root itself does not qualify.
  auto [end, _] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  return end == r.end() && p != r;
}

TEST(OrchestrationSessionFiles, NamesStayInsideTheirFolders) {
  testing::ServiceRig rig;
  const fs::path orch = fs::path(rig.cfg.RuntimeDir) / "data" / "software_robot_orchestrations";
  const fs::path batches = fs::path(rig.cfg.RuntimeDir) / "data" / "software_robot_batches";
  // The expected names show the rules. Outer spaces are trimmed, and a blank enterprise or user
  // becomes "unbound". Separators, inner blanks and Chinese characters become one underscore per
  // character, not per byte: 企业 gives two. Dots survive within a longer name, but a name that is
  // just "." or ".." is replaced entirely, since it would otherwise step out of the folder.
  struct Case {
    std::string enterprise, user, id, want;
  } cases[] = {
      {"ent", "u1", "  orch/1  ", "ent/u1/orch_1.json"},
      {"", " ", "x", "unbound/unbound/x.json"},
      {"企业", "用户甲", "编排", "__/___/__.json"},
      {"..", ".", "..", "__/_/__.json"},
      {"ent", "u1", "../../../etc/passwd", "ent/u1/.._.._.._etc_passwd.json"},
      {"ent", "u1", "a b\tc", "ent/u1/a_b_c.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Both kinds of session use the same naming rules under different roots, so one expected name
    // serves for both.
    const std::string o = orchestrationSessionPath(*rig.svc, c.enterprise, c.user, c.id);
    const std::string b = batchSessionPath(*rig.svc, c.enterprise, c.user, c.id);
    EXPECT_EQ(o, (orch / c.want).string());
    EXPECT_EQ(b, (batches / c.want).string());
    EXPECT_TRUE(inside(orch, o));
    EXPECT_TRUE(inside(batches, b));

    // The session holds the identifiers as they were given, not in their cleaned form. Cleaning
    // concerns the path, and the save and the load must each arrive at the same one from the raw
    // values.
    persistedOrchestrationSession s{
        .OrchestrationID = c.id, .EnterpriseCode = c.enterprise, .UserID = c.user};
    ASSERT_TRUE(saveOrchestrationSession(*rig.svc, s).has_value());
    // Session files can hold business data and call arguments, so the file is readable by its
    // owner alone and its folder can be entered by the owner alone.
    EXPECT_EQ(modeOf(o), 0600u);
    EXPECT_EQ(modeOf(fs::path(o).parent_path().string()), 0700u);
    auto back = loadOrchestrationSession(*rig.svc, c.enterprise, c.user, c.id);
    ASSERT_TRUE(back.has_value());
    // The id comes back exactly as given, for instance with the spaces and the slash of "  orch/1
    // ", although the file is called orch_1.json.
    EXPECT_EQ(back->OrchestrationID, c.id);

    persistedBatchSession bs{.BatchID = c.id, .EnterpriseCode = c.enterprise, .UserID = c.user};
    ASSERT_TRUE(saveBatchSession(*rig.svc, bs).has_value());
    EXPECT_EQ(modeOf(b), 0600u);
    ASSERT_TRUE(loadBatchSession(*rig.svc, c.enterprise, c.user, c.id).has_value());
  }
  // Nothing was written outside the two folders' trees.
  for (const auto& e : fs::recursive_directory_iterator(rig.cfg.RuntimeDir)) {
    // The walk looks at JSON files and leaves out the definition store, which keeps its own files
    // under the same runtime folder.
    if (!e.is_regular_file()) continue;
    if (e.path().extension() != ".json") continue;
    if (e.path().string().find("software_robot_definitions") != std::string::npos) continue;
    EXPECT_TRUE(inside(orch, e.path()) || inside(batches, e.path())) << e.path();
  }
}

TEST(OrchestrationSessionFiles, LoadErrorsAndAnEmptySession) {
  testing::ServiceRig rig;
  // A session that does not exist has its own error, distinct from the one for a file that is
  // present but unreadable as a session, so a caller can tell a wrong id from a damaged record.
  auto missing = loadOrchestrationSession(*rig.svc, "ent", "u1", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "software_robot_orchestration_session_not_found");
  auto missing_batch = loadBatchSession(*rig.svc, "ent", "u1", "nope");
  ASSERT_FALSE(missing_batch);
  EXPECT_EQ(missing_batch.error().text(), "software_robot_batch_session_not_found");

  // Three ways for a file to be damaged: it is not JSON, it is JSON but not an object, or it is an
  // object with a member of the wrong type. All three must give the same error.
  for (const char* text : {"not json", "[]", "{\"history\": 5}"}) {
    SCOPED_TRACE(text);
    const std::string o = orchestrationSessionPath(*rig.svc, "ent", "u1", "bad");
    const std::string b = batchSessionPath(*rig.svc, "ent", "u1", "bad");
    // No session has been saved in this rig yet, so the folders are created by hand before the
    // damaged files are placed in them.
    fs::create_directories(fs::path(o).parent_path());
    fs::create_directories(fs::path(b).parent_path());
    ASSERT_TRUE(base::WriteFile(o, text).has_value());
    // The third text is swapped for the batch file, because the list in a batch session is called
    // rows where an orchestration has history.
    ASSERT_TRUE(
        base::WriteFile(b, std::string(text) == "{\"history\": 5}" ? "{\"rows\": 5}" : text).has_value());
    auto corrupt = loadOrchestrationSession(*rig.svc, "ent", "u1", "bad");
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().text(), "software_robot_orchestration_session_corrupt");
    auto corrupt_batch = loadBatchSession(*rig.svc, "ent", "u1", "bad");
    ASSERT_FALSE(corrupt_batch);
    EXPECT_EQ(corrupt_batch.error().text(), "software_robot_batch_session_corrupt");
  }

  // No executed step and no pending write: null lists read back empty, pending fields absent.
  persistedOrchestrationSession s{
      .OrchestrationID = "empty", .EnterpriseCode = "ent", .UserID = "u1", .Status = "completed"};
  ASSERT_TRUE(saveOrchestrationSession(*rig.svc, s).has_value());
  auto text = base::ReadFile(orchestrationSessionPath(*rig.svc, "ent", "u1", "empty"));
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"history\":null,\"turns\":null"), std::string::npos) << *text;
  // The members of a pending write are left out entirely when there is none, unlike the two lists,
  // which are written as null.
  EXPECT_EQ(text->find("pending_"), std::string::npos) << *text;
  auto back = loadOrchestrationSession(*rig.svc, "ent", "u1", "empty");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->History.empty());
  EXPECT_TRUE(back->Turns.empty());
}

TEST(OrchestrationSessionFiles, AFailedSaveLeavesTheFileAsItWas) {
  testing::ServiceRig rig;
  persistedOrchestrationSession s{
      .OrchestrationID = "keep", .EnterpriseCode = "ent", .UserID = "u1", .Status = "completed"};
  ASSERT_TRUE(saveOrchestrationSession(*rig.svc, s).has_value());
  const std::string path = orchestrationSessionPath(*rig.svc, "ent", "u1", "keep");
  // The bytes are kept for an exact comparison, which also catches a file that was cut short or
  // partly rewritten.
  const auto before = base::ReadFile(path).value();
  // The temporary name is taken by a folder: the write fails before any replace.
  fs::create_directories(path + ".tmp");
  // The status is changed so that a save that did reach the file would alter its contents and be
  // noticed.
  s.Status = "failed";
  EXPECT_FALSE(saveOrchestrationSession(*rig.svc, s).has_value());
  EXPECT_EQ(base::ReadFile(path).value(), before);
}

// Builds a turn with just the fields the workflow graph is tested on; the others keep their
// defaults. The status defaults to succeeded, so a test names it only for a turn that is still
// waiting.
softwareRobotOrchestrationTurnView view(int64_t step, std::string robot, std::string app, std::string type,
                                        int64_t rows, std::string status = "succeeded") {
  softwareRobotOrchestrationTurnView v;
  v.Step = step;
  v.RobotID = std::move(robot);
  v.AppRobotName = std::move(app);
  v.CapabilityType = std::move(type);
  v.ExtractedRowCount = rows;
  v.ExecutionStatus = std::move(status);
  return v;
}

// Builds a capability that is an update with a side effect in every case. The test of planned
// nodes relies on this when it expects HasSideEffect on each node added from a capability.
CapabilityOrchestrationSpec spec(std::string robot, std::string name, std::string module, std::string app) {
  CapabilityOrchestrationSpec c;
  c.RobotID = std::move(robot);
  c.Name = std::move(name);
  c.ModuleName = std::move(module);
  c.AppRobotName = std::move(app);
  c.CapabilityType = "update";
  c.HasSideEffect = true;
  return c;
}

// A session must load again with whatever parameters the model gave a step (its
// next_parameters_json, read at the default depth): a session that no longer loads cannot be
// resumed, and the writes it ran are no longer known to have run.
TEST(OrchestrationSessionFiles, DeepestAcceptedParametersLoadAgain) {
  // The outer object takes one level and the arrays take the rest, so the value reaches the
  // default depth exactly. With a limit of 4 it would be {"x":[[[]]]}. Inside a session file the
  // same value sits below further levels, so a load that kept to the default limit would refuse
  // it.
  const size_t arrays = json::kDefaultMaxDepth - 1;  // inside {"x": ...}
  auto read = json::Read(R"({"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}");
  ASSERT_TRUE(read);
  const json::Object deep = read->AsObject();
  // Each case says where the deep value goes in and how to find it after loading. For the two
  // lists, find gives null unless exactly one entry came back, so a lost entry fails the check
  // instead of being read out of bounds. The lambdas refer to deep, which outlives them.
  struct Case {
    std::string name;
    std::function<void(persistedOrchestrationSession&)> place;
    std::function<const json::Object*(const persistedOrchestrationSession&)> find;
  } cases[] = {
      {"a turn's dispatched parameters",
       [&](persistedOrchestrationSession& s) {
         s.Turns.push_back(softwareRobotOrchestrationTurnView{.DispatchedParameters = deep});
       },
       [](const persistedOrchestrationSession& s) {
         return s.Turns.size() == 1 ? &s.Turns[0].DispatchedParameters : nullptr;
       }},
      {"a step's recorded parameters",
       [&](persistedOrchestrationSession& s) { s.History.push_back({.Parameters = deep}); },
       [](const persistedOrchestrationSession& s) {
         return s.History.size() == 1 ? &s.History[0].Parameters : nullptr;
       }},
      {"the parameters of a write waiting for confirmation",
       [&](persistedOrchestrationSession& s) { s.PendingParameters = deep; },
       [](const persistedOrchestrationSession& s) { return &s.PendingParameters; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps one case's file, saved under the same id, from being read by
    // the next.
    testing::ServiceRig rig;
    persistedOrchestrationSession s{
        .OrchestrationID = "deep", .EnterpriseCode = "ent", .UserID = "u1", .Status = "failed"};
    c.place(s);
    ASSERT_TRUE(saveOrchestrationSession(*rig.svc, s).has_value());
    auto back = loadOrchestrationSession(*rig.svc, "ent", "u1", "deep");
    ASSERT_TRUE(back.has_value()) << back.error().text();
    const json::Object* got = c.find(*back);
    // Null is tested first, then the whole value is compared, so parameters cut off at some depth
    // would not pass.
    EXPECT_TRUE(got && *got == deep);
  }
}

TEST(OrchestrationWorkflowDAG, NodesEdgesAndSystems) {
  // The catalogue stays empty throughout this test, so what the nodes show comes from the turns
  // and, for one robot, from the tool definitions.
  const std::map<std::string, softwareRobotShellCatalogItem> items;
  std::map<std::string, MCPToolDefinition> tools;

  // No turn views and not waiting: empty lists, one system or none.
  auto empty = buildOrchestrationWorkflowDAG("o1", "查询", "completed", {}, {spec("x", "查询", "m", "A")},
                                             items, tools);
  EXPECT_EQ(empty.WorkflowID, "dag-o1");
  EXPECT_EQ(empty.Title, "查询");
  EXPECT_TRUE(empty.Nodes.empty());
  EXPECT_TRUE(empty.Edges.empty());
  EXPECT_FALSE(empty.CrossSystem);
  auto empty_json = workflowDAGValue(empty);
  ASSERT_TRUE(empty_json.has_value());
  EXPECT_EQ(
      json::Write(*empty_json).value(),
      R"({"workflow_id":"dag-o1","title":"查询","task_goal":"查询","status":"completed","cross_system":false,"nodes":[],"edges":[]})")
      << "declared order; no robot_systems member without systems";

  // Rows, then a write, then a plain step: the three edge labels; a tool's namespace marks
  // a side effect the capability type does not.
  tools["r3"].Annotations.XRobotNamespace.HasSideEffect = true;
  // An edge takes its label from the step it leaves. Step 1 has 12 rows, so the first label names
  // them. Step 2 is an update, and step 3 is a query that the tool's namespace marks as writing,
  // so both are followed by the label for a confirmed write. Step 4 is there to give the third
  // edge a target.
  auto dag = buildOrchestrationWorkflowDAG(
      "o2", "g", "failed",
      {view(1, "r1", " 系统甲 ", "query", 12), view(2, "r2", "系统乙", "update", 0),
       view(3, "r3", "系统甲", "query", 0), view(4, "r4", "", "query", 0)},
      {}, items, tools);
  ASSERT_EQ(dag.Nodes.size(), 4u);
  EXPECT_EQ(dag.Nodes[0].NodeID, "node_1");
  EXPECT_FALSE(dag.Nodes[0].HasSideEffect);
  EXPECT_TRUE(dag.Nodes[1].HasSideEffect);
  EXPECT_TRUE(dag.Nodes[2].HasSideEffect);
  ASSERT_EQ(dag.Edges.size(), 3u);
  EXPECT_EQ(dag.Edges[0].FromNodeID, "node_1");
  EXPECT_EQ(dag.Edges[0].ToNodeID, "node_2");
  EXPECT_EQ(dag.Edges[0].Label, "传递 12 条记录上下文");
  EXPECT_EQ(dag.Edges[1].Label, "确认写入并核验后继续");
  EXPECT_EQ(dag.Edges[2].Label, "确认写入并核验后继续");
  // The names are trimmed before they are compared, so " 系统甲 " and "系统甲" count once, and the empty
  // name of step 4 is skipped. Two systems remain, in the order they first appear, and more than
  // one makes the workflow cross-system.
  EXPECT_TRUE(dag.CrossSystem);
  EXPECT_EQ(dag.RobotSystems, (std::vector<std::string>{"系统甲", "系统乙"}));
}

TEST(OrchestrationWorkflowDAG, PlannedNodesWhileAWriteWaits) {
  const std::map<std::string, softwareRobotShellCatalogItem> items;
  const std::map<std::string, MCPToolDefinition> tools;
  // The first two capabilities are already present as turns and must not be added again, even when
  // the goal names them. The other two belong to different systems, which the check on CrossSystem
  // uses.
  const std::vector<CapabilityOrchestrationSpec> caps = {
      spec("q", "查询客户", "客户", "CRM"), spec("u", "修改客户", "客户", "CRM"),
      spec("o", "同步订单", "订单", "ERP"), spec("k", "Export", "库存", "WMS")};
  auto waiting = view(1, "q", "CRM", "query", 3);
  auto pending = view(2, "u", "CRM", "update", 0, "waiting_confirmation");
  struct Case {
    std::string goal, status;
    std::vector<std::string> nodes;
  } cases[] = {
      // The name occurs in the goal; upper case in the goal still matches.
      {"查询客户后修改客户并同步订单与 EXPORT", "waiting_confirmation", {"q", "u", "o", "k"}},
      // The module name counts only with "更新" in the goal.
      {"处理订单和库存", "waiting_confirmation", {"q", "u"}},
      {"更新订单和库存", "waiting_confirmation", {"q", "u", "o", "k"}},
      // Only while a write waits for confirmation.
      {"同步订单", "completed", {"q", "u"}},
  };
  // In the first goal, 同步订单 is found as a name and EXPORT matches Export regardless of case, so
  // both are added after the two turns. The second goal contains just the module names 订单 and 库存,
  // which do not count on their own; with 更新 in the third goal they do.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.goal);
    auto dag = buildOrchestrationWorkflowDAG("o", c.goal, c.status, {waiting, pending}, caps, items, tools);
    std::vector<std::string> ids;
    for (const auto& n : dag.Nodes) ids.push_back(n.RobotID);
    EXPECT_EQ(ids, c.nodes);
    // Planned nodes begin at index 2, after the two real turns, and continue their numbering:
    // index 2 is step 3 with the id node_3.
    for (size_t i = 2; i < dag.Nodes.size(); ++i) {
      EXPECT_EQ(dag.Nodes[i].Step, static_cast<int64_t>(i) + 1);
      EXPECT_EQ(dag.Nodes[i].NodeID, "node_" + std::to_string(i + 1));
      EXPECT_EQ(dag.Nodes[i].Status, "pending");
      EXPECT_EQ(dag.Nodes[i].Reasoning, "待上游确认节点完成后继续调度执行");
      // A planned node has no turn to describe it, so the side effect comes from the capability,
      // and spec() sets it for all of them.
      EXPECT_TRUE(dag.Nodes[i].HasSideEffect);
    }
    // The graph is one chain, with planned nodes included: four nodes have three edges.
    EXPECT_EQ(dag.Edges.size(), dag.Nodes.size() - 1);
    // Both real turns belong to CRM, so the workflow spans several systems only when the planned
    // ERP and WMS nodes are added.
    EXPECT_EQ(dag.CrossSystem, c.nodes.size() > 2);
  }
}

TEST(OrchestrationSecrets, LoginPasswordsAreMaskedAtAnyDepth) {
  // The rule goes by the member's name at whatever level it stands: the password inside "patch" is
  // masked like the one at the top, while the account name and other members keep their values.
  const auto masked = maskedLoginSecrets(testing::ObjectOf(
      R"({"login_password":"pw","name":"a","patch":{"login_password":"deep"},"login_account":"alice"})"));
  EXPECT_EQ(*masked.FindString("login_password"), "******");
  EXPECT_EQ(*masked.FindObject("patch")->FindString("login_password"), "******");
  EXPECT_EQ(*masked.FindString("login_account"), "alice");
  EXPECT_EQ(*masked.FindString("name"), "a");
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
