#include "veskcore/internal/adapter/workflow_bounded_capability.h"
