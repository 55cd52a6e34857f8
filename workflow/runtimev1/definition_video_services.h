// The video contracts that starting an instance and storing a definition call: method
// coverage of a workflow, the compatibility profile and its match against a requirement
// plan, and the governance runtime binding a definition may carry in its metadata.
//   if (auto st = GovernanceBindingError(def, video); !st) return st;
//   auto rebound = RebindGovernanceBinding(std::move(def), video);
// The unavailable form refuses with "production_video_contracts_unavailable".
#pragma once

#include <string>

#include "base/error.h"
#include "base/json/value.h"
#include "workflow/definition.h"

namespace workflow::runtimev1 {

class DefinitionVideoServices {
 public:
  virtual ~DefinitionVideoServices() = default;
  // Every method stage a node names is a blueprint stage, and every stage is named.
  [[nodiscard]] virtual base::Status ValidateMethodWorkflowCoverage(
      const Definition& def, const base::json::Object& method_snapshot) const = 0;
  [[nodiscard]] virtual base::Status ValidateCompatibilityProfile(
      const Definition& def, const base::json::Object& profile) const = 0;
  // The content hash of the compatibility receipt that matching the plan computes.
  [[nodiscard]] virtual base::Result<std::string> MatchCompatibility(
      const base::json::Object& plan, const Definition& def, const base::json::Object& profile) const = 0;
  // Called only when the metadata holds a binding (present and not null).
  [[nodiscard]] virtual base::Status ValidateGovernanceBinding(const Definition& def) const = 0;
  [[nodiscard]] virtual base::Result<Definition> RebindGovernanceBinding(Definition def) const = 0;
};

const DefinitionVideoServices& UnavailableDefinitionVideoServices();

// True when the metadata holds a governance runtime binding (present and not null).
bool HasGovernanceBinding(const Definition& def);
// No binding: no error. Otherwise the video contract's check.
[[nodiscard]] base::Status GovernanceBindingError(const Definition& def,
                                                  const DefinitionVideoServices& video);
// No binding: the definition unchanged. Otherwise the binding resealed to the definition.
[[nodiscard]] base::Result<Definition> RebindGovernanceBinding(Definition def,
                                                               const DefinitionVideoServices& video);

}  // namespace workflow::runtimev1
