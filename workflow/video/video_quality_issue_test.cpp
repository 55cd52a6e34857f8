/*
 * Checks the sealing and validation of quality issues and human acceptances, two small helpers for
 * config lists and graph closure, and the three readers of a gate's output. Builder functions make
 * a matching set of valid values: a sealed issue, a repair policy that permits it, a run context
 * holding that policy, a gate node and a gate output. The tables then change a copy in one respect
 * and compare the error text, with an empty text meaning accepted. Because a seal covers the
 * content, an edited record is sealed again unless the stale hash is itself the subject. The
 * builders depend on each other's values, so changing one literal can make many cases fail for
 * another reason.
 */
#include "workflow/video/video_quality_issue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "workflow/video/testing_video_contracts.h"
#include "workflow/video/video_capability_requirement_plan.h"
#include "workflow/video/video_quality_review_testing.h"
#include "workflow/video/video_test_fixture.h"

namespace workflow {
namespace {

namespace j = base::json;
using testfix::CodeOf;
using testfix::Hash;
using testfix::Obj;
using testfix::Time;
using Strings = std::vector<std::string>;

// Must give the same content hash on each call with the same decision: Issue() stores that hash,
// and the readers compare it with the report in an output built from a separate call.
VideoStructuredReviewReport Report(std::string decision = "revise") {
  return testing::StructuredReviewReport(std::move(decision));
}

// A valid, sealed issue that fits Policy() and GateNode(). By default it is tied to the "revise"
// report, so an output that carries another report needs that report's hash passed here.
VideoQualityIssue Issue(const std::string& report_hash = Report().content_hash) {
  VideoQualityIssue i;
  i.schema = std::string(kVideoQualityIssueSchema);
  i.issue_id = "quality.issue.1";
  i.issue_code = "logo_missing";
  i.failed_gate = "gate.a";
  i.review_report_hash = report_hash;
  i.artifact_ref = "art.1";
  // Given out of order on purpose. Sealing sorts by start, so in the returned issue index 0 is the
  // range 0 to 1, and that is the one the table below overwrites.
  i.time_ranges = {{.start_seconds = 2, .end_seconds = 3}, {.start_seconds = 0, .end_seconds = 1}};
  i.region_refs = {
      {.frame_timestamp_seconds = 1, .coordinate_space = "normalized", .box = {0.1, 0.1, 0.5, 0.5}}};
  // The failure reader requires artifact_content_hash here as a text; its table replaces it with
  // the number 5 to show the rejection.
  i.observed_evidence = Obj(R"({"artifact_content_hash":")" + Hash('9') + R"(","score":0.2})");
  // Two entries, unsorted, so that reversing the list in the ordering tests really changes it.
  i.evidence_refs = Strings{"ev.2", "ev.1"};
  i.expected_constraints = Strings{"rule.logo"};
  i.policy_code = "repair.logo";
  i.allowed_change_actions = Strings{"regenerate"};
  i.preserve_constraints = Strings{"identity", "palette"};
  i.candidate_affected_node_ids = Strings{"gen.shot"};
  i.repair_budget = {.max_attempts = 2, .max_affected_nodes = 3};
  i.created_at = Time();
  // The result is dereferenced without a check, so a literal above that sealing refuses would
  // break every test that uses this builder.
  return *SealVideoQualityIssue(i);
}

// Each case edits one valid issue and names the code that validation must report. Limits are
// pinned from both sides where it matters: 10 attempts pass and 11 fail, and regions alone are
// enough to localise while neither list is not.
TEST(VideoQualityIssue, FirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(VideoQualityIssue&)> mutate;
    std::string code;
    // When true, the hash is recomputed after the edit, so that a rule on the fields is what fails
    // and not the hash comparison. The stale hash case turns it off, as its new issue code is
    // valid in itself.
    bool reseal = true;
  };
  // An empty code means the edited issue is still valid. Some codes carry a detail after a colon:
  // the nested key API_Key is reported in lower case as api_key.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"schema", [](auto& i) { i.schema = "tessiva.video_quality_issue.v2"; },
       "video_quality_issue_schema_unsupported"},
      {"issue id", [](auto& i) { i.issue_id = "-x"; }, "video_quality_issue_identity_invalid"},
      {"policy code", [](auto& i) { i.policy_code = ""; }, "video_quality_issue_identity_invalid"},
      {"report hash", [](auto& i) { i.review_report_hash = "sha256:ABC"; },
       "video_quality_issue_evidence_identity_invalid"},
      {"artifact", [](auto& i) { i.artifact_ref = " "; }, "video_quality_issue_evidence_identity_invalid"},
      {"created", [](auto& i) { i.created_at = {}; }, "video_quality_issue_evidence_identity_invalid"},
      {"no localization",
       [](auto& i) {
         // Both lists have to go, because either kind of localisation is not required when the
         // other is there; the next case keeps the regions and passes.
         i.time_ranges.clear();
         i.region_refs.clear();
       },
       "video_quality_issue_localization_required"},
      {"regions alone localise", [](auto& i) { i.time_ranges.clear(); }, ""},
      {"equal start and end", [](auto& i) { i.time_ranges[0] = {.start_seconds = 1, .end_seconds = 1}; },
       "video_quality_issue_time_range_invalid"},
      {"negative start", [](auto& i) { i.time_ranges[0] = {.start_seconds = -1, .end_seconds = 1}; },
       "video_quality_issue_time_range_invalid"},
      {"normalized past one",
       [](auto& i) {
         // The third number is the maximum x. At 1.2 it lies outside the 0 to 1 range of
         // normalized coordinates, while the other three are within it.
         i.region_refs[0].box = {0, 0, 1.2, 0.5};
       },
       "video_quality_issue_region_invalid"},
      {"pixel past one",
       [](auto& i) {
         // Replaces the whole reference, so the frame time falls back to 0, which is accepted. The
         // upper bound of one does not apply to pixel coordinates.
         i.region_refs[0] = {.coordinate_space = "pixel", .box = {0, 0, 1920, 1080}};
       },
       ""},
      {"padded normalized is not bounded",
       [](auto& i) {
         i.region_refs[0] = {.coordinate_space = " normalized ", .box = {0, 0, 2, 2}};
       },
       ""},
      {"unknown space", [](auto& i) { i.region_refs[0].coordinate_space = "polar"; },
       "video_quality_issue_region_invalid"},
      {"flat box",
       [](auto& i) {
         // Minimum and maximum x are both 0.5, giving zero width. The y values 0.1 and 0.4 are in
         // order, so x alone causes the rejection.
         i.region_refs[0].box = {0.5, 0.1, 0.5, 0.4};
       },
       "video_quality_issue_region_invalid"},
      {"negative frame", [](auto& i) { i.region_refs[0].frame_timestamp_seconds = -0.5; },
       "video_quality_issue_region_invalid"},
      {"no evidence", [](auto& i) { i.observed_evidence = {}; },
       "video_quality_issue_repair_context_required"},
      {"absent candidates", [](auto& i) { i.candidate_affected_node_ids.reset(); },
       "video_quality_issue_repair_context_required"},
      {"secret", [](auto& i) { i.observed_evidence.Set("nested", Obj(R"({"API_Key":"x"})")); },
       "video_quality_issue_secret_forbidden:api_key"},
      {"repeated candidate",
       [](auto& i) {
         // The second id has a leading space. Ids are compared trimmed, so the two count as one,
         // and the code reports the trimmed form.
         i.candidate_affected_node_ids = Strings{"gen.shot", " gen.shot"};
       },
       "video_quality_issue_candidate_nodes_duplicate:gen.shot"},
      {"blank reason", [](auto& i) { i.confirmation_reason_codes = {" "}; },
       "video_quality_issue_confirmation_reasons_empty"},
      {"ten attempts", [](auto& i) { i.repair_budget.max_attempts = 10; }, ""},
      {"eleven attempts", [](auto& i) { i.repair_budget.max_attempts = 11; },
       "video_quality_issue_repair_budget_invalid"},
      {"no nodes in budget", [](auto& i) { i.repair_budget.max_affected_nodes = 0; },
       "video_quality_issue_repair_budget_invalid"},
      {"stale hash", [](auto& i) { i.issue_code = "logo_blurred"; },
       "video_quality_issue_content_hash_mismatch", false},
  };
  for (const Case& c : cases) {
    VideoQualityIssue i = Issue();
    c.mutate(i);
    // Only the hash is copied back. The issue under test keeps its edited lists and texts as they
    // are, instead of the sorted ones of the sealed copy.
    if (c.reseal)
      if (auto sealed = SealVideoQualityIssue(i)) i.content_hash = sealed->content_hash;
    EXPECT_EQ(CodeOf(ValidateVideoQualityIssue(i)), c.code) << c.name;
  }
}

// Missing evidence is absent and sealed as null; evidence written {} is sealed as {}.
TEST(VideoQualityIssue, AbsentEvidenceIsSealedAsNull) {
  // The first pass covers evidence that is absent, the second evidence that is present but has no
  // members. They must stay distinct in the hashed bytes.
  for (const bool empty : {false, true}) {
    VideoQualityIssue i = Issue();
    i.observed_evidence = {};
    if (empty) i.observed_evidence = j::Object{};
    const auto sealed = SealVideoQualityIssue(i);
    ASSERT_TRUE(sealed);
    // Rebuilds the bytes that were hashed: the sealed record, lists already sorted, with its own
    // content_hash emptied. A hash cannot cover itself, so sealing and checking must both clear
    // the field first.
    VideoQualityIssue unsealed = *sealed;
    unsealed.content_hash.clear();
    const std::string preimage = *j::Encode(unsealed);
    const std::string member = empty ? R"("observed_evidence":{})" : R"("observed_evidence":null)";
    EXPECT_NE(preimage.find(member), std::string::npos) << preimage;
    // Pins the hash to the exact JSON encoding, so a change of field order, field name or omit
    // rule in the codec would change the hash of stored issues.
    EXPECT_EQ(sealed->content_hash, ContentHashOfBytes(preimage));
    // The same bytes when read back, with the member left out or spelled as sealed.
    std::string text = *j::Encode(*sealed);
    // Cuts the member with its trailing comma, 24 characters plus 1, which leaves valid JSON. The
    // empty object is not cut, since leaving it out would read back as absent and hash
    // differently.
    if (!empty) text.erase(text.find(R"("observed_evidence":null,)"), member.size() + 1);
    VideoQualityIssue read;
    ASSERT_TRUE(DecodeStrictContractJSON(text, read)) << text;
    // The text read back still carries its content_hash, so this also shows that sealing a sealed
    // issue again gives the same hash.
    EXPECT_EQ(SealVideoQualityIssue(read)->content_hash, sealed->content_hash) << text;
  }
}

// The order in which a caller lists ranges, regions and texts must not affect identity: the same
// findings in another order give the same hash.
TEST(VideoQualityIssue, SealIgnoresListOrderAndTiesOnBytes) {
  VideoQualityIssue a = Issue();
  // Both regions have frame time 1, so time cannot order them and their encoded bytes decide. The
  // first difference is in the coordinate space, where "normalized" sorts before "pixel".
  a.region_refs = {{.frame_timestamp_seconds = 1, .coordinate_space = "pixel", .box = {0, 0, 9, 9}},
                   {.frame_timestamp_seconds = 1, .coordinate_space = "normalized", .box = {0, 0, 1, 1}}};
  VideoQualityIssue b = a;
  // Only lists with two entries are reversed; the others in this issue hold a single entry, so
  // reversing them would prove nothing.
  std::ranges::reverse(b.region_refs);
  std::ranges::reverse(b.time_ranges);
  std::ranges::reverse(*b.evidence_refs);
  std::ranges::reverse(*b.preserve_constraints);
  auto sa = SealVideoQualityIssue(a);
  auto sb = SealVideoQualityIssue(b);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->content_hash, sb->content_hash);
  // Equal hashes alone could hide sealed copies that kept the caller's order. Comparing the full
  // encoding shows that the returned lists are sorted too.
  EXPECT_EQ(*j::Encode(*sa), *j::Encode(*sb));
  EXPECT_EQ(sa->time_ranges[0].start_seconds, 0);
  EXPECT_EQ(sa->region_refs[0].coordinate_space, "normalized");  // tie on the element's bytes
  // Unsorted lists still validate: the check hashes the sorted form.
  b.content_hash = sa->content_hash;
  // The copy still has its lists reversed and takes the hash from the other issue, because its own
  // was computed before the regions were replaced.
  EXPECT_TRUE(ValidateVideoQualityIssue(b));
  // Absent and empty confirmation reasons are one value (left out when empty).
  EXPECT_EQ(j::Encode(*sa)->find("confirmation_reason_codes"), std::string::npos);
}

TEST(VideoQualityIssue, ConfigStringListAndDownstreamClosure) {
  // List "a" holds texts only and "b" mixes in a number and a null. In both, blank texts are
  // dropped, and " x " keeps its spaces. A plain text, an object and a missing key all give an
  // empty list.
  const j::Object config = Obj(R"({"a":[" x ","y"," "],"b":[" ",1,"z",null],"c":"x","d":{}})");
  EXPECT_EQ(ConfigStringList(config, "a"), (Strings{" x ", "y"}));
  EXPECT_EQ(ConfigStringList(config, "b"), (Strings{"z"}));
  EXPECT_TRUE(ConfigStringList(config, "c").empty());
  EXPECT_TRUE(ConfigStringList(config, "d").empty());
  EXPECT_TRUE(ConfigStringList(config, "missing").empty());

  // The nodes are listed in an order that is neither alphabetical nor that of the edges, so the
  // results show which order the closure uses.
  Definition d;
  d.nodes = std::vector<Node>{};
  for (const char* id : {"start", "d", "b", "c", "a", "end"})
    d.nodes->push_back(Node{.id = id, .type = "capability"});
  // Edges e2 and e4 form a cycle between c and a, so the walk ends only because a node is visited
  // once. Edge e5 starts at an id that is no node, which does no harm while that id is not an
  // anchor.
  d.edges = std::vector<Edge>{{.id = "e1", .source = "b", .target = "c"},
                              {.id = "e2", .source = "c", .target = "a"},
                              {.id = "e3", .source = "c", .target = "end"},
                              {.id = "e4", .source = "a", .target = "c"},
                              {.id = "e5", .source = "ghost", .target = "start"}};
  // From b the walk reaches c, then a and end; the edge from a back to c adds nothing.
  EXPECT_EQ(*DeterministicDownstreamClosure({"b"}, d), (Strings{"b", "c", "a", "end"}));
  // The walk visits a, d, c, end, but the result follows the definition: d, c, a, end. The order
  // of the anchors does not show in it.
  EXPECT_EQ(*DeterministicDownstreamClosure({"a", "d"}, d), (Strings{"d", "c", "a", "end"}));
  // One unknown anchor fails the whole call, although b is valid. Being the source of an edge does
  // not make "ghost" a node.
  EXPECT_EQ(DeterministicDownstreamClosure({"b", "ghost"}, d).error().text(),
            "video_repair_plan_node_missing:ghost");
}

// Slightly wider than Issue() asks for: it allows two actions where the issue uses one, requires
// one kept constraint where the issue keeps two, and permits 3 attempts where the issue budgets 2.
// An issue may be stricter than its policy, not looser.
VideoRepairPolicyRequirement Policy() {
  VideoRepairPolicyRequirement p;
  p.policy_code = "repair.logo";
  p.repairable_issue_codes = Strings{"logo_missing"};
  p.allowed_repair_capability_roles = Strings{"video.generate"};
  p.allowed_change_actions = Strings{"regenerate", "inpaint"};
  p.preserve_constraints = {"identity"};
  p.required_recheck_gates = Strings{"gate.a"};
  p.max_attempts = 3;
  return p;
}

// Replaces the fixture's requirement plan with one that holds just this policy. The plan is stored
// as a JSON object, so the readers meet it in encoded form.
ProductionRunContext Context(const VideoRepairPolicyRequirement& policy = Policy()) {
  ProductionRunContext c = testing::V3Context();
  VideoCapabilityRequirementPlan plan;
  plan.repair_policy_requirements = {policy};
  c.requirement_plan = j::ToValue(plan)->AsObject();
  return c;
}

// The argument is raw JSON spliced into the config, so "[]" gives a node that declares no gates.
Node GateNode(std::string_view gates = R"(["gate.a"])") {
  return Node{.id = "gate",
              .type = "capability",
              .config = Obj(std::string(R"({"quality_gate_codes":)") + std::string(gates) + "}")};
}

// A failed gate's output. Report and issues are written as given, without sealing, so a case can
// hand in records that do not hold together.
j::Object Output(const VideoStructuredReviewReport& report, const std::vector<VideoQualityIssue>& issues) {
  j::Object o;
  o.Set("passed", false);
  o.Set("quality_disposition", "repairable");
  o.Set("structured_review_report", *j::ToValue(report));
  o.Set("quality_issues", *j::ToValue(issues));
  return o;
}

// Each case may change the output, the node or the context. The codes come from several layers:
// the reader's own rules and those of the report and issue validators it runs.
TEST(VideoQualityGateReaders, FailureReaderFirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(j::Object&, Node&, ProductionRunContext&)> mutate;
    std::string code;
  };
  // Edits an issue and seals it again, so the reader gets past the hash check to the rule under
  // test. Sealing does not validate: an issue with an empty artifact_ref is sealed here and
  // rejected by the reader.
  auto with_issue = [](std::function<void(VideoQualityIssue&)> edit) {
    return [edit](j::Object& o, Node&, ProductionRunContext&) {
      VideoQualityIssue i = Issue();
      edit(i);
      i = *SealVideoQualityIssue(i);
      o.Set("quality_issues", *j::ToValue(std::vector<VideoQualityIssue>{i}));
    };
  };
  // Keeps the issue and changes the policy it is measured against, by building a new context
  // around the edited policy.
  auto with_policy = [](std::function<void(VideoRepairPolicyRequirement&)> edit) {
    return [edit](j::Object&, Node&, ProductionRunContext& c) {
      VideoRepairPolicyRequirement p = Policy();
      edit(p);
      c = Context(p);
    };
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&, auto&) {}, ""},
      {"v2 context", [](auto&, auto&, auto& c) { c.schema = kProductionRunContextSchemaV2; },
       "video_quality_gate_v3_context_required"},
      {"no profile", [](auto&, auto&, auto& c) { c.compatibility_profile.reset(); },
       "video_quality_gate_v3_context_required"},
      {"no report", [](auto& o, auto&, auto&) { o.Erase("structured_review_report"); },
       "video_quality_gate_structured_report_required"},
      {"report not an object", [](auto& o, auto&, auto&) { o.Set("structured_review_report", "x"); },
       "video_quality_gate_structured_report_invalid"},
      {"report tampered",
       [](auto& o, auto&, auto&) {
         // Changes a sealed report without a new hash, so the reader has to recompute the hash to
         // notice.
         o["structured_review_report"].AsObject().Set("report_id", "review.other");
       },
       "video_structured_review_report_content_hash_mismatch"},
      {"waiting human report",
       [](auto& o, auto&, auto&) { o.Set("structured_review_report", *j::ToValue(Report("waiting_human"))); },
       "video_quality_gate_failure_report_decision_invalid"},
      {"no issues", [](auto& o, auto&, auto&) { o.Erase("quality_issues"); },
       "video_quality_gate_issues_required"},
      {"empty issues", [](auto& o, auto&, auto&) { o.Set("quality_issues", j::Array{}); },
       "video_quality_gate_issues_invalid"},
      {"issues not a list", [](auto& o, auto&, auto&) { o.Set("quality_issues", "x"); },
       "video_quality_gate_issues_invalid"},
      {"node without gates", [](auto&, auto& n, auto&) { n = GateNode("[]"); },
       "video_quality_gate_node_contract_missing"},
      {"invalid issue", with_issue([](auto& i) { i.artifact_ref = ""; }),
       "video_quality_issue_evidence_identity_invalid"},
      {"same issue twice, lists reordered",
       [](auto& o, auto&, auto&) {
         VideoQualityIssue a = Issue(), b = a;
         // The reversed copy still validates, since the check hashes the sorted form. It therefore
         // reaches the duplicate rule and is caught there despite its different bytes.
         std::ranges::reverse(*b.evidence_refs);
         o.Set("quality_issues", *j::ToValue(std::vector<VideoQualityIssue>{a, b}));
       },
       "video_quality_gate_issue_duplicate"},
      {"other report", with_issue([](auto& i) { i.review_report_hash = Hash('3'); }),
       "video_quality_gate_issue_report_mismatch"},
      {"gate not the node's", [](auto&, auto& n, auto&) { n = GateNode(R"(["gate.b"])"); },
       "video_quality_gate_issue_report_mismatch"},
      {"unknown policy", with_issue([](auto& i) { i.policy_code = "repair.other"; }),
       "video_quality_gate_issue_policy_mismatch"},
      {"issue code not repairable", with_policy([](auto& p) { p.repairable_issue_codes = Strings{"other"}; }),
       "video_quality_gate_issue_policy_mismatch"},
      {"gate only a regression gate", with_policy([](auto& p) {
         // The issue's gate must be in one of two policy lists. Here gate.a is only a regression
         // gate and passes; in the next case it is in neither list, as Policy() sets no regression
         // gates.
         p.required_recheck_gates = Strings{"gate.z"};
         p.regression_gate_refs = {"gate.a"};
       }),
       ""},
      {"gate not rechecked", with_policy([](auto& p) { p.required_recheck_gates = Strings{"gate.z"}; }),
       "video_quality_gate_issue_policy_mismatch"},
      {"action outside policy", with_issue([](auto& i) { i.allowed_change_actions = Strings{"reshoot"}; }),
       "video_quality_gate_issue_authority_expanded"},
      {"drops a kept constraint", with_issue([](auto& i) { i.preserve_constraints = Strings{"palette"}; }),
       "video_quality_gate_issue_authority_expanded"},
      {"policy without attempts", with_policy([](auto& p) { p.max_attempts = 0; }),
       "video_quality_gate_issue_authority_expanded"},
      {"no artifact hash", with_issue([](auto& i) { i.observed_evidence.Set("artifact_content_hash", 5); }),
       "video_quality_gate_artifact_hash_required"},
  };
  for (const Case& c : cases) {
    j::Object out = Output(Report(), {Issue()});
    Node node = GateNode();
    ProductionRunContext ctx = Context();
    c.mutate(out, node, ctx);
    auto got = DecodeAndValidateVideoQualityGateFailure(out, node, ctx);
    EXPECT_EQ(got ? "" : got.error().text(), c.code) << c.name;
    // A successful read must also return the decoded data, not merely report success.
    if (got) {
      EXPECT_EQ(got->report.content_hash, Report().content_hash) << c.name;
      EXPECT_EQ(got->issues.size(), 1u) << c.name;
    }
  }
}

// A valid, sealed acceptance for gate.a. It is bound to one report through the hash passed in,
// which has to match the report in the same output.
VideoQualityHumanAcceptance Acceptance(const std::string& report_hash) {
  VideoQualityHumanAcceptance a;
  a.schema = std::string(kVideoQualityHumanAcceptanceSchema);
  a.gate_code = "gate.a";
  a.review_report_hash = report_hash;
  a.artifact_content_hash = Hash('9');
  a.artifact_refs = Strings{"art.b", "art.a"};
  a.approval = {.approved = true, .actor_id = "u1", .approved_at = Time(), .confirmation_ref = "confirm.1"};
  a.created_at = Time();
  return *SealVideoQualityHumanAcceptance(a);
}

TEST(VideoQualityGateReaders, HumanAcceptanceSealAndCheck) {
  VideoQualityHumanAcceptance a = Acceptance(Hash('5'));
  EXPECT_EQ(*a.artifact_refs, (Strings{"art.a", "art.b"}));
  EXPECT_TRUE(ValidateVideoQualityHumanAcceptance(a));
  VideoQualityHumanAcceptance reordered = a;
  std::ranges::reverse(*reordered.artifact_refs);
  // The hash was computed over ascending refs and still matches, because validation sorts before
  // hashing.
  EXPECT_TRUE(ValidateVideoQualityHumanAcceptance(reordered));
  VideoQualityHumanAcceptance twice = a;
  twice.artifact_refs = Strings{"art.a", "art.a"};
  // Sealing keeps both equal refs and succeeds; without the new hash the case could not tell the
  // duplicate rule from a hash mismatch.
  twice = *SealVideoQualityHumanAcceptance(twice);
  EXPECT_EQ(CodeOf(ValidateVideoQualityHumanAcceptance(twice)),
            "video_quality_human_acceptance_artifacts_duplicate:art.a");
  VideoQualityHumanAcceptance no_actor = a;
  // The hash is stale here as well, yet the blank actor is what gets reported: field rules come
  // before the hash comparison.
  no_actor.approval.actor_id = " ";
  EXPECT_EQ(CodeOf(ValidateVideoQualityHumanAcceptance(no_actor)), "video_quality_human_acceptance_invalid");
  VideoQualityHumanAcceptance tampered = a;
  // "gate.b" is well formed, so the hash is what exposes the change.
  tampered.gate_code = "gate.b";
  EXPECT_EQ(CodeOf(ValidateVideoQualityHumanAcceptance(tampered)),
            "video_quality_human_acceptance_content_hash_mismatch");
}

// Runs both readers on each output, which shows that no output in the table is accepted by both.
// The pass reader takes a "pass" report marked "accepted", or a "waiting_human" report marked
// "accepted_by_human" with a matching acceptance record.
TEST(VideoQualityGateReaders, PassAndHumanReviewReaders) {
  const VideoStructuredReviewReport pass = Report("pass");
  const VideoStructuredReviewReport waiting = Report("waiting_human");
  // Takes any JSON value for passed, so that a case can supply the text "true", which must not
  // count as the boolean.
  auto base_output = [](const VideoStructuredReviewReport& r, j::Value passed, std::string disposition) {
    j::Object o;
    o.Set("passed", std::move(passed));
    o.Set("quality_disposition", disposition);
    o.Set("structured_review_report", *j::ToValue(r));
    return o;
  };
  struct Case {
    const char* name;
    j::Object output;
    std::string gates;
    // The expected error of the pass reader, then that of the human review reader; empty means the
    // output is accepted.
    std::string pass_code, review_code;
  };
  j::Object accepted = base_output(waiting, true, "accepted_by_human");
  // The record names gate.a, so it fits a node that declares exactly that gate. A node with
  // gate.b, or with both gates, gives a gate mismatch: one acceptance cannot stand for a second
  // gate.
  accepted.Set("human_acceptance", *j::ToValue(Acceptance(waiting.content_hash)));
  j::Object accepted_other_report = base_output(waiting, true, "accepted_by_human");
  // This record is valid by itself. It fails because its report hash differs from that of the
  // report beside it.
  accepted_other_report.Set("human_acceptance", *j::ToValue(Acceptance(Hash('5'))));
  j::Object review_with_issue = base_output(waiting, false, "human_review_required");
  // The issue is well formed, but an output that waits for a human may not carry one.
  review_with_issue.Set("quality_issues", *j::ToValue(std::vector<VideoQualityIssue>{Issue()}));
  j::Object review_null_issues = base_output(waiting, false, "human_review_required");
  // Null and an empty list both count as no issues for this reader, whereas the failure reader
  // rejects an empty list.
  review_null_issues.Set("quality_issues", nullptr);
  j::Object review_empty_issues = base_output(waiting, false, "human_review_required");
  review_empty_issues.Set("quality_issues", j::Array{});
  const std::vector<Case> cases = {
      {"pass", base_output(pass, true, "accepted"), R"(["gate.a"])", "",
       "video_quality_gate_human_review_result_invalid"},
      {"passed as text", base_output(pass, "true", "accepted"), R"(["gate.a"])",
       "video_quality_gate_pass_result_invalid", "video_quality_gate_human_review_result_invalid"},
      {"pass report not pass", base_output(waiting, true, "accepted"), R"(["gate.a"])",
       "video_quality_gate_pass_report_decision_invalid", "video_quality_gate_human_review_result_invalid"},
      {"pass without node gates", base_output(pass, true, "accepted"), "[]",
       "video_quality_gate_node_contract_missing", "video_quality_gate_human_review_result_invalid"},
      {"accepted by human", accepted, R"(["gate.a"])", "", "video_quality_gate_human_review_result_invalid"},
      {"accepted without record", base_output(waiting, true, "accepted_by_human"), R"(["gate.a"])",
       "video_quality_human_acceptance_required", "video_quality_gate_human_review_result_invalid"},
      {"accepted for another report", accepted_other_report, R"(["gate.a"])",
       "video_quality_human_acceptance_invalid", "video_quality_gate_human_review_result_invalid"},
      {"accepted another gate", accepted, R"(["gate.b"])", "video_quality_human_acceptance_gate_mismatch",
       "video_quality_gate_human_review_result_invalid"},
      {"accepted with two gates", accepted, R"(["gate.a","gate.b"])",
       "video_quality_human_acceptance_gate_mismatch", "video_quality_gate_human_review_result_invalid"},
      {"human review", base_output(waiting, false, "human_review_required"), R"(["gate.a"])",
       "video_quality_gate_pass_result_invalid", ""},
      {"human review of a pass report", base_output(pass, false, "human_review_required"), R"(["gate.a"])",
       "video_quality_gate_pass_result_invalid", "video_quality_gate_human_review_decision_invalid"},
      {"human review without gates", base_output(waiting, false, "human_review_required"), "[]",
       "video_quality_gate_pass_result_invalid", "video_quality_gate_node_contract_missing"},
      {"human review with an issue", review_with_issue, R"(["gate.a"])",
       "video_quality_gate_pass_result_invalid", "video_quality_gate_human_review_issue_forbidden"},
      {"human review with null issues", review_null_issues, R"(["gate.a"])",
       "video_quality_gate_pass_result_invalid", ""},
      {"human review with no issues", review_empty_issues, R"(["gate.a"])",
       "video_quality_gate_pass_result_invalid", ""},
  };
  const ProductionRunContext ctx = Context();
  for (const Case& c : cases) {
    const Node node = GateNode(c.gates);
    auto p = DecodeAndValidateVideoQualityGatePass(c.output, node, ctx);
    auto h = DecodeAndValidateVideoQualityGateHumanReview(c.output, node, ctx);
    EXPECT_EQ(p ? "" : p.error().text(), c.pass_code) << c.name;
    EXPECT_EQ(h ? "" : h.error().text(), c.review_code) << c.name;
  }
  // Only the schema changes; the same output and node pass in the first row of the table, so the
  // context is what is refused.
  ProductionRunContext v2 = ctx;
  v2.schema = kProductionRunContextSchemaV2;
  EXPECT_EQ(DecodeAndValidateVideoQualityGatePass(base_output(pass, true, "accepted"), GateNode(), v2)
                .error()
                .text(),
            "video_quality_gate_v3_context_required");
  // A failure output is no human review, and a human review output is no failure.
  EXPECT_EQ(DecodeAndValidateVideoQualityGateFailure(base_output(waiting, false, "human_review_required"),
                                                     GateNode(), ctx)
                .error()
                .text(),
            "video_quality_gate_failure_report_decision_invalid");
}

}  // namespace
}  // namespace workflow
