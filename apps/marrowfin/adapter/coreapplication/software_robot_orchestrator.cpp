// The single web capability run, its table summary and the display text of dynamic
// values, and the window match and element picker the run/grant route shares.
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"

#include <charconv>
#include <chrono>
#include <cstdlib>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/domain/localcapability/lunari_software_robot.h"
#include "apps/marrowfin/domain/localcapability/web_runtime.h"
#include "base/json/writer.h"
#include "base/text.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;
namespace lc = apps::marrowfin::domain::localcapability;

// --- windows and the picker ---

bool protectedRecorderProcess(std::string_view process_path) {
  // Window lists come from the desktop, so both separators count; trailing separators and
  // a drive prefix do not hide the executable's name.
  const std::string trimmed = base::TrimSpace(process_path);
  std::string_view path = trimmed;
  const auto drive = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (path.size() >= 2 && path[1] == ':' && drive(path[0])) path.remove_prefix(2);
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const auto slash = path.find_last_of("/\\");
  std::string name = base::ToLowerASCII(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name == "tessicore" || name == "veskshellwin" || name == "tessiadapter" || name == "tessiuiabridge";
}

bool matchingSoftwareRobotWindow(const std::vector<lc::SoftwareRobotWindowCandidate>& candidates,
                                 uint64_t native_window, uint32_t process_id) {
  for (const auto& c : candidates) {
    if (c.native_window == native_window && c.process_id == process_id &&
        !protectedRecorderProcess(c.process_path)) {
      return true;
    }
  }
  return false;
}

base::Result<json::Object> pickSoftwareRobotWebElement(Service& svc, const base::Context& ctx,
                                                       std::string_view target_origin,
                                                       std::string_view start_url) {
  auto* runtime = svc.runtime();
  if (!runtime) return base::Fail(kErrWebPickerNotConfigured);
  auto scope = canonicalWebScope(target_origin, start_url);
  if (!scope) return base::Fail(kErrWebPickerScopeInvalid);
  return lc::PickWebElement(ctx, *runtime, scope->start_url, scope->origin, std::chrono::seconds(45));
}

// --- workflow stages ---

std::string workflowStageStatus(std::string_view result_status) {
  if (result_status == lc::kResultSuccess) return "succeeded";
  if (result_status == lc::kResultAwaitingInteraction) return "waiting_human";
  return "failed";
}

json::Array workflowStages(std::string_view check, std::string_view resolve, std::string_view execute,
                           std::string_view finalize) {
  auto stage = [](std::string_view id, std::string_view title, std::string_view status) {
    return json::Object{
        {"node_id", std::string(id)}, {"title", std::string(title)}, {"status", std::string(status)}};
  };
  return json::Array{
      stage("check_readiness", "检查运行条件", check), stage("resolve_definition", "加载机器人定义", resolve),
      stage("execute", "执行软件机器人", execute), stage("finalize", "生成运行结果", finalize)};
}

// --- the single web capability run ---

std::pair<veskcore::skill::Result, base::Status> executeSingleWebCapability(
    Service& svc, const base::Context& ctx, const software_robot::DefinitionSyncEnvelope& envelope,
    std::string_view origin, std::string_view start_url, bool allow_scoped_commit,
    const json::Object& params) {
  const Config current = svc.currentConfig();
  const auto& def = envelope.definition;
  // A robot runs only against the system it is bound to: a caller's origin override would
  // otherwise carry the business account's login to another site.
  if (def.application_binding.platform != "web") return {{}, base::Fail(kErrRunTargetOutOfScope)};
  auto scope = canonicalWebScope(origin, start_url);
  if (!scope) return {{}, base::Fail(kErrRunTargetOutOfScope)};
  bool bound_origin = false;
  for (const auto& o : def.application_binding.origins) bound_origin = bound_origin || o == scope->origin;
  if (!bound_origin) return {{}, base::Fail(kErrRunTargetOutOfScope)};

  softwareRobotRunGrant grant;
  grant.GrantID = newWebGrantID("run");
  if (grant.GrantID.empty()) return {{}, base::Fail(kErrRunGrantGenerationFailed)};
  grant.EnterpriseCode = current.EnterpriseCode;
  grant.UserID = current.UserID;
  grant.RobotID = def.robot_id;
  grant.Version = def.version;
  grant.Platform = def.application_binding.platform;
  grant.Origin = std::string(origin);
  grant.StartURL = std::string(start_url);
  grant.SideEffectPolicy =
      std::string(allow_scoped_commit ? kPolicyAllowScopedCommit : kPolicyStopBeforeCommit);
  if (allow_scoped_commit) grant.SideEffectGrantID = newWebGrantID("run-commit");
  grant.AllowScopedCommit = allow_scoped_commit;
  grant.ExpiresAt = svc.now().UTC().Add(kGrantLifetime);
  const std::string grant_id = grant.GrantID;
  const std::string enterprise = grant.EnterpriseCode, user = grant.UserID;
  svc.fileRunGrant(std::move(grant));

  json::Object run_params = params;
  const auto& ops = def.operations;
  run_params.Set("operation_id", ops && !ops->empty() ? ops->front().operation_id : std::string("execute"));
  run_params.Set("execution_grant_id", grant_id);
  json::Object arguments{{"definition_ref", lc::definitionRef(def.robot_id, def.version)},
                         {"parameters", std::move(run_params)}};
  const std::string workflow_instance = std::string(kRunWorkflowPrefix) + grant_id;
  if (auto st = svc.bindSoftwareRobotRunGrant(arguments, enterprise, user, workflow_instance); !st) {
    return {{}, st};
  }
  auto* runtime = svc.runtime();
  if (!runtime) {
    svc.dropRunGrant(grant_id);
    return {{}, base::Fail("software_robot_runtime_adapter_not_configured")};
  }
  veskcore::skill::Dispatch dispatch;
  dispatch.tool_name = "software_robot_execute";
  dispatch.user_id = user;
  dispatch.enterprise_code = enterprise;
  dispatch.task_id = workflow_instance;
  dispatch.dispatch_id = grant_id;
  dispatch.arguments = std::move(arguments);
  veskcore::skill::Result result = runtime->Execute(ctx, dispatch, envelope);
  // A bound grant can never be bound again; keeping it would only grow the map.
  svc.dropRunGrant(grant_id);
  if (result.status == lc::kResultSuccess && result.result &&
      result.result->FindBool("postcondition_verified") == std::optional<bool>(true)) {
    const std::string* receipt = result.result->FindString("receipt_ref");
    markDefinitionVerified(svc, receipt ? base::TrimSpace(*receipt) : std::string(), envelope);
  }
  return {std::move(result), base::Ok()};
}

// --- table summaries ---

namespace {

int64_t truncatedInt(const json::Value* v) {
  if (!v || !v->IsNumber()) return 0;
  if (auto i = v->AsNumber().AsInt64()) return *i;
  const double d = v->AsNumber().AsDouble();
  if (!(d == d)) return 0;
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

std::optional<std::vector<std::string>> stringList(const json::Value* v) {
  if (!v || !v->IsArray()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->AsArray()) {
    if (e.IsString()) out.push_back(e.AsString());
  }
  return out;
}

}  // namespace

std::string dynamicValueDisplayText(const json::Value& value) {
  if (value.IsString()) return value.AsString();
  if (value.IsBool()) return value.AsBool() ? "true" : "false";
  if (value.IsNumber()) {
    const double d = value.AsNumber().AsDouble();
    char buf[64];
    auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    if (sci.ec != std::errc()) return std::string(value.AsNumber().text());
    const std::string_view s(buf, sci.ptr - buf);
    const auto e = s.find('e');
    int exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view digits = s.substr(e + 1);
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    }
    if (d != 0 && (exponent < -4 || exponent >= 6)) return std::string(s);
    auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (fixed.ec != std::errc()) return std::string(value.AsNumber().text());
    return std::string(buf, fixed.ptr - buf);
  }
  auto text = json::Write(value);
  return text ? *text : std::string();
}

std::optional<std::vector<json::Object>> sampleRowsFromAny(const json::Value* value, int64_t limit) {
  if (limit <= 0) limit = 3;
  if (!value || !value->IsArray()) return std::nullopt;
  std::vector<json::Object> rows;
  int64_t looked = 0;
  for (const auto& e : value->AsArray()) {
    if (looked++ >= limit) break;
    if (!e.IsObject()) continue;
    json::Object row;
    for (const auto& m : e.AsObject()) row.Set(m.key, dynamicValueDisplayText(m.value));
    rows.push_back(std::move(row));
  }
  return rows;
}

TableSummary extractTableSummaryFromInnerResult(const json::Object* inner_result, int64_t sample_limit) {
  TableSummary out;
  const json::Object* data = inner_result ? inner_result->FindObject("extracted_data") : nullptr;
  if (!data) return out;
  const json::Array* tables = data->FindArray("tables");
  if (tables && !tables->empty() && tables->front().IsObject()) {
    const json::Object& table = tables->front().AsObject();
    out.columns = stringList(table.Find("columns"));
    out.row_count = truncatedInt(table.Find("row_count"));
    out.sample = sampleRowsFromAny(table.Find("records"), sample_limit);
    if (const json::Array* rows = table.FindArray("rows")) {
      if (out.row_count == 0) out.row_count = static_cast<int64_t>(rows->size());
      if (!out.sample || out.sample->empty()) {
        std::vector<json::Object> sample;
        const std::vector<std::string> columns = out.columns.value_or(std::vector<std::string>{});
        int64_t looked = 0;
        for (const auto& r : *rows) {
          if (looked++ >= sample_limit) break;
          auto cells = stringList(&r);
          if (!cells || cells->empty()) continue;
          json::Object row;
          for (size_t i = 0; i < cells->size(); ++i) {
            std::string key = i < columns.size() ? base::TrimSpace(columns[i]) : std::string();
            if (key.empty()) key = "col_" + std::to_string(i + 1);
            row.Set(std::move(key), base::TrimSpace((*cells)[i]));
          }
          sample.push_back(std::move(row));
        }
        out.sample = std::move(sample);
      }
    }
    return out;
  }
  out.row_count = truncatedInt(data->Find("row_count"));
  out.columns = stringList(data->Find("columns"));
  out.sample = sampleRowsFromAny(data->Find("records"), sample_limit);
  return out;
}

}  // namespace apps::marrowfin::adapter::coreapplication
