/*
 * Pins the exact issues that validation yields for small definitions written as JSON text. The
 * text is built by Wrap or RefDef, decoded by D and passed to Validate or ValidateDraft, and Codes
 * flattens the result into strings compared with a literal list. Since most comparisons cover the
 * whole list in order, an extra issue, a missing one or a changed sort order fails the test just
 * as a wrong code does. Expected paths hold node and edge indexes, so moving a node in a helper's
 * text changes the lists that depend on it. The tests share no mutable state and can run in any
 * order.
 */
#include "workflow/validate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "base/json/reader.h"

namespace json = base::json;

namespace workflow {
namespace {

// A text that does not decode is recorded as a failure with the decoder's error and the text
// itself, but the test goes on with an empty Definition, so further mismatches after such a
// failure are only its consequence. Texts here must therefore be decodable even when they describe
// an invalid workflow.
Definition D(std::string_view text) {
  auto d = DecodeDefinition(text);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().text()) << "\n" << text;
  return d ? *d : Definition{};
}

// A valid two-node definition; tests append nodes and edges through the two lists.
std::string Wrap(std::string_view nodes, std::string_view edges, std::string_view extra = "") {
  // The arguments are spliced in as raw JSON: nodes and edges are comma-separated objects without
  // the outer brackets, and extra must end with its own comma because "nodes" follows it directly.
  // The entry is fixed to "s", so a node list without a start node of that id brings entry and
  // reachability into play.
  return std::string(
             R"({"schema":"tessiva.workflow_definition.v1","workflow_id":"wf","name":"W","scope":"personal",)"
             R"("revision":1,"status":"draft","entry_node_id":"s",)") +
         std::string(extra) + R"("nodes":[)" + std::string(nodes) + R"(],"edges":[)" + std::string(edges) +
         "]}";
}
// Takes indexes 0 and 1, so a node appended after it is nodes[2] in the expected paths. There is
// no trailing comma; callers add one before the next node.
constexpr std::string_view kStartEnd =
    R"({"id":"s","type":"start","name":"S"},{"id":"e","type":"end","name":"E"})";

// Issues as "code@path" (and the message where the test names it).
std::vector<std::string> Codes(const ValidationResult& r) {
  // Order and repeats are kept, so comparing with a literal list also checks the sort order and
  // how many times a code is given.
  std::vector<std::string> out;
  for (const auto& i : r.issues) out.push_back(i.code + "@" + i.path);
  return out;
}
using V = std::vector<std::string>;

TEST(Validate, MinimalDefinitionIsValid) {
  const auto r = Validate(D(Wrap(kStartEnd, R"({"id":"e1","source":"s","target":"e"})")));
  EXPECT_TRUE(r.valid);
  EXPECT_TRUE(r.issues.empty());
  // Fixes the encoded form as well: valid comes before issues, and the empty list is written out
  // rather than left out.
  EXPECT_EQ(*json::Encode(r), R"({"valid":true,"issues":[]})");
}

// The edge with the empty id gives no issue here, which shows that edges are not looked at once
// the node list is missing. The top-level members are still all checked, including the schema that
// is an array.
TEST(Validate, EmptyNodeListStopsAfterMembers) {
  const auto r =
      Validate(D(R"({"schema":"x","scope":"team","status":"live","input_schema":[1],"edges":[{"id":""}]})"));
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(Codes(r),
            (V{"json_schema_invalid@input_schema", "workflow_name_required@name",
               "workflow_nodes_required@nodes", "schema_unsupported@schema", "workflow_scope_invalid@scope",
               "workflow_status_invalid@status", "workflow_id_required@workflow_id"}));
  // The indexes follow from the sort by path: "input_schema", "name", "nodes", "schema", so the
  // node message is at 2 and the schema message at 3.
  EXPECT_EQ(r.issues[2].message, "at least one node is required");
  EXPECT_EQ(r.issues[3].message, "definition schema must be tessiva.workflow_definition.v1");
}

// A carried schema must be an object whose type is a non-empty string. The type's value is not
// checked against a list, since "x" passes, while a list of types such as ["object","null"] is
// refused.
TEST(Validate, SchemaTexts) {
  struct Case {
    std::string extra;
    V want;
  };
  // A null schema is reported like an object without a type, at input_schema.type, whereas a
  // string is refused as a whole, at output_schema. The extra texts end with a comma because Wrap
  // puts them right before "nodes".
  const Case cases[] = {
      {R"("input_schema":{"type":["object","null"]},)", {"json_schema_type_required@input_schema.type"}},
      {R"("input_schema":null,)", {"json_schema_type_required@input_schema.type"}},
      {R"("output_schema":{"type":""},)", {"json_schema_type_required@output_schema.type"}},
      {R"("output_schema":"obj",)", {"json_schema_invalid@output_schema"}},
      {R"("input_schema":{"type":"object"},"output_schema":{"type":"x"},)", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Codes(Validate(D(Wrap(kStartEnd, R"({"id":"e1","source":"s","target":"e"})", c.extra)))),
              c.want)
        << c.extra;
  }
  // The same two rules apply to a node's own output_schema, with the node's index in front of the
  // path: the array fails as a whole and the empty object lacks its type.
  const auto node = Validate(D(Wrap(
      R"({"id":"s","type":"start","name":"S","output_schema":[]},{"id":"e","type":"end","name":"E","output_schema":{}})",
      R"({"id":"e1","source":"s","target":"e"})")));
  EXPECT_EQ(Codes(node), (V{"json_schema_invalid@nodes[0].output_schema",
                            "json_schema_type_required@nodes[1].output_schema.type"}));
  EXPECT_EQ(node.issues[0].message, "schema must be a JSON object");
}

TEST(Validate, NodeChecks) {
  struct Case {
    std::string node;  // a third node, between s and e
    V want;
  };
  // Strings are trimmed but compared with case: " desktop.local " passes and "Desktop.Local" does
  // not, and a blank or non-string value counts as absent. A node of unknown type, such as
  // "Skill", gets no skill checks. In the secret case, Password and api-key match whatever their
  // case or dash, but access_token and apikey do not. A match needs a non-empty string value, so
  // the object under token is searched rather than reported, and the empty SECRET and the number
  // in TOKEN pass.
  const Case cases[] = {
      {R"({"id":"x","type":"delay","name":"X","config":{"duration_seconds":0.5}})", {}},
      {R"({"id":"x","type":"delay","name":"X","config":{"duration_seconds":0}})",
       {"delay_duration_invalid@nodes[2].config.duration_seconds"}},
      {R"({"id":"x","type":"delay","name":"X","config":{"duration_seconds":-1}})",
       {"delay_duration_invalid@nodes[2].config.duration_seconds"}},
      {R"({"id":"x","type":"delay","name":"X","config":{"duration_seconds":"5"}})",
       {"delay_duration_invalid@nodes[2].config.duration_seconds"}},
      {R"({"id":"x","type":"delay","name":"X"})",
       {"delay_duration_invalid@nodes[2].config.duration_seconds"}},
      {R"({"id":"x","type":"skill","name":"X"})",
       {"skill_execution_scope_invalid@nodes[2].config.execution_scope",
        "skill_ref_required@nodes[2].config.skill_ref"}},
      {R"({"id":"x","type":"skill","name":"X","config":{"skill_ref":"k","execution_scope":" desktop.local "}})",
       {}},
      {R"({"id":"x","type":"skill","name":"X","config":{"skill_ref":7,"execution_scope":"Desktop.Local"}})",
       {"skill_execution_scope_invalid@nodes[2].config.execution_scope",
        "skill_ref_required@nodes[2].config.skill_ref"}},
      {R"({"id":"x","type":"capability","name":"X","config":{"capability_ref":"c"}})",
       {"capability_application_id_required@nodes[2].config.application_id"}},
      {R"({"id":"x","type":"capability","name":"X","config":{"capability_ref":"c","application_id":"a"}})",
       {}},
      {R"({"id":"x","type":"capability","name":"X","config":{"application_id":" "}})",
       {"capability_application_id_required@nodes[2].config.application_id",
        "capability_ref_required@nodes[2].config.capability_ref"}},
      {R"({"id":"x","type":"harness_task","name":"X","config":{"capability_ref":"  "}})",
       {"harness_capability_ref_required@nodes[2].config.capability_ref"}},
      {R"({"id":"x","type":"approval","name":"X","config":{"prompt":"ok?"}})", {}},
      {R"({"id":"x","type":"confirmation","name":"X"})",
       {"interaction_prompt_required@nodes[2].config.prompt"}},
      {R"({"id":"x","type":"user_input","name":"X","config":{"prompt":""}})",
       {"interaction_prompt_required@nodes[2].config.prompt"}},
      {R"({"id":"x","type":"Skill","name":" "})",
       {"node_name_required@nodes[2].name", "node_type_invalid@nodes[2].type"}},
      {R"({"id":"x","type":"transform","name":"X","config":{"Password":"p","api-key":"k","client_secret":"c","access_token":"t","apikey":"a","token":{"password":"p2","x":[{"secret":"s"}]},"SECRET":"","TOKEN":5}})",
       {"embedded_secret_forbidden@nodes[2].config.Password",
        "embedded_secret_forbidden@nodes[2].config.api-key",
        "embedded_secret_forbidden@nodes[2].config.client_secret",
        "embedded_secret_forbidden@nodes[2].config.token.password",
        "embedded_secret_forbidden@nodes[2].config.token.x[0].secret"}},
      // Secrets are looked for in config only.
      {R"({"id":"x","type":"transform","name":"X","input":{"password":"p"},"ui":{"token":"t"}})", {}},
  };
  // The edges s → x → e give the third node a way in and a way out, so the graph shape adds no
  // issues and the list holds just what the node itself causes.
  for (const auto& c : cases) {
    const auto r =
        Validate(D(Wrap(std::string(kStartEnd) + "," + c.node,
                        R"({"id":"e1","source":"s","target":"x"},{"id":"e2","source":"x","target":"e"})")));
    EXPECT_EQ(Codes(r), c.want) << c.node;
  }
  // The same capability node fails in the table above without an application_id. Here the
  // definition carries one, and that is enough for the node.
  const auto with_app =
      Validate(D(Wrap(std::string(kStartEnd) +
                          R"(,{"id":"x","type":"capability","name":"X","config":{"capability_ref":"c"}})",
                      R"({"id":"e1","source":"s","target":"x"},{"id":"e2","source":"x","target":"e"})",
                      R"("application_id":"app",)")));
  EXPECT_TRUE(with_app.valid) << Codes(with_app).size();
}

TEST(Validate, NodeIdsAndCounts) {
  // The second a is a duplicate: not checked further, not counted as an end.
  const auto dup =
      Validate(D(Wrap(R"({"id":"s","type":"start","name":"S"},{"id":"a","type":"end","name":"A"},)"
                      R"({"id":"a","type":"bogus","name":""},{"id":" ","type":"end"})",
                      R"({"id":"e1","source":"s","target":"a"})")));
  EXPECT_EQ(Codes(dup), (V{"node_id_duplicate@nodes[2].id", "node_id_required@nodes[3].id"}));
  EXPECT_EQ(dup.issues[0].message, "node id must be unique");

  // Two starts and no end in one definition. The codes are looked up one by one instead of
  // comparing the list, so the test leaves open which other shape issues come with them.
  const auto counts =
      Validate(D(Wrap(R"({"id":"s","type":"start","name":"S"},{"id":"t","type":"start","name":"T"})", "")));
  const V got = Codes(counts);
  EXPECT_NE(std::find(got.begin(), got.end(), "start_node_count_invalid@nodes"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "end_node_required@nodes"), got.end());

  // Written out in full because Wrap fixes the entry to "s". The entry here names an existing
  // node, but it is the end node, so being present in the list is not enough.
  const auto entry = Validate(
      D(R"({"schema":"tessiva.workflow_definition.v1","workflow_id":"wf","name":"W","scope":"personal",)"
        R"("status":"draft","entry_node_id":"e","nodes":[{"id":"s","type":"start","name":"S"},)"
        R"({"id":"e","type":"end","name":"E"}],"edges":[{"id":"e1","source":"s","target":"e"}]})"));
  const V entry_codes = Codes(entry);
  EXPECT_NE(std::find(entry_codes.begin(), entry_codes.end(), "entry_node_invalid@entry_node_id"),
            entry_codes.end());
}

TEST(Validate, SpacedNodeId) {
  // " a " registers as a: an edge from a finds it, an edge from " a " does not, and the
  // node's shape issues carry "nodes" since no id is exactly a.
  const auto r =
      Validate(D(Wrap(R"({"id":"s","type":"start","name":"S"},{"id":" a ","type":"transform","name":"A"},)"
                      R"({"id":"e","type":"end","name":"E"})",
                      R"({"id":"e1","source":"s","target":"a"},{"id":"e2","source":" a ","target":"e"})")));
  EXPECT_EQ(Codes(r),
            (V{"edge_source_missing@edges[1].source", "node_cannot_reach_end@nodes",
               "node_cannot_reach_end@nodes", "node_dead_end@nodes", "node_unreachable_from_entry@nodes"}));
  // Two issues with equal path and code come in the order of the nodes, s before a, and not sorted
  // by message.
  EXPECT_EQ(r.issues[1].message, "node cannot reach an end node: s");
  EXPECT_EQ(r.issues[2].message, "node cannot reach an end node: a");
  EXPECT_EQ(r.issues[4].message, "node is unreachable from entry: e");
}

TEST(Validate, Edges) {
  // A blank edge id does not end the checks of that edge: edges[2] also reports both unknown
  // endpoints. This differs from nodes, where a blank id hides the rest. Several edges between the
  // same two nodes are accepted as long as their ids differ.
  const auto r = Validate(
      D(Wrap(kStartEnd, R"({"id":"e1","source":"s","target":"e"},{"id":"e1","source":"s","target":"e"},)"
                        R"({"id":" ","source":"x","target":"y"},{"id":"","source":"s","target":"e"})")));
  EXPECT_EQ(Codes(r), (V{"edge_id_duplicate@edges[1].id", "edge_id_required@edges[2].id",
                         "edge_source_missing@edges[2].source", "edge_target_missing@edges[2].target",
                         "edge_id_required@edges[3].id"}));
}

TEST(Validate, SelfEdgeAndCycles) {
  // One self edge gives two issues: the edge itself is reported at edges[1], and x is also listed
  // as a cycle. The cycle comes first because "edges" is a prefix of "edges[1]" and so sorts
  // before it.
  const auto self =
      Validate(D(Wrap(std::string(kStartEnd) + R"(,{"id":"x","type":"transform","name":"X"})",
                      R"({"id":"e1","source":"s","target":"x"},{"id":"e2","source":"x","target":"x"},)"
                      R"({"id":"e3","source":"x","target":"e"})")));
  EXPECT_EQ(Codes(self), (V{"workflow_cycle_not_supported@edges", "edge_self_cycle@edges[1]"}));
  EXPECT_EQ(self.issues[0].message, "v1 graph must be acyclic; cycle includes: x");
  EXPECT_EQ(self.issues[1].message, "self edges are not allowed");

  // Node b is declared before a, yet the message says "a, b", so the ids in a cycle do not follow
  // the node list. The nodes s and e touch the cycle without being part of it and are not named.
  const auto two = Validate(
      D(Wrap(std::string(kStartEnd) +
                 R"(,{"id":"b","type":"transform","name":"B"},{"id":"a","type":"transform","name":"A"})",
             R"({"id":"e1","source":"s","target":"a"},{"id":"e2","source":"a","target":"b"},)"
             R"({"id":"e3","source":"b","target":"a"},{"id":"e4","source":"b","target":"e"})")));
  // An assertion that ends the test, because the next line indexes the list and would read past
  // its end if there were no issue.
  ASSERT_EQ(Codes(two), (V{"workflow_cycle_not_supported@edges"}));
  EXPECT_EQ(two.issues[0].message, "v1 graph must be acyclic; cycle includes: a, b");
}

TEST(Validate, GraphShape) {
  // The edges e → s and s → e form a cycle and break the rules for both the start and the end
  // node. The nodes lone and e2 have no edges, so each is reported twice: once at "nodes" for not
  // being reached from the entry and once at its own index. Being an end, e2 is neither a dead end
  // nor unable to reach one, which leaves lone alone with those two codes.
  const auto r =
      Validate(D(Wrap(R"({"id":"s","type":"start","name":"S"},{"id":"e","type":"end","name":"E"},)"
                      R"({"id":"lone","type":"transform","name":"L"},{"id":"e2","type":"end","name":"E2"})",
                      R"({"id":"a","source":"e","target":"s"},{"id":"b","source":"s","target":"e"})")));
  EXPECT_EQ(Codes(r),
            (V{"workflow_cycle_not_supported@edges", "node_cannot_reach_end@nodes",
               "node_unreachable_from_entry@nodes", "node_unreachable_from_entry@nodes",
               "start_node_has_incoming@nodes[0]", "end_node_has_outgoing@nodes[1]", "node_dead_end@nodes[2]",
               "node_unreachable@nodes[2]", "node_unreachable@nodes[3]"}));
  EXPECT_EQ(r.issues[1].message, "node cannot reach an end node: lone");
  EXPECT_EQ(r.issues[2].message, "node is unreachable from entry: lone");
  EXPECT_EQ(r.issues[3].message, "node is unreachable from entry: e2");
}

TEST(Validate, ConditionChecks) {
  // Paths follow the nesting through items. The left side " $bad" is taken as a reference despite
  // its leading space, while "no dollar" is plain text and "$also bad" on the right gives no
  // issue. The unknown op XOR is reported once and its children are not visited, so "nope" stays
  // silent. A malformed $optional_ref object is not checked inside a condition.
  const auto r = Validate(D(Wrap(
      kStartEnd, R"({"id":"e1","source":"s","target":"e","condition":{"op":"and","items":[)"
                 R"({"op":"eq","left":"$node.s.result.x"},{"op":"eq","left":" $bad","right":"$also bad"},)"
                 R"({"op":"or"},{"op":"XOR","items":[{"op":"nope"}]},{"op":"eq","left":"no dollar"},)"
                 R"({"op":"exists","left":{"$optional_ref":5}}]}})")));
  EXPECT_EQ(Codes(r), (V{"condition_reference_invalid@edges[0].condition.items[1].left",
                         "condition_items_required@edges[0].condition.items[2].items",
                         "condition_op_invalid@edges[0].condition.items[3].op"}));
  // A logical op without items is reported at the root condition too, where the path has no index
  // before the last member.
  const auto no_items =
      Validate(D(Wrap(kStartEnd, R"({"id":"e1","source":"s","target":"e","condition":{"op":"or"}})")));
  EXPECT_EQ(Codes(no_items), (V{"condition_items_required@edges[0].condition.items"}));
  EXPECT_EQ(no_items.issues[0].message, "logical condition requires child items");
}

TEST(Validate, SortOrderIsByteOrder) {
  std::string edges;
  // More than ten edges are needed to get two-digit indexes, which is where byte order and numeric
  // order part.
  for (int i = 0; i < 13; ++i) {
    const std::string id = i == 12 ? "e2" : "e" + std::to_string(i);  // edges[12] repeats edges[2]'s id
    // No node is called q, so edges 2 and 10 each give a missing source.
    const std::string source = i == 2 || i == 10 ? "q" : "s";
    edges +=
        std::string(i ? "," : "") + R"({"id":")" + id + R"(","source":")" + source + R"(","target":"e"})";
  }
  // Paths compare as text: "edges[10]" and "edges[12]" come before "edges[2]" because '1' is less
  // than '2'. Code matters only between equal paths, so edge_id_duplicate stands between the two
  // edge_source_missing issues.
  EXPECT_EQ(Codes(Validate(D(Wrap(kStartEnd, edges)))),
            (V{"edge_source_missing@edges[10].source", "edge_id_duplicate@edges[12].id",
               "edge_source_missing@edges[2].source"}));
}

// Plain and optional references against a graph s → a(skill) → b(user_input) → e and a
// parallel branch s → p → e.
std::string RefDef(
    std::string_view input_of_b,
    std::string_view input_schema =
        R"({"type":"object","properties":{"title":{"type":"string"},"req":{"type":"string"}},"required":["REQ"]})") {
  // The chain is s → a → q → b → e, with p on a branch beside it. Node b is nodes[3], the index in
  // the expected paths. For node a, total is required, d has a default and opt has neither. The
  // answer to q is declared in its config.input_schema. In the default workflow schema, req is
  // covered by "REQ" in required, and title is declared but not guaranteed. The input of b is
  // spliced in raw, so it must be a complete JSON value.
  return R"({"schema":"tessiva.workflow_definition.v1","workflow_id":"wf","name":"W","scope":"personal","status":"draft",)"
         R"("entry_node_id":"s","input_schema":)" +
         std::string(input_schema) +
         R"(,"nodes":[)"
         R"({"id":"s","type":"start","name":"S"},)"
         R"({"id":"a","type":"skill","name":"A","config":{"skill_ref":"k","execution_scope":"desktop.local"},)"
         R"("output_schema":{"type":"object","properties":{"total":{"type":"number"},"opt":{"type":"string"},"d":{"default":1}},"required":["total"]}},)"
         R"({"id":"q","type":"user_input","name":"Q","config":{"prompt":"?","input_schema":{"properties":{"answer":{"type":"string"}}}}},)"
         R"({"id":"b","type":"transform","name":"B","input":)" +
         std::string(input_of_b) +
         R"(},)"
         R"({"id":"p","type":"transform","name":"P"},)"
         R"({"id":"e","type":"end","name":"E"}],"edges":[)"
         R"({"id":"1","source":"s","target":"a"},{"id":"2","source":"a","target":"q"},{"id":"3","source":"q","target":"b"},)"
         R"({"id":"4","source":"b","target":"e"},{"id":"5","source":"s","target":"p"},{"id":"6","source":"p","target":"e"}]})";
}

// The input of node b in the definition above, the issue codes it must give and the
// message of the first issue (when given).
struct RefCase {
  std::string input;
  V want;
  std::string message{};
};

void ExpectRefCases(std::span<const RefCase> cases) {
  for (const auto& c : cases) {
    const auto r = Validate(D(RefDef(c.input)));
    EXPECT_EQ(Codes(r), c.want) << c.input;
    // An empty message means that just the codes matter. The second test keeps the index within
    // the list when a case that should give an issue gives none; the mismatch has then already
    // been recorded above.
    if (!c.message.empty() && !r.issues.empty()) {
      EXPECT_EQ(r.issues[0].message, c.message);
    }
  }
}

TEST(Validate, PlainReferences) {
  // A plain reference must lead to a value sure to exist: an input or node output has to be
  // required or have a default, while for an interaction being declared is enough. Context names
  // are not checked, and "a $b" is plain text since the dollar is not at the start. Issues carry
  // the path of the whole input, even for a reference inside a list. The checks add up:
  // $interaction.p is of the wrong type, undeclared and not upstream, and gives all three codes.
  const RefCase cases[] = {
      {R"({"t":"$workflow.input.req","n":"$node.a.result.total","d":"$node.a.result.d","x":"$workflow.context.anything",)"
       R"("ans":"$interaction.q.result.answer","all":"$interaction.q.result","lit":"a $b"})",
       {}},
      {R"({"t":"$workflow.input.title"})",
       {"reference_workflow_input_not_guaranteed@nodes[3].input"},
       "workflow input reference must be required or have a default: $workflow.input.title"},
      {R"({"t":" $1"})", {"reference_invalid@nodes[3].input"}, "invalid reference:  $1"},
      {R"({"t":["$node.zz.result"]})",
       {"reference_node_missing@nodes[3].input"},
       "reference node does not exist: zz"},
      {R"({"t":"$node.p.result"})",
       {"reference_not_upstream@nodes[3].input"},
       "reference must target an upstream node: p"},
      {R"({"t":"$node.e.result"})", {"reference_not_upstream@nodes[3].input"}, ""},
      {R"({"t":"$node.a.result.opt"})",
       {"reference_node_output_not_guaranteed@nodes[3].input"},
       "node output reference must be required or have a default: $node.a.result.opt"},
      {R"({"t":"$interaction.q.result.other"})",
       {"reference_interaction_output_undeclared@nodes[3].input"},
       "interaction response reference is not declared: $interaction.q.result.other"},
      {R"({"t":"$interaction.a.result.x"})",
       {"reference_interaction_output_undeclared@nodes[3].input",
        "reference_interaction_type_invalid@nodes[3].input"},
       ""},
      {R"({"t":"$interaction.p.result.x"})",
       {"reference_interaction_output_undeclared@nodes[3].input",
        "reference_interaction_type_invalid@nodes[3].input", "reference_not_upstream@nodes[3].input"},
       ""},
  };
  ExpectRefCases(cases);
  // Adding the member to required (in any letter case) or giving it a default clears it.
  EXPECT_TRUE(
      Validate(
          D(RefDef(R"({"t":"$workflow.input.title"})",
                   R"({"type":"object","properties":{"title":{"type":"string"}},"required":["TITLE"]})")))
          .valid);
  // No required list at all here, so the default alone makes the reference valid.
  EXPECT_TRUE(
      Validate(D(RefDef(R"({"t":"$workflow.input.title"})",
                        R"({"type":"object","properties":{"title":{"type":"string","default":"x"}}})")))
          .valid);
}

TEST(Validate, OptionalReferences) {
  // An optional reference needs a declared workflow input, not a guaranteed one, and undeclared
  // interaction members pass. The path leads to the exact place, including list indexes. One issue
  // is given per reference, unlike the plain ones: with an extra member the missing node zz is not
  // reported, and $interaction.p gives only the upstream issue although p is no interaction node.
  const RefCase cases[] = {
      {R"({"t":{"$optional_ref":"$workflow.input.title"},"o":{"$optional_ref":"$node.a.result.opt"},)"
       R"("i":[{"$optional_ref":"$interaction.q.result.whatever"}],"c":{"$optional_ref":"$workflow.context.x"}})",
       {}},
      {R"({"t":{"$optional_ref":"$workflow.input.nope"}})",
       {"optional_reference_workflow_input_undeclared@nodes[3].input.t.$optional_ref"},
       "optional workflow input must be declared: $workflow.input.nope"},
      {R"({"t":{"$optional_ref":"$node.zz.result","more":1}})",
       {"optional_reference_shape_invalid@nodes[3].input.t"},
       "$optional_ref must be the only member"},
      {R"({"t":[1,{"$optional_ref":7}]})",
       {"optional_reference_invalid@nodes[3].input.t[1].$optional_ref"},
       "optional reference must be a string"},
      {R"({"t":{"$optional_ref":"$nope"}})",
       {"optional_reference_invalid@nodes[3].input.t.$optional_ref"},
       "invalid optional reference: $nope"},
      {R"({"t":{"$optional_ref":"$node.zz.result"}})",
       {"optional_reference_node_missing@nodes[3].input.t.$optional_ref"},
       "optional reference node does not exist: zz"},
      {R"({"t":{"$optional_ref":"$interaction.p.result"}})",
       {"optional_reference_not_upstream@nodes[3].input.t.$optional_ref"},
       "optional reference must target an upstream node: p"},
      {R"({"t":{"$optional_ref":"$interaction.a.result.x"}})",
       {"optional_reference_interaction_type_invalid@nodes[3].input.t.$optional_ref"},
       "optional interaction reference must target an interaction node"},
      // The whole template as an optional reference.
      {R"({"$optional_ref":"$workflow.input.zz"})",
       {"optional_reference_workflow_input_undeclared@nodes[3].input.$optional_ref"},
       ""},
  };
  ExpectRefCases(cases);
}

TEST(ValidateDraft, KeepsOnlyBlockingIssues) {
  // Full validation would object to the missing end node and to the skill node without its
  // settings. None of these is kept for a draft, and valid is true because it reflects the kept
  // issues alone.
  const auto no_end =
      ValidateDraft(D(Wrap(R"({"id":"s","type":"start","name":"S"},{"id":"x","type":"skill","name":"X"})",
                           R"({"id":"e1","source":"s","target":"x"})")));
  EXPECT_TRUE(no_end.valid);
  EXPECT_TRUE(no_end.issues.empty());
  // What remains blocking in a draft is an edge to an unknown node, a repeated node id and a
  // secret in config. The missing end node and the unconnected k are not mentioned.
  const auto malformed =
      ValidateDraft(D(Wrap(R"({"id":"s","type":"start","name":"S"},{"id":"s","type":"x"},)"
                           R"({"id":"k","type":"transform","name":"K","config":{"token":"t"}})",
                           R"({"id":"e1","source":"s","target":"nowhere"})")));
  EXPECT_FALSE(malformed.valid);
  EXPECT_EQ(Codes(malformed), (V{"edge_target_missing@edges[0].target", "node_id_duplicate@nodes[1].id",
                                 "embedded_secret_forbidden@nodes[2].config.token"}));
}

}  // namespace
}  // namespace workflow

namespace workflow {
namespace {

// The value goes into both config, which is searched for secrets, and input, which is searched for
// references, so both walks have to cope with nesting beyond the limit.
TEST(Validate, DeepValuesBuiltInMemoryDoNotCrash) {
  Definition def = D(Wrap(kStartEnd, R"({"id":"e1","source":"s","target":"e"})"));
  // A password with a non-empty value would be an issue in a shallow config, so a valid result
  // shows that the search stopped before reaching it.
  json::Value deep(json::Object{{"password", "p"}});
  // Each pass wraps the value so far in one more array, which puts the object kMaxJsonDepth + 50
  // arrays down.
  for (size_t i = 0; i < kMaxJsonDepth + 50; ++i) deep = json::Value(json::Array{std::move(deep)});
  (*def.nodes)[0].config.Set("deep", deep);
  (*def.nodes)[0].input.Set("deep", std::move(deep));
  const auto r = Validate(def);
  EXPECT_TRUE(r.valid);  // nothing is found below the depth cap
}

}  // namespace
}  // namespace workflow
