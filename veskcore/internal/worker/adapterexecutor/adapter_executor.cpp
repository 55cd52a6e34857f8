#include "veskcore/internal/worker/adapterexecutor/adapter_executor.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/crypto.h"
#include "base/file.h"
#include "base/http/client.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "base/url.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/dispatch/executor.h"
#include "veskcore/internal/adapter/runtime_sync.h"
#include "veskcore/internal/adapter/workflowhost/workflow_snapshot_sync.h"
#include "workflow/snapshot_contract.h"

namespace veskcore::worker {

namespace json = base::json;

namespace {

constexpr std::string_view kIoTRuntimeSync = "veskcore.iot_runtime_sync";

std::mutex controlFailureMu;

std::string stringInput(const Command& cmd, std::string_view key) {
  const std::string* s = cmd.Input.FindString(key);
  return s ? base::TrimSpace(*s) : std::string();
}

ExecutionOutcome failed(std::string_view code, std::string message,
                        std::optional<json::Object> output = std::nullopt) {
  return ExecutionOutcome{"failed", std::move(output), std::string(code), std::move(message)};
}

ExecutionOutcome succeeded(json::Object output) {
  return ExecutionOutcome{"success", std::move(output), {}, {}};
}

template <class T>
json::Value recordValue(const T& record) {
  auto v = json::ToValue(record);
  return v ? std::move(*v) : json::Value();
}

}  // namespace

const std::shared_ptr<ConcurrentStringSet>& processedAuthorizationChanges() {
  static const auto* set = new std::shared_ptr<ConcurrentStringSet>(std::make_shared<ConcurrentStringSet>());
  return *set;
}

tool::ToolDispatch dispatchFromCommand(const Command& cmd) {
  if (cmd.Dispatch) {
    tool::ToolDispatch d = *cmd.Dispatch;
    if (!d.arguments) d.arguments = json::Object{};
    return d;
  }
  const std::string skill = base::TrimSpace(cmd.SkillName);
  tool::ToolDispatch d;
  d.protocol_version = std::string(tool::kDispatchProtocol);
  d.domain_code = "desktop.local";
  d.enterprise_code = base::TrimSpace(cmd.EnterpriseCode);
  d.task_id = cmd.TaskID;
  d.task_code = skill.empty() ? "desktop.local.command" : skill;
  d.tool_name = skill;
  d.executor_type =
      (skill == "desktop.echo" || skill == "desktop.system.health") ? "local_desktop" : "local_skill";
  d.executor_ref = cmd.DispatchID;
  if (!cmd.Input.empty()) d.arguments = cmd.Input;
  return d;
}

AdapterExecutor::AdapterExecutor(std::shared_ptr<adapter::Server> server, adapter::Config cfg,
                                 std::shared_ptr<ConcurrentStringSet> processed,
                                 std::shared_ptr<const base::http::Client> client)
    : server_(std::move(server)),
      cfg_(std::move(cfg)),
      processed_(processed ? std::move(processed) : std::make_shared<ConcurrentStringSet>()),
      client_(client ? std::move(client)
                     : std::make_shared<const base::http::Client>(
                           base::http::ClientOptions{.timeout = std::chrono::seconds(5)})) {}

std::string AdapterExecutor::runtimeDir() const { return base::TrimSpace(cfg_.RuntimeDir); }

base::Result<ExecutionOutcome> AdapterExecutor::ExecuteResult(const base::Context& ctx, const Command& cmd) {
  if (!server_) return base::Fail(kErrAdapterServerRequired);
  if (isSkillSyncCommand(cmd)) return skillSync(ctx, cmd);
  if (isWorkflowSnapshotSyncCommand(cmd)) return workflowSnapshotInstall(ctx, cmd);
  if (isAuthorizationProjectionRefreshCommand(cmd)) return authorizationRefresh(ctx, cmd);
  if (isAccountSessionReplacedCommand(cmd)) return accountSessionReplaced(ctx, cmd);
  if (base::TrimSpace(cmd.SkillName) == kIoTRuntimeSync) return iotRuntimeSync(ctx, cmd);
  return toolDispatch(ctx, cmd);
}

base::Result<std::optional<json::Object>> AdapterExecutor::Execute(const base::Context& ctx,
                                                                   const Command& cmd) {
  auto out = ExecuteResult(ctx, cmd);
  if (!out) return std::unexpected(out.error());
  if (out->Status.empty() || out->Status == "success") return std::move(out->Output);
  json::Object o;
  o.Set("status", out->Status);
  o.Set("error_code", out->ErrorCode);
  o.Set("error_message", out->ErrorMessage);
  o.Set("result", out->Output ? json::Value(std::move(*out->Output)) : json::Value());
  return std::optional<json::Object>(std::move(o));
}

base::Status AdapterExecutor::notifyShellEvent(const base::Context& ctx, const Command& cmd,
                                               json::Object event) const {
  std::string base_url = base::TrimTrailingSlashes(base::TrimSpace(cfg_.ShellRuntimeURL));
  if (base_url.empty()) return base::Fail(kErrShellRuntimeURLRequired);
  event.Set("source", "veskcore");
  event.Set("local_run_id", cmd.LocalRunID);
  event.Set("task_id", cmd.TaskID);
  event.Set("dispatch_id", cmd.DispatchID);
  const std::string* type = event.FindString("type");
  std::string t = type ? base::TrimSpace(*type) : std::string();
  if (t.empty()) t = "skill_store_refresh_required";
  const std::string* code = event.FindString("skill_code");
  json::Object body;
  body.Set("type", t);
  body.Set("skill_code", code ? base::TrimSpace(*code) : std::string());
  body.Set("payload", json::Value(std::move(event)));
  auto text = json::Write(json::Value(std::move(body)));
  if (!text) return std::unexpected(text.error());
  base::http::ClientRequest rq;
  rq.method = "POST";
  rq.url = base_url + std::string(kShellEventsPath);
  rq.headers.Add("Content-Type", "application/json");
  rq.body = std::move(*text);
  rq.follow_redirects = false;
  rq.body_sink = [](std::string_view) { return base::Ok(); };
  auto rs = client_->Do(ctx, rq);
  if (!rs) return std::unexpected(rs.error());
  if (rs->status < 200 || rs->status > 299) return base::Fail(kErrShellEventBadStatus);
  return base::Ok();
}

ExecutionOutcome AdapterExecutor::skillSync(const base::Context& ctx, const Command& cmd) {
  skillsync::RuntimeSyncRequest rq;
  rq.enterprise_code = stringInput(cmd, "enterprise_code");
  rq.instance_code =
      base::FirstNonBlank({stringInput(cmd, "instance_code"), stringInput(cmd, "desktop_instance_code")});
  rq.user_id = stringInput(cmd, "user_id");
  rq.session_generation = stringInput(cmd, "session_generation");
  rq.include_files = true;
  rq.workflow_limit = 50;
  auto [sync, st] = adapter::SyncRuntime(*server_, ctx, rq);
  json::Object out;
  out.Set("schema", kSkillSyncResultSchema);
  out.Set("skill_code", stringInput(cmd, "skill_code"));
  const json::Value* actions = cmd.Input.Find("core_actions");
  out.Set("core_actions", actions ? *actions : json::Value());
  out.Set("sync", recordValue(sync));
  base::Status notified = base::Ok();
  if (!base::TrimTrailingSlashes(base::TrimSpace(cfg_.ShellRuntimeURL)).empty()) {
    json::Object event;
    const json::Object* given = cmd.Input.FindObject("shell_event");
    if (given && !given->empty()) {
      event = *given;
    } else {
      event.Set("type", "skill_store_refresh_required");
      event.Set("skill_code", stringInput(cmd, "skill_code"));
    }
    event.Set("sync_completed_at", sync.completed_at);
    notified = notifyShellEvent(ctx, cmd, std::move(event));
  }
  if (notified) {
    out.Set("shell_event_status", "sent");
  } else {
    out.Set("shell_event_status", "failed");
    out.Set("shell_event_error", notified.error().text());
  }
  if (!st) return failed("skill_sync_failed", st.error().text(), std::move(out));
  return succeeded(std::move(out));
}

base::Result<ExecutionOutcome> AdapterExecutor::workflowSnapshotInstall(const base::Context& ctx,
                                                                        const Command& cmd) {
  const json::Value* given = cmd.Input.Find("update");
  workflow::WorkflowSnapshotUpdate update;
  if (given) {
    auto text = json::Write(*given);
    if (!text) return std::unexpected(text.error());
    if (auto st = json::DecodeInto(*text, update); !st) {
      return failed("workflow_snapshot_update_invalid", st.error().text());
    }
  }
  auto out = adapter::SyncWorkflowSnapshot(*server_, ctx, update);
  json::Value receipt = recordValue(out.receipt);
  std::optional<json::Object> output;
  if (auto* o = receipt.IfObject()) output = std::move(*o);
  if (!out.status)
    return failed("workflow_snapshot_sync_failed", out.status.error().text(), std::move(output));
  return ExecutionOutcome{"success", std::move(output), {}, {}};
}

ExecutionOutcome AdapterExecutor::authorizationRefresh(const base::Context& ctx, const Command& cmd) {
  const std::string change = stringInput(cmd, "change_id");
  if (!change.empty() && processed_->Contains(change)) {
    return succeeded(json::Object{{"invalidated", true},
                                  {"shell_refresh_requested", true},
                                  {"change_id", change},
                                  {"duplicate", true}});
  }
  json::Object event{{"type", "authorization_projection_refresh_required"},
                     {"change_id", change},
                     {"reason", stringInput(cmd, "reason")},
                     {"resource_type", stringInput(cmd, "resource_type")},
                     {"resource_code", stringInput(cmd, "resource_code")}};
  if (auto st = notifyShellEvent(ctx, cmd, std::move(event)); !st) {
    if (auto inv = adapter::InvalidateAuthorization(*server_, ctx); !inv) {
      return failed("authorization_projection_invalidate_failed", inv.error().text());
    }
    return failed("authorization_projection_refresh_notify_failed", st.error().text());
  }
  if (!change.empty()) processed_->Insert(change);
  return succeeded(json::Object{{"invalidated", false},
                                {"refresh_accepted", true},
                                {"shell_refresh_requested", true},
                                {"change_id", change}});
}

ExecutionOutcome AdapterExecutor::accountSessionReplaced(const base::Context& ctx, const Command& cmd) {
  const std::string user = stringInput(cmd, "user_id");
  const std::string generation = stringInput(cmd, "replacement_session_generation");
  if (user.empty() || generation.empty()) {
    if (auto inv = adapter::InvalidateAuthorization(*server_, ctx); !inv) {
      return failed("account_session_invalidate_failed", inv.error().text());
    }
    return failed("account_session_replacement_identity_required",
                  "user_id_and_replacement_session_generation_required",
                  json::Object{{"authorization_invalidated", true}, {"shell_logout_requested", false}});
  }
  json::Object event{{"type", "account_session_replaced"},
                     {"reason", "account_logged_in_elsewhere"},
                     {"user_id", user},
                     {"replacement_session_generation", generation}};
  base::Status notified = notifyShellEvent(ctx, cmd, std::move(event));
  auto stored = server_->services().skills->CurrentAuthorizationIdentity();
  bool due = false;
  bool current = false;
  if (!stored) {
    due = true;
  } else if (stored->present && stored->identity.UserID == user) {
    due = stored->identity.SessionGeneration != generation;
    current = !due;
  }
  if (due) {
    if (auto inv = adapter::InvalidateAuthorization(*server_, ctx); !inv) {
      return failed("account_session_invalidate_failed", inv.error().text());
    }
  }
  if (!notified) return failed("account_session_replace_notify_failed", notified.error().text());
  return succeeded(json::Object{{"authorization_invalidated", due},
                                {"shell_logout_requested", due},
                                {"replacement_is_current", current}});
}

ExecutionOutcome AdapterExecutor::iotRuntimeSync(const base::Context& ctx, const Command& cmd) {
  json::Object event{{"type", "iot_runtime_sync"}};
  for (const auto& m : cmd.Input) event.Set(m.key, m.value);
  std::string type = stringInput(cmd, "type");
  event.Set("type", type.empty() ? std::string("iot_runtime_sync") : type);
  auto st = notifyShellEvent(ctx, cmd, std::move(event));
  json::Object out{{"forwarded", static_cast<bool>(st)}};
  if (!st) out.Set("shell_event_error", st.error().text());
  return succeeded(std::move(out));
}

base::Result<ExecutionOutcome> AdapterExecutor::toolDispatch(const base::Context& ctx, const Command& cmd) {
  tool::ToolDispatch d = dispatchFromCommand(cmd);
  // A command without a dispatch of its own (a shared-compute task's skill, say) names no
  // desktop identity, which the skill runtime needs for a local skill: it runs under the
  // identity this desktop is signed in with, the one its skill authorization is for.
  if (!cmd.Dispatch && d.executor_type == "local_skill") {
    auto stored = server_->services().skills->CurrentAuthorizationIdentity();
    if (stored && stored->present) {
      const auto& id = stored->identity;
      for (auto [field, value] : {std::pair{&d.enterprise_code, &id.EnterpriseCode},
                                  {&d.user_id, &id.UserID},
                                  {&d.instance_code, &id.DesktopInstanceCode},
                                  {&d.session_generation, &id.SessionGeneration},
                                  {&d.authorization_epoch, &id.AuthorizationEpoch}}) {
        if (base::IsBlank(*field)) *field = *value;
      }
    }
  }
  adapter::DispatchOutcome out = skillStopsWithContext(ctx) ? adapter::ExecuteRemoteDispatch(server_, ctx, d)
                                                            : adapter::ExecuteRemoteDispatch(server_, d);
  if (!out.status) return std::unexpected(out.status.error());
  std::string status = base::TrimSpace(out.result.status);
  if (status.empty()) status = "success";
  return ExecutionOutcome{std::move(status), std::move(out.result.result), out.result.error_code,
                          out.result.error_message};
}

base::Status AdapterExecutor::RecordControlFailure(const base::Context&, const Command& cmd,
                                                   const Result& result) {
  const std::string dir = base::TrimSpace(cfg_.RuntimeDir);
  if (dir.empty()) return base::Fail(kErrControlFailureRuntimeDirRequired);
  std::string joined = cfg_.EnterpriseCode;
  joined.push_back('\0');
  joined += cfg_.UserID;
  joined.push_back('\0');
  joined += cfg_.InstanceCode;
  const std::filesystem::path folder = std::filesystem::path(dir) / "data" / "control_failures" /
                                       base::Base64Encode(joined, base::Base64::kRawURL);
  json::Object identity;
  if (const std::string* change = cmd.Input.FindString("change_id")) identity.Set("change_id", *change);
  if (const json::Object* update = cmd.Input.FindObject("update")) {
    for (std::string_view key : {"notification_id", "workflow_id", "version", "application_id"}) {
      const json::Value* v = update->Find(key);
      identity.Set(std::string(key), v ? *v : json::Value());
    }
  }
  Result stripped = result;
  stripped.Output = json::Object{};
  auto resultValue = json::ToValue(stripped);
  if (!resultValue) return std::unexpected(resultValue.error());
  json::Object record{{"schema", kControlFailureSchema},
                      {"command", cmd.SkillName},
                      {"identity", json::Value(std::move(identity))},
                      {"result", std::move(*resultValue)}};
  auto line = json::Write(json::Value(std::move(record)));
  if (!line) return std::unexpected(line.error());
  line->push_back('\n');

  std::lock_guard lock(controlFailureMu);
  if (auto st = base::MakeDirs(folder, 0700); !st) return st;
  const std::string path = (folder / "failures.jsonl").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno));
  base::Status st = base::Ok();
  ssize_t n = ::write(fd, line->data(), line->size());
  if (n < 0) {
    st = base::Fail(base::Error::FromErrno(errno));
  } else if (static_cast<size_t>(n) != line->size()) {
    st = base::Fail(base::Error::FromErrno(EIO));
  } else if (::fsync(fd) != 0) {
    st = base::Fail(base::Error::FromErrno(errno));
  }
  if (::close(fd) != 0 && st) st = base::Fail(base::Error::FromErrno(errno));
  return st;
}

}  // namespace veskcore::worker
