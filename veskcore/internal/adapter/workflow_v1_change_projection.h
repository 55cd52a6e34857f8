// Projection of applied production changes to the cloud.
#pragma once

namespace veskcore::adapter {}  // namespace veskcore::adapter
