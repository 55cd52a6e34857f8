/*
 * Builds the JSON Schema a model's exploration decision must match, then checks the decision that
 * comes back in two steps. The gate runs first and may change the decision: on a login or
 * verification page it drops discoveries and can turn the status into blocked. The validator then
 * changes nothing and reports the first broken rule. The order matters, because the gate removes
 * what the validator would otherwise reject. The only state kept between decisions is the caller's
 * count of unauthenticated steps.
 */
#include "apps/marrowfin/domain/software_robot_authoring/exploration_decision.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace apps::marrowfin::domain::software_robot_authoring {

namespace json = base::json;

namespace {

// The status, page kind and tool lists feed the schema only; the gate and the validator compare
// against literals of their own. A tool added to kTools alone would be offered to the model and
// then refused with kActionToolInvalid.
constexpr std::array<std::string_view, 3> kStatuses = {"action", "completed", "blocked"};
constexpr std::array<std::string_view, 3> kPageKinds = {"login_or_guest", "verification_gate",
                                                        "authenticated_workspace"};
constexpr std::array<std::string_view, 6> kTools = {"web_fill",         "web_select", "web_click",
                                                    "web_authenticate", "web_back",   "web_wait"};
// This list and the two after it serve both the schema and the validator, so a change here reaches
// both.
constexpr std::array<std::string_view, 9> kCategories = {
    "query", "create", "update", "delete", "export", "workflow", "navigation", "authentication", "other"};
constexpr std::array<std::string_view, 3> kRisks = {"low", "medium", "high"};
constexpr std::array<std::string_view, 4> kDiscoveryStatuses = {
    "entry_observed", "form_observed", "commit_boundary_observed", "partially_explored"};

// Exact comparison: a different case or a stray blank makes the value unknown.
template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

template <std::size_t N>
json::Value enumOf(const std::array<std::string_view, N>& list) {
  json::Array a;
  for (std::string_view v : list) a.push_back(json::Value(v));
  return json::Value(std::move(a));
}

json::Value stringType() { return json::Value(json::Object{{"type", "string"}}); }

json::Value stringEnum(json::Value values) {
  return json::Value(json::Object{{"type", "string"}, {"enum", std::move(values)}});
}

json::Value requiredList(std::initializer_list<std::string_view> names) {
  json::Array a;
  for (std::string_view n : names) a.push_back(json::Value(n));
  return json::Value(std::move(a));
}

// Strict in that properties not listed are forbidden. The required names are passed separately, so
// a new property must be added to both arguments or it becomes optional.
json::Value strictObject(json::Object properties, json::Value required) {
  return json::Value(json::Object{{"type", "object"},
                                  {"properties", std::move(properties)},
                                  {"required", std::move(required)},
                                  {"additionalProperties", false}});
}

json::Value stringArray() { return json::Value(json::Object{{"type", "array"}, {"items", stringType()}}); }

// Text made only of white space counts as missing, so a model cannot fill a required field with
// blanks.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

json::Object systemExplorationDecisionOutputSchema() {
  // All four fields are required whatever the tool, so one that does not apply still has to be
  // present. The schema asks only for an integer timeout; its range is checked by the validator.
  json::Value action =
      strictObject(json::Object{{"tool", stringEnum(enumOf(kTools))},
                                {"selector", stringType()},
                                {"parameter_name", stringType()},
                                {"timeout_seconds", json::Value(json::Object{{"type", "integer"}})}},
                   requiredList({"tool", "selector", "parameter_name", "timeout_seconds"}));
  json::Value discovery =
      strictObject(json::Object{{"capability_id", stringType()},
                                {"name", stringType()},
                                {"category", stringEnum(enumOf(kCategories))},
                                {"description", stringType()},
                                {"trigger_selector", stringType()},
                                {"boundary_selector", stringType()},
                                {"required_parameters", stringArray()},
                                {"risk", stringEnum(enumOf(kRisks))},
                                {"status", stringEnum(enumOf(kDiscoveryStatuses))}},
                   requiredList({"capability_id", "name", "category", "description", "trigger_selector",
                                 "boundary_selector", "required_parameters", "risk", "status"}));
  // action is required but may be null, so a completed or blocked decision has to say outright
  // that it has none. authenticated and page_kind are required here, although the record itself
  // can do without them.
  json::Value top = strictObject(
      json::Object{
          {"schema",
           json::Value(json::Object{{"type", "string"}, {"const", kSystemExplorationDecisionSchema}})},
          {"status", stringEnum(enumOf(kStatuses))},
          {"authenticated", json::Value(json::Object{{"type", "boolean"}})},
          {"page_kind", stringEnum(enumOf(kPageKinds))},
          {"reason", stringType()},
          {"action",
           json::Value(json::Object{
               {"anyOf", json::Value(json::Array{action, json::Value(json::Object{{"type", "null"}})})}})},
          {"discoveries", json::Value(json::Object{{"type", "array"}, {"items", discovery}})},
          {"remaining_frontier", stringArray()}},
      requiredList({"schema", "status", "authenticated", "page_kind", "reason", "action", "discoveries",
                    "remaining_frontier"}));
  return top.AsObject();
}

// Call once per decision and before validation, since each call on an unauthenticated page raises
// the counter. The caller keeps the counter across the steps of one exploration.
void enforceExplorationAuthenticationGate(systemExplorationDecision& d, bool catalog_has_entries,
                                          int& unauthenticated_steps) {
  // Either sign is enough: authenticated true together with page_kind login_or_guest still counts
  // as unauthenticated. An absent authenticated field says nothing, and the page kind decides.
  const bool unauthenticated = (d.Authenticated && !*d.Authenticated) || d.PageKind == "login_or_guest" ||
                               d.PageKind == "verification_gate";
  // Done before the early return, so a blocked decision loses its discoveries on an authenticated
  // page too.
  if (unauthenticated || d.Status == "blocked") d.Discoveries.clear();
  if (!unauthenticated) {
    unauthenticated_steps = 0;
    return;
  }
  ++unauthenticated_steps;
  // Exploration cannot be finished in front of a login, so completed becomes blocked. The action
  // goes as well, because the validator refuses a terminal decision that has one. A reason given
  // by the model is kept.
  if (d.Status == "completed") {
    d.Status = "blocked";
    d.Action.reset();
    if (blank(d.Reason)) d.Reason = std::string(kGateCompletedUnauthenticated);
    return;
  }
  // Leaves room for a click that leads on to the login form, even on a verification page. Clicks
  // pass at steps 1 and 2; the third in a row falls through to the rule below.
  if (d.Action && d.Action->Tool == "web_click" && unauthenticated_steps <= 2) return;
  // A verification page blocks at once. A login page blocks only without catalog entries and from
  // the second step: a web_fill passes at step 1 and is blocked at step 2. With entries the login
  // attempt may go on.
  if (d.PageKind == "verification_gate" || (!catalog_has_entries && unauthenticated_steps >= 2)) {
    d.Status = "blocked";
    d.Action.reset();
    if (blank(d.Reason)) d.Reason = std::string(kGateBlocked);
  }
}

// observed holds the selectors of the current observation. Discoveries are checked before the
// status, so a bad one fails a completed decision as well.
base::Status validateSystemExplorationDecision(const std::set<std::string>& observed,
                                               const systemExplorationDecision& d,
                                               const systemExplorationRequest& request) {
  if (d.Schema != kSystemExplorationDecisionSchema) return base::Fail(kDecisionSchemaInvalid);
  for (const systemCapabilityDiscovery& c : d.Discoveries) {
    if (blank(c.CapabilityID) || blank(c.Name) || !oneOf(kCategories, c.Category) || !oneOf(kRisks, c.Risk) ||
        !oneOf(kDiscoveryStatuses, c.Status)) {
      return base::Fail(kDiscoveryInvalid);
    }
    // An empty selector means the control is not visible now and is allowed. Any other must equal
    // an observed one character for character.
    if ((!c.TriggerSelector.empty() && !observed.contains(c.TriggerSelector)) ||
        (!c.BoundarySelector.empty() && !observed.contains(c.BoundarySelector))) {
      return base::Fail(kDiscoverySelectorNotObserved);
    }
    for (const std::string& p : c.RequiredParameters) {
      if (blank(p)) return base::Fail(kDiscoveryParameterInvalid);
    }
  }
  if (d.Status == "completed" || d.Status == "blocked") {
    if (d.Action) return base::Fail(kTerminalDecisionHasAction);
    return base::Ok();
  }
  // Catches both an unknown status and the status action without an action, so the dereference
  // below is valid.
  if (d.Status != "action" || !d.Action) return base::Fail(kDecisionStatusInvalid);
  const systemExplorationAction& a = *d.Action;
  // Going back and waiting touch no element and need no selector. An unknown tool is held to this
  // rule too, so it may fail on its selector before its name is reached.
  if (a.Tool != "web_back" && a.Tool != "web_wait") {
    if (blank(a.Selector) || !observed.contains(a.Selector)) return base::Fail(kActionSelectorNotObserved);
  }
  if (a.Tool == "web_back" || a.Tool == "web_click" || a.Tool == "web_authenticate") return base::Ok();
  if (a.Tool == "web_wait") {
    // 1 and 30 are accepted, 0 and 31 are not. The other tools' timeouts are not looked at.
    if (a.TimeoutSeconds < 1 || a.TimeoutSeconds > 30) return base::Fail(kWaitTimeoutInvalid);
    return base::Ok();
  }
  if (a.Tool == "web_fill" || a.Tool == "web_select") {
    const std::string name = base::TrimSpace(a.ParameterName);
    // start_url and target_origin are refused even when the request has them, so neither can be
    // typed into a page. A request without parameters allows no fill or select at all.
    if (name.empty() || name == "start_url" || name == "target_origin" || !request.Parameters ||
        !request.Parameters->Contains(name)) {
      return base::Fail(kActionParameterInvalid);
    }
    return base::Ok();
  }
  return base::Fail(kActionToolInvalid);
}

}  // namespace apps::marrowfin::domain::software_robot_authoring
