// The JSON codecs of the records in snapshot_contract.h, compiled once for the module.
#include "workflow/snapshot_contract.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(WorkflowSnapshotPin)
BASE_JSON_RECORD_CODEC_DEFINE(WorkflowSnapshotUpdate)
BASE_JSON_RECORD_CODEC_DEFINE(WorkflowSnapshotPullRequest)
BASE_JSON_RECORD_CODEC_DEFINE(WorkflowSnapshotEnvelope)
BASE_JSON_RECORD_CODEC_DEFINE(WorkflowSnapshotInstallReceipt)
BASE_JSON_RECORD_CODEC_DEFINE(WorkflowSnapshotCatalogRequest)
BASE_JSON_RECORD_CODEC_DEFINE(WorkflowSnapshotCatalogItem)
BASE_JSON_RECORD_CODEC_DEFINE(WorkflowSnapshotCatalog)

}  // namespace workflow
