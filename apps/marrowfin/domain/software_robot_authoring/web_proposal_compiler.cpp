/*
 * Turns the receipts of a web run into a compiler proposal whose definition has two states, active
 * and done, and one operation that replays the succeeded actions in order. A first pass picks the
 * actions and the last succeeded assertion, and fails if either is missing. Each action then gives
 * an element, a transition, a step and an inference citing its receipt, while the assertion's
 * element becomes the mark of the done state. Elements and transitions are tied together by ids
 * built from receipt sequence numbers, so these must be unique within a run.
 */
#include "apps/marrowfin/domain/software_robot_authoring/web_proposal_compiler.h"

#include <optional>
#include <utility>

#include "base/json/record.h"
#include "base/text.h"

namespace apps::marrowfin::domain::software_robot_authoring {

namespace json = base::json;
namespace sr = software_robot;

namespace {

constexpr double kLocatorConfidence = 0.99;
constexpr double kAnchorWeight = 1.0;
constexpr double kStateMinimumScore = 0.85;
constexpr double kInferenceConfidence = 0.99;
// A field label with this value is left out of an element's locator properties.
constexpr std::string_view kUnknown = "unknown";

// A hint member that is text, trimmed; anything else counts as blank.
std::string hintText(const json::Object* hint, std::string_view key) {
  if (!hint) return {};
  const std::string* s = hint->FindString(key);
  return s ? base::TrimSpace(*s) : std::string();
}

// An empty result covers both a missing and a blank selector; compileWebProposal skips such
// receipts.
std::string hintSelector(const sr::ExecutedToolReceipt& r) { return hintText(&r.target_hint, "selector"); }

std::string numbered(std::string_view prefix, int64_t n) { return std::string(prefix) + std::to_string(n); }

// The tools that become transitions. Observations, waits and assertions change nothing on the page
// that a replay would have to repeat.
bool isAction(const std::string& tool) {
  return tool == "web_fill" || tool == "web_select" || tool == "web_click" || tool == "web_commit";
}

// A fill of one of these parameters is marked to be skipped when the session is already
// authenticated.
bool isLoginParameter(std::string_view name) {
  return name == "login_account" || name == "login_password" || name == "login_username";
}

// The anchor is an element id, so it has to name an element the definition also contains. The
// state's id serves as its name.
sr::State state(std::string_view id, const std::string& anchor) {
  return sr::State{.state_id = std::string(id),
                   .name = std::string(id),
                   .recognition = sr::Recognition{
                       .required_anchors = std::vector<sr::WeightedAnchor>{{anchor, kAnchorWeight}},
                       .optional_anchors = {},
                       .minimum_score = kStateMinimumScore}};
}

// Builds the step for one action; next is the following action, or null for the last one, and
// decides the target state and the postcondition.
sr::Transition transition(const sr::ExecutedToolReceipt& action, const std::string& element_id,
                          const sr::ExecutedToolReceipt* next) {
  sr::Transition t;
  t.transition_id = numbered("transition_", action.sequence);
  t.from_state = std::string(kStateActive);
  // Between actions the robot stays in the active state, and the proof of success is that the next
  // action's element is present. For actions with sequences 2 and 4, transition_2 requires
  // element_4.
  if (next) {
    t.to_state = std::string(kStateActive);
    t.postconditions = std::vector<sr::ValidationRule>{
        {.type = "element_present", .element_ref = numbered("element_", next->sequence)}};
  } else {
    // The last action has no successor to check for, so it must reach the done state, which the
    // assertion's element identifies.
    t.to_state = std::string(kStateDone);
    t.postconditions =
        std::vector<sr::ValidationRule>{{.type = "state", .state_ref = std::string(kStateDone)}};
  }
  const std::string selector = hintSelector(action);
  const std::string parameter = action.parameter_name;
  t.action.target_element_ref = element_id;
  json::Object& args = t.action.arguments;
  if (action.tool == "web_fill" || action.tool == "web_select") {
    const bool fill = action.tool == "web_fill";
    t.action.type = fill ? "set_value" : "select";
    args.Set("parameter_ref", parameter);
    // The title falls back to the selector when the receipt has no parameter name.
    args.Set("step_title",
             std::string(fill ? "填写参数：" : "选择参数：") + firstNonEmpty({parameter, selector}));
    if (fill && isLoginParameter(parameter)) args.Set("skip_if_authenticated", true);
    t.risk = sr::Risk{.level = "low"};
    return t;
  }
  const std::string label = firstNonEmpty(
      {hintText(&action.target_hint, "text"), hintText(&action.target_hint, "label"), selector});
  t.action.type = "invoke";
  // A click whose receipt reports a side effect is treated like a commit: high risk, an error
  // check afterwards and a confirmation named after the transition, such as
  // "authorize_transition_4".
  if (action.tool == "web_commit" || action.side_effect) {
    args.Set("step_title", "提交：" + label);
    args.Set("side_effect", true);
    args.Set("verify_no_error", true);
    t.risk = sr::Risk{.level = "high", .confirmation_action = "authorize_" + t.transition_id};
  } else {
    args.Set("step_title", "点击：" + label);
    t.risk = sr::Risk{.level = "low"};
  }
  return t;
}

}  // namespace

// The hint may be null, as for the page body and the success element; label, text and placeholder
// are then blank and the name falls back to the parameter name or the element id.
sr::Element webReceiptElementWithHint(std::string_view element_id, std::string_view state_id,
                                      std::string_view selector, const json::Object* target_hint,
                                      std::string_view parameter_name) {
  const std::string label = hintText(target_hint, "label");
  const std::string text = hintText(target_hint, "text");
  const std::string placeholder = hintText(target_hint, "placeholder");
  json::Object properties;
  properties.Set("selector", std::string(selector));
  // The first non-blank of label, field label and parameter name wins. A label of "unknown"
  // therefore drops the property and does not fall through to the parameter name.
  if (std::string field = firstNonEmpty({label, hintText(target_hint, "field_label"), parameter_name});
      field != kUnknown) {
    properties.Set("field_label", std::move(field));
  }
  if (!text.empty()) properties.Set("button_text", text);
  if (!placeholder.empty()) properties.Set("placeholder", placeholder);
  sr::Element e;
  e.element_id = std::string(element_id);
  e.name = firstNonEmpty({label, text, parameter_name, element_id});
  e.state_refs = std::vector<std::string>{std::string(state_id)};
  e.locators = std::vector<sr::Locator>{{.locator_id = std::string(element_id) + ".css",
                                         .type = "css",
                                         .priority = 100,
                                         .confidence = kLocatorConfidence,
                                         .properties = std::move(properties)}};
  return e;
}

base::Result<sr::CompilerProposal> compileWebProposal(const std::vector<webParameterDefinition>& definitions,
                                                      const std::vector<sr::ExecutedToolReceipt>& receipts,
                                                      const sr::AuthoringRequest& request) {
  // These point into the caller's receipts, which stay unchanged during the call; the proposal
  // takes copies and keeps no pointer.
  std::vector<const sr::ExecutedToolReceipt*> actions;
  const sr::ExecutedToolReceipt* success = nullptr;
  for (const sr::ExecutedToolReceipt& r : receipts) {
    // Failed attempts leave no trace in the definition, so a click that failed twice before a
    // successful fill yields only the fill.
    if (r.status != sr::kStatusSucceeded || hintSelector(r).empty()) continue;
    if (isAction(r.tool)) actions.push_back(&r);
    // A later assertion replaces an earlier one, so the last one defines success.
    if (r.tool == "web_assert") success = &r;
  }
  // The assertion's reference is required because it is cited below as evidence for the success
  // element.
  if (actions.empty() || !success || success->receipt_ref.empty()) return base::Fail(kWebReceiptsIncomplete);

  std::vector<sr::Element> elements;
  // The order fixes the indexes used in the inferences: the body is 0, the actions are 1 to n and
  // the success element is n + 1.
  elements.push_back(webReceiptElementWithHint(kPageBodyElement, kStateActive, "body", nullptr, ""));
  for (const sr::ExecutedToolReceipt* a : actions) {
    elements.push_back(webReceiptElementWithHint(numbered("element_", a->sequence), kStateActive,
                                                 hintSelector(*a), &a->target_hint, a->parameter_name));
  }
  const std::string success_element = numbered("element_", success->sequence);
  elements.push_back(
      webReceiptElementWithHint(success_element, kStateDone, hintSelector(*success), nullptr, ""));

  std::vector<sr::Transition> transitions;
  std::vector<sr::Step> steps;
  std::vector<sr::InferenceDecision> inferences;
  // Used as a set of trimmed parameter names; a parameter filled twice is held once, and only the
  // keys matter.
  json::Object used;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const sr::ExecutedToolReceipt& a = *actions[i];
    const sr::ExecutedToolReceipt* next = i + 1 < actions.size() ? actions[i + 1] : nullptr;
    transitions.push_back(transition(a, numbered("element_", a.sequence), next));
    steps.push_back(sr::Step{.transition_ref = transitions.back().transition_id});
    inferences.push_back(sr::InferenceDecision{.field_path = numbered("transitions[", int64_t(i)) + "]",
                                               .evidence_refs = std::vector<std::string>{a.receipt_ref},
                                               .confidence = kInferenceConfidence});
    if (a.tool == "web_fill" || a.tool == "web_select") {
      if (std::string name = base::TrimSpace(a.parameter_name); !name.empty()) used.Set(name, json::Value());
    }
  }
  // With one action the success element is at index 2, after the body and the action's element,
  // which gives "elements[2]".
  inferences.push_back(sr::InferenceDecision{
      .field_path = numbered("elements[", static_cast<int64_t>(actions.size() + 1)) + "]",
      .evidence_refs = std::vector<std::string>{success->receipt_ref},
      .confidence = kInferenceConfidence});

  sr::Definition d;
  d.schema = std::string(sr::kDefinitionSchema);
  // Derived from name and origin alone, so authoring the same robot for the same origin again
  // gives the same id.
  d.robot_id = "robot.web." + shortID(request.robot_name + ":" + request.target_origin);
  d.version = 1;
  d.application_binding = sr::ApplicationBinding{.platform = std::string(sr::kPlatformWeb),
                                                 .managed_app_ref = "web://" + request.target_origin,
                                                 .process_names = {},
                                                 .origins = {request.target_origin}};
  // The page body is present on a finished page too, so it is the success element that tells the
  // two states apart.
  d.states = std::vector<sr::State>{state(kStateDone, success_element),
                                    state(kStateActive, std::string(kPageBodyElement))};
  d.elements = std::move(elements);
  d.transitions = std::move(transitions);
  d.operations =
      std::vector<sr::Operation>{{.operation_id = std::string(kExecuteOperation),
                                  .name = request.robot_name,
                                  .entry_states = std::vector<std::string>{std::string(kStateActive)},
                                  .steps = std::move(steps)}};
  json::Value source;
  if (request.exploration_source) {
    auto v = json::ToValue(*request.exploration_source);
    if (v) source = std::move(*v);
  }
  // The key is written even when the request has no source or it cannot be converted; the value is
  // then the default one.
  d.metadata.Set("exploration_source", std::move(source));
  json::Array catalog;
  // The catalog is built from the names collected above and the given definitions, and holds names
  // and descriptions, never the demonstration values.
  for (const webParameterDefinition& p : safeWebParameterCatalog(used, definitions)) {
    catalog.push_back(json::Value(json::Object{{"name", p.Name}, {"description", p.Description}}));
  }
  d.metadata.Set("parameter_definitions", json::Value(std::move(catalog)));

  return sr::CompilerProposal{.schema = std::string(sr::kCompilerProposalSchema),
                              .definition = std::move(d),
                              .inferences = std::move(inferences),
                              .unresolved = {}};
}

}  // namespace apps::marrowfin::domain::software_robot_authoring
