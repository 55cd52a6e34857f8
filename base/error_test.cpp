/*
 * Checks Error chains and the Result wrapper: joined texts, causes, conversion to and from
 * std::expected, equality and chaining. The tests share no state and build their values in place,
 * so their order does not matter.
 */
#include "base/error.h"

#include <cerrno>
#include <expected>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, WrappedTextJoinsWithColonAndKeepsCause) {
  Error inner("local_skill_not_in_workspace");
  Error outer("local_skill_snapshot_not_ready", inner);
  EXPECT_EQ(outer.text(), "local_skill_snapshot_not_ready:local_skill_not_in_workspace");
  EXPECT_EQ(outer.code(), "local_skill_snapshot_not_ready");
  EXPECT_TRUE(outer.Is("local_skill_not_in_workspace"));
  EXPECT_TRUE(outer.Is("local_skill_snapshot_not_ready"));
  // Is() compares whole codes and whole texts, so a shared prefix is not a match.
  EXPECT_FALSE(outer.Is("local_skill"));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "local_skill_not_in_workspace");
}

TEST(Error, WrapWithAnotherSeparatorKeepsTheCause) {
  Error e("real_joint_acceptance_evidence_unresolved", Error("resolver_down"), ": ");
  // The separator shapes the joined text only; Is() walks the cause links and never splits the
  // text.
  EXPECT_EQ(e.text(), "real_joint_acceptance_evidence_unresolved: resolver_down");
  EXPECT_TRUE(e.Is("resolver_down"));
}

TEST(Error, SystemErrorStaysRecognisable) {
  Error e = Error::FromErrno("atomic_replace_failed", ENOENT);
  // The part after the colon comes from strerror, so this expects its English message. The number
  // sits on the inner link, and SystemErrno() has to walk down to it.
  EXPECT_EQ(e.text(), "atomic_replace_failed:No such file or directory");
  EXPECT_EQ(e.SystemErrno(), ENOENT);
  EXPECT_EQ(Error("x").SystemErrno(), 0);
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail("odd_value");
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().text(), "odd_value");
}

TEST(Error, ResultConvertsBothWaysWithExpected) {
  std::expected<int, Error> plain = 5;
  Result<int> wrapped = plain;
  EXPECT_EQ(*wrapped, 5);
  std::expected<int, Error> back = wrapped;
  EXPECT_EQ(back.value(), 5);
  // The value type changes on the way, from const char* to std::string.
  Result<std::string> widened = Result<const char*>("abc");
  EXPECT_EQ(*widened, "abc");
  Status failed = std::expected<void, Error>(std::unexpect, Error("store_down"));
  EXPECT_EQ(failed.error().text(), "store_down");
  failed = Ok();
  EXPECT_TRUE(failed.has_value());
}

// Two failed results are equal when their errors are: the comparison inherited from
// std::expected took the right-hand Result for a plain value and called them unequal.
TEST(Error, ResultsCompareValueWithValueAndErrorWithError) {
  struct Case {
    Result<int> a, b;
    bool equal;
  };
  const Case cases[] = {
      {1, 1, true},          {1, 2, false}, {Fail("x"), Fail("x"), true}, {Fail("x"), Fail("y"), false},
      {1, Fail("x"), false},
  };
  // Both orders and != are tried for every pair, so an overload that takes one side for a plain
  // value shows up whichever side it is.
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
  Result<int> failed = Fail("x");
  // A failed result equals a matching unexpected error but no plain value; a successful one equals
  // its bare value.
  EXPECT_TRUE(failed == Fail("x"));
  EXPECT_FALSE(failed == 1);
  EXPECT_TRUE(Result<int>(1) == 1);
  EXPECT_TRUE(Status() == Status());
  EXPECT_FALSE(Status() == Status(Fail("x")));
  EXPECT_TRUE(Status(Fail("x")) == Fail("x"));
}

TEST(Error, ResultChainsStopAtTheFirstError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail("odd_value");
    return v / 2;
  };
  // 8 becomes 4, then 2. Below, 6 becomes 3 and the second call refuses it, while a result that
  // starts failed keeps "first" because half is not called.
  EXPECT_EQ(Result<int>(8).and_then(half).and_then(half).value(), 2);
  EXPECT_EQ(Result<int>(6).and_then(half).and_then(half).error().text(), "odd_value");
  EXPECT_EQ(Result<int>(Fail("first")).and_then(half).error().text(), "first");

  // transform wraps a plain return value itself, so the callable may change the type, here int to
  // std::string.
  EXPECT_EQ(Result<int>(4).transform([](int v) { return std::to_string(v); }).value(), "4");
  EXPECT_EQ(Result<int>(Fail("x")).transform([](int v) { return v + 1; }).error().text(), "x");
  EXPECT_EQ(Ok().transform([] { return 3; }).value(), 3);

  // Counts the calls of recover: the successful 7 passes it by, and the two failures after it
  // bring the count to 2.
  int calls = 0;
  auto recover = [&](const Error& e) -> Result<int> {
    ++calls;
    if (e.Is("retryable")) return 0;
    return Fail("fatal", e);
  };
  EXPECT_EQ(Result<int>(7).or_else(recover).value(), 7);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Result<int>(Fail("retryable")).or_else(recover).value(), 0);
  EXPECT_EQ(Result<int>(Fail("io")).or_else(recover).error().text(), "fatal:io");
  EXPECT_EQ(calls, 2);

  // A Status holds no value, so the callable takes no argument; the flag proves it ran, and its
  // own failure becomes the result of the chain.
  bool ran = false;
  Status st = Ok().and_then([&]() -> Status {
    ran = true;
    return Fail("second");
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(st.error().text(), "second");
}

}  // namespace
}  // namespace base
