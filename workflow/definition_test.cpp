/*
 * Checks what happens to a workflow definition on its way from JSON text to record, digest and
 * comparable JSON. Text is decoded once, and the resulting Definition is then fed to
 * EncodeDefinition, Digest and PreparedDefinitionComparableJSON, whose outputs are compared
 * between small variants of the same definition. Some tests build or alter a Definition in memory
 * to reach states the text does not give. The Must helpers record a failure and return an empty
 * value instead of stopping, so one bad step can also show as a mismatch further down.
 */
#include "workflow/definition.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/file.h"

namespace json = base::json;

namespace workflow {
namespace {

// A file that cannot be read gives an empty string, so the failure shows in the calling test
// rather than here.
std::string ReadTestdata(const std::string& name) {
  return base::ReadFile(std::string(TESSIVA_TESTDATA_DIR) + "/" + name).value_or("");
}

// Reads in the default member mode, which ignores unknown members. The gtest ASSERT macros need a
// function that returns void, so a failed decode is recorded with EXPECT and the test goes on with
// a default Definition.
Definition MustDecode(std::string_view text) {
  auto def = DecodeDefinition(text);
  EXPECT_TRUE(def.has_value()) << (def ? "" : def.error().text());
  return def ? *def : Definition{};
}

// A failure gives an empty string, so callers that search the record for a fragment fail as well.
std::string MustEncode(const Definition& def) {
  auto bytes = EncodeDefinition(def);
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().text());
  return bytes ? *bytes : "";
}

// Two failed digests would both be empty and compare equal; the EXPECT here keeps such a test from
// passing.
std::string MustDigest(const Definition& def) {
  auto d = Digest(def);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().text());
  return d ? *d : "";
}

// Tests check this text apart from the digest because the two differ on purpose: installation
// metadata and the member order of raw schemas count in one and not in the other.
std::string MustComparable(const Definition& def) {
  auto c = PreparedDefinitionComparableJSON(def);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  return c ? *c : "";
}

// The golden pair: a loosely written definition and its exact record JSON, canonical
// JSON and digest.
TEST(DefinitionJSON, GoldenRecordCanonicalAndDigest) {
  const Definition def = MustDecode(ReadTestdata("golden_definition.json"));
  const std::string record = MustEncode(def);
  EXPECT_EQ(record, ReadTestdata("golden_definition.record.json"));
  EXPECT_EQ(MustComparable(def), ReadTestdata("golden_definition.canonical.json"));
  // The first 7 characters of the file are skipped as the prefix and the next 64 are the hex
  // digits, so a line break at the end of the file does not matter.
  EXPECT_EQ(MustDigest(def),
            "sha256:" + std::string(ReadTestdata("golden_definition.digest.txt").substr(7, 64)));
}

// Empty strings, revision 0, null lists and the empty policy are written even for a blank
// definition, while empty members such as description and metadata are left out. Changing which
// members are dropped changes the record bytes.
TEST(DefinitionJSON, MinimalDefinitionKeepsAlwaysWrittenMembers) {
  Definition def;
  def.schema = std::string(kDefinitionSchema);
  EXPECT_EQ(
      MustEncode(def),
      R"({"schema":"tessiva.workflow_definition.v1","workflow_id":"","name":"","scope":"","revision":0,)"
      R"("status":"","entry_node_id":"","nodes":null,"edges":null,"runtime_policy":{}})");
  // Engaging the optionals turns absent lists into empty ones, so edges goes from null to []. The
  // node shows the same rule one level down: its position is written at 0,0, but its empty config
  // is not.
  def.nodes.emplace();
  def.edges.emplace();
  def.nodes->push_back(Node{.id = "s", .type = "start", .name = "Start"});
  EXPECT_EQ(
      MustEncode(def),
      R"({"schema":"tessiva.workflow_definition.v1","workflow_id":"","name":"","scope":"","revision":0,)"
      R"("status":"","entry_node_id":"","nodes":[{"id":"s","type":"start","name":"Start",)"
      R"("position":{"x":0,"y":0}}],"edges":[],"runtime_policy":{}})");
}

// A null or missing list decodes to an empty optional and [] to a list with no elements. Were both
// written the same way, the two digests below would be equal.
TEST(DefinitionJSON, AbsentAndEmptyListsStayApart) {
  const Definition absent = MustDecode(R"({"nodes":null})");
  const Definition empty = MustDecode(R"({"nodes":[],"edges":[]})");
  EXPECT_FALSE(absent.nodes.has_value());
  ASSERT_TRUE(empty.nodes.has_value());
  EXPECT_NE(MustDigest(absent), MustDigest(empty));
  EXPECT_NE(MustComparable(absent), MustComparable(empty));
}

// The digest skips the two application_ metadata members, so the same definition has one digest
// wherever it is installed. The comparable JSON keeps them.
TEST(DefinitionDigest, InstallationMetadataIsLeftOut) {
  // The closing brace is left off so that each variant can append its own metadata.
  const std::string base_text =
      R"({"schema":"tessiva.workflow_definition.v1","workflow_id":"w","name":"n","scope":"personal",)"
      R"("revision":1,"status":"draft","entry_node_id":"s","nodes":[],"edges":[])";
  const Definition bare = MustDecode(base_text + "}");
  // Both members here are skipped, which leaves the metadata empty. It must then hash like bare,
  // which has no metadata at all.
  const Definition local = MustDecode(
      base_text +
      R"(,"metadata":{"application_package_version":"1.2.3","application_installation_instance_code":"i-1"}})");
  Definition changed = local;
  changed.metadata.Set("application_package_version", "9.9.9");
  EXPECT_EQ(MustDigest(bare), MustDigest(local));
  EXPECT_EQ(MustDigest(local), MustDigest(changed));
  EXPECT_NE(MustComparable(bare), MustComparable(local));
  // The caller's record keeps its metadata.
  EXPECT_EQ(local.metadata.size(), 2u);

  // Skipping works per member: the version is dropped, but owner remains and changes the digest.
  const Definition other =
      MustDecode(base_text + R"(,"metadata":{"application_package_version":"1","owner":"x"}})");
  EXPECT_NE(MustDigest(bare), MustDigest(other));
}

// Nodes and edges are lists, so swapping two elements gives a different definition even when the
// graph is the same. Objects inside a node are maps, and their member order must not matter.
TEST(DefinitionDigest, ListOrderCountsMapOrderDoesNot) {
  const std::string head =
      R"({"schema":"tessiva.workflow_definition.v1","workflow_id":"w","name":"n","scope":"personal","revision":1,)"
      R"("status":"draft","entry_node_id":"a",)";
  const Definition ab = MustDecode(
      head + R"("nodes":[{"id":"a","type":"start"},{"id":"b","type":"end"}],)"
             R"("edges":[{"id":"e1","source":"a","target":"b"},{"id":"e2","source":"b","target":"a"}]})");
  // Same nodes and edges as ab, with the two nodes swapped.
  const Definition ba = MustDecode(
      head + R"("nodes":[{"id":"b","type":"end"},{"id":"a","type":"start"}],)"
             R"("edges":[{"id":"e1","source":"a","target":"b"},{"id":"e2","source":"b","target":"a"}]})");
  const Definition edges_swapped = MustDecode(
      head + R"("nodes":[{"id":"a","type":"start"},{"id":"b","type":"end"}],)"
             R"("edges":[{"id":"e2","source":"b","target":"a"},{"id":"e1","source":"a","target":"b"}]})");
  EXPECT_NE(MustDigest(ab), MustDigest(ba));
  EXPECT_NE(MustComparable(ab), MustComparable(ba));
  EXPECT_NE(MustDigest(ab), MustDigest(edges_swapped));
  EXPECT_NE(MustComparable(ab), MustComparable(edges_swapped));

  // The two configs hold the same pairs in opposite order, so both outputs must match.
  const Definition c1 =
      MustDecode(head + R"("nodes":[{"id":"a","type":"delay","config":{"x":1,"duration_seconds":30}}]})");
  const Definition c2 =
      MustDecode(head + R"("nodes":[{"id":"a","type":"delay","config":{"duration_seconds":30,"x":1}}]})");
  EXPECT_EQ(MustDigest(c1), MustDigest(c2));
  EXPECT_EQ(MustComparable(c1), MustComparable(c2));
}

// A schema is carried as raw JSON text. White space outside strings is removed before hashing, but
// members stay in their written order, so reordering them changes the digest. The comparable JSON
// sorts them, and there the reordered schema is equal to the first.
TEST(DefinitionDigest, RawSchemaWhiteSpaceAndMemberOrder) {
  const std::string head = R"({"schema":"tessiva.workflow_definition.v1","nodes":[],)";
  const Definition compact = MustDecode(head + R"("input_schema":{"type":"object","required":["a"]}})");
  const Definition spaced =
      MustDecode(head + "\"input_schema\": {\n  \"type\" : \"object\",\n  \"required\": [ \"a\" ]\n}}");
  const Definition reordered = MustDecode(head + R"("input_schema":{"required":["a"],"type":"object"}})");
  EXPECT_EQ(MustDigest(compact), MustDigest(spaced));
  EXPECT_NE(MustDigest(compact), MustDigest(reordered));
  EXPECT_EQ(MustComparable(compact), MustComparable(reordered));
  // The record holds the compacted schema, not the spacing of the input.
  EXPECT_NE(MustEncode(spaced).find(R"("input_schema":{"type":"object","required":["a"]})"),
            std::string::npos);
}

TEST(DefinitionJSON, RawMembersKeepLiteralsAndEscapesCanonicalNormalises) {
  const Definition def =
      MustDecode(R"({"output_schema":{"default":1.50,"title":"caf\u00e9 <b>","dup":1,"dup":2},"nodes":[]})");
  const std::string record = MustEncode(def);
  EXPECT_NE(
      record.find(R"("output_schema":{"default":1.50,"title":"caf\u00e9 \u003cb\u003e","dup":1,"dup":2})"),
      std::string::npos)
      << record;
  const std::string canonical = MustComparable(def);
  EXPECT_NE(canonical.find(R"("output_schema":{"default":1.50,"dup":2,"title":"café \u003cb\u003e"})"),
            std::string::npos)
      << canonical;
}

// An untouched policy is written as {} and not left out. Setting one limit must change the digest,
// since the policy is part of what the definition means.
TEST(DefinitionJSON, RuntimePolicyAlwaysWrittenAndPartOfDigest) {
  Definition def;
  EXPECT_NE(MustEncode(def).find(R"("runtime_policy":{})"), std::string::npos);
  Definition with = def;
  with.runtime_policy.max_parallelism = 2;
  EXPECT_NE(MustEncode(with).find(R"("runtime_policy":{"max_parallelism":2})"), std::string::npos);
  EXPECT_NE(MustDigest(def), MustDigest(with));
}

TEST(DefinitionJSON, StringEscapes) {
  Definition def;
  // Covers the characters with a special written form: the HTML ones, the two Unicode line
  // separators, the short escapes and the control characters. 0x7f, é and the emoji pass through
  // unescaped.
  def.name = "a<b>&c\u2028\u2029\"\\\b\f\n\r\t\x01\x1f\x7f é😀";
  def.description = std::string("bad\xff\xfe", 5);
  const std::string record = MustEncode(def);
  EXPECT_NE(record.find(R"("name":"a\u003cb\u003e\u0026c\u2028\u2029\"\\\b\f\n\r\t\u0001\u001f)"
                        "\x7f é😀\""),
            std::string::npos)
      << record;
  EXPECT_NE(record.find(R"("description":"bad\ufffd\ufffd")"), std::string::npos) << record;
  EXPECT_NE(MustComparable(def).find(R"(a\u003cb\u003e)"), std::string::npos);
}

// Numbers in config are parsed as 64-bit floats and written in their shortest form, unlike the
// literals in raw schemas. Exponents appear from 1e21 up and below 1e-6: 0.000001 stays as it is,
// 0.0000001 becomes 1e-7. 12345678901234567890 has more digits than a double holds and comes out
// as 12345678901234567000.
TEST(DefinitionJSON, NumbersInFreeFormValues) {
  struct Case {
    std::string literal, written;
  };
  const Case cases[] = {
      {"30", "30"},
      {"30.0", "30"},
      {"0.5", "0.5"},
      {"1e21", "1e+21"},
      {"1000000000000000000000", "1e+21"},
      {"0.0000001", "1e-7"},
      {"1E-7", "1e-7"},
      {"123456", "123456"},
      {"1e6", "1000000"},
      {"-2.50", "-2.5"},
      {"0.000001", "0.000001"},
      {"12345678901234567890", "12345678901234567000"},
      {"5e-324", "5e-324"},
  };
  for (const auto& c : cases) {
    const Definition def = MustDecode(R"({"nodes":[{"id":"a","config":{"n":)" + c.literal + R"(}}]})");
    const std::string record = MustEncode(def);
    // The closing brace in the search text pins the end of the number; without it, 30 would also
    // match 30.0.
    EXPECT_NE(record.find(R"("config":{"n":)" + c.written + "}"), std::string::npos)
        << c.literal << " → " << record;
    // Canonical JSON keeps the literal of the record bytes.
    EXPECT_NE(MustComparable(def).find(R"("config":{"n":)" + c.written + "}"), std::string::npos)
        << c.literal;
  }
}

// Revision 0 is written but version 0 is left out, so a definition gains a version member once it
// has a nonzero one. Coordinates follow the number form of config: 1.0 becomes 1.
TEST(DefinitionJSON, PositionsAndIntegers) {
  const Definition def =
      MustDecode(R"({"revision":0,"version":0,"nodes":[{"id":"a","position":{"x":1.0,"y":-0.0000001}}]})");
  const std::string record = MustEncode(def);
  EXPECT_NE(record.find(R"("revision":0)"), std::string::npos);
  EXPECT_EQ(record.find(R"("version")"), std::string::npos);
  EXPECT_NE(record.find(R"("position":{"x":1,"y":-1e-7})"), std::string::npos) << record;
  Definition published = def;
  published.version = 3;
  EXPECT_NE(MustEncode(published).find(R"("version":3)"), std::string::npos);
}

// Operands are dropped for null and not for other values that look empty: false and 0 are real
// operands and must survive, or the condition would compare against null after a round trip.
TEST(DefinitionJSON, ConditionOperandsOmittedOnlyWhenNull) {
  const Definition def = MustDecode(
      R"({"edges":[{"id":"e","source":"a","target":"b","condition":{"op":"and","items":[)"
      R"({"op":"eq","left":"$node.a.result.ok","right":false},{"op":"exists","left":0,"right":null}]}}]})");
  EXPECT_NE(MustEncode(def).find(R"("condition":{"op":"and","items":[{"op":"eq","left":"$node.a.result.ok",)"
                                 R"("right":false},{"op":"exists","left":0}]})"),
            std::string::npos)
      << MustEncode(def);
}

TEST(DefinitionDigest, FormAndFailures) {
  const std::string d = MustDigest(Definition{});
  // 7 characters of prefix plus 64 hex digits make 71. The search below starts at index 7 and
  // accepts lower-case digits alone.
  EXPECT_EQ(d.size(), 71u);
  EXPECT_TRUE(d.starts_with("sha256:"));
  EXPECT_EQ(d.find_first_not_of("0123456789abcdef", 7), std::string::npos);

  // JSON has no NaN, so this value can be set in memory but not decoded. The digest must report an
  // error rather than hash a substitute.
  Definition bad_number;
  bad_number.nodes.emplace().push_back(Node{.id = "a"});
  bad_number.nodes->front().config.Set("x", std::nan(""));
  EXPECT_FALSE(Digest(bad_number).has_value());
  EXPECT_FALSE(PreparedDefinitionComparableJSON(bad_number).has_value());

  // Raw schema text set in memory has not been through the reader, so broken JSON is first noticed
  // when the outputs are built.
  Definition bad_raw;
  bad_raw.input_schema.text = "{not json";
  EXPECT_FALSE(Digest(bad_raw).has_value());
  EXPECT_FALSE(PreparedDefinitionComparableJSON(bad_raw).has_value());
}

TEST(DefinitionDecode, ReaderLimitsAndKinds) {
  // The arrays go ten levels past the limit. The brackets are balanced, so depth is the reason for
  // the failure and not a syntax error.
  std::string deep = R"({"metadata":{"x":)";
  for (size_t i = 0; i < kMaxJsonDepth + 10; ++i) deep += "[";
  for (size_t i = 0; i < kMaxJsonDepth + 10; ++i) deep += "]";
  deep += "}}";
  auto r = DecodeDefinition(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), kDefinitionDecodeFailed);
  // The error carries the decode code on the outside, and Is finds the reader's cause beneath it.
  EXPECT_TRUE(r.error().Is(base::json::kTooDeep)) << r.error().text();

  // Values are not converted to fit a member: a fraction is no revision, a number no name, an
  // object no list. A second value after the first is refused too.
  EXPECT_FALSE(DecodeDefinition(R"({"revision":1.5})").has_value());
  EXPECT_FALSE(DecodeDefinition(R"({"name":7})").has_value());
  EXPECT_FALSE(DecodeDefinition(R"({"nodes":{}})").has_value());
  EXPECT_FALSE(DecodeDefinition(R"({} {})").has_value());
  EXPECT_TRUE(DecodeDefinition(R"({"extra":1})").has_value());
  EXPECT_FALSE(DecodeDefinition(R"({"extra":1})", json::Members::kStrict).has_value());
  EXPECT_FALSE(DecodeDefinition(R"({"nodes":[{"id":"a","extra":1}]})", json::Members::kStrict).has_value());
  // Strict mode checks the members of records, nested ones included, but config is free-form, so
  // an unknown name inside it is accepted.
  EXPECT_TRUE(
      DecodeDefinition(R"({"nodes":[{"id":"a","config":{"extra":1}}]})", json::Members::kStrict).has_value());
}

// Schemas missing from a scope or a consent are written as null, and the state schema is
// compacted. The members come out in the codec's order, not the input's: code follows the two
// lists, and application_preparation stands before schema.
TEST(DefinitionJSON, ApplicationPreparationIsCarried) {
  const Definition def = MustDecode(
      R"({"application_preparation":{"code":"c","version":"1","preference_scopes":[{"capability_code":"cap",)"
      R"("operation_code":"op"}],"consents":[{"code":"k"}],"state_schema":{ "type" : "object" }},"nodes":[]})");
  ASSERT_TRUE(def.application_preparation.has_value());
  EXPECT_TRUE(MustEncode(def).starts_with(
      R"({"application_preparation":{"preference_scopes":[{"capability_code":"cap","operation_code":"op",)"
      R"("values_schema":null}],"consents":[{"code":"k","evidence_schema":null}],"code":"c","version":"1",)"
      R"("state_schema":{"type":"object"}},"schema":"")"))
      << MustEncode(def);
}

TEST(DefinitionSets, ClosedValueSets) {
  for (const char* t :
       {"start", "end", "condition", "parallel_split", "parallel_join", "delay", "retry_boundary", "skill",
        "capability", "harness_task", "transform", "user_input", "confirmation", "approval", "result"}) {
    EXPECT_TRUE(IsValidNodeType(t)) << t;
  }
  // Names match byte for byte, with no case folding and no trimming of spaces.
  EXPECT_FALSE(IsValidNodeType("Start"));
  EXPECT_FALSE(IsValidNodeType(" start"));
  for (const char* op : {"eq", "ne", "gt", "gte", "lt", "lte", "contains", "exists", "and", "or"}) {
    EXPECT_TRUE(IsValidConditionOp(op)) << op;
  }
  EXPECT_FALSE(IsValidConditionOp("EQ"));
  EXPECT_TRUE(IsInteractionNodeType("approval"));
  EXPECT_FALSE(IsInteractionNodeType("skill"));
}

}  // namespace
}  // namespace workflow
