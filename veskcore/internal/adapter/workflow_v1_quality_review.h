// Confirmation of quality findings and acceptance of observations on failed video instances.
#pragma once

namespace veskcore::adapter {}  // namespace veskcore::adapter
