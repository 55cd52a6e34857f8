#include <cerrno>

#include "base/crypto.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/text.h"
#include "veskcore/internal/skillruntime/paths.h"
#include "veskcore/internal/skillsync/skill_sync.h"

namespace veskcore::skillsync {

namespace json = base::json;
namespace sr = veskcore::skillruntime;

json::Array mergeTargetedSkillMaps(const json::Array& existing, const json::Object& target,
                                   std::string_view skill_code) {
  json::Array out;
  bool replaced = false;
  for (const auto& e : existing) {
    const std::string* c = e.IsObject() ? e.AsObject().FindString("skill_code") : nullptr;
    if (c && base::TrimSpace(*c) == skill_code) {
      out.emplace_back(target);
      replaced = true;
    } else {
      out.push_back(e);
    }
  }
  if (!replaced) out.emplace_back(target);
  return out;
}

SyncOutcome SkillSync::SyncManagedCloudSkill(const base::Context& ctx, std::string_view skill_code) {
  SyncOutcome out;
  SyncResult& r = out.result;
  r.enterprise_code = "platform";
  r.completed_at = nowStamp();
  auto fail = [&](base::Error e) {
    out.status = std::unexpected(std::move(e));
    return out;
  };
  if (!rt_.config().ServiceWorker) return fail(base::Error("platform_service_worker_required"));
  const std::string code = base::TrimSpace(skill_code);
  if (code.empty()) return fail(base::Error("skill_code_required"));
  // It rewrites data/skill_workspace_exec.json like a bulk sync: one at a time.
  std::lock_guard lock(rt_.syncMu());
  const json::Object body{{"skill_code", code}};

  auto wsBody = postJSON(ctx, "/api/v1/cloud-worker/skills/workspace", body);
  if (!wsBody) return fail(wsBody.error());
  auto wv = json::Read(*wsBody);
  if (!wv) return fail(wv.error());
  const json::Array* skills = wv->IsObject() ? wv->AsObject().FindArray("skills") : nullptr;
  const std::string* wcode = skills && skills->size() == 1 && (*skills)[0].IsObject()
                                 ? (*skills)[0].AsObject().FindString("skill_code")
                                 : nullptr;
  if (!wcode || base::TrimSpace(*wcode) != code)
    return fail(base::Error("managed_cloud_skill_workspace_target_mismatch"));
  r.workspace_count = 1;

  json::Object exec;
  if (auto bytes = sr::readFileBytes(rt_.runtimeDir() / sr::kSkillWorkspaceExecFile)) {
    auto v = json::Read(*bytes);
    if (!v) return fail(base::Error("read_skill_workspace_execution_cache", v.error()));
    if (!v->IsObject())
      return fail(
          base::Error("read_skill_workspace_execution_cache", base::Error(std::string(json::kTypeMismatch))));
    exec = v->AsObject();
  } else if (bytes.error().SystemErrno() != ENOENT) {
    return fail(bytes.error());
  }
  exec.Set("schema", std::string(sr::kSkillWorkspaceExecutionCacheSchema));
  exec.Set("enterprise", "platform");
  exec.Set("synced_at", nowStamp());
  json::Array current;
  if (const auto* list = exec.FindArray("skills"))
    for (const auto& e : *list)
      if (e.IsObject()) current.push_back(e);
  auto entry = executionWorkspaceSkills(*skills);
  exec.Set("skills", mergeTargetedSkillMaps(current, entry[0].AsObject(), code));
  if (auto st = rt_.writeRuntimeJSON(sr::kSkillWorkspaceExecFile, exec); !st) return fail(st.error());

  auto catBody = postJSON(ctx, "/api/v1/cloud-worker/skills/catalog", body);
  if (!catBody) return fail(catBody.error());
  auto cv = json::Read(*catBody);
  if (!cv) return fail(cv.error());
  sr::catalogSkill skill;
  {
    const json::Object* m = cv->IsObject() ? cv->AsObject().FindObject("manifest") : nullptr;
    const json::Value* list = m ? m->Find("skills") : nullptr;
    std::vector<sr::catalogSkill> cat;
    if (list && !list->IsNull()) {
      json::DecodeContext dc(json::Members::kLenient);
      if (auto st = json::Codec<std::vector<sr::catalogSkill>>::Decode(*list, cat, dc); !st)
        return fail(st.error());
    }
    if (cat.size() != 1 || cat[0].skill_code != code)
      return fail(base::Error("managed_cloud_skill_catalog_target_mismatch"));
    skill = cat[0];
  }
  r.manifest_count = 1;
  if (skill.entry.empty()) skill.entry = skill.entry_file;

  auto fb = postJSON(ctx, "/api/v1/cloud-worker/skills/file", body);
  if (!fb) return fail(fb.error());
  auto fv = json::Read(*fb);
  if (!fv) return fail(fv.error());
  const json::Object* fs = fv->IsObject() ? fv->AsObject().FindObject("skill") : nullptr;
  if (!fs) return fail(base::Error(std::string(json::kTypeMismatch), base::Error("skill")));
  auto str = [&](std::string_view k) {
    const auto* s = fs->FindString(k);
    return s ? *s : std::string();
  };
  auto content = base::Base64Decode(str("content_base64"));
  if (!content) return fail(content.error());
  std::string entryName = base::FirstNonBlank(str("entry"), str("entry_file"));
  if (entryName.empty()) entryName = skill.entry;
  if (auto st = rt_.ensureRuntimeFiles(entryName, *content); !st) return fail(st.error());
  sr::skillFileCache fc{std::string(sr::kSkillFileCacheSchema),
                        nowStamp(),
                        baseSource() + "/api/v1/cloud-worker/skills/file",
                        code,
                        skill.skill_name,
                        entryName,
                        skill.runtime_type,
                        skill.execution_type,
                        base::IsBlank(skill.sha256) ? str("sha256") : skill.sha256};
  if (auto st = rt_.writeRuntimeJSON("data/skill_files/" + sr::safeFileName(code) + ".json", fc); !st)
    return fail(st.error());
  r.local_files_updated = 1;

  auto a = syncAssetsForSkill(ctx, json::Object{}, code);
  r.assets_ready = a.ready;
  r.assets_updated = a.updated;
  r.unavailable_skills = std::move(a.messages);
  if (auto st = ctx.Err(); !st) return fail(st.error());
  r.completed_at = nowStamp();
  return out;
}

}  // namespace veskcore::skillsync
