#include "veskcore/internal/adapter/workflow_v1_governed.h"
