/*
 * Checks a decoded deployment profile and reports the first broken rule as a stable code, often
 * followed by a colon and the offending id. ValidateDeployment works in dependency order: targets,
 * then providers, routes, selection policies and last the manifest's needs. Each stage fills a
 * lookup that later stages use, so the stages cannot be swapped freely. The lookups hold pointers
 * into the profile and do not outlive the call. Tests compare the codes literally, which makes
 * both their spelling and the order of the checks part of the contract.
 */
#include "application/deployment_profile.h"

#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "application/code_rule.h"
#include "base/text.h"

namespace application {

namespace {

// Kinds, types and strategies are matched exactly: "LOCAL" and " local" are both refused. The
// views point at string literals, which live as long as the program.
const std::unordered_set<std::string_view> kTargetKinds = {
    "local", "private_gpu", "cloud_gpu", "cloud", "external_api", "harness", "shared_gpu"};
const std::unordered_set<std::string_view> kProviderTypes = {
    "local_process", "private_gpu_service", "cloud_service", "cloud_gpu_service", "external_api",
    "harness",       "shared_gpu_service"};
const std::unordered_set<std::string_view> kRouteStrategies = {"fixed",      "local_first",   "quality_first",
                                                               "cost_first", "privacy_first", "balanced"};

// Joins code and detail, as in "provider_duplicate:local-img". It hides base::Fail within this
// namespace, so codes without a detail have to be raised through the qualified name.
base::Status Fail(std::string_view code, std::string_view detail) {
  return base::Fail(std::string(code) + ":" + std::string(detail));
}

bool Contains(const ProfileList<std::string>& list, std::string_view v) {
  for (const auto& s : Items(list))
    if (s == v) return true;
  return false;
}

// Looser than the exact sets above, as it ignores case and outer spaces. Either the provider's
// type or its target's kind is enough, and a null target leaves the decision to the type.
bool IsHarness(const Provider& p, const ExecutionTarget* t) {
  return base::EqualFold(base::TrimSpace(p.provider_type), "harness") ||
         (t && base::EqualFold(base::TrimSpace(t->kind), "harness"));
}

// Expects complete provider and target lookups, so it must run after those stages. A policy
// without delegated selection passes at once.
base::Status validateDelegatedProviderSelectionPolicy(
    const AdminProviderSelectionPolicy& policy, const std::vector<RoutingPolicy>& routing,
    const std::unordered_map<std::string, const Provider*>& providers,
    const std::unordered_map<std::string, const ExecutionTarget*>& targets) {
  if (!policy.delegated_selection) return {};
  const auto fail = [&] {
    return Fail("provider_selection_delegated_policy_invalid", policy.capability_code);
  };
  const auto& d = *policy.delegated_selection;
  const auto& choices = Items(d.allowed_choices);
  // Enabled needs 1 to 256 choices and disabled needs exactly 0, so the flag and the list cannot
  // contradict each other.
  if (choices.size() > 256 || (d.enabled && choices.empty()) || (!d.enabled && !choices.empty()))
    return fail();
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& c : choices) {
    if (!technicalSelectionID(c.operation_code) || !technicalSelectionID(c.provider_ref)) return fail();
    if (!seen.emplace(c.operation_code, c.provider_ref).second) return fail();
    auto p = providers.find(c.provider_ref);
    if (p == providers.end()) return fail();
    auto t = targets.find(p->second->execution_target_ref);
    // Stricter than the route check: ordinary candidates may be disabled, but a delegated choice
    // needs both its provider and its target enabled.
    if (t == targets.end() || !p->second->enabled || !t->second->enabled) return fail();
    if (!Contains(p->second->capability_codes, policy.capability_code)) return fail();
    bool routed = false;
    for (const auto& r : routing) {
      if (r.capability_code != policy.capability_code) continue;
      for (const auto& cand : Items(r.candidates))
        if (cand.provider_ref == c.provider_ref) routed = true;
    }
    if (!routed) return fail();
  }
  return {};
}

}  // namespace

bool technicalSelectionID(std::string_view value) {
  // Comparing with the trimmed copy refuses outer spaces instead of removing them, so an accepted
  // id can be compared byte for byte later.
  if (value.empty() || value.size() > 4096 || base::TrimSpace(value) != value) return false;
  for (char ch : value) {
    // Wildcards are refused, so an id cannot be read as a pattern, and so are control characters
    // that could split or cut off a line.
    if (ch == '*' || ch == '?' || ch == '\r' || ch == '\n' || ch == '\t' || ch == '\0') return false;
  }
  return true;
}

base::Status ValidateDeployment(const Manifest* manifest, const DeploymentProfile& profile) {
  if (profile.schema != kDeploymentProfileSchema) return base::Fail("deployment_profile_schema_unsupported");
  if (!validCode(profile.profile_id) || !validCode(profile.application_id) ||
      base::IsBlank(profile.enterprise_code)) {
    return base::Fail("deployment_profile_identity_invalid");
  }
  if (manifest && manifest->application_id != profile.application_id) {
    return base::Fail("deployment_profile_application_mismatch");
  }
  std::unordered_map<std::string, const ExecutionTarget*> targets;
  for (const auto& t : Items(profile.execution_targets)) {
    if (!validCode(t.target_id) || !kTargetKinds.contains(t.kind))
      return Fail("execution_target_invalid", t.target_id);
    // emplace leaves the first entry in place and returns false for a repeated id, so one call
    // both stores and detects duplicates.
    if (!targets.emplace(t.target_id, &t).second) return Fail("execution_target_duplicate", t.target_id);
  }
  std::unordered_map<std::string, const Provider*> providers;
  for (const auto& p : Items(profile.providers)) {
    if (!validCode(p.provider_id) || !kProviderTypes.contains(p.provider_type) ||
        base::IsBlank(p.adapter_ref)) {
      return Fail("provider_invalid", p.provider_id);
    }
    if (!providers.emplace(p.provider_id, &p).second) return Fail("provider_duplicate", p.provider_id);
    if (!targets.contains(p.execution_target_ref)) return Fail("provider_target_missing", p.provider_id);
    // Blank means that no kind was given and is allowed. Outer spaces are ignored here, unlike in
    // the provider type.
    std::string kind = base::TrimSpace(p.invocation_kind);
    if (!kind.empty() && kind != "model" && kind != "deterministic") {
      return Fail("provider_invocation_kind_invalid", p.provider_id);
    }
    if (Items(p.capability_codes).empty()) return Fail("provider_capabilities_required", p.provider_id);
    for (const auto& c : Items(p.capability_codes))
      if (!validCode(c)) return Fail("provider_capability_invalid", c);
  }
  std::unordered_set<std::string> routed;
  const auto& routing = Items(profile.routing_policies);
  for (const auto& r : routing) {
    if (!validCode(r.capability_code) || !kRouteStrategies.contains(r.strategy) ||
        Items(r.candidates).empty()) {
      return Fail("routing_policy_invalid", r.capability_code);
    }
    if (!routed.insert(r.capability_code).second) return Fail("routing_policy_duplicate", r.capability_code);
    for (const auto& c : Items(r.candidates)) {
      // The lookup uses the reference as written. A provider stored as " cloud-img " is not found
      // by "cloud-img", and the candidate is refused.
      auto p = providers.find(c.provider_ref);
      if (p == providers.end() || !Contains(p->second->capability_codes, r.capability_code)) {
        return Fail("routing_candidate_invalid", c.provider_ref);
      }
      // Each provider's target was confirmed in the stage before, so the null case is just a guard
      // for the dereference.
      auto t = targets.find(p->second->execution_target_ref);
      if (IsHarness(*p->second, t == targets.end() ? nullptr : t->second) && !r.allow_harness) {
        return Fail("routing_harness_not_allowed", r.capability_code);
      }
    }
    if (!r.fallback.empty()) return Fail("routing_fallback_forbidden", r.capability_code);
  }
  std::unordered_set<std::string> selected;
  for (const auto& s : Items(profile.provider_selection_policies)) {
    // Trimmed before the duplicate test, so " image.generate " and "image.generate" count as the
    // same policy.
    std::string code = base::TrimSpace(s.capability_code);
    if (!validCode(code) || base::IsBlank(s.policy_decision_ref))
      return Fail("provider_selection_policy_invalid", code);
    if (!selected.insert(code).second) return Fail("provider_selection_policy_duplicate", code);
    if (!routed.contains(code)) return Fail("provider_selection_policy_route_missing", code);
    // Comes after the route check, so a policy for an unrouted capability gets the route code and
    // not the general delegated one.
    if (auto st = validateDelegatedProviderSelectionPolicy(s, routing, providers, targets); !st) return st;
    std::string def = base::TrimSpace(s.default_provider_ref);
    // A blank default means none. Otherwise it must be one of the candidates of this capability's
    // route, as a default may not widen what routing allows.
    if (!def.empty()) {
      bool found = false;
      for (const auto& r : routing) {
        if (r.capability_code != code) continue;
        for (const auto& c : Items(r.candidates))
          if (c.provider_ref == def) found = true;
      }
      if (!found) return Fail("provider_selection_default_not_authorized", code);
    }
  }
  if (manifest) {
    for (const auto& need : manifest->capability_needs) {
      // Optional needs may stay unrouted. A required video.render without a route gives
      // "required_capability_unrouted:video.render".
      if (need.required && !routed.contains(need.code))
        return Fail("required_capability_unrouted", need.code);
    }
  }
  return {};
}

}  // namespace application
