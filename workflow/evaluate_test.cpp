/*
 * Tests condition evaluation and display text through tables of cases. Conditions are built from
 * JSON snippets by Op and J and run against the one data context that Context builds, so the
 * expected results depend on the values set there. Successful evaluations and errors have separate
 * tables, because the first compares a bool and the second the full error text.
 */
#include "workflow/evaluate.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"

namespace workflow {
namespace {

using base::json::Value;

// Bad JSON in a case is recorded as a failure with its text, and null stands in for the value so
// that the table can still be built.
Value J(std::string_view text) {
  auto v = base::json::Read(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

DataContext Context() {
  DataContext ctx;
  // The digit strings big and six lie on either side of 1e6, where display text changes to an
  // exponent; the "contains" cases rely on that.
  ctx.workflow_input = J(R"({"n":1,"s":"1","big":"1000000","six":"123456","list":[1,"a",{"k":1}],"nil":null,)"
                         R"("obj":{"b":2,"a":[1,2]}})")
                           .AsObject();
  ctx.interactions["ask"] = J(R"({"_actor_id":"u-7"})").AsObject();
  return ctx;
}

// Operands are JSON text, so a string needs its own quotes: "1" alone is the number 1. The right
// side defaults to null for cases that do not depend on it.
Condition Op(std::string op, std::string_view left, std::string_view right = "null") {
  return Condition{.op = std::move(op), .left = J(left), .right = J(right)};
}

TEST(EvaluateCondition, Operators) {
  const DataContext ctx = Context();
  struct Case {
    Condition c;
    bool want;
  };
  // Equality never crosses kinds, so the string "1" differs from 1 and true from 1, yet 1 equals
  // 1.0 even inside the object {"k":1}. Searching in a number, as in 5 contains 5, is false and
  // not an error.
  const Case cases[] = {
      {Op("eq", "1", R"("1")"), false},
      {Op("eq", "1", "1.0"), true},
      {Op("eq", R"("$workflow.input.n")", "1"), true},
      {Op("eq", "true", "1"), false},
      {Op("eq", "null", "null"), true},
      {Op("eq", R"({"a":[1,2],"b":2})", R"("$workflow.input.obj")"), true},
      {Op("eq", "[1,2]", "[2,1]"), false},
      {Op("ne", R"("a")", R"("b")"), true},
      {Op("gt", "2", "1"), true},
      {Op("gte", "1", "1.0"), true},
      {Op("lt", "-1", "0"), true},
      {Op("lte", "2", "1"), false},
      {Op("contains", R"("$workflow.input.list")", R"({"k":1.0})"), true},
      {Op("contains", R"("$workflow.input.list")", R"("1")"), false},
      {Op("contains", R"("$workflow.input.big")", "1000000"), false},
      {Op("contains", R"("$workflow.input.six")", "123456"), true},
      {Op("contains", R"("x 1e+06 y")", "1000000"), true},
      {Op("contains", R"("abc")", R"("")"), true},
      {Op("contains", "5", "5"), false},
      {Op("exists", R"("$workflow.input.nil")"), false},
      {Op("exists", R"("$workflow.input.n")"), true},
      {Op("exists", R"({"$optional_ref":"$workflow.input.none"})"), false},
      {Op("eq", R"("$interaction.ask.result._actor_id")", R"("u-7")"), true},
      {Condition{.op = "and"}, true},
      {Condition{.op = "or"}, false},
      {Condition{.op = "and", .items = {Op("eq", "1", "1"), Op("eq", "1", "2")}}, false},
      {Condition{.op = "or", .items = {Op("eq", "1", "2"), Op("eq", "1", "1")}}, true},
      // "or" stops at the first true item, so the later bad operator is never seen.
      {Condition{.op = "or", .items = {Op("eq", "1", "1"), Op("bogus", "1")}}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = EvaluateCondition(&cases[i].c, ctx);
    // The index is printed because many cases share an operator.
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().text();
    EXPECT_EQ(*r, cases[i].want) << "case " << i << " op " << cases[i].c.op;
  }
  EXPECT_TRUE(*EvaluateCondition(nullptr, ctx));
}

TEST(EvaluateCondition, Errors) {
  const DataContext ctx = Context();
  struct Case {
    Condition c;
    std::string error;
  };
  // Strings are not converted for ordering: input.s is "1" and still fails against 0. "exists" on
  // a missing path is an error unless the reference is marked optional. In the last case the first
  // item is true, so "and" goes on and meets the error in the second.
  const Case cases[] = {
      {Op("gt", R"("$workflow.input.s")", "0"), "workflow_condition_numeric_values_required"},
      {Op("lt", "1", "null"), "workflow_condition_numeric_values_required"},
      {Op("exists", R"("$workflow.input.none")"), "workflow_reference_path_missing:$workflow.input.none"},
      {Op("xor", "1", "2"), "workflow_condition_operator_invalid"},
      // Operands resolve first: an operand error wins over the operator error.
      {Op("xor", R"("$workflow.input.none")"), "workflow_reference_path_missing:$workflow.input.none"},
      {Op("eq", "1", R"("$bad ref")"), "workflow_reference_invalid"},
      {Condition{.op = "and", .items = {Op("eq", "1", "1"), Op("gt", R"("x")", "1")}},
       "workflow_condition_numeric_values_required"},
  };
  for (const auto& c : cases) {
    auto r = EvaluateCondition(&c.c, ctx);
    ASSERT_FALSE(r.has_value()) << c.error;
    // The whole text is compared, so the path after the colon in a missing-reference error is
    // checked too.
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(DisplayText, Forms) {
  struct Case {
    Value v;
    std::string want;
  };
  // An integer and a parsed number give the same text. Plain digits hold for 123456 and 0.0001,
  // while 1000000 and 0.00001 take an exponent. The object lists b first to show that keys are
  // sorted.
  const Case cases[] = {
      {J("1000000"), "1e+06"},
      {Value(int64_t{1000000}), "1e+06"},
      {J("123456"), "123456"},
      {J("0.0001"), "0.0001"},
      {J("0.00001"), "1e-05"},
      {J("1.5"), "1.5"},
      {J("1234567"), "1.234567e+06"},
      {J("true"), "true"},
      {J("null"), "<nil>"},
      {J(R"("s p")"), "s p"},
      {J(R"([1,"a",null])"), "[1 a <nil>]"},
      {J(R"({"b":1,"a":[true]})"), "map[a:[true] b:1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayText(c.v), c.want);
}

}  // namespace
}  // namespace workflow
