// The one write discipline of the skill caches: two-space indented JSON and a newline,
// left alone when the stored file says the same (ignoring synced_at, and source for
// skill file caches), otherwise a temporary file beside the target and an atomic replace.
//   auto st = writeRuntimeJSON(runtime_dir, "data/skill_files/demo.json", file_cache);
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace veskcore::skillruntime {

// Writes bytes (already in their final form) to root/rel by the discipline above.
[[nodiscard]] base::Status writeRuntimeJSONBytes(const std::filesystem::path& root, std::string_view rel,
                                                 std::string_view bytes);

template <class T>
[[nodiscard]] base::Status writeRuntimeJSON(const std::filesystem::path& root, std::string_view rel,
                                            const T& value) {
  base::Result<std::string> text;
  if constexpr (std::is_same_v<T, base::json::Value>) {
    text = base::json::WriteIndented(value);
  } else if constexpr (std::is_same_v<T, base::json::Object>) {
    text = base::json::WriteIndented(base::json::Value(value));
  } else {
    text = base::json::EncodeIndented(value);
  }
  if (!text) return std::unexpected(text.error());
  text->push_back('\n');
  return writeRuntimeJSONBytes(root, rel, *text);
}

// True when the stored file's content equals the new bytes by the unchanged rule.
bool runtimeJSONUnchanged(const std::filesystem::path& target, std::string_view new_bytes);

}  // namespace veskcore::skillruntime
