// Recovery of failed and waiting instances with a fresh design closure from the cloud.
#pragma once

namespace veskcore::adapter {}  // namespace veskcore::adapter
