// Production change validation: the first failing rule of a change against a finished
// video instance, the manifest path coverage and anchor tables, the input bindings and
// the list reading the workflow metadata relies on.
#include "veskcore/internal/adapter/workflowhost/workflow_v1_production_change.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json/reader.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_production_change_testing.h"
#include "workflow/video/testing_video_contracts.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;
using Strings = std::vector<std::string>;

// Bad JSON records a test failure that prints the text, then goes on with a null value, so the
// caller never dereferences an empty result.
json::Value ChangeJSON(std::string_view text) {
  auto v = json::Read(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Nodes owning manifest sections; metadata given as JSON text ("" for none).
workflow::Definition ChangeDefinition(std::string_view metadata, std::string_view input_schema = "") {
  // The four edges form one line, s, story, look, cut, e, which is also the order anchors must
  // come out in. The section lists differ on purpose: story holds a padded name, look holds one
  // plain string instead of a list, and cut holds the number 3, which the list reading must drop.
  std::string text =
      R"({"schema":"tessiva.workflow_definition.v1","application_id":"app.video","workflow_id":"wf",)"
      R"("name":"W","scope":"personal","revision":1,"version":1,"status":"published","entry_node_id":"s","nodes":[)"
      R"({"id":"s","type":"start","name":"S"},)"
      R"({"id":"story","type":"capability","name":"St","config":{"capability_ref":"video.story","manifest_sections":["story_and_shots"," voice_and_audio "]}},)"
      R"({"id":"look","type":"capability","name":"L","config":{"capability_ref":"video.look","manifest_sections":"visual_language"}},)"
      R"({"id":"cut","type":"capability","name":"C","config":{"capability_ref":"video.cut","manifest_sections":["story_and_shots",3]}},)"
      R"({"id":"e","type":"end","name":"E"}],"edges":[)"
      R"({"id":"e1","source":"s","target":"story"},{"id":"e2","source":"story","target":"look"},)"
      R"({"id":"e3","source":"look","target":"cut"},{"id":"e4","source":"cut","target":"e"}])";
  // The text is still an open object here, so the metadata is spliced in as raw JSON and must be
  // valid on its own. An empty argument leaves the key out altogether, which is not the same case
  // as an empty object.
  if (!metadata.empty()) text += std::string(R"(,"metadata":)") + std::string(metadata);
  if (!input_schema.empty()) text += std::string(R"(,"input_schema":)") + std::string(input_schema);
  text += "}";
  // The error text on the next line is read only when decoding failed, since the macro evaluates
  // its message on failure alone.
  auto d = workflow::DecodeDefinition(text);
  EXPECT_TRUE(d) << d.error().text();
  return d ? *d : workflow::Definition{};
}

// Both tables carry traps: "ghost" is no node of the definition, " shot_plan " has to be trimmed,
// and the blank binding of voice_and_audio must name no field. A changed path under
// story_and_shots.shots is covered by two anchor keys, of which the longer one, listing cut, has
// to win.
constexpr std::string_view kChangeMetadata =
    R"({"manifest_change_anchors":{"story_and_shots.*":["story"],"story_and_shots.shots":"cut",)"
    R"("visual_language":["look","ghost"]},)"
    R"("manifest_input_bindings":{"story_and_shots.shots.*":" shot_plan ","visual_language":"palette",)"
    R"("voice_and_audio":"  "}})";
// The minLength of 2 lets a patch fail after it has passed the binding rule, and the default of
// tone shows whether normalisation ran. The instance's "count" is not a property here, yet the
// patched input is still expected to pass.
constexpr std::string_view kChangeSchema =
    R"({"type":"object","properties":{"topic":{"type":"string"},"shot_plan":{"type":"string","minLength":2},)"
    R"("palette":{"type":"string"},"tone":{"type":"string","default":"warm"}}})";

// Holds an instance and a request that together pass every rule. A case then breaks what it needs,
// and the code it gets back can be laid to that change.
class FinishedProduction : public ::testing::Test {
 protected:
  FinishedProduction() {
    inst_.enterprise_code = "ent";
    inst_.owner_user_id = "u1";
    inst_.instance_id = "wfi_change";
    inst_.status = "succeeded";
    inst_.definition = ChangeDefinition(kChangeMetadata, kChangeSchema);
    inst_.production_context = workflow::testing::V1Context();
    // Both quality repair keys are present from the start, so the tests can see them dropped from
    // the result. The count goes in as an integer and is later compared with 3.0.
    inst_.input = json::Object{{"topic", "kettle"},
                               {"count", int64_t{3}},
                               {"_quality_repair", json::Object{{"plan", "p"}}},
                               {"_quality_repair_context", json::Object{{"plan", "p"}}}};

    // Two sections are allowed, but the next context changes only story_and_shots.shots.2. Having
    // visual_language allowed and yet unchanged is what the palette patch case rests on.
    rq_.change_request = testing::ShorterShotChange({"story_and_shots.*", "visual_language"});
    rq_.production_context = testing::ShorterShotNextContext();
    // A positive number is all the baseline needs; the cases below use 0 and -1 for the refused
    // side.
    rq_.change_record_revision = 4;
  }

  rt::InstanceRecord inst_;
  CoreProductionChangeRequest rq_;
};

// An empty code means that the change must be accepted.
struct ChangeCase {
  const char* name;
  std::function<void(rt::InstanceRecord&, CoreProductionChangeRequest&)> mutate;
  std::string code;
};

TEST_F(FinishedProduction, FirstFailingRule) {
  // The return type is spelled out because a deduced one would be a copy, and edits through it
  // would be lost. The helper dereferences the next context, so it suits only cases that keep one.
  auto paths = [](CoreProductionChangeRequest& r) -> Strings& {
    return r.production_context->manifest.change_summary.changed_paths;
  };
  // Rules are checked in a fixed order and the first failure is reported, so a case aimed at a
  // late rule must keep the earlier ones satisfied.
  const std::vector<ChangeCase> cases = {
      {"valid", [](auto&, auto&) {}, ""},
      {"instance without a context", [](auto& i, auto&) { i.production_context.reset(); },
       std::string(kErrChangeRequestContextRequired)},
      {"no change request", [](auto&, auto& r) { r.change_request.reset(); },
       std::string(kErrChangeRequestContextRequired)},
      {"no next context", [](auto&, auto& r) { r.production_context.reset(); },
       std::string(kErrChangeRequestContextRequired)},
      {"context before revision",
       [](auto& i, auto& r) {
         // Two rules are broken at once here; the expected code pins that the missing context is
         // reported before the missing record revision.
         i.production_context.reset();
         r.change_record_revision = 0;
       },
       std::string(kErrChangeRequestContextRequired)},
      {"record revision zero", [](auto&, auto& r) { r.change_record_revision = 0; },
       std::string(kErrChangeRequestRecordRevisionRequired)},
      {"record revision negative", [](auto&, auto& r) { r.change_record_revision = -1; },
       std::string(kErrChangeRequestRecordRevisionRequired)},
      {"change request invalid", [](auto&, auto& r) { r.change_request->schema = "other"; },
       "video_change_request_schema_unsupported"},
      {"proposed", [](auto&, auto& r) { r.change_request->status = "proposed"; },
       std::string(kErrChangeRequestNotConfirmed)},
      {"confirmed without evidence",
       [](auto&, auto& r) {
         // Turning requires_confirmation off does not lift the need for evidence: a confirmed
         // status alone is still refused.
         r.change_request->requires_confirmation = false;
         r.change_request->confirmation_evidence.reset();
       },
       std::string(kErrChangeRequestNotConfirmed)},
      {"evidence not approved",
       [](auto&, auto& r) {
         // Evidence that is present but not approved counts the same as none.
         r.change_request->requires_confirmation = false;
         r.change_request->confirmation_evidence->approved = false;
       },
       std::string(kErrChangeRequestNotConfirmed)},
      {"other manifest", [](auto&, auto& r) { r.change_request->manifest_id = "man-2"; },
       std::string(kErrChangeRequestManifestMismatch)},
      {"base revision one behind",
       [](auto& i, auto&) {
         // The instance moves on to revision 2 while the request still names 1 as its base, so the
         // request was made against a manifest that is no longer current. The parent revision
         // moves along to keep the manifest's own numbers in step.
         i.production_context->manifest.revision = 2;
         i.production_context->manifest.parent_revision = 1;
       },
       std::string(kErrChangeRequestManifestMismatch)},
      {"next manifest of another id",
       [](auto&, auto& r) { r.production_context->manifest.manifest_id = "man-2"; },
       std::string(kErrChangeRequestManifestMismatch)},
      {"summary of another change",
       [](auto&, auto& r) { r.production_context->manifest.change_summary.change_request_id = "change-2"; },
       std::string(kErrChangeRequestManifestMismatch)},
      {"no changed path", [&](auto&, auto& r) { paths(r).clear(); },
       std::string(kErrChangeRequestChangedPathsRequired)},
      {"path outside the allowed changes",
       [&](auto&, auto& r) { paths(r).push_back("brand_constraints.logo"); },
       std::string(kErrChangeRequestScopeExceeded)},
      {"path only sharing the section's letters",
       [&](auto&, auto& r) { paths(r) = {"visual_language_extra"}; },
       std::string(kErrChangeRequestScopeExceeded)},
      {"proposed node not in the workflow",
       [](auto&, auto& r) { r.change_request->proposed_affected_nodes = {"gone"}; },
       std::string(kErrChangeRequestProposedNodeNotInWorkflow)},
      {"candidate node not in the workflow",
       [](auto&, auto& r) {
         // One unknown id is enough, even next to a real node such as cut. The candidate list
         // gives the same code as the proposed list.
         r.change_request->candidate_invalidations = {"cut", "gone"};
       },
       std::string(kErrChangeRequestProposedNodeNotInWorkflow)},
      {"no node owns the path",
       [](auto& i, auto& r) {
         // With an empty anchor table the sections are asked next, and no node lists
         // creative_intent, so neither source yields an owner.
         i.definition = ChangeDefinition(R"({"manifest_change_anchors":{}})");
         // The allowed list has to cover creative_intent.thesis as well; otherwise the scope rule
         // would fail first and the anchor rule would not be reached.
         r.change_request->allowed_changes = Strings{"creative_intent"};
         r.production_context->manifest.change_summary.changed_paths = {"creative_intent.thesis"};
       },
       std::string(kErrChangeRequestAnchorNotFound)},
      {"patch of a field bound to an unchanged path",
       [](auto&, auto& r) {
         // The palette field is bound to visual_language, which is allowed but not among the
         // changed paths. Bindings follow what did change, not what was permitted to.
         r.input_patch = json::Object{{"palette", "cold"}};
       },
       std::string(kErrChangeRequestInputFieldNotAllowed)},
      {"patch of an unbound field",
       [](auto&, auto& r) {
         // Being a property of the input schema is not enough; no binding names topic, so a patch
         // may not touch it.
         r.input_patch = json::Object{{"topic", "x"}};
       },
       std::string(kErrChangeRequestInputFieldNotAllowed)},
      {"one bad key among good ones",
       [](auto&, auto& r) {
         // The key shot_plan is fine, because story_and_shots.shots.* covers the changed
         // story_and_shots.shots.2. The whole patch is refused for topic all the same, not applied
         // in part.
         r.input_patch = json::Object{{"shot_plan", "two shots"}, {"topic", "x"}};
       },
       std::string(kErrChangeRequestInputFieldNotAllowed)},
      {"patched input against the schema",
       [](auto&, auto& r) {
         // The field itself may be patched, but "x" has one character where the schema wants two,
         // so the refusal comes from normalisation and its code arrives unchanged.
         r.input_patch = json::Object{{"shot_plan", "x"}};
       },
       "workflow_schema_min_length:workflow.input.shot_plan"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on fresh copies, so no mutation reaches the next one.
    rt::InstanceRecord inst = inst_;
    CoreProductionChangeRequest rq = rq_;
    c.mutate(inst, rq);
    // Taken after the mutation, so the comparison below measures validation alone.
    const json::Object input_before = inst.input;
    auto change = validateCoreProductionChange(inst, rq);
    // Arguments of this macro are evaluated on success too, so the error may be read only in the
    // failing branch.
    EXPECT_EQ(change ? std::string() : change.error().text(), c.code);
    EXPECT_EQ(inst.input, input_before);
  }
}

TEST_F(FinishedProduction, WithoutAPatchTheInputIsCopiedWithoutTheQualityRepair) {
  // An absent patch and an empty one must behave alike: neither starts normalisation.
  for (const std::optional<json::Object>& patch :
       {std::optional<json::Object>(), std::optional(json::Object())}) {
    CoreProductionChangeRequest rq = rq_;
    rq.input_patch = patch;
    auto change = validateCoreProductionChange(inst_, rq);
    ASSERT_TRUE(change) << change.error().text();
    // The longest anchor key wins: story_and_shots.shots lists "cut" alone.
    EXPECT_EQ(change->anchor_node_ids, Strings{"cut"});
    // Not normalised: the schema's default is not filled in.
    EXPECT_EQ(change->input, (json::Object{{"topic", "kettle"}, {"count", 3.0}}));
  }
  // The keys are dropped from the copy; the instance record keeps them.
  EXPECT_TRUE(inst_.input.Contains("_quality_repair"));
}

// Normalisation shows in the result only when a patch has content: tone appears here with its
// default, while the test above expects it to be absent.
TEST_F(FinishedProduction, APatchOfABoundFieldIsAppliedAndNormalised) {
  rq_.input_patch = json::Object{{"shot_plan", "two shots"}};
  auto change = validateCoreProductionChange(inst_, rq_);
  ASSERT_TRUE(change) << change.error().text();
  EXPECT_EQ(*change->input.FindString("shot_plan"), "two shots");
  EXPECT_EQ(*change->input.FindString("tone"), "warm");  // default filled in
  EXPECT_EQ(*change->input.FindString("topic"), "kettle");
  // The repair keys have to go on the patched route as well as on the plain copy.
  EXPECT_FALSE(change->input.Contains("_quality_repair"));
  EXPECT_FALSE(change->input.Contains("_quality_repair_context"));
}

TEST(ManifestChangePathCoverage, Table) {
  struct Case {
    std::string path;
    Strings allowed;
    bool covered;
  };
  // Beyond the plain cases the table pins some edges. A child pattern does not cover its parent,
  // blanks around path and pattern are ignored, and ".*" has nothing before the dot and so covers
  // nothing. A lone "*" is no wildcard: it is a name that matches itself.
  const std::vector<Case> cases = {
      {"story_and_shots", {"story_and_shots.*"}, true},
      {"story_and_shots.shots.2", {"story_and_shots.*"}, true},
      {"story_and_shots_extra", {"story_and_shots.*"}, false},
      {"story_and_shots.shots", {"story_and_shots"}, true},
      {"story_and_shots", {"story_and_shots.shots"}, false},
      {" story_and_shots.shots ", {"  story_and_shots.* "}, true},
      {"story_and_shotsx", {"story_and_shots"}, false},
      {"visual_language", {"story_and_shots.*", "visual_language"}, true},
      {"voice_and_audio", {}, false},
      {"a", {".*"}, false},
      {"*", {"*"}, true},
      {"story_and_shots.*", {"story_and_shots.*"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manifestChangePathCovered(c.path, c.allowed), c.covered) << "'" << c.path << "'";
  }
}

TEST(ProductionChangeAnchors, Table) {
  struct Case {
    const char* name;
    std::string metadata;
    Strings paths;
    Strings anchors;
  };
  // The longest covering key decides alone. When it lists no nodes, the sections are used and not
  // the next shorter key, so "look" is absent from that result. When it lists only unknown ids,
  // the result stays empty. The keys visual_language and visual_language.* count as equally long,
  // so their nodes join, and they come out as story, cut in definition order although cut's key is
  // written first.
  const std::vector<Case> cases = {
      {"longer key wins",
       R"({"manifest_change_anchors":{"story_and_shots":["story"],"story_and_shots.x":"cut"}})",
       {"story_and_shots.x.1"},
       {"cut"}},
      {"shorter key where the longer does not cover",
       R"({"manifest_change_anchors":{"story_and_shots":["story"],"story_and_shots.x":"cut"}})",
       {"story_and_shots.y"},
       {"story"}},
      {"longest key without nodes falls back to sections",
       R"({"manifest_change_anchors":{"story_and_shots.x":[],"story_and_shots":["look"]}})",
       {"story_and_shots.x.1"},
       {"story", "cut"}},
      {"no metadata: sections", "", {"story_and_shots.x"}, {"story", "cut"}},
      {"single string section", "", {"visual_language.palette"}, {"look"}},
      {"trimmed section in a list", "", {"voice_and_audio"}, {"story"}},
      {"definition order whatever the path order",
       R"({"manifest_change_anchors":{"visual_language":"look","story_and_shots":"story"}})",
       {"visual_language", "story_and_shots.x", "visual_language.y"},
       {"story", "look"}},
      {"equal longest keys join",
       R"({"manifest_change_anchors":{"visual_language":"cut","visual_language.*":["story"]}})",
       {"visual_language.p"},
       {"story", "cut"}},
      {"unknown ids drop out",
       R"({"manifest_change_anchors":{"visual_language":["ghost","look"]}})",
       {"visual_language"},
       {"look"}},
      {"only unknown ids: nothing, no fallback",
       R"({"manifest_change_anchors":{"visual_language":["ghost"]}})",
       {"visual_language"},
       {}},
      {"anchors not an object: sections",
       R"({"manifest_change_anchors":["look"]})",
       {"visual_language"},
       {"look"}},
      {"a key sharing letters does not cover",
       R"({"manifest_change_anchors":{"story_and_shots.x":"look"}})",
       {"story_and_shots.xy"},
       {"story", "cut"}},
      {"nothing owns the section", "", {"creative_intent"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(productionChangeAnchors(ChangeDefinition(c.metadata), c.paths), c.anchors) << c.name;
  }
}

TEST(ProductionChangeInputFields, OnlyFieldsBoundToAChangedPath) {
  const workflow::Definition d = ChangeDefinition(kChangeMetadata);
  // Key and field are both read leniently: story_and_shots.shots.* covers shots.1, and the padded
  // " shot_plan " comes back trimmed.
  EXPECT_EQ(productionChangeInputFields(d, {"story_and_shots.shots.1"}),
            (std::set<std::string>{"shot_plan"}));
  // A sibling below the same section is not covered by the binding of shots.
  EXPECT_EQ(productionChangeInputFields(d, {"story_and_shots.scenes"}), (std::set<std::string>{}));
  // A changed path equal to the stem of "story_and_shots.shots.*" is covered too, with nothing
  // below it.
  EXPECT_EQ(productionChangeInputFields(d, {"visual_language.palette", "story_and_shots.shots"}),
            (std::set<std::string>{"palette", "shot_plan"}));
  // A blank binding names no field.
  EXPECT_EQ(productionChangeInputFields(d, {"voice_and_audio"}), (std::set<std::string>{}));
  // A definition without metadata has no bindings, so no input field may be patched.
  EXPECT_EQ(productionChangeInputFields(ChangeDefinition(""), {"visual_language"}),
            (std::set<std::string>{}));
}

TEST(WorkflowStringList, Table) {
  struct Case {
    std::string json;
    Strings want;
  };
  // Only a list or a single string yields items. An object gives none even though its member is a
  // string, and a blank string gives an empty list, not one empty item.
  const std::vector<Case> cases = {
      {R"(["a"," b ","",3,null,"  ","c"])", {"a", "b", "c"}},
      {R"(" x ")", {"x"}},
      {R"("   ")", {}},
      {R"(7)", {}},
      {R"({"a":"b"})", {}},
      {R"(null)", {}},
  };
  for (const Case& c : cases) {
    json::Value v = ChangeJSON(c.json);
    EXPECT_EQ(workflowStringList(&v), c.want) << c.json;
  }
  // A missing member shows up as a null pointer and reads as an empty list.
  EXPECT_EQ(workflowStringList(static_cast<const json::Value*>(nullptr)), Strings{});
  // This overload hands the list back as it is, padding and blanks included, so a caller that
  // wants trimmed names cannot rely on it.
  EXPECT_EQ(workflowStringList(Strings{" a ", ""}), (Strings{" a ", ""}));
}

}  // namespace
}  // namespace veskcore::adapter
