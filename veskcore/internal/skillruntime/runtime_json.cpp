#include "veskcore/internal/skillruntime/runtime_json.h"

#include <optional>
#include <system_error>

#include "base/json/compare.h"
#include "base/json/reader.h"
#include "veskcore/internal/skillruntime/cache_records.h"
#include "veskcore/internal/skillruntime/paths.h"
#include "veskcore/platform/atomicfile/atomicfile.h"

namespace veskcore::skillruntime {
namespace {

namespace json = base::json;

std::optional<json::Object> decodeComparableJSON(std::string_view text) {
  auto v = json::Read(text);
  if (!v || !v->IsObject()) return std::nullopt;
  return std::move(v->AsObject());
}

}  // namespace

bool runtimeJSONUnchanged(const std::filesystem::path& target, std::string_view new_bytes) {
  const auto stored_text = readFileBytes(target);
  if (!stored_text) return false;
  auto stored = decodeComparableJSON(*stored_text);
  auto fresh = decodeComparableJSON(new_bytes);
  if (!stored || !fresh) return false;
  stored->Erase("synced_at");
  fresh->Erase("synced_at");
  const std::string* stored_schema = stored->FindString("schema");
  const std::string* fresh_schema = fresh->FindString("schema");
  if (stored_schema && *stored_schema == kSkillFileCacheSchema && fresh_schema &&
      *fresh_schema == *stored_schema) {
    stored->Erase("source");
    fresh->Erase("source");
  }
  return json::SameLiterally(json::Value(std::move(*stored)), json::Value(std::move(*fresh)));
}

base::Status writeRuntimeJSONBytes(const std::filesystem::path& root, std::string_view rel,
                                   std::string_view bytes) {
  const std::filesystem::path target = root / std::filesystem::path(rel);
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value()));
  if (runtimeJSONUnchanged(target, bytes)) return base::Ok();
  return atomicfile::WriteFile(target, bytes, {.temp_pattern = ".{base}.*.tmp", .mode = 0644});
}

}  // namespace veskcore::skillruntime
