// The desktop policy cache: the document the desktop shell posts, kept whole in
// RuntimeDir/data/desktop_bootstrap.json, and the yes-or-no switches read from it afresh
// on every question. Every switch defaults to allowed; a missing or unusable file allows all.
//   if (auto st = runtimepolicy::Save(dir, posted); !st) ...;
//   if (!runtimepolicy::WorkflowAllowed(dir)) return base::Fail("desktop_policy_workflow_disabled");
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"

namespace veskcore::runtimepolicy {

inline constexpr std::string_view kCacheSchema = "veskcore.desktop_policy_cache.v1";

// The part of the document the adapter reads.
struct Policy {
  std::string schema;
  base::json::Object config;  // policy.config: section name → switches
};

std::filesystem::path Path(std::string_view runtime_dir);
// Sorted keys, two-space indent, "\n"; written to a unique temporary file and renamed over.
[[nodiscard]] base::Status Save(std::string_view runtime_dir, const base::json::Object& document);
// Not found for a missing, unreadable or unusable file.
std::optional<Policy> Load(std::string_view runtime_dir);
bool boolAt(std::string_view runtime_dir, bool fallback, std::string_view section, std::string_view key);
bool boolMapValue(const base::json::Object* section, std::string_view key, bool fallback);
bool WorkflowAllowed(std::string_view runtime_dir);
bool PythonSkillAllowed(std::string_view runtime_dir);

}  // namespace veskcore::runtimepolicy
