// The shared-compute node's view of its GPU: nvidia-smi asked for the first GPU's name,
// memory, load, temperature and driver, folded into a resource snapshot. A machine
// without the tool keeps the snapshot it had and gets "shared_compute_gpu_probe_unavailable".
//   auto snap = worker::probeSharedComputeResources(ctx, cfg.SharedComputeResources);
//   if (snap) cfg.SharedComputeResources = *snap;   // else the previous one stays
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "application/shared_compute.h"
#include "base/context.h"
#include "base/error.h"

namespace veskcore::worker {

inline constexpr std::string_view kErrSharedComputeGPUProbeUnavailable =
    "shared_compute_gpu_probe_unavailable";
inline constexpr std::string_view kErrSharedComputeGPUProbeInvalid = "shared_compute_gpu_probe_invalid";
inline constexpr std::string_view kManagedNvidiaSMIVariable = "TESSI_MANAGED_NVIDIA_SMI";

// The executables tried in order: $TESSI_MANAGED_NVIDIA_SMI, then the two places the tool
// is installed on a desktop ($SystemRoot\System32, $ProgramFiles\NVIDIA Corporation\NVSMI);
// a variable that is not set gives an empty candidate.
std::vector<std::string> sharedComputeNvidiaSMICandidates();
// The query arguments, in order.
const std::vector<std::string>& sharedComputeNvidiaSMIArguments();

// The first candidate that runs and answers a readable line; on failure `current`
// unchanged and the last error.
[[nodiscard]] base::Result<application::SharedComputeResourceSnapshot> probeSharedComputeResources(
    const base::Context& ctx, const application::SharedComputeResourceSnapshot& current);
// The first line of nvidia-smi's CSV answer over `current`.
[[nodiscard]] base::Result<application::SharedComputeResourceSnapshot> parseSharedComputeNvidiaSMI(
    std::string_view output, const application::SharedComputeResourceSnapshot& current);
// Runs the program from an argument vector, bound to the context (killed when it ends);
// its standard output, or an error for a start failure or a non-zero exit.
[[nodiscard]] base::Result<std::string> runSharedComputeProbe(const base::Context& ctx,
                                                              const std::string& program,
                                                              const std::vector<std::string>& args);

}  // namespace veskcore::worker
