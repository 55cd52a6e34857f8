#include "application/route_resolution.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "base/text.h"

namespace application {

namespace json = base::json;

namespace {

std::string Norm(std::string_view v) { return base::FoldCase(base::TrimSpace(v)); }

std::unexpected<base::Error> Unavailable(const std::string& code) {
  return base::Fail("capability_provider_unavailable:" + code);
}

}  // namespace

int qualityRank(std::string_view tier) {
  std::string t = Norm(tier);
  if (t == "ultra" || t == "premium") return 0;
  if (t == "high") return 10;
  if (t == "standard") return 20;
  if (t == "low" || t == "economy") return 30;
  return 40;
}

int costRank(std::string_view cost) {
  std::string c = Norm(cost);
  if (c == "free") return 0;
  if (c == "low") return 10;
  if (c == "medium" || c == "standard") return 20;
  if (c == "high") return 30;
  return 40;
}

bool knownQualityTier(std::string_view tier) { return qualityRank(tier) != 40; }

int strategyRank(std::string_view strategy, const Provider& provider, const ExecutionTarget& target) {
  std::string kind = Norm(target.kind);
  if (strategy == "cost_first") return costRank(provider.cost_class);
  if (strategy == "quality_first") return qualityRank(provider.quality_tier);
  if (strategy == "local_first") return kind == "local" ? 0 : kind == "private_gpu" ? 10 : 20;
  if (strategy == "privacy_first") {
    if (Norm(provider.privacy_class) == "local") return 0;
    if (kind == "local") return 0;
    if (kind == "private_gpu") return 10;
    if (kind == "harness") return 20;
    if (kind == "cloud_gpu") return 30;
    return 40;
  }
  return 0;
}

bool qualitySatisfies(std::string_view provider_tier, std::string_view requested_tier) {
  std::string have = Norm(provider_tier), want = Norm(requested_tier);
  if (have.empty() || want.empty() || have == want) return true;
  if (!knownQualityTier(have) || !knownQualityTier(want)) return false;
  return qualityRank(want) >= qualityRank(have);
}

bool isHarnessRoute(const Provider& provider, const ExecutionTarget& target) {
  return Norm(provider.provider_type) == "harness" || Norm(target.kind) == "harness";
}

bool isSharedComputeRoute(const Provider& provider, const ExecutionTarget& target) {
  return Norm(provider.provider_type) == "shared_gpu_service" || Norm(target.kind) == "shared_gpu";
}

json::Object resolutionContext(const ResolutionRequest& request) {
  json::Object ctx = request.Context;
  auto add = [&](std::string_view key, std::string_view value) {
    std::string v = base::TrimSpace(value);
    if (!ctx.Contains(key) && !v.empty()) ctx.Set(std::string(key), json::Value(std::move(v)));
  };
  add("operation", request.Operation);
  add("privacy_class", request.PrivacyClass);
  add("quality_tier", request.QualityTier);
  return ctx;
}

bool routeConditionsMatch(const json::Object& conditions, const json::Object& context) {
  for (const auto& m : conditions) {
    const json::Value* have = context.Find(m.key);
    if (!have || !(*have == m.value)) return false;
  }
  return true;
}

base::Result<Resolution> Resolve(const DeploymentProfile& profile, const ResolutionRequest& request,
                                 const HealthProbe& probe) {
  std::unordered_map<std::string, const Provider*> providers;
  std::unordered_map<std::string, const ExecutionTarget*> targets;
  for (const auto& t : Items(profile.execution_targets)) targets.emplace(t.target_id, &t);
  for (const auto& p : Items(profile.providers)) providers.emplace(p.provider_id, &p);
  const RoutingPolicy* policy = nullptr;
  for (const auto& r : Items(profile.routing_policies)) {
    if (r.capability_code == request.CapabilityCode) {
      policy = &r;
      break;
    }
  }
  const std::string& code = request.CapabilityCode;
  if (!policy) return base::Fail("routing_policy_not_found:" + code);

  static const Provider kNoProvider;
  static const ExecutionTarget kNoTarget;
  struct Entry {
    const RouteCandidate* candidate;
    const Provider* provider;  // null when unknown
    const ExecutionTarget* target;
    int rank;
  };
  std::vector<Entry> entries;
  for (const auto& c : Items(policy->candidates)) {
    auto p = providers.find(c.provider_ref);
    const Provider* provider = p == providers.end() ? nullptr : p->second;
    const ExecutionTarget* target = nullptr;
    if (provider) {
      auto t = targets.find(provider->execution_target_ref);
      if (t != targets.end()) target = t->second;
    }
    entries.push_back(
        {&c, provider, target,
         strategyRank(policy->strategy, provider ? *provider : kNoProvider, target ? *target : kNoTarget)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.candidate->priority < b.candidate->priority;
  });
  json::Object context = resolutionContext(request);
  for (const auto& e : entries) {
    if (!routeConditionsMatch(e.candidate->conditions, context)) continue;
    if (!e.provider || !e.target || !e.provider->enabled || !e.target->enabled) return Unavailable(code);
    if (isHarnessRoute(*e.provider, *e.target) && !policy->allow_harness) return Unavailable(code);
    if (isSharedComputeRoute(*e.provider, *e.target) && !request.AllowSharedCompute) {
      return base::Fail("capability_shared_compute_not_authorized:" + code);
    }
    if (!request.PrivacyClass.empty() && !e.provider->privacy_class.empty() &&
        request.PrivacyClass != e.provider->privacy_class) {
      return base::Fail("capability_provider_privacy_incompatible:" + code +
                        ":required=" + request.PrivacyClass + ":supported=" + e.provider->privacy_class);
    }
    if (!qualitySatisfies(e.provider->quality_tier, request.QualityTier)) {
      return base::Fail("capability_provider_quality_incompatible:" + code +
                        ":required=" + request.QualityTier + ":supported=" + e.provider->quality_tier);
    }
    if (probe && !probe(*e.target, *e.provider)) return Unavailable(code);
    return Resolution{code, *e.provider, *e.target, policy->strategy, false};
  }
  return Unavailable(code);
}

}  // namespace application
