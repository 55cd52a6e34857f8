#include "veskcore/internal/adapter/workflow_local_skill_retry.h"
