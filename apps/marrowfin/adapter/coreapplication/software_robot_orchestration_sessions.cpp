// Orchestration session files and the workflow graph drawn from a run's turn views.
#include <filesystem>
#include <set>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestration.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestration_lock.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_path_segment.h"
#include "apps/marrowfin/domain/statefile/statefile.h"
#include "base/text.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOrchestrationsDir = "software_robot_orchestrations";
constexpr std::string_view kPlannedReasoning = "待上游确认节点完成后继续调度执行";

bool isWriteType(std::string_view t) { return t == "create" || t == "update" || t == "delete"; }

}  // namespace

json::Object maskedLoginSecrets(json::Object o) {
  for (auto& m : o) {
    if (m.key == "login_password" && !m.value.IsNull()) {
      m.value = json::Value(std::string(kMaskedSecret));
    } else if (m.value.IsObject()) {
      m.value = json::Value(maskedLoginSecrets(m.value.AsObject()));
    }
  }
  return o;
}

std::string orchestrationSessionPath(const Service& svc, std::string_view enterprise_code,
                                     std::string_view user_id, std::string_view orchestration_id) {
  const Config current = svc.currentConfig();
  return (fs::path(current.RuntimeDir) / "data" / kOrchestrationsDir / sanitizePathSegment(enterprise_code) /
          sanitizePathSegment(user_id) / (sanitizePathSegment(orchestration_id) + ".json"))
      .string();
}

base::Status saveOrchestrationSession(const Service& svc, const persistedOrchestrationSession& s) {
  auto bytes = encodeOrchestrationSession(s);
  if (!bytes) return base::Fail(bytes.error());
  auto written = apps::marrowfin::domain::statefile::Write(
      orchestrationSessionPath(svc, s.EnterpriseCode, s.UserID, s.OrchestrationID), *bytes);
  if (!written) return base::Fail(written.error().error);
  return {};
}

base::Result<persistedOrchestrationSession> loadOrchestrationSession(const Service& svc,
                                                                     std::string_view enterprise_code,
                                                                     std::string_view user_id,
                                                                     std::string_view orchestration_id) {
  auto bytes = apps::marrowfin::domain::statefile::Read(
      orchestrationSessionPath(svc, enterprise_code, user_id, orchestration_id));
  if (!bytes || !bytes->has_value()) return base::Fail(kErrOrchestrationSessionNotFound);
  auto session = decodeOrchestrationSession(**bytes);
  if (!session) return base::Fail(kErrOrchestrationSessionCorrupt);
  return session;
}

softwareRobotWorkflowDAG buildOrchestrationWorkflowDAG(
    std::string_view orchestration_id, std::string_view task_goal, std::string_view status,
    const std::vector<softwareRobotOrchestrationTurnView>& turns,
    const std::vector<CapabilityOrchestrationSpec>& capabilities,
    const std::map<std::string, softwareRobotShellCatalogItem>&,
    const std::map<std::string, MCPToolDefinition>& tools) {
  softwareRobotWorkflowDAG dag;
  dag.WorkflowID = "dag-" + std::string(orchestration_id);
  dag.Title = std::string(task_goal);
  dag.TaskGoal = std::string(task_goal);
  dag.Status = std::string(status);
  std::set<std::string> shown;
  auto addSystem = [&](std::string_view name) {
    const std::string trimmed = base::TrimSpace(name);
    if (trimmed.empty()) return;
    for (const auto& s : dag.RobotSystems) {
      if (s == trimmed) return;
    }
    dag.RobotSystems.push_back(trimmed);
  };
  for (const auto& v : turns) {
    shown.insert(v.RobotID);
    addSystem(v.AppRobotName);
    bool side_effect = isWriteType(v.CapabilityType);
    if (auto it = tools.find(v.RobotID); it != tools.end()) {
      side_effect = side_effect || it->second.Annotations.XRobotNamespace.HasSideEffect;
    }
    softwareRobotWorkflowDAGNode n;
    n.NodeID = "node_" + std::to_string(v.Step);
    n.Step = v.Step;
    n.RobotID = v.RobotID;
    n.QualifiedTitle = v.QualifiedTitle;
    n.RobotName = v.RobotName;
    n.AppRobotID = v.AppRobotID;
    n.AppRobotName = v.AppRobotName;
    n.TargetOrigin = v.TargetOrigin;
    n.ModuleName = v.ModuleName;
    n.CapabilityType = v.CapabilityType;
    n.HasSideEffect = side_effect;
    n.Status = v.ExecutionStatus;
    n.Parameters = v.DispatchedParameters;
    n.Reasoning = v.Reasoning;
    n.VerificationSummary = v.VerificationSummary;
    n.ExtractedRowCount = v.ExtractedRowCount;
    n.PostconditionVerified = v.PostconditionVerified;
    n.PendingConfirmation = v.PendingConfirmation;
    n.DurationMS = v.DurationMS;
    dag.Nodes.push_back(std::move(n));
  }
  if (status == "waiting_confirmation") {
    const std::string goal = base::ToLowerASCII(task_goal);
    const bool updates = goal.find("更新") != std::string::npos;
    for (const auto& c : capabilities) {
      if (shown.contains(c.RobotID)) continue;
      const std::string name = base::ToLowerASCII(base::TrimSpace(c.Name));
      const std::string module = base::ToLowerASCII(base::TrimSpace(c.ModuleName));
      const bool planned = (!name.empty() && goal.find(name) != std::string::npos) ||
                           (!module.empty() && goal.find(module) != std::string::npos && updates);
      if (!planned) continue;
      softwareRobotWorkflowDAGNode n;
      n.Step = static_cast<int64_t>(dag.Nodes.size()) + 1;
      n.NodeID = "node_" + std::to_string(n.Step);
      n.RobotID = c.RobotID;
      n.QualifiedTitle = c.QualifiedTitle;
      n.RobotName = c.Name;
      n.AppRobotID = c.AppRobotID;
      n.AppRobotName = c.AppRobotName;
      n.TargetOrigin = c.TargetOrigin;
      n.ModuleName = c.ModuleName;
      n.CapabilityType = c.CapabilityType;
      n.HasSideEffect = c.HasSideEffect;
      n.Status = "pending";
      n.Reasoning = std::string(kPlannedReasoning);
      addSystem(c.AppRobotName);
      shown.insert(c.RobotID);
      dag.Nodes.push_back(std::move(n));
    }
  }
  for (size_t i = 1; i < dag.Nodes.size(); ++i) {
    const auto& from = dag.Nodes[i - 1];
    softwareRobotWorkflowDAGEdge e;
    e.FromNodeID = from.NodeID;
    e.ToNodeID = dag.Nodes[i].NodeID;
    if (from.ExtractedRowCount > 0) {
      e.Label = "传递 " + std::to_string(from.ExtractedRowCount) + " 条记录上下文";
    } else if (from.HasSideEffect) {
      e.Label = "确认写入并核验后继续";
    } else {
      e.Label = "顺序流转";
    }
    dag.Edges.push_back(std::move(e));
  }
  dag.CrossSystem = dag.RobotSystems.size() >= 2;
  return dag;
}

}  // namespace apps::marrowfin::adapter::coreapplication

namespace apps::marrowfin::adapter::coreapplication {

base::Result<sessionFileLockTable::Held> sessionFileLockTable::Acquire(const base::Context& ctx,
                                                                       const std::string& key) {
  // Registered before the table's lock is taken: a context already ended runs this at once.
  auto woken = ctx.OnDone([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  while (held_.contains(key)) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    cv_.wait(lk);
  }
  held_.insert(key);
  return Held(nullptr, [this, key](void*) {
    std::lock_guard<std::mutex> g(mu_);
    held_.erase(key);
    cv_.notify_all();
  });
}

sessionFileLockTable& sessionFileLocks() {
  static sessionFileLockTable table;
  return table;
}

}  // namespace apps::marrowfin::adapter::coreapplication
