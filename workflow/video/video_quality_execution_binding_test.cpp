/*
 * Exercises the quality gate binding and the threshold pin checks by starting from records that
 * agree with each other, breaking one thing per table row and comparing the error text with the
 * expected code, where an empty code means success. The gate, pin and node builders return fresh
 * values that share one profile id and one capability, and the policy package is sealed around the
 * same gate and pin. Two binding tests cover the two sources of a gate, the method slice and the
 * package in the node config. The remaining tests check pins without a node: as a set against its
 * hash, in their JSON form, and against the gates of a method. Because hashes are computed when a
 * record is built, a row that edits hashed data either recomputes the hash to reach a later rule
 * or leaves it stale to trigger the mismatch.
 */
#include "workflow/video/video_quality_execution_binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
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

// Its capability_code and threshold_profile_ref must equal the capability_code and profile_id of
// Pin(), or the valid rows stop binding. The two artifact refs in the parameters are the
// references expected in the bound output.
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

// A validated hard pin with the calibration and limitations that the binding demands of it. Rows
// then remove or alter one of these at a time.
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
  // Must come after the id and the thresholds are set, since both go into the hash. Status,
  // enforcement and calibration do not, so rows may change those without recomputing it.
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

// The padding and the repeated code are deliberate input: both codes trim to "identity" and
// collapse to one, and the capability is compared trimmed, so the valid row covers this clean-up
// too.
constexpr std::string_view kConfig =
    R"({"quality_gate_required":true,"capability_ref":" video.quality.identity.compare ",)"
    R"("quality_gate_codes":["identity"," identity"]})";

TEST(VideoQualityExecutionBinding, ExecutionConfigHashIsOverTheTextForm) {
  // The map sorts the metrics, so c given first still comes third. With 15 significant digits 30
  // stays "30", while 1e15 has exponent 15, which reaches the precision and switches to "1e+15".
  // The angle brackets of the id are hashed in their escaped form.
  EXPECT_EQ(*VideoQualityExecutionConfigHash("p<1>", {{"c", 30}, {"a", 0.1}, {"b", 1e-05}, {"d", 1e15}}),
            ContentHashOfBytes(R"({"profile_ref":"p\u003c1\u003e","thresholds":{"a":"0.1","b":"1e-05",)"
                               R"("c":"30","d":"1e+15"}})"));
  EXPECT_FALSE(VideoQualityExecutionConfigHash("p", {{"a", std::numeric_limits<double>::quiet_NaN()}}));
}

TEST(VideoQualityExecutionBinding, BindsFromTheMethodSlice) {
  // mutate edits the node, slice and pins by reference before the bind; code is the full expected
  // error text, including any gate code after the colon.
  struct Case {
    const char* name;
    std::function<void(Node&, VideoProductionMethodSlice&, std::vector<VideoQualityThresholdProfilePin>&)>
        mutate;
    std::string code;
  };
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
         // The fields specific to a deterministic gate are cleared along with the class, so the
         // expected error is the binding mismatch and not a gate validation code such as the one
         // in the row above.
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
         // Both fields have to change: experimental alone, with enforcement still hard, is the
         // refused row above. As evidence only, the pin binds even though the gate itself is hard.
         p[0].status = "experimental";
         p[0].enforcement = "evidence_only";
       },
       ""},
      {"retired evidence-only pin",
       [](auto&, auto&, auto& p) {
         // Retired follows the same rule as experimental: refused while hard, accepted as evidence
         // only.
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
  // Carries a threshold of 0.1, a reference and a question code of the caller's own, so that the
  // output check below can show that none of them survives.
  const j::Object input =
      Obj(R"({"video_artifact_ref":"art.video","threshold_profile":{"min_similarity":0.1},)"
          R"("reference_artifact_ref":"art.user","question_code":"mine"})");
  for (const auto& c : cases) {
    // Node, slice and pins are rebuilt for each row, so an edit such as a cleared pin list cannot
    // leak into the next one.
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
  // The expected text has its keys in sorted order. It writes the drift threshold as the JSON
  // number 0.00001, while the execution config hash was taken over the text "1e-05"; the two forms
  // are not interchangeable.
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
    // Only the boolean true switches binding on; the text "true" does not. These configs name no
    // capability or gate and the pin list is empty, so success also shows that none of these is
    // demanded here.
    auto same = BindVideoQualityGateExecutionInput(input, GateNode(config), &slice, {});
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(*j::Encode(*same), *j::Encode(input)) << config;
  }
}

// Returned sealed, so content_hash fits the content. A row that edits the package must seal it
// again to get past the package hash check.
VideoQualityPolicyPackage Package() {
  VideoQualityPolicyPackage p;
  p.schema = std::string(kVideoQualityPolicyPackageSchema);
  p.package_id = "quality.app.video";
  p.version = 3;
  p.status = "validated";
  p.gates = std::vector<VideoQualityPolicyGate>{{IdentityGate(), Pin()}};
  return *SealVideoQualityPolicyPackage(p);
}

TEST(VideoQualityExecutionBinding, BindsFromTheApplicationPolicy) {
  // version is spliced in as raw JSON, which lets a row pass 3, 3.0 or a quoted "3". The pinned
  // hash is read from the package after its edit, so it always equals the hash the package
  // carries; the padded package id shows that the id is trimmed.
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
  // The stale row skips the new seal: its status becomes "draft" while the hash still covers
  // "validated", so the hash mismatch is reported.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, "3", ""},
      {"version as a fraction", [](auto&) {}, "3.0", ""},
      {"version as text", [](auto&) {}, "\"3\"", "video_quality_execution_policy_pin_mismatch"},
      {"other version", [](auto&) {}, "4", "video_quality_execution_policy_pin_mismatch"},
      {"stale package", [](auto& p) { p.status = "draft"; }, "3",
       "video_quality_policy_package_hash_mismatch"},
      {"package without gates",
       [](auto& p) {
         // Sealing accepts an empty gate list; it is validation that refuses it.
         p.gates->clear();
         p = *SealVideoQualityPolicyPackage(p);
       },
       "3", "video_quality_policy_package_invalid"},
      {"pin for another profile",
       [](auto& p) {
         (*p.gates)[0].thresholds.profile_id = "threshold.other";
         // The new id also makes the pin's execution hash stale, yet the binding error is
         // expected, so the match between gate and pin is checked before that hash.
         p = *SealVideoQualityPolicyPackage(p);
       },
       "3", "video_quality_policy_threshold_binding_invalid:identity"},
      {"thresholds changed",
       [](auto& p) {
         (*p.gates)[0].thresholds.execution_thresholds["min_similarity"] = 0.5;
         // Sealing renews the package hash but not the pin's own execution hash, which still
         // covers 0.82 and so exposes the 0.5.
         p = *SealVideoQualityPolicyPackage(p);
       },
       "3", "video_quality_policy_threshold_hash_mismatch:identity"},
      {"other gate code",
       [](auto& p) {
         (*p.gates)[0].gate.gate_code = "identity.face";
         // The package stays valid under the new code; the error comes from looking up "identity",
         // which it no longer holds.
         p = *SealVideoQualityPolicyPackage(p);
       },
       "3", "video_quality_policy_gate_unknown:identity"},
  };
  const j::Object input = Obj(R"({"video_artifact_ref":"art.video"})");
  for (const auto& c : cases) {
    VideoQualityPolicyPackage p = Package();
    c.mutate(p);
    // With no method and an empty pin list, the thresholds can come only from the package in the
    // node config.
    auto bound = BindVideoQualityGateExecutionInput(input, GateNode(config(p, c.version)), nullptr, {});
    EXPECT_EQ(bound ? "" : bound.error().text(), c.code) << c.name;
  }
  // kConfig holds no policy package, so with a null method there is nothing to take the gate from.
  auto none = BindVideoQualityGateExecutionInput(input, GateNode(kConfig), nullptr, {});
  EXPECT_EQ(none.error().text(), "video_quality_execution_authority_required");
}

TEST(VideoQualityThresholdProfilePins, SetCheckFirstFailingRule) {
  using Pins = std::vector<VideoQualityThresholdProfilePin>;
  // An evidence-only pin, valid with neither calibration nor limitations. Its hash is recomputed
  // because the profile id is part of the hashed text.
  auto second = [] {
    VideoQualityThresholdProfilePin p = Pin();
    p.profile_id = "threshold.logo.v1";
    p.status = "experimental";
    p.enforcement = "evidence_only";
    p.calibration_ref.clear();
    p.known_limitations.clear();
    p.execution_config_hash = *VideoQualityExecutionConfigHash(p.profile_id, p.execution_thresholds);
    return p;
  };
  struct Case {
    const char* name;
    std::function<void(Pins&)> mutate;
    std::string code;
  };
  // For rows whose changed thresholds should fail on a rule other than the execution hash.
  auto rehash = [](VideoQualityThresholdProfilePin& p) {
    p.execution_config_hash = *VideoQualityExecutionConfigHash(p.profile_id, p.execution_thresholds);
  };
  // Padding is tolerated in the status of the evidence-only pin, but a hard pin needs exactly
  // "validated", so the same padded text fails there.
  const std::vector<Case> cases = {
      {"valid, no calibration or limitations needed", [](Pins&) {}, ""},
      {"bad id", [](Pins& p) { p[0].profile_id = "a b"; }, "video_quality_threshold_profile_pin_invalid"},
      {"padded status", [](Pins& p) { p[1].status = " validated "; }, ""},
      {"hard, status padded", [](Pins& p) { p[0].status = " validated "; },
       "video_quality_threshold_profile_pin_hard_not_validated"},
      {"hard experimental", [](Pins& p) { p[0].status = "experimental"; },
       "video_quality_threshold_profile_pin_hard_not_validated"},
      {"repeated id", [](Pins& p) { p.push_back(p[0]); }, "video_quality_threshold_profile_pin_invalid"},
      {"no thresholds",
       [&](Pins& p) {
         p[0].execution_thresholds.clear();
         // This hash was not computed from the empty map, yet the missing thresholds are reported,
         // so that rule comes before the hash comparison.
         p[0].execution_config_hash = Hash('c');
       },
       "video_quality_threshold_profile_pin_thresholds_required"},
      {"threshold code with a space",
       [&](Pins& p) {
         p[0].execution_thresholds = {{"min sim", 0.5}};
         rehash(p[0]);
       },
       "video_quality_threshold_profile_pin_threshold_invalid"},
      {"infinite threshold",
       [&](Pins& p) {
         p[0].execution_thresholds = {{"min", std::numeric_limits<double>::infinity()}};
         // rehash cannot be used here: hashing a threshold that is not finite fails, and rehash
         // dereferences the result unchecked.
         p[0].execution_config_hash = Hash('c');
       },
       "video_quality_threshold_profile_pin_threshold_invalid"},
      {"thresholds changed after hashing", [](Pins& p) { p[0].execution_thresholds["max_drift"] = 2; },
       "video_quality_threshold_profile_pin_execution_hash_mismatch"},
      {"another set", [](Pins& p) { p.pop_back(); }, "video_quality_threshold_profile_pin_set_hash_mismatch"},
  };
  const Pins given = {Pin(), second()};
  const std::string expected = *VideoQualityThresholdProfilePinSetHash(given);
  for (const Case& c : cases) {
    Pins pins = given;
    c.mutate(pins);
    // The set hash is recomputed for the edited list except where the set itself is the test.
    std::string want = expected;
    // The row is recognised by its name, so renaming it means changing this text too; otherwise
    // the wanted hash would follow the shortened list and no mismatch would appear. If the edited
    // list cannot be hashed, the original hash stays, and the row depends on its own rule being
    // reported first.
    if (std::string(c.name) != "another set")
      if (auto h = VideoQualityThresholdProfilePinSetHash(pins)) want = *h;
    EXPECT_EQ(CodeOf(ValidateVideoQualityThresholdProfilePins(pins, want)), c.code) << c.name;
  }
  // The list order does not matter; the hash is over the pins by profile id.
  EXPECT_TRUE(ValidateVideoQualityThresholdProfilePins({second(), Pin()}, expected));
  // A malformed expected hash is reported as missing pins, not as a set hash mismatch, even though
  // the pins themselves are valid.
  EXPECT_EQ(CodeOf(ValidateVideoQualityThresholdProfilePins(given, "sha256:x")),
            "video_quality_threshold_profile_pins_required");
  EXPECT_TRUE(ValidateVideoQualityThresholdProfilePins({}, ContentHashOfBytes("null")));
  EXPECT_EQ(CodeOf(ValidateVideoQualityThresholdProfilePins({}, ContentHashOfBytes("[]"))),
            "video_quality_threshold_profile_pin_set_hash_mismatch");
}

// A pin without thresholds is written with null thresholds, one with an empty map with {},
// and the set hash follows.
TEST(VideoQualityThresholdProfilePins, AbsentThresholdsAreNull) {
  VideoQualityThresholdProfilePin absent = Pin();
  // Empty braces leave the thresholds absent, whereas the explicitly typed empty map below counts
  // as present. The two encode and hash differently, so one must not be swapped for the other.
  absent.execution_thresholds = {};
  VideoQualityThresholdProfilePin empty = Pin();
  empty.execution_thresholds = std::map<std::string, double>{};
  EXPECT_NE(j::Encode(absent)->find(R"("execution_thresholds":null)"), std::string::npos);
  EXPECT_NE(j::Encode(empty)->find(R"("execution_thresholds":{})"), std::string::npos);
  const std::string text = *j::Encode(absent);
  const auto at = text.find(R"(,"execution_thresholds":null)");
  ASSERT_NE(at, std::string::npos);
  VideoQualityThresholdProfilePin read;
  // 28 is the length of the searched text from its comma to the end of null, so it must change if
  // the field is renamed. Cutting it leaves a record without the field, which must still decode
  // and then encode with null again.
  ASSERT_TRUE(DecodeStrictContractJSON(text.substr(0, at) + text.substr(at + 28), read));
  EXPECT_EQ(*j::Encode(read), text);
  EXPECT_EQ(*VideoQualityThresholdProfilePinSetHash({read}),
            *VideoQualityThresholdProfilePinSetHash({absent}));
  EXPECT_NE(*VideoQualityThresholdProfilePinSetHash({empty}),
            *VideoQualityThresholdProfilePinSetHash({absent}));
}

TEST(VideoQualityThresholdProfilePins, MethodCheck) {
  VideoProductionMethodSnapshot m;
  VideoReviewGateDefinition semantic = IdentityGate();
  semantic.gate_code = "story";
  semantic.executor_class = "semantic_harness";
  // No pin has this id, and the semantic gate comes first in the method, so the passing check
  // below shows that such gates are skipped and not matched to pins.
  semantic.threshold_profile_ref = "threshold.none";
  m.review_gates = {semantic, IdentityGate()};
  const VideoQualityThresholdProfilePin pin = Pin();
  VideoQualityThresholdProfilePin extra = Pin();
  extra.profile_id = "threshold.extra";
  EXPECT_TRUE(ValidateVideoMethodThresholdProfilePins({pin}, m));
  EXPECT_EQ(CodeOf(ValidateVideoMethodThresholdProfilePins({pin, pin}, m)),
            "video_quality_threshold_profile_pin_duplicate:threshold.identity.v1");
  EXPECT_EQ(CodeOf(ValidateVideoMethodThresholdProfilePins({}, m)),
            "video_quality_threshold_profile_pin_gate_mismatch:identity");
  // The profile id still matches; a differing capability alone gives the same error as having no
  // pin.
  VideoQualityThresholdProfilePin other = pin;
  other.capability_code = "video.quality.other";
  EXPECT_EQ(CodeOf(ValidateVideoMethodThresholdProfilePins({other}, m)),
            "video_quality_threshold_profile_pin_gate_mismatch:identity");
  // Status stays "validated", so enforcement alone causes the refusal. This check is stricter than
  // the dispatch binding, which accepts an evidence-only pin for a hard gate.
  VideoQualityThresholdProfilePin soft = pin;
  soft.enforcement = "evidence_only";
  EXPECT_EQ(CodeOf(ValidateVideoMethodThresholdProfilePins({soft}, m)),
            "video_quality_threshold_profile_pin_hard_gate_uncalibrated:identity");
  // Index 1 is the identity gate. The change stays in effect for the next two checks, so the last
  // of them also pairs a hard pin with a soft gate without complaint and reports only the extra
  // pin.
  m.review_gates[1].gate_level = "soft";
  EXPECT_TRUE(ValidateVideoMethodThresholdProfilePins({soft}, m));
  EXPECT_EQ(CodeOf(ValidateVideoMethodThresholdProfilePins({extra, pin}, m)),
            "video_quality_threshold_profile_pin_unused:threshold.extra");
  // A method without deterministic gates takes no pin.
  m.review_gates = {semantic};
  EXPECT_TRUE(ValidateVideoMethodThresholdProfilePins({}, m));
}

}  // namespace
}  // namespace workflow
