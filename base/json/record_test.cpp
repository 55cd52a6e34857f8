/*
 * Checks how structs turn into JSON bytes and back, driven by the field list each struct's
 * JsonFields returns. That list fixes the member names, their written order and rules such as
 * kOmitEmpty and kRequired, so the expected strings mirror it exactly. Data goes from a struct
 * through Encode or EncodeCanonical to text, and through Decode or DecodeStrictContract back to a
 * struct, with ToValue and FromValue as a route through a Value. The tests share these structs but
 * no state, so one change to a field list can shift the expected bytes of several tests.
 */
#include "base/json/record.h"

#include <gtest/gtest.h>

namespace base::json {
namespace {

// Neither field carries a rule, so a default Position is still written in full as {"x":0,"y":0}.
struct Position {
  double x = 0, y = 0;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Position;
    return j::Fields(j::Field("x", &R::x), j::Field("y", &R::y));
  }
};

// Here position is a plain nested record and appears even when all its values are zero, while
// config, output_schema and input disappear when empty.
struct Node {
  std::string id;
  Position position;
  Object config;
  // Holds JSON as text. Writing strips the white space between tokens but keeps member order and
  // number spelling, so 1.0 stays 1.0 here while a Number 30.0 in config becomes 30.
  RawJson output_schema;
  // An optional holding an empty Object counts as empty under kOmitEmpty, just like no Object, so
  // the difference between the two is lost on writing.
  std::optional<Object> input;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Node;
    return j::Fields(j::Field("id", &R::id), j::Field("position", &R::position),
                     j::Field("config", &R::config, j::kOmitEmpty),
                     j::Field("output_schema", &R::output_schema, j::kOmitEmpty),
                     j::Field("input", &R::input, j::kOmitEmpty));
  }
};

// Mixes marked and unmarked fields of many kinds. Unmarked ones show their empty form: null for an
// absent optional, [] for a plain vector, 0 for a number. Marked ones drop out at zero, false or
// empty.
struct Graph {
  std::string name;
  int64_t revision = 0;
  int64_t version = 0;
  // Three states survive a round trip: absent is null, present but empty is [], and otherwise the
  // elements are listed. A plain vector such as tags has no absent state.
  std::optional<std::vector<Node>> nodes;
  std::vector<std::string> tags;
  std::optional<Position> origin;
  std::map<std::string, int64_t> limits;
  Timestamp at;
  std::optional<Timestamp> done_at;
  uint32_t pid = 0;
  bool on = false;
  Value extra;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Graph;
    return j::Fields(j::Field("name", &R::name), j::Field("revision", &R::revision),
                     j::Field("version", &R::version, j::kOmitEmpty), j::Field("nodes", &R::nodes),
                     j::Field("tags", &R::tags), j::Field("origin", &R::origin),
                     j::Field("limits", &R::limits, j::kOmitEmpty), j::Field("at", &R::at),
                     j::Field("done_at", &R::done_at, j::kOmitEmpty), j::Field("pid", &R::pid, j::kOmitEmpty),
                     j::Field("on", &R::on, j::kOmitEmpty), j::Field("extra", &R::extra, j::kOmitEmpty));
  }
};

// CaseInsensitive applies to the record's whole field list, whereas kRequired applies to count
// alone.
struct Loose {
  std::string task_id;
  int64_t count = 0;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Loose;
    return j::Fields(j::Field("task_id", &R::task_id), j::Field("count", &R::count, j::kRequired))
        .CaseInsensitive();
  }
};

TEST(RecordTest, EncodesInDeclaredOrderWithRules) {
  Graph g;
  // A default Graph shows which fields have no kOmitEmpty. A default Timestamp is not dropped or
  // written as null but appears as year 1 in UTC.
  EXPECT_EQ(*Encode(g),
            R"({"name":"","revision":0,"nodes":null,"tags":[],"origin":null,"at":"0001-01-01T00:00:00Z"})");
  g.name = "a<b";
  g.version = 3;
  g.nodes.emplace();
  Node n;
  n.id = "n1";
  n.config.Set("timeout", Value(Number::FromText("30.0")));
  n.config.Set("b", 0.5);
  // Numbers in a free-form object are written in a normal form whatever their source text: 1e21
  // becomes 1e+21 and 30.0 becomes 30.
  n.config.Set("a", Value(Number::FromText("1e21")));
  n.output_schema.text = "{ \"type\" : \"object\", \"b\":1.0 }";
  n.input = Object{};  // empty: left out
  g.nodes->push_back(n);
  // Covers two edge cases for doubles: 0.0000001 switches to the exponent form 1e-7, and negative
  // zero keeps its sign as -0.
  g.origin = Position{0.0000001, -0.0};
  g.limits = {{"z", 1}, {"a", -2}};
  // The trailing zero of the fraction goes, .120 to .12, but the +08:00 offset stays and is not
  // converted to UTC.
  g.at = *ParseRFC3339("2026-01-02T03:04:05.120+08:00");
  g.pid = 7;
  g.on = true;
  // The empty array under x is kept, because kOmitEmpty looks at the extra field as a whole and
  // not at members inside it.
  g.extra = Object{{"y", 1}, {"x", Array{}}};
  EXPECT_EQ(
      *Encode(g),
      R"({"name":"a\u003cb","revision":0,"version":3,"nodes":[{"id":"n1","position":{"x":0,"y":0},)"
      R"("config":{"a":1e+21,"b":0.5,"timeout":30},"output_schema":{"type":"object","b":1.0}}],)"
      R"("tags":[],"origin":{"x":1e-7,"y":-0},"limits":{"a":-2,"z":1},"at":"2026-01-02T03:04:05.12+08:00",)"
      R"("pid":7,"on":true,"extra":{"x":[],"y":1}})");
  // The canonical form sorts names at each level, even inside the raw schema, where b now comes
  // before type. Number spelling there is still kept, so b stays 1.0.
  EXPECT_EQ(
      *EncodeCanonical(g),
      R"({"at":"2026-01-02T03:04:05.12+08:00","extra":{"x":[],"y":1},"limits":{"a":-2,"z":1},"name":"a\u003cb",)"
      R"("nodes":[{"config":{"a":1e+21,"b":0.5,"timeout":30},"id":"n1","output_schema":{"b":1.0,"type":"object"},)"
      R"("position":{"x":0,"y":0}}],"on":true,"origin":{"x":1e-7,"y":-0},"pid":7,"revision":0,"tags":[],"version":3})");
}

// The input is deliberately not in written form: it has spaces in the raw schema and unsorted
// names in config. The first write normalizes it, and a second read and write must then change
// nothing.
TEST(RecordTest, WriteReadWriteIsByteStable) {
  const char* in =
      R"({"name":"x","revision":-4,"nodes":[{"id":"a","position":{"x":1.5,"y":2},"config":{"k":[1,{"b":2,"a":1}]},)"
      R"("output_schema":{ "z" : 1e2, "a" : "\u00e9<" }}],"tags":["t"],"origin":null,"at":"2026-01-02T03:04:05Z"})";
  auto g = Decode<Graph>(in, {.members = Members::kStrict});
  ASSERT_TRUE(g) << g.error().text();
  // Decoding keeps the raw member exactly as it stood in the source, inner spaces and escapes
  // included. Compacting happens at encoding.
  EXPECT_EQ(g->nodes->at(0).output_schema.text, R"({ "z" : 1e2, "a" : "\u00e9<" })");
  auto once = Encode(*g);
  ASSERT_TRUE(once);
  EXPECT_EQ(
      *once,
      R"({"name":"x","revision":-4,"nodes":[{"id":"a","position":{"x":1.5,"y":2},"config":{"k":[1,{"a":1,"b":2}]},)"
      R"("output_schema":{"z":1e2,"a":"\u00e9\u003c"}}],"tags":["t"],"origin":null,"at":"2026-01-02T03:04:05Z"})");
  auto again = Decode<Graph>(*once, {.members = Members::kStrict});
  ASSERT_TRUE(again);
  EXPECT_EQ(*Encode(*again), *once);
}

TEST(RecordTest, AbsentAndEmptyListsRoundTrip) {
  auto a = Decode<Graph>(R"({"nodes":[]})");
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->nodes);
  EXPECT_TRUE(a->nodes->empty());
  EXPECT_NE(Encode(*a)->find(R"("nodes":[])"), std::string::npos);
  auto b = Decode<Graph>(R"({"nodes":null})");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->nodes);
  EXPECT_NE(Encode(*b)->find(R"("nodes":null)"), std::string::npos);
}

// Unmarked containers that tell absent (null) from empty ([] / {}), and the same ones
// left out when marked: absent and empty are then both left out.
struct Sections {
  Nullable<Object> evidence;
  Nullable<std::map<std::string, double>> thresholds;
  Nullable<std::vector<std::string>> drift;
  // The one marked field here. A present but empty Object is left out, so after a round trip it
  // comes back absent.
  Nullable<Object> omitted;
  static constexpr auto JsonFields() {
    return Fields(Field("evidence", &Sections::evidence), Field("thresholds", &Sections::thresholds),
                  Field("drift", &Sections::drift), Field("omitted", &Sections::omitted, kOmitEmpty));
  }
};

TEST(RecordTest, NullableContainersTellAbsentFromEmpty) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({})", R"({"evidence":null,"thresholds":null,"drift":null})"},
      {R"({"evidence":null,"thresholds":null,"drift":null,"omitted":null})",
       R"({"evidence":null,"thresholds":null,"drift":null})"},
      {R"({"evidence":{},"thresholds":{},"drift":[],"omitted":{}})",
       R"({"evidence":{},"thresholds":{},"drift":[]})"},
      {R"({"evidence":{"b":1,"a":2},"thresholds":{"m":0.5},"drift":["x"],"omitted":{"k":true}})",
       R"({"evidence":{"a":2,"b":1},"thresholds":{"m":0.5},"drift":["x"],"omitted":{"k":true}})"},
  };
  for (const auto& c : cases) {
    auto v = Decode<Sections>(c.in, {.members = Members::kStrict});
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(*Encode(*v), c.out) << c.in;
    // Reads the expected output back in and writes it again, so each row also proves that its
    // output is a fixed point and that null and empty are not confused on reading.
    EXPECT_EQ(*Encode(*Decode<Sections>(c.out)), c.out) << c.in;
  }
  // Built in memory: absent until given something; assigning a container, even an
  // empty one, makes it present; assigning {} or reset() makes it absent again.
  Sections s;
  EXPECT_FALSE(s.evidence.present());
  // Filling through operator[] makes the field count as present for as long as it has content. The
  // whole double 1 is written without a fraction.
  s.thresholds["m"] = 1;
  s.drift = std::vector<std::string>{};
  s.evidence = Object{};
  EXPECT_EQ(*Encode(s), R"({"evidence":{},"thresholds":{"m":1},"drift":[]})");
  s.thresholds.clear();  // filled in place and emptied: nothing made it present
  EXPECT_EQ(*Encode(s), R"({"evidence":{},"thresholds":null,"drift":[]})");
  s.evidence = {};
  s.drift.reset();
  EXPECT_EQ(*Encode(s), R"({"evidence":null,"thresholds":null,"drift":null})");
}

// An error text is the code, a colon, then the path and any detail. Paths join member names with
// dots and give array positions from zero, so zz in the second node reads nodes[1].position.zz. At
// the top level there is no path, and the detail follows the colon directly.
TEST(RecordTest, StrictDecoderErrorTable) {
  struct Case {
    // The integer rows go by spelling as well as range: 1.0 and 1e2 are refused although their
    // values are whole. 9223372036854775808 is one above the int64_t maximum, and 4294967296 is
    // one above that of uint32_t.
    const char* in;
    std::string_view code;
    // A null pointer here means that the row checks the code and leaves the wording open.
    const char* text;  // whole error text
  } cases[] = {
      {R"({"name":"x","bogus":1})", kUnknownMember, "json_unknown_member:bogus"},
      {R"({"nodes":[{"id":"a"},{"id":"b","position":{"x":1,"zz":2}}]})", kUnknownMember,
       "json_unknown_member:nodes[1].position.zz"},
      {R"({"origin":{"x":1,"q":true}})", kUnknownMember, "json_unknown_member:origin.q"},
      {R"({"name":1})", kTypeMismatch, "json_type_mismatch:name: want string, got number"},
      {R"({"nodes":[{"id":"a"},{"id":"b"},{"config":[]}]})", kTypeMismatch,
       "json_type_mismatch:nodes[2].config: want object, got array"},
      {R"({"tags":"x"})", kTypeMismatch, "json_type_mismatch:tags: want array, got string"},
      {R"({"on":"true"})", kTypeMismatch, "json_type_mismatch:on: want boolean, got string"},
      {R"({"revision":1.5})", kIntegerInvalid, "json_integer_invalid:revision: 1.5"},
      {R"({"revision":1e2})", kIntegerInvalid, "json_integer_invalid:revision: 1e2"},
      {R"({"revision":1.0})", kIntegerInvalid, "json_integer_invalid:revision: 1.0"},
      {R"({"revision":9223372036854775808})", kIntegerInvalid,
       "json_integer_invalid:revision: 9223372036854775808"},
      {R"({"pid":-1})", kIntegerInvalid, "json_integer_invalid:pid: -1"},
      {R"({"pid":4294967296})", kIntegerInvalid, "json_integer_invalid:pid: 4294967296"},
      {R"({"at":"2026-01-02 03:04:05Z"})", kTimeInvalid, nullptr},
      {R"({"at":5})", kTypeMismatch, nullptr},
      {R"({"name":"x"} {"name":"y"})", kContractTrailingValue, "contract_json_trailing_value"},
      {R"({"name":"x"}])", kContractTrailingValue, "contract_json_trailing_value"},
      {R"({"name":)", kSyntaxError, nullptr},
      {R"([])", kTypeMismatch, "json_type_mismatch:want object, got array"},
  };
  for (const auto& c : cases) {
    // A fresh Graph for each row, since the decoder fills an object the caller supplies and values
    // from an earlier row could otherwise linger.
    Graph g;
    auto st = DecodeStrictContract(c.in, g);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().code(), c.code) << c.in << " → " << st.error().text();
    if (c.text) {
      EXPECT_EQ(st.error().text(), c.text) << c.in;
    }
  }
  // Depth over the cap.
  DecodeOptions deep{.members = Members::kStrict, .read = {.max_depth = 2}};
  // The outermost object counts as level one. With a cap of 2, extra's object is level two and
  // still passes, while the object under a would be level three and fails.
  EXPECT_EQ(Decode<Graph>(R"({"extra":{"a":{"b":1}}})", deep).error().code(), kTooDeep);
  EXPECT_TRUE(Decode<Graph>(R"({"extra":{"a":1}})", deep));
  // One object followed by a line break passes; null leaves a field unset.
  Graph g;
  // Set beforehand so that the null below can be seen to keep the old value instead of clearing
  // it.
  g.name = "kept";
  ASSERT_TRUE(DecodeStrictContract("{\"name\":null,\"revision\":2}\n", g));
  EXPECT_EQ(g.name, "kept");
  EXPECT_EQ(g.revision, 2);
}

TEST(RecordTest, LenientDecodingSkipsUnknownMembersAtAnyDepth) {
  // No options are given, so unknown members are skipped together with their whole value, both at
  // the top and inside origin.
  auto g = Decode<Graph>(R"({"name":"x","bogus":{"deep":[1]},"origin":{"x":2,"q":1}})");
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->name, "x");
  EXPECT_EQ(g->origin->x, 2);
  // Wrong types still fail.
  EXPECT_EQ(Decode<Graph>(R"({"name":[]})").error().code(), kTypeMismatch);
}

TEST(RecordTest, ExactMatchFirstThenCaseInsensitiveFallback) {
  // Passes in strict mode because a name matched without regard to case counts as known.
  auto l = Decode<Loose>(R"({"TASK_ID":"upper","count":1})", {.members = Members::kStrict});
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(l->task_id, "upper");
  // An exact match does not outrank a later folded one: members are applied in document order, so
  // folded overwrites exact.
  l = Decode<Loose>(R"({"task_id":"exact","Task_Id":"folded","count":1})");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->task_id, "folded");  // both fill the field; the later one wins
  // Records without the opt-in match exactly.
  EXPECT_EQ(Decode<Graph>(R"({"NAME":"x"})", {.members = Members::kStrict}).error().text(),
            "json_unknown_member:NAME");
  // In the lenient default NAME is an unknown member, so it is skipped and name keeps its empty
  // default.
  EXPECT_TRUE(Decode<Graph>(R"({"NAME":"x"})")->name.empty());
}

TEST(RecordTest, RequiredMember) {
  // Lenient mode still enforces kRequired, and the in-class default of 0 does not stand in for the
  // missing count.
  auto l = Decode<Loose>(R"({"task_id":"t"})");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "json_member_required:count");
}

TEST(RecordTest, RawMemberWhiteSpaceAndOrder) {
  // Builds nodes that differ in nothing but the raw schema text, so any difference in bytes comes
  // from that text.
  auto with = [](const char* schema) {
    Node n;
    n.id = "n";
    n.output_schema.text = schema;
    return n;
  };
  const Node a = with(R"({"type":"object","required":["x"]})");
  const Node spaced = with("{ \"type\" :\n \"object\", \"required\" : [ \"x\" ] }");
  const Node reordered = with(R"({"required":["x"],"type":"object"})");
  EXPECT_EQ(*Encode(a), *Encode(spaced));
  // Plain encoding keeps the raw member order, so the same schema with reordered names gives other
  // bytes. EncodeCanonical removes that difference.
  EXPECT_NE(*Encode(a), *Encode(reordered));
  EXPECT_EQ(*EncodeCanonical(a), *EncodeCanonical(reordered));
}

TEST(RecordTest, RawMemberInvalidIsAnEncodingError) {
  Node n;
  // Assigning the text checks nothing. The error appears when the node is encoded.
  n.output_schema.text = "{not json";
  auto r = Encode(n);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kRawInvalid);
  // Empty text is not valid JSON either, but kOmitEmpty leaves the field out, so encoding
  // succeeds.
  n.output_schema.text.clear();
  EXPECT_EQ(*Encode(n), R"({"id":"","position":{"x":0,"y":0}})");
}

TEST(RecordTest, RawMemberFromAValueKeepsOrderAndLiterals) {
  auto v = Read(R"({"id":"a","output_schema":{"z":1.0,"a":[]}})");
  ASSERT_TRUE(v);
  Node n;
  ASSERT_TRUE(FromValue(*v, n));
  // The value remembers the order and number spelling it was read with. The raw field takes both,
  // although Write would put a before z.
  EXPECT_EQ(n.output_schema.text, R"({"z":1.0,"a":[]})");
}

TEST(RecordTest, ToValueAndNotFiniteNumbers) {
  Position p{1.0, 2.5};
  auto v = ToValue(p);
  ASSERT_TRUE(v);
  // The number is held in its written form, so the double 1.0 has the text 1 and not 1.0.
  EXPECT_EQ(v->AsObject().FindNumber("x")->text(), "1");
  p.x = std::numeric_limits<double>::infinity();
  // JSON has no spelling for infinity, so encoding reports an error instead of writing a
  // substitute.
  EXPECT_EQ(Encode(p).error().code(), kNumberNotFinite);
}

// A record carried in a value keeps its declared order when the value is written, alone
// or inside a free-form object; its free-form maps stay sorted; the canonical form sorts all.
TEST(RecordTest, ToValueWritesBackInDeclaredOrder) {
  Graph g;
  g.name = "g";
  g.nodes.emplace();
  Node n;
  n.id = "n1";
  n.config.Set("z", 1);
  n.config.Set("a", 2);
  g.nodes->push_back(n);
  g.limits = {{"b", 1}, {"a", 2}};
  auto bytes = Encode(g);
  auto v = ToValue(g);
  ASSERT_TRUE(bytes && v);
  // Going through a Value must give the same bytes as encoding the struct directly, including the
  // declared order and the sorted config.
  EXPECT_EQ(*Write(*v), *bytes);
  EXPECT_NE(bytes->find(R"("config":{"a":2,"z":1})"), std::string::npos) << *bytes;

  // The outer object is free-form, so data is written before zeta, while the record inside it
  // keeps its declared order.
  Object answer{{"zeta", 1}, {"data", *v}};
  EXPECT_EQ(*Write(Value(answer)), R"({"data":)" + *bytes + R"(,"zeta":1})");
  EXPECT_EQ(*WriteCanonical(*v), *Canonicalize(*bytes));
  // Guards the check above from passing trivially: the declared order starts with name, the
  // canonical one with at.
  EXPECT_NE(*WriteCanonical(*v), *bytes);

  // Built in memory or read from outside text, an object is still written sorted.
  auto read = Read(R"({"b":1,"a":2})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*Write(*read), R"({"a":2,"b":1})");

  // Held in a record's free-form field it is sorted like any other object, so the
  // record's bytes (and digests over them) do not depend on where the value came from.
  auto loose = ToValue(Loose{.task_id = "t", .count = 1});
  ASSERT_TRUE(loose);
  EXPECT_EQ(*Write(*loose), R"({"task_id":"t","count":1})");
  Node held;
  held.id = "n";
  // Written alone, this value starts with task_id. Inside config it is sorted, so count comes
  // first.
  held.config.Set("loose", *loose);
  Node same = held;
  same.config.Set("loose", *Read(R"({"task_id":"t","count":1})"));
  EXPECT_EQ(*Encode(held),
            R"({"id":"n","position":{"x":0,"y":0},"config":{"loose":{"count":1,"task_id":"t"}}})");
  EXPECT_EQ(*Encode(held), *Encode(same));
}

TEST(RecordTest, IndentedForm) {
  Position p{1, 2};
  // Two spaces per level, one space after the colon and no line break at the end.
  EXPECT_EQ(*EncodeIndented(p), "{\n  \"x\": 1,\n  \"y\": 2\n}");
}

}  // namespace
}  // namespace base::json
