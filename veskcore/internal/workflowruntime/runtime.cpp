#include "veskcore/internal/workflowruntime/runtime.h"

#include <chrono>
#include <system_error>

#include "base/clock.h"
#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "base/url.h"
#include "veskcore/internal/cloudrequest/cloud_request.h"
#include "veskcore/internal/skillruntime/paths.h"
#include "veskcore/internal/skillruntime/runtime.h"
#include "veskcore/platform/atomicfile/atomicfile.h"
#include "veskcore/protocol/skill/dispatch.h"

namespace veskcore::workflowruntime {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

constexpr std::string_view kCatalogCacheSchema = "veskcore.workflow_catalog_cache.v1";
constexpr std::string_view kDefinitionCacheSchema = "veskcore.workflow_definition_cache.v1";
constexpr std::string_view kSnapshotCacheSchema = "veskcore.workflow_snapshot_cache.v1";
constexpr int64_t kDefaultCatalogLimit = 50;

base::Timestamp Now() { return base::Timestamp::Now(base::RealClock()).Local(); }

std::string NowText() { return Now().FormatRFC3339Nano().value_or(""); }

template <class T>
json::Value ToValue(const T& v) {
  auto out = json::ToValue(v);
  return out ? std::move(*out) : json::Value();
}

std::string StringArgument(const json::Object* args, std::string_view key) {
  const std::string* s = args ? args->FindString(key) : nullptr;
  return s ? base::TrimSpace(*s) : std::string();
}

std::string DefinitionCachePath(std::string_view key) {
  return "data/workflows/" + skillruntime::safeFileName(key) + ".json";
}

}  // namespace

RunRequest RunRequestFromArguments(std::string user_id, std::string enterprise_code,
                                   std::string instance_code, const json::Object* arguments) {
  RunRequest r;
  r.user_id = std::move(user_id);
  r.enterprise_code = std::move(enterprise_code);
  r.instance_code = std::move(instance_code);
  r.workflow_id = StringArgument(arguments, "workflow_id");
  r.job_id = StringArgument(arguments, "job_id");
  r.workflow_name = StringArgument(arguments, "workflow_name");
  if (const json::Object* p = arguments ? arguments->FindObject("parameters") : nullptr) r.arguments = *p;
  return r;
}

Runtime::Runtime(Config cfg)
    : cfg_(std::move(cfg)),
      httpClient_(std::make_unique<base::http::Client>(
          base::http::ClientOptions{.timeout = std::chrono::seconds(20)})) {
  skillruntime::Config sc;
  sc.VeskCloudBaseURL = cfg_.VeskCloudBaseURL;
  sc.RuntimeDir = cfg_.RuntimeDir;
  sc.PythonCommand = cfg_.PythonCommand;
  sc.InstanceToken = cfg_.InstanceToken;
  skills_ = skillruntime::New(std::move(sc));
}

Runtime::~Runtime() = default;

std::unique_ptr<Runtime> New(Config cfg) { return std::make_unique<Runtime>(std::move(cfg)); }

base::Status Runtime::writeRuntimeJSON(std::string_view rel, const json::Value& value) const {
  if (base::IsBlank(cfg_.RuntimeDir)) return base::Ok();
  const fs::path target = fs::path(cfg_.RuntimeDir) / std::string(rel);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return base::Fail("mkdir " + target.parent_path().string(), base::Error::FromErrno(ec.value()));
  fs::permissions(target.parent_path(), fs::perms(0755), ec);
  auto text = json::WriteIndented(value);
  if (!text) return base::Fail(text.error());
  text->push_back('\n');
  // Unique temporary names: concurrent runs may write the same cache file.
  return atomicfile::WriteFile(target, *text, {.temp_pattern = "{base}.*.tmp", .mode = 0644});
}

base::Result<std::string> Runtime::post(const base::Context& ctx, std::string_view path,
                                        const std::string& body, std::string_view bad_status) const {
  std::string url = base::TrimTrailingSlashes(base::TrimSpace(cfg_.VeskCloudBaseURL));
  const auto rq = cloudrequest::JSONPost(url + std::string(path), body, cfg_.InstanceToken);
  auto rs = httpClient_->Do(ctx, rq);
  if (!rs) return base::Fail(rs.error());
  if (rs->status < 200 || rs->status > 299) return base::Fail(bad_status);
  return std::move(rs->body);
}

base::Result<SyncResult> Runtime::Sync(const base::Context& ctx, const SyncRequest& request) const {
  SyncResult out;
  out.schema = kSyncResultSchema;
  out.user_id = base::TrimSpace(request.UserID);
  out.home_id = base::TrimSpace(request.HomeID);
  out.completed_at = NowText();
  if (base::IsBlank(cfg_.VeskCloudBaseURL)) return base::Fail(kBaseURLNotConfigured);
  if ((cfg_.WorkflowSyncEnabled && !cfg_.WorkflowSyncEnabled()) || !workflowAllowed()) return out;

  // Members in ascending key order, as the cache file keeps them.
  const json::Object body{{"home_id", out.home_id},
                          {"limit", request.Limit > 0 ? request.Limit : kDefaultCatalogLimit},
                          {"user_id", out.user_id}};
  auto reply = post(ctx, kCatalogPath, json::Write(json::Value(body)).value_or("{}"), kCatalogBadStatus);
  if (!reply) return base::Fail(reply.error());
  struct Catalog {
    std::vector<Reference> items;
    static constexpr auto JsonFields() {
      return base::json::Fields(base::json::Field("items", &Catalog::items));
    }
  };
  auto catalog = json::Decode<Catalog>(*reply);
  if (!catalog) return base::Fail(catalog.error());
  out.catalog_count = static_cast<int64_t>(catalog->items.size());

  std::string url = base::TrimTrailingSlashes(base::TrimSpace(cfg_.VeskCloudBaseURL));
  (void)writeRuntimeJSON("data/workflow_catalog.json",
                         json::Value(json::Object{{"items", ToValue(catalog->items)},
                                                  {"request", json::Value(body)},
                                                  {"schema", std::string(kCatalogCacheSchema)},
                                                  {"source", url + std::string(kCatalogPath)},
                                                  {"synced_at", NowText()}}));

  for (const Reference& item : catalog->items) {
    RunRequest rq;
    rq.user_id = base::IsBlank(item.user_id) ? out.user_id : item.user_id;
    rq.workflow_id = item.workflow_id;
    rq.job_id = item.job_id;
    rq.workflow_name = item.workflow_name;
    auto def = fetchDefinition(ctx, rq);
    if (!def) {
      std::string name = base::FirstNonBlank(item.workflow_id, item.job_id, item.workflow_name);
      if (name.empty()) name = "unknown";
      out.failed_workflows.push_back(name + ":" + def.error().text());
    } else if (!base::IsBlank(def->workflow_id)) {
      ++out.definitions;
    }
  }
  out.completed_at = NowText();
  return out;
}

base::Result<Definition> Runtime::fetchDefinition(const base::Context& ctx, const RunRequest& request) const {
  if (base::IsBlank(cfg_.VeskCloudBaseURL)) {
    return fetchDefinitionFromCache(base::Error(std::string(kBaseURLNotConfigured)), request);
  }
  const json::Object body{{"user_id", request.user_id},
                          {"workflow_id", request.workflow_id},
                          {"job_id", request.job_id},
                          {"workflow_name", request.workflow_name}};
  auto reply = post(ctx, kDetailPath, json::Write(json::Value(body)).value_or("{}"), kDetailBadStatus);
  if (!reply) return fetchDefinitionFromCache(reply.error(), request);
  struct Detail {
    Definition definition;
    static constexpr auto JsonFields() {
      return base::json::Fields(base::json::Field("definition", &Detail::definition));
    }
  };
  auto detail = json::Decode<Detail>(*reply);
  if (!detail) return fetchDefinitionFromCache(detail.error(), request);
  if (!base::IsBlank(detail->definition.workflow_id)) {
    std::string url = base::TrimTrailingSlashes(base::TrimSpace(cfg_.VeskCloudBaseURL));
    (void)writeRuntimeJSON(DefinitionCachePath(detail->definition.workflow_id),
                           json::Value(json::Object{{"definition", ToValue(detail->definition)},
                                                    {"request", ToValue(request)},
                                                    {"schema", std::string(kDefinitionCacheSchema)},
                                                    {"source", url + std::string(kDetailPath)},
                                                    {"synced_at", NowText()}}));
  }
  return std::move(detail->definition);
}

base::Result<Definition> Runtime::fetchDefinitionFromCache(base::Error fallback,
                                                           const RunRequest& request) const {
  std::string key = base::TrimSpace(request.workflow_id);
  if (key.empty()) key = base::TrimSpace(request.job_id);
  if (!key.empty()) {
    auto bytes = skillruntime::readFileBytes(fs::path(cfg_.RuntimeDir) / DefinitionCachePath(key));
    struct Cached {
      Definition definition;
      static constexpr auto JsonFields() {
        return base::json::Fields(base::json::Field("definition", &Cached::definition));
      }
    };
    if (bytes) {
      auto cached = json::Decode<Cached>(*bytes);
      if (cached && !base::IsBlank(cached->definition.workflow_id) && !cached->definition.steps.empty()) {
        return std::move(cached->definition);
      }
    }
  }
  return base::Fail(std::move(fallback));
}

base::Result<Snapshot> Runtime::Run(const base::Context& ctx, const RunRequest& request) const {
  if (!workflowAllowed()) return base::Fail(kWorkflowDisabled);
  auto def = fetchDefinitionFromCache(base::Error(std::string(kSnapshotNotInstalled)), request);
  if (!def) return base::Fail(def.error());

  Snapshot snap;
  snap.schema = kSnapshotSchema;
  snap.workflow_id = def->workflow_id;
  snap.status = "success";
  json::Object previous;
  for (const Step& step : def->steps) {
    json::Object args = request.arguments;
    for (const auto& m : step.parameters) args.Set(m.key, m.value);
    args.Set("_previous_steps", json::Value(previous));

    skill::Dispatch d;
    d.protocol_version = "orvanta.ai_task_tool_dispatch.v1";
    d.user_id = request.user_id;
    d.enterprise_code = request.enterprise_code;
    d.instance_code = request.instance_code;
    d.session_generation = request.session_generation;
    d.authorization_epoch = request.authorization_epoch;
    d.task_id = def->workflow_id;
    d.domain_code = "desktop.workflow";
    d.task_code = "workflow_step";
    d.tool_name = step.skill_name;
    d.executor_type = "local_skill";
    d.arguments = std::move(args);
    d.dispatch_id = def->workflow_id + "." + step.step_id;
    d.invocation_id = d.dispatch_id;

    skillruntime::Outcome out = skills_->Execute(ctx, d);
    if (!out.status) {
      snap.steps.push_back(StepResult{.step_id = step.step_id,
                                      .skill_name = step.skill_name,
                                      .status = "failed",
                                      .result = std::nullopt,
                                      .error_code = std::string(kStepFailed),
                                      .error_message = out.status.error().text()});
      snap.status = "failed";
      break;
    }
    StepResult sr{.step_id = step.step_id,
                  .skill_name = step.skill_name,
                  .status = out.result.status.empty() ? "success" : out.result.status,
                  .result = out.result.result,
                  .error_code = out.result.error_code,
                  .error_message = out.result.error_message};
    const bool ok = sr.status == "success";
    if (ok) previous.Set(step.step_id, json::Value(out.result.result.value_or(json::Object{})));
    snap.steps.push_back(std::move(sr));
    if (!ok) {
      snap.status = "failed";
      break;
    }
  }
  snap.completed_at = Now();
  (void)writeRuntimeJSON("data/workflow_last_snapshot.json",
                         json::Value(json::Object{{"request", ToValue(request)},
                                                  {"schema", std::string(kSnapshotCacheSchema)},
                                                  {"snapshot", ToValue(snap)},
                                                  {"synced_at", NowText()},
                                                  {"workflow", ToValue(*def)}}));
  return snap;
}

}  // namespace veskcore::workflowruntime
