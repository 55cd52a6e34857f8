/*
 * Runs ValidateDefinition on the InvoiceRobot fixture, a definition that passes, and on fresh
 * copies of it with a small part spoiled. A table pairs each change with the whole list of issues
 * expected, in order, so a surplus, missing or misplaced issue fails its case. The remaining tests
 * cover the identifier pattern, the smallest definition that passes, the inclusive upper bounds,
 * and that validation collects issues across several lists while leaving its input as it was.
 */
#include "software_robot/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "software_robot/test_util.h"

namespace software_robot {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in software_robot and
// outside the unnamed namespace. A failed comparison of issue lists then shows each issue as its
// code and path.
void PrintTo(const ValidationIssue& i, std::ostream* os) { *os << i.code << " at " << i.path; }

namespace {

using testing::InvoiceRobot;

// The table further down relies on this: its cases expect just the issues of their own change, so
// an issue in the untouched fixture would also turn up in cases that have nothing to do with it.
TEST(ValidateDefinition, FixtureIsValid) {
  const DefinitionValidation v = ValidateDefinition(InvoiceRobot());
  EXPECT_TRUE(v.valid);
  EXPECT_TRUE(v.issues.empty());
}

TEST(ValidateDefinition, HeaderWithEmptyListsIsValid) {
  Definition d;
  d.schema = std::string(kDefinitionSchema);
  d.robot_id = "r";
  d.version = 1;
  // With the schema, id and version above, this is the smallest definition the tests accept; none
  // of the four lists is set yet.
  d.application_binding = {.platform = "windows", .managed_app_ref = "managed-app://windows/notepad"};
  EXPECT_TRUE(ValidateDefinition(d).valid);
  // emplace() turns an absent list into a present but empty one. Both forms have to pass, so
  // absence and emptiness are no fault at this level, unlike a state's required anchors or a
  // transition's postconditions.
  d.states.emplace();
  d.elements.emplace();
  EXPECT_TRUE(ValidateDefinition(d).valid);
}

TEST(ValidIdentifier, Pattern) {
  // A lower-case letter comes first, then letters and digits, with single dots, hyphens or
  // underscores between runs. "x-1-2" shows that a run after a separator may start with a digit,
  // though the whole identifier may not.
  for (const char* ok : {"a", "a1", "robot.v2", "a-b_c.d", "x-1-2"}) EXPECT_TRUE(ValidIdentifier(ok)) << ok;
  // Each entry breaks the pattern in its own way: empty, upper case, a digit or separator first, a
  // separator last, two separators in a row, a space, a non-ASCII letter. The final "a\n" catches
  // a matcher whose end anchor tolerates a trailing line feed.
  for (const char* bad : {"", "A", "aB", "1a", "-a", "a-", "a--b", "a._b", "a b", "é", "a\n"}) {
    EXPECT_FALSE(ValidIdentifier(bad)) << bad;
  }
}

// One row of the rule table: the name labels failures, mutate edits a fresh copy of the fixture,
// and want holds every issue that edit causes, knock-on issues included.
struct RuleCase {
  const char* name;
  std::function<void(Definition&)> mutate;
  std::vector<ValidationIssue> want;
};

// Copies the code and path views into owning strings, so the list does not depend on the braces it
// was written in. The order of the pairs is kept and matters, since the lists are compared element
// by element.
std::vector<ValidationIssue> Issues(
    std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
  std::vector<ValidationIssue> out;
  for (const auto& [c, p] : list) out.push_back({std::string(c), std::string(p)});
  return out;
}

// One failing case per rule, in the order the rules are checked.
TEST(ValidateDefinition, EachRuleReportsItsCodeAndPath) {
  // Indexes in the expected paths count from zero. Renaming something others refer to also breaks
  // those references, so such cases list the broken references after the identity issue.
  const std::vector<RuleCase> cases = {
      {"schema", [](Definition& d) { d.schema = "tessiva.software_robot_definition.V1"; },
       Issues({{kIssueSchemaUnsupported, "schema"}})},
      {"robot id", [](Definition& d) { d.robot_id = "Invoice"; },
       Issues({{kIssueIdentityInvalid, "robot_id"}})},
      {"version", [](Definition& d) { d.version = 0; }, Issues({{kIssueIdentityInvalid, "robot_id"}})},
      {"platform capital", [](Definition& d) { d.application_binding.platform = "Windows"; },
       Issues({{kIssuePlatformInvalid, "application_binding.platform"}})},
      {"managed app blank", [](Definition& d) { d.application_binding.managed_app_ref = " \u3000\t"; },
       Issues({{kIssueManagedAppRefRequired, "application_binding.managed_app_ref"}})},
      {"state id pattern", [](Definition& d) { (*d.states)[1].state_id = "Form"; },
       // The anchors still resolve; the transitions and the operation name "form", now gone.
       Issues({{kIssueStateIdentityInvalid, "states[1].state_id"},
               {kIssueTransitionStateMissing, "transitions[0]"},
               {kIssueTransitionStateMissing, "transitions[1]"},
               {kIssueTransitionStateMissing, "transitions[2]"}})},
      {"state id repeated", [](Definition& d) { (*d.states)[2].state_id = "form"; },
       Issues({{kIssueStateIdentityInvalid, "states[2].state_id"},
               {kIssueTransitionStateMissing, "transitions[2]"}})},
      {"threshold zero", [](Definition& d) { (*d.states)[0].recognition.minimum_score = 0; },
       Issues({{kIssueStateThresholdInvalid, "states[0].recognition.minimum_score"}})},
      {"threshold above one", [](Definition& d) { (*d.states)[0].recognition.minimum_score = 1.0000001; },
       Issues({{kIssueStateThresholdInvalid, "states[0].recognition.minimum_score"}})},
      {"no required anchor", [](Definition& d) { (*d.states)[2].recognition.required_anchors.emplace(); },
       Issues({{kIssueStateAnchorRequired, "states[2].recognition.required_anchors"}})},
      {"element id repeated", [](Definition& d) { (*d.elements)[5].element_id = "grid"; },
       Issues({{kIssueElementIdentityInvalid, "elements[5].element_id"},
               {kIssueAnchorElementMissing, "states[2].recognition.anchors[0]"}})},
      {"no locator", [](Definition& d) { (*d.elements)[1].locators.reset(); },
       Issues({{kIssueLocatorRequired, "elements[1].locators"}})},
      {"absolute coordinate only",
       [](Definition& d) {
         // Dropping all locators but the first gives the issue on the list as a whole. The zero
         // confidence adds a second issue on the locator that is left, which shows that the first
         // does not end the checks of that element.
         auto& locators = *(*d.elements)[2].locators;
         locators.erase(locators.begin() + 1, locators.end());
         locators[0].confidence = 0;
       },
       Issues({{kIssueAbsoluteCoordinateOnly, "elements[2].locators"},
               {kIssueLocatorConfidenceInvalid, "elements[2].locators[0].confidence"}})},
      {"locator id", [](Definition& d) { (*(*d.elements)[2].locators)[1].locator_id = "css..amount"; },
       Issues({{kIssueLocatorIdentityInvalid, "elements[2].locators[1]"}})},
      {"locator type blank", [](Definition& d) { (*(*d.elements)[2].locators)[2].type = "  "; },
       Issues({{kIssueLocatorIdentityInvalid, "elements[2].locators[2]"}})},
      {"locator confidence", [](Definition& d) { (*(*d.elements)[0].locators)[0].confidence = 1.5; },
       Issues({{kIssueLocatorConfidenceInvalid, "elements[0].locators[0].confidence"}})},
      {"optional anchor element missing (k counts required first)",
       [](Definition& d) { (*d.states)[1].recognition.optional_anchors[0].element_ref = "close"; },
       Issues({{kIssueAnchorElementMissing, "states[1].recognition.anchors[2]"}})},
      {"anchor weight",
       [](Definition& d) { (*(*d.states)[0].recognition.required_anchors)[1].weight = -0.1; },
       Issues({{kIssueAnchorWeightInvalid, "states[0].recognition.anchors[1].weight"}})},
      {"transition id repeated", [](Definition& d) { (*d.transitions)[2].transition_id = "open-form"; },
       // The operation's last step named the renamed transition.
       Issues({{kIssueTransitionIdentityInvalid, "transitions[2].transition_id"},
               {kIssueOperationTransitionMissing, "operations[0].steps[2]"}})},
      {"transition both states missing",
       [](Definition& d) {
         (*d.transitions)[0].from_state = "start";
         (*d.transitions)[0].to_state = "end";
       },
       Issues({{kIssueTransitionStateMissing, "transitions[0]"}})},
      {"transition target missing",
       [](Definition& d) { (*d.transitions)[1].action.target_element_ref = "total"; },
       Issues({{kIssueTransitionElementMissing, "transitions[1].action.target_element_ref"}})},
      {"no postcondition", [](Definition& d) { (*d.transitions)[0].postconditions.emplace(); },
       Issues({{kIssuePostconditionRequired, "transitions[0].postconditions"}})},
      {"risk level", [](Definition& d) { (*d.transitions)[0].risk.level = "severe"; },
       Issues({{kIssueRiskInvalid, "transitions[0].risk.level"}})},
      {"high risk without confirmation", [](Definition& d) { (*d.transitions)[0].risk = {.level = "HIGH"}; },
       Issues({{kIssueRiskConfirmationRequired, "transitions[0].risk.confirmation_action"}})},
      {"critical with blank confirmation",
       [](Definition& d) { (*d.transitions)[2].risk = {.level = "critical", .confirmation_action = " "}; },
       Issues({{kIssueRiskConfirmationRequired, "transitions[2].risk.confirmation_action"}})},
      {"operation id", [](Definition& d) { (*d.operations)[0].operation_id = "create invoice"; },
       Issues({{kIssueOperationIdentityInvalid, "operations[0].operation_id"}})},
      {"operation repeated",
       [](Definition& d) {
         // Appending a vector's own element is allowed even if the vector grows. With two copies
         // added, indexes 1 and 2 are both reported while the first use of the id at index 0 stays
         // valid.
         d.operations->push_back((*d.operations)[0]);
         d.operations->push_back((*d.operations)[0]);
       },
       Issues({{kIssueOperationIdentityInvalid, "operations[1].operation_id"},
               {kIssueOperationIdentityInvalid, "operations[2].operation_id"}})},
      {"operation without steps, missing entries",
       [](Definition& d) {
         (*d.operations)[0].steps.reset();
         (*d.operations)[0].entry_states = {"list", "start", "end"};
       },
       Issues({{kIssueOperationIncomplete, "operations[0]"},
               {kIssueOperationEntryStateMissing, "operations[0].entry_states"},
               {kIssueOperationEntryStateMissing, "operations[0].entry_states"}})},
      {"operation without entry state", [](Definition& d) { (*d.operations)[0].entry_states.emplace(); },
       Issues({{kIssueOperationIncomplete, "operations[0]"}})},
      {"step names no transition",
       [](Definition& d) { (*(*d.operations)[0].steps)[1].transition_ref = "fill"; },
       Issues({{kIssueOperationTransitionMissing, "operations[0].steps[1]"}})},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a new fixture, so no change leaks into the next one.
    Definition d = InvoiceRobot();
    c.mutate(d);
    const DefinitionValidation v = ValidateDefinition(d);
    // Compares number, order, codes and paths at once. A rule that starts to report more, or in
    // another place, has to be reflected in the table.
    EXPECT_EQ(v.issues, c.want);
    // valid must agree with the issue list: true exactly when nothing is expected.
    EXPECT_EQ(v.valid, c.want.empty());
  }
}

TEST(ValidateDefinition, BoundariesOfOneAreAccepted) {
  // The value 1 itself passes for threshold, weight and confidence. The table holds the other
  // side: 1.0000001 fails as a threshold and 1.5 as a confidence.
  Definition d = InvoiceRobot();
  (*d.states)[0].recognition.minimum_score = 1;
  (*(*d.states)[0].recognition.required_anchors)[0].weight = 1;
  (*(*d.elements)[0].locators)[0].confidence = 1;
  EXPECT_TRUE(ValidateDefinition(d).valid);
}

TEST(ValidateDefinition, GoesOnThroughEveryListAndDoesNotChangeItsInput) {
  Definition d = InvoiceRobot();
  // Four faults are placed in the header, a transition and an operation, so stopping at the first
  // fault or the first faulty list would lose some of them.
  d.schema = "tessiva.software_robot_definition.v2";
  d.robot_id = "";
  (*d.transitions)[1].postconditions.reset();
  (*d.operations)[0].entry_states = {"nowhere"};
  // The encoded text serves as a snapshot for the comparison at the end. The dereference relies on
  // encoding to succeed for a definition that does not validate.
  const std::string before = *EncodeDefinition(d);
  const DefinitionValidation v = ValidateDefinition(d);
  // The issues follow the order of checking, header first and operations last. The entry state
  // list is not empty, so its unknown name is reported without an incomplete-operation issue, and
  // absent postconditions count like an empty list.
  EXPECT_EQ(v.issues, Issues({{kIssueSchemaUnsupported, "schema"},
                              {kIssueIdentityInvalid, "robot_id"},
                              {kIssuePostconditionRequired, "transitions[1].postconditions"},
                              {kIssueOperationEntryStateMissing, "operations[0].entry_states"}}));
  EXPECT_EQ(*EncodeDefinition(d), before);
}

}  // namespace
}  // namespace software_robot
