// The node re-execution exchange with the cloud.
#pragma once

namespace veskcore::adapter {}  // namespace veskcore::adapter
