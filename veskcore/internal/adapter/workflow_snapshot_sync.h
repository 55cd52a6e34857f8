// The workflow snapshot sync with the cloud: one snapshot by notification, the catalogue.
#pragma once

namespace veskcore::adapter {}  // namespace veskcore::adapter
