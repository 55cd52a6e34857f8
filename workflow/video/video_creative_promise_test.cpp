/*
 * Exercises the path from a planning context to a sealed promise set: a fixture context is
 * changed, compiled into promises, and the result is judged by the validator. The first two tests
 * start from a fresh context per case, covering what the compiler derives and what it refuses. The
 * later two start from one compiled set and alter that, resealing before validation so that the
 * content hash matches the altered lists. Results are compared as code strings, where an empty
 * string means the set was accepted.
 */
#include "workflow/video/video_creative_promise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "workflow/video/video_storyboard_test_fixture.h"

namespace workflow {
namespace {

using testfix::CodeOf;
using testfix::Hash;
using testfix::Target;
using testfix::UnsealedPlanningContext;
using Strings = std::vector<std::string>;

// Finds a promise by its short name, adding the fixed "ctx-1.promises." prefix, so "scene" looks
// up "ctx-1.promises.scene". The reference points into the set's own list: writing through it
// changes the set, and it must not be used after that list grows or shrinks. An unknown name
// throws, so a misspelt name in a test cannot pass silently.
VideoCreativePromise& Promise(VideoCreativePromiseSet& s, std::string_view name) {
  for (auto& p : *s.promises)
    if (p.promise_id == "ctx-1.promises." + std::string(name)) return p;
  throw std::logic_error("no such promise");
}

// Flattens states to "code=value" in list order, so an expected list checks the order as well as
// the content. The description is dropped and needs its own check.
Strings StateCodes(const VideoList<VideoCreativePromiseState>& states) {
  Strings out;
  for (const auto& s : Items(states)) out.push_back(s.state_code + "=" + s.value_code);
  return out;
}

// Yields one entry per assertion with repeats kept, so comparing with a single name also proves
// that the promise has exactly one observable.
Strings ObservableTargets(const VideoCreativePromise& p) {
  Strings out;
  for (const auto& o : Items(p.observable_assertions)) out.push_back(o.target_ref);
  return out;
}

// Joins the three fields that are decided together for a capability, so one string comparison
// catches a right capability paired with the wrong assurance or policy.
Strings Assurances(const VideoCreativePromise& p) {
  Strings out;
  for (const auto& r : Items(p.realization_requirements))
    out.push_back(r.capability_code + "/" + r.minimum_assurance + "/" + r.candidate_policy_code);
  return out;
}

// The compiler on a table of contexts, each result checked against the rules it must
// follow (targets, states, capabilities), and the compiled set accepted by the check.
TEST(VideoCreativePromiseCompiler, FollowsTheRulesOnEachContext) {
  // A row runs in field order: mutate edits the context before compilation, expect inspects the
  // compiled set, and validation is the code wanted from the validator afterwards.
  struct Case {
    const char* name;
    std::function<void(VideoStoryboardPlanningContext&)> mutate;
    std::function<void(VideoCreativePromiseSet&)> expect;
    std::string validation;  // the check of the compiled set against its context
  };
  const std::vector<Case> cases = {
      {"one source of each kind", [](auto&) {},
       [](VideoCreativePromiseSet& s) {
         // A fatal assertion inside this lambda returns from the lambda alone. The validation and
         // recompilation steps in the loop below still run for the case.
         ASSERT_EQ(Items(s.promises).size(), 11u);
         Strings ids;
         // Cutting the prefix leaves the short names in stored order. The expected list is
         // alphabetical, so this also pins that compiled promises come out sorted by id.
         for (const auto& p : *s.promises)
           ids.push_back(p.promise_id.substr(std::string("ctx-1.promises.").size()));
         EXPECT_EQ(ids, (Strings{"camera", "evidence", "focus", "identity", "intent", "look", "performance",
                                 "physics", "review", "scene", "timeline"}));
         EXPECT_EQ(s.promise_set_id, "ctx-1.promises");
         EXPECT_EQ(*Promise(s, "identity").target_refs, (Strings{"t.person", "t.product"}));
         // The observable names the first identity target in build order: persons first.
         EXPECT_EQ(ObservableTargets(Promise(s, "identity")), Strings{"t.person"});
         EXPECT_EQ(*Promise(s, "scene").target_refs, Strings{"t.scene"});
         EXPECT_EQ(*Promise(s, "intent").target_refs, Strings{"t.product"});
         // One state per semantic goal, with the goal's name placed after the "semantic_goal."
         // prefix and the value "required".
         EXPECT_EQ(StateCodes(Promise(s, "intent").target_state),
                   (Strings{"semantic_goal.brand=required", "semantic_goal.mood=required"}));
         EXPECT_EQ(StateCodes(Promise(s, "scene").target_state), Strings{"scene.steam=rise"});
         EXPECT_EQ((*Promise(s, "scene").target_state)[0].description, "soft, slow");
         // The scene's steam operation is reported under both the scene and the look promise,
         // differing just in the prefix of the state code.
         EXPECT_EQ(StateCodes(Promise(s, "look").target_state), Strings{"look.steam=rise"});
         // The duration is written with three decimals, so 10 seconds becomes "10.000_seconds". A
         // change in number formatting would change this value and with it the content hash.
         EXPECT_EQ(StateCodes(Promise(s, "timeline").target_state),
                   (Strings{"duration=10.000_seconds", "segment_duration=two_to_five_seconds"}));
         EXPECT_EQ(*Promise(s, "timeline").required_capabilities, Strings{"video.image_to_video.generate"});
         // Not video-to-video: the performance minimum path.
         const auto& perf = Promise(s, "performance");
         EXPECT_EQ(perf.importance, "critical");
         // The first entry comes from the context's forbidden drift and the second is added by the
         // performance path. The case with empty lists below keeps just the second, and the
         // video-to-video case just the first.
         EXPECT_EQ(*perf.forbidden,
                   (Strings{"no.extra_limbs", "non_target_control_channel_as_complete_performance"}));
         EXPECT_EQ(*perf.required_capabilities,
                   (Strings{"video.subject.motion.generate", "video.subject.performance.generate"}));
         EXPECT_EQ(StateCodes(perf.initial_state), Strings{"subject_performance=source_pose"});
         EXPECT_EQ(perf.performance_or_change_quality.shape, "directional_change");
         EXPECT_EQ(*Promise(s, "camera").required_capabilities, Strings{"video.camera.motion.compose_2d"});
         // The 2-D camera capability is paired with "exact" assurance. The 3-D case further down
         // gets a different assurance and policy, so the triple follows from the capability
         // chosen.
         EXPECT_EQ(Assurances(Promise(s, "camera")),
                   Strings{"video.camera.motion.compose_2d/exact/single_candidate_accept.v1"});
         EXPECT_EQ((*Promise(s, "review").realization_requirements)[0].requirement_id,
                   "ctx-1.promises.review.realization.video_quality_media_probe");
         // The audio domain is the one marked not applicable, and no promise is compiled for it.
         // Marking it active without adding a promise is a validation error, as a later test
         // shows.
         for (const auto& a : *s.domain_applicability) {
           const bool audio = a.domain == "language_audio_music_sync";
           EXPECT_EQ(a.status, audio ? "not_applicable" : "active") << a.domain;
         }
       },
       ""},
      {"many sources, two primaries",
       [](auto& c) {
         c.targets->push_back(Target("t.box", "product", "primary", "img.3"));
         c.targets->push_back(Target("t.logo", "brand", "supporting", "img.3"));
         c.targets->push_back(Target("t.hill", "scene", "context", "img.4"));
       },
       [](VideoCreativePromiseSet& s) {
         // Target refs are sorted by name, so t.box comes before t.product although it was
         // appended to the context later. The observable below follows context order instead and
         // still names t.product.
         EXPECT_EQ(*Promise(s, "intent").target_refs, (Strings{"t.box", "t.product"}));
         // The primary target is the first primary in context order.
         EXPECT_EQ(ObservableTargets(Promise(s, "intent")), Strings{"t.product"});
         EXPECT_EQ(*Promise(s, "identity").target_refs,
                   (Strings{"t.box", "t.logo", "t.person", "t.product"}));
         EXPECT_EQ(*Promise(s, "scene").target_refs, (Strings{"t.hill", "t.scene"}));
         // Six states match six targets: t.person, t.product and t.scene from the fixture plus the
         // three pushed above.
         EXPECT_EQ(Items(Promise(s, "focus").target_state).size(), 6u);
       },
       ""},
      {"scene and product only",
       [](auto& c) { std::erase_if(*c.targets, [](const auto& t) { return t.target_kind == "person"; }); },
       [](VideoCreativePromiseSet& s) {
         // With the person erased, the product is the sole identity target left, so the observable
         // moves from t.person to t.product.
         EXPECT_EQ(*Promise(s, "identity").target_refs, Strings{"t.product"});
         EXPECT_EQ(ObservableTargets(Promise(s, "identity")), Strings{"t.product"});
         EXPECT_EQ(*Promise(s, "scene").target_refs, Strings{"t.scene"});
       },
       ""},
      {"no person, brand or product",
       [](auto& c) {
         (*c.targets)[0].target_kind = "animal";
         (*c.targets)[1].target_kind = "prop";
       },
       [](VideoCreativePromiseSet& s) {
         // No target has an identity kind any more, so the promise falls back to the primary
         // target alone instead of being left without targets. The fallback goes by role, which is
         // why the changed kind of t.product does not matter.
         EXPECT_EQ(*Promise(s, "identity").target_refs, Strings{"t.product"});
       },
       ""},
      {"no scene target", [](auto& c) { (*c.targets)[2].target_kind = "prop"; },
       [](VideoCreativePromiseSet& s) {
         // The scene fallback is wider than the identity one: without a scene target it takes in
         // the three targets, whatever their kind. Its observable is put on the primary t.product,
         // not on t.person, which sorts first.
         EXPECT_EQ(*Promise(s, "scene").target_refs, (Strings{"t.person", "t.product", "t.scene"}));
         EXPECT_EQ(ObservableTargets(Promise(s, "scene")), Strings{"t.product"});
       },
       ""},
      {"empty optional sections",
       [](auto& c) {
         // The goals are made absent while the scene below becomes a present but empty map. The
         // two lead to different results: an empty state list for intent, and explicit "preserve"
         // states for scene and look.
         c.creative_direction.semantic_goals.reset();
         c.creative_direction.scene = std::map<std::string, VideoDirectorOperation>{};
         c.creative_direction.camera = {};
       },
       [](VideoCreativePromiseSet& s) {
         // The list must be present but empty. This check is fatal because the next line reads
         // through the optional, which is undefined when it holds nothing.
         ASSERT_TRUE(Promise(s, "intent").target_state.has_value());
         EXPECT_TRUE(Promise(s, "intent").target_state->empty());
         EXPECT_EQ(StateCodes(Promise(s, "scene").target_state), Strings{"scene=preserve"});
         EXPECT_EQ(StateCodes(Promise(s, "look").target_state), Strings{"look=preserve"});
         EXPECT_EQ(*Promise(s, "camera").required_capabilities, Strings{"video.camera.motion.compose_2d"});
       },
       // No semantic goal leaves the intent promise without a target state.
       "video_creative_promise_invalid:ctx-1.promises.intent"},
      {"empty preserve and forbidden lists",
       [](auto& c) {
         // Both lists stay present and merely lose their entries. The compiler turns that into
         // absent lists on the camera promise, and the validator then rejects the promise.
         c.preserve_constraints = Strings{};
         c.forbidden_drift = Strings{};
       },
       [](VideoCreativePromiseSet& s) {
         EXPECT_FALSE(Promise(s, "camera").preserve.has_value());
         EXPECT_FALSE(Promise(s, "camera").forbidden.has_value());
         // The performance promise still has a forbidden list, because its path adds an entry of
         // its own to whatever the context supplies.
         EXPECT_EQ(*Promise(s, "performance").forbidden,
                   Strings{"non_target_control_channel_as_complete_performance"});
       },
       "video_creative_promise_invalid:ctx-1.promises.camera"},
      {"conflicting change actions on video-to-video",
       [](auto& c) {
         // Of the two change actions, a_change is kept and b_change dropped, even though b_change
         // is listed first. The leading blank is trimmed from the kept action, and audio.x does
         // not reach the capabilities.
         c.operation_family = "video_to_video";
         c.creative_direction.requested_change_actions =
             Strings{"video.b_change", " video.a_change", "video.video_to_video.generate", "audio.x"};
       },
       [](VideoCreativePromiseSet& s) {
         const auto& perf = Promise(s, "performance");
         EXPECT_EQ(*perf.required_capabilities, (Strings{"video.a_change", "video.video_to_video.generate"}));
         // The change action is held to hard conditioning and a hard gate, while plain generation
         // is accepted through candidate comparison. Swapping the two policies would alter how a
         // candidate is accepted.
         EXPECT_EQ(Assurances(perf), (Strings{"video.a_change/hard_conditioned/single_candidate_hard_gate.v1",
                                              "video.video_to_video.generate/soft_semantic_with_reject/"
                                              "candidate.compare_then_accept.v1"}));
         // The chosen action is written into the intent text in its trimmed form, so the sentence
         // and the capability list must name the same action.
         EXPECT_EQ(perf.intent, "Create only the visible target-state change authorized by video.a_change.");
         EXPECT_EQ(StateCodes(perf.target_state), Strings{"authorized_change=visible_state_change"});
         EXPECT_EQ(*perf.forbidden, Strings{"no.extra_limbs"});
         EXPECT_EQ(*Promise(s, "physics").required_capabilities, Strings{"video.video_to_video.generate"});
       },
       ""},
      {"video-to-video without a change action",
       [](auto& c) {
         c.operation_family = "video_to_video";
         // The generation capability does not count as a change action. With nothing else
         // requested, the performance is to be preserved from the source and has no amplitude of
         // change.
         c.creative_direction.requested_change_actions = Strings{"video.video_to_video.generate"};
       },
       [](VideoCreativePromiseSet& s) {
         const auto& perf = Promise(s, "performance");
         EXPECT_EQ(StateCodes(perf.target_state), Strings{"source_performance=preserved"});
         EXPECT_EQ(perf.performance_or_change_quality.amplitude, "not_applicable");
         EXPECT_EQ(*perf.verification_requirements, Strings{"video.quality.motion.analyze"});
       },
       ""},
      {"padded video-to-video family",
       [](auto& c) {
         // The leading blank is trimmed when the timeline capability is built. The performance
         // promise nevertheless takes the path used for other families, so a_change is absent from
         // its capabilities.
         c.operation_family = " video_to_video";
         c.creative_direction.requested_change_actions = Strings{"video.a_change"};
       },
       [](VideoCreativePromiseSet& s) {
         EXPECT_EQ(*Promise(s, "timeline").required_capabilities, Strings{"video.video_to_video.generate"});
         EXPECT_EQ(*Promise(s, "performance").required_capabilities,
                   (Strings{"video.subject.motion.generate", "video.subject.performance.generate"}));
       },
       ""},
      {"3-D camera move and a fractional duration",
       [](auto& c) {
         // An orbit cannot be composed in 2-D, so the capability switches to generate_3d and the
         // assurance from "exact" to "hard_conditioned".
         c.creative_direction.camera.operation = "orbit_left";
         c.target_duration_seconds = 7.5;
       },
       [](VideoCreativePromiseSet& s) {
         EXPECT_EQ(Assurances(Promise(s, "camera")),
                   Strings{"video.camera.motion.generate_3d/hard_conditioned/single_candidate_hard_gate.v1"});
         EXPECT_EQ(StateCodes(Promise(s, "timeline").target_state)[0], "duration=7.500_seconds");
         // Each promise runs to the end of the target duration. Exact comparison of doubles works
         // here because 7.5 has an exact binary form.
         for (const auto& p : *s.promises) EXPECT_EQ(p.timeline.end_seconds, 7.5) << p.promise_id;
       },
       ""},
      {"change action with a blank inside",
       [](auto& c) {
         c.operation_family = "video_to_video";
         // Trimming affects the ends of an action, not its inside. The compiler therefore passes
         // the blank through unchanged, and it is the validator that refuses the capability code.
         c.creative_direction.requested_change_actions = Strings{"video.a change"};
       },
       [](VideoCreativePromiseSet& s) {
         EXPECT_EQ((*Promise(s, "performance").required_capabilities)[0], "video.a change");
       },
       "video_creative_promise_realization_invalid:ctx-1.promises.performance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context per case keeps one row's mutation from leaking into the next.
    VideoStoryboardPlanningContext ctx = UnsealedPlanningContext();
    c.mutate(ctx);
    auto set = CompileVideoCreativePromiseSet(ctx);
    // Compilation must succeed even in rows whose validation fails: the compiler does not reject a
    // set that the validator will refuse. A failure here ends the whole test, so later rows do not
    // run.
    ASSERT_TRUE(set.has_value()) << set.error().text();
    // The lambda gets the set by mutable reference because the lookup helper needs one. It must
    // not change the set, since the same object is validated and encoded next.
    c.expect(*set);
    EXPECT_EQ(CodeOf(ValidateVideoCreativePromiseSet(*set, ctx)), c.validation);
    // Compiling the same context twice must give identical JSON. An encoded value taken from the
    // clock or from an unordered container would break this.
    auto again = CompileVideoCreativePromiseSet(ctx);
    EXPECT_EQ(*base::json::Encode(*again), *base::json::Encode(*set));
  }
}

// Contexts that the compiler itself must refuse, as opposed to sets that compile and fail
// validation later. The expected text is the complete error, not a prefix.
TEST(VideoCreativePromiseCompiler, RefusesContextsWithoutAuthorityOrPrimary) {
  struct Case {
    const char* name;
    std::function<void(VideoStoryboardPlanningContext&)> mutate;
    std::string code;
  };
  const std::string authority = "video_creative_promise_authority_invalid";
  const std::vector<Case> cases = {
      {"no targets", [](auto& c) { c.targets->clear(); }, authority},
      {"no evidence", [](auto& c) { c.allowed_evidence_refs.reset(); }, authority},
      {"zero duration", [](auto& c) { c.target_duration_seconds = 0; }, authority},
      {"blank decision id", [](auto& c) { c.director_decision_id = " "; }, authority},
      {"upper-case focus hash",
       [](auto& c) { c.production_focus_content_hash = "sha256:" + std::string(64, 'A'); }, authority},
      {"no primary",
       [](auto& c) {
         // The role is matched exactly. A primary padded with a blank no longer counts, and the
         // other targets become context, so no primary remains.
         for (auto& t : *c.targets) t.narrative_role = t.narrative_role == "primary" ? " primary" : "context";
       },
       "video_creative_promise_primary_target_missing"},
  };
  for (const auto& c : cases) {
    VideoStoryboardPlanningContext ctx = UnsealedPlanningContext();
    c.mutate(ctx);
    auto set = CompileVideoCreativePromiseSet(ctx);
    // Fatal because the next line reads the error, which may be accessed only when there is no
    // value.
    ASSERT_FALSE(set.has_value()) << c.name;
    EXPECT_EQ(set.error().text(), c.code) << c.name;
  }
}

// Takes a valid compiled set, breaks one thing per row and expects the code of the rule that
// catches it. The rows with an empty code mark edits that stay legal, such as two promises sharing
// an assertion id or a padded assurance.
TEST(VideoCreativePromiseSet, FirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(VideoCreativePromiseSet&)> mutate;
    std::string code;
  };
  const std::string identity = "video_creative_promise_set_identity_invalid";
  // The explicit reference return type matters: with a plain auto the callers would edit a copy
  // and the set would stay valid.
  auto applicability = [](VideoCreativePromiseSet & s, std::string_view domain) -> auto& {
    for (auto& a : *s.domain_applicability)
      if (a.domain == domain) return a;
    throw std::logic_error("no such domain");
  };
  // The error names the object the rule was looking at. A promise placed in an inactive domain is
  // reported by promise id, whereas an active domain lacking promises is reported by domain. A
  // scene promise renamed to the camera id is reported under the camera id it now carries.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"schema", [](auto& s) { s.schema += " "; }, identity},
      {"set id", [](auto& s) { s.promise_set_id = "ctx-1.promise"; }, identity},
      {"duration", [](auto& s) { s.target_duration_seconds = 10.000001; }, identity},
      {"status", [](auto& s) { s.status = "draft"; }, identity},
      {"time", [](auto& s) { s.created_at = {}; }, identity},
      {"eleven entries", [](auto& s) { s.domain_applicability->pop_back(); },
       "video_creative_promise_domain_coverage_invalid"},
      {"domain twice", [&](auto& s) { applicability(s, "timeline_editing").domain = "intent_narrative"; },
       "video_creative_promise_applicability_invalid"},
      {"bad reason", [&](auto& s) { applicability(s, "timeline_editing").reason_code = "-"; },
       "video_creative_promise_applicability_invalid"},
      {"padded active status", [&](auto& s) { applicability(s, "timeline_editing").status = "active "; },
       "video_creative_promise_invalid:ctx-1.promises.timeline"},
      {"promise in a domain not applicable",
       [](auto& s) { Promise(s, "review").domain = "language_audio_music_sync"; },
       "video_creative_promise_invalid:ctx-1.promises.review"},
      {"active domain without a promise",
       [&](auto& s) { applicability(s, "language_audio_music_sync").status = "active"; },
       "video_creative_promise_domain_commit_invalid:language_audio_music_sync"},
      {"start at the end", [](auto& s) { Promise(s, "scene").timeline.start_seconds = 10; },
       "video_creative_promise_invalid:ctx-1.promises.scene"},
      {"end past the duration", [](auto& s) { Promise(s, "scene").timeline.end_seconds = 10.5; },
       "video_creative_promise_invalid:ctx-1.promises.scene"},
      {"repeated promise id", [](auto& s) { Promise(s, "scene").promise_id = "ctx-1.promises.camera"; },
       "video_creative_promise_invalid:ctx-1.promises.camera"},
      {"unknown importance", [](auto& s) { Promise(s, "look").importance = "urgent"; },
       "video_creative_promise_invalid:ctx-1.promises.look"},
      {"unbound target", [](auto& s) { Promise(s, "camera").target_refs->push_back("t.ghost"); },
       "video_creative_promise_target_unbound:ctx-1.promises.camera:t.ghost"},
      {"unbound authority", [](auto& s) { Promise(s, "focus").authority_refs->push_back("ev.9"); },
       "video_creative_promise_authority_unbound:ctx-1.promises.focus"},
      {"assertion id twice in a promise",
       [](auto& s) {
         // Needs at least two assertions on the look promise, which the compiled fixture supplies.
         // Ids must be unique within a promise but, as the next row shows, not across promises.
         auto& obs = *Promise(s, "look").observable_assertions;
         obs[1].assertion_id = obs[0].assertion_id;
       },
       "video_creative_promise_observable_invalid:ctx-1.promises.look"},
      {"assertion id shared across promises",
       [](auto& s) {
         (*Promise(s, "camera").observable_assertions)[0].assertion_id =
             (*Promise(s, "evidence").observable_assertions)[0].assertion_id;
       },
       ""},
      {"observable on an unknown target",
       [](auto& s) { (*Promise(s, "camera").observable_assertions)[0].target_ref = "t.ghost"; },
       "video_creative_promise_observable_invalid:ctx-1.promises.camera"},
      {"realization capability with a blank",
       [](auto& s) { (*Promise(s, "scene").realization_requirements)[0].capability_code += " "; },
       "video_creative_promise_realization_invalid:ctx-1.promises.scene"},
      {"padded assurance",
       [](auto& s) { (*Promise(s, "scene").realization_requirements)[0].minimum_assurance += " "; }, ""},
  };
  const VideoStoryboardPlanningContext ctx = UnsealedPlanningContext();
  const VideoCreativePromiseSet compiled = *CompileVideoCreativePromiseSet(ctx);
  for (const auto& c : cases) {
    // Working on a copy lets the rows share one compiled set without depending on the order they
    // run in.
    VideoCreativePromiseSet s = compiled;
    c.mutate(s);
    // Resealing brings the content hash in line with the edit. Without it, the rows that expect
    // acceptance after a change would report a hash mismatch instead.
    s = *SealVideoCreativePromiseSet(s);
    EXPECT_EQ(CodeOf(ValidateVideoCreativePromiseSet(s, ctx)), c.code) << c.name;
  }
  // The one set validated here without resealing: the text changes but the stored hash is still
  // the compiled one. The edit breaks no other rule, so the mismatch is what gets reported.
  VideoCreativePromiseSet stale = compiled;
  Promise(stale, "scene").intent = "other";
  // Sealing recomputes the hash even though the set already carries one, which gives the value the
  // validator should arrive at.
  const std::string computed = SealVideoCreativePromiseSet(stale)->content_hash;
  EXPECT_EQ(CodeOf(ValidateVideoCreativePromiseSet(stale, ctx)),
            "video_creative_promise_set_content_hash_mismatch:stored=" + compiled.content_hash +
                ":computed=" + computed);
}

// The seal does not depend on the order lists arrive in, and leaves the caller's set alone.
TEST(VideoCreativePromiseSet, SealIsIndependentOfListOrder) {
  const VideoCreativePromiseSet compiled = *CompileVideoCreativePromiseSet(UnsealedPlanningContext());
  VideoCreativePromiseSet shuffled = compiled;
  std::ranges::reverse(*shuffled.promises);
  std::ranges::reverse(*shuffled.domain_applicability);
  // These four lists are read without a presence check, so each compiled promise must have them,
  // even if empty.
  for (auto& p : *shuffled.promises) {
    std::ranges::reverse(*p.required_capabilities);
    std::ranges::reverse(*p.observable_assertions);
    std::ranges::reverse(*p.target_state);
    std::ranges::reverse(*p.target_refs);
  }
  // Two states of one code: ties are broken on their own bytes.
  auto& states = *Promise(shuffled, "physics").target_state;
  // Appended after the reversal, so it is the last element, which the later pop_back relies on.
  states.push_back({"body_topology", "a", ""});
  // Holds the same states as the shuffled set but in the opposite order, so sorting by state code
  // alone could leave the two equal codes in different positions.
  VideoCreativePromiseSet tied = shuffled;
  std::ranges::reverse(*Promise(tied, "physics").target_state);
  // A snapshot taken before sealing, to prove afterwards that the sorting was done on a copy.
  const std::string before = *base::json::Encode(shuffled);
  auto a = SealVideoCreativePromiseSet(shuffled);
  auto b = SealVideoCreativePromiseSet(tied);
  EXPECT_EQ(*base::json::Encode(shuffled), before);
  EXPECT_EQ(a->content_hash, b->content_hash);
  // Restores the order of the promises while the lists inside them stay reversed, so outer and
  // inner ordering are tested apart.
  VideoCreativePromiseSet unshuffled = shuffled;
  std::ranges::reverse(*unshuffled.promises);
  EXPECT_EQ(SealVideoCreativePromiseSet(unshuffled)->content_hash, a->content_hash);
  // The returned set is itself sorted, not just hashed in sorted order: the input began with the
  // timeline promise.
  EXPECT_EQ(a->promises->front().promise_id, "ctx-1.promises.camera");
  // Without the extra state the shuffled set seals to the compiled hash.
  shuffled.content_hash.clear();
  // Removes the extra body_topology state. This works because sealing left the list in the
  // caller's order.
  Promise(shuffled, "physics").target_state->pop_back();
  EXPECT_EQ(SealVideoCreativePromiseSet(shuffled)->content_hash, compiled.content_hash);
  // An absent list and an empty one seal differently.
  VideoCreativePromiseSet absent = compiled, empty = compiled;
  // The only difference between the two sets is presence, so code that fills in or drops empty
  // lists changes the hash.
  Promise(absent, "scene").uncertainties.reset();
  Promise(empty, "scene").uncertainties = Strings{};
  EXPECT_NE(SealVideoCreativePromiseSet(absent)->content_hash,
            SealVideoCreativePromiseSet(empty)->content_hash);
}

}  // namespace
}  // namespace workflow
