// The run/grant action "batch_reconcile" and its batch session files.
#include "apps/marrowfin/adapter/coreapplication/software_robot_batch.h"

#include <chrono>
#include <filesystem>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestration_lock.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_path_segment.h"
#include "apps/marrowfin/domain/localcapability/runtime_adapter.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "apps/marrowfin/domain/statefile/statefile.h"
#include "base/text.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;
namespace fs = std::filesystem;
namespace lc = apps::marrowfin::domain::localcapability;

namespace {

constexpr std::string_view kBatchesDir = "software_robot_batches";

void answer(base::http::Response& rs, int status, int code, std::string msg) {
  writeJSON(rs, status, json::Object{{"code", code}, {"msg", std::move(msg)}});
}

bool isLoginKey(std::string_view key) { return key == "login_account" || key == "login_password"; }

json::Object withoutLogins(const json::Object& o) {
  json::Object out;
  for (const auto& m : o) {
    if (!isLoginKey(m.key)) out.Set(m.key, m.value);
  }
  return out;
}

void overlaid(json::Object& target, const json::Object& entries) {
  for (const auto& m : entries) target.Set(m.key, m.value);
}

// Equal as recorded inputs: the same entries whatever their order.
bool sameInput(const json::Object& a, const json::Object& b) {
  if (a.size() != b.size()) return false;
  for (const auto& m : a) {
    const auto* v = b.Find(m.key);
    if (!v || !(*v == m.value)) return false;
  }
  return true;
}

}  // namespace

std::string batchSessionPath(const Service& svc, std::string_view enterprise_code, std::string_view user_id,
                             std::string_view batch_id) {
  const Config current = svc.currentConfig();
  return (fs::path(current.RuntimeDir) / "data" / kBatchesDir / sanitizePathSegment(enterprise_code) /
          sanitizePathSegment(user_id) / (sanitizePathSegment(batch_id) + ".json"))
      .string();
}

base::Status saveBatchSession(const Service& svc, const persistedBatchSession& s) {
  auto bytes = encodeBatchSession(s);
  if (!bytes) return base::Fail(bytes.error());
  auto written = apps::marrowfin::domain::statefile::Write(
      batchSessionPath(svc, s.EnterpriseCode, s.UserID, s.BatchID), *bytes);
  if (!written) return base::Fail(written.error().error);
  return {};
}

base::Result<persistedBatchSession> loadBatchSession(const Service& svc, std::string_view enterprise_code,
                                                     std::string_view user_id, std::string_view batch_id) {
  auto bytes =
      apps::marrowfin::domain::statefile::Read(batchSessionPath(svc, enterprise_code, user_id, batch_id));
  if (!bytes || !bytes->has_value()) return base::Fail(kErrBatchSessionNotFound);
  auto session = decodeBatchSession(**bytes);
  if (!session) return base::Fail(kErrBatchSessionCorrupt);
  return session;
}

void handleSoftwareRobotBatchReconcile(Service& svc, const base::Context& ctx,
                                       const softwareRobotRunGrantRequest& req, base::http::Response& rs) {
  if (!req.ControlAuthorized) return answer(rs, 400, 4001, std::string(kErrRunAuthorizationInvalid));
  auto* store = svc.definitions();
  if (!store || !svc.runtime()) return answer(rs, 503, 5031, std::string(kErrStoreUnavailable));
  const Config cfg = svc.currentConfig();

  std::string robot_id = req.RobotID, origin = req.TargetOrigin, start_url = req.StartURL;
  int64_t version = req.RobotVersion;
  std::string batch_id = base::TrimSpace(req.BatchID);
  std::optional<persistedBatchSession> loaded;
  sessionFileLockTable::Held held;
  if (!batch_id.empty()) {
    auto lock =
        sessionFileLocks().Acquire(ctx, batchSessionPath(svc, cfg.EnterpriseCode, cfg.UserID, batch_id));
    if (!lock) return answer(rs, 409, 4095, lock.error().text());
    held = std::move(*lock);
    auto batch = loadBatchSession(svc, cfg.EnterpriseCode, cfg.UserID, batch_id);
    if (!batch) return answer(rs, 404, 4046, batch.error().text());
    loaded = std::move(*batch);
    if (base::IsBlank(robot_id)) robot_id = loaded->RobotID;
    if (version < 1) version = loaded->RobotVersion;
    if (base::IsBlank(origin)) origin = loaded->TargetOrigin;
    if (base::IsBlank(start_url)) start_url = loaded->StartURL;
  } else {
    batch_id = newWebGrantID("batch");
    if (batch_id.empty()) return answer(rs, 500, 5001, std::string(kErrRunGrantGenerationFailed));
  }
  robot_id = base::TrimSpace(robot_id);
  if (robot_id.empty() || version < 1) return answer(rs, 400, 4001, std::string(kErrRunAuthorizationInvalid));
  auto envelope = store->Get(cfg.EnterpriseCode, cfg.UserID, robot_id, version);
  if (!envelope) return answer(rs, 404, 4041, std::string(kErrDefinitionNotReady));
  auto scope = canonicalWebScope(origin, start_url);
  bool bound = false;
  if (scope) {
    for (const auto& o : envelope->definition.application_binding.origins)
      bound = bound || o == scope->origin;
  }
  if (!bound) return answer(rs, 400, 4002, std::string(kErrRunTargetOutOfScope));

  const json::Object params = req.Parameters.value_or(json::Object{});
  std::vector<json::Object> rows = req.BatchRows;
  if (rows.empty()) {
    if (const auto* list = params.FindArray("batch_rows")) {
      for (const auto& v : *list) {
        if (v.IsObject()) rows.push_back(v.AsObject());
      }
    }
  }
  if (rows.empty() && loaded) {
    for (const auto& r : loaded->Rows) rows.push_back(r.InputParameters);
  }
  if (rows.empty()) return answer(rs, 400, 4006, std::string(kErrBatchRowsEmpty));
  if (rows.size() > kMaxBatchRows) rows.resize(kMaxBatchRows);

  const auto item = catalogItemFromEnvelope(*envelope);
  json::Array columns;
  for (const auto& n : item.ParameterNames) {
    if (!isLoginKey(n)) columns.push_back(json::Value(n));
  }

  json::Object shared{{"keep_browser_open", true}, {"reuse_browser_session", true}};
  for (const auto& m : params) {
    if (m.key != "batch_rows") shared.Set(m.key, m.value);
  }
  const int64_t retry = req.RetryRowIndex;
  std::vector<softwareRobotBatchRowResult> results;
  int64_t succeeded = 0, failed = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const int64_t n = static_cast<int64_t>(i) + 1;
    const json::Object& row = rows[i];
    const bool overlay = (retry == 0 || retry == n) && !req.RowInputOverlay.empty();
    json::Object recorded = withoutLogins(row);
    json::Object recorded_overlaid = recorded;
    if (overlay) overlaid(recorded_overlaid, withoutLogins(req.RowInputOverlay));

    if (loaded && i < loaded->Rows.size()) {
      const auto& before = loaded->Rows[i];
      // A succeeded row stands for the inputs it ran with: new inputs under an old batch id
      // run, so no row is reported done that never ran with them.
      const bool same =
          sameInput(before.InputParameters, recorded) || sameInput(before.InputParameters, recorded_overlaid);
      const bool carried = (retry > 0 && retry != n) || (before.Status == "succeeded" && same);
      if (carried) {
        auto kept = before;
        kept.RowIndex = n;
        kept.AdoptedFromRecord = true;
        (kept.Status == "succeeded" ? succeeded : failed) += 1;
        results.push_back(std::move(kept));
        continue;
      }
    }

    json::Object run = shared;
    overlaid(run, row);
    if (overlay) overlaid(run, req.RowInputOverlay);
    const auto started = std::chrono::steady_clock::now();
    auto [result, st] = executeSingleWebCapability(svc, ctx, *envelope, scope->origin, scope->start_url,
                                                   req.AllowScopedCommit, run);
    softwareRobotBatchRowResult r;
    r.DurationMS =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    r.RowIndex = n;
    r.InputParameters = std::move(recorded_overlaid);
    if (result.result) {
      if (const auto* inner = result.result->FindObject("result")) {
        r.ReusedBrowserSession = inner->FindBool("reused_browser_session") == std::optional<bool>(true);
        r.ExtractedRowCount = extractTableSummaryFromInnerResult(inner, 1).row_count;
      }
    }
    if (st && result.status == lc::kResultSuccess) {
      r.Status = "succeeded";
      if (result.result) {
        if (const auto* id = result.result->FindString("execution_id")) r.ExecutionID = *id;
      }
      r.Message = r.ExtractedRowCount > 0
                      ? "执行成功，提取 " + std::to_string(r.ExtractedRowCount) + " 条记录"
                      : std::string("执行成功");
      ++succeeded;
    } else {
      r.Status = "failed";
      r.Message =
          !st ? st.error().text()
              : base::FirstNonBlank(result.error_message, result.error_code, std::string_view("执行未通过"));
      ++failed;
    }
    results.push_back(std::move(r));
  }

  persistedBatchSession saved{.BatchID = batch_id,
                              .EnterpriseCode = cfg.EnterpriseCode,
                              .UserID = cfg.UserID,
                              .RobotID = item.RobotID,
                              .RobotVersion = item.Version,
                              .TargetOrigin = scope->origin,
                              .StartURL = scope->start_url,
                              .Rows = results,
                              .UpdatedAt = svc.now().UTC().FormatRFC3339Nano().value_or("")};
  (void)saveBatchSession(svc, saved);

  json::Array row_values;
  for (const auto& r : results) row_values.push_back(batchRowValue(r).value_or(json::Value()));
  const int64_t total = static_cast<int64_t>(results.size());
  json::Object report;
  report.Set("batch_id", batch_id);
  report.Set("robot_id", item.RobotID);
  report.Set("robot_name", item.Name);
  report.Set("module_name", item.ModuleName);
  report.Set("total_count", total);
  report.Set("succeeded_count", succeeded);
  report.Set("failed_count", failed);
  report.Set("parameter_columns", columns.empty() ? json::Value() : json::Value(std::move(columns)));
  report.Set("rows", std::move(row_values));
  report.Set("summary", "批量作业对账完成：共执行 " + std::to_string(total) + " 行，成功 " +
                            std::to_string(succeeded) + " 行，失败/拦截 " + std::to_string(failed) + " 行。");
  writeJSON(
      rs, 200,
      json::Object{{"code", 0}, {"msg", "ok"}, {"data", json::Object{{"batch_report", std::move(report)}}}});
}

}  // namespace apps::marrowfin::adapter::coreapplication
