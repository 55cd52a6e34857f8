/*
 * Checks how a quality gate node's input is bound to the thresholds and references it may run
 * with, and how those thresholds are hashed. Small builders make a gate, a threshold pin and a
 * node that agree with each other, and the tables then disturb one aspect per case and compare the
 * exact error code, with an empty code meaning success. The authority for a binding comes either
 * from a method slice with separate pins or from a sealed policy package inside the node's config,
 * and each way has its own test. Since the builders share codes and hashes, a change to one of
 * them usually has to be matched in the others.
 */
#include "workflow/video_quality_execution_binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "workflow/video_test_fixture.h"

namespace workflow {
namespace {

namespace j = base::json;
using testfix::CodeOf;
using testfix::Hash;

// For literals known to be JSON objects: neither the parse result nor the kind of value is tested
// here.
j::Object Obj(std::string_view text) { return j::Read(text)->AsObject(); }

// The capability code and the threshold profile reference must equal those in Pin(), and the gate
// code must be the one named by kConfig. The valid cases rest on these three matches.
VideoReviewGateDefinition IdentityGate() {
  VideoReviewGateDefinition g;
  g.gate_code = "identity";
  g.gate_level = "hard";
  g.executor_class = "deterministic_cv";
  g.capability_code = "video.quality.identity.compare";
  g.metric_code = "feature.identity_similarity";
  g.threshold_profile_ref = "threshold.identity.v1";
  g.evidence_schema_ref = "tessiva.video_quality_evidence.v1";
  g.blocking_policy = "block";
  g.not_applicable_policy = "forbid";
  g.execution_parameters = Obj(R"({"reference_artifact_refs":["art.ref.1","art.ref.2"]})");
  return g;
}

// A pin that passes as a hard one: validated, calibrated, and with at least one known limitation.
// The cases below take these properties away in turn.
VideoQualityThresholdProfilePin Pin() {
  VideoQualityThresholdProfilePin p;
  p.profile_id = "threshold.identity.v1";
  p.version = 3;
  p.content_hash = Hash('a');
  p.capability_code = "video.quality.identity.compare";
  p.analyzer_version = "ident-2.1";
  p.status = "validated";
  p.enforcement = "hard";
  p.calibration_ref = "calibration.2026-10";
  p.known_limitations = {"low light"};
  p.execution_thresholds = {{"min_similarity", 0.82}, {"max_drift", 1e-05}};
  // Computed last because it covers the profile id and the thresholds. Changing either one later
  // without hashing again leaves the pin stale, which the tables use on purpose.
  p.execution_config_hash = *VideoQualityExecutionConfigHash(p.profile_id, p.execution_thresholds);
  return p;
}

Node GateNode(std::string_view config) {
  Node n;
  n.id = "gate.identity";
  n.type = "capability";
  n.config = Obj(config);
  return n;
}

// The stray blanks are part of the test. The capability still matches the gate's, and "identity"
// and " identity" count as one code, so the node binds although it lists two entries.
constexpr std::string_view kConfig =
    R"({"quality_gate_required":true,"capability_ref":" video.quality.identity.compare ",)"
    R"("quality_gate_codes":["identity"," identity"]})";

TEST(VideoQualityExecutionBinding, ExecutionConfigHashIsOverTheTextForm) {
  // The expected text shows the hashed form: keys sorted although given as c, a, b, d, angle
  // brackets escaped, and numbers written as strings in their shortest form, so 30 gives "30" and
  // 1e15 gives "1e+15". Any change in this form changes every stored hash.
  EXPECT_EQ(*VideoQualityExecutionConfigHash("p<1>", {{"c", 30}, {"a", 0.1}, {"b", 1e-05}, {"d", 1e15}}),
            ContentHashOfBytes(R"({"profile_ref":"p\u003c1\u003e","thresholds":{"a":"0.1","b":"1e-05",)"
                               R"("c":"30","d":"1e+15"}})"));
  // NaN has no hash; the call reports failure.
  EXPECT_FALSE(VideoQualityExecutionConfigHash("p", {{"a", std::numeric_limits<double>::quiet_NaN()}}));
}

TEST(VideoQualityExecutionBinding, BindsFromTheMethodSlice) {
  struct Case {
    const char* name;
    // Receives the node, slice and pins by reference, after they have been built in their valid
    // state.
    std::function<void(Node&, VideoProductionMethodSlice&, std::vector<VideoQualityThresholdProfilePin>&)>
        mutate;
    std::string code;
  };
  // Some codes end in the gate code after a colon and the match is on the whole text, suffix
  // included. A calibration reference of one blank is refused just as a missing one would be, and
  // two different gate codes on one node fail where a repeated one passes.
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&, auto&) {}, ""},
      {"two codes",
       [](auto& n, auto&, auto&) { n.config.Set("quality_gate_codes", *j::Read(R"(["identity","text"])")); },
       "video_quality_execution_node_binding_invalid"},
      {"one code as text",
       [](auto& n, auto&, auto&) { n.config.Set("quality_gate_codes", j::Value("identity")); }, ""},
      {"no capability", [](auto& n, auto&, auto&) { n.config.Set("capability_ref", *j::Read("7")); },
       "video_quality_execution_node_binding_invalid"},
      {"gate not in the slice", [](auto&, auto& s, auto&) { s.review_gates[0].gate_code = "identity2"; },
       "video_quality_execution_gate_unpublished:identity"},
      {"gate twice", [](auto&, auto& s, auto&) { s.review_gates.push_back(s.review_gates[0]); },
       "video_quality_execution_gate_duplicate"},
      {"gate invalid", [](auto&, auto& s, auto&) { s.review_gates[0].metric_code = ""; },
       "video_review_gate_deterministic_metric_required:identity"},
      {"semantic gate",
       [](auto&, auto& s, auto&) {
         // The metric, threshold reference and parameters are cleared along with the class change,
         // so the case ends at the binding mismatch and not at an error about the gate's own
         // fields.
         auto& g = s.review_gates[0];
         g.executor_class = "semantic_harness";
         g.metric_code.clear();
         g.threshold_profile_ref.clear();
         g.execution_parameters = j::Object();
       },
       "video_quality_execution_gate_binding_mismatch"},
      {"other capability", [](auto& n, auto&, auto&) { n.config.Set("capability_ref", j::Value("video.x")); },
       "video_quality_execution_gate_binding_mismatch"},
      {"no pin", [](auto&, auto&, auto& p) { p.clear(); }, "video_quality_execution_threshold_pin_mismatch"},
      {"pin twice", [](auto&, auto&, auto& p) { p.push_back(p[0]); },
       "video_quality_execution_threshold_pin_duplicate"},
      {"hard experimental pin", [](auto&, auto&, auto& p) { p[0].status = "experimental"; },
       "video_quality_execution_threshold_pin_mismatch"},
      {"hard retired pin", [](auto&, auto&, auto& p) { p[0].status = "retired"; },
       "video_quality_execution_threshold_pin_mismatch"},
      {"experimental evidence-only pin",
       [](auto&, auto&, auto& p) {
         // The same status fails above with hard enforcement. Experimental and retired pins bind
         // only when they merely gather evidence.
         p[0].status = "experimental";
         p[0].enforcement = "evidence_only";
       },
       ""},
      {"retired evidence-only pin",
       [](auto&, auto&, auto& p) {
         p[0].status = "retired";
         p[0].enforcement = "evidence_only";
       },
       ""},
      {"hard pin without calibration", [](auto&, auto&, auto& p) { p[0].calibration_ref = " "; },
       "video_quality_execution_threshold_pin_mismatch"},
      {"no limitations", [](auto&, auto&, auto& p) { p[0].known_limitations.clear(); },
       "video_quality_execution_threshold_pin_mismatch"},
      {"thresholds changed after hashing",
       [](auto&, auto&, auto& p) { p[0].execution_thresholds["max_drift"] = 0.1; },
       "video_quality_execution_threshold_pin_hash_mismatch"},
  };
  // Three of these members try to set what the gate decides: the thresholds, a reference artifact
  // and the question code. Only video_artifact_ref survives a required binding.
  const j::Object input =
      Obj(R"({"video_artifact_ref":"art.video","threshold_profile":{"min_similarity":0.1},)"
          R"("reference_artifact_ref":"art.user","question_code":"mine"})");
  for (const auto& c : cases) {
    // Built afresh for each case, so one mutation can't leak into the next.
    Node node = GateNode(kConfig);
    VideoProductionMethodSlice slice;
    slice.review_gates = {IdentityGate()};
    std::vector<VideoQualityThresholdProfilePin> pins = {Pin()};
    c.mutate(node, slice, pins);
    auto bound = BindVideoQualityGateExecutionInput(input, node, &slice, pins);
    EXPECT_EQ(bound ? "" : bound.error().text(), c.code) << c.name;
  }
  VideoProductionMethodSlice slice;
  slice.review_gates = {IdentityGate()};
  const j::Object copy = input;
  // The threshold 1e-05 is written as 0.00001 in the bound JSON but as "1e-05" in the hashed text,
  // so the hash can't be recomputed from the bound JSON's own number text.
  auto bound = BindVideoQualityGateExecutionInput(input, GateNode(kConfig), &slice, {Pin()});
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(*j::Encode(input), *j::Encode(copy));  // the input is not changed
  // The caller's thresholds and reference are gone; only the gate's own references remain.
  EXPECT_EQ(
      *j::Encode(*bound),
      R"({"capability_code":"video.quality.identity.compare","metric_code":"feature.identity_similarity",)"
      R"("question_code":"identity","reference_artifact_refs":["art.ref.1","art.ref.2"],)"
      R"("threshold_execution_config_hash":")" +
          Pin().execution_config_hash +
          R"(","threshold_profile":{"max_drift":0.00001,"min_similarity":0.82},)"
          R"("threshold_profile_calibration_ref":"calibration.2026-10","threshold_profile_enforcement":"hard",)"
          R"("threshold_profile_limitations":["low light"],"threshold_profile_ref":"threshold.identity.v1",)"
          R"("threshold_profile_status":"validated","video_artifact_ref":"art.video"})");
  // Not required: an equal copy, reserved keys included.
  for (std::string_view config :
       {R"({})", R"({"quality_gate_required":false})", R"({"quality_gate_required":"true"})"}) {
    // No pins are passed, and that is no error here because the gate isn't required. The text
    // "true" is not the boolean true and so counts as not required.
    auto same = BindVideoQualityGateExecutionInput(input, GateNode(config), &slice, {});
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(*j::Encode(*same), *j::Encode(input)) << config;
  }
}

// The package carries the gate and its pin together. Sealing is the last step, since the content
// hash has to cover the finished gates.
VideoQualityPolicyPackage Package() {
  VideoQualityPolicyPackage p;
  p.schema = std::string(kVideoQualityPolicyPackageSchema);
  p.package_id = "quality.app.video";
  p.version = 3;
  p.status = "validated";
  p.gates = std::vector<VideoQualityPolicyGate>{{IdentityGate(), Pin()}};
  return *SealVideoQualityPolicyPackage(p);
}

// The slice is null and the pin list empty in these calls, so whatever binds must come from the
// package in the node's config.
TEST(VideoQualityExecutionBinding, BindsFromTheApplicationPolicy) {
  // The version is spliced in as raw JSON, which lets a case pass 3, 3.0 or the quoted "3". The
  // first two bind as version 3 and the text is refused. The hash is read from the package after
  // its mutation, so it follows a new seal. The leading blank in the package id is tolerated.
  auto config = [](const VideoQualityPolicyPackage& p, std::string version) {
    return R"({"quality_gate_required":true,"capability_ref":"video.quality.identity.compare",)"
           R"("quality_gate_codes":"identity","quality_policy_package":)" +
           *j::Encode(p) +
           R"(,"quality_policy_package_id":" quality.app.video","quality_policy_package_version":)" +
           version + R"(,"quality_policy_package_hash":")" + p.content_hash + R"("})";
  };
  struct Case {
    const char* name;
    std::function<void(VideoQualityPolicyPackage&)> mutate;
    std::string version, code;
  };
  // The stale case changes the status without sealing again and stops at the package hash. The
  // later cases seal again after their change, so that they get past that check to the one they
  // are about.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, "3", ""},
      {"version as a fraction", [](auto&) {}, "3.0", ""},
      {"version as text", [](auto&) {}, "\"3\"", "video_quality_execution_policy_pin_mismatch"},
      {"other version", [](auto&) {}, "4", "video_quality_execution_policy_pin_mismatch"},
      {"stale package", [](auto& p) { p.status = "draft"; }, "3",
       "video_quality_policy_package_hash_mismatch"},
      {"package without gates",
       [](auto& p) {
         p.gates->clear();
         // Sealing accepts an empty gate list; the refusal comes only when the package is bound.
         p = *SealVideoQualityPolicyPackage(p);
       },
       "3", "video_quality_policy_package_invalid"},
      {"pin for another profile",
       [](auto& p) {
         (*p.gates)[0].thresholds.profile_id = "threshold.other";
         p = *SealVideoQualityPolicyPackage(p);
       },
       "3", "video_quality_policy_threshold_binding_invalid:identity"},
      {"thresholds changed",
       [](auto& p) {
         (*p.gates)[0].thresholds.execution_thresholds["min_similarity"] = 0.5;
         // The new seal covers the package, but the pin keeps the execution hash made for 0.82, so
         // the inner check on the thresholds is the one that fails.
         p = *SealVideoQualityPolicyPackage(p);
       },
       "3", "video_quality_policy_threshold_hash_mismatch:identity"},
      {"other gate code",
       [](auto& p) {
         (*p.gates)[0].gate.gate_code = "identity.face";
         // The package itself is still sound. The node asks for "identity", the package now offers
         // only "identity.face", and the error names the code asked for.
         p = *SealVideoQualityPolicyPackage(p);
       },
       "3", "video_quality_policy_gate_unknown:identity"},
  };
  const j::Object input = Obj(R"({"video_artifact_ref":"art.video"})");
  for (const auto& c : cases) {
    VideoQualityPolicyPackage p = Package();
    c.mutate(p);
    auto bound = BindVideoQualityGateExecutionInput(input, GateNode(config(p, c.version)), nullptr, {});
    EXPECT_EQ(bound ? "" : bound.error().text(), c.code) << c.name;
  }
  // This config requires the gate but holds no package, and there is no slice either, so no
  // authority is left to bind from.
  auto none = BindVideoQualityGateExecutionInput(input, GateNode(kConfig), nullptr, {});
  EXPECT_EQ(none.error().text(), "video_quality_execution_authority_required");
}

}  // namespace
}  // namespace workflow
