#include "veskcore/internal/adapter/bounded_capability_transport_identity.h"
