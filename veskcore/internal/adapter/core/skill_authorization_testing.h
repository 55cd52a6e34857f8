// Test support only, free of any test framework (the benchmarks use it too): the skill sync
// writes three authorization caches, a skill fixture only the workspace-exec one; the other
// two are copies of it under their own schemas.
//   if (!testing::CompleteSkillAuthorizationCaches(fx.dir())) ...  // the fixture is broken
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/skillruntime/cache_records.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::adapter::testing {

// Writes the workspace and security-exec caches of the runtime directory dir from its
// workspace-exec cache; false, writing nothing, when that cache does not carry its schema.
[[nodiscard]] inline bool CompleteSkillAuthorizationCaches(const std::filesystem::path& dir) {
  namespace sr = skillruntime;
  const std::string exec = sr::testing::ReadText(dir / sr::kSkillWorkspaceExecFile);
  const std::string from(sr::kSkillWorkspaceExecutionCacheSchema);
  const auto at = exec.find(from);
  if (at == std::string::npos) return false;
  for (auto [rel, schema] : {std::pair{sr::kSkillWorkspaceFile, sr::kSkillWorkspaceCacheSchema},
                             std::pair{sr::kSkillSecurityExecFile, sr::kSkillSecurityExecutionCacheSchema}}) {
    std::string text = exec;
    text.replace(at, from.size(), schema);
    sr::testing::WriteText(dir / rel, text);
  }
  return true;
}

// The settings of a server over a skill fixture's runtime directory dir: the fixture's
// enterprise, user and instance, python3, nothing read from the environment.
inline Config SkillFixtureConfig(const std::filesystem::path& dir) {
  Config cfg = LoadConfig([](std::string_view) { return std::nullopt; });
  cfg.RuntimeDir = dir.string();
  cfg.PythonCommand = "python3";
  // Starting python3 on a loaded machine can outlast the default probe limit; the verdicts
  // under test come from a probe given the time a user on a slow machine would give it.
  ::setenv("TESSI_DESKTOP_ENTRY_PROBE_TIMEOUT_MS", "120000", 1);
  cfg.EnterpriseCode = skillruntime::testing::kEnterprise;
  cfg.UserID = skillruntime::testing::kUser;
  cfg.InstanceCode = skillruntime::testing::kInstance;
  return cfg;
}

}  // namespace veskcore::adapter::testing
