#include "veskcore/internal/adapter/workflow_reexecution_exchange.h"
