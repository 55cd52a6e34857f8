/*
 * Checks how references are parsed, resolved against a data context and visited, with templates
 * written as JSON text. The resolving tests build the same small context afresh and compare either
 * the serialized result or the whole error text, so a change in wording or member order shows up.
 * Parsing is tested on its own first, and the last two tests cover the visiting walk and nesting
 * past the depth limit.
 */
#include "workflow/reference.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "workflow/definition.h"

namespace workflow {
namespace {

using base::json::Object;
using base::json::Value;

Value J(std::string_view text) {
  auto v = base::json::Read(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Expected texts list members in name order, whatever order the template has: "all" comes first in
// the template below, "actor" in its result.
std::string W(const Value& v) { return *base::json::Write(v); }

DataContext Context() {
  DataContext ctx;
  // n is present but null, title is a string and items an array, so paths that go on through them
  // fail differently from paths to absent members.
  ctx.workflow_input = J(R"({"title":"T","items":[{"v":1}],"n":null,"address":{"city":"Oslo"}})").AsObject();
  ctx.workflow_context = J(R"({"instance_id":"i-1","workflow_id":"wf"})").AsObject();
  ctx.node_results["fetch"] = J(R"({"order":{"total":12.5},"list":[1,2],"s":"x"})").AsObject();
  ctx.interactions["ask"] = J(R"({"answer":"yes","_interaction_id":"int-1","_actor_id":"u-7"})").AsObject();
  return ctx;
}

TEST(ParseReference, Forms) {
  struct Case {
    std::string text, root, node_id;
    std::vector<std::string> path;
  };
  // The last case keeps "0" as an ordinary text segment, not an array index.
  const Case cases[] = {
      {"$workflow.input", "workflow.input", "", {}},
      {"$workflow.context.instance_id", "workflow.context", "", {"instance_id"}},
      {"  $node.fetch-1.result.order.total\t", "node", "fetch-1", {"order", "total"}},
      {"$interaction.ask_2.result._actor_id", "interaction", "ask_2", {"_actor_id"}},
      {"$node.a.result.0", "node", "a", {"0"}},
  };
  for (const auto& c : cases) {
    auto r = ParseReference(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->root, c.root);
    EXPECT_EQ(r->node_id, c.node_id);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->raw, base::TrimSpace(c.text));
  }
  // Among the rules broken here: a complete root after "$", "result" after the node id, no empty
  // segment, and no white space, bracket or accented letter within a segment.
  for (const char* bad :
       {"$1", "$", "workflow.input", "$workflow", "$workflow.inputs", "$node.a", "$node.a.output",
        "$node..result", "$node.a.result.", "$node.a.result.x y", "$node.a b.result",
        "$interaction.a.result[0]", "$workflow.input\n.x", "$node.a.result.é"}) {
    auto r = ParseReference(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().text(), kReferenceInvalid);
  }
}

// "$" must come first after trimming, so "price $5" stays a literal. A member that is present with
// null resolves to null and does not count as missing.
TEST(ResolveInput, ReferencesAndLiterals) {
  const DataContext ctx = Context();
  const Object input = J(R"({
      "all": "$workflow.input",
      "spaced": "  $workflow.input.title ",
      "total": "$node.fetch.result.order.total",
      "actor": "$interaction.ask.result._actor_id",
      "bare": "$node.missing.result",
      "literal": "price $5",
      "blank": "   ",
      "nested": {"k": ["$workflow.context.instance_id", 3, true, null]},
      "nullref": "$workflow.input.n"})")
                           .AsObject();
  auto r = ResolveInput(input, ctx);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(
      W(Value(*r)),
      R"({"actor":"u-7","all":{"address":{"city":"Oslo"},"items":[{"v":1}],"n":null,"title":"T"},"bare":{},)"
      R"("blank":"   ","literal":"price $5","nested":{"k":["i-1",3,true,null]},"nullref":null,"spaced":"T",)"
      R"("total":12.5})");
}

TEST(ResolveInput, OptionalReferences) {
  const DataContext ctx = Context();
  auto r = ResolveInput(
      J(R"({"a":{"$optional_ref":"$workflow.input.missing"},"b":{"$optional_ref":"$workflow.input.title"},)"
        R"("arr":[1,{"$optional_ref":"$node.fetch.result.nope"},2,{"$optional_ref":"$node.none.result.x"},3]})")
          .AsObject(),
      ctx);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Omitted array elements close up: two of the five name missing paths, which leaves [1,2,3] with
  // no null in the gaps.
  EXPECT_EQ(W(Value(*r)), R"({"arr":[1,2,3],"b":"T"})");

  // A path that runs through a string is not "missing".
  auto through = ResolveInput(J(R"({"x":{"$optional_ref":"$workflow.input.title.deeper"}})").AsObject(), ctx);
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().text(), "x: workflow_reference_path_not_object:$workflow.input.title.deeper");

  // A whole template that is an optional reference.
  auto whole = ResolveInput(J(R"({"$optional_ref":"$workflow.input.address"})").AsObject(), ctx);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(W(Value(*whole)), R"({"city":"Oslo"})");
  // Omitting the whole template leaves no object to return, so a missing path that is fine for a
  // member is an error here.
  auto missing = ResolveInput(J(R"({"$optional_ref":"$workflow.input.zzz"})").AsObject(), ctx);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), kInputMustBeObject);
  auto scalar = ResolveInput(J(R"({"$optional_ref":"$workflow.input.title"})").AsObject(), ctx);
  ASSERT_FALSE(scalar.has_value());
  EXPECT_EQ(scalar.error().text(), kInputMustBeObject);

  // A non-string and a malformed reference both give the optional reference's own code instead of
  // workflow_reference_invalid.
  for (const char* bad : {R"({"x":{"$optional_ref":5}})", R"({"x":{"$optional_ref":"$bogus"}})"}) {
    auto e = ResolveInput(J(bad).AsObject(), ctx);
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_EQ(e.error().text(), "x: workflow_optional_reference_invalid");
  }
}

TEST(ResolveInput, ErrorTexts) {
  const DataContext ctx = Context();
  struct Case {
    std::string input, error;
  };
  // Each level puts its position in front of the code. A syntax error carries the code alone,
  // without the reference. An array or null cannot be walked into, hence "not object" for items.0
  // and n.x, while the absent node reads as an empty object that lacks x.
  const Case cases[] = {
      {R"({"items":[{"v":"$node.fetch.result.zzz"}]})",
       "items: [0]: v: workflow_reference_path_missing:$node.fetch.result.zzz"},
      {R"({"a":"$1"})", "a: workflow_reference_invalid"},
      {R"({"a":"  $workflow.input.items.0 "})",
       "a: workflow_reference_path_not_object:$workflow.input.items.0"},
      {R"({"a":"$workflow.input.n.x"})", "a: workflow_reference_path_not_object:$workflow.input.n.x"},
      {R"({"a":"$node.none.result.x"})", "a: workflow_reference_path_missing:$node.none.result.x"},
      {R"({"a":"$interaction.ask.result.answer.more"})",
       "a: workflow_reference_path_not_object:$interaction.ask.result.answer.more"},
  };
  for (const auto& c : cases) {
    auto r = ResolveInput(J(c.input).AsObject(), ctx);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The walk's own error keeps its code for callers that test it.
  auto ref = ParseReference("$node.none.result.x");
  auto walked = WalkReference(*ref, ctx);
  ASSERT_FALSE(walked.has_value());
  EXPECT_TRUE(walked.error().Is(kReferencePathMissing));
}

TEST(ResolveInput, TemplateIsNotChanged) {
  const DataContext ctx = Context();
  const Object input =
      J(R"({"a":"$workflow.input.title","b":{"$optional_ref":"$workflow.input.none"}})").AsObject();
  const Object before = input;
  ASSERT_TRUE(ResolveInput(input, ctx).has_value());
  EXPECT_EQ(W(Value(input)), W(Value(before)));
  auto empty = ResolveInput(Object(), ctx);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(WalkReferences, VisitsReferenceStringsAsWritten) {
  std::vector<std::string> seen;
  auto st =
      WalkReferences(J(R"({"a":" $x","b":[1,"$node.a.result",{"c":"lit"}],"o":{"$optional_ref":"$skip"},)"
                       R"("p":{"q":{"$optional_ref":"$skip2","r":"$seen"}}})"),
                     [&](const std::string& s) {
                       seen.push_back(s);
                       return base::Ok();
                     });
  ASSERT_TRUE(st.has_value());
  // The walk does not parse: " $x" has no valid root and is still visited. Under q, r is visited
  // although its neighbour $optional_ref is skipped.
  EXPECT_EQ(seen, (std::vector<std::string>{" $x", "$node.a.result", "$seen"}));
  auto stop = WalkReferences(J(R"(["$a","$b"])"),
                             [](const std::string& s) -> base::Status { return base::Fail("stop:" + s); });
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().text(), "stop:$a");
}

}  // namespace
}  // namespace workflow

namespace workflow {
namespace {

// Values built in memory can nest deeper than anything the capped reader accepts; the
// walks stop there instead of exhausting the stack.
TEST(ResolveInput, DeepTemplateBuiltInMemoryFailsCleanly) {
  Value deep("$workflow.input.title");
  // Each pass wraps the value in a one-element array, which puts the string more than
  // kMaxJsonDepth levels down.
  for (size_t i = 0; i < kMaxJsonDepth + 50; ++i) deep = Value(base::json::Array{std::move(deep)});
  Object input;
  input.Set("deep", std::move(deep));
  auto r = ResolveInput(input, Context());
  ASSERT_FALSE(r.has_value());
  // Only the ending is compared, since position prefixes come before the code.
  EXPECT_TRUE(r.error().text().ends_with(std::string(base::json::kTooDeep)))
      << r.error().text().substr(0, 80);
  // The visitor accepts every string, so the failure comes from the walk itself.
  EXPECT_FALSE(WalkReferences(input, [](const std::string&) { return base::Ok(); }).has_value());
}

}  // namespace
}  // namespace workflow
