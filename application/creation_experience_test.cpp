/*
 * Exercises the creation experience checks by taking a valid projection from a JSON fixture,
 * changing one thing and comparing the resulting error code, where an empty code means success.
 * Two tables drive the projection check, one with edits that must fail and one with edits at the
 * edge that must pass. The remaining tests cover the references, the match between a reference and
 * its projection, and the JSON form. Every check gets its time from the same test clock, so the
 * fixture must be valid at that moment.
 */
#include "application/creation_experience.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/test_util.h"
#include "base/json/record.h"

namespace application {
namespace {

using testing::CodeOf;
using testing::Now;

// Decodes the fixture anew on each call, so edits cannot leak between cases. The edits index into
// it unchecked: it needs three entry fields, an exact time on the third one's first option, two
// scopes on the first advanced setting, and at least one creation mode, delivery option and
// material role.
ShellCreationExperienceProjection Projection() {
  auto p = base::json::Decode<ShellCreationExperienceProjection>(testing::Fixture("projection.json"),
                                                                 {.members = base::json::Members::kStrict});
  // Prints the decoder's error text, since without it a broken fixture would show up merely as
  // failures in the tests that use it.
  EXPECT_TRUE(p) << (p ? "" : p.error().text());
  return p ? *p : ShellCreationExperienceProjection{};
}

// One row of the failure table: the name labels a failed expectation, and edit changes a private
// copy of the projection.
struct Case {
  const char* name;
  std::function<void(ShellCreationExperienceProjection&)> edit;
  // The exact code expected; the empty string stands for success, as in the "valid" row, which
  // proves that the unedited fixture passes.
  const char* code;
};

// Each edit breaks one rule of a valid projection; that rule must be the first to fail.
TEST(CreationExperience, EachRuleIsTheFirstToFail) {
  using P = ShellCreationExperienceProjection;
  // An edit should break a single rule and leave the earlier ones intact, otherwise another code
  // comes back first. A row that needs two changes makes both in its edit.
  const std::vector<Case> cases = {
      {"valid", [](P&) {}, ""},
      {"projection schema", [](P& p) { p.schema += "x"; }, "shell_creation_experience_projection_invalid"},
      {"blank session", [](P& p) { p.session_generation = " \u3000"; },
       "shell_creation_experience_projection_invalid"},
      {"expires at issue", [](P& p) { p.expires_at = p.issued_at; },
       "shell_creation_experience_projection_expired"},
      {"expired now", [](P& p) { p.expires_at = Now(); }, "shell_creation_experience_projection_expired"},
      {"ref revision latest", [](P& p) { p.experience_ref.revision = " LATEST "; },
       "shell_creation_experience_ref_invalid"},
      {"ref draft", [](P& p) { p.experience_ref.lifecycle_state = "draft"; },
       "shell_creation_experience_not_published"},
      {"definition schema", [](P& p) { p.experience.schema = "v2"; },
       "shell_creation_experience_definition_invalid"},
      {"definition latest", [](P& p) { p.experience.revision = "Latest"; },
       "shell_creation_experience_definition_invalid"},
      {"definition draft", [](P& p) { p.experience.lifecycle_state = "draft"; },
       "shell_creation_experience_definition_not_published"},
      {"no delivery", [](P& p) { p.experience.delivery_options.clear(); },
       "shell_creation_experience_definition_incomplete"},
      {"blank label", [](P& p) { p.experience.entry_fields[0].label = "  "; },
       "shell_creation_experience_item_invalid"},
      {"padded duplicate code", [](P& p) { p.experience.entry_fields[1].code = " instruction "; },
       "shell_creation_experience_item_invalid"},
      {"unknown unit", [](P& p) { p.experience.entry_fields[2].unit = "hours"; },
       "shell_creation_experience_item_contract_invalid"},
      {"maximum below minimum", [](P& p) { p.experience.entry_fields[2].maximum = 4; },
       "shell_creation_experience_item_range_invalid"},
      {"provider ref with select", [](P& p) { p.experience.entry_fields[1].control_kind = "select"; },
       "shell_creation_experience_provider_picker_invalid"},
      {"provider picker without codes", [](P& p) { p.experience.entry_fields[1].capability_codes.clear(); },
       "shell_creation_experience_provider_picker_invalid"},
      {"provider code repeated",
       [](P& p) {
         // The texts differ, but trimming turns both into "a", which makes the second a repeat.
         p.experience.entry_fields[1].capability_codes = {"a", " a"};
       },
       "shell_creation_experience_provider_picker_invalid"},
      {"codes on a text field",
       [](P& p) { p.experience.entry_fields[0].capability_codes = {"video.generate"}; },
       "shell_creation_experience_provider_picker_invalid"},
      {"option exact time zero",
       [](P& p) { p.experience.entry_fields[2].options[0].exact_time->timescale = 0; },
       "shell_creation_experience_option_invalid"},
      {"authorized use option repeated",
       [](P& p) {
         // The trailing space shows that option codes are trimmed before the repeat check. The
         // label is new and the time is unset, so the code alone is at fault.
         p.experience.material_roles[0].authorized_use_options.push_back({"edit ", "Again", "", 0, {}});
       },
       "shell_creation_experience_option_invalid"},
      {"scope outside advanced settings",
       [](P& p) {
         // The pair itself is well formed, so what fails is its place on a creation mode.
         p.experience.creation_modes[0].preference_consumption_scopes = {{"a", "b"}};
       },
       "shell_creation_preference_scope_forbidden"},
      {"advanced setting not a preference", [](P& p) { p.experience.advanced_settings[0].code = "speed"; },
       "shell_creation_preference_scope_required"},
      {"advanced setting padded scope", [](P& p) { p.experience.advanced_settings[0].scope = " execution"; },
       "shell_creation_preference_scope_required"},
      {"advanced setting without scopes",
       [](P& p) { p.experience.advanced_settings[0].preference_consumption_scopes.clear(); },
       "shell_creation_preference_scope_required"},
      {"scope code with a tab",
       [](P& p) {
         // The tab sits inside the word, where trimming cannot remove it, so the control character
         // itself must be refused.
         p.experience.advanced_settings[0].preference_consumption_scopes[0].operation_code = "ren\tder";
       },
       "shell_creation_preference_scope_invalid"},
      {"scope code of 513 bytes",
       [](P& p) {
         // One byte over the limit; the passing table holds the matching case of 512.
         p.experience.advanced_settings[0].preference_consumption_scopes[0].capability_code =
             std::string(513, 'c');
       },
       "shell_creation_preference_scope_invalid"},
      {"scope pair twice",
       [](P& p) {
         // Taken by reference so that the next line changes the projection and not a copy.
         auto& s = p.experience.advanced_settings[0].preference_consumption_scopes;
         // Overwrites the second pair with the first, which keeps the list length and makes the
         // two entries equal.
         s[1] = s[0];
       },
       "shell_creation_preference_scope_duplicate"},
      {"material role without kinds",
       [](P& p) { p.experience.material_roles[0].accepted_media_kinds.clear(); },
       "shell_creation_experience_accepted_media_kinds_required"},
      {"image twice",
       [](P& p) {
         // Both kinds are acceptable alone, so the repeat is what fails.
         p.experience.material_roles[0].accepted_media_kinds = {"image", "image"};
       },
       "shell_creation_experience_accepted_media_kinds_invalid"},
      {"padded kind", [](P& p) { p.experience.material_roles[0].accepted_media_kinds = {"image "}; },
       "shell_creation_experience_accepted_media_kinds_invalid"},
      {"kinds on an entry field", [](P& p) { p.experience.entry_fields[0].accepted_media_kinds = {"image"}; },
       "shell_creation_experience_accepted_media_kinds_invalid"},
      {"other application", [](P& p) { p.application_id = "app.other"; },
       "shell_creation_experience_ref_mismatch"},
      {"state spelled differently",
       [](P& p) {
         // Both spellings count as published, so the separate state checks pass and the exact
         // comparison between reference and definition is what fails.
         p.experience_ref.lifecycle_state = "published";
         p.experience.lifecycle_state = "Published ";
       },
       "shell_creation_experience_ref_mismatch"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports all the rows that fail.
  for (const auto& c : cases) {
    // A fresh projection per row keeps one edit from affecting the next.
    auto p = Projection();
    c.edit(p);
    EXPECT_EQ(CodeOf(ValidateShellCreationExperienceProjection(p, Now())), c.code) << c.name;
  }
}

// Guards against rules that are too strict: these edits sit just inside a limit or look like a
// forbidden value without being one.
TEST(CreationExperience, BoundariesThatPass) {
  using P = ShellCreationExperienceProjection;
  // Edits that touch both the reference and the definition have to change them together, or the
  // mismatch rule would fail first.
  const std::vector<std::function<void(P&)>> edits = {
      [](P& p) { p.experience.revision = p.experience_ref.revision = "latest-2"; },
      [](P& p) { p.experience.entry_fields[2].maximum = 5; },  // equal to the minimum
      [](P& p) { p.experience.entry_fields[2].maximum.reset(); },
      [](P& p) { p.experience.entry_fields[0].scope = " request "; },       // trimmed for the item check
      [](P& p) { p.experience.delivery_options[0].code = "instruction"; },  // codes may repeat across groups
      [](P& p) {
        // Exactly at the limit, so together with the 513-byte row this fixes the bound from both
        // sides.
        p.experience.advanced_settings[0].preference_consumption_scopes[0].capability_code =
            std::string(512, 'c');
      },
      [](P& p) {
        // Copies the whole setting, scopes included. push_back accepts an element of the same
        // vector even when it has to reallocate.
        p.experience.advanced_settings.push_back(p.experience.advanced_settings[0]);
        // The copy needs another code, since codes are unique within a group, and it must again be
        // an execution preference key.
        p.experience.advanced_settings[1].code = "execution_priority_code";  // same pair on another setting
      },
      [](P& p) {
        // The same unusual spelling on both sides passes, which shows that the mismatch row fails
        // on the difference and not on the padding.
        p.experience_ref.lifecycle_state = "Published ";
        p.experience.lifecycle_state = "Published ";
      },
  };
  // Rows here have no names, so the index printed on failure is the position in the list, counted
  // from zero.
  for (size_t i = 0; i < edits.size(); ++i) {
    auto p = Projection();
    edits[i](p);
    EXPECT_EQ(CodeOf(ValidateShellCreationExperienceProjection(p, Now())), "") << i;
  }
}

TEST(CreationExperience, ReferenceChecks) {
  // Built through Ref(), so this also shows that the reference made from a definition passes its
  // own check.
  ShellCreationExperienceRef ref = Projection().experience.Ref();
  EXPECT_EQ(CodeOf(ValidateShellCreationExperienceRef(ref)), "");
  ref.lifecycle_state = " Published ";
  EXPECT_EQ(CodeOf(ValidateShellCreationExperienceRef(ref)), "");
  // The padded state from the step above stays in place and is valid, leaving the empty id as the
  // one broken rule.
  ref.experience_id = "";
  EXPECT_EQ(CodeOf(ValidateShellCreationExperienceRef(ref)), "shell_creation_experience_ref_invalid");

  // Filled by position in declaration order: schema, application, object, revision, state. The
  // upper-case state checks that case is ignored.
  ApplicationDesignClosureRef d{std::string(kApplicationDesignClosureRefSchema), "app", "obj", "v3",
                                "PUBLISHED"};
  EXPECT_EQ(CodeOf(ValidateApplicationDesignClosureRef(d)), "");
  struct DCase {
    std::function<void(ApplicationDesignClosureRef&)> edit;
    const char* code;
  };
  // The rows change one member each. "\t" shows that a tab alone counts as blank, and " latest"
  // that the revision is trimmed before it is compared.
  for (const auto& c : std::vector<DCase>{
           {[](auto& r) { r.schema = "tessiva.application_design_closure_ref.v2"; },
            "application_design_closure_ref_invalid"},
           {[](auto& r) { r.object_id = "\t"; }, "application_design_closure_ref_invalid"},
           {[](auto& r) { r.revision_or_version = " latest"; }, "application_design_closure_ref_invalid"},
           {[](auto& r) { r.lifecycle_state = "retired"; }, "application_design_closure_not_published"},
       }) {
    // Works on a copy, so d stays valid for the next row.
    auto r = d;
    c.edit(r);
    EXPECT_EQ(CodeOf(ValidateApplicationDesignClosureRef(r)), c.code);
  }
}

TEST(CreationExperience, ProjectionReferenceNamesExactlyThatProjection) {
  auto p = Projection();
  auto ref = p.Ref();
  // The schema is the member that Ref() must not take over from the projection, whose own schema
  // names a different kind of record.
  EXPECT_EQ(ref.schema, kShellCreationExperienceProjectionRefSchema);
  EXPECT_EQ(CodeOf(ValidateShellCreationExperienceProjectionRefForProjection(ref, p, Now())), "");
  // The same instant written in another offset still names it.
  auto shifted = ref;
  // Moves the offset to 28800 seconds, that is +08:00, which changes the written form but not the
  // instant.
  shifted.expires_at = ref.expires_at.In(8 * 3600);
  EXPECT_EQ(CodeOf(ValidateShellCreationExperienceProjectionRefForProjection(shifted, p, Now())), "");
  auto later = ref;
  // One nanosecond later is still unexpired, so the reference passes its own check and fails in
  // the comparison, which therefore works at full precision.
  later.expires_at = ref.expires_at.Add(std::chrono::nanoseconds(1));
  EXPECT_EQ(CodeOf(ValidateShellCreationExperienceProjectionRefForProjection(later, p, Now())),
            "shell_creation_experience_projection_ref_mismatch");
  auto other_user = ref;
  // A reference for another user is well formed by itself; the comparison with the projection is
  // what refuses it.
  other_user.user_id = "u2";
  EXPECT_EQ(CodeOf(ValidateShellCreationExperienceProjectionRefForProjection(other_user, p, Now())),
            "shell_creation_experience_projection_ref_mismatch");
  // The reference's own checks come first, then the projection's.
  auto blank = ref;
  // A blank id would also differ from the projection's, so the "invalid" code proves that the
  // reference is checked before the comparison.
  blank.projection_id = " ";
  EXPECT_EQ(CodeOf(ValidateShellCreationExperienceProjectionRefForProjection(blank, p, Now())),
            "shell_creation_experience_projection_ref_invalid");
  auto broken = p;
  // The reference still matches, so this error can come only from validating the projection
  // itself.
  broken.experience.entry_fields.clear();
  EXPECT_EQ(CodeOf(ValidateShellCreationExperienceProjectionRefForProjection(ref, broken, Now())),
            "shell_creation_experience_definition_incomplete");
  auto expired = ref;
  // Set to the very moment of the check, which already counts as expired for a reference, as it
  // does for a projection.
  expired.expires_at = Now();
  EXPECT_EQ(CodeOf(ValidateShellCreationExperienceProjectionRef(expired, Now())),
            "shell_creation_experience_projection_expired");
  auto mismatch = ref;
  // The nested experience_ref keeps the old application, so the reference contradicts itself and
  // fails without a projection to compare with.
  mismatch.application_id = "app.other";
  EXPECT_EQ(CodeOf(ValidateShellCreationExperienceProjectionRef(mismatch, Now())),
            "shell_creation_experience_application_mismatch");
}

// Checks that encoding, strict decoding and encoding again give the same bytes, so nothing the
// encoder writes is lost on the way back.
TEST(CreationExperience, RecordFormRoundTrips) {
  auto p = Projection();
  auto bytes = base::json::Encode(p);
  // Stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(bytes);
  // Empty optional members are left out; the fixture's own are kept.
  EXPECT_EQ(bytes->find("\"subtitle\""), std::string::npos);
  // Matches the compact form without a space after the colon, and relies on the fixture giving a
  // minimum of 5.
  EXPECT_NE(bytes->find("\"minimum\":5"), std::string::npos);
  auto back = base::json::Decode<ShellCreationExperienceProjection>(
      *bytes, {.members = base::json::Members::kStrict});
  ASSERT_TRUE(back);
  // Compares the encoded bytes because the projection type defines no equality operator.
  EXPECT_EQ(*base::json::Encode(*back), *bytes);
}

}  // namespace
}  // namespace application
