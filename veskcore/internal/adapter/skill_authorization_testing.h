// Test support only: the skill sync writes three authorization caches, a skill fixture only
// the workspace-exec one; the other two are copies of it under their own schemas.
//   ASSERT_NO_FATAL_FAILURE(testing::CompleteSkillAuthorizationCaches(fx.dir()));
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "veskcore/internal/skillruntime/cache_records.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::adapter::testing {

// Writes the workspace and security-exec caches of the runtime directory dir from its
// workspace-exec cache.
inline void CompleteSkillAuthorizationCaches(const std::filesystem::path& dir) {
  namespace sr = skillruntime;
  const std::string exec = sr::testing::ReadText(dir / sr::kSkillWorkspaceExecFile);
  const std::string from(sr::kSkillWorkspaceExecutionCacheSchema);
  const auto at = exec.find(from);
  ASSERT_NE(at, std::string::npos) << exec;
  for (auto [rel, schema] : {std::pair{sr::kSkillWorkspaceFile, sr::kSkillWorkspaceCacheSchema},
                             std::pair{sr::kSkillSecurityExecFile, sr::kSkillSecurityExecutionCacheSchema}}) {
    std::string text = exec;
    text.replace(at, from.size(), schema);
    sr::testing::WriteText(dir / rel, text);
  }
}

}  // namespace veskcore::adapter::testing
