// Remote execution of workflow nodes in the cloud.
#pragma once

namespace veskcore::adapter {}  // namespace veskcore::adapter
