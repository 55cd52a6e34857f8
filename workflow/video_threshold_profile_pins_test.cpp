/*
 * Tests the two pin checks by their exact error codes: the check of a pin list on its own against
 * a set hash, and the check of the pins against the review gates of a method. Each test starts
 * from the two pins of Valid(), which pass both checks, and the table cases apply one edit to a
 * fresh copy, so a reported code belongs to that edit. Errors are compared as text, with the empty
 * string for success. The set hash is also compared with a hash built here by hand, which fixes
 * the exact bytes it covers.
 */
#include "workflow/video_threshold_profile_pins.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace workflow {
namespace {

using Pin = VideoQualityThresholdProfilePin;
using Pins = std::vector<Pin>;

// Repeats one character 64 times after the prefix, which gives the 71 characters of a SHA-256
// reference in hex; the digest belongs to no real content.
std::string Hash(char c) { return "sha256:" + std::string(64, c); }
// Success becomes the empty string, so one string comparison covers both passing and failing
// cases.
std::string CodeOf(const base::Status& st) { return st ? "" : st.error().text(); }

// Builds a pin that is consistent in itself. The defaults give a calibrated, hard pin; an
// evidence-only one has to pass both status and enforcement.
Pin MakePin(std::string id, std::string capability, std::string status = "validated",
            std::string enforcement = "hard") {
  Pin p;
  p.profile_id = std::move(id);
  p.version = 2;
  p.content_hash = Hash('a');
  p.capability_code = std::move(capability);
  p.analyzer_version = "analyzer-1";
  p.status = std::move(status);
  p.enforcement = std::move(enforcement);
  p.execution_thresholds = {{"min_score", 0.8}, {"max_drift", 1.0 / 3}};
  // Computed last, from the id and the thresholds already set. Changing either one afterwards
  // leaves this hash stale until it is computed again.
  p.execution_config_hash = *VideoQualityExecutionConfigHash(p.profile_id, p.execution_thresholds);
  return p;
}

// The edits below rely on the positions: index 0 is the hard, validated sharpness pin, index 1 the
// experimental, evidence-only color pin. By profile id color comes before sharpness, so this list
// is not in hashing order.
Pins Valid() {
  return {MakePin("threshold.sharpness", "video.quality.sharpness"),
          MakePin("threshold.color", "video.quality.color", "experimental", "evidence_only")};
}

// Takes the expected hash from the same list it checks, so a set hash mismatch cannot hide the
// result of the other rules.
std::string CheckSet(const Pins& pins) {
  return CodeOf(ValidateVideoQualityThresholdProfilePins(pins, *VideoQualityThresholdProfileSetHash(pins)));
}

TEST(VideoThresholdProfilePins, SetHashIsOrderFree) {
  Pins pins = Valid();
  const std::string hash = *VideoQualityThresholdProfileSetHash(pins);
  std::ranges::reverse(pins);
  EXPECT_EQ(*VideoQualityThresholdProfileSetHash(pins), hash);
  EXPECT_EQ(CodeOf(ValidateVideoQualityThresholdProfilePins(pins, hash)), "");
  // The bytes hashed: the pins by profile id, as one array.
  Pins sorted = {pins[1], pins[0]};
  // After the reversal pins[0] is threshold.color, which sorts before threshold.sharpness, so this
  // branch is taken and the hand-made order is color, sharpness.
  if (pins[0].profile_id < pins[1].profile_id) sorted = pins;
  EXPECT_EQ(hash, ContentHashOfBytes(*base::json::Encode(sorted)));
  // No pins: the hash of the text null.
  EXPECT_EQ(*VideoQualityThresholdProfileSetHash({}), ContentHashOfBytes("null"));
  EXPECT_EQ(CodeOf(ValidateVideoQualityThresholdProfilePins({}, ContentHashOfBytes("null"))), "");
  // An empty list hashes as null and not as an empty array, so a caller that encodes no pins as []
  // gets a mismatch.
  EXPECT_EQ(CodeOf(ValidateVideoQualityThresholdProfilePins({}, ContentHashOfBytes("[]"))),
            "video_quality_threshold_profile_pin_set_hash_mismatch");
}

TEST(VideoThresholdProfilePins, SetFirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(Pins&)> edit;
    const char* code;
  };
  // Brings the execution hash back in line after an edit of the thresholds, so the case fails on
  // the edited entry and not on a stale hash.
  auto rehash = [](Pin& p) {
    p.execution_config_hash = *VideoQualityExecutionConfigHash(p.profile_id, p.execution_thresholds);
  };
  const std::vector<Case> cases = {
      {"repeated profile", [](Pins& p) { p.push_back(p[0]); }, "video_quality_threshold_profile_pin_invalid"},
      {"version", [](Pins& p) { p[0].version = 0; }, "video_quality_threshold_profile_pin_invalid"},
      {"capability", [](Pins& p) { p[0].capability_code = " "; },
       "video_quality_threshold_profile_pin_invalid"},
      {"enforcement", [](Pins& p) { p[0].enforcement = "soft"; },
       "video_quality_threshold_profile_pin_invalid"},
      {"hard on experimental", [](Pins& p) { p[0].status = "experimental"; },
       "video_quality_threshold_profile_pin_hard_not_validated"},
      {"hard on padded validated", [](Pins& p) { p[0].status = " validated "; },
       "video_quality_threshold_profile_pin_hard_not_validated"},
      {"no calibration, no limitations",
       [](Pins& p) { p[0].calibration_ref.clear(), p[0].known_limitations.clear(); }, ""},
      {"no thresholds", [&](Pins& p) { p[0].execution_thresholds.clear(); },
       "video_quality_threshold_profile_pin_thresholds_required"},
      {"NaN",
       [&](Pins& p) { p[0].execution_thresholds["min_score"] = std::numeric_limits<double>::quiet_NaN(); },
       "video_quality_threshold_profile_pin_threshold_invalid"},
      {"infinity",
       [&](Pins& p) { p[0].execution_thresholds["min_score"] = std::numeric_limits<double>::infinity(); },
       "video_quality_threshold_profile_pin_threshold_invalid"},
      {"code with a space",
       [&](Pins& p) {
         // Adds a third threshold whose code holds a space; its value 1 is a plain finite number,
         // so the code alone is at fault.
         p[0].execution_thresholds["min score"] = 1;
         rehash(p[0]);
       },
       "video_quality_threshold_profile_pin_threshold_invalid"},
      {"stale execution hash", [&](Pins& p) { p[0].execution_thresholds["min_score"] = 0.9; },
       "video_quality_threshold_profile_pin_execution_hash_mismatch"},
  };
  for (const Case& c : cases) {
    Pins pins = Valid();
    c.edit(pins);
    // The expected set hash is the valid list's, so only the rule under test can fail first.
    const std::string expected = *VideoQualityThresholdProfileSetHash(Valid());
    // A case that should pass is checked with the hash of the edited list. The failing cases keep
    // the hash of the valid list, which their edited pins no longer match, so getting the expected
    // code also shows that the pin rules run before the set hash is compared.
    const std::string got = std::string(c.code).empty()
                                ? CheckSet(pins)
                                : CodeOf(ValidateVideoQualityThresholdProfilePins(pins, expected));
    EXPECT_EQ(got, c.code) << c.name;
  }
  // An expected hash that is not a well-formed reference is reported as pins required, even though
  // the list has two good pins.
  EXPECT_EQ(CodeOf(ValidateVideoQualityThresholdProfilePins(Valid(), "sha256:x")),
            "video_quality_threshold_profile_pins_required");
  // The analyzer version is no input of the execution config hash, so each pin still passes its
  // own rules and the set hash is what catches the change.
  Pins changed = Valid();
  changed[0].analyzer_version = "analyzer-2";
  EXPECT_EQ(CodeOf(ValidateVideoQualityThresholdProfilePins(changed,
                                                            *VideoQualityThresholdProfileSetHash(Valid()))),
            "video_quality_threshold_profile_pin_set_hash_mismatch");
}

VideoReviewGateDefinition Gate(std::string code, std::string level, std::string executor,
                               std::string capability, std::string profile) {
  VideoReviewGateDefinition g;
  g.gate_code = std::move(code);
  g.gate_level = std::move(level);
  g.executor_class = std::move(executor);
  g.capability_code = std::move(capability);
  g.threshold_profile_ref = std::move(profile);
  return g;
}

TEST(VideoThresholdProfilePins, AgainstTheMethodsGates) {
  VideoProductionMethodSnapshot method;
  // Two gates have a deterministic executor and name a profile. The third is semantic with an
  // empty profile, and the valid case passes without a pin for it, although it is a hard gate.
  method.review_gates = {
      Gate("gate.sharpness", "hard", "deterministic_cv", "video.quality.sharpness", "threshold.sharpness"),
      Gate("gate.color", "soft", "deterministic_media", "video.quality.color", "threshold.color"),
      Gate("gate.story", "hard", "semantic_harness", "video.review.story", "")};
  struct Case {
    const char* name;
    std::function<void(VideoProductionMethodSnapshot&, Pins&)> edit;
    const char* code;
  };
  // The text after the colon names the gate for mismatch and uncalibrated errors, and the profile
  // for duplicate and unused ones.
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&) {}, ""},
      {"duplicate", [](auto&, Pins& p) { p.push_back(p[1]); },
       "video_quality_threshold_profile_pin_duplicate:threshold.color"},
      {"gate without pin", [](auto&, Pins& p) { p.pop_back(); },
       "video_quality_threshold_profile_pin_gate_mismatch:gate.color"},
      {"pin of another capability", [](auto&, Pins& p) { p[1].capability_code = "video.quality.other"; },
       "video_quality_threshold_profile_pin_gate_mismatch:gate.color"},
      {"hard gate on evidence-only pin", [](auto&, Pins& p) { p[0].enforcement = "evidence_only"; },
       "video_quality_threshold_profile_pin_hard_gate_uncalibrated:gate.sharpness"},
      {"unused pin", [](auto&, Pins& p) { p.push_back(MakePin("threshold.extra", "video.quality.extra")); },
       "video_quality_threshold_profile_pin_unused:threshold.extra"},
      {"no deterministic gate, no pins",
       [](VideoProductionMethodSnapshot& m, Pins& p) {
         // Gates and pins are emptied together; a pin left without a gate would be reported as
         // unused.
         m.review_gates.resize(0);
         p.clear();
       },
       ""},
  };
  for (const Case& c : cases) {
    // Gates and pins are copied for each case, so an edit does not carry over into the next one.
    VideoProductionMethodSnapshot m = method;
    Pins pins = Valid();
    c.edit(m, pins);
    EXPECT_EQ(CodeOf(ValidateVideoMethodThresholdProfilePins(m, pins)), c.code) << c.name;
  }
}

}  // namespace
}  // namespace workflow
