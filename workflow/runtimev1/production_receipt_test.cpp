/*
 * Exercises the receipt builder from small hand-made definitions and runs, mostly through
 * NewProductionArtifactReceiptForDefinition. Helpers build nodes, definitions and a run map keyed
 * by node id; tests then adjust single runs before the call. Expected results are compared as
 * exact JSON text or pinned hashes, so a change in field order, omitted keys, sorting or escaping
 * shows up as a failure. The shared scripted video contracts are passed in wherever the context is
 * expected to be accepted.
 */
#include "workflow/runtimev1/production_receipt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/reader.h"
#include "workflow/video/testing_video_contracts.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

using workflow::testing::ScriptedVideoContracts;

using workflow::testing::Obj;

// Gives an empty string for success, so a comparison with an expected error text fails visibly
// when no error occurred.
std::string Code(const base::Result<ProductionArtifactReceipt>& r) { return r ? "" : r.error().text(); }

NodeRun RunOf(std::string node, int64_t attempt, std::string status, std::string_view output = "{}") {
  NodeRun r;
  // Has to read node before it is moved from two lines below.
  r.node_run_id = "wfn_" + node;
  r.instance_id = "wfi_1";
  r.node_id = std::move(node);
  r.attempt = attempt;
  r.status = std::move(status);
  r.output = Obj(output);
  return r;
}

Node ReviewNode(std::string id, std::string_view config) {
  Node n;
  n.id = std::move(id);
  n.type = "skill";
  n.config = Obj(config);
  return n;
}

// Sets nodes even for an empty vector, so the builder goes through its node loop instead of
// returning early.
Definition WithNodes(std::vector<Node> nodes) {
  Definition d;
  d.nodes = std::move(nodes);
  return d;
}

std::map<std::string, NodeRun> Runs(std::vector<NodeRun> runs) {
  std::map<std::string, NodeRun> m;
  // std::move is only a cast here: the key is looked up before the assignment empties the run. Of
  // two runs with the same node id, the later one replaces the earlier.
  for (auto& r : runs) m[r.node_id] = std::move(r);
  return m;
}

const ScriptedVideoContracts kVideo;

// A v3 context is expected to give the V2 receipt schema. The method keys are missing for v1
// because those fields are left out of the JSON when empty.
TEST(ProductionArtifactReceiptTest, SchemaAndBindingFollowTheContextVersion) {
  struct Case {
    const char* name;
    ProductionRunContext ctx;
    std::string_view schema;
    bool method_keys;
  };
  const Case cases[] = {
      {"v1", workflow::testing::V1Context(), kProductionArtifactReceiptSchemaV1, false},
      {"v2", workflow::testing::V2Context(), kProductionArtifactReceiptSchemaV2, true},
      {"v3", workflow::testing::V3Context(), kProductionArtifactReceiptSchemaV2, true},
  };
  for (const Case& c : cases) {
    auto r = NewProductionArtifactReceiptForDefinition(c.ctx, "wfi_1", {}, {}, {}, kVideo);
    ASSERT_TRUE(r) << c.name << " " << r.error().text();
    EXPECT_EQ(r->schema, c.schema) << c.name;
    auto bytes = json::Encode(*r);
    ASSERT_TRUE(bytes);
    // The quotes are part of the search text, so only the exact key matches, not a longer name
    // containing it.
    EXPECT_EQ(bytes->find("\"method_snapshot_id\"") != std::string::npos, c.method_keys) << c.name;
    EXPECT_EQ(bytes->find("\"resolved_method_version\"") != std::string::npos, c.method_keys) << c.name;
    // No quality authority hashes, also for v3.
    EXPECT_EQ(bytes->find("requirement_plan_hash"), std::string::npos) << c.name;
    EXPECT_EQ(bytes->find("threshold_profile_set_hash"), std::string::npos) << c.name;
  }
}

TEST(ProductionArtifactReceiptTest, RecordFormOfAVersionOneReceipt) {
  const ProductionRunContext ctx = workflow::testing::V1Context();
  // The id is padded on purpose: the expected JSON keeps the blanks, which shows that the check
  // does not trim what it stores.
  auto r = NewProductionArtifactReceiptForDefinition(ctx, " wfi_1 ", {}, {}, {}, kVideo);
  ASSERT_TRUE(r) << r.error().text();
  // The empty output is hashed as "{}", not as "null". An empty node_lineage is still written as
  // [], while the empty reference and evidence lists and the method fields disappear.
  EXPECT_EQ(*json::Encode(*r),
            "{\"schema\":\"tessiva.production_artifact_receipt.v1\",\"instance_id\":\" wfi_1 \","
            "\"workflow_id\":\"wf\",\"workflow_version\":1,\"workflow_content_hash\":\"" +
                workflow::testing::Hash('a') +
                "\",\"manifest_id\":\"man-1\",\"manifest_revision\":1,\"manifest_content_hash\":\"" +
                ctx.manifest.content_hash + "\",\"provider_policy_hash\":\"" + workflow::testing::Hash('b') +
                "\",\"coordinator_owner\":\"veskcore\",\"coordinator_epoch\":1,"
                "\"output_content_hash\":\"sha256:"
                "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a\",\"node_lineage\":[]}");
}

// The first three cases each carry more than one fault, so the reported code shows which check ran
// first. The second, for instance, has a blank id, an unwritable output and a bad review kind, and
// must report the id.
TEST(ProductionArtifactReceiptTest, ChecksInOrder) {
  ProductionRunContext bad = workflow::testing::V1Context();
  bad.schema = "tessiva.production_run_context.v9";
  // JSON has no form for NaN, so the record writer refuses this object.
  const json::Object nan_output{{"x", json::Value(std::numeric_limits<double>::quiet_NaN())}};
  const Definition bad_kind = WithNodes({ReviewNode("r", R"({"review_evidence_kind":"vibes"})")});
  struct Case {
    const char* name;
    ProductionRunContext ctx;
    std::string instance_id;
    json::Object output;
    Definition def;
    std::string code;
  };
  const Case cases[] = {
      {"invalid context before a blank id", bad, "  ", {}, {}, std::string(kContextSchemaUnsupported)},
      {"blank instance id", workflow::testing::V1Context(), " \t ", nan_output, bad_kind,
       std::string(kReceiptInstanceRequired)},
      {"unwritable output before review kinds", workflow::testing::V1Context(), "wfi_1", nan_output, bad_kind,
       std::string(json::kNumberNotFinite)},
      {"unknown review kind of a node that never ran",
       workflow::testing::V1Context(),
       "wfi_1",
       {},
       bad_kind,
       std::string(kStageReviewKindInvalid) + ":r"},
  };
  for (const Case& c : cases) {
    // The run map is empty, so the bad review kind in the last case is found from the definition
    // alone.
    auto r = NewProductionArtifactReceiptForDefinition(c.ctx, c.instance_id, c.output, {}, c.def, kVideo);
    EXPECT_TRUE(!r && r.error().Is(c.code)) << c.name << ": " << Code(r);
  }
  // Without the video contracts a v2 context is refused, never taken unchecked.
  EXPECT_EQ(
      Code(NewProductionArtifactReceiptForDefinition(workflow::testing::V2Context(), "wfi_1", {}, {}, {})),
      kVideoContractsUnavailable);
}

TEST(ProductionArtifactReceiptTest, LineageListsSucceededLatestRunsByNodeID) {
  // Covers three ways to be left out: "failed", "canceled", and "Succeeded", whose capital letter
  // fails the exact status comparison. Only a and c remain.
  auto runs = Runs({RunOf("c", 2, "succeeded"), RunOf("a", 1, "succeeded"), RunOf("b", 3, "failed"),
                    RunOf("d", 1, "canceled"), RunOf("e", 1, "Succeeded")});
  runs["c"].dispatch_id = "wfd_c2";
  runs["c"].harness_task_id = "task-c";
  runs["c"].desktop_run_id = "run-c";
  auto r = NewProductionArtifactReceiptForDefinition(workflow::testing::V1Context(), "wfi_1", {}, runs, {},
                                                     kVideo);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->node_lineage.size(), 2u);
  // Run a has no dispatch, task or desktop ids, so those keys are absent from its entry; run c
  // shows all three.
  EXPECT_EQ(*json::Encode(r->node_lineage),
            "[{\"node_id\":\"a\",\"attempt\":1},{\"node_id\":\"c\",\"attempt\":2,\"dispatch_id\":\"wfd_c2\","
            "\"harness_task_id\":\"task-c\",\"desktop_run_id\":\"run-c\"}]");
  EXPECT_TRUE(r->stage_review_evidence.empty());
}

TEST(ProductionArtifactReceiptTest, OutputHashAndArtifactRefs) {
  // Only r1 and r2 qualify. The padded "  r2  " is trimmed and merges with the r2 in the list, the
  // blank string and the number 7 are dropped, and r3 to r5 sit under keys that merely resemble
  // the pattern.
  const json::Object output = Obj(R"({
    "b": 1,
    "a": {"c": 3, "d": "<"},
    "nested": {"cover_artifact_ref": "  r2  ", "blank_artifact_ref": "  ", "artifact_ref": 7},
    "list": [{"artifact_ref": "r1"}, {"artifact_ref": "r2"}],
    "artifact_refs": ["r3", "r4"],
    "artifact_ref_note": "r5"
  })");
  EXPECT_EQ(CollectArtifactRefs(json::Value(output)), (std::vector<std::string>{"r1", "r2"}));
  // A string that equals the key name is still just a value, and without a key nothing is
  // collected.
  EXPECT_TRUE(CollectArtifactRefs(json::Value("artifact_ref")).empty());

  // The keys are given out of order, b before a and d before c, yet the hash is the one for sorted
  // keys. The "<" covers escaping, which also changes the hashed bytes.
  const json::Object small = Obj(R"({"b": 1, "a": {"d": "<", "c": 3}})");
  auto r = NewProductionArtifactReceiptForDefinition(workflow::testing::V1Context(), "wfi_1", small, {}, {},
                                                     kVideo);
  ASSERT_TRUE(r) << r.error().text();
  // Record JSON of {"a":{"c":3,"d":"\u003c"},"b":1}.
  EXPECT_EQ(r->output_content_hash,
            "sha256:3079a6a20a480d65b639bc44fd8ba246309ccc34aabae987745f4984fb43f96a");
  EXPECT_TRUE(r->output_artifact_refs.empty());
  auto with_refs = NewProductionArtifactReceiptForDefinition(workflow::testing::V1Context(), "wfi_1", output,
                                                             {}, {}, kVideo);
  ASSERT_TRUE(with_refs);
  // The receipt must agree with CollectArtifactRefs, although it starts from the object instead of
  // a wrapped value.
  EXPECT_EQ(with_refs->output_artifact_refs, (std::vector<std::string>{"r1", "r2"}));
}

TEST(ProductionArtifactReceiptTest, StageReviewEvidence) {
  // Nodes are listed out of order to exercise the sort: the result is z, a, b, since
  // "semantic_quality" precedes "technical_quality" and a precedes b within a kind. The padded
  // kind of b is trimmed. The others drop out: num holds a number, blank has only spaces, unrun
  // has no run and lost failed.
  const Definition def = WithNodes({
      ReviewNode("b", R"({"review_evidence_kind":" technical_quality "})"),
      ReviewNode("a", R"({"review_evidence_kind":"technical_quality"})"),
      ReviewNode("z", R"({"review_evidence_kind":"semantic_quality"})"),
      ReviewNode("num", R"({"review_evidence_kind":3})"),
      ReviewNode("blank", R"({"review_evidence_kind":"  "})"),
      ReviewNode("unrun", R"({"review_evidence_kind":"semantic_quality"})"),
      ReviewNode("lost", R"({"review_evidence_kind":"semantic_quality"})"),
  });
  auto runs =
      Runs({RunOf("b", 2, "succeeded", R"({"passed":true,"decision":"  accept_with_notes "})"),
            RunOf("a", 1, "succeeded", R"({"passed":false})"), RunOf("z", 1, "succeeded", "{}"),
            RunOf("num", 1, "succeeded"), RunOf("blank", 1, "succeeded"), RunOf("lost", 4, "failed")});
  runs["a"].dispatch_id = "wfd_a1";
  auto r = NewProductionArtifactReceiptForDefinition(workflow::testing::V1Context(), "wfi_1", {}, runs, def,
                                                     kVideo);
  ASSERT_TRUE(r) << r.error().text();
  // Hash of the four bytes null, expected for z because its output is empty; its outcome is empty
  // as well.
  const std::string null_hash = "sha256:74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b";
  EXPECT_EQ(
      *json::Encode(r->stage_review_evidence),
      "[{\"schema\":\"tessiva.production_stage_review_evidence.v1\",\"review_kind\":\"semantic_quality\","
      "\"node_id\":\"z\",\"attempt\":1,\"outcome\":\"\",\"output_content_hash\":\"" +
          null_hash +
          "\"},"
          "{\"schema\":\"tessiva.production_stage_review_evidence.v1\",\"review_kind\":\"technical_quality\","
          "\"node_id\":\"a\",\"attempt\":1,\"outcome\":\"fail\",\"output_content_hash\":\"" +
          ContentHashOfBytes("{\"passed\":false}") +
          "\",\"dispatch_id\":\"wfd_a1\"},"
          "{\"schema\":\"tessiva.production_stage_review_evidence.v1\",\"review_kind\":\"technical_quality\","
          "\"node_id\":\"b\",\"attempt\":2,\"outcome\":\"accept_with_notes\",\"output_content_hash\":\"" +
          ContentHashOfBytes("{\"decision\":\"  accept_with_notes \",\"passed\":true}") + "\"}]");
  // Pins the hash function to a literal, since the expectations for a and b above compute their
  // hashes with that same function.
  EXPECT_EQ(ContentHashOfBytes("{\"passed\":true}"),
            "sha256:11c11db30f4b3f6c758722ba3e27eea08145b7d212f6a157451e364b48475280");

  // Without a definition no evidence is collected.
  auto none =
      NewProductionArtifactReceipt(workflow::testing::V1Context(), "wfi_1", {}, runs, nullptr, kVideo);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->stage_review_evidence.empty());
  // Lineage does not depend on the definition: of the six runs all but lost succeeded, including
  // num and blank, which gave no evidence.
  EXPECT_EQ(none->node_lineage.size(), 5u);
}

TEST(ProductionArtifactReceiptTest, UnwritableReviewOutputNamesTheNodeAndKeepsTheCause) {
  const Definition def = WithNodes({ReviewNode("qa", R"({"review_evidence_kind":"technical_quality"})")});
  auto runs = Runs({RunOf("qa", 1, "succeeded")});
  // Makes the output non-empty, without which it would be hashed as "null" and the writer not
  // called. Infinity then makes the writing fail.
  runs["qa"].output.Set("score", json::Value(std::numeric_limits<double>::infinity()));
  auto r = NewProductionArtifactReceiptForDefinition(workflow::testing::V1Context(), "wfi_1", {}, runs, def,
                                                     kVideo);
  ASSERT_FALSE(r);
  // The code holds just the prefix and node id; the full text appends the cause, and Is matches
  // that cause through the wrapping.
  EXPECT_EQ(r.error().code(), std::string(kStageReviewOutputInvalid) + ":qa");
  EXPECT_TRUE(r.error().text().starts_with(std::string(kStageReviewOutputInvalid) + ":qa: "));
  EXPECT_TRUE(r.error().Is(json::kNumberNotFinite));
}

}  // namespace
}  // namespace workflow::runtimev1
