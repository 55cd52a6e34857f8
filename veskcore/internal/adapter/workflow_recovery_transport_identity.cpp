#include "veskcore/internal/adapter/workflow_recovery_transport_identity.h"
