/*
 * Pins down what a model's exploration decision must pass before it is acted on. The first test
 * compiles the output schema, runs whole JSON decisions through it and decodes one into the
 * record. The second feeds decisions to the authentication gate, which rewrites the decision and a
 * counter in place. The third checks the validator against a fixed set of observed selectors and
 * request parameters, expecting either success or one exact error code. Two builders supply
 * well-formed records, and the tables vary them a little per case.
 */
#include "apps/marrowfin/domain/software_robot_authoring/exploration_decision.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "apps/marrowfin/domain/software_robot_authoring/helpers.h"
#include "base/json/writer.h"
#include "base/jsonschema/jsonschema.h"

namespace apps::marrowfin::domain::software_robot_authoring {
namespace {

namespace j = base::json;

// Builds an authenticated decision around the given action. Discoveries and the remaining frontier
// are left at their defaults, so a test that needs discoveries sets them itself.
systemExplorationDecision decisionAction(systemExplorationAction action) {
  return systemExplorationDecision{.Schema = std::string(kSystemExplorationDecisionSchema),
                                   .Status = "action",
                                   .Authenticated = true,
                                   .PageKind = "authenticated_workspace",
                                   .Reason = "next branch",
                                   .Action = std::move(action)};
}

// Builds a discovery that validates as it stands: its trigger "#search" is in the observed set of
// the validation test, and its empty boundary selector is accepted.
systemCapabilityDiscovery decisionDiscovery() {
  return systemCapabilityDiscovery{.CapabilityID = "orders.query",
                                   .Name = "Query orders",
                                   .Category = "query",
                                   .TriggerSelector = "#search",
                                   .BoundarySelector = "",
                                   .RequiredParameters = {"customer"},
                                   .Risk = "low",
                                   .Status = "form_observed"};
}

TEST(ExplorationDecision, OutputSchemaIsStrictAndAcceptsAWellFormedDecision) {
  const j::Object schema = systemExplorationDecisionOutputSchema();
  // Every object lists all its properties as required and allows nothing more.
  std::function<void(const j::Object&, std::string)> strict = [&](const j::Object& o, std::string path) {
    if (const j::Object* props = o.FindObject("properties")) {
      SCOPED_TRACE(path);
      EXPECT_EQ(o.FindBool("additionalProperties"), std::optional<bool>(false));
      const j::Array* required = o.FindArray("required");
      // A failed ASSERT returns from this call of the lambda alone, which is enough to keep the
      // next line from dereferencing null; the outer walk goes on.
      ASSERT_NE(required, nullptr);
      EXPECT_EQ(required->size(), props->size());
      for (const auto& [name, sub] : props->members()) {
        // The path grows with each level, so a failure deep in the schema names the property it
        // belongs to.
        if (sub.IsObject()) strict(sub.AsObject(), path + "/" + name);
      }
    }
    if (const j::Object* items = o.FindObject("items")) strict(*items, path + "[]");
    // Alternatives of a nullable or variant member are walked too; otherwise an object schema
    // inside anyOf would escape the strictness check.
    if (const j::Array* any = o.FindArray("anyOf")) {
      for (const j::Value& v : *any) strict(v.AsObject(), path + "|");
    }
  };
  strict(schema, "");
  // Comparing the serialised array fixes the order of the top-level names as well as their
  // presence.
  auto first = j::Write(j::Value(*schema.FindArray("required")));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(
      *first,
      R"(["schema","status","authenticated","page_kind","reason","action","discoveries","remaining_frontier"])");

  auto compiled = base::jsonschema::CompileValue(j::Value(schema), {});
  ASSERT_TRUE(compiled.has_value()) << compiled.error().text();
  struct Case {
    const char* name;
    std::string decision;
    bool valid;
  };
  // Ends in a comma so that each case can append the remaining members. The case with another
  // schema id spells out its whole object, because this prefix already fixes the id.
  const std::string head = R"({"schema":"tessiva.software_robot_system_exploration_decision.v1",)";
  const Case cases[] = {
      {"action",
       head + R"("status":"action","authenticated":true,"page_kind":"authenticated_workspace","reason":"r",
        "action":{"tool":"web_click","selector":"#a","parameter_name":"","timeout_seconds":0},
        "discoveries":[{"capability_id":"c","name":"n","category":"query","description":"","trigger_selector":"#a",
        "boundary_selector":"","required_parameters":[],"risk":"low","status":"entry_observed"}],"remaining_frontier":[]})",
       true},
      {"completed with null action",
       head + R"("status":"completed","authenticated":true,"page_kind":"authenticated_workspace",
        "reason":"","action":null,"discoveries":[],"remaining_frontier":["x"]})",
       true},
      {"other schema id",
       R"({"schema":"v2","status":"completed","authenticated":true,"page_kind":"authenticated_workspace",
        "reason":"","action":null,"discoveries":[],"remaining_frontier":[]})",
       false},
      {"extra member",
       head + R"("status":"completed","authenticated":true,"page_kind":"authenticated_workspace",
        "reason":"","action":null,"discoveries":[],"remaining_frontier":[],"value":"secret"})",
       false},
      {"tool outside the six",
       head + R"("status":"action","authenticated":true,"page_kind":"authenticated_workspace","reason":"",
        "action":{"tool":"web_commit","selector":"#a","parameter_name":"","timeout_seconds":0},"discoveries":[],"remaining_frontier":[]})",
       false},
  };
  // Validate receives the raw JSON text, so these cases exercise the schema alone, without the
  // record decoder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compiled->Validate(c.decision).has_value(), c.valid);
  }

  systemExplorationDecision decoded;
  // The leading prose shows that decodeJSONMessage finds the object inside a message that does not
  // start with JSON.
  ASSERT_TRUE(decodeJSONMessage("Here it is: " + cases[0].decision, decoded).has_value());
  ASSERT_TRUE(decoded.Action.has_value());
  EXPECT_EQ(decoded.Action->Tool, "web_click");
  EXPECT_EQ(decoded.Authenticated, std::optional<bool>(true));
}

TEST(ExplorationDecision, AuthenticationGate) {
  // One call of the gate: the decision and counter going in, then the status, action, reason and
  // counter expected afterwards.
  struct Step {
    const char* name;
    systemExplorationDecision in;
    bool catalog;
    int counter_before;
    const char* status;
    bool action_kept;
    const char* reason;
    int counter_after;
  };
  auto click = decisionAction({.Tool = "web_click", .Selector = "#login-link"});
  click.Authenticated = false;
  click.PageKind = "login_or_guest";
  // The empty reason makes it visible whether the gate wrote one: it stays empty when the click
  // passes and becomes a gate text when the click is blocked.
  click.Reason = "";
  click.Discoveries = {decisionDiscovery()};
  auto fill = decisionAction({.Tool = "web_fill", .Selector = "#user", .ParameterName = "account"});
  fill.Authenticated = false;
  // With no page kind given, Authenticated being false is what makes this decision count as
  // unauthenticated.
  fill.PageKind = "";
  auto gate = click;
  gate.PageKind = "verification_gate";
  // The flag claims a login, yet the expected result is a block with the counter going from 0 to
  // 1: a verification gate outweighs the flag.
  gate.Authenticated = true;
  gate.Action->Tool = "web_fill";
  auto completed = click;
  completed.Status = "completed";
  // A completed decision carries no action, so the gate has to turn it into a blocked one by its
  // status and page kind.
  completed.Action.reset();
  auto workspace = decisionAction({.Tool = "web_click", .Selector = "#orders"});
  workspace.Discoveries = {decisionDiscovery()};
  // Stays authenticated, so the counter falls back to 0 and the decision keeps its own reason, but
  // its discoveries are still expected to be cleared.
  auto blocked_here = workspace;
  blocked_here.Status = "blocked";
  blocked_here.Action.reset();
  // The steps hold plain char pointers into these two strings, so both must be declared before the
  // table and outlive it.
  const std::string first_text(kGateCompletedUnauthenticated), second_text(kGateBlocked);
  // Without a catalogue two unauthenticated clicks pass: counter 0 becomes 1, 1 becomes 2, and the
  // call that finds 2 is blocked and leaves 3. With a catalogue the same call passes, though the
  // counter still rises. An authenticated decision takes the counter from 4 to 0.
  const Step steps[] = {
      {"click on the first login page", click, false, 0, "action", true, "", 1},
      {"click on the second", click, false, 1, "action", true, "", 2},
      {"click on the third without catalogue", click, false, 2, "blocked", false, second_text.c_str(), 3},
      {"click on the third with a catalogue", click, true, 2, "action", true, "", 3},
      {"fill with a catalogue", fill, true, 5, "action", true, "next branch", 6},
      {"fill without catalogue, first step", fill, false, 0, "action", true, "next branch", 1},
      {"verification gate", gate, true, 0, "blocked", false, second_text.c_str(), 1},
      {"completed on a login page", completed, true, 0, "blocked", false, first_text.c_str(), 1},
      {"authenticated resets", workspace, false, 4, "action", true, "next branch", 0},
      {"blocked authenticated", blocked_here, false, 1, "blocked", false, "next branch", 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The gate edits its argument, so it gets a copy; the untouched input is needed again for the
    // discoveries check below.
    systemExplorationDecision d = s.in;
    int counter = s.counter_before;
    enforceExplorationAuthenticationGate(d, s.catalog, counter);
    EXPECT_EQ(d.Status, s.status);
    EXPECT_EQ(d.Action.has_value(), s.action_kept);
    EXPECT_EQ(d.Reason, s.reason);
    EXPECT_EQ(counter, s.counter_after);
    // The counter rises on unauthenticated decisions and is reset to 0 otherwise, so its final
    // value tells the two apart.
    const bool unauthenticated = s.counter_after > 0;
    // Discoveries survive just when the user is logged in and the decision is not blocked; an
    // input that had none stays empty in either case.
    EXPECT_EQ(d.Discoveries.empty(), unauthenticated || d.Status == "blocked" || s.in.Discoveries.empty());
  }
}

TEST(ExplorationDecision, Validation) {
  const std::set<std::string> observed = {"#search", "#save", "#customer", "#orders"};
  systemExplorationRequest request;
  // start_url is present on purpose: the case that fills it must fail because of its name, not
  // because the parameter is missing.
  request.Parameters = j::Object{{"customer", "Acme"}, {"start_url", "https://app.test/"}};
  struct Case {
    const char* name;
    systemExplorationDecision d;
    std::string code;  // empty: valid
  };
  // Takes the decision by value, so a change made for one case cannot leak into the next.
  auto with = [](systemExplorationDecision d, auto change) {
    change(d);
    return d;
  };
  const auto base_action = decisionAction({.Tool = "web_click", .Selector = "#orders"});
  // Gives the base decision a single valid discovery and lets the case spoil one field of it, so
  // the expected code can be traced to that field.
  const auto one = [&](auto change) {
    auto d = base_action;
    d.Discoveries = {decisionDiscovery()};
    change(d.Discoveries[0]);
    return d;
  };
  // Selectors are compared exactly: "#save " and "#orders " fail although the forms without the
  // blank were observed. Parameter names are trimmed first, so " customer " passes. Waits of 0 and
  // 31 seconds fail while 30 passes, which marks the upper bound as inclusive.
  const Case cases[] = {
      {"click on an observed selector", base_action, ""},
      {"other schema", with(base_action, [](auto& d) { d.Schema = "v0"; }),
       std::string(kDecisionSchemaInvalid)},
      {"discovery ok", one([](auto&) {}), ""},
      {"category with a capital", one([](auto& c) { c.Category = "Query"; }), std::string(kDiscoveryInvalid)},
      {"blank name", one([](auto& c) { c.Name = " "; }), std::string(kDiscoveryInvalid)},
      {"risk outside the three", one([](auto& c) { c.Risk = "critical"; }), std::string(kDiscoveryInvalid)},
      {"status outside the four", one([](auto& c) { c.Status = "done"; }), std::string(kDiscoveryInvalid)},
      {"trigger not observed", one([](auto& c) { c.TriggerSelector = "#nowhere"; }),
       std::string(kDiscoverySelectorNotObserved)},
      {"boundary with a blank", one([](auto& c) { c.BoundarySelector = "#save "; }),
       std::string(kDiscoverySelectorNotObserved)},
      {"blank parameter", one([](auto& c) {
         // One blank entry is enough to reject the list, even behind a good one.
         c.RequiredParameters = {"a", " "};
       }),
       std::string(kDiscoveryParameterInvalid)},
      {"completed without action",
       with(base_action,
            [](auto& d) {
              // Status and action must change together, since a terminal status that still has an
              // action is an error of its own.
              d.Status = "completed";
              d.Action.reset();
            }),
       ""},
      {"blocked with action", with(base_action, [](auto& d) { d.Status = "blocked"; }),
       std::string(kTerminalDecisionHasAction)},
      {"action without action", with(base_action, [](auto& d) { d.Action.reset(); }),
       std::string(kDecisionStatusInvalid)},
      {"unknown status", with(base_action, [](auto& d) { d.Status = "explore"; }),
       std::string(kDecisionStatusInvalid)},
      {"selector with a trailing space", with(base_action, [](auto& d) { d.Action->Selector = "#orders "; }),
       std::string(kActionSelectorNotObserved)},
      {"click without selector", with(base_action, [](auto& d) { d.Action->Selector = ""; }),
       std::string(kActionSelectorNotObserved)},
      {"back without selector", decisionAction({.Tool = "web_back"}), ""},
      {"wait 0", decisionAction({.Tool = "web_wait", .TimeoutSeconds = 0}), std::string(kWaitTimeoutInvalid)},
      {"wait 31", decisionAction({.Tool = "web_wait", .TimeoutSeconds = 31}),
       std::string(kWaitTimeoutInvalid)},
      {"wait 30", decisionAction({.Tool = "web_wait", .TimeoutSeconds = 30}), ""},
      {"fill a parameter (padded name)",
       decisionAction({.Tool = "web_fill", .Selector = "#customer", .ParameterName = " customer "}), ""},
      {"fill start_url although present",
       decisionAction({.Tool = "web_fill", .Selector = "#customer", .ParameterName = "start_url"}),
       std::string(kActionParameterInvalid)},
      {"select an unknown parameter",
       decisionAction({.Tool = "web_select", .Selector = "#customer", .ParameterName = "region"}),
       std::string(kActionParameterInvalid)},
      {"commit is no exploration tool", decisionAction({.Tool = "web_commit", .Selector = "#save"}),
       std::string(kActionToolInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = validateSystemExplorationDecision(observed, c.d, request);
    if (c.code.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      // Stops the test here if validation succeeded, because error() below may be read only on a
      // failed result.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.code);
    }
  }
}

}  // namespace
}  // namespace apps::marrowfin::domain::software_robot_authoring
