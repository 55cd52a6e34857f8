/*
 * Turns a deployment profile into a redacted, hashed snapshot and into a smaller profile for local
 * execution. Both entry points validate their input first and return the first error they meet.
 * The projection takes a snapshot of the whole source profile for its hash, then follows each
 * route to its provider and target and gathers the ids worth keeping. A second pass over the
 * source lists copies the kept records, and the result is validated again before it is returned.
 * Nothing is shared between calls, and the source profile is not changed.
 */
#include "application/deployment_snapshot.h"

#include <set>
#include <unordered_map>
#include <utility>

#include "base/crypto.h"
#include "base/json/record.h"
#include "base/text.h"

namespace application {

namespace json = base::json;

namespace {

// A deep copy through the record form, so only the members the records declare survive.
template <class T>
base::Result<T> CloneThroughJSON(const T& v) {
  auto text = json::Encode(v);
  if (!text) return std::unexpected(text.error());
  return json::Decode<T>(*text);
}

}  // namespace

// Matches substrings, not whole keys, so harmless names are caught too: "Max_Tokens" becomes
// "max_tokens", contains "token" and counts as sensitive.
bool sensitiveConfigurationKey(std::string_view key) {
  std::string k = base::FoldCase(base::TrimSpace(key));
  for (std::string_view word : {"secret", "token", "password", "credential", "api_key", "apikey", "endpoint",
                                "base_url", "private_key"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

// Returns nullopt both for an empty input and for one whose members were all removed; callers
// cannot tell the two apart.
std::optional<json::Object> redactConfiguration(const json::Object& config) {
  if (config.empty()) return std::nullopt;
  json::Object out;
  for (const auto& m : config) {
    // The key is tested before the value, so an object under a sensitive key goes with everything
    // inside it.
    if (sensitiveConfigurationKey(m.key)) continue;
    if (const json::Object* inner = m.value.IfObject()) {
      // An object that was empty from the start is kept, while one emptied by redaction
      // disappears: {"a":{},"b":{"token":"x"}} becomes {"a":{}}.
      if (inner->empty()) {
        out.AppendUnique(m.key, json::Value(json::Object{}));
      } else if (auto r = redactConfiguration(*inner)) {
        out.AppendUnique(m.key, json::Value(std::move(*r)));
      }
      continue;
    }
    out.AppendUnique(m.key, m.value);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

base::Result<DeploymentPolicySnapshot> SnapshotDeploymentPolicy(const DeploymentProfile& profile) {
  if (auto st = ValidateDeployment(nullptr, profile); !st) return std::unexpected(st.error());
  DeploymentPolicySnapshot snap;
  auto& doc = snap.document;
  doc.schema = std::string(kDeploymentPolicySnapshotSchema);
  doc.profile_id = profile.profile_id;
  doc.application_id = profile.application_id;
  doc.enterprise_code = profile.enterprise_code;
  doc.instance_code = profile.instance_code;
  auto targets = CloneThroughJSON(profile.execution_targets);
  if (!targets) return std::unexpected(targets.error());
  doc.execution_targets = std::move(*targets);
  auto providers = CloneThroughJSON(profile.providers);
  if (!providers) return std::unexpected(providers.error());
  doc.providers = std::move(*providers);
  if (doc.providers) {
    for (auto& p : *doc.providers) {
      // When nothing is left, config becomes an empty object, which kOmitEmpty leaves out. A
      // provider with only sensitive keys thus hashes like one without configuration.
      auto redacted = redactConfiguration(p.config);
      p.config = redacted ? std::move(*redacted) : json::Object{};
    }
  }
  auto routing = CloneThroughJSON(profile.routing_policies);
  if (!routing) return std::unexpected(routing.error());
  doc.routing_policies = std::move(*routing);
  // A plain copy is already deep here, since the record holds only strings, flags, optionals and
  // vectors of such values.
  doc.provider_selection_policies = profile.provider_selection_policies;
  // Must come after the last change to the document: the hash covers exactly the redacted text
  // encoded here.
  auto text = json::Encode(doc);
  if (!text) return std::unexpected(text.error());
  snap.hash = "sha256:" + base::Sha256Hex(*text);
  return snap;
}

base::Result<DeploymentProfile> ProjectForVeskCore(const DeploymentProfile& profile) {
  if (auto st = ValidateDeployment(nullptr, profile); !st) return std::unexpected(st.error());
  // Taken from the full source profile, so the hash also changes when a route that the projection
  // drops is edited.
  auto snap = SnapshotDeploymentPolicy(profile);
  if (!snap) return std::unexpected(snap.error());
  DeploymentProfile out;
  out.schema = profile.schema;
  out.profile_id = profile.profile_id;
  out.application_id = profile.application_id;
  out.enterprise_code = profile.enterprise_code;
  out.instance_code = profile.instance_code;
  out.metadata.AppendUnique("projection", json::Value(std::string(kLocalExecutionProjection)));
  out.metadata.AppendUnique("route_owner", json::Value("veskcloud"));
  out.metadata.AppendUnique("provider_policy_hash", json::Value(snap->hash));

  std::unordered_map<std::string, const ExecutionTarget*> targets;
  std::unordered_map<std::string, const Provider*> providers;
  // The maps hold pointers into the profile's own vectors, valid because the profile stays
  // unchanged throughout. For a repeated id, emplace keeps the first entry.
  for (const auto& t : Items(profile.execution_targets)) targets.emplace(t.target_id, &t);
  for (const auto& p : Items(profile.providers)) providers.emplace(p.provider_id, &p);
  std::set<std::string> kept_targets, kept_providers;
  std::vector<RoutingPolicy> routing;
  std::vector<AdminProviderSelectionPolicy> selection;
  for (const auto& r : Items(profile.routing_policies)) {
    const auto& candidates = Items(r.candidates);
    if (candidates.empty()) continue;
    // Later candidates are not tried: a route with a remote first candidate and a local second one
    // is dropped.
    const RouteCandidate& first = candidates.front();
    auto p = providers.find(first.provider_ref);
    if (p == providers.end()) continue;
    auto t = targets.find(p->second->execution_target_ref);
    if (t == targets.end()) continue;
    if (!p->second->enabled || !t->second->enabled ||
        !base::EqualFold(base::TrimSpace(p->second->provider_type), "local_process") ||
        !base::EqualFold(base::TrimSpace(t->second->kind), "local")) {
      continue;
    }
    RoutingPolicy local;
    local.capability_code = r.capability_code;
    local.strategy = "fixed";
    local.candidates = std::vector<RouteCandidate>{first};
    routing.push_back(std::move(local));
    // Sets, because several routes may share one provider or target, which must appear once in the
    // result.
    kept_providers.insert(p->second->provider_id);
    kept_targets.insert(t->second->target_id);
    // Relies on one route per capability; two kept routes with the same code would add the
    // matching policies twice.
    for (const auto& s : Items(profile.provider_selection_policies))
      if (s.capability_code == r.capability_code) selection.push_back(s);
  }
  std::vector<ExecutionTarget> out_targets;
  // Walking the source list, not the set, keeps the profile's order instead of sorting by id.
  for (const auto& t : Items(profile.execution_targets))
    if (kept_targets.contains(t.target_id)) out_targets.push_back(t);
  std::vector<Provider> out_providers;
  for (const auto& p : Items(profile.providers)) {
    if (!kept_providers.contains(p.provider_id)) continue;
    out_providers.push_back(p);
    if (!p.secret_ref.empty()) {
      // A reference without an entry is skipped without an error here. Two providers may share a
      // reference, as inserting an existing key into the map does nothing.
      if (auto s = profile.secret_refs.find(p.secret_ref); s != profile.secret_refs.end()) {
        out.secret_refs.insert(*s);
      }
    }
  }
  // A projection with nothing kept still writes its lists as empty ones.
  out.execution_targets = std::move(out_targets);
  out.providers = std::move(out_providers);
  out.routing_policies = std::move(routing);
  if (!selection.empty()) out.provider_selection_policies = std::move(selection);
  // Dropping records can break a rule that the full profile met, so the reduced one has to pass on
  // its own.
  if (auto st = ValidateDeployment(nullptr, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace application
