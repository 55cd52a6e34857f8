// The authorization projection check and the content hash that binds a skill list to a
// projection's identity. Execution verifies data/skill_workspace_exec.json with them,
// taking the file's integrity_hash as the projection's content hash.
//   auto st = validateAuthorizationProjection(projection, want, executionWorkspaceAuthorizationHash(skills,
//   p));
//   // "authorization_projection_expired", ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json/value.h"
#include "veskcore/internal/skillruntime/cache_records.h"

namespace veskcore::skillruntime {

inline constexpr std::string_view kAuthorizationProjectionInvalid = "authorization_projection_invalid";
inline constexpr std::string_view kAuthorizationProjectionIdentityMismatch =
    "authorization_projection_identity_mismatch";
inline constexpr std::string_view kAuthorizationProjectionExpired = "authorization_projection_expired";
inline constexpr std::string_view kAuthorizationProjectionIntegrityMismatch =
    "authorization_projection_integrity_mismatch";

// The identity a projection must have been issued for.
struct ExpectedAuthorizationIdentity {
  std::string enterprise_code, user_id, instance_code, session_generation;
};

// "sha256:" + hex SHA-256 of {"identity": the eight identity fields, "skills": list} in
// the record form (keys sorted at every depth, numbers as doubles).
std::string authorizationContentHash(const base::json::Value& skills,
                                     const authorizationProjection& projection);

// The same over typed execution records, each written in its field order.
std::string executionWorkspaceAuthorizationHash(
    const std::optional<std::vector<executionWorkspaceSkill>>& skills,
    const authorizationProjection& projection);

// Checks in order: schema/content hash/epoch present, identity, expiry, then that
// projection.content_hash equals computed_hash byte for byte.
[[nodiscard]] base::Status validateAuthorizationProjection(const authorizationProjection& projection,
                                                           const ExpectedAuthorizationIdentity& want,
                                                           std::string_view computed_hash,
                                                           const base::Clock& clock = base::RealClock());

// The check over a free-form skill list (the workspace and security caches).
[[nodiscard]] base::Status validateAuthorizationProjection(const base::json::Value& skills,
                                                           const ExpectedAuthorizationIdentity& want,
                                                           const authorizationProjection& projection,
                                                           const base::Clock& clock = base::RealClock());

}  // namespace veskcore::skillruntime
