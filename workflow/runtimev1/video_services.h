// The video contracts of this package behind the store's video service interfaces: method
// coverage, compatibility profile and match for starts; method slices, quality gate
// bindings and the quality gate pass reader for node executions. Each nested JSON record
// is read as its record (unknown keys ignored) and checked by its own contract.
//   runtimev1::Service svc(clock, workflow::VideoProductionContracts(),
//   runtimev1::VideoDefinitionServices());
// The governance runtime binding and repair plan checks are not among the contracts yet
// and still refuse with "production_video_contracts_unavailable".
#pragma once

#include "workflow/runtimev1/definition_video_services.h"
#include "workflow/runtimev1/production_bindings.h"

namespace workflow::runtimev1 {

// Ours: a manifest object that does not read as a production manifest.
inline constexpr std::string_view kVideoManifestDecodeFailed = "video_production_manifest_decode_failed";

// Process-wide and stateless.
const DefinitionVideoServices& VideoDefinitionServices();
const NodeVideoServices& VideoNodeServices();

}  // namespace workflow::runtimev1
