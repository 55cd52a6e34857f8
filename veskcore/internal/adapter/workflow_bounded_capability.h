// Bounded capability invocations in the cloud.
#pragma once

namespace veskcore::adapter {}  // namespace veskcore::adapter
