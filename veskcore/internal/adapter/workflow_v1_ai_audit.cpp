#include "veskcore/internal/adapter/workflow_v1_ai_audit.h"
