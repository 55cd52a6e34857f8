#include "veskcore/internal/adapter/workflow_snapshot_sync.h"
