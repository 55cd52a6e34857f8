/*
 * These tests pin the exact error codes, choices and hashes produced by deployment validation,
 * route resolution, provider binding and snapshots. Most of them take one shared JSON fixture,
 * change a few members by dotted path, decode the result into a DeploymentProfile and pass it to
 * the function under test. Table cases carry an edit and an expected code, where an empty code
 * means success. Because validation stops at the first broken rule, a case with two faults also
 * fixes the order of the checks. Numeric path parts such as providers.1 are list positions, so
 * reordering the fixture changes what many cases mean.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/deployment_profile.h"
#include "application/deployment_snapshot.h"
#include "application/provider_binding.h"
#include "application/route_resolution.h"
#include "application/test_util.h"
#include "base/json/record.h"

namespace application {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using testing::Set;

// Called again for each table case, so that one case's edit does not carry over into the next.
Value ProfileValue() { return testing::FixtureValue("deployment_profile.json"); }

// Goes through JSON text instead of building the struct by hand, so an edited profile also passes
// the real decoder. A decoding failure is recorded without stopping the test, and the caller then
// goes on with a default profile.
DeploymentProfile ProfileOf(const Value& v) {
  auto p = base::json::Decode<DeploymentProfile>(testing::Text(v));
  EXPECT_TRUE(p) << p.error().text();
  return p ? *p : DeploymentProfile{};
}

DeploymentProfile Profile() { return ProfileOf(ProfileValue()); }

// One table row. The edit changes the raw JSON before decoding, which lets a row write values that
// a typed struct could not hold. The snapshot test reuses the type and ignores the code.
struct Case {
  const char* name;
  std::function<void(Value&)> edit;
  std::string code;
};

TEST(DeploymentProfile, ValidationRulesInOrder) {
  // The expected detail after the colon differs by rule: a target or provider id, a capability
  // code or a provider reference. A row's edit must not break an earlier rule by accident, or that
  // rule's code would hide the one being tested.
  const std::vector<Case> cases = {
      {"fixture", [](Value&) {}, ""},
      {"empty_profile",
       [](Value& v) {
         // All four lists may be missing together: with nothing declared, the loops over them have
         // nothing to refuse.
         for (const char* k :
              {"execution_targets", "providers", "routing_policies", "provider_selection_policies"})
           v.AsObject().Erase(k);
       },
       ""},
      {"schema", [](Value& v) { Set(v, "schema", "tessiva.application_deployment_profile.v2"); },
       "deployment_profile_schema_unsupported"},
      {"profile_id", [](Value& v) { Set(v, "profile_id", "Profile"); },
       "deployment_profile_identity_invalid"},
      {"enterprise_blank", [](Value& v) { Set(v, "enterprise_code", " "); },
       "deployment_profile_identity_invalid"},
      {"kind_capitals", [](Value& v) { Set(v, "execution_targets.0.kind", "LOCAL"); },
       "execution_target_invalid:local-host"},
      {"kind_leading_space", [](Value& v) { Set(v, "execution_targets.0.kind", " local"); },
       "execution_target_invalid:local-host"},
      {"target_duplicate", [](Value& v) { Set(v, "execution_targets.1.target_id", "local-host"); },
       "execution_target_duplicate:local-host"},
      {"provider_type", [](Value& v) { Set(v, "providers.1.provider_type", "gpu"); },
       "provider_invalid:gpu-img"},
      {"adapter_blank", [](Value& v) { Set(v, "providers.1.adapter_ref", " "); }, "provider_invalid:gpu-img"},
      {"provider_duplicate", [](Value& v) { Set(v, "providers.1.provider_id", "local-img"); },
       "provider_duplicate:local-img"},
      {"target_missing", [](Value& v) { Set(v, "providers.1.execution_target_ref", "nowhere"); },
       "provider_target_missing:gpu-img"},
      {"invocation_kind", [](Value& v) { Set(v, "providers.1.invocation_kind", "batch"); },
       "provider_invocation_kind_invalid:gpu-img"},
      {"capabilities_required", [](Value& v) { Set(v, "providers.3.capability_codes", Array{}); },
       "provider_capabilities_required:shared-img"},
      {"capability_invalid",
       [](Value& v) {
         // The first code is good and the second is bad, which shows that the whole list is
         // checked and that the detail names the capability, not the provider.
         Set(v, "providers.3.capability_codes", Array{"image.generate", "Bad"});
       },
       "provider_capability_invalid:Bad"},
      {"strategy", [](Value& v) { Set(v, "routing_policies.0.strategy", "cheapest"); },
       "routing_policy_invalid:image.generate"},
      {"balanced_is_valid", [](Value& v) { Set(v, "routing_policies.0.strategy", "balanced"); }, ""},
      {"routing_duplicate", [](Value& v) { Set(v, "routing_policies.1.capability_code", "image.generate"); },
       "routing_policy_duplicate:image.generate"},
      {"candidate_unknown",
       [](Value& v) { Set(v, "routing_policies.1.candidates.1.provider_ref", "gpu-img"); },
       "routing_candidate_invalid:gpu-img"},
      {"spaced_id_exact_lookup", [](Value& v) { Set(v, "providers.2.provider_id", " cloud-img "); },
       "routing_candidate_invalid:cloud-img"},
      {"disabled_candidate_valid", [](Value& v) { Set(v, "providers.1.enabled", false); }, ""},
      {"harness_before_fallback",
       [](Value& v) {
         // Two faults are planted in one route. Candidates are checked before the fallback, so the
         // harness code must win. The target's kind is enough to make cloud-img count as harness,
         // whatever its own type.
         Set(v, "providers.2.execution_target_ref", "harness");
         Set(v, "routing_policies.0.fallback", "x");
       },
       "routing_harness_not_allowed:image.generate"},
      {"fallback", [](Value& v) { Set(v, "routing_policies.0.fallback", "cloud-img"); },
       "routing_fallback_forbidden:image.generate"},
      {"selection_decision_blank",
       [](Value& v) { Set(v, "provider_selection_policies.0.policy_decision_ref", ""); },
       "provider_selection_policy_invalid:image.generate"},
      {"selection_route_missing",
       [](Value& v) { Set(v, "provider_selection_policies.0.capability_code", " video.render "); },
       "provider_selection_policy_route_missing:video.render"},
      {"default_not_candidate",
       [](Value& v) { Set(v, "provider_selection_policies.0.default_provider_ref", "x"); },
       "provider_selection_default_not_authorized:image.generate"},
      {"default_spaces_is_none",
       [](Value& v) { Set(v, "provider_selection_policies.0.default_provider_ref", "  "); }, ""},
  };
  // The trace prints the row's name on failure; without it, all rows would report the same source
  // position.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value v = ProfileValue();
    c.edit(v);
    // The null manifest leaves out the application match and the required capability check, so the
    // rows test the profile alone.
    EXPECT_EQ(testing::CodeOf(ValidateDeployment(nullptr, ProfileOf(v))), c.code);
  }
}

// Covers the size limits, the enabled flag, the pair uniqueness and the id rules of delegated
// selection. All refusals share one code, so the rows use "x" just as a mark for "refused", and
// the loop puts in the full code.
TEST(DeploymentProfile, DelegatedSelectionLimits) {
  auto choices = [](size_t n) {
    // Builds n choices from op0 to op(n-1), all on local-img. The pairs are distinct, so a refusal
    // of a long list can come from its length and not from a duplicate.
    Array a;
    for (size_t i = 0; i < n; ++i)
      a.push_back(Object{{"operation_code", "op" + std::to_string(i)}, {"provider_ref", "local-img"}});
    return a;
  };
  const std::vector<Case> cases = {
      {"256",
       [&](Value& v) {
         // 256 is the largest accepted count; the next row is one above it.
         Set(v, "d", Object{{"enabled", true}, {"allowed_choices", choices(256)}});
       },
       ""},
      {"257",
       [&](Value& v) {
         Set(v, "d", Object{{"enabled", true}, {"allowed_choices", choices(257)}});
       },
       "x"},
      {"enabled_none",
       [&](Value& v) {
         // An enabled policy must allow at least one choice, and the disabled_one row shows the
         // reverse: a disabled policy must list none.
         Set(v, "d", Object{{"enabled", true}, {"allowed_choices", Array{}}});
       },
       "x"},
      {"disabled_one",
       [&](Value& v) {
         Set(v, "d", Object{{"enabled", false}, {"allowed_choices", choices(1)}});
       },
       "x"},
      {"disabled_none",
       [&](Value& v) {
         // Leaves allowed_choices out altogether, so a missing list has to count as empty.
         Set(v, "d", Object{{"enabled", false}});
       },
       ""},
      {"not_a_candidate",
       [&](Value& v) {
         // shared-img can serve image.generate but is not among that route's candidates. Being a
         // known provider with the capability is therefore not enough.
         Set(v, "d",
             Object{{"enabled", true},
                    {"allowed_choices",
                     Array{Object{{"operation_code", "op"}, {"provider_ref", "shared-img"}}}}});
       },
       "x"},
      {"same_provider_two_ops",
       [&](Value& v) {
         // op0 and op1 both name local-img and pass, since uniqueness applies to the pair of
         // operation and provider and not to the provider alone.
         Set(v, "d", Object{{"enabled", true}, {"allowed_choices", choices(2)}});
       },
       ""},
      {"same_pair_twice",
       [&](Value& v) {
         Array a = choices(1);
         a.push_back(a[0]);
         Set(v, "d", Object{{"enabled", true}, {"allowed_choices", a}});
       },
       "x"},
      {"op_4097_bytes",
       [&](Value& v) {
         // One byte above the limit of 4096 that technicalSelectionID sets.
         Set(v, "d",
             Object{{"enabled", true},
                    {"allowed_choices", Array{Object{{"operation_code", std::string(4097, 'o')},
                                                     {"provider_ref", "local-img"}}}}});
       },
       "x"},
      {"op_tab",
       [&](Value& v) {
         // The tab sits in the middle, so the trimming comparison lets it through and the
         // character scan has to catch it.
         Set(v, "d",
             Object{{"enabled", true},
                    {"allowed_choices",
                     Array{Object{{"operation_code", "a\tb"}, {"provider_ref", "local-img"}}}}});
       },
       "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value v = ProfileValue();
    Value d;
    Object holder;
    // The edits write to a scratch object under the short key "d", and the loop then copies that
    // value to its real place. Every row must set "d", because the result of Find is dereferenced
    // without a check.
    Value h(holder);
    c.edit(h);
    Set(v, "provider_selection_policies.0.delegated_selection", *h.AsObject().Find("d"));
    // Turns the "x" mark into the real code. The detail is the policy's capability, not the
    // refused operation or provider.
    std::string want = c.code.empty() ? "" : "provider_selection_delegated_policy_invalid:image.generate";
    EXPECT_EQ(testing::CodeOf(ValidateDeployment(nullptr, ProfileOf(v))), want);
  }
}

TEST(DeploymentProfile, ManifestNeedsRoutedCapabilities) {
  // The three requirement values are the capability code, the operation and the required flag. The
  // fixture has no route for video.render, so the required need fails.
  Manifest m{"studio", {CapabilityRequirement{"video.render", "render", true}}};
  EXPECT_EQ(testing::CodeOf(ValidateDeployment(&m, Profile())), "required_capability_unrouted:video.render");
  // The unrouted need is still there, yet the mismatch is reported: the application id is compared
  // before any list is read, and manifest needs come last.
  m.application_id = "other";
  EXPECT_EQ(testing::CodeOf(ValidateDeployment(&m, Profile())), "deployment_profile_application_mismatch");
}

// Reduces a resolution to its error text, or to an empty string on success. The provider id is
// written on success only, so after a failure the caller's string keeps its former value.
std::string ResolveCode(const DeploymentProfile& p, const ResolutionRequest& rq, std::string* provider,
                        const HealthProbe& probe = nullptr) {
  auto r = Resolve(p, rq, probe);
  if (!r) return r.error().text();
  *provider = r->provider.provider_id;
  return "";
}

TEST(RouteResolution, StrategyQualityPrivacySharedComputeAndHealth) {
  // Adds a request and an expected provider to the usual row. In a failing row the provider stays
  // empty, which proves that no choice was returned along with the error.
  struct RCase {
    const char* name;
    std::function<void(Value&)> edit;
    ResolutionRequest rq;
    std::string provider, code;
  };
  // The first row and fixed_by_priority use the same candidates and differ just in strategy:
  // local_first gives local-img, while fixed gives cloud-img. Request fields that a row does not
  // name keep their defaults.
  const std::vector<RCase> cases = {
      {"local_first_beats_priority", [](Value&) {}, {.CapabilityCode = "image.generate"}, "local-img", ""},
      {"fixed_by_priority",
       [](Value& v) { Set(v, "routing_policies.0.strategy", "fixed"); },
       {.CapabilityCode = "image.generate"},
       "cloud-img",
       ""},
      {"quality_first",
       [](Value& v) { Set(v, "routing_policies.0.strategy", "quality_first"); },
       {.CapabilityCode = "image.generate"},
       "gpu-img",
       ""},
      {"cost_first",
       [](Value& v) { Set(v, "routing_policies.0.strategy", "cost_first"); },
       {.CapabilityCode = "image.generate"},
       "local-img",
       ""},
      {"privacy_first_local_class",
       [](Value& v) {
         // Moves local-img to the cloud target, and privacy_first still picks it. The ranking
         // therefore follows the provider's privacy class and not the kind of target it runs on.
         Set(v, "routing_policies.0.strategy", "privacy_first");
         Set(v, "providers.0.execution_target_ref", "cloud");
       },
       {.CapabilityCode = "image.generate"},
       "local-img",
       ""},
      {"no_policy", [](Value&) {}, {.CapabilityCode = "audio.mix"}, "", "routing_policy_not_found:audio.mix"},
      {"conditions_unmet",
       [](Value& v) {
         // All three candidates now ask for a region that the request's context lacks. The route
         // exists but has nobody left, which gives a different code from having no policy at all.
         for (int i = 0; i < 3; ++i)
           Set(v, "routing_policies.0.candidates." + std::to_string(i) + ".conditions",
               Object{{"region", "eu"}});
       },
       {.CapabilityCode = "image.generate"},
       "",
       "capability_provider_unavailable:image.generate"},
      {"best_disabled_no_next",
       [](Value& v) { Set(v, "providers.0.enabled", false); },
       {.CapabilityCode = "image.generate"},
       "",
       "capability_provider_unavailable:image.generate"},
      {"shared_not_authorized",
       [](Value& v) {
         // Shared compute needs the caller's consent. Even as the sole candidate, shared-img is
         // refused with its own code until the request sets AllowSharedCompute, as the next row
         // does.
         Set(v, "routing_policies.0.candidates", Array{Object{{"provider_ref", "shared-img"}}});
       },
       {.CapabilityCode = "image.generate"},
       "",
       "capability_shared_compute_not_authorized:image.generate"},
      {"shared_authorized",
       [](Value& v) {
         Set(v, "routing_policies.0.candidates", Array{Object{{"provider_ref", "shared-img"}}});
       },
       {.CapabilityCode = "image.generate", .AllowSharedCompute = true},
       "shared-img",
       ""},
      {"privacy_required_provider_none",
       [](Value& v) { Set(v, "routing_policies.0.strategy", "fixed"); },
       {.CapabilityCode = "image.generate", .PrivacyClass = "local"},
       "cloud-img",
       ""},
      {"privacy_case_differs",
       [](Value&) {},
       {.CapabilityCode = "image.generate", .PrivacyClass = "Local"},
       "",
       "capability_provider_privacy_incompatible:image.generate:required=Local:supported=local"},
      {"quality_premium_for_ultra",
       [](Value& v) { Set(v, "providers.0.quality_tier", "premium"); },
       {.CapabilityCode = "image.generate", .QualityTier = "ultra"},
       "local-img",
       ""},
      {"quality_standard_for_high",
       [](Value& v) { Set(v, "providers.0.quality_tier", "standard"); },
       {.CapabilityCode = "image.generate", .QualityTier = "high"},
       "",
       "capability_provider_quality_incompatible:image.generate:required=high:supported=standard"},
      {"quality_unknown_equal",
       [](Value& v) { Set(v, "providers.0.quality_tier", "gold"); },
       {.CapabilityCode = "image.generate", .QualityTier = "gold"},
       "local-img",
       ""},
      {"quality_unknown_for_high",
       [](Value& v) { Set(v, "providers.0.quality_tier", "gold"); },
       {.CapabilityCode = "image.generate", .QualityTier = "high"},
       "",
       "capability_provider_quality_incompatible:image.generate:required=high:supported=gold"},
      {"number_condition_matches_number",
       [](Value& v) {
         // The condition holds the integer 1 and the context the double 1.0. They must compare
         // equal as numbers, so that the way a number was written does not change the route.
         Set(v, "routing_policies.0.candidates.1.conditions", Object{{"n", 1}});
       },
       {.CapabilityCode = "image.generate", .Context = Object{{"n", 1.0}}},
       "local-img",
       ""},
      {"number_condition_not_string",
       [](Value& v) {
         // The string "1" does not meet the number 1. local-img drops out before ranking, and
         // gpu-img is chosen from the rest. Compare best_disabled_no_next, where a disabled winner
         // ends the search instead of passing the turn on.
         Set(v, "routing_policies.0.candidates.1.conditions", Object{{"n", 1}});
       },
       {.CapabilityCode = "image.generate", .Context = Object{{"n", "1"}}},
       "gpu-img",
       ""},
      {"context_operation_wins",
       [](Value& v) {
         // The request says "paint" in its own field and "draw" in its context. The condition on
         // "draw" is met, so an explicit context entry takes precedence over the Operation field.
         Set(v, "routing_policies.0.candidates.1.conditions", Object{{"operation", "draw"}});
       },
       {.CapabilityCode = "image.generate", .Operation = "paint", .Context = Object{{"operation", "draw"}}},
       "local-img",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value v = ProfileValue();
    c.edit(v);
    // Declared inside the loop so that a failing row cannot see the provider of the row before it.
    std::string provider;
    EXPECT_EQ(ResolveCode(ProfileOf(v), c.rq, &provider), c.code);
    EXPECT_EQ(provider, c.provider);
  }
}

// Ranking comes first and the probe is asked about the winner alone. When it answers false the
// result is "unavailable", with no second call for the next candidate, so an unhealthy provider
// does not silently shift work elsewhere.
TEST(RouteResolution, HealthProbeDecidesOnceForTheDecidingCandidate) {
  int calls = 0;
  std::string seen;
  auto probe = [&](const ExecutionTarget& t, const Provider&) {
    ++calls;
    // Records the target, so the test can also tell that the probe was asked about the local-first
    // winner.
    seen = t.target_id;
    return false;
  };
  std::string provider;
  EXPECT_EQ(ResolveCode(Profile(), {.CapabilityCode = "image.generate"}, &provider, probe),
            "capability_provider_unavailable:image.generate");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, "local-host");
}

TEST(RouteResolution, LocalFirstOrdersEqualRanksByPriorityThenListOrder) {
  Value v = ProfileValue();
  // With both providers on a local target, local_first can no longer tell them apart and the
  // further ordering rules decide.
  Set(v, "providers.1.execution_target_ref", "local-host");  // gpu-img now local too, priority 1
  std::string provider;
  EXPECT_EQ(ResolveCode(ProfileOf(v), {.CapabilityCode = "image.generate"}, &provider), "");
  EXPECT_EQ(provider, "gpu-img");
  // Candidate 0 is gpu-img. It stays the winner when its priority goes from 1 to 5.
  Set(v, "routing_policies.0.candidates.0.priority", 5);
  EXPECT_EQ(ResolveCode(ProfileOf(v), {.CapabilityCode = "image.generate"}, &provider), "");
  EXPECT_EQ(provider, "gpu-img");
}

// A binding request over the fixture: the user picks nothing, the admin default is local-img.
ProviderBindingRequest BindingRequest() {
  ProviderBindingRequest rq;
  rq.RequirementID = "req-1";
  rq.BusinessActionRef = "action-1";
  rq.Requirement = CapabilityRequirement{"image.generate", "draw", true};
  rq.Profile = Profile();
  // Taken from the same profile, so the admin policy and the routes agree until a row changes one
  // of them.
  rq.AdminPolicy = Items(rq.Profile.provider_selection_policies)[0];
  // The empty operation applies to the requirement's "draw"; the policy_scope row shows that a
  // different, non-empty operation is refused.
  rq.InteractionPolicy = {"image.generate", "", "use_admin_default"};
  rq.ResolutionAuthority = "core_local";
  // Echoes back the provider, target and capability it was asked about. An observation must
  // identify what it describes, so rows that replace this function keep those values and change
  // just one other part.
  rq.ObserveReadiness = [](const ExecutionTarget& t, const Provider& p, const CapabilityRequirement& r) {
    return base::Result<ProviderReadinessObservation>(
        ProviderReadinessObservation{p.provider_id, t.target_id, r.code, "ready", "obs-1", {}});
  };
  return rq;
}

TEST(ProviderBinding, CodesInOrder) {
  // Here the cause is the text of the nested error, used where one outer code covers several
  // reasons. It is empty when the error has no nested one.
  struct BCase {
    const char* name;
    std::function<void(ProviderBindingRequest&)> edit;
    std::string code;
    std::string cause;
  };
  // Each row starts from a request that binds successfully and breaks it in one place, apart from
  // fallback_before_identity. Capital letters in the authority are refused, while spaces around a
  // candidate's provider reference still count as the same provider and make the route ambiguous.
  const std::vector<BCase> cases = {
      {"admin_default", [](auto&) {}, "", ""},
      {"not_required", [](auto& rq) { rq.Requirement.required = false; },
       "capability_requirement_identity_invalid", ""},
      {"forbidden_field_deep",
       [](auto& rq) {
         // The forbidden key is hidden inside an object within an array, with a leading space and
         // capitals. The search must go through both kinds of nesting, and it reports the key
         // trimmed and in lower case.
         rq.Requirement.constraints = Object{{"a", Array{1, Object{{" Provider_ID", "x"}}}}};
       },
       "capability_requirement_provider_field_forbidden:provider_id", ""},
      {"fallback_before_identity",
       [](auto& rq) {
         (*rq.Profile.routing_policies)[0].fallback = "x";
         // Both the route and the request identity are broken; the expected code shows that the
         // route is judged first.
         rq.RequirementID = "";
       },
       "provider_binding_ambiguous", ""},
      {"instance_identity", [](auto& rq) { rq.BusinessActionRef = " "; },
       "capability_requirement_instance_identity_invalid", ""},
      {"policy_scope", [](auto& rq) { rq.InteractionPolicy.operation_code = "erase"; },
       "provider_binding_policy_scope_invalid", ""},
      {"authority_capitals", [](auto& rq) { rq.ResolutionAuthority = "CORE_LOCAL"; },
       "provider_binding_resolution_authority_invalid", ""},
      {"duplicate_matching_candidate",
       [](auto& rq) { (*(*rq.Profile.routing_policies)[0].candidates)[2].provider_ref = " local-img "; },
       "provider_binding_ambiguous", ""},
      {"user_unmatched_candidate",
       [](auto& rq) {
         (*(*rq.Profile.routing_policies)[0].candidates)[2].conditions = Object{{"region", "eu"}};
         // cloud-img is in the route, but its new region condition is not met by this request. A
         // user may pick from the matching candidates, not from the whole list.
         rq.UserSelection = AuthorizedUserProviderSelection{"image.generate", "", "cloud-img"};
       },
       "selected_provider_unauthorized", ""},
      {"user_not_allowed",
       [](auto& rq) {
         // local-img is also the admin default, so the same provider is fine as a default and
         // refused as a user's choice once the admin turns user selection off.
         rq.AdminPolicy.allow_user_selection = false;
         rq.UserSelection = AuthorizedUserProviderSelection{"image.generate", "", "local-img"};
       },
       "selected_provider_unauthorized", ""},
      {"require_user",
       [](auto& rq) { rq.InteractionPolicy.missing_selection_action = "require_user_selection"; },
       "provider_selection_required", ""},
      {"empty_action", [](auto& rq) { rq.InteractionPolicy.missing_selection_action = ""; },
       "provider_binding_interaction_policy_invalid", ""},
      {"core_local_gpu",
       [](auto& rq) {
         // The pick itself is in scope, as "draw" equals the requirement's operation. It fails
         // because gpu-img does not run on a local target, which the core_local authority demands.
         rq.UserSelection = AuthorizedUserProviderSelection{"image.generate", "draw", "gpu-img"};
       },
       "local_provider_policy_projection_invalid", ""},
      {"cloud_remote_shared",
       [](auto& rq) {
         // A remote authority does not open the way to shared compute: shared-img is refused
         // although it is now a candidate and the user asked for it.
         rq.ResolutionAuthority = "cloud_remote";
         (*(*rq.Profile.routing_policies)[0].candidates)[2].provider_ref = "shared-img";
         rq.UserSelection = AuthorizedUserProviderSelection{"image.generate", "", "shared-img"};
       },
       "selected_provider_unauthorized", ""},
      {"no_observer", [](auto& rq) { rq.ObserveReadiness = nullptr; },
       "selected_provider_dependency_not_ready", "readiness_observer_required"},
      {"mapping_not_string",
       [](auto& rq) { (*rq.Profile.providers)[0].config.Set("parameter_mapping_contract_ref", Value(7)); },
       "selected_provider_not_configured", "provider_parameter_mapping_contract_required"},
      {"observation_identity",
       [](auto& rq) {
         // Status and ids are right and just the observation reference is blank, so a "ready"
         // answer without a usable reference is still rejected.
         rq.ObserveReadiness = [](const ExecutionTarget& t, const Provider& p,
                                  const CapabilityRequirement& r) {
           return base::Result<ProviderReadinessObservation>(
               ProviderReadinessObservation{p.provider_id, t.target_id, r.code, "ready", " ", {}});
         };
       },
       "provider_readiness_observation_identity_invalid", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderBindingRequest rq = BindingRequest();
    c.edit(rq);
    auto b = ResolveProviderBinding(rq);
    EXPECT_EQ(b ? "" : b.error().text(), c.code);
    if (!b) {
      // Checked on failure only, since a successful result has no error to read.
      EXPECT_EQ(b.error().cause ? b.error().cause->text() : "", c.cause);
    }
  }
}

TEST(ProviderBinding, ResultAndNotReadyDependencies) {
  ProviderBindingRequest rq = BindingRequest();
  auto b = ResolveProviderBinding(rq);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->binder_ref, "adapter.local");
  EXPECT_EQ(b->parameter_mapping_contract_ref, "pm.v1");
  EXPECT_EQ(b->readiness_status, "ready");
  EXPECT_EQ(b->selection_reason, "admin_default_authorized_by_fde_policy");
  EXPECT_EQ(b->execution_target_kind, "local");
  rq.ObserveReadiness = [](const ExecutionTarget& t, const Provider& p, const CapabilityRequirement& r) {
    // The status is compared exactly, so "Ready" does not count as "ready". The dependencies go in
    // as b, a and must come out sorted, which keeps the error stable whatever order the observer
    // uses.
    return base::Result<ProviderReadinessObservation>(
        ProviderReadinessObservation{p.provider_id, t.target_id, r.code, "Ready", "obs", {"b", "a"}});
  };
  b = ResolveProviderBinding(rq);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "selected_provider_dependency_not_ready");
  EXPECT_EQ(b.error().missing_dependencies, (std::vector<std::string>{"a", "b"}));
  // The provider's configured model replaces the one the caller sent: "old" becomes "m-local".
  Object in{{"model", "old"}, {"x", 1}};
  Object bound = BindProviderInvocation(in, (*rq.Profile.providers)[0]);
  EXPECT_EQ(*bound.FindString("model"), "m-local");
}

TEST(DeploymentSnapshot, RedactionAndHashCoverage) {
  auto snap = SnapshotDeploymentPolicy(Profile());
  ASSERT_TRUE(snap) << snap.error().text();
  const Object& config = (*snap->document.providers)[0].config;
  EXPECT_TRUE(config.Contains("model"));
  EXPECT_TRUE(config.Contains("parameter_mapping_contract_ref"));
  // The mixed-case key shows that sensitive names are matched without regard to case.
  for (const char* gone : {"api_key", "Service_Endpoint_URL", "nested"})
    EXPECT_FALSE(config.Contains(gone)) << gone;
  EXPECT_TRUE(config.FindObject("empty"));
  EXPECT_TRUE(config.FindArray("list"));  // lists are not searched
  auto text = base::json::Encode(snap->document);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("sk-1"), std::string::npos);
  EXPECT_EQ(snap->hash.substr(0, 7), "sha256:");
  // The prefix takes 7 characters and a SHA-256 digest in hexadecimal takes 64, which makes 71.
  EXPECT_EQ(snap->hash.size(), 71u);

  // Edits to these parts must leave the hash alone. Rotating a key or changing metadata is not a
  // change of policy, and a hash that moved with a secret would also reveal something about it.
  const std::vector<Case> same = {
      {"metadata",
       [](Value& v) {
         Set(v, "metadata", Object{{"other", 1}});
       },
       ""},
      {"configuration", [](Value& v) { Set(v, "configuration", Object{}); }, ""},
      {"secret_refs", [](Value& v) { Set(v, "secret_refs.local-key", "vault://rotated"); }, ""},
      {"sensitive_config", [](Value& v) { Set(v, "providers.0.config.api_key", "sk-2"); }, ""},
  };
  // The counterpart: each of these edits changes where work may run or who decided it, so the hash
  // must move. Without these rows a constant hash would pass the test.
  const std::vector<Case> differ = {
      {"target", [](Value& v) { Set(v, "execution_targets.1.region", "eu"); }, ""},
      {"plain_config", [](Value& v) { Set(v, "providers.0.config.model", "m2"); }, ""},
      {"routing", [](Value& v) { Set(v, "routing_policies.0.candidates.0.priority", 2); }, ""},
      {"selection", [](Value& v) { Set(v, "provider_selection_policies.0.policy_decision_ref", "pd-2"); },
       ""},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(c.name);
    Value v = ProfileValue();
    c.edit(v);
    EXPECT_EQ(SnapshotDeploymentPolicy(ProfileOf(v))->hash, snap->hash);
  }
  for (const auto& c : differ) {
    SCOPED_TRACE(c.name);
    Value v = ProfileValue();
    c.edit(v);
    EXPECT_NE(SnapshotDeploymentPolicy(ProfileOf(v))->hash, snap->hash);
  }
}

TEST(DeploymentSnapshot, OnlySensitiveConfigLeavesNoConfigMember) {
  Value v = ProfileValue();
  // When redaction takes out the last key, the encoded provider must have no config member at all,
  // not an empty object.
  Set(v, "providers.1.config", Object{{"token", "t"}, {"Client_Secret", "s"}});
  auto snap = SnapshotDeploymentPolicy(ProfileOf(v));
  ASSERT_TRUE(snap);
  auto text = base::json::Encode((*snap->document.providers)[1]);
  EXPECT_EQ(text->find("\"config\""), std::string::npos) << *text;
}

TEST(DeploymentSnapshot, ProjectionKeepsFirstCandidateLocalRoutes) {
  auto local = ProjectForVeskCore(Profile());
  ASSERT_TRUE(local) << local.error().text();
  // image.generate's first candidate is a GPU provider: left out although a local one follows.
  ASSERT_EQ(Items(local->routing_policies).size(), 1u);
  EXPECT_EQ(Items(local->routing_policies)[0].capability_code, "text.summarize");
  EXPECT_EQ(Items(local->routing_policies)[0].strategy, "fixed");
  EXPECT_EQ(Items(Items(local->routing_policies)[0].candidates).size(), 1u);
  ASSERT_EQ(Items(local->providers).size(), 1u);
  EXPECT_EQ(Items(local->providers)[0].config.FindString("api_key") != nullptr, true);  // unredacted
  EXPECT_EQ(Items(local->execution_targets).size(), 1u);
  EXPECT_EQ(local->secret_refs, (StringMap{{"local-key", "vault://local"}}));
  // The image.generate selection policy goes with its route, since a policy without a route would
  // not pass validation. The list is then absent, not empty.
  EXPECT_FALSE(local->provider_selection_policies);
  EXPECT_EQ(*local->metadata.FindString("projection"), "veskcore.local_execution.v1");
  EXPECT_EQ(*local->metadata.FindString("route_owner"), "veskcloud");
  // The hash is that of the full source profile and not of the reduced one, so a projection can be
  // matched to the policy it came from.
  EXPECT_EQ(*local->metadata.FindString("provider_policy_hash"), SnapshotDeploymentPolicy(Profile())->hash);

  // A kept selection policy whose default is no longer a candidate fails the projection.
  Value v = ProfileValue();
  // local-img now comes first, so the route is kept, but gpu-img is cut from its candidates. The
  // default is valid in the source profile and becomes invalid through the projection itself.
  Set(v, "routing_policies.0.candidates",
      Array{Object{{"provider_ref", "local-img"}}, Object{{"provider_ref", "gpu-img"}}});
  Set(v, "provider_selection_policies.0.default_provider_ref", "gpu-img");
  auto refused = ProjectForVeskCore(ProfileOf(v));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "provider_selection_default_not_authorized:image.generate");

  // Nothing local: an empty but valid projection with its markers.
  v = ProfileValue();
  Set(v, "providers.0.enabled", false);
  local = ProjectForVeskCore(ProfileOf(v));
  ASSERT_TRUE(local);
  EXPECT_TRUE(Items(local->routing_policies).empty());
  // The three markers checked above: projection, route owner and policy hash.
  EXPECT_EQ(local->metadata.size(), 3u);
}

TEST(ProviderContract, UndeclaredMembersDroppedAndFormsKept) {
  Value v = ProfileValue();
  // Plants an unknown member at two depths, "surprise" at the top and "odd" inside vendor, so that
  // dropping them at the outer level alone would not be enough.
  Set(v, "providers.0.contract",
      Object{{"schema", "tessiva.provider_contract.v1"},
             {"surprise", 1},
             {"definition",
              Object{{"name", "n"},
                     {"vendor", Object{{"state", "declared"}, {"odd", true}}},
                     {"source", Object{{"kind", "doc"}, {"expires_at", "2027-01-01T00:00:00.500Z"}}}}},
             {"deployment", Object{{"defaults", Array{Object{{"operation", "draw"}}}}}}});
  // A raw default written with spaces comes back compacted.
  std::string text = testing::Text(v);
  // The spaces have to be put into the encoded text by hand, because encoding a Value would
  // already have removed them.
  std::string spaced = R"("defaults":[{"operation":"draw","value":{ "a" : [1, 2] }}])";
  // 33 is the length of the searched text. The match relies on compact encoding: were it not
  // found, replace would throw for a position past the end.
  text.replace(text.find(R"("defaults":[{"operation":"draw"}])"), 33, spaced);
  auto p = base::json::Decode<DeploymentProfile>(text);
  ASSERT_TRUE(p) << p.error().text();
  auto snap = SnapshotDeploymentPolicy(*p);
  ASSERT_TRUE(snap);
  auto out = base::json::Encode((*snap->document.providers)[0].contract);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->find("surprise"), std::string::npos);
  EXPECT_EQ(out->find("odd"), std::string::npos);
  EXPECT_NE(out->find(R"("vendor":{"state":"declared"})"), std::string::npos) << *out;
  // The absent effective_at is written as the zero time, year 1, while expires_at keeps its
  // fraction without trailing zeros, so .500 becomes .5.
  EXPECT_NE(out->find(R"("effective_at":"0001-01-01T00:00:00Z","expires_at":"2027-01-01T00:00:00.5Z")"),
            std::string::npos)
      << *out;
  EXPECT_NE(out->find(R"("value":{"a":[1,2]})"), std::string::npos) << *out;
  EXPECT_EQ(out->find(R"("expires_at":null)"), std::string::npos);
}

}  // namespace
}  // namespace application
