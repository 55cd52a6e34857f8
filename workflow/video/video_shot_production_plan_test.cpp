/*
 * Checks the validators of the production context, the plan and the validation report by the error
 * text they return. The table cases start from a fresh fixture, apply one edit, seal the result
 * again and compare the code that comes back. Sealing after the edit keeps the hashes in step with
 * the content, so the rule under test answers instead of a hash check. The cases about hashes work
 * the other way round: they change a record after it was sealed, or put a wrong hash in place.
 */
#include "workflow/video/video_shot_production_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflow/video/video_shot_production_test_fixture.h"

namespace workflow {
namespace {

using prodfix::Hash;
using Strings = std::vector<std::string>;
using Plan = VideoShotProductionPlan;
using Context = VideoShotProductionContext;

// Success becomes the empty string, so a table can hold "" for an edit that must be accepted. For
// a failure the whole text is compared, with any suffix such as ":2".
std::string CodeOf(const base::Status& st) { return st ? "" : st.error().text(); }

// The other tests rest on this one: if the unedited fixture were refused, a case could report a
// code that has nothing to do with its edit. Both forms are covered, v1 without choreography and
// v2 with it.
TEST(VideoShotProductionPlan, FixturesValidate) {
  for (bool choreo : {false, true}) {
    Context c = prodfix::Context();
    Plan p = prodfix::Plan(c, choreo);
    EXPECT_EQ(CodeOf(ValidateVideoShotProductionPlan(p, c)), "") << choreo;
  }
}

TEST(VideoShotProductionPlan, ContextAndStoryboardReport) {
  struct Case {
    const char* name;
    std::function<void(Context&)> edit;
    // Null means that some error is expected but its text is not fixed here.
    const char* code;
  };
  // Wraps an edit of the nested report and seals that report again, so its own hash fits the
  // edited content and the content rule is what fails. The inner lambda holds f by value because
  // it is called long after this helper has returned.
  auto report = [](std::function<void(VideoStoryboardValidationReport&)> f) {
    return [f](Context& c) {
      f(c.storyboard_validation);
      c.storyboard_validation = *SealVideoStoryboardValidationReport(c.storyboard_validation);
    };
  };
  // "report tampered" clears a field without sealing the report again, yet expects the invalid
  // code and not the hash mismatch. The validator must therefore check the fields before it
  // compares the hash.
  const std::vector<Case> cases = {
      {"schema", [](Context& c) { c.schema += " "; }, "video_shot_production_context_invalid"},
      {"blank signature", [](Context& c) { c.storyboard_input_signature = " "; },
       "video_shot_production_context_invalid"},
      {"no creation time", [](Context& c) { c.created_at = {}; }, "video_shot_production_context_invalid"},
      {"storyboard plan", [](Context& c) { c.storyboard_plan.aspect_ratio = "32:18"; }, nullptr},
      {"report not passed", report([](auto& r) { r.passed = false; }),
       "video_storyboard_validation_report_invalid"},
      {"report with an issue", report([](auto& r) { r.issues.push_back({.code = "duration"}); }),
       "video_storyboard_validation_report_invalid"},
      {"report of another proposal", report([](auto& r) { r.proposal_id = "other"; }),
       "video_storyboard_validation_report_invalid"},
      {"report tampered", [](Context& c) { c.storyboard_validation.created_at = {}; },
       "video_storyboard_validation_report_invalid"},
      {"report hash stale",
       [](Context& c) {
         c.storyboard_validation.plan_id += "";
         // The context is sealed after this edit, and the mismatch is still expected. Sealing a
         // context thus leaves the hash of the report inside it as it stands.
         c.storyboard_validation.content_hash = Hash('0');
       },
       "video_storyboard_validation_report_content_hash_mismatch"},
  };
  for (const Case& c : cases) {
    Context ctx = prodfix::Context();
    c.edit(ctx);
    // Without this second seal the context's own hash would be stale after each edit, and that
    // could hide the rule the case is about.
    ctx = *SealVideoShotProductionContext(ctx);
    const std::string got = CodeOf(CheckVideoShotProductionContext(ctx));
    if (c.code)
      EXPECT_EQ(got, c.code) << c.name;
    else
      EXPECT_NE(got, "") << c.name;  // the storyboard plan's own code
  }
  // The edit comes after the fixture's seal and is not sealed again. The new instance id is as
  // well formed as the old one, so only the hash can tell the two apart.
  Context tampered = prodfix::Context();
  tampered.storyboard_workflow_instance_id = "wi.2";
  EXPECT_EQ(CodeOf(CheckVideoShotProductionContext(tampered)),
            "video_shot_production_context_content_hash_mismatch");
}

// Each case breaks one rule, or makes a harmless change with "" as its expected code. The text
// must match exactly, so these cases also pin which rule answers first and which shot it names.
TEST(VideoShotProductionPlan, FirstFailingRule) {
  struct Case {
    const char* name;
    bool choreo;
    // The context is passed along for edits that must build something from it, as "v1 with
    // choreography" does.
    std::function<void(Plan&, const Context&)> edit;
    const char* code;
  };
  // Builds an edit of one manifest. The index counts from zero while the codes name the shot from
  // one, so manifest(1, ...) leads to a code ending in ":2".
  auto manifest = [](size_t i, std::function<void(VideoShotExecutionManifest&)> f) {
    return [i, f](Plan& p, const Context&) {
      VideoShotExecutionManifest& m = (*p.shot_manifests)[i];
      f(m);
      m = shotfix::Sealed(m);
    };
  };
  // Creation times are compared as instants: 12:00:00+02:00 is 10:00:00Z and passes, while
  // 10:00:01Z is one second off and fails. Quality intents may change order but not content,
  // whereas the beats of a performance plan must keep their order.
  const std::vector<Case> cases = {
      {"status", false, [](Plan& p, auto&) { p.status = "draft"; }, "video_shot_production_plan_invalid"},
      {"other context hash", false, [](Plan& p, auto&) { p.production_context_content_hash = Hash('0'); },
       "video_shot_production_plan_invalid"},
      {"created in another zone, same instant", false,
       [](Plan& p, auto&) { p.created_at = *base::ParseRFC3339("2026-08-01T12:00:00+02:00"); }, ""},
      {"created a second after the context", false,
       [](Plan& p, auto&) { p.created_at = *base::ParseRFC3339("2026-08-01T10:00:01Z"); },
       "video_shot_production_plan_assembly_invalid"},
      {"assembly duration", false, [](Plan& p, auto&) { p.assembly.total_duration_seconds += 0.5; },
       "video_shot_production_plan_assembly_invalid"},
      {"assembly audio", false, [](Plan& p, auto&) { p.assembly.audio_policy = "mix"; },
       "video_shot_production_plan_assembly_invalid"},
      {"one manifest short", false, [](Plan& p, auto&) { p.shot_manifests->pop_back(); },
       "video_shot_production_plan_assembly_invalid"},
      {"v2 without choreography", true, [](Plan& p, auto&) { p.performance_choreography.reset(); },
       "video_shot_production_plan_choreography_required"},
      {"v1 with choreography", false,
       [](Plan& p, const Context& c) { p.performance_choreography = prodfix::Choreography(c); },
       "video_shot_production_plan_choreography_schema_invalid"},
      {"invalid manifest", false, manifest(1, [](auto& m) { m.order = 0; }),
       "video_shot_execution_manifest_identity_invalid"},
      {"manifest misnamed", false, manifest(1, [](auto& m) { m.shot_manifest_id = "production.1.shot.2"; }),
       "video_shot_production_plan_shot_binding_invalid:2"},
      {"drift of another shot", false,
       manifest(0, [](auto& m) { m.forbidden_drift->push_back("new_drift"); }),
       "video_shot_production_plan_shot_binding_invalid:1"},
      {"intents reordered", false,
       manifest(0, [](auto& m) { std::ranges::reverse(*m.generation_control.quality_intents); }), ""},
      {"one extra intent", false,
       manifest(0, [](auto& m) { m.generation_control.quality_intents->push_back("sharp"); }),
       "video_shot_production_plan_control_binding_invalid:1"},
      {"other duration", false, manifest(1, [](auto& m) { m.generation_control.duration_seconds += 0.1; }),
       "video_shot_production_plan_control_binding_invalid:2"},
      {"unbound target", false,
       manifest(1, [](auto& m) { m.source_bindings->front().target_ref = "t.ghost"; }),
       "video_shot_production_plan_target_unbound:2:t.ghost"},
      {"first with previous", false, manifest(0, [](auto& m) { m.relay.previous_shot_id = "shot.0"; }),
       "video_shot_production_plan_first_relay_invalid"},
      {"second on source material", false,
       manifest(1,
                [](auto& m) {
                  // Both relay fields change together, which gives the second shot the same form
                  // of relay as a first shot. The manifest is then consistent in itself, and the
                  // plan's rule about the shot's position has to refuse it.
                  m.relay.input_anchor_mode = "source_material";
                  m.relay.previous_shot_id.clear();
                }),
       "video_shot_production_plan_relay_invalid:2"},
      {"choreography id", true,
       manifest(0, [](auto& m) { m.generation_control.performance_choreography_id = "c.2"; }),
       "video_shot_production_plan_performance_binding_invalid:1"},
      {"beats reordered", true,
       manifest(1, [](auto& m) { std::ranges::reverse(*m.generation_control.performance_plan->beats); }),
       "video_shot_production_plan_performance_mismatch:2"},
  };
  for (const Case& c : cases) {
    Context ctx = prodfix::Context();
    // The plan is edited before its first seal. The choreography cases take the v2 form, since v1
    // carries no choreography to bind to.
    Plan p = prodfix::UnsealedPlan(ctx, c.choreo);
    c.edit(p, ctx);
    p = *SealVideoShotProductionPlan(p);
    EXPECT_EQ(CodeOf(ValidateVideoShotProductionPlan(p, ctx)), c.code) << c.name;
  }
}

// Sealing a plan also recomputes the hashes of the manifests in it, so a caller may edit a
// manifest and seal only the plan.
TEST(VideoShotProductionPlan, SealReplacesStaleManifestHashes) {
  Context c = prodfix::Context();
  Plan p = prodfix::UnsealedPlan(c, false);
  // ManifestFor has already sealed this manifest, so its hash is the right one to expect after the
  // plan is sealed.
  const std::string fresh = (*p.shot_manifests)[0].content_hash;
  (*p.shot_manifests)[0].content_hash = Hash('0');
  const Plan sealed = *SealVideoShotProductionPlan(p);
  EXPECT_EQ((*sealed.shot_manifests)[0].content_hash, fresh);
  EXPECT_EQ((*p.shot_manifests)[0].content_hash, Hash('0'));  // the caller's copy is not changed
  Plan copy = sealed;
  EXPECT_EQ(CodeOf(ValidateVideoShotProductionPlan(copy, c)), "");
}

TEST(VideoShotProductionPlan, ValidationReport) {
  Context c = prodfix::Context();
  Plan p = prodfix::Plan(c, false);
  // The unsealed base for the variants below. Each takes its own copy, so one edit cannot leak
  // into the next.
  VideoShotProductionValidationReport r{.schema = std::string(kVideoShotProductionValidationReportSchema),
                                        .production_plan_id = p.production_plan_id,
                                        .production_context_content_hash = c.content_hash,
                                        .passed = true,
                                        .created_at = *base::ParseRFC3339("2026-08-01T11:00:00Z")};
  const auto valid = *SealVideoShotProductionValidationReport(r);
  EXPECT_EQ(CodeOf(ValidateVideoShotProductionValidationReport(valid, p, c)), "");
  // passed stays true while an issue is listed. The report is sealed again, so the refusal comes
  // from that contradiction and not from the hash.
  auto with_issue = r;
  with_issue.issues = {{.code = "shot_binding", .shot_orders = {2}}};
  with_issue = *SealVideoShotProductionValidationReport(with_issue);
  EXPECT_EQ(CodeOf(ValidateVideoShotProductionValidationReport(with_issue, p, c)),
            "video_shot_production_validation_report_invalid");
  // Changed without a new seal, yet the invalid code is expected: the check that the report
  // belongs to this plan comes before the hash comparison.
  auto other = valid;
  other.production_plan_id = "production.2";
  EXPECT_EQ(CodeOf(ValidateVideoShotProductionValidationReport(other, p, c)),
            "video_shot_production_validation_report_invalid");
  // One second later is still a plausible time, so only the hash comparison can notice the change.
  auto tampered = valid;
  tampered.created_at = *base::ParseRFC3339("2026-08-01T11:00:01Z");
  EXPECT_EQ(CodeOf(ValidateVideoShotProductionValidationReport(tampered, p, c)),
            "video_shot_production_validation_report_content_hash_mismatch");
  // Issues are hashed by code, whatever order they arrive in.
  auto a = r, b = r;
  // The same two issues in opposite order must give equal hashes, so sealing has to put them in
  // one order before it hashes.
  a.issues = {{.code = "b"}, {.code = "a"}};
  b.issues = {{.code = "a"}, {.code = "b"}};
  EXPECT_EQ(SealVideoShotProductionValidationReport(a)->content_hash,
            SealVideoShotProductionValidationReport(b)->content_hash);
}

}  // namespace
}  // namespace workflow
