// The desktop identity node recovery and re-execution send to the cloud.
#pragma once

namespace veskcore::adapter {}  // namespace veskcore::adapter
