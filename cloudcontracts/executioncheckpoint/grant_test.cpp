#include "cloudcontracts/executioncheckpoint/grant.h"
#include "cloudcontracts/executioncheckpoint/checkpoint_testing.h"

#include <functional>

#include <gtest/gtest.h>

namespace cloudcontracts::executioncheckpoint {
namespace {

using testing::FirstAttempt;
using testing::Recovery;
using testing::Reexec;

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
  std::function<Grant()> make;
  const char* want;  // "" = valid
};

void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

class ValidateTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTest, FirstFailureWins) {
  const auto st = GetParam().make().Validate();
  if (std::string(GetParam().want).empty()) {
    EXPECT_TRUE(st) << st.error().text();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), GetParam().want);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ValidateTest,
                         ::testing::Values(ValidateCase{"FirstAttempt", FirstAttempt, ""},
                                           ValidateCase{"Recovery", Recovery, ""},
                                           ValidateCase{"Reexecution", Reexec, ""},
                                           ValidateCase{"BindingVersionZero",
                                                        [] {
                                                          auto g = FirstAttempt();
                                                          g.binding_version = 0;
                                                          return g;
                                                        },
                                                        "execution_checkpoint_grant_invalid"},
                                           ValidateCase{"TargetAttemptZero",
                                                        [] {
                                                          auto g = FirstAttempt();
                                                          g.target.attempt_no = 0;
                                                          return g;
                                                        },
                                                        "execution_checkpoint_grant_invalid"},
                                           ValidateCase{"UnknownSchema",
                                                        [] {
                                                          auto g = FirstAttempt();
                                                          g.schema = "v3";
                                                          return g;
                                                        },
                                                        "execution_checkpoint_grant_invalid"},
                                           ValidateCase{"BlankBinding",
                                                        [] {
                                                          auto g = FirstAttempt();
                                                          g.binding_id = "";
                                                          return g;
                                                        },
                                                        "execution_checkpoint_grant_invalid"},
                                           ValidateCase{"V1WithReexecution",
                                                        [] {
                                                          auto g = Reexec();
                                                          g.schema = kSchemaV1;
                                                          return g;
                                                        },
                                                        "execution_checkpoint_reexecution_invalid"},
                                           ValidateCase{"ReexecutionWithPreflight",
                                                        [] {
                                                          auto g = Reexec();
                                                          g.recovery_preflight_id = "p";
                                                          return g;
                                                        },
                                                        "execution_checkpoint_reexecution_invalid"},
                                           ValidateCase{"V2WithoutReexecution",
                                                        [] {
                                                          auto g = Recovery();
                                                          g.schema = kSchemaV2;
                                                          return g;
                                                        },
                                                        "execution_checkpoint_reexecution_required"},
                                           ValidateCase{"PreflightWithoutSource",
                                                        [] {
                                                          auto g = FirstAttempt();
                                                          g.recovery_preflight_id = "p";
                                                          return g;
                                                        },
                                                        "execution_checkpoint_source_required"},
                                           ValidateCase{"SourceSameAttemptNo",
                                                        [] {
                                                          auto g = Recovery();
                                                          g.source->attempt_no = 2;
                                                          return g;
                                                        },
                                                        "execution_checkpoint_source_invalid"},
                                           ValidateCase{"SourceSameProviderTask",
                                                        [] {
                                                          auto g = Recovery();
                                                          g.source->provider_task_id = "pt-2";
                                                          return g;
                                                        },
                                                        "execution_checkpoint_source_invalid"},
                                           ValidateCase{"SourceOtherGeneration",
                                                        [] {
                                                          auto g = Recovery();
                                                          g.source->session_generation = "gen-4";
                                                          return g;
                                                        },
                                                        "execution_checkpoint_source_invalid"},
                                           ValidateCase{"RecoveryWithoutPreflight",
                                                        [] {
                                                          auto g = Recovery();
                                                          g.recovery_preflight_id.clear();
                                                          return g;
                                                        },
                                                        "execution_checkpoint_source_invalid"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SameScopeTest, IgnoresAttemptsAndReferenceButNotBindingVersion) {
  Grant a = Recovery(), b = FirstAttempt();
  b.reference = "other";
  b.target.attempt_no = 9;
  EXPECT_TRUE(a.SameScope(b));
  b.binding_version = 4;
  EXPECT_FALSE(a.SameScope(b));
}

TEST(GrantJsonTest, OptionalMembersAreLeftOut) {
  auto text = base::json::Encode(FirstAttempt());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("source"), std::string::npos);
  EXPECT_EQ(text->find("reexecution"), std::string::npos);
  EXPECT_EQ(text->find("recovery_preflight_id"), std::string::npos);
  auto back = base::json::Decode<Grant>(*base::json::Encode(Reexec()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Reexec());
}

}  // namespace
}  // namespace cloudcontracts::executioncheckpoint
