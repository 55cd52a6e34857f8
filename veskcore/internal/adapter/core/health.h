// Health and readiness: the tools this desktop can run locally and the summary of the
// runtime cache folders. Server::Health builds the health object from these; the
// runtime sync reports the same summary.
//   auto tools = localSupportedTools(inventory);   // drops cloud-only skills
//   countJSONFiles(runtime_dir + "/data/skill_files");
#pragma once

#include <string>
#include <string_view>

#include "base/json/value.h"

namespace veskcore::adapter {

inline constexpr std::string_view kRuntimeName = "enterprise_ai_desktop";
inline constexpr std::string_view kServiceName = "tessiva-local-adapter";
inline constexpr std::string_view kRuntimeCacheSummarySchema = "veskcore.runtime_cache_summary.v1";

// The skill objects that can run here, whole and in order: drops scope "vesk_cloud" or
// "cloud" (first non-blank of execution_scope, runnable_scope, scope) and runtime types
// "python_cloud", "cloud_skill", "cloud_handler", "external_http", "llm_provider"
// (trimmed, lower-cased). Non-object entries have neither and pass.
base::json::Array localSupportedTools(const base::json::Array& skills);

// The summary object of runtime directory R (trimmed; ".runtime" when blank).
base::json::Value RuntimeCacheSummary(std::string_view runtime_dir);

// The path exists (links followed) and is not a folder.
bool fileExists(const std::string& path);
// Entries of the folder (not of subfolders) that are not folders and whose extension
// (from the last "." after the last "/" or "\") is ".json" in any letter case; 0 when
// the folder cannot be read.
long long countJSONFiles(const std::string& folder);

}  // namespace veskcore::adapter
