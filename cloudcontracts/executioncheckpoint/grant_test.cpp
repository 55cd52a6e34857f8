/*
 * Pins which identifiers are accepted, the error code Validate gives for a table of altered
 * grants, the fields that decide a scope, and how optional members look in JSON. The grants come
 * from shape functions that return by value, so a test may alter its copy freely. One test body
 * runs the whole validation table.
 */
#include "cloudcontracts/executioncheckpoint/grant.h"
#include "cloudcontracts/executioncheckpoint/checkpoint_testing.h"

#include <functional>

#include <gtest/gtest.h>

namespace cloudcontracts::executioncheckpoint {
namespace {

using testing::FirstAttempt;
using testing::Recovery;
using testing::Reexec;

// Both ends of the length range are tried: 1 and 512 bytes pass, 0 and 513 do not. A dash passes
// inside the name but not at its start.
TEST(StableIdentifierTest, Pattern) {
  EXPECT_TRUE(IsStableIdentifier("a"));
  EXPECT_TRUE(IsStableIdentifier("A9._:@-z"));
  EXPECT_TRUE(IsStableIdentifier(std::string(512, 'x')));
  EXPECT_FALSE(IsStableIdentifier(std::string(513, 'x')));
  EXPECT_FALSE(IsStableIdentifier(""));
  EXPECT_FALSE(IsStableIdentifier("-a"));
  EXPECT_FALSE(IsStableIdentifier("a b"));
  EXPECT_FALSE(IsStableIdentifier("a/b"));
  EXPECT_FALSE(IsStableIdentifier("é"));
}

struct ValidateCase {
  const char* name;
  // A function rather than a Grant, so the grant is built inside the running test and not while
  // the cases are registered.
  std::function<Grant()> make;
  const char* want;  // "" = valid
};

// A grant of one admitted shape with one change made to it.
std::function<Grant()> Changed(Grant (*shape)(), std::function<void(Grant&)> change) {
  // Captures by value because the returned function outlives this call. Each call starts from a
  // new shape, so changes do not add up.
  return [=] {
    Grant g = shape();
    change(g);
    return g;
  };
}

void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

class ValidateTest : public ::testing::TestWithParam<ValidateCase> {};

// The code is compared exactly, so a grant that breaks more than one rule also fixes which rule is
// checked first.
TEST_P(ValidateTest, FirstFailureWins) {
  const auto st = GetParam().make().Validate();
  if (std::string(GetParam().want).empty()) {
    EXPECT_TRUE(st) << st.error().text();
  } else {
    // Has to end the test on failure: a valid result holds no error for the next line to read.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), GetParam().want);
  }
}

// The unchanged shapes come first, as the baseline for the single changes after them: Recovery
// with only its schema set to kSchemaV2 must give execution_checkpoint_reexecution_required. The
// names become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateTest,
    ::testing::Values(
        ValidateCase{"FirstAttempt", FirstAttempt, ""}, ValidateCase{"Recovery", Recovery, ""},
        ValidateCase{"Reexecution", Reexec, ""},
        ValidateCase{"BindingVersionZero", Changed(FirstAttempt, [](Grant& g) { g.binding_version = 0; }),
                     "execution_checkpoint_grant_invalid"},
        ValidateCase{"TargetAttemptZero", Changed(FirstAttempt, [](Grant& g) { g.target.attempt_no = 0; }),
                     "execution_checkpoint_grant_invalid"},
        ValidateCase{"UnknownSchema", Changed(FirstAttempt, [](Grant& g) { g.schema = "v3"; }),
                     "execution_checkpoint_grant_invalid"},
        ValidateCase{"BlankBinding", Changed(FirstAttempt, [](Grant& g) { g.binding_id = ""; }),
                     "execution_checkpoint_grant_invalid"},
        ValidateCase{"V1WithReexecution", Changed(Reexec, [](Grant& g) { g.schema = kSchemaV1; }),
                     "execution_checkpoint_reexecution_invalid"},
        ValidateCase{"ReexecutionWithPreflight",
                     Changed(Reexec, [](Grant& g) { g.recovery_preflight_id = "p"; }),
                     "execution_checkpoint_reexecution_invalid"},
        ValidateCase{"V2WithoutReexecution", Changed(Recovery, [](Grant& g) { g.schema = kSchemaV2; }),
                     "execution_checkpoint_reexecution_required"},
        ValidateCase{"PreflightWithoutSource",
                     Changed(FirstAttempt, [](Grant& g) { g.recovery_preflight_id = "p"; }),
                     "execution_checkpoint_source_required"},
        ValidateCase{"SourceSameAttemptNo", Changed(Recovery, [](Grant& g) { g.source->attempt_no = 2; }),
                     "execution_checkpoint_source_invalid"},
        ValidateCase{"SourceSameProviderTask",
                     Changed(Recovery, [](Grant& g) { g.source->provider_task_id = "pt-2"; }),
                     "execution_checkpoint_source_invalid"},
        ValidateCase{"SourceOtherGeneration",
                     Changed(Recovery, [](Grant& g) { g.source->session_generation = "gen-4"; }),
                     "execution_checkpoint_source_invalid"},
        ValidateCase{"RecoveryWithoutPreflight",
                     Changed(Recovery, [](Grant& g) { g.recovery_preflight_id.clear(); }),
                     "execution_checkpoint_source_invalid"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SameScopeTest, IgnoresAttemptsAndReferenceButNotBindingVersion) {
  Grant a = Recovery(), b = FirstAttempt();
  b.reference = "other";
  b.target.attempt_no = 9;
  EXPECT_TRUE(a.SameScope(b));
  // The only change between the two checks, so it alone explains the second result.
  b.binding_version = 4;
  EXPECT_FALSE(a.SameScope(b));
}

TEST(GrantJsonTest, OptionalMembersAreLeftOut) {
  auto text = base::json::Encode(FirstAttempt());
  ASSERT_TRUE(text);
  // Searches the whole text, so an unset member may not appear as null either.
  EXPECT_EQ(text->find("source"), std::string::npos);
  EXPECT_EQ(text->find("reexecution"), std::string::npos);
  EXPECT_EQ(text->find("recovery_preflight_id"), std::string::npos);
  auto back = base::json::Decode<Grant>(*base::json::Encode(Reexec()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Reexec());
}

}  // namespace
}  // namespace cloudcontracts::executioncheckpoint
