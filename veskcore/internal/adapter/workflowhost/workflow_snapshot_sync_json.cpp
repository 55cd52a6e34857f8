// The JSON codecs of the records in workflow_snapshot_sync.h, compiled once for the module.
#include "veskcore/internal/adapter/workflowhost/workflow_snapshot_sync.h"

namespace veskcore::adapter {

BASE_JSON_RECORD_CODEC_DEFINE(WorkflowSnapshotCatalogSyncResult)

}  // namespace veskcore::adapter
