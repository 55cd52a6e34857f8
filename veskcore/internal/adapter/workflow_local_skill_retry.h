// Local skill pre-checks and the retry plan.
#pragma once

namespace veskcore::adapter {}  // namespace veskcore::adapter
