// Dependency readiness: what a skill's runtime_requirements declare for one runtime
// adapter ("local" on the desktop, "cloud" in service-worker mode), probed without
// installing anything. The record names every required dependency that is not ready.
//   DependencyProber probe{.runtime_dir = dir, .cloud_base_url = url};
//   dependencyReadiness r = probe.checkRuntimeReadiness(skill.runtime_requirements, "local", nullptr);
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace veskcore::skillruntime {

inline constexpr std::string_view kDependencyReadinessSchema = "veskcore.skill_dependency_readiness.v1";
inline constexpr std::string_view kDependencyReadinessReceiptSchema =
    "veskcore.dependency_readiness_receipt.v1";

struct dependencyReadinessDetail {
  std::string code, label, kind, reason;
  base::json::Object repair;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = dependencyReadinessDetail;
    return j::Fields(j::Field("code", &R::code), j::Field("label", &R::label, j::kOmitEmpty),
                     j::Field("kind", &R::kind, j::kOmitEmpty), j::Field("reason", &R::reason),
                     j::Field("repair", &R::repair, j::kOmitEmpty));
  }
  bool operator==(const dependencyReadinessDetail&) const = default;
};
BASE_JSON_RECORD_CODEC(dependencyReadinessDetail);

struct dependencyReadiness {
  std::string schema{kDependencyReadinessSchema};
  bool ready = true;
  std::string adapter;
  std::vector<dependencyReadinessDetail> missing;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = dependencyReadiness;
    return j::Fields(j::Field("schema", &R::schema), j::Field("ready", &R::ready),
                     j::Field("adapter", &R::adapter), j::Field("missing", &R::missing, j::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(dependencyReadiness);

// What the probes see of the runtime's configuration.
struct DependencyProber {
  std::filesystem::path runtime_dir;
  std::string cloud_base_url;   // "network" is ready when this is not blank
  bool service_worker = false;  // "cloud_capability" is ready in service-worker mode
  const base::Clock* clock = &base::RealClock();

  // evidence: dependency code → boolean, from the caller; may be null.
  dependencyReadiness checkRuntimeReadiness(const base::json::Object& requirements, std::string_view adapter,
                                            const base::json::Object* evidence) const;
  bool dependencyReady(const base::json::Object& dependency, const base::json::Object* evidence) const;
  // A valid receipt data/dependency_readiness/NAME.json for the code.
  bool readDependencyReceipt(std::string_view code) const;
};

// Trimmed non-blank strings, without those under a "bin" directory.
std::vector<std::string> platformCandidates(const base::json::Array& candidates);

bool isRemoteExecution(std::string_view execution_scope, std::string_view runtime_type);

// Readiness counters of a sync over the execution skill list (each entry an object).
struct ReadinessSummary {
  int locally_ready = 0;
  int readiness_blocked = 0;
  std::vector<std::string> unavailable_skills;  // "CODE:skill_runtime_dependencies_not_ready"
};
void summarizeRuntimeReadiness(const DependencyProber& prober, ReadinessSummary& summary,
                               const base::json::Array& execution_skills);

}  // namespace veskcore::skillruntime
