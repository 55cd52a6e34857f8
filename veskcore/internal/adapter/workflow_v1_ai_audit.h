// AI invocation receipts and usage.
#pragma once

namespace veskcore::adapter {}  // namespace veskcore::adapter
