/*
 * Binds a skill list to the identity it was issued for, and decides whether a projection may be
 * used. Both hash functions build the same JSON envelope by hand around a shared identity block
 * and differ only in how the skill list is written. The validator takes a hash that is already
 * computed, so either form can be checked by the same rules.
 */
#include "veskcore/internal/skillruntime/authorization.h"

#include "base/crypto.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "base/timestamp.h"

namespace veskcore::skillruntime {
namespace {

namespace json = base::json;

// Leaves out content_hash, which cannot cover itself. A field added to the projection is not bound
// by the hash until it is listed here too.
json::Value IdentityBlock(const authorizationProjection& p) {
  return json::Object{{"schema", p.schema},
                      {"enterprise_code", p.enterprise_code},
                      {"user_id", p.user_id},
                      {"desktop_instance_code", p.desktop_instance_code},
                      {"session_generation", p.session_generation},
                      {"authorization_epoch", p.authorization_epoch},
                      {"issued_at", p.issued_at},
                      {"expires_at", p.expires_at}};
}

std::string HashOf(std::string_view text) { return "sha256:" + base::Sha256Hex(text); }

}  // namespace

std::string authorizationContentHash(const json::Value& skills, const authorizationProjection& projection) {
  std::string text = "{\"identity\":";
  // Values read from JSON are always finite, so the writer cannot fail here.
  (void)json::AppendValue(text, IdentityBlock(projection));
  text.append(",\"skills\":");
  (void)json::AppendValue(text, skills);
  text.push_back('}');
  return HashOf(text);
}

// A missing list is written as null and an empty one as [], so the two hash differently. The
// records' field order and omit flags also shape the hashed bytes.
std::string executionWorkspaceAuthorizationHash(
    const std::optional<std::vector<executionWorkspaceSkill>>& skills,
    const authorizationProjection& projection) {
  std::string text = "{\"identity\":";
  (void)json::AppendValue(text, IdentityBlock(projection));
  text.append(",\"skills\":");
  (void)json::Codec<std::optional<std::vector<executionWorkspaceSkill>>>::Encode(text, skills);
  text.push_back('}');
  return HashOf(text);
}

base::Status validateAuthorizationProjection(const authorizationProjection& p,
                                             const ExpectedAuthorizationIdentity& want,
                                             std::string_view computed_hash, const base::Clock& clock) {
  if (p.schema != kAuthorizationProjectionSchema || base::IsBlank(p.content_hash) ||
      base::IsBlank(p.authorization_epoch)) {
    return base::Fail(kAuthorizationProjectionInvalid);
  }
  // Surrounding blanks are ignored on both sides. Enterprise and instance codes also ignore case,
  // so " ENT-1 " matches "Ent-1", but "USER-7" does not match "user-7".
  const auto t = [](std::string_view s) { return base::TrimSpace(s); };
  if (!base::EqualFold(t(p.enterprise_code), t(want.enterprise_code)) || t(p.user_id) != t(want.user_id) ||
      !base::EqualFold(t(p.desktop_instance_code), t(want.instance_code)) ||
      t(p.session_generation) != t(want.session_generation)) {
    return base::Fail(kAuthorizationProjectionIdentityMismatch);
  }
  const auto expires = base::ParseRFC3339(p.expires_at);
  // An expiry that cannot be parsed counts as expired, and so does one equal to the current time.
  if (!expires || !expires->After(clock.Now())) return base::Fail(kAuthorizationProjectionExpired);
  // Runs last, so a projection that is both expired and altered reports the expiry.
  if (p.content_hash != computed_hash) return base::Fail(kAuthorizationProjectionIntegrityMismatch);
  return base::Ok();
}

base::Status validateAuthorizationProjection(const json::Value& skills,
                                             const ExpectedAuthorizationIdentity& want,
                                             const authorizationProjection& projection,
                                             const base::Clock& clock) {
  return validateAuthorizationProjection(projection, want, authorizationContentHash(skills, projection),
                                         clock);
}

}  // namespace veskcore::skillruntime
