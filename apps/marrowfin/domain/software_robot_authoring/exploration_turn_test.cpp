#include "apps/marrowfin/domain/software_robot_authoring/exploration_turn.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/writer.h"

namespace apps::marrowfin::domain::software_robot_authoring {
namespace {

namespace j = base::json;

// One scripted answer of a session attempt.
struct TurnScript {
  std::string error;  // "-" : no error
  std::string status;
  std::string error_message;
};

// A session answering from a script; counts plain and image turns.
class TurnScriptedSession : public MultimodalExplorationReasoningSession {
 public:
  explicit TurnScriptedSession(std::vector<TurnScript> script) : script_(std::move(script)) {}
  base::Status Close() override { return base::Ok(); }
  base::Status Decide(const base::Context& ctx, std::string_view, const j::Object&,
                      ExplorationReasoningTurn& turn) override {
    ++plain;
    return answer(ctx, turn);
  }
  base::Status DecideWithImages(const base::Context& ctx, std::string_view,
                                const std::vector<std::string>& images, const j::Object&,
                                ExplorationReasoningTurn& turn) override {
    ++with_images;
    last_images = images;
    return answer(ctx, turn);
  }
  ExplorationReasoningSessionInfo Info() const override { return {}; }

  int plain = 0, with_images = 0;
  std::vector<std::string> last_images;
  bool attempt_had_deadline = true;

 private:
  base::Status answer(const base::Context& ctx, ExplorationReasoningTurn& turn) {
    const TurnScript& s = script_[std::min<std::size_t>(calls_++, script_.size() - 1)];
    turn.TurnID = "turn-" + std::to_string(calls_);
    turn.Status = s.status;
    turn.ErrorMessage = s.error_message;
    if (s.error != "-") return base::Fail(s.error);
    return base::Ok();
  }
  std::vector<TurnScript> script_;
  std::size_t calls_ = 0;
};

// A session without image support.
class TurnPlainSession : public ExplorationReasoningSession {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Status Decide(const base::Context&, std::string_view, const j::Object&,
                      ExplorationReasoningTurn& turn) override {
    ++plain;
    turn.Status = "completed";
    return base::Ok();
  }
  ExplorationReasoningSessionInfo Info() const override { return {}; }
  int plain = 0;
};

// Pauses that return at once, counted; optionally cancelling the caller's context.
class TurnPauseClock : public base::Clock {
 public:
  base::Timestamp Now() const override { return base::RealClock().Now(); }
  std::chrono::steady_clock::time_point SteadyNow() const override { return base::RealClock().SteadyNow(); }
  base::Status Sleep(const base::Context& ctx, std::chrono::nanoseconds d) const override {
    ++pauses;
    last = d;
    if (cancel) cancel->Cancel();
    return ctx.Err();
  }
  mutable int pauses = 0;
  mutable std::chrono::nanoseconds last{0};
  const base::Context* cancel = nullptr;
};

TEST(ExplorationTurn, AttemptsAndFailureTexts) {
  const TurnScript transient{"-", "failed", "upstream STREAM DISCONNECTED before completion"};
  struct Case {
    const char* name;
    int attempts_setting;
    std::vector<TurnScript> script;
    int calls;
    std::string error;  // empty: success
  };
  const std::string failed = std::string(kDecisionTurnFailed) + ":";
  const Case cases[] = {
      {"7 attempts mean 3", 7, {transient}, 3, failed + transient.error_message},
      {"0 means 2", 0, {transient}, 2, failed + transient.error_message},
      {"-1 means 2", -1, {transient}, 2, failed + transient.error_message},
      {"1 is a single attempt", 1, {transient}, 1, failed + transient.error_message},
      {"second attempt succeeds", 3, {transient, {"-", "completed", ""}}, 2, ""},
      {"an error text that is transient",
       2,
       {{"codex_app_server_rpc_error:timed out", "", ""}, {"-", "completed", ""}},
       2,
       ""},
      {"no transient condition", 3, {{"-", "failed", "  model refused  "}}, 1, failed + "model refused"},
      {"neither message nor status", 3, {{"-", "", ""}}, 1, failed + "unknown"},
      {"an error with a blank text", 3, {{"", "", "timeout"}}, 1, failed + "unknown_failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnScriptedSession session(c.script);
    TurnPauseClock clock;
    Config config;
    config.DecisionAttempts = c.attempts_setting;
    auto turn =
        runExplorationDecisionTurnWithImages(base::Context(), config, &session, "input", {}, {}, &clock);
    EXPECT_EQ(session.plain, c.calls);
    EXPECT_EQ(clock.pauses, c.calls - 1);
    if (clock.pauses > 0) {
      EXPECT_EQ(clock.last, kDecisionRetryPause);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(turn.has_value()) << turn.error().text();
      EXPECT_EQ(turn->Status, "completed");
      EXPECT_EQ(turn->TurnID, "turn-" + std::to_string(c.calls));
    } else {
      ASSERT_FALSE(turn.has_value());
      EXPECT_EQ(turn.error().text(), c.error);
    }
  }
}

TEST(ExplorationTurn, ImagesSessionsAndCancellation) {
  const Config config;
  auto none = runExplorationDecisionTurnWithImages(base::Context(), config, nullptr, "input", {}, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), kProviderSessionInvalid);

  TurnPlainSession plain;
  ASSERT_TRUE(runExplorationDecisionTurnWithImages(base::Context(), config, &plain, "in", {},
                                                   {"data:image/png;base64,AA"})
                  .has_value());
  EXPECT_EQ(plain.plain, 1) << "a session without images gets a plain turn";

  TurnScriptedSession multi({{"-", "completed", ""}});
  ASSERT_TRUE(runExplorationDecisionTurnWithImages(base::Context(), config, &multi, "in", {}, {"data:x"})
                  .has_value());
  ASSERT_TRUE(
      runExplorationDecisionTurnWithImages(base::Context(), config, &multi, "in", {}, {}).has_value());
  EXPECT_EQ(multi.with_images, 1);
  EXPECT_EQ(multi.plain, 1);
  EXPECT_EQ(multi.last_images, std::vector<std::string>{"data:x"});

  // The caller's context ending during the pause ends the turn with its error.
  const base::Context caller = base::Context::WithCancel(base::Context());
  TurnScriptedSession retried({{"-", "failed", "connection reset by peer"}});
  TurnPauseClock clock;
  clock.cancel = &caller;
  auto cut = runExplorationDecisionTurnWithImages(caller, config, &retried, "in", {}, {}, &clock);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text(), base::kContextCanceled);
  EXPECT_EQ(retried.plain, 1);

  // An ended caller never retries.
  ExplorationReasoningTurn t{.Status = "failed", .ErrorMessage = "Deadline Exceeded"};
  EXPECT_TRUE(retryableExplorationDecisionFailure(base::Context(), nullptr, t));
  EXPECT_FALSE(retryableExplorationDecisionFailure(caller, nullptr, t));
}

TEST(ExplorationTurn, InputDocumentShowsNamesNeverValues) {
  systemExplorationRequest request;
  request.TargetOrigin = "https://app.test";
  request.ExplorationScope = "orders";
  request.MaximumSteps = 40;
  request.MaximumStates = 12;
  request.Parameters = j::Object{{"account", "alice-secret-value"}, {"start_url", "https://app.test/"}};
  request.ParameterDefinitions = std::vector<webParameterDefinition>{{" account ", " login account "}};
  explorationAccumulator graph;
  const j::Value observed(
      j::Object{{"receipt", j::Object{{"after_state_hash", "sha256:1"}, {"receipt_ref", "r1"}}},
                {"observation", j::Object{{"url", "https://app.test/"}, {"title", "Login"}}}});
  const std::string state = graph.addObservation(observed);
  graph.mergeDiscoveries(state, "r1", {{.CapabilityID = "login", .Status = "entry_observed"}});
  const std::string text =
      explorationTurnInputText(systemExplorationTurnInput(1, request, state, graph, observed, nullptr));
  EXPECT_EQ(text.find("alice-secret-value"), std::string::npos) << text;
  // A document built in memory is written with its keys in ascending order.
  const std::string want =
      "CURRENT INPUT JSON:\n"
      R"({"business_commits_allowed":false,"current_observation":{"observation":{"title":"Login",)"
      R"("url":"https://app.test/"},"receipt":{"after_state_hash":"sha256:1","receipt_ref":"r1"}},)"
      R"("current_state_id":")" +
      state +
      R"(","exploration_scope":"orders","known_capability_count":1,"last_action_result":null,)"
      R"("maximum_states":12,"maximum_steps":40,"mode":"system_exploration_next_action",)"
      R"("parameter_catalog":[{"description":"login account","name":"account"}],)"
      R"("recent_known_capabilities":[{"capability_id":"login","status":"entry_observed"}],)"
      R"("recent_visited_states":[{"labels":null,"state_id":")" +
      state +
      R"(","title":"Login","url":"https://app.test/"}],"step":1,"target_origin":"https://app.test",)"
      R"("visited_state_count":1})";
  EXPECT_EQ(text, want);
}

}  // namespace
}  // namespace apps::marrowfin::domain::software_robot_authoring
