/*
 * Checks a robot definition in one pass over its parts and collects every issue instead of
 * stopping at the first. ValidateDefinition builds a Checker for a single call; its Run goes
 * through the header fields, then states, elements, anchors, transitions and operations. The order
 * matters twice: it is the order of the reported issues, and the earlier passes fill the id tables
 * that the later ones look references up in. IsHighRisk and ValidIdentifier offer two of the same
 * rules to other callers.
 */
#include "software_robot/validate.h"

#include <re2/re2.h>

#include <string>
#include <unordered_set>

#include "base/text.h"

namespace software_robot {

namespace {

// Compiled once, on first use; C++ makes the initialisation of a local static thread-safe, and a
// const RE2 can be matched from several threads. "invoice.entry-robot" fits, while
// "create-Invoice" (capital), "a--b" (two separators in a row), "a." (nothing after the separator)
// and an empty text do not.
const RE2& IdentifierPattern() {
  static const RE2 pattern("[a-z][a-z0-9]*(?:[._-][a-z0-9]+)*");
  return pattern;
}

// "list[i]" and a suffix, the path form of the issues; built only for an issue.
std::string At(std::string_view list, size_t i, std::string_view suffix = {}) {
  std::string out(list);
  out += '[';
  out += std::to_string(i);
  out += ']';
  out += suffix;
  return out;
}

// (0, 1]; NaN is outside.
bool InUnitRange(double v) { return v > 0 && v <= 1; }

// Shared by the checker and IsHighRisk, so both read "HIGH" and "high" as the same level.
std::string LowerLevel(std::string_view level) { return base::FoldCase(level); }

// Serves one Run: the id tables and the issue list start empty and are not reset.
class Checker {
 public:
  explicit Checker(const Definition& d) : d_(d) {}

  DefinitionValidation Run() {
    if (d_.schema != kDefinitionSchema) Add(kIssueSchemaUnsupported, "schema");
    // One issue covers both faults, so a version of 0 or less is also reported under "robot_id".
    if (!ValidIdentifier(d_.robot_id) || d_.version <= 0) Add(kIssueIdentityInvalid, "robot_id");
    const std::string& platform = d_.application_binding.platform;
    if (platform != kPlatformWindows && platform != kPlatformWeb) {
      Add(kIssuePlatformInvalid, "application_binding.platform");
    }
    if (base::IsBlank(d_.application_binding.managed_app_ref)) {
      Add(kIssueManagedAppRefRequired, "application_binding.managed_app_ref");
    }
    // States and elements come first because the three passes after them only look ids up. Moving
    // a lookup pass ahead would report valid references as missing.
    CheckStates();
    CheckElements();
    CheckAnchors();
    CheckTransitions();
    CheckOperations();
    out_.valid = out_.issues.empty();
    // A member is not moved implicitly on return; the explicit move avoids copying the issues and
    // leaves the checker spent.
    return std::move(out_);
  }

 private:
  void Add(std::string_view code, std::string path) {
    out_.issues.push_back({std::string(code), std::move(path)});
  }

  void CheckStates() {
    const auto& states = ItemsOf(d_.states);
    state_ids_.reserve(states.size());
    for (size_t i = 0; i < states.size(); ++i) {
      const State& s = states[i];
      // A defective or repeated id still enters the table: later references resolve.
      const bool fresh = state_ids_.insert(s.state_id).second;
      // The insertion is done before this test, not inside it: a malformed id would otherwise
      // short-circuit the condition and never reach the table. An id both malformed and repeated
      // gives one issue.
      if (!ValidIdentifier(s.state_id) || !fresh)
        Add(kIssueStateIdentityInvalid, At("states", i, ".state_id"));
      if (!InUnitRange(s.recognition.minimum_score)) {
        Add(kIssueStateThresholdInvalid, At("states", i, ".recognition.minimum_score"));
      }
      if (ItemsOf(s.recognition.required_anchors).empty()) {
        Add(kIssueStateAnchorRequired, At("states", i, ".recognition.required_anchors"));
      }
    }
  }

  void CheckElements() {
    const auto& elements = ItemsOf(d_.elements);
    element_ids_.reserve(elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
      const Element& e = elements[i];
      const bool fresh = element_ids_.insert(e.element_id).second;
      if (!ValidIdentifier(e.element_id) || !fresh)
        Add(kIssueElementIdentityInvalid, At("elements", i, ".element_id"));
      const auto& locators = ItemsOf(e.locators);
      if (locators.empty()) Add(kIssueLocatorRequired, At("elements", i, ".locators"));
      // The size test makes locators[0] valid and keeps an empty list to the one issue above.
      if (locators.size() == 1 && locators[0].type == kLocatorAbsoluteCoordinate) {
        Add(kIssueAbsoluteCoordinateOnly, At("elements", i, ".locators"));
      }
      for (size_t j = 0; j < locators.size(); ++j) {
        const Locator& l = locators[j];
        if (!ValidIdentifier(l.locator_id) || base::IsBlank(l.type)) {
          // Two At calls chain into a nested path, such as "elements[1].locators[0]".
          Add(kIssueLocatorIdentityInvalid, At("elements", i) + At(".locators", j));
        }
        if (!InUnitRange(l.confidence)) {
          Add(kIssueLocatorConfidenceInvalid, At("elements", i) + At(".locators", j, ".confidence"));
        }
      }
    }
  }

  // A second pass, so anchors may name elements listed after their state. Required and
  // optional anchors are numbered as one list.
  void CheckAnchors() {
    const auto& states = ItemsOf(d_.states);
    for (size_t i = 0; i < states.size(); ++i) {
      // The counter runs on from the required to the optional anchors: with two required ones, the
      // first optional anchor is reported as "states[0].recognition.anchors[2]".
      size_t k = 0;
      auto check = [&](const WeightedAnchor& a) {
        if (!element_ids_.contains(a.element_ref)) {
          Add(kIssueAnchorElementMissing, At("states", i) + At(".recognition.anchors", k));
        }
        if (!InUnitRange(a.weight)) {
          Add(kIssueAnchorWeightInvalid, At("states", i) + At(".recognition.anchors", k, ".weight"));
        }
        // Advanced only after both checks, so a missing element and a bad weight of one anchor
        // carry the same index.
        ++k;
      };
      for (const auto& a : ItemsOf(states[i].recognition.required_anchors)) check(a);
      for (const auto& a : states[i].recognition.optional_anchors) check(a);
    }
  }

  void CheckTransitions() {
    const auto& transitions = ItemsOf(d_.transitions);
    transition_ids_.reserve(transitions.size());
    for (size_t i = 0; i < transitions.size(); ++i) {
      const Transition& t = transitions[i];
      const bool fresh = transition_ids_.insert(t.transition_id).second;
      if (!ValidIdentifier(t.transition_id) || !fresh) {
        Add(kIssueTransitionIdentityInvalid, At("transitions", i, ".transition_id"));
      }
      // One issue for the transition, whether one end or both are unknown.
      if (!state_ids_.contains(t.from_state) || !state_ids_.contains(t.to_state)) {
        Add(kIssueTransitionStateMissing, At("transitions", i));
      }
      // An empty target is allowed and means the action works on no element.
      if (!t.action.target_element_ref.empty() && !element_ids_.contains(t.action.target_element_ref)) {
        Add(kIssueTransitionElementMissing, At("transitions", i, ".action.target_element_ref"));
      }
      // A list that is not set counts as empty here.
      if (ItemsOf(t.postconditions).empty())
        Add(kIssuePostconditionRequired, At("transitions", i, ".postconditions"));
      const std::string level = LowerLevel(t.risk.level);
      if (level != "low" && level != "medium" && level != "high" && level != "critical") {
        Add(kIssueRiskInvalid, At("transitions", i, ".risk.level"));
      }
      // An unknown level has been reported above and cannot match here, so it never asks for a
      // confirmation action. These two levels must stay the same as in IsHighRisk.
      if ((level == "high" || level == "critical") && base::IsBlank(t.risk.confirmation_action)) {
        Add(kIssueRiskConfirmationRequired, At("transitions", i, ".risk.confirmation_action"));
      }
    }
  }

  void CheckOperations() {
    const auto& operations = ItemsOf(d_.operations);
    // Local, unlike the other id tables, because nothing refers to an operation by id; it only
    // detects repeats.
    std::unordered_set<std::string_view> operation_ids;
    for (size_t i = 0; i < operations.size(); ++i) {
      const Operation& o = operations[i];
      const bool fresh = operation_ids.insert(o.operation_id).second;
      if (!ValidIdentifier(o.operation_id) || !fresh) {
        Add(kIssueOperationIdentityInvalid, At("operations", i, ".operation_id"));
      }
      const auto& entries = ItemsOf(o.entry_states);
      const auto& steps = ItemsOf(o.steps);
      if (entries.empty() || steps.empty()) Add(kIssueOperationIncomplete, At("operations", i));
      // The path names the list, not the entry, so two unknown entries give two issues with equal
      // paths.
      for (const std::string& entry : entries) {
        if (!state_ids_.contains(entry))
          Add(kIssueOperationEntryStateMissing, At("operations", i, ".entry_states"));
      }
      for (size_t j = 0; j < steps.size(); ++j) {
        // Needs the table filled by CheckTransitions, including the ids that pass reported as
        // defective.
        if (!transition_ids_.contains(steps[j].transition_ref)) {
          Add(kIssueOperationTransitionMissing, At("operations", i) + At(".steps", j));
        }
      }
    }
  }

  // The id tables view texts of the definition, which outlives the checker.
  const Definition& d_;
  DefinitionValidation out_;
  std::unordered_set<std::string_view> state_ids_, element_ids_, transition_ids_;
};

}  // namespace

// FullMatch ties the pattern to both ends of the text, so the pattern carries no anchors of its
// own.
bool ValidIdentifier(std::string_view id) { return RE2::FullMatch(id, IdentifierPattern()); }

bool IsHighRisk(std::string_view level) {
  const std::string lower = LowerLevel(level);
  return lower == "high" || lower == "critical";
}

DefinitionValidation ValidateDefinition(const Definition& definition) { return Checker(definition).Run(); }

}  // namespace software_robot
