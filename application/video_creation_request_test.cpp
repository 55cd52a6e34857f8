/*
 * Checks which requests the video creation decoder and validator accept, and which error code a
 * refused one gets first. The two large tests start from the same valid JSON fixture: a lambda
 * edits a parsed copy, Decode turns it back into text and runs the real decoder, and the resulting
 * error text is compared, with an empty string standing for success. Because one fixture feeds
 * both, a change to it can shift many expectations, since edits address members by path and array
 * index. Smaller tests cover text after the JSON value, records changed in memory, and the helper
 * predicates for identifiers, codes, references and language tags.
 */
#include "application/video_creation_request.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/test_util.h"

namespace application {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using testing::CodeOf;
using testing::Erase;
using testing::Now;
using testing::Set;

struct Case {
  const char* name;
  // Changes the parsed fixture in place. It receives the root by reference, so it can also replace
  // the whole document, as the "array" case does by wrapping it in an array.
  std::function<void(Value&)> edit;
  // The full error text expected, including a suffix after a colon where there is one, as in
  // "video_creation_request_field_required:locale".
  std::string code;
};

// Serializes the edited value before decoding, so every case passes through the JSON reader as a
// real request would. Success returns an empty string, which lets one EXPECT_EQ cover both passing
// and failing inputs and print the unexpected code when a case breaks.
std::string Decode(const Value& v) {
  auto r = DecodeVideoCreationRequest(testing::Text(v), Now());
  return r ? "" : r.error().text();
}

// The parentheses ask for n copies of v. Braces would list elements instead, as in Array{"a", "a"}
// below.
Array Repeat(Value v, size_t n) { return Array(n, v); }

// Builds n sources with distinct refs, s0 up to s(n-1), each with one role code and one use code.
// That keeps the rules on repeated refs and empty code lists out of play, so Sources(65) fails on
// its count alone while Sources(64) passes.
Array Sources(size_t n) {
  Array a;
  for (size_t i = 0; i < n; ++i) {
    // The index goes into the ref because a repeated artifact_ref is refused with the same code as
    // too many sources, which would hide what is being tested.
    a.push_back(Object{{"artifact_ref", "artifact://cloud/s" + std::to_string(i)},
                       {"role_codes", Array{"subject"}},
                       {"authorized_use_codes", Array{"edit"}}});
  }
  return a;
}

// The baseline for the tests below: if the untouched fixture stops decoding, their results say
// little about the rule each one names.
TEST(VideoCreationRequest, FixtureDecodes) {
  auto r = DecodeVideoCreationRequest(testing::Fixture("request.json"), Now());
  // ASSERT rather than EXPECT, because the lines after it read through r, which holds no request
  // when decoding fails.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->locale, "zh-CN");
  EXPECT_EQ(r->mode_configurations.size(), 1u);
  EXPECT_EQ(r->requested_delivery.frame_rate->timescale, 1001);
  EXPECT_TRUE(r->execution_preference.technical_plan_inspection);
  // A decoded request must also pass the validator when it is called directly with the same clock
  // value.
  EXPECT_TRUE(ValidateVideoCreationRequest(*r, Now()));
}

// Each edit breaks one rule of the valid fixture; that rule must be the first to fail.
TEST(VideoCreationRequest, EachRuleIsTheFirstToFail) {
  // Rows follow the order in which checks are expected to fire: wire checks, then strict decoding,
  // then validation. Some rows break two rules on purpose, and the expected code shows which is
  // reported. When adding a rule, place its row accordingly and make sure the edit does not trip
  // an earlier check.
  const std::vector<Case> cases = {
      // Wire checks.
      {"array", [](Value& v) { v = Array{v}; }, "video_creation_request_invalid"},
      {"null", [](Value& v) { v = nullptr; }, "video_creation_request_invalid"},
      {"source text refs null", [](Value& v) { Set(v, "source_text_refs", nullptr); },
       "video_creation_source_text_reference_invalid"},
      {"source text ref not an object", [](Value& v) { Set(v, "source_text_refs.0", "x"); },
       "video_creation_source_text_reference_invalid"},
      {"source text revision empty", [](Value& v) { Set(v, "source_text_refs.1.revision", ""); },
       "video_creation_source_text_reference_invalid"},
      {"rewrite with null language",
       [](Value& v) {
         Set(v, "source_text_refs.1.text_treatment", "rewrite");
         // The member is present but null here, while the next case removes it altogether. Both
         // are expected to give the source text code.
         Set(v, "source_text_refs.1.target_language", nullptr);
       },
       "video_creation_source_text_reference_invalid"},
      {"translate without language", [](Value& v) { Erase(v, "source_text_refs.0.target_language"); },
       "video_creation_source_text_reference_invalid"},
      {"inspection as a string, locale missing",
       [](Value& v) {
         // A string holding "true" is not accepted as a boolean. The locale is removed as well, so
         // the expected code shows that the inspection check is reported ahead of the missing
         // field.
         Set(v, "execution_preference.technical_plan_inspection", "true");
         Erase(v, "locale");
       },
       "video_creation_technical_plan_inspection_invalid"},
      {"inspection null", [](Value& v) { Set(v, "execution_preference.technical_plan_inspection", nullptr); },
       "video_creation_technical_plan_inspection_invalid"},
      {"locale missing", [](Value& v) { Erase(v, "locale"); },
       "video_creation_request_field_required:locale"},
      {"locale null", [](Value& v) { Set(v, "locale", nullptr); },
       "video_creation_request_field_required:locale"},
      {"schema missing before locale",
       [](Value& v) {
         // The locale is erased first, yet schema is the field reported, so the order comes from
         // the decoder and not from the edits.
         Erase(v, "locale");
         Erase(v, "schema");
       },
       "video_creation_request_field_required:schema"},
      {"sources an object", [](Value& v) { Set(v, "sources", Object{}); },
       "video_creation_request_field_required:sources"},
      {"must_not_create a string", [](Value& v) { Set(v, "must_not_create", "x"); },
       "video_creation_request_field_required:must_not_create"},
      // Strict decoding.
      {"unknown top-level member", [](Value& v) { Set(v, "extra", 1); }, "video_creation_request_invalid"},
      {"unknown member two levels down",
       [](Value& v) { Set(v, "creation_experience_projection_ref.experience_ref.extra", "x"); },
       "video_creation_request_invalid"},
      {"fraction in an integer", [](Value& v) { Set(v, "execution_preference.candidate_count", 1.5); },
       "video_creation_request_invalid"},
      {"bad expiry time",
       [](Value& v) { Set(v, "creation_experience_projection_ref.expires_at", "tomorrow"); },
       "video_creation_request_invalid"},
      {"mode configurations null", [](Value& v) { Set(v, "mode_configurations", nullptr); },
       "video_mode_configurations_invalid"},
      {"decision without value", [](Value& v) { Erase(v, "mode_configurations.0.decisions.0.value"); },
       "video_mode_configuration_fields_required"},
      {"thirteen configurations, locale unknown-ish",
       [](Value& v) {
         // Thirteen is one over the limit of 12 that the configuration reader applies. The copies
         // also share one mode code, but duplicates are looked for only in validation, so the
         // count is what gets reported.
         Set(v, "mode_configurations", Repeat(*testing::At(v, "mode_configurations.0"), 13));
         Set(v, "request_id", "_bad");  // a validation rule; reading fails first
       },
       "video_mode_configurations_invalid"},
      // Validation rules, in order.
      {"schema", [](Value& v) { Set(v, "schema", "tessiva.video_creation_request.v1"); },
       "video_creation_request_identity_invalid"},
      {"request id with a space", [](Value& v) { Set(v, "request_id", "req 1"); },
       "video_creation_request_identity_invalid"},
      {"submission id with leading underscore", [](Value& v) { Set(v, "submission_id", "_s"); },
       "video_creation_request_identity_invalid"},
      {"projection ref expired",
       [](Value& v) { Set(v, "creation_experience_projection_ref.expires_at", "2026-12-15T00:00:00Z"); },
       "shell_creation_experience_projection_expired"},
      {"projection of another application",
       [](Value& v) {
         // Both application ids change together, so the projection ref still agrees with the
         // experience ref nested in it. What remains is a disagreement with the request itself.
         Set(v, "creation_experience_projection_ref.application_id", "app.other");
         Set(v, "creation_experience_projection_ref.experience_ref.application_id", "app.other");
       },
       "video_creation_request_application_mismatch"},
      {"no intent, broken brief",
       [](Value& v) {
         // An instruction made only of whitespace counts as no instruction.
         Set(v, "user_instruction", " \n");
         // The mode has to go too, because a creation mode is enough to carry the intent, as the
         // last edit in BoundariesThatPass shows.
         Erase(v, "creation_mode_code");
         Erase(v, "mode_configurations");
         // A second fault, in the brief. Getting the intent code back proves that the intent rule
         // runs before the brief is checked.
         Set(v, "creation_brief.schema", "x");
       },
       "video_creation_request_intent_required"},
      {"brief specified but empty", [](Value& v) { Set(v, "creation_brief.key_events.state", "specified"); },
       "video_creation_brief_invalid"},
      {"brief value padded", [](Value& v) { Set(v, "creation_brief.expression_goal.value", "joy "); },
       "video_creation_brief_invalid"},
      {"brief unknown state", [](Value& v) { Set(v, "creation_brief.camera_style.state", "maybe"); },
       "video_creation_brief_invalid"},
      {"instruction of 20001 characters",
       [](Value& v) { Set(v, "user_instruction", std::string(20001, 'a')); },
       "video_creation_request_field_invalid"},
      {"locale of 64 characters", [](Value& v) { Set(v, "locale", std::string(64, 'a')); },
       "video_creation_request_field_invalid"},
      {"locale with a space", [](Value& v) { Set(v, "locale", "zh CN"); },
       "video_creation_request_field_invalid"},
      {"experience mode not an identifier", [](Value& v) { Set(v, "experience_mode", "-guided"); },
       "video_creation_request_preference_invalid"},
      {"sixty-five sources", [](Value& v) { Set(v, "sources", Sources(65)); },
       "video_creation_sources_invalid"},
      {"source ref of 513 characters",
       [](Value& v) { Set(v, "sources.1.artifact_ref", std::string(513, 'r')); },
       "video_creation_sources_invalid"},
      {"source ref repeated", [](Value& v) { Set(v, "sources.1.artifact_ref", "artifact://cloud/a1"); },
       "video_creation_sources_invalid"},
      {"no role codes", [](Value& v) { Set(v, "sources.0.role_codes", Array{}); },
       "video_creation_source_roles_invalid"},
      {"role code repeated",
       [](Value& v) {
         Set(v, "sources.0.role_codes", Array{"a", "a"});
       },
       "video_creation_source_roles_invalid"},
      {"no authorized use", [](Value& v) { Set(v, "sources.1.authorized_use_codes", Array{}); },
       "video_creation_source_authorization_invalid"},
      {"text of an unknown source",
       [](Value& v) { Set(v, "source_text_refs.1.source_artifact_ref", "artifact://x"); },
       "video_creation_source_text_reference_invalid"},
      {"text pair repeated",
       [](Value& v) { Set(v, "source_text_refs.1", *testing::At(v, "source_text_refs.0")); },
       "video_creation_source_text_reference_invalid"},
      {"unknown treatment", [](Value& v) { Set(v, "source_text_refs.1.text_treatment", "paraphrase"); },
       "video_creation_source_text_reference_invalid"},
      {"translate to und", [](Value& v) { Set(v, "source_text_refs.0.target_language", "und"); },
       "video_creation_source_text_reference_invalid"},
      {"translate to an unknown language",
       [](Value& v) { Set(v, "source_text_refs.0.target_language", "qqq"); },
       "video_creation_source_text_reference_invalid"},
      {"translate to a malformed tag",
       [](Value& v) { Set(v, "source_text_refs.0.target_language", "en--US"); },
       "video_creation_source_text_reference_invalid"},
      {"translate to 64 bytes",
       [](Value& v) { Set(v, "source_text_refs.0.target_language", "en-" + std::string(61, 'a')); },
       "video_creation_source_text_reference_invalid"},
      {"selection conflict", [](Value& v) { Set(v, "mode_configurations.0.mode_code", "other"); },
       "video_mode_configuration_selection_conflict"},
      {"no outputs", [](Value& v) { Set(v, "requested_outputs", Array{}); },
       "video_creation_requested_outputs_invalid"},
      {"thirty-three outputs",
       [](Value& v) {
         Array a;
         // The names differ, out0 to out32, so the list has 33 entries and no repeats, leaving its
         // length as the fault.
         for (int i = 0; i < 33; ++i) a.push_back("out" + std::to_string(i));
         Set(v, "requested_outputs", a);
       },
       "video_creation_requested_outputs_invalid"},
      {"preauthorization repeated",
       [](Value& v) {
         Set(v, "preauthorized_confirmation_codes", Array{"a", "a"});
       },
       "video_creation_preauthorization_invalid"},
      {"blank thing to preserve", [](Value& v) { Set(v, "must_preserve", Array{" "}); },
       "video_creation_must_preserve_invalid"},
      {"129 things not to create", [](Value& v) { Set(v, "must_not_create", Repeat("x", 129)); },
       "video_creation_must_not_create_invalid"},
      {"zero duration", [](Value& v) { Set(v, "requested_delivery.target_duration.ticks", 0); },
       "video_creation_target_duration_invalid"},
      {"negative frame rate", [](Value& v) { Set(v, "requested_delivery.frame_rate.timescale", -1); },
       "video_creation_frame_rate_invalid"},
      {"aspect ratio with a space", [](Value& v) { Set(v, "requested_delivery.aspect_ratio_code", "16 9"); },
       "video_creation_delivery_invalid"},
      {"unknown track state", [](Value& v) { Set(v, "audio_intent.dialogue.state", "loud"); },
       "video_creation_audio_intent_invalid"},
      {"padded instruction", [](Value& v) { Set(v, "audio_intent.narration.instruction", " calm"); },
       "video_creation_audio_intent_invalid"},
      {"track source repeated",
       [](Value& v) {
         Set(v, "audio_intent.narration.source_artifact_refs", Array{"a", "a"});
       },
       "video_creation_audio_source_invalid"},
      {"track use code invalid",
       [](Value& v) { Set(v, "audio_intent.narration.authorized_use_codes", Array{"_v"}); },
       "video_creation_audio_authorization_invalid"},
      {"forbidden with sources and no codes",
       [](Value& v) {
         // Sources without use codes give an authorization error on the dialogue track in the next
         // case. Here the conflict code is expected instead, so the rule for a forbidden track
         // comes before the one about missing codes.
         Set(v, "audio_intent.background_music.source_artifact_refs", Array{"artifact://cloud/a1"});
       },
       "video_creation_audio_intent_conflict"},
      {"sources without codes",
       [](Value& v) { Set(v, "audio_intent.dialogue.source_artifact_refs", Array{"artifact://cloud/a1"}); },
       "video_creation_audio_authorization_invalid"},
      {"candidate count -1", [](Value& v) { Set(v, "execution_preference.candidate_count", -1); },
       "video_creation_execution_preference_invalid"},
      {"candidate count 65", [](Value& v) { Set(v, "execution_preference.candidate_count", 65); },
       "video_creation_execution_preference_invalid"},
      {"padded provider", [](Value& v) { Set(v, "execution_preference.generation_provider_ref", " p"); },
       "video_creation_execution_preference_invalid"},
  };
  for (const auto& c : cases) {
    // Parsed afresh for each case, so one edit cannot leak into the next and rows can be added,
    // removed or moved independently.
    Value v = testing::FixtureValue("request.json");
    c.edit(v);
    // EXPECT lets the loop go on after a mismatch, and the case name tells which row failed.
    EXPECT_EQ(Decode(v), c.code) << c.name;
  }
}

// The accepted side of the limits tested above: 20000 characters of instruction against 20001, a
// locale of 63 against 64, a source ref of 512 against 513, and 64 sources or candidates against
// 65. Moving a limit means changing both tests.
TEST(VideoCreationRequest, BoundariesThatPass) {
  const std::vector<std::function<void(Value&)>> edits = {
      [](Value& v) { Set(v, "user_instruction", std::string(20000, 'a')); },
      [](Value& v) {
        // The two escaped bytes are one UTF-8 character, so this is 20000 characters in 20001
        // bytes. A limit counted in bytes would refuse it.
        Set(v, "user_instruction", std::string(19999, 'a') + "\xc3\xa9");
      },  // characters, not bytes
      [](Value& v) { Set(v, "locale", std::string(63, 'a')); },
      [](Value& v) { Set(v, "locale", "x"); },  // not parsed as a language tag
      [](Value& v) { Set(v, "request_id", "r:1/a_b-c.d"); },
      [](Value& v) {
        Set(v, "sources.1.artifact_ref", std::string(512, 'r'));
        // The text ref points at its source by artifact_ref, so it has to be renamed along with
        // it. Otherwise the request would fail for naming an unknown source, not for the length
        // under test.
        Set(v, "source_text_refs.1.source_artifact_ref", std::string(512, 'r'));
      },
      [](Value& v) {
        // Replacing the list drops the refs that the fixture used, so the parts that refer to them
        // are erased below.
        Set(v, "sources", Sources(64));
        Erase(v, "source_text_refs");
        // Resource bindings in a mode configuration must name listed sources, or validation
        // returns the resource reference error.
        Erase(v, "mode_configurations");
        Erase(v, "audio_intent.narration.source_artifact_refs");
      },
      [](Value& v) { Set(v, "execution_preference.candidate_count", 0); },
      [](Value& v) { Set(v, "execution_preference.candidate_count", 64); },
      [](Value& v) { Set(v, "source_text_refs.0.target_language", "sr-Latn-RS"); },
      [](Value& v) { Set(v, "source_text_refs.0.target_language", "es-419"); },
      [](Value& v) { Set(v, "mode_configurations", Array{}); },
      [](Value& v) {
        // Sources may be empty, provided nothing else in the request still refers to one.
        Set(v, "sources", Array{});
        Erase(v, "source_text_refs");
        Erase(v, "mode_configurations");
        Erase(v, "audio_intent.narration.source_artifact_refs");
        // The 64-source edit leaves these codes in place after erasing the refs, so a narration
        // track passes both with and without use codes when it names no source.
        Erase(v, "audio_intent.narration.authorized_use_codes");
      },
      // Members match without regard to letter case once the wire checks have passed.
      [](Value& v) {
        auto& ref = testing::At(v, "creation_experience_projection_ref.experience_ref")->AsObject();
        // Copied by value before the erase, since Find gives access to the entry stored inside the
        // object and that entry is about to be removed.
        Value schema = *ref.Find("schema");
        ref.Erase("schema");
        // Set only after the lower-case spelling is gone, so the object holds one schema member
        // and the match really depends on ignoring case.
        ref.Set("Schema", schema);
      },
      // The creation mode alone carries the intent.
      [](Value& v) { Erase(v, "user_instruction"); },
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    Value v = testing::FixtureValue("request.json");
    edits[i](v);
    // These edits have no names, so the index in the list identifies a failure.
    EXPECT_EQ(Decode(v), "") << i;
  }
}

TEST(VideoCreationRequest, TrailingSecondValueIsRefused) {
  std::string text = testing::Fixture("request.json");
  // Trailing whitespace is allowed. This also shows that the text is valid before the tails are
  // added, so the refusals below are due to the tail.
  ASSERT_TRUE(DecodeVideoCreationRequest(text + "\n \t", Now()));
  // An object, a number, a stray letter and an unmatched bracket: whether or not the tail is valid
  // JSON by itself, the code is the same.
  for (const char* tail : {"{}", "1", "x", "]"}) {
    auto r = DecodeVideoCreationRequest(text + tail, Now());
    ASSERT_FALSE(r) << tail;
    EXPECT_EQ(r.error().text(), "video_creation_request_invalid") << tail;
  }
}

// Calls the validator on a record changed after decoding, which shows that it checks the fields
// itself and does not rely on the decoder having run on those values.
TEST(VideoCreationRequest, ValidationOfARecordBuiltInMemory) {
  auto r = DecodeVideoCreationRequest(testing::Fixture("request.json"), Now());
  ASSERT_TRUE(r);
  auto req = *r;
  req.locale = "";
  EXPECT_EQ(CodeOf(ValidateVideoCreationRequest(req, Now())), "video_creation_request_field_invalid");
  // Starts again from the decoded request, so the empty locale above cannot mask the next fault.
  req = *r;
  // The configuration reader always fills resources, even with an empty list, so a configuration
  // without them can only be made in memory.
  req.mode_configurations.items[0].resources.reset();
  EXPECT_EQ(CodeOf(ValidateVideoCreationRequest(req, Now())), "video_mode_configuration_fields_required");
}

TEST(VideoCreationRequest, ValueClasses) {
  EXPECT_TRUE(IsVideoCreationIdentifier("a"));
  EXPECT_TRUE(IsVideoCreationIdentifier("0a:b/c"));
  // The longest identifier has 256 characters, while codes below stop at 128.
  EXPECT_TRUE(IsVideoCreationIdentifier(std::string(256, 'a')));
  EXPECT_FALSE(IsVideoCreationIdentifier(std::string(257, 'a')));
  EXPECT_FALSE(IsVideoCreationIdentifier(""));
  EXPECT_FALSE(IsVideoCreationIdentifier("_a"));
  // Colon and slash are allowed inside an identifier, as in "0a:b/c", but a colon cannot come
  // first.
  EXPECT_FALSE(IsVideoCreationIdentifier(":a"));
  EXPECT_FALSE(IsVideoCreationIdentifier("a b"));
  EXPECT_FALSE(IsVideoCreationIdentifier("caf\xc3\xa9"));
  EXPECT_TRUE(IsVideoCreationCode(std::string(128, 'c')));
  EXPECT_FALSE(IsVideoCreationCode(std::string(129, 'c')));
  // 512 characters, not bytes.
  std::string wide;
  // Each pass adds one character of three UTF-8 bytes, giving 512 characters in 1536 bytes. The
  // extra "a" below makes 513 and is refused.
  for (int i = 0; i < 512; ++i) wide += "\xe4\xb8\xad";
  EXPECT_TRUE(IsVideoCreationReference(wide));
  EXPECT_FALSE(IsVideoCreationReference(wide + "a"));
  EXPECT_FALSE(IsVideoCreationReference(" a"));
  // Covers a script, a region by letters or by digits, a variant, and a Unicode extension after
  // the language.
  for (const char* ok : {"en", "zh-Hans-CN", "sr-Latn-RS", "es-419", "de-CH-1996", "en-US-u-ca-gregory"}) {
    EXPECT_TRUE(IsKnownLanguageTag(ok)) << ok;
  }
  // Correct shape is not enough: "qqq", "en-Qqqq" and "en-QQ" look like language, script and
  // region subtags but are refused. So are "und" and a tag with only a private-use part.
  for (const char* bad :
       {"und", "", "en_US", "en-", "qqq", "en-Qqqq", "en-QQ", "x-private", "en--US", "123"}) {
    EXPECT_FALSE(IsKnownLanguageTag(bad)) << bad;
  }
}

}  // namespace
}  // namespace application
