/*
 * Stands in for the video contracts when a service has none, and puts a gate before the two
 * governance calls. A definition without a binding passes the gate without reaching a contract, so
 * it works even with the unavailable form, while a bound one gets that form's error.
 */
#include "workflow/runtimev1/definition_video_services.h"

#include "workflow/runtimev1/production_bindings.h"
#include "workflow/video/production_run_context.h"

namespace workflow::runtimev1 {
namespace {

class Unavailable final : public DefinitionVideoServices {
 public:
  base::Status ValidateMethodWorkflowCoverage(const Definition&, const base::json::Object&) const override {
    return base::Fail(kVideoContractsUnavailable);
  }
  base::Status ValidateCompatibilityProfile(const Definition&, const base::json::Object&) const override {
    return base::Fail(kVideoContractsUnavailable);
  }
  base::Result<std::string> MatchCompatibility(const base::json::Object&, const Definition&,
                                               const base::json::Object&) const override {
    return base::Fail(kVideoContractsUnavailable);
  }
  base::Status ValidateGovernanceBinding(const Definition&) const override {
    return base::Fail(kVideoContractsUnavailable);
  }
  base::Result<Definition> RebindGovernanceBinding(Definition) const override {
    return base::Fail(kVideoContractsUnavailable);
  }
};

}  // namespace

const DefinitionVideoServices& UnavailableDefinitionVideoServices() {
  // Built once on first use and shared by every caller. It holds no state, so concurrent calls
  // need no lock.
  static const Unavailable unavailable;
  return unavailable;
}

bool HasGovernanceBinding(const Definition& def) {
  // Find yields a null pointer for a missing key. A stored JSON null is treated the same way, so
  // setting the key to null removes the binding in effect.
  const base::json::Value* binding = def.metadata.Find(kGovernanceBindingMetadataKey);
  return binding && !binding->IsNull();
}

base::Status GovernanceBindingError(const Definition& def, const DefinitionVideoServices& video) {
  if (!HasGovernanceBinding(def)) return {};
  return video.ValidateGovernanceBinding(def);
}

base::Result<Definition> RebindGovernanceBinding(Definition def, const DefinitionVideoServices& video) {
  if (!HasGovernanceBinding(def)) return def;
  return video.RebindGovernanceBinding(std::move(def));
}

}  // namespace workflow::runtimev1
