#include "veskcore/internal/skillruntime/readiness.h"

#include <cstdlib>
#include <system_error>

#include "base/json/string_member.h"
#include "base/process.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "veskcore/internal/skillruntime/cache_records.h"
#include "veskcore/internal/skillruntime/paths.h"
#include "veskcore/internal/skillruntime/skill_rules.h"

namespace veskcore::skillruntime {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;

using base::json::TrimmedString;

std::string Env(std::string_view name) {
  if (name.empty()) return {};
  const char* v = std::getenv(std::string(name).c_str());
  return v ? base::TrimSpace(v) : std::string();
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool IsDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

struct dependencyReceipt {
  std::string schema;
  bool ready = false;
  std::string expires_at;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = dependencyReceipt;
    return j::Fields(j::Field("schema", &R::schema), j::Field("ready", &R::ready),
                     j::Field("expires_at", &R::expires_at));
  }
};

}  // namespace

std::vector<std::string> platformCandidates(const json::Array& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    const std::string* s = c.IfString();
    if (!s) continue;
    std::string trimmed = base::TrimSpace(*s);
    if (trimmed.empty()) continue;
    std::string probe = base::ToLowerASCII(trimmed);
    for (char& ch : probe)
      if (ch == '\\') ch = '/';
    if (probe.find("/bin/") != std::string::npos) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

bool isRemoteExecution(std::string_view execution_scope, std::string_view runtime_type) {
  const std::string scope = base::ToLowerASCII(base::TrimSpace(execution_scope));
  const std::string type = base::ToLowerASCII(base::TrimSpace(runtime_type));
  return scope == "vesk_cloud" || scope == "cloud" || type == "python_cloud" || type == "cloud_skill" ||
         type == "cloud_handler" || type == "external_http" || type == "llm_provider";
}

bool DependencyProber::readDependencyReceipt(std::string_view code) const {
  if (base::IsBlank(code)) return false;
  const fs::path p = runtime_dir / "data" / "dependency_readiness" / (safeFileName(code) + ".json");
  const auto text = readFileBytes(p);
  if (!text) return false;
  auto receipt = json::Decode<dependencyReceipt>(*text);
  if (!receipt || receipt->schema != kDependencyReadinessReceiptSchema || !receipt->ready) return false;
  if (receipt->expires_at.empty()) return true;
  const auto expires = base::ParseRFC3339(receipt->expires_at);
  return expires && expires->After(clock->Now());
}

bool DependencyProber::dependencyReady(const json::Object& dep, const json::Object* evidence) const {
  const std::string code = TrimmedString(dep, "code");
  if (evidence) {
    const auto given = evidence->FindBool(code);
    if (given && *given) return true;
  }
  if (readDependencyReceipt(code)) return true;

  const std::string kind = base::ToLowerASCII(TrimmedString(dep, "kind"));
  const std::string env_name = TrimmedString(dep, "environment");
  if (kind == "network") return !base::IsBlank(cloud_base_url);
  if (kind == "cloud_capability") return service_worker;
  if (kind == "os_capability") {
    if (code == "windows_process_control") return true;
    return code == "windows_powershell" && base::LookPath("powershell.exe").has_value();
  }
  if (kind == "configuration") {
    if (env_name.empty()) return false;
    const std::string value = Env(env_name);
    if (value.empty()) return false;
    if (base::ToLowerASCII(TrimmedString(dep, "value_type")) == "directory") return IsDirectory(value);
    return true;
  }
  if (kind == "external_executable") {
    if (env_name.empty()) return false;
    const std::string value = Env(env_name);
    return !value.empty() && Exists(value);
  }
  if (kind == "managed_file" || kind == "managed_runtime") {
    fs::path root = runtime_dir;
    if (!env_name.empty()) {
      const std::string value = Env(env_name);
      if (value.empty()) return false;
      root = value;
    }
    const json::Array* list = dep.FindArray("candidates");
    const std::vector<std::string> candidates = list ? platformCandidates(*list) : std::vector<std::string>{};
    if (candidates.empty()) return false;
    const std::string* policy = dep.FindString("candidate_policy");
    const bool any = policy && base::ToLowerASCII(base::TrimSpace(*policy)) == "any";
    for (std::string c : candidates) {
      fs::path path;
      if (c.front() == '/') {
        path = c;
      } else {
        // Both separators name directories, as on the desktop.
        for (char& ch : c)
          if (ch == '\\') ch = '/';
        path = root / c;
      }
      const bool exists = Exists(path);
      if (any && exists) return true;
      if (!any && !exists) return false;
    }
    return !any;
  }
  return false;
}

dependencyReadiness DependencyProber::checkRuntimeReadiness(const json::Object& requirements,
                                                            std::string_view adapter,
                                                            const json::Object* evidence) const {
  dependencyReadiness out;
  out.adapter = std::string(adapter);
  const std::string* status = requirements.FindString("declaration_status");
  if (requirements.empty() || !status || *status != "declared") return out;

  const json::Object* adapters = requirements.FindObject("adapters");
  const json::Object* declared = adapters ? adapters->FindObject(adapter) : nullptr;
  if (!declared) {
    out.ready = false;
    dependencyReadinessDetail detail;
    detail.code = std::string(adapter);
    detail.reason = "runtime_adapter_not_declared";
    detail.repair = json::Object{{"action", "contact_skill_publisher"}};
    out.missing.push_back(std::move(detail));
    return out;
  }
  if (const json::Array* deps = declared->FindArray("dependencies")) {
    for (const auto& d : *deps) {
      const json::Object* dep = d.IfObject();
      if (!dep) continue;
      const auto required = dep->FindBool("required");
      if (required && !*required) continue;
      if (dependencyReady(*dep, evidence)) continue;
      dependencyReadinessDetail detail;
      detail.code = TrimmedString(*dep, "code");
      detail.label = TrimmedString(*dep, "label");
      detail.kind = TrimmedString(*dep, "kind");
      detail.reason = "dependency_probe_failed";
      if (const json::Object* repair = dep->FindObject("repair")) detail.repair = *repair;
      out.missing.push_back(std::move(detail));
    }
  }
  out.ready = out.missing.empty();
  return out;
}

void summarizeRuntimeReadiness(const DependencyProber& prober, ReadinessSummary& summary,
                               const json::Array& execution_skills) {
  for (const auto& entry : execution_skills) {
    executionWorkspaceSkill skill;
    if (!json::FromValue(entry, skill)) continue;
    if (!skill.installed || !executionPermitted(skill) ||
        isRemoteExecution(skill.execution_scope, skill.runtime_type)) {
      continue;
    }
    if (!isFolderNameAsIs(skill.skill_code)) {
      // A code that cannot name its run folder could never run: refused here, not ready.
      ++summary.readiness_blocked;
      summary.unavailable_skills.push_back(skill.skill_code + ":" + std::string(kLocalSkillCodeInvalid));
      continue;
    }
    if (prober.checkRuntimeReadiness(skill.runtime_requirements, "local", nullptr).ready) {
      ++summary.locally_ready;
    } else {
      ++summary.readiness_blocked;
      summary.unavailable_skills.push_back(skill.skill_code + ":skill_runtime_dependencies_not_ready");
    }
  }
}

}  // namespace veskcore::skillruntime
