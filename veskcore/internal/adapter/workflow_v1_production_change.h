// Validation of production change requests against the production manifest.
#pragma once

namespace veskcore::adapter {}  // namespace veskcore::adapter
