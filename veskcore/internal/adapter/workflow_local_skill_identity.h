// The authorization identity of local skill nodes.
#pragma once

namespace veskcore::adapter {}  // namespace veskcore::adapter
