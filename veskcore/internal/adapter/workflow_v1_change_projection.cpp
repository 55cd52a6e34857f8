#include "veskcore/internal/adapter/workflow_v1_change_projection.h"
