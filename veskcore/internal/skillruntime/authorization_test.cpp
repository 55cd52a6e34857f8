// The projection check in its order of failures, and the content hashes against an
// independent python3 oracle.
#include <gtest/gtest.h>

#include "base/process.h"
#include "veskcore/internal/skillruntime/authorization.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::skillruntime {
namespace {

namespace json = base::json;

// content_hash stays empty for the caller to fill. The expiry carries a fraction and an offset (it
// is 2098-12-31T16:00:00.25Z), which a hash over reformatted times would not reproduce.
authorizationProjection Projection() {
  authorizationProjection p;
  p.schema = std::string(kAuthorizationProjectionSchema);
  p.enterprise_code = "Ent-1";
  p.user_id = "user-7";
  p.desktop_instance_code = "Desk-01";
  p.session_generation = "gen-3";
  p.authorization_epoch = "epoch-42";
  p.issued_at = "2026-01-01T00:00:00Z";
  p.expires_at = "2099-01-01T00:00:00.25+08:00";
  return p;
}

json::Value Skills() {
  return json::Read(testing::ReadText(std::string(TESSIVA_TESTDATA_DIR) + "/skills_for_hash.json")).value();
}

// Feeds the projection and the skill list to the script on standard input and reads back two
// lines: the free-form hash first, the typed one second. The two are compared separately because
// typed records are written in field order rather than sorted key order. It needs a python3 that
// can be started, and stops at the ASSERT with the script's stderr or the start error otherwise.
TEST(ContentHashTest, MatchesTheOracleForFreeFormAndTypedLists) {
  const json::Value skills = Skills();
  authorizationProjection p = Projection();
  const std::string input =
      json::Write(json::Value(json::Object{{"projection", json::ToValue(p).value()}, {"skills", skills}}))
          .value();
  base::ProcessOptions o;
  o.program = "python3";
  o.args = {std::string(TESSIVA_TESTDATA_DIR) + "/content_hash_oracle.py"};
  o.stdin_data = input;
  auto run = base::RunProcess(o, base::Context::Background());
  ASSERT_TRUE(run && run->Success()) << (run ? run->stderr_data : run.error().text());
  const std::string& lines = run->stdout_data;
  const std::string plain = lines.substr(0, lines.find('\n'));
  // 71 is the 7 characters of "sha256:" plus 64 hex digits, which also cuts off the newline at the
  // end.
  const std::string typed_hash = lines.substr(lines.find('\n') + 1, 71);

  EXPECT_EQ(authorizationContentHash(skills, p), plain);
  std::optional<std::vector<executionWorkspaceSkill>> typed;
  // Decodes the same list into typed records, so both hashes start from identical input.
  ASSERT_TRUE(json::FromValue(skills, typed));
  EXPECT_EQ(executionWorkspaceAuthorizationHash(typed, p), typed_hash);
  // content_hash is not part of what it hashes.
  p.content_hash = "sha256:whatever";
  EXPECT_EQ(authorizationContentHash(skills, p), plain);
}

// The free-form and typed forms can agree here because they differ only in how an entry is
// written, and neither null nor [] holds an entry.
TEST(ContentHashTest, MissingListIsNullAndEmptyIsBrackets) {
  const authorizationProjection p = Projection();
  EXPECT_NE(authorizationContentHash(json::Value(), p),
            authorizationContentHash(json::Value(json::Array{}), p));
  EXPECT_EQ(executionWorkspaceAuthorizationHash(std::nullopt, p), authorizationContentHash(json::Value(), p));
  EXPECT_EQ(executionWorkspaceAuthorizationHash(std::vector<executionWorkspaceSkill>{}, p),
            authorizationContentHash(json::Value(json::Array{}), p));
}

TEST(ProjectionCheckTest, FailuresInOrder) {
  const json::Value skills = Skills();
  const ExpectedAuthorizationIdentity want{.enterprise_code = " ENT-1 ",
                                           .user_id = "user-7",
                                           .instance_code = "desk-01",
                                           .session_generation = "gen-3"};
  // The hash is taken before the change is applied, so changing an identity field also leaves a
  // stale hash behind. The cases that expect an earlier error therefore prove the order of the
  // checks as well.
  const auto check = [&](const std::function<void(authorizationProjection&)>& change,
                         ExpectedAuthorizationIdentity w) -> std::string {
    authorizationProjection p = Projection();
    p.content_hash = authorizationContentHash(skills, p);
    change(p);
    auto st = validateAuthorizationProjection(skills, w, p);
    return st ? "ok" : st.error().text();
  };
  const auto same = [](authorizationProjection&) {};
  EXPECT_EQ(check(same, want), "ok");
  // The stale hash would fail too, but the schema is looked at first.
  EXPECT_EQ(check([](auto& p) { p.schema += "x"; }, want), "authorization_projection_invalid");
  EXPECT_EQ(check([](auto& p) { p.authorization_epoch = " "; }, want), "authorization_projection_invalid");
  EXPECT_EQ(check([](auto& p) { p.content_hash = ""; }, want), "authorization_projection_invalid");
  ExpectedAuthorizationIdentity upper_user = want;
  upper_user.user_id = "USER-7";
  EXPECT_EQ(check(same, upper_user), "authorization_projection_identity_mismatch");
  ExpectedAuthorizationIdentity other_generation = want;
  other_generation.session_generation = "gen-4";
  EXPECT_EQ(check(same, other_generation), "authorization_projection_identity_mismatch");
  // Only the expiry changes, and it is tested ahead of the hash, so the answer is expired rather
  // than an integrity mismatch.
  EXPECT_EQ(check([](auto& p) { p.expires_at = "2020-01-01T00:00:00Z"; }, want),
            "authorization_projection_expired");
  EXPECT_EQ(check([](auto& p) { p.expires_at = "soon"; }, want), "authorization_projection_expired");
  // The hash covers the identity block, so a changed epoch no longer matches.
  EXPECT_EQ(check([](auto& p) { p.authorization_epoch = "epoch-43"; }, want),
            "authorization_projection_integrity_mismatch");
  // Index 10 lies past the 7-character prefix, at the fourth hex digit. Flipping its lowest bit
  // alters one character and keeps the length, so the comparison has to look at the content.
  EXPECT_EQ(check([](auto& p) { p.content_hash[10] ^= 1; }, want),
            "authorization_projection_integrity_mismatch");
}

}  // namespace
}  // namespace veskcore::skillruntime
