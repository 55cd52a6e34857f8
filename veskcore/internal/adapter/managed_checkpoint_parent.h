// Parent validators of managed execution checkpoints.
#pragma once

namespace veskcore::adapter {}  // namespace veskcore::adapter
