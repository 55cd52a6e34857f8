#include "veskcore/internal/skillruntime/runtime_json.h"

#include <optional>
#include <system_error>

#include "base/json/reader.h"
#include "veskcore/internal/skillruntime/cache_records.h"
#include "veskcore/internal/skillruntime/paths.h"
#include "veskcore/platform/atomicfile/atomicfile.h"

namespace veskcore::skillruntime {
namespace {

namespace json = base::json;

// Deep equality with numbers compared as their decimal text, as the stored files are
// compared by what they say rather than by the doubles they would decode to.
bool SameComparable(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::kNull:
      return true;
    case json::Kind::kBool:
      return a.AsBool() == b.AsBool();
    case json::Kind::kNumber:
      return a.AsNumber().text() == b.AsNumber().text();
    case json::Kind::kString:
      return a.AsString() == b.AsString();
    case json::Kind::kArray: {
      const auto& x = a.AsArray();
      const auto& y = b.AsArray();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!SameComparable(x[i], y[i])) return false;
      return true;
    }
    case json::Kind::kObject: {
      const auto& x = a.AsObject();
      const auto& y = b.AsObject();
      if (x.size() != y.size()) return false;
      for (const auto& m : x) {
        const json::Value* other = y.Find(m.key);
        if (!other || !SameComparable(m.value, *other)) return false;
      }
      return true;
    }
  }
  return false;
}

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
  if (stored_schema && *stored_schema == kSkillFileCacheSchema && fresh_schema && *fresh_schema == *stored_schema) {
    stored->Erase("source");
    fresh->Erase("source");
  }
  return SameComparable(json::Value(std::move(*stored)), json::Value(std::move(*fresh)));
}

base::Status writeRuntimeJSONBytes(const std::filesystem::path& root, std::string_view rel, std::string_view bytes) {
  const std::filesystem::path target = root / std::filesystem::path(rel);
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value()));
  if (runtimeJSONUnchanged(target, bytes)) return base::Ok();
  return atomicfile::WriteFile(target, bytes, {.temp_pattern = ".{base}.*.tmp", .mode = 0644});
}

}  // namespace veskcore::skillruntime
