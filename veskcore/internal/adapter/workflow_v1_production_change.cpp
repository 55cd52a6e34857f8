#include "veskcore/internal/adapter/workflow_v1_production_change.h"
