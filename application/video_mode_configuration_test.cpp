/*
 * Checks the rules on a request's "mode_configurations" list by editing one fixture request and
 * decoding the whole request, which also shows that a failure of the list leaves the request
 * decoder under its own code. One table holds edits that must fail, each with the code expected,
 * and a second holds edits that must pass. Both go through Decode, where an empty string stands
 * for success, and each edit starts from a newly loaded fixture, so the order of the rows doesn't
 * matter. The last test gives raw text to the list's own reader, with no request around it.
 */
#include "application/video_mode_configuration.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/test_util.h"
#include "application/video_creation_request.h"

namespace application {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using testing::Erase;
using testing::Now;
using testing::Set;

// Folds the outcome into one string, "" for a decoded request and the error's text otherwise, so
// that passing and failing rows are compared alike.
std::string Decode(const Value& v) {
  auto r = DecodeVideoCreationRequest(testing::Text(v), Now());
  return r ? "" : r.error().text();
}

// A complete entry with its decision and its binding on the same code, so a list built from these
// fails only on what the case changes.
Value Config(std::string mode) {
  return Object{{"mode_code", std::move(mode)},
                {"decisions", Array{Object{{"code", "tone"}, {"state", "specified"}, {"value", "warm"}}}},
                {"resources",
                 Array{Object{{"decision_code", "tone"}, {"artifact_refs", Array{"artifact://cloud/a1"}}}}}};
}

struct Case {
  const char* name;
  // Changes the fixture in place, before it is decoded.
  std::function<void(Value&)> edit;
  const char* code;
};

TEST(VideoModeConfigurations, EachRuleIsTheFirstToFail) {
  // Dotted paths in which a number indexes an array. The lambdas copy the pointer, and the literal
  // it points to outlives them.
  const char* d0 = "mode_configurations.0.decisions.0";
  const char* b0 = "mode_configurations.0.resources.0";
  const std::vector<Case> cases = {
      // Reading.
      {"null list", [](Value& v) { Set(v, "mode_configurations", nullptr); },
       "video_mode_configurations_invalid"},
      {"an object", [](Value& v) { Set(v, "mode_configurations", Object{}); },
       "video_mode_configurations_invalid"},
      {"unknown entry member", [](Value& v) { Set(v, "mode_configurations.0.extra", 1); },
       "video_mode_configurations_invalid"},
      {"unknown decision member", [d0](Value& v) { Set(v, std::string(d0) + ".note", "x"); },
       "video_mode_configurations_invalid"},
      {"numeric value", [d0](Value& v) { Set(v, std::string(d0) + ".value", 5); },
       "video_mode_configurations_invalid"},
      {"thirteen entries",
       [](Value& v) {
         // One more than the twelve entries accepted in WhatPasses. The codes m0 to m12 all
         // differ, so only the count is wrong.
         Array a;
         for (int i = 0; i < 13; ++i) a.push_back(Config("m" + std::to_string(i)));
         Set(v, "mode_configurations", a);
       },
       "video_mode_configurations_invalid"},
      {"mode code missing", [](Value& v) { Erase(v, "mode_configurations.0.mode_code"); },
       "video_mode_configuration_fields_required"},
      {"decisions null", [](Value& v) { Set(v, "mode_configurations.0.decisions", nullptr); },
       "video_mode_configuration_fields_required"},
      {"decision without value", [d0](Value& v) { Erase(v, std::string(d0) + ".value"); },
       "video_mode_configuration_fields_required"},
      {"decision state null", [d0](Value& v) { Set(v, std::string(d0) + ".state", nullptr); },
       "video_mode_configuration_fields_required"},
      {"binding refs missing", [b0](Value& v) { Erase(v, std::string(b0) + ".artifact_refs"); },
       "video_mode_configuration_fields_required"},
      // Validation.
      {"two configurations with a mode selected",
       [](Value& v) {
         // Leaves the request's creation_mode_code alone: more than one entry next to a selected
         // mode is the conflict.
         Set(v, "mode_configurations", Array{Config("story"), Config("other")});
       },
       "video_mode_configuration_selection_conflict"},
      {"mode code not an identifier",
       [](Value& v) {
         // Takes the selection out of play, so the form of the code, with its leading underscore,
         // is what gets judged.
         Erase(v, "creation_mode_code");
         Set(v, "mode_configurations.0.mode_code", "_story");
       },
       "video_mode_configurations_invalid"},
      {"same mode twice without a selection",
       [](Value& v) {
         // With a selection still there, two entries would give the conflict code of the earlier
         // row and never reach the duplicate rule.
         Erase(v, "creation_mode_code");
         Set(v, "mode_configurations", Array{Config("story"), Config("story")});
       },
       "video_mode_configuration_duplicate"},
      {"33 decisions",
       [](Value& v) {
         Array a;
         // The codes q0 to q32 are distinct, so no question is answered twice and the count of 33
         // is what fails.
         for (int i = 0; i < 33; ++i)
           a.push_back(Object{{"code", "q" + std::to_string(i)}, {"state", "delegate"}, {"value", ""}});
         Set(v, "mode_configurations.0.decisions", a);
       },
       "video_mode_configurations_invalid"},
      {"decision code with a space", [d0](Value& v) { Set(v, std::string(d0) + ".code", "to ne"); },
       "video_preparation_answer_invalid"},
      {"question answered twice",
       [d0](Value& v) { Set(v, "mode_configurations.0.decisions.1.code", "tone"); },
       "video_mode_decision_duplicate"},
      {"answer of 2001 characters",
       [d0](Value& v) { Set(v, std::string(d0) + ".value", std::string(2001, 'v')); },
       "video_mode_configuration_value_too_long"},
      {"specified but empty", [d0](Value& v) { Set(v, std::string(d0) + ".value", ""); },
       "video_preparation_answer_invalid"},
      {"delegate with a space", [](Value& v) { Set(v, "mode_configurations.0.decisions.1.value", " "); },
       "video_preparation_answer_invalid"},
      {"unknown state", [d0](Value& v) { Set(v, std::string(d0) + ".state", "maybe"); },
       "video_preparation_answer_invalid"},
      {"binding code repeated",
       [b0](Value& v) {
         // The array holds copies made before Set replaces the list, so the pointers from At
         // aren't used afterwards.
         Set(v, "mode_configurations.0.resources", Array{*testing::At(v, b0), *testing::At(v, b0)});
       },
       "video_mode_resource_binding_invalid"},
      {"binding without refs", [b0](Value& v) { Set(v, std::string(b0) + ".artifact_refs", Array{}); },
       "video_mode_resource_binding_invalid"},
      {"binding with 65 refs",
       [b0](Value& v) { Set(v, std::string(b0) + ".artifact_refs", Array(65, "artifact://cloud/a1")); },
       "video_mode_resource_binding_invalid"},
      {"source referenced twice",
       [b0](Value& v) {
         // Two equal refs give the reference code, while 65 equal refs in the row above give the
         // binding code: the count is judged before repetition.
         Set(v, std::string(b0) + ".artifact_refs", Array{"artifact://cloud/a1", "artifact://cloud/a1"});
       },
       "video_mode_resource_reference_invalid"},
      {"not a source",
       [b0](Value& v) { Set(v, std::string(b0) + ".artifact_refs", Array{"artifact://cloud/zz"}); },
       "video_mode_resource_reference_invalid"},
      {"ref of 513 characters",
       [b0](Value& v) { Set(v, std::string(b0) + ".artifact_refs", Array{std::string(513, 'r')}); },
       "video_mode_resource_reference_invalid"},
  };
  for (const auto& c : cases) {
    Value v = testing::FixtureValue("request.json");
    c.edit(v);
    EXPECT_EQ(Decode(v), c.code) << c.name;
  }
}

// Edges that must stay accepted: an empty list, an answer with spaces around it, a binding whose
// code answers no question, an empty decision list, and the full twelve entries.
TEST(VideoModeConfigurations, WhatPasses) {
  const std::vector<std::function<void(Value&)>> edits = {
      [](Value& v) { Set(v, "mode_configurations", Array{}); },
      [](Value& v) { Set(v, "mode_configurations.0.decisions.0.value", "  warm  "); },
      [](Value& v) { Set(v, "mode_configurations.0.resources.0.decision_code", "not_a_question"); },
      [](Value& v) { Set(v, "mode_configurations.0.decisions", Array{}); },
      [](Value& v) {
        // Needed because several entries are accepted only when no mode is selected.
        Erase(v, "creation_mode_code");
        Array a;
        for (int i = 0; i < 12; ++i) a.push_back(Config("m" + std::to_string(i)));
        Set(v, "mode_configurations", a);
      },
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    Value v = testing::FixtureValue("request.json");
    edits[i](v);
    EXPECT_EQ(Decode(v), "") << i;
  }
}

TEST(VideoModeConfigurations, OwnReader) {
  auto empty = ReadVideoCreationModeConfigurations("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Two of these are well-formed JSON of the wrong kind, one has text after a complete value and
  // one breaks off early; all give the same code.
  for (const char* bad : {"null", "[] []", "[", "{}"}) {
    auto r = ReadVideoCreationModeConfigurations(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), kVideoModeConfigurationsInvalid) << bad;
    EXPECT_TRUE(IsVideoModeConfigurationError(r.error()));
  }
  // The empty "decisions" counts as present, so the binding's missing "artifact_refs" is what
  // gives the code.
  auto r = ReadVideoCreationModeConfigurations(
      R"([{"mode_code":"a","decisions":[],"resources":[{"decision_code":"q"}]}])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kVideoModeConfigurationFieldsRequired);
  // A code from outside the list isn't claimed, which lets a caller tell the two kinds of failure
  // apart.
  EXPECT_FALSE(IsVideoModeConfigurationError(base::Error("video_creation_request_invalid")));
}

}  // namespace
}  // namespace application
