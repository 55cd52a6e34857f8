#include <map>
#include <set>

#include "base/crypto.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "base/url.h"
#include "cloudcontracts/contentdelta/contentdelta.h"
#include "veskcore/internal/cloudrequest/cloud_request.h"
#include "veskcore/internal/skillruntime/authorization.h"
#include "veskcore/internal/skillruntime/paths.h"
#include "veskcore/internal/skillruntime/skill_rules.h"
#include "veskcore/internal/skillsync/skill_sync.h"

namespace veskcore::skillsync {

namespace json = base::json;
namespace sr = veskcore::skillruntime;

namespace {

// The workspace answer as decoded, skills first and the authorization in force second.
struct WorkspaceRaw {
  json::Value skills;
  json::Value authorization;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = WorkspaceRaw;
    return j::Fields(j::Field("skills", &R::skills), j::Field("authorization", &R::authorization));
  }
};

// data/skill_workspace.json: members in ascending key order, `raw` in its own order.
struct WorkspaceCache {
  json::Value authorization;
  std::string enterprise;
  json::Object identity;
  WorkspaceRaw raw;
  std::string schema;
  json::Value skills;
  std::string source;
  std::string synced_at;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = WorkspaceCache;
    return j::Fields(j::Field("authorization", &R::authorization), j::Field("enterprise", &R::enterprise),
                     j::Field("identity", &R::identity), j::Field("raw", &R::raw),
                     j::Field("schema", &R::schema), j::Field("skills", &R::skills),
                     j::Field("source", &R::source), j::Field("synced_at", &R::synced_at));
  }
};

constexpr std::string_view kWorkspaceRoute = "/api/v1/vesk/skills/workspace";
constexpr std::string_view kCatalogRoute = "/api/v1/vesk/skills/catalog";
constexpr std::string_view kFileRoute = "/api/v1/vesk/skills/file";

template <class T>
base::Result<T> decodeValue(const json::Value& v) {
  T out{};
  json::DecodeContext dc(json::Members::kLenient);
  if (auto st = json::Codec<T>::Decode(v, out, dc); !st) return std::unexpected(st.error());
  return out;
}

template <class T>
json::Value toValue(const T& rec) {
  auto bytes = json::Encode(rec);
  auto v = json::Read(*bytes);
  return std::move(*v);
}

struct WorkspaceAnswer {
  json::Value skills;  // null or an array of objects, as decoded
  sr::authorizationProjection authorization;
};

base::Result<WorkspaceAnswer> decodeWorkspace(std::string_view body) {
  auto v = json::Read(body);
  if (!v) return std::unexpected(v.error());
  if (!v->IsObject()) return base::Fail(json::kTypeMismatch);
  WorkspaceAnswer a;
  const auto& o = v->AsObject();
  if (const auto* s = o.Find("skills")) {
    if (!s->IsNull() && !s->IsArray()) return base::Fail(json::kTypeMismatch, base::Error("skills"));
    if (s->IsArray())
      for (const auto& e : s->AsArray())
        if (!e.IsObject()) return base::Fail(json::kTypeMismatch, base::Error("skills[]"));
    a.skills = *s;
  }
  if (const auto* p = o.Find("authorization"); p && !p->IsNull()) {
    auto proj = decodeValue<sr::authorizationProjection>(*p);
    if (!proj) return std::unexpected(proj.error());
    a.authorization = std::move(*proj);
  }
  return a;
}

json::Array copyView(const json::Array& skills, std::initializer_list<std::string_view> keys,
                     std::initializer_list<std::string_view> ui_keys) {
  json::Array out;
  for (const auto& e : skills) {
    json::Object entry;
    if (e.IsObject()) {
      const auto& o = e.AsObject();
      for (auto k : keys)
        if (const auto* v = o.Find(k)) entry.Set(std::string(k), *v);
      if (const auto* ui = o.FindObject("ui_meta"))
        for (auto k : ui_keys)
          if (const auto* v = ui->Find(k)) entry.Set(std::string(k), *v);
    }
    out.emplace_back(std::move(entry));
  }
  return out;
}

const json::Array& arrayOrEmpty(const json::Value& v) {
  static const json::Array kEmpty;
  return v.IsArray() ? v.AsArray() : kEmpty;
}

}  // namespace

std::string nowStamp() {
  auto s = base::Timestamp::Now(base::RealClock()).Local().FormatRFC3339Nano();
  return s ? *s : std::string();
}

json::Array executionWorkspaceSkills(const json::Array& skills) {
  return copyView(skills,
                  {"skill_code", "skill_name", "skill_desc", "parameters_schema", "output_schema",
                   "runtime_requirements", "orchestration_roles", "execution_scope", "runtime_type",
                   "execution_type", "entry_file", "installed", "execute_enabled", "permissions"},
                  {"require_init", "action_authorizations", "lifecycle"});
}

json::Array securityWorkspaceSkills(const json::Array& skills) {
  return copyView(skills,
                  {"skill_code", "skill_name", "entry_file", "installed", "execute_enabled", "permissions",
                   "execution_scope", "runtime_type"},
                  {"require_init"});
}

SkillSync::SkillSync(skillruntime::Runtime& runtime, Options options)
    : rt_(runtime), options_(std::move(options)), client_({.timeout = std::chrono::seconds(20)}) {}

std::string SkillSync::baseSource() const { return base::TrimTrailingSlashes(rt_.config().VeskCloudBaseURL); }

base::Result<std::string> SkillSync::postJSON(const base::Context& ctx, std::string_view route,
                                              const json::Object& body) {
  auto bytes = json::WriteCanonical(json::Value(body));
  if (!bytes) return std::unexpected(bytes.error());
  auto rq = cloudrequest::JSONPost(rt_.config().VeskCloudBaseURL + std::string(route), std::move(*bytes),
                                   rt_.config().InstanceToken);
  if (route.ends_with("/skills/assets")) rq.timeout = std::chrono::seconds(90);

  int status = 0;
  std::string answer;
  if (route == kWorkspaceRoute || route == kCatalogRoute) {
    auto receipt = rt_.runtimeDir() / "data/content_sync" / (sr::safeFileName(route) + ".json");
    auto ex = cloudcontracts::contentdelta::Do(client_, ctx, std::move(rq), receipt);
    if (!ex.status) return std::unexpected(ex.status.error());
    status = ex.response->status;
    answer = std::move(ex.body);
  } else {
    auto rs = client_.Do(ctx, rq);
    if (!rs) return std::unexpected(rs.error());
    status = rs->status;
    answer = std::move(rs->body);
  }
  if (status < 200 || status > 299) return base::Fail(kBadStatus);
  return answer;
}

SyncOutcome SkillSync::Sync(const base::Context& ctx, const SyncRequest& request) {
  std::lock_guard lock(rt_.syncMu());
  return syncLocked(ctx, request);
}

SyncOutcome SkillSync::syncLocked(const base::Context& ctx, const SyncRequest& in) {
  SyncOutcome out;
  SyncResult& r = out.result;
  const bool sw = rt_.config().ServiceWorker;
  SyncRequest rq{base::TrimSpace(in.EnterpriseCode), base::TrimSpace(in.InstanceCode),
                 base::TrimSpace(in.UserID), base::TrimSpace(in.SessionGeneration), in.IncludeFiles};
  r.enterprise_code = sw ? "platform" : rq.EnterpriseCode;
  r.instance_code = rq.InstanceCode;
  r.user_id = rq.UserID;
  r.session_generation = rq.SessionGeneration;
  r.completed_at = nowStamp();
  auto fail = [&](base::Error e) {
    out.status = std::unexpected(std::move(e));
    return out;
  };

  if (base::IsBlank(rt_.config().VeskCloudBaseURL))
    return fail(base::Error(std::string(kBaseURLNotConfigured)));
  if (options_.SkillSyncEnabled && !options_.SkillSyncEnabled()) return out;

  json::Object identity;
  if (!sw && !rq.EnterpriseCode.empty()) identity.Set("enterprise_code", rq.EnterpriseCode);
  if (!rq.InstanceCode.empty()) identity.Set("instance_code", rq.InstanceCode);
  if (!rq.UserID.empty()) identity.Set("user_id", rq.UserID);
  if (!rq.SessionGeneration.empty()) identity.Set("session_generation", rq.SessionGeneration);
  const std::string prefix = sw ? "/api/v1/cloud-worker/skills/" : "/api/v1/vesk/skills/";

  auto wsBody = postJSON(ctx, prefix + "workspace", identity);
  if (!wsBody) return fail(wsBody.error());
  auto ws = decodeWorkspace(*wsBody);
  if (!ws) return fail(ws.error());
  const sr::ExpectedAuthorizationIdentity want{rq.EnterpriseCode, rq.UserID, rq.InstanceCode,
                                               rq.SessionGeneration};
  if (!sw) {
    if (auto st = sr::validateAuthorizationProjection(ws->skills, want, ws->authorization); !st)
      return fail(st.error());
    r.authorization_epoch = ws->authorization.authorization_epoch;
    r.authorization_expires_at = ws->authorization.expires_at;
  }

  // Re-issuing an unchanged authorization keeps the stored projection, so no file changes.
  sr::authorizationProjection inForce = ws->authorization;
  if (auto stored = sr::readFileBytes(rt_.runtimeDir() / sr::kSkillWorkspaceFile)) {
    auto sv = json::Read(*stored);
    const json::Object* so = sv && sv->IsObject() ? &sv->AsObject() : nullptr;
    const json::Value* sauth = so ? so->Find("authorization") : nullptr;
    const json::Value* sskills = so ? so->Find("skills") : nullptr;
    if (sauth && sskills && *sskills == ws->skills) {
      if (auto sp = decodeValue<sr::authorizationProjection>(*sauth)) {
        auto a = *sp, b = ws->authorization;
        a.issued_at = b.issued_at;
        a.content_hash = b.content_hash;
        if (a == b && sr::validateAuthorizationProjection(*sskills, want, *sp)) inForce = *sp;
      }
    }
  }
  const json::Array& skills = arrayOrEmpty(ws->skills);
  r.workspace_count = static_cast<int64_t>(skills.size());

  const std::string enterprise = sw ? "platform" : rq.EnterpriseCode;
  json::Array execSkills = executionWorkspaceSkills(skills);
  json::Array secSkills = securityWorkspaceSkills(skills);
  {
    std::unique_lock alock(rt_.authorizationMu());
    json::Value authV = toValue(inForce);
    WorkspaceCache wsCache{authV,
                           enterprise,
                           identity,
                           WorkspaceRaw{ws->skills, authV},
                           std::string(sr::kSkillWorkspaceCacheSchema),
                           ws->skills,
                           baseSource() + std::string(kWorkspaceRoute),
                           nowStamp()};
    if (auto st = rt_.writeRuntimeJSON(sr::kSkillWorkspaceFile, wsCache); !st)
      return fail(base::Error("write_skill_workspace_cache", st.error()));

    auto typed =
        decodeValue<std::optional<std::vector<sr::executionWorkspaceSkill>>>(json::Value(execSkills));
    std::string execHash = sr::executionWorkspaceAuthorizationHash(typed ? *typed : std::nullopt, inForce);
    json::Object execCache{{"authorization", authV},
                           {"enterprise", enterprise},
                           {"identity", identity},
                           {"integrity_hash", execHash},
                           {"schema", std::string(sr::kSkillWorkspaceExecutionCacheSchema)},
                           {"skills", execSkills},
                           {"synced_at", nowStamp()}};
    if (auto st = rt_.writeRuntimeJSON(sr::kSkillWorkspaceExecFile, execCache); !st)
      return fail(base::Error("write_skill_workspace_execution_cache", st.error()));
    json::Object secCache{{"authorization", authV},
                          {"enterprise", enterprise},
                          {"identity", identity},
                          {"integrity_hash", sr::authorizationContentHash(json::Value(secSkills), inForce)},
                          {"schema", std::string(sr::kSkillSecurityExecutionCacheSchema)},
                          {"skills", secSkills},
                          {"synced_at", nowStamp()}};
    if (auto st = rt_.writeRuntimeJSON(sr::kSkillSecurityExecFile, secCache); !st)
      return fail(base::Error("write_skill_security_execution_cache", st.error()));
  }

  auto catBody = postJSON(ctx, prefix + "catalog", identity);
  if (!catBody) return fail(catBody.error());
  auto catV = json::Read(*catBody);
  if (!catV) return fail(catV.error());
  std::vector<sr::catalogSkill> catalog;
  if (catV->IsObject()) {
    if (const auto* m = catV->AsObject().Find("manifest"); m && m->IsObject()) {
      if (const auto* s = m->AsObject().Find("skills"); s && !s->IsNull()) {
        auto list = decodeValue<std::vector<sr::catalogSkill>>(*s);
        if (!list) return fail(list.error());
        catalog = std::move(*list);
      }
    }
  } else {
    return fail(base::Error(std::string(json::kTypeMismatch)));
  }
  r.manifest_count = static_cast<int64_t>(catalog.size());
  const std::string catSource = baseSource() + std::string(kCatalogRoute);
  json::Value catList = toValue(catalog);
  json::Object manifest{{"identity", identity},
                        {"manifest", json::Object{{"skills", catList}}},
                        {"schema", std::string(sr::kSkillManifestCacheSchema)},
                        {"skills", catList},
                        {"source", catSource},
                        {"synced_at", nowStamp()}};
  if (auto st = rt_.writeRuntimeJSON(sr::kSkillManifestFile, manifest); !st)
    return fail(base::Error("write_skill_manifest_cache", st.error()));
  json::Array execList;
  for (const auto& c : catalog)
    execList.emplace_back(json::Object{{"skill_code", c.skill_code},
                                       {"skill_name", c.skill_name},
                                       {"entry", c.entry},
                                       {"entry_file", c.entry_file},
                                       {"runtime_type", c.runtime_type},
                                       {"execution_type", c.execution_type},
                                       {"execution_scope", c.execution_scope},
                                       {"sandbox_level", c.sandbox_level},
                                       {"sha256", c.sha256}});
  json::Object manifestExec{{"identity", identity},
                            {"schema", std::string(sr::kSkillManifestExecutionCacheSchema)},
                            {"skills", execList},
                            {"source", catSource},
                            {"synced_at", nowStamp()}};
  if (auto st = rt_.writeRuntimeJSON(sr::kSkillManifestExecFile, manifestExec); !st)
    return fail(base::Error("write_skill_manifest_execution_cache", st.error()));

  auto summarize = [&] {
    sr::ReadinessSummary sum;
    sr::summarizeRuntimeReadiness(rt_.dependencyProber(), sum, execSkills);
    r.locally_ready = sum.locally_ready;
    r.readiness_blocked = sum.readiness_blocked;
    for (auto& u : sum.unavailable_skills) r.unavailable_skills.push_back(std::move(u));
  };
  bool pythonAllowed = !rt_.config().PythonSkillAllowed || rt_.config().PythonSkillAllowed();
  if (!rq.IncludeFiles || !pythonAllowed) {
    summarize();
    r.completed_at = nowStamp();
    return out;
  }

  std::map<std::string, std::string> entryOwner;  // skills/ file name (folded) → skill code
  AssetScan scan = scanAssets();
  auto addAssets = [&](const std::string& code) {
    auto a = syncAssets(ctx, identity, code, scan);
    r.assets_ready += a.ready;
    r.assets_updated += a.updated;
    for (auto& m : a.messages) r.unavailable_skills.push_back(code + ":" + m);
  };
  for (auto skill : catalog) {
    if (ctx.Done()) return fail(ctx.Err().error());
    const std::string& code = skill.skill_code;
    if (skill.entry.empty()) skill.entry = skill.entry_file;
    if (sr::isCloudSkill(skill) && !(sw && sr::isManagedCloudPythonSkill(skill))) {
      ++r.cloud_skill_skipped;
      continue;
    }
    if (base::IsBlank(skill.entry)) {
      r.unavailable_skills.push_back(code + ":entry_missing");
      continue;
    }
    // Never installed, so never listed; the readiness summary reports the refusal.
    if (!sr::isFolderNameAsIs(code)) continue;
    auto claim = [&](const std::string& entry) {
      std::string name = base::ToLowerASCII(sr::entryBaseName(entry));
      auto [it, fresh] = entryOwner.emplace(name, code);
      return fresh || it->second == code;
    };
    if (rt_.localSkillReady(skill)) {
      if (!claim(skill.entry)) {
        r.unavailable_skills.push_back(code + ":" + std::string(kEntryFileConflict));
        continue;
      }
      ++r.local_files_ready;
      sr::skillFileCache fc{std::string(sr::kSkillFileCacheSchema),
                            nowStamp(),
                            catSource,
                            code,
                            skill.skill_name,
                            skill.entry,
                            skill.runtime_type,
                            skill.execution_type,
                            skill.sha256};
      (void)rt_.writeRuntimeJSON("data/skill_files/" + sr::safeFileName(code) + ".json", fc);
      addAssets(code);
      continue;
    }
    json::Object fileBody = identity;
    fileBody.Set("skill_code", code);
    auto fb = postJSON(ctx, prefix + "file", fileBody);
    if (!fb) {
      r.unavailable_skills.push_back(code + ":" + fb.error().text());
      continue;
    }
    auto fv = json::Read(*fb);
    const json::Object* fs = fv && fv->IsObject() ? fv->AsObject().FindObject("skill") : nullptr;
    if (!fv || !fs) {
      r.unavailable_skills.push_back(code + ":" +
                                     (fv ? std::string(json::kTypeMismatch) : fv.error().text()));
      continue;
    }
    auto str = [&](std::string_view k) {
      const auto* s = fs->FindString(k);
      return s ? *s : std::string();
    };
    auto content = base::Base64Decode(str("content_base64"));
    if (!content) {
      r.unavailable_skills.push_back(code + ":" + content.error().text());
      continue;
    }
    std::string want = base::ToLowerASCII(base::TrimSpace(base::FirstNonBlank(skill.sha256, str("sha256"))));
    if (!want.empty() && want != sr::sha256HexBytes(*content)) {
      r.unavailable_skills.push_back(code + ":skill_content_sha256_mismatch");
      continue;
    }
    std::string entry = base::FirstNonBlank(str("entry"), str("entry_file"));
    if (entry.empty()) entry = skill.entry;
    if (!claim(entry)) {
      r.unavailable_skills.push_back(code + ":" + std::string(kEntryFileConflict));
      continue;
    }
    if (auto st = rt_.ensureRuntimeFiles(entry, *content); !st) {
      r.unavailable_skills.push_back(code + ":" + st.error().text());
      continue;
    }
    std::string digest = base::IsBlank(skill.sha256) ? str("sha256") : skill.sha256;
    sr::skillFileCache fc{std::string(sr::kSkillFileCacheSchema),
                          nowStamp(),
                          baseSource() + std::string(kFileRoute),
                          code,
                          skill.skill_name,
                          entry,
                          skill.runtime_type,
                          skill.execution_type,
                          digest};
    (void)rt_.writeRuntimeJSON("data/skill_files/" + sr::safeFileName(code) + ".json", fc);
    ++r.local_files_updated;
    addAssets(code);
  }
  if (auto st = rt_.ensureRuntimeBase(); !st) return fail(st.error());
  if (ctx.Done()) return fail(ctx.Err().error());
  summarize();
  r.completed_at = nowStamp();
  return out;
}

}  // namespace veskcore::skillsync
