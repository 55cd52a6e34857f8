// The desktop transport identity and its headers for bounded cloud calls.
#pragma once

namespace veskcore::adapter {}  // namespace veskcore::adapter
