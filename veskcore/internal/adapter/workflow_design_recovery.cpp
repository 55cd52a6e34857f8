#include "veskcore/internal/adapter/workflow_design_recovery.h"
