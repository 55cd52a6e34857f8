#include "veskcore/internal/runtimepolicy/policy.h"

#include <system_error>

#include "base/file.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "veskcore/platform/atomicfile/atomicfile.h"

namespace veskcore::runtimepolicy {

namespace fs = std::filesystem;
namespace json = base::json;

fs::path Path(std::string_view runtime_dir) {
  std::string dir = base::TrimSpace(runtime_dir);
  if (dir.empty())
    dir = ".runtime";
  else
    dir = std::string(runtime_dir);
  return fs::path(dir) / "data" / "desktop_bootstrap.json";
}

base::Status Save(std::string_view runtime_dir, const json::Object& document) {
  fs::path path = Path(runtime_dir);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return base::Fail("desktop_policy_dir_failed", base::Error(ec.message()));
  auto text = json::WriteIndented(json::Value(document));
  if (!text) return std::unexpected(text.error());
  text->push_back('\n');
  // A unique temporary name: two saves at once never tear the file (a torn file would
  // read as no document, which allows everything).
  return atomicfile::WriteFile(path, *text, {.temp_pattern = ".{base}.*.tmp", .mode = 0644});
}

std::optional<Policy> Load(std::string_view runtime_dir) {
  auto text = base::ReadFile(Path(runtime_dir));
  if (!text) return std::nullopt;
  auto v = json::Read(*text);
  if (!v || !v->IsObject()) return std::nullopt;
  const json::Object& doc = *v->IfObject();
  Policy p;
  if (const json::Value* schema = doc.Find("schema"); schema && !schema->IsNull()) {
    if (!schema->IsString()) return std::nullopt;
    p.schema = *schema->IfString();
  }
  if (const json::Value* policy = doc.Find("policy"); policy && !policy->IsNull()) {
    if (!policy->IsObject()) return std::nullopt;
    if (const json::Value* config = policy->IfObject()->Find("config"); config && !config->IsNull()) {
      if (!config->IsObject()) return std::nullopt;
      p.config = *config->IfObject();
    }
  }
  return p;
}

bool boolMapValue(const json::Object* section, std::string_view key, bool fallback) {
  if (!section) return fallback;
  const json::Value* v = section->Find(key);
  if (!v) return fallback;
  if (v->IsBool()) return v->AsBool();
  if (const json::Number* n = v->IfNumber()) return n->AsDouble() != 0;
  if (const std::string* s = v->IfString()) {
    std::string t = base::TrimSpace(*s);
    if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
    if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  }
  return fallback;
}

bool boolAt(std::string_view runtime_dir, bool fallback, std::string_view section, std::string_view key) {
  auto p = Load(runtime_dir);
  if (!p) return fallback;
  return boolMapValue(p->config.FindObject(section), key, fallback);
}

bool WorkflowAllowed(std::string_view runtime_dir) {
  return boolAt(runtime_dir, true, "local_execution", "allow_workflow");
}

bool PythonSkillAllowed(std::string_view runtime_dir) {
  return boolAt(runtime_dir, true, "local_execution", "allow_python_skill");
}

}  // namespace veskcore::runtimepolicy
