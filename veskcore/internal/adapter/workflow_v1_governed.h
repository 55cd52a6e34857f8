// Checks of governed cloud results and video boundaries.
#pragma once

namespace veskcore::adapter {}  // namespace veskcore::adapter
