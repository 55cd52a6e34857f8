#include "apps/marrowfin/domain/software_robot_authoring/exploration_graph.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/marrowfin/domain/software_robot_authoring/helpers.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace apps::marrowfin::domain::software_robot_authoring {
namespace {

namespace j = base::json;

j::Value graphElement(std::string selector, std::string text, bool interactive = true,
                      std::string name = "") {
  return j::Value(
      j::Object{{"selector", selector}, {"text", text}, {"name", name}, {"interactive", interactive}});
}

// An observation tool result as the receipt collector answers it.
j::Value graphObservation(std::string url, std::string title, j::Array elements, std::string after_hash,
                          std::string receipt_ref) {
  j::Object receipt{{"receipt_ref", receipt_ref}, {"sequence", 1},           {"tool", "web_observe"},
                    {"action_type", "observe"},   {"before_state_hash", ""}, {"after_state_hash", after_hash},
                    {"side_effect", false},       {"status", "succeeded"}};
  return j::Value(
      j::Object{{"receipt", receipt},
                {"observation", j::Object{{"url", url}, {"title", title}, {"elements", elements}}}});
}

std::string graphJSON(const systemExplorationReport& r) {
  auto bytes = j::Encode(r);
  return bytes ? *bytes : "<error>";
}

TEST(ExplorationGraph, StatesAreKeptByTheirFirstObservation) {
  explorationAccumulator g;
  const std::string first =
      g.addObservation(graphObservation(" https://u:p@app.test/orders?page=2#top ", " Orders ",
                                        {graphElement("#a", "Open")}, "sha256:abc", "r1"));
  const std::string again = g.addObservation(
      graphObservation("https://app.test/other", "Other", {graphElement("#b", "Close")}, "sha256:abc", "r2"));
  EXPECT_EQ(first, again);
  EXPECT_EQ(first, "state_" + shortID("sha256:abc"));
  ASSERT_EQ(g.stateCount(), 1u);
  const systemExplorationState* s = g.state(first);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->URL, "https://app.test/orders?page=2");
  EXPECT_EQ(s->Title, "Orders");
  EXPECT_EQ(s->VisibleControlLabels, std::vector<std::string>{"Open"});
  EXPECT_EQ(s->EvidenceRef, "r1");

  // Without the browser's digest the hash is the short id of the observation's canonical
  // text: member order does not matter, content does.
  j::Value a = graphObservation("https://app.test/x", "X", {}, "", "r3");
  auto reordered = j::Read(R"({"observation":{"elements":[],"title":"X","url":"https://app.test/x"},
                                "receipt":{"receipt_ref":"r4","after_state_hash":""}})");
  ASSERT_TRUE(reordered.has_value());
  const std::string fallback = g.addObservation(a);
  EXPECT_EQ(g.addObservation(*reordered), fallback);
  const systemExplorationState* fs = g.state(fallback);
  ASSERT_NE(fs, nullptr);
  ASSERT_EQ(fs->StateHash.size(), std::string("sha256:").size() + 16);
  EXPECT_TRUE(fs->StateHash.starts_with("sha256:"));
  EXPECT_EQ(fs->StateHash.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_NE(g.addObservation(graphObservation("https://app.test/x", "Y", {}, "", "r5")), fallback);

  // A receipt that does not read as one counts as empty: no reference, fallback hash.
  auto odd = j::Read(R"({"receipt":{"sequence":"one","after_state_hash":"sha256:zzz","receipt_ref":"r6"},
                          "observation":{"url":5,"title":"Odd"}})");
  ASSERT_TRUE(odd.has_value());
  const systemExplorationState* os = g.state(g.addObservation(*odd));
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->EvidenceRef, "");
  EXPECT_NE(os->StateHash, "sha256:zzz");
  EXPECT_EQ(os->URL, "");
  EXPECT_EQ(os->Title, "Odd");
}

TEST(ExplorationGraph, LabelsOfInteractiveControls) {
  j::Array many;
  for (int i = 0; i < 40; ++i)
    many.push_back(graphElement("#c" + std::to_string(i), "Control " + std::to_string(i)));
  explorationAccumulator g;
  const std::string id =
      g.addObservation(graphObservation("https://app.test/", "Many", many, "sha256:many", "r"));
  ASSERT_EQ(g.state(id)->VisibleControlLabels.size(), 30u);
  EXPECT_EQ(g.state(id)->VisibleControlLabels.back(), "Control 29");
  auto summaries = g.stateSummaries(kTurnStateSummaries);
  ASSERT_EQ(summaries.size(), 1u);
  ASSERT_NE(summaries[0].FindArray("labels"), nullptr);
  EXPECT_EQ(summaries[0].FindArray("labels")->size(), 10u);

  auto mixed = j::Read(R"({"elements":[
      {"selector":"#a","text":" Save ","interactive":true},
      {"selector":"#b","text":"Hidden","interactive":false},
      {"selector":"#c","text":"unknown","interactive":true},
      {"selector":"#d","text":"  ","name":" Search ","interactive":true},
      {"selector":"#e","text":"Save","interactive":true},
      {"selector":"#f","text":"Quoted","interactive":"true"},
      {"selector":"#g","interactive":true}]})");
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(observationLabels(*mixed), (std::vector<std::string>{"Save", "Search"}));
  // Every element's selector counts, interactive or not; blanks do not.
  auto tool_result =
      j::Read(R"({"observation":{"elements":[{"selector":" #a "},{"selector":"#b","interactive":false},
                                   {"selector":"  "},{"text":"no selector"}]}})");
  ASSERT_TRUE(tool_result.has_value());
  EXPECT_EQ(observationSelectors(*tool_result), (std::set<std::string>{"#a", "#b"}));
}

TEST(ExplorationGraph, MinimizedURL) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://user:secret@app.test:8443/a/b?x=1&y=%20#frag", "https://app.test:8443/a/b?x=1&y=%20"},
      {"HTTP://app.test/", "http://app.test/"},
      {"https://app.test", "https://app.test"},
      {"https://app.test/p?", "https://app.test/p?"},
      {"https://app.test/%zz", ""},
      {"https://app.test/p#%zz", ""},
      {"https://app%2.test/", ""},
      {"://nothing", ""},
      {"https://app.test/\x01", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(minimizedURL(c.in), c.want);
  }
}

TEST(ExplorationGraph, DiscoveriesMergeByTrimmedLowerCaseID) {
  explorationAccumulator g;
  g.mergeDiscoveries("state_2", "r1",
                     {{.CapabilityID = " Orders.Query ",
                       .Name = " Query orders ",
                       .Category = "query",
                       .Description = "d1",
                       .TriggerSelector = " #search ",
                       .BoundarySelector = "",
                       .RequiredParameters = {"region", " customer "},
                       .Risk = "medium",
                       .Status = "form_observed"}});
  g.mergeDiscoveries("state_1", "r2",
                     {{.CapabilityID = "orders.query",
                       .Name = "Orders",
                       .Category = "navigation",
                       .Description = " d2 ",
                       .TriggerSelector = "#search",
                       .BoundarySelector = "#save",
                       .RequiredParameters = {"customer", "amount"},
                       .Risk = "low",
                       .Status = "commit_boundary_observed"},
                      {.CapabilityID = "orders.query", .Risk = "bogus", .Status = "partially_explored"}});
  const systemCapabilityCandidate* c = g.candidate("orders.query");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->CapabilityID, "orders.query");
  // The latest discovery wins name, description and category (even when blank).
  EXPECT_EQ(c->Name, "");
  EXPECT_EQ(c->Category, "");
  EXPECT_EQ(c->Risk, "medium") << "never falls back to a lower risk";
  EXPECT_EQ(c->Status, "commit_boundary_observed");
  EXPECT_EQ(c->EntryStateIDs, (std::vector<std::string>{"state_2", "state_1"}));
  EXPECT_EQ(c->TriggerSelectors, std::vector<std::string>{"#search"});
  EXPECT_EQ(c->BoundarySelectors, std::vector<std::string>{"#save"});
  EXPECT_EQ(c->RequiredParameters, (std::vector<std::string>{"region", "customer", "amount"}));
  EXPECT_EQ(c->EvidenceRefs, (std::vector<std::string>{"r1", "r2"}));

  // The report sorts the candidate's entry states and parameters.
  auto r = g.report("rec", "turn", {}, "sha256:h", {}, {}, "done");
  ASSERT_EQ(r.CapabilityCandidates.size(), 1u);
  EXPECT_EQ(r.CapabilityCandidates[0].EntryStateIDs, (std::vector<std::string>{"state_1", "state_2"}));
  EXPECT_EQ(r.CapabilityCandidates[0].RequiredParameters,
            (std::vector<std::string>{"amount", "customer", "region"}));
}

TEST(ExplorationGraph, SummariesStayBounded) {
  explorationAccumulator g;
  for (int i = 0; i < 30; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "cap_%02d", i);
    g.mergeDiscoveries("s", "r", {{.CapabilityID = id, .Status = "entry_observed"}});
  }
  auto caps = g.candidateSummaries(kTurnCandidateSummaries);
  ASSERT_EQ(caps.size(), 24u);
  EXPECT_EQ(*caps.front().FindString("capability_id"), "cap_06");
  EXPECT_EQ(*caps.back().FindString("capability_id"), "cap_29");
  EXPECT_EQ(*caps.back().FindString("status"), "entry_observed");
  EXPECT_EQ(g.candidateSummaries(0).size(), 30u);

  for (int i = 0; i < 10; ++i) {
    g.addObservation(graphObservation("https://app.test/" + std::to_string(i), "T" + std::to_string(i), {},
                                      "sha256:" + std::to_string(i), "r"));
  }
  auto states = g.stateSummaries(kTurnStateSummaries);
  ASSERT_EQ(states.size(), 8u);
  EXPECT_EQ(*states.front().FindString("title"), "T2");
  EXPECT_EQ(*states.back().FindString("title"), "T9");
  ASSERT_NE(states.back().Find("labels"), nullptr);
  EXPECT_TRUE(states.back().Find("labels")->IsNull());
  EXPECT_EQ(g.stateSummaries(-1).size(), 10u);
}

TEST(ExplorationGraph, ReportCoverage) {
  struct Case {
    std::vector<std::string> frontier;
    const char* reason;
    const char* want;
  };
  const Case cases[] = {
      {{}, "everything in scope was mapped", "agent_declared_complete"},
      {{}, "", "agent_declared_complete"},
      {{}, "blocked_frontier:login needed", "partial"},
      {{}, "blocked_frontier:", "partial"},
      {{}, "maximum_states_reached", "partial"},
      {{}, "maximum_steps_reached", "partial"},
      {{}, "decision_turn_unavailable", "partial"},
      {{"reports page"}, "completed", "partial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    explorationAccumulator g;
    g.setFrontier(c.frontier);
    EXPECT_EQ(g.report("rec", "t", {}, "", {}, {}, c.reason).CoverageStatus, c.want);
  }
}

TEST(ExplorationGraph, ReportRecord) {
  systemExplorationRequest request;
  request.TargetOrigin = "https://app.test";
  request.ExplorationScope = "orders";
  ExplorationReasoningSessionInfo info{.SessionID = "thread-1",
                                       .ProviderID = "local_codex_software_robot_system_explore",
                                       .ProviderType = "local_process",
                                       .Implementation = "codex_app_server",
                                       .ModelProvider = "openai",
                                       .Model = "gpt"};
  explorationAccumulator g;
  const std::string s1 =
      g.addObservation(graphObservation("https://app.test/", "Home", {}, "sha256:1", "r1"));
  g.addBlocked();
  auto none = g.report("rec-9", "turn-3", {{"input_tokens", 7}}, "sha256:bundle", request, info, "done");
  const std::string text = graphJSON(none);
  EXPECT_NE(
      text.find(
          R"("edges":null,"capability_candidates":[],"remaining_frontier":[],"executed_action_count":0,"blocked_action_count":1,)"),
      std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          R"("evidence_bundle_ref":"local://software-robot-recordings/rec-9/session.json","evidence_content_hash":"sha256:bundle"})"),
      std::string::npos)
      << text;
  EXPECT_TRUE(text.starts_with(
      R"({"schema":"tessiva.software_robot_system_exploration_report.v1","status":"mapped","coverage_status":"agent_declared_complete","recording_id":"rec-9","target_origin":"https://app.test","exploration_scope":"orders","side_effect_policy":"stop_before_commit","states":[)"))
      << text;
  EXPECT_EQ(none.CodexThreadID, "thread-1");
  EXPECT_EQ(none.CodexTurnID, "turn-3");
  EXPECT_EQ(none.Usage.at("input_tokens"), 7);

  // Edges are never merged, and keep the selector as the decision gave it.
  const std::string s2 =
      g.addObservation(graphObservation("https://app.test/o", "Orders", {}, "sha256:2", "r2"));
  const j::Value clicked = graphObservation("", "", {}, "sha256:2", "r-click");
  g.addEdge(s1, s2, clicked, {.Tool = "web_click", .Selector = " #orders"});
  g.addEdge(s1, s2, clicked, {.Tool = "web_click", .Selector = " #orders"});
  info.Implementation = "other";
  auto two = g.report("rec-9", "turn-4", {}, "", request, info, "done");
  ASSERT_EQ(two.Edges.size(), 2u);
  EXPECT_EQ(two.ExecutedActionCount, 2);
  EXPECT_EQ(two.Edges[0], (systemExplorationEdge{.FromStateID = s1,
                                                 .ToStateID = s2,
                                                 .Tool = "web_click",
                                                 .Selector = " #orders",
                                                 .EvidenceRef = "r-click"}));
  EXPECT_EQ(two.CodexThreadID, "");
  EXPECT_EQ(two.CodexTurnID, "");
  EXPECT_EQ(two.ReasoningSessionID, "thread-1");
  EXPECT_EQ(two.ReasoningTurnID, "turn-4");
  EXPECT_EQ(graphJSON(two).find("report_ref"), std::string::npos);
  two.ReportRef = "local://software-robot-recordings/rec-9/system-exploration-report.json";
  EXPECT_NE(graphJSON(two).find(R"("report_ref":"local://)"), std::string::npos);
}

TEST(ExplorationGraph, AppendUnique) {
  EXPECT_EQ(appendUnique({" a", "b "}, {"a", "", "  ", "B", "c", "b"}),
            (std::vector<std::string>{"a", "b", "B", "c"}));
  EXPECT_TRUE(appendUnique({}, {" ", ""}).empty());
}

}  // namespace
}  // namespace apps::marrowfin::domain::software_robot_authoring
