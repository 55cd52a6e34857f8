// The robot MCP tool catalogue: which installed capabilities are offered, and each one's
// title, description lines, input schema and annotations.
#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_mcp.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission_internal.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/text.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;

namespace {

bool isWriteType(std::string_view t) { return t == "create" || t == "update" || t == "delete"; }

bool hasSideEffect(const softwareRobotShellCatalogItem& item) {
  if (isWriteType(item.CapabilityType) || isWriteType(item.Contract.contract_kind)) return true;
  return std::any_of(item.StepPipeline.begin(), item.StepPipeline.end(),
                     [](const softwareRobotStepView& s) { return s.SideEffect; });
}

std::string joinedWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

json::Object stringProperty(std::string description) {
  return json::Object{{"type", "string"}, {"description", std::move(description)}};
}

}  // namespace

bool isMCPCapabilityVerified(const software_robot::DefinitionSyncEnvelope& envelope,
                             const softwareRobotShellCatalogItem& item) {
  if (item.VerificationStatus == "verified") return true;
  const auto& meta = envelope.definition.metadata;
  if (const auto* s = meta.FindString("verification_status"); s && !base::IsBlank(*s)) return false;
  if (!item.UserCustomized) return false;
  const auto* recording = meta.FindString("recording_id");
  return !recording || base::IsBlank(*recording);
}

json::Object buildMCPToolInputSchema(const softwareRobotShellCatalogItem& item) {
  json::Object properties;
  std::vector<std::string> required;
  auto require = [&](const std::string& name) {
    if (std::find(required.begin(), required.end(), name) == required.end()) required.push_back(name);
  };
  if (isWriteType(item.CapabilityType)) {
    properties.Set(
        "request_id",
        stringProperty("可选幂等请求号（绑定当前企业、用户与请求参数快照，防止超时重试重复提交）"));
  }
  const auto& contract = item.Contract;
  auto skipped = [](const std::string& name) {
    return name.empty() || name == "login_account" || name == "login_password";
  };
  if (!contract.fields.empty()) {
    for (const auto& f : contract.fields) {
      const std::string name = base::TrimSpace(f.name);
      if (skipped(name)) continue;
      std::string d = base::TrimSpace(base::FirstNonBlank(f.description, f.label, name));
      if (f.role == "target_key") {
        d = "【唯一定位目标键】" + d + "（匹配主键列：" + joinedWith(contract.TargetMatchColumns(), "/") +
            "，要求精确唯一命中）";
      } else if (f.role == "unique_key") {
        d = "【唯一业务键】" + d + "（创建前全表查重）";
      } else if (f.role == "query_filter") {
        d = "【查询筛选条件】" + d;
      } else if (f.role == "mutation_field" && contract.contract_kind == "update") {
        d = f.allow_empty ? "【修改补丁字段·支持传空字符串 \"\" 清空】" + d + "（不传该字段则保持原值）"
                          : "【修改补丁字段】" + d + "（不传该字段则保持原值）";
      }
      json::Object prop{{"type", "string"}};
      if (!f.enum_options.empty()) {
        d += " [可选枚举值: " + joinedWith(f.enum_options, " / ") + "]";
        json::Array options(f.enum_options.begin(), f.enum_options.end());
        prop.Set("description", std::move(d));
        prop.Set("enum", std::move(options));
      } else {
        prop.Set("description", std::move(d));
      }
      properties.Set(name, std::move(prop));
      if (f.required && (contract.contract_kind == "create" || f.role == "target_key")) require(name);
    }
    if (contract.contract_kind == "update") {
      properties.Set("target", json::Object{{"type", "object"},
                                            {"description",
                                             "可选结构化定位对象（如 {\"ID\": \"20\"} 或 {\"tenant_name\": "
                                             "\"华南澄舟\"}），也可直接传顶层定位字段"}});
      properties.Set("patch", json::Object{{"type", "object"},
                                           {"description",
                                            "可选结构化变更补丁对象（仅包含需要修改或传 \"\" "
                                            "清空的字段，未出现的字段保持原值）"}});
    }
  } else {
    for (const auto& p : item.ParameterDefinitions) {
      const std::string name = base::TrimSpace(p.Name);
      if (skipped(name)) continue;
      json::Object prop{{"type", "string"},
                        {"description", base::TrimSpace(base::FirstNonBlank(p.Description, p.Label, name))}};
      if (!p.EnumOptions.empty()) prop.Set("enum", json::Array(p.EnumOptions.begin(), p.EnumOptions.end()));
      properties.Set(name, std::move(prop));
      if (p.Required) require(name);
    }
  }
  json::Object schema{
      {"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", true}};
  if (!required.empty()) schema.Set("required", json::Array(required.begin(), required.end()));
  return schema;
}

MCPToolDefinition buildMCPToolDefinition(const softwareRobotShellCatalogItem& item) {
  const std::string origin = item.Origins.empty() ? std::string() : item.Origins.front();
  const bool side_effect = hasSideEffect(item);
  const std::string app =
      base::TrimSpace(base::FirstNonBlank(item.AppRobotName, origin, std::string("应用机器人")));
  std::string module = base::TrimSpace(item.ModuleName);
  if (module.empty()) module = "通用模块";
  std::string capability = base::TrimSpace(item.Name);
  if (capability.empty()) capability = item.RobotID;
  const std::string title = "【" + app + " / " + module + "】" + capability;

  MCPNamespaceMetadata ns;
  ns.AppRobotID = item.AppRobotID;
  ns.AppRobotName = app;
  ns.TargetOrigin = origin;
  ns.StartURL = item.StartURL;
  ns.ModuleCode = item.ModuleCode;
  ns.ModuleName = module;
  ns.RobotID = item.RobotID;
  ns.RobotVersion = item.Version;
  ns.CapabilityName = capability;
  ns.CapabilityType = item.CapabilityType;
  ns.ContractKind = item.Contract.contract_kind;
  ns.VerificationStatus =
      base::TrimSpace(base::FirstNonBlank(item.VerificationStatus, std::string("verified")));
  ns.KeyColumns = item.Contract.key_columns;
  ns.HasSideEffect = side_effect;

  std::vector<std::string> lines = {
      "所属机器人：" + app + " (" + base::TrimSpace(base::FirstNonBlank(origin, item.Platform)) + ")",
      "业务模块：" + module, "能力名称：" + capability, "操作类型：" + item.CapabilityType};
  if (!item.Contract.key_columns.empty()) {
    lines.push_back("业务唯一主键列：" + joinedWith(item.Contract.key_columns, "/"));
  }
  lines.push_back(
      side_effect ? "副作用策略：写操作执行前需在工作区确认授权，执行后按稳定主键回读核验"
                  : "副作用策略：只读查询，返回 records/returned_count/total_count/has_more/completeness");
  if (!base::IsBlank(item.Description)) lines.push_back("说明：" + base::TrimSpace(item.Description));

  MCPToolDefinition t;
  t.Name = item.RobotID;
  t.Title = title;
  t.Description = joinedWith(lines, " ｜ ");
  t.InputSchema = buildMCPToolInputSchema(item);
  t.Annotations.Title = title;
  t.Annotations.ReadOnlyHint = !side_effect;
  t.Annotations.DestructiveHint = item.CapabilityType == "delete";
  t.Annotations.IdempotentHint = !side_effect || item.CapabilityType == "update";
  t.Annotations.OpenWorldHint = false;
  t.Annotations.XRobotNamespace = std::move(ns);
  return t;
}

namespace {

// What a listing derives from one store generation of one owner: each robot's newest
// envelope as its catalogue item, whether it counts as verified, and its tool without the
// permission fields.
struct catalogedTool {
  softwareRobotShellCatalogItem item;
  bool verified = false;
  MCPToolDefinition tool;
};
struct catalogedTools {
  uint64_t generation = 0;
  std::string enterprise, user;
  std::vector<catalogedTool> tools;
};

struct catalogedToolsMemo {
  std::mutex mu;
  std::shared_ptr<const catalogedTools> last;
};

catalogedToolsMemo& lastCatalogedTools() {
  static catalogedToolsMemo memo;
  return memo;
}

base::Result<std::shared_ptr<const catalogedTools>> catalogedToolsOf(
    const apps::marrowfin::domain::softwarerobotstore::Store& store, const Config& current) {
  auto& memo = lastCatalogedTools();
  // Read before the listing: the tools built from it are at least this generation.
  const uint64_t generation = store.Generation();
  {
    std::lock_guard lock(memo.mu);
    if (memo.last && memo.last->generation == generation && memo.last->enterprise == current.EnterpriseCode &&
        memo.last->user == current.UserID) {
      return memo.last;
    }
  }
  auto listed = store.List(current.EnterpriseCode, current.UserID);
  if (!listed) return base::Fail(listed.error());
  auto built = std::make_shared<catalogedTools>();
  built->generation = generation;
  built->enterprise = current.EnterpriseCode;
  built->user = current.UserID;
  std::set<std::string> seen;
  for (const auto& envelope : *listed) {
    // A tool name is a robot id and a call runs its newest version: older versions are
    // neither listed nor counted.
    if (!seen.insert(envelope.definition.robot_id).second) continue;
    catalogedTool t;
    t.item = catalogItemFromEnvelope(envelope);
    t.verified = isMCPCapabilityVerified(envelope, t.item);
    t.tool = buildMCPToolDefinition(t.item);
    built->tools.push_back(std::move(t));
  }
  std::lock_guard lock(memo.mu);
  memo.last = built;
  return std::shared_ptr<const catalogedTools>(std::move(built));
}

}  // namespace

base::Result<MCPToolList> listMCPTools(Service& svc, std::string_view app_robot_id, bool include_unverified) {
  auto* store = svc.definitions();
  if (!store) return base::Fail(kErrStoreUnavailable);
  ensureConfiguredCapabilityContracts(svc);
  const Config current = svc.currentConfig();
  auto cataloged = catalogedToolsOf(*store, current);
  if (!cataloged) return base::Fail(cataloged.error());
  MCPToolList out;
  capabilityPermissionCheck permitted_for_user(svc);
  for (const auto& t : (*cataloged)->tools) {
    const auto& item = t.item;
    if (!app_robot_id.empty() && item.AppRobotID != app_robot_id) continue;
    if (t.verified || include_unverified) {
      auto [permitted, reason] = permitted_for_user(item);
      if (permitted || include_unverified) {
        auto tool = t.tool;
        tool.Annotations.XRobotNamespace.PermissionGranted = permitted;
        tool.Annotations.XRobotNamespace.PermissionReason = std::move(reason);
        out.Tools.push_back(std::move(tool));
        continue;
      }
    }
    ++out.GatedCandidateCount;
  }
  std::stable_sort(out.Tools.begin(), out.Tools.end(),
                   [](const MCPToolDefinition& a, const MCPToolDefinition& b) {
                     const auto& na = a.Annotations.XRobotNamespace;
                     const auto& nb = b.Annotations.XRobotNamespace;
                     if (na.AppRobotName != nb.AppRobotName) return na.AppRobotName < nb.AppRobotName;
                     if (na.ModuleName != nb.ModuleName) return na.ModuleName < nb.ModuleName;
                     return a.Name < b.Name;
                   });
  return out;
}

}  // namespace apps::marrowfin::adapter::coreapplication
