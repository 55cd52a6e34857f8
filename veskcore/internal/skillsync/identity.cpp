#include <cerrno>
#include <ctime>
#include <filesystem>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "veskcore/internal/skillruntime/paths.h"
#include "veskcore/internal/skillruntime/skill_rules.h"
#include "veskcore/internal/skillsync/skill_sync.h"

namespace veskcore::skillsync {

namespace json = base::json;
namespace sr = veskcore::skillruntime;

base::Result<StoredIdentity> SkillSync::CurrentAuthorizationIdentity() {
  std::shared_lock lock(rt_.authorizationMu());
  struct FileSpec {
    std::string_view rel, name, schema;
  };
  const FileSpec files[] = {
      {sr::kSkillWorkspaceFile, "skill_workspace.json", sr::kSkillWorkspaceCacheSchema},
      {sr::kSkillWorkspaceExecFile, "skill_workspace_exec.json", sr::kSkillWorkspaceExecutionCacheSchema},
      {sr::kSkillSecurityExecFile, "skill_security_exec.json", sr::kSkillSecurityExecutionCacheSchema}};
  std::vector<AuthorizationIdentity> found;
  int missing = 0;
  for (const auto& f : files) {
    const std::string name(f.name);
    auto bytes = sr::readFileBytes(rt_.runtimeDir() / f.rel);
    if (!bytes) {
      if (bytes.error().SystemErrno() == ENOENT) {
        ++missing;
        continue;
      }
      return base::Fail("read_" + name, bytes.error());
    }
    auto c = json::Decode<sr::executionWorkspaceCache>(*bytes);
    if (!c) return base::Fail("decode_" + name, c.error());
    const auto& p = c->authorization;
    if (base::TrimSpace(c->schema) != f.schema ||
        base::TrimSpace(p.schema) != sr::kAuthorizationProjectionSchema)
      return base::Fail(name + ":authorization_projection_schema_invalid");
    AuthorizationIdentity id{base::TrimSpace(p.enterprise_code),
                             base::TrimSpace(p.user_id),
                             base::TrimSpace(p.desktop_instance_code),
                             base::TrimSpace(p.session_generation),
                             base::TrimSpace(p.authorization_epoch),
                             base::TrimSpace(p.issued_at),
                             base::TrimSpace(p.expires_at)};
    for (const auto* s : {&id.EnterpriseCode, &id.UserID, &id.DesktopInstanceCode, &id.SessionGeneration,
                          &id.AuthorizationEpoch, &id.IssuedAt, &id.ExpiresAt})
      if (s->empty()) return base::Fail(name + ":authorization_projection_identity_invalid");
    if (!base::ParseRFC3339(id.IssuedAt))
      return base::Fail(name + ":authorization_projection_issued_at_invalid");
    auto exp = base::ParseRFC3339(id.ExpiresAt);
    if (!exp || !exp->After(base::Timestamp::Now(base::RealClock())))
      return base::Fail(name + ":authorization_projection_expired");
    found.push_back(std::move(id));
  }
  if (missing == 3) return StoredIdentity{};
  if (missing > 0) return base::Fail("authorization_projection_set_incomplete");
  if (!(found[0] == found[1] && found[1] == found[2]))
    return base::Fail("authorization_projection_identity_conflict");
  return StoredIdentity{found[0], true};
}

void SkillSync::stopIdentityBoundServices(const base::Context& ctx) {
  auto bytes = sr::readFileBytes(rt_.runtimeDir() / sr::kSkillWorkspaceExecFile);
  if (!bytes) return;
  auto v = json::Read(*bytes);
  auto c = json::Decode<sr::executionWorkspaceCache>(*bytes);
  if (!v || !c || !v->IsObject()) return;
  const json::Array* skills = v->AsObject().FindArray("skills");
  if (!skills) return;
  const auto& p = c->authorization;
  for (const auto& s : *skills) {
    if (!s.IsObject()) continue;
    const auto& o = s.AsObject();
    const json::Object* life = o.FindObject("lifecycle");
    if (!life && (!o.Find("lifecycle") || o.Find("lifecycle")->IsNull()))
      if (const auto* ui = o.FindObject("ui_meta")) life = ui->FindObject("lifecycle");
    if (!life || life->FindBool("stop_on_session_end") != true) continue;
    std::string action = "stop";
    if (const auto* a = life->FindString("stop_action"); a && !base::IsBlank(*a)) action = *a;
    const auto* codeP = o.FindString("skill_code");
    std::string code = codeP ? *codeP : std::string();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d.%09ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(ts.tv_nsec));
    skill::Dispatch d;
    d.protocol_version = "orvanta.ai_task_tool_dispatch.v1";
    d.user_id = p.user_id;
    d.enterprise_code = p.enterprise_code;
    d.instance_code = p.desktop_instance_code;
    d.session_generation = p.session_generation;
    d.authorization_epoch = p.authorization_epoch;
    d.permission_action = "execute";
    d.requires_confirmation = true;
    d.confirmed = true;
    d.side_effect_level = "system";
    d.task_id = std::string("session-end-") + stamp;
    d.domain_code = "desktop.local";
    d.task_code = code + "." + action;
    d.tool_name = code;
    d.executor_type = "local_skill";
    d.arguments = json::Object{{"action", action}, {"side_effect_authorized", true}};
    auto sub = base::Context::WithTimeout(ctx, std::chrono::seconds(30));
    if (options_.RunSkill)
      options_.RunSkill(sub, d);
    else
      (void)rt_.Execute(sub, d);
    sub.Cancel();
  }
}

base::Status SkillSync::InvalidateAuthorization(const base::Context& ctx) {
  std::unique_lock lock(rt_.authorizationMu());
  stopIdentityBoundServices(ctx);
  base::Status first;
  for (auto rel : {sr::kSkillWorkspaceFile, sr::kSkillWorkspaceExecFile, sr::kSkillSecurityExecFile}) {
    std::error_code ec;
    std::filesystem::remove(rt_.runtimeDir() / rel, ec);
    if (ec && first) first = std::unexpected(base::Error::FromErrno(ec.value()));
  }
  return first;
}

base::Result<json::Array> SkillSync::AuthorizedLocalInventory() const {
  auto bytes = sr::readFileBytes(rt_.runtimeDir() / sr::kSkillWorkspaceExecFile);
  if (!bytes) return std::unexpected(bytes.error());
  auto c = json::Decode<sr::executionWorkspaceCache>(*bytes);
  if (!c) return std::unexpected(c.error());
  json::Array out;
  for (const auto& s : c->skills.value_or(std::vector<sr::executionWorkspaceSkill>{})) {
    if (!s.installed || !sr::executionPermitted(s)) continue;
    std::string scope = base::ToLowerASCII(base::TrimSpace(s.execution_scope));
    std::string rtype = base::ToLowerASCII(base::TrimSpace(s.runtime_type));
    if (scope == "vesk_cloud" || scope == "cloud" || rtype == "python_cloud" || rtype == "cloud_skill" ||
        rtype == "cloud_handler" || rtype == "external_http" || rtype == "llm_provider")
      continue;
    if (!sr::isFolderNameAsIs(s.skill_code) || !rt_.readSkillFileCache(s.skill_code)) continue;
    auto enc = json::Encode(s);
    if (!enc) continue;
    if (auto v = json::Read(*enc)) out.push_back(std::move(*v));
  }
  return out;
}

base::Result<json::Array> SkillSync::Inventory(const base::Context& ctx) {
  if (rt_.config().VeskCloudBaseURL.empty()) return json::Array{};
  auto body = postJSON(ctx, "/api/v1/vesk/skills/workspace", json::Object{});
  if (!body) return std::unexpected(body.error());
  auto v = json::Read(*body);
  if (!v) return std::unexpected(v.error());
  if (!v->IsObject()) return base::Fail(json::kTypeMismatch);
  const json::Value* s = v->AsObject().Find("skills");
  if (!s || s->IsNull()) return json::Array{};
  if (!s->IsArray()) return base::Fail(json::kTypeMismatch, base::Error("skills"));
  for (const auto& e : s->AsArray())
    if (!e.IsObject()) return base::Fail(json::kTypeMismatch, base::Error("skills[]"));
  return s->AsArray();
}

}  // namespace veskcore::skillsync
