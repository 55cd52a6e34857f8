// The skill code named by an application adapter reference: its last "/" segment.
// Leases and dispatches are matched on it.
//   skillCodeFromAdapter("skills/video/clip_cut/");   // "clip_cut"
#pragma once

#include <string>
#include <string_view>

namespace veskcore::adapter {

// Trims white space, then every leading and trailing "/"; returns the last "/"-separated
// piece of the rest, trimmed ("" when nothing is left). Never fails.
std::string skillCodeFromAdapter(std::string_view adapter_ref);

}  // namespace veskcore::adapter
