/*
 * Checks the manifest, change request and governance review rules by starting from one valid
 * document, breaking a single thing and comparing the resulting error code. The builders at the
 * top of each part supply that valid document, and tables of mutating lambdas supply the breakage,
 * with an empty code meaning success. Manifest cases also have to deal with the content hash, so
 * most are sealed after the mutation and a few deliberately are not. The slice tests compare
 * encoded JSON text, because the difference between a null and an empty section is only visible
 * there. The review tests reuse the manifest builder, so its id and revision must stay in step
 * with the review JSON.
 */
#include "workflow/video/video_production_manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "workflow/video/video_test_fixture.h"

namespace workflow {
namespace {

namespace j = base::json;
using testfix::CodeOf;
using testfix::Hash;
using testfix::Obj;
using testfix::Time;
using Strings = std::vector<std::string>;

// Complete evidence, shared by the approved manifest and the confirmed change requests. Designated
// initializers must follow the declaration order, so reordering the struct's members stops this
// from compiling.
ProductionApprovalEvidence Approval() {
  return {.approved = true, .actor_id = "u.reviewer", .approved_at = Time(), .confirmation_ref = "confirm.1"};
}

// An approved, sealed manifest at revision 4 with an approved storyboard and one decision.
VideoProductionManifest UnsealedManifest() {
  VideoProductionManifest m;
  m.schema = std::string(kVideoProductionManifestSchema);
  m.manifest_id = "manifest.1";
  m.enterprise_code = "ent";
  m.owner_user_id = "u1";
  m.application_id = "app.video";
  // Revision 4 leaves room on both sides: the cases can set a parent of 4, an artifact of revision
  // 5 or a review of revision 3 and break just one rule.
  m.revision = 4;
  m.parent_revision = 3;
  m.status = "approved";
  m.creative_intent = Obj(R"({"thesis":"morning kettle","beats":["wake","pour"]})");
  m.audience_and_goal = Obj(R"({"audience":"home cooks"})");
  // The nested array of objects gives the slice and routing key checks a section with some depth.
  m.visual_language = Obj(R"({"palette":"warm","lenses":[{"mm":35}]})");
  m.delivery_constraints = Obj(R"({"duration_seconds":30,"aspect_ratio":"9:16"})");
  // The only optional object section that is set; scene_bible stays absent, which the slice test
  // relies on to get its null.
  m.product_bible = Obj(R"({"name":"kettle"})");
  m.forbidden_drift = {"logo_change", "extra_limbs"};
  // Sits exactly at the allowed limit, since its revision equals the manifest's. content_hash is
  // left out and so must not appear in the encoded slice.
  m.approved_artifacts = {{"storyboard",
                           {.artifact_ref = "art.sb",
                            .stage = "storyboard",
                            .manifest_revision = 4,
                            .approved_by = "u.reviewer",
                            .approved_at = Time()}}};
  m.open_decisions = {{.decision_id = "d.music", .topic = "music", .status = "open"}};
  m.approval_evidence = Approval();
  m.created_at = Time();
  return m;
}

// Dereferences the result directly, so the builder is only usable while sealing the valid document
// succeeds.
VideoProductionManifest Manifest() { return *SealVideoProductionManifest(UnsealedManifest()); }

// Runs the validator over one fault at a time. The codes are compared in full, including the name
// after the colon, so the tables also pin which value is reported and in what trimmed form.
TEST(VideoProductionManifest, FirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(VideoProductionManifest&)> mutate;
    std::string code;
    // True seals after the mutation, so the hash matches and the rule under test is what fails.
    // False starts from a sealed manifest and leaves it stale, for the cases about the hash
    // itself.
    bool reseal = true;
  };
  const std::string revision = "video_production_manifest_revision_invalid";
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"schema", [](auto& m) { m.schema = "tessiva.video_production_manifest.v2"; },
       "video_production_manifest_schema_unsupported"},
      {"blank owner", [](auto& m) { m.owner_user_id = " "; }, "video_production_manifest_identity_invalid"},
      {"first revision",
       [](auto& m) {
         // The artifact has to move to revision 1 as well; left at 4 it would come from a later
         // revision than the manifest and the case would fail.
         m.revision = 1;
         m.parent_revision = 0;
         m.approved_artifacts["storyboard"].manifest_revision = 1;
       },
       ""},
      {"second revision without parent",
       [](auto& m) {
         // Dropping the artifacts removes the one from revision 4, which would be a second fault
         // in a manifest of revision 2.
         m.revision = 2;
         m.parent_revision = 0;
         m.approved_artifacts.clear();
       },
       "video_production_manifest_parent_revision_required"},
      {"parent equal to revision", [](auto& m) { m.parent_revision = 4; }, revision},
      {"revision zero", [](auto& m) { m.revision = 0; }, revision},
      {"negative parent", [](auto& m) { m.parent_revision = -1; }, revision},
      {"status", [](auto& m) { m.status = "final"; }, "video_production_manifest_status_invalid"},
      {"no time", [](auto& m) { m.created_at = {}; }, "video_production_manifest_created_at_required"},
      {"empty creative intent", [](auto& m) { m.creative_intent = j::Object(); },
       "video_production_manifest_baseline_required"},
      {"absent delivery", [](auto& m) { m.delivery_constraints.reset(); },
       "video_production_manifest_baseline_required"},
      {"routing key deep in a section",
       [](auto& m) { m.visual_language = Obj(R"({"lenses":[{" Endpoint ":"x"}]})"); },
       "video_production_manifest_routing_field_forbidden:endpoint"},
      {"routing key in an optional section", [](auto& m) { m.scene_bible = Obj(R"({"model":"m"})"); },
       "video_production_manifest_routing_field_forbidden:model"},
      {"drift twice", [](auto& m) { m.forbidden_drift.push_back(" logo_change"); },
       "video_production_manifest_forbidden_drift_duplicate:logo_change"},
      {"artifact from a later revision",
       [](auto& m) { m.approved_artifacts["storyboard"].manifest_revision = 5; },
       "video_production_manifest_approved_artifact_invalid:storyboard"},
      {"artifact without approver", [](auto& m) { m.approved_artifacts["storyboard"].approved_by = ""; },
       "video_production_manifest_approved_artifact_invalid:storyboard"},
      {"decision status", [](auto& m) { m.open_decisions[0].status = "later"; },
       "video_production_manifest_decision_invalid:d.music"},
      {"padded decision status", [](auto& m) { m.open_decisions[0].status = " resolved "; }, ""},
      {"approved without evidence actor", [](auto& m) { m.approval_evidence->actor_id = " "; },
       "video_production_manifest_approval_evidence_required"},
      {"approved without hash", [](auto& m) { m.content_hash.clear(); },
       "video_production_manifest_content_hash_required", false},
      {"draft without hash",
       [](auto& m) {
         // Both fields change together: clearing the hash alone is the failing case above, and
         // only the draft status makes it acceptable.
         m.status = "draft";
         m.content_hash.clear();
       },
       "", false},
      {"draft with a blank hash",
       [](auto& m) {
         // Shows that the hash is not trimmed before the test for emptiness, so blanks are
         // compared and fail.
         m.status = "draft";
         m.content_hash = "  ";
       },
       "video_production_manifest_content_hash_mismatch", false},
      {"stale hash",
       [](auto& m) {
         // The same two entries in the opposite order, without a new seal. It proves that the
         // validator recomputes the hash from the stored order.
         m.forbidden_drift = {"extra_limbs", "logo_change"};
       },
       "video_production_manifest_content_hash_mismatch", false},
  };
  for (const auto& c : cases) {
    VideoProductionManifest m = c.reseal ? UnsealedManifest() : Manifest();
    c.mutate(m);
    // Sealing must accept documents that validation refuses, such as one with no delivery
    // constraints; otherwise these cases could not reach the validator.
    if (c.reseal) m = *SealVideoProductionManifest(m);
    EXPECT_EQ(CodeOf(ValidateVideoProductionManifest(m)), c.code) << c.name;
  }
}

// Pins the exact bytes behind the hash, so a change to the encoding that would invalidate stored
// hashes shows up here.
TEST(VideoProductionManifest, SealLeavesTheHashOutAndKeepsListOrder) {
  VideoProductionManifest m = UnsealedManifest();
  // Encoded before sealing, while content_hash is still empty and therefore omitted. These are the
  // bytes the seal is expected to hash.
  auto bytes = j::Encode(m);
  EXPECT_EQ(bytes->find("\"content_hash\""), std::string::npos);
  // The change summary is always written, as {} when empty.
  EXPECT_NE(bytes->find("\"change_summary\":{}"), std::string::npos);
  auto sealed = SealVideoProductionManifest(m);
  EXPECT_EQ(sealed->content_hash, ContentHashOfBytes(*bytes));
  VideoProductionManifest swapped = m;
  // Swaps on a copy, leaving m as it was sealed. Had the seal sorted the list, both hashes would
  // be equal.
  std::swap(swapped.forbidden_drift[0], swapped.forbidden_drift[1]);
  EXPECT_NE(SealVideoProductionManifest(swapped)->content_hash, sealed->content_hash);
}

// Covers the content of a slice, the refused section names and the refusal of an invalid manifest.
TEST(VideoProductionManifest, Slices) {
  const VideoProductionManifest m = Manifest();
  // Mixes the section kinds: an object, a padded name for an absent section, a map of records and
  // a list of strings.
  auto slice = SliceVideoProductionManifest(
      m, {"creative_intent", " scene_bible ", "approved_artifacts", "forbidden_drift"});
  ASSERT_TRUE(slice.has_value()) << slice.error().text();
  EXPECT_EQ(slice->schema, "tessiva.video_production_manifest_slice.v1");
  EXPECT_EQ(slice->revision, 4);
  // The slice repeats the full manifest's hash, although it holds only four of the sections.
  EXPECT_EQ(slice->content_hash, m.content_hash);
  // Object keys come out alphabetically, not in the order requested: approved_artifacts precedes
  // creative_intent, and "beats" precedes "thesis". The forbidden_drift list keeps its stored
  // order, and the padded scene_bible appears under its trimmed name with null.
  EXPECT_EQ(
      *j::Encode(slice->sections),
      R"({"approved_artifacts":{"storyboard":{"approved_at":"2026-08-01T10:00:00Z","approved_by":"u.reviewer",)"
      R"("artifact_ref":"art.sb","manifest_revision":4,"stage":"storyboard"}},"creative_intent":{"beats":)"
      R"(["wake","pour"],"thesis":"morning kettle"},"forbidden_drift":["logo_change","extra_limbs"],)"
      R"("scene_bible":null})");
  struct Case {
    Strings sections;
    std::string code;
  };
  // Names are trimmed before the duplicate check but stay case-sensitive, so "Creative_Intent" is
  // unknown and is reported as given. change_summary is a manifest field, yet not a section.
  const std::vector<Case> cases = {
      {{}, "video_production_manifest_sections_required"},
      {{"creative_intent", " creative_intent"},
       "video_production_manifest_section_duplicate:creative_intent"},
      {{"Creative_Intent"}, "video_production_manifest_section_unsupported:Creative_Intent"},
      {{"change_summary"}, "video_production_manifest_section_unsupported:change_summary"},
  };
  for (const auto& c : cases) {
    auto r = SliceVideoProductionManifest(m, c.sections);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.code);
  }
  // The manifest is validated before it is sliced. Clearing the schema also makes the hash stale,
  // so this shows that the schema rule is reported first.
  VideoProductionManifest broken = m;
  broken.schema.clear();
  EXPECT_EQ(SliceVideoProductionManifest(broken, {"creative_intent"}).error().text(),
            "video_production_manifest_schema_unsupported");
}

// Only an absent section is copied as null; an empty one stays {} or [], in memory and
// when the manifest is read from JSON. Both are left out of the manifest's own seal.
TEST(VideoProductionManifest, SlicesKeepEmptySections) {
  VideoProductionManifest m = UnsealedManifest();
  // An explicitly constructed empty value makes the section present. Assigning plain braces, as
  // done for the other manifest below, makes it absent instead.
  m.truth_and_evidence = j::Object{};
  m.forbidden_drift = Strings{};
  m.open_decisions = std::vector<ProductionDecision>{};
  m.approved_artifacts = std::map<std::string, ApprovedProductionArtifact>{};
  m.status = "draft";
  m.approval_evidence.reset();
  // Sealed last, because status and approval evidence are part of the hashed bytes and slicing
  // refuses a stale hash.
  m = *SealVideoProductionManifest(m);
  VideoProductionManifest absent = UnsealedManifest();
  absent.forbidden_drift = {};
  absent.open_decisions = {};
  absent.approved_artifacts = {};
  absent.status = "draft";
  absent.approval_evidence.reset();
  absent = *SealVideoProductionManifest(absent);
  // Equal hashes for two manifests whose slices differ: the manifest's encoding omits empty and
  // absent sections alike. The hash alone therefore can't tell which of the two slices to expect.
  EXPECT_EQ(m.content_hash, absent.content_hash);
  const Strings names = {"truth_and_evidence", "forbidden_drift", "open_decisions", "approved_artifacts"};
  const std::string kEmpty =
      R"({"approved_artifacts":{},"forbidden_drift":[],"open_decisions":[],"truth_and_evidence":{}})";
  const std::string kAbsent =
      R"({"approved_artifacts":null,"forbidden_drift":null,"open_decisions":null,"truth_and_evidence":null})";
  // Uses the manifest built in memory first, so a failure here points to slicing and one in the
  // loop below to decoding.
  auto slice = SliceVideoProductionManifest(m, names);
  ASSERT_TRUE(slice) << slice.error().text();
  EXPECT_EQ(*j::Encode(slice->sections), kEmpty);
  slice = SliceVideoProductionManifest(absent, names);
  ASSERT_TRUE(slice) << slice.error().text();
  EXPECT_EQ(*j::Encode(slice->sections), kAbsent);

  // Read from JSON: {} and [] as written, a missing member absent.
  std::string text = *j::Encode(absent);
  // Guards the insertion below: if the absent section had been written, the text would end up
  // holding the same key twice.
  ASSERT_EQ(text.find("truth_and_evidence"), std::string::npos);
  // Adds the four empty sections without touching the stored content_hash. The text still
  // validates after decoding, because those sections drop out again when the hash is recomputed.
  // If created_at were missing, rfind would return npos and insert would throw.
  text.insert(text.rfind(",\"created_at\""),
              R"(,"truth_and_evidence":{},"forbidden_drift":[],"open_decisions":[],"approved_artifacts":{})");
  // The edited text must give empty values and the untouched one nulls, so both directions go
  // through the same decode and slice steps.
  for (const auto& [json, want] : {std::pair{text, kEmpty}, std::pair{*j::Encode(absent), kAbsent}}) {
    // A fresh object for each text, so no section from the previous round can remain set.
    VideoProductionManifest read;
    ASSERT_TRUE(DecodeStrictContractJSON(json, read)) << json;
    auto s = SliceVideoProductionManifest(read, names);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*j::Encode(s->sections), want);
  }
}

// A valid proposed request. It has no evidence, which is right for this status even though
// confirmation is required, so the later states have to add their own.
VideoChangeRequest ChangeRequest() {
  VideoChangeRequest r;
  r.schema = std::string(kVideoChangeRequestSchema);
  r.change_request_id = "change.1";
  r.manifest_id = "manifest.1";
  r.base_manifest_revision = 4;
  r.user_intent = "warmer light in the second shot";
  r.status = "proposed";
  // One wildcard path and one that ends in a number, the two accepted forms beside a bare section
  // name.
  r.allowed_changes = Strings{"visual_language.*", "story_and_shots.shots.3"};
  r.proposed_affected_nodes = {"node.shot_2"};
  r.requires_confirmation = true;
  r.created_at = Time();
  return r;
}

// Evidence that takes revision 4 to 5, starting from the same base revision as ChangeRequest. The
// cases attach it and then spoil one member at a time.
VideoChangeApplicationEvidence Applied() {
  return {.applied = true,
          .core_instance_code = "desk-1",
          .workflow_instance_id = "wi.1",
          .workflow_id = "wf.video",
          .workflow_version = 3,
          .workflow_content_hash = Hash('1'),
          .provider_policy_hash = Hash('2'),
          .base_manifest_revision = 4,
          .base_manifest_content_hash = Hash('3'),
          .applied_manifest_revision = 5,
          .applied_manifest_content_hash = Hash('4'),
          .authoritative_anchor_node_ids = Strings{"node.shot_2"},
          .invalidated_node_ids = Strings{"node.shot_2", "node.edit"},
          .applied_at = Time()};
}

// No sealing is involved here, because a change request has no hash over itself; mutating the
// valid request is enough.
TEST(VideoChangeRequest, FirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(VideoChangeRequest&)> mutate;
    std::string code;
  };
  // Shared by the path cases, which append the offending path exactly as it was written.
  const std::string path = "video_change_request_path_invalid:";
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"revision zero", [](auto& r) { r.base_manifest_revision = 0; },
       "video_change_request_identity_invalid"},
      {"no allowed change", [](auto& r) { r.allowed_changes = Strings{}; },
       "video_change_request_scope_required"},
      {"status", [](auto& r) { r.status = "done"; }, "video_change_request_status_invalid"},
      {"blank target", [](auto& r) { r.target_artifact_refs = {" "}; },
       "video_change_request_target_artifact_refs_empty"},
      {"unknown root", [](auto& r) { r.allowed_changes = Strings{"brand.*"}; }, path + "brand.*"},
      {"index in a path", [](auto& r) { r.allowed_changes = Strings{"story_and_shots.shots[0]"}; },
       path + "story_and_shots.shots[0]"},
      {"bare wildcard", [](auto& r) { r.allowed_changes = Strings{".*"}; }, path + ".*"},
      {"whole section", [](auto& r) { r.allowed_changes = Strings{" creative_intent "}; }, ""},
      {"node id", [](auto& r) { r.candidate_invalidations = {"node/2"}; },
       "video_change_request_node_invalid:node/2"},
      {"no time", [](auto& r) { r.created_at = {}; }, "video_change_request_created_at_required"},
      {"confirmed without evidence", [](auto& r) { r.status = "confirmed"; },
       "video_change_request_confirmation_evidence_required"},
      {"confirmed without the need",
       [](auto& r) {
         // Clearing the flag is what makes the missing evidence acceptable; the case before it
         // fails with the flag left on.
         r.status = "confirmed";
         r.requires_confirmation = false;
       },
       ""},
      {"applied without application",
       [](auto& r) {
         // With confirmation switched off, the missing application evidence is the only fault left
         // to report.
         r.status = "applied";
         r.requires_confirmation = false;
       },
       "video_change_request_application_evidence_required"},
      {"applied",
       [](auto& r) {
         // Supplies both kinds of evidence, the full form of an applied request that the next two
         // cases start from.
         r.status = "applied";
         r.confirmation_evidence = Approval();
         r.application_evidence = Applied();
       },
       ""},
      {"applied to the same revision",
       [](auto& r) {
         r.status = "applied";
         r.confirmation_evidence = Approval();
         r.application_evidence = Applied();
         // Equal to the base revision of 4. The code is the same as for missing evidence, so
         // callers can't tell the two apart.
         r.application_evidence->applied_manifest_revision = 4;
       },
       "video_change_request_application_evidence_required"},
      {"applied with a bad anchor",
       [](auto& r) {
         r.status = "applied";
         r.confirmation_evidence = Approval();
         r.application_evidence = Applied();
         // The evidence is otherwise complete, so the error comes from the node id check, reached
         // through the nested lists.
         r.application_evidence->authoritative_anchor_node_ids = Strings{"-x"};
       },
       "video_change_request_node_invalid:-x"},
      {"proposed with application", [](auto& r) { r.application_evidence = Applied(); },
       "video_change_request_application_evidence_not_allowed"},
  };
  for (const auto& c : cases) {
    VideoChangeRequest r = ChangeRequest();
    c.mutate(r);
    EXPECT_EQ(CodeOf(ValidateVideoChangeRequest(r)), c.code) << c.name;
  }
}

// A valid "revise" review of the manifest built above. It has one deviation and one required
// change, and its confidence is exactly 1, the upper limit. The line breaks inside the raw string
// are plain JSON whitespace.
j::Object ReviewOutput() {
  return Obj(R"({"schema":"tessiva.video_governance_review.v1","review_id":"rev.1","stage":"storyboard",
    "decision":"revise","manifest_id":"manifest.1","manifest_revision":4,
    "deviations":[{"code":"pace","severity":"warning","description":"second shot too long"}],
    "required_changes":["shorten shot 2"],"confidence":1,"reviewed_at":"2026-08-01T10:00:00Z"})");
}

// Works on the raw JSON object rather than the struct, since unknown keys can only be tested
// before decoding.
TEST(VideoGovernanceReview, DecodedAgainstTheManifestAndStage) {
  struct Case {
    const char* name;
    std::function<void(j::Object&)> mutate;
    // The stage here is the one the caller expects, not the one in the output. The first case pads
    // it with spaces to show that it is trimmed.
    std::string stage, code;
  };
  // The "pass" case changes only the decision and fails because the base output already asks for a
  // change. The last case leaves the output alone and alters just the expected stage, so the
  // mismatch comes from the caller's side.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, " storyboard ", ""},
      {"extra key", [](auto& o) { o.Set("notes", j::Value("x")); }, "storyboard",
       "video_governance_review_decode_failed"},
      {"decision", [](auto& o) { o.Set("decision", j::Value("ship")); }, "storyboard",
       "video_governance_review_decision_invalid"},
      {"confidence above one", [](auto& o) { o["confidence"] = *j::Read("1.01"); }, "storyboard",
       "video_governance_review_confidence_invalid"},
      {"pass with a change", [](auto& o) { o.Set("decision", j::Value("pass")); }, "storyboard",
       "video_governance_review_pass_has_changes"},
      {"revise without findings",
       [](auto& o) {
         // Both lists are emptied, so nothing remains that could count as a finding for the
         // "revise" decision.
         o.Set("deviations", *j::Read("[]"));
         o.Set("required_changes", *j::Read("[]"));
       },
       "storyboard", "video_governance_review_findings_required"},
      {"deviation severity",
       [](auto& o) {
         o.Set("deviations", *j::Read(R"([{"code":"pace","severity":"minor","description":"d"}])"));
       },
       "storyboard", "video_governance_review_deviation_invalid:pace"},
      {"other revision", [](auto& o) { o["manifest_revision"] = *j::Read("3"); }, "storyboard",
       "video_governance_review_manifest_mismatch"},
      {"other stage", [](auto&) {}, "direction", "video_governance_review_stage_mismatch"},
  };
  // Shared by all the cases, as only the output and the expected stage vary. Its id "manifest.1"
  // and revision 4 are what the review has to match.
  const VideoProductionManifest m = Manifest();
  for (const auto& c : cases) {
    // Rebuilt for each case, so a key added or replaced by one mutation can't leak into the next.
    j::Object o = ReviewOutput();
    c.mutate(o);
    auto r = DecodeAndValidateVideoGovernanceReview(o, m, c.stage);
    // Success is mapped to the empty string, which lets the valid case share the table with the
    // failing ones.
    EXPECT_EQ(r ? "" : r.error().text(), c.code) << c.name;
  }
}

}  // namespace
}  // namespace workflow
