// The JSON codecs of the records in ledger.h, compiled once for the module.
#include "apps/marrowfin/domain/localcapability/ledger.h"

namespace apps::marrowfin::domain::localcapability {

BASE_JSON_RECORD_CODEC_DEFINE(ExecutionLedgerEntry)

}  // namespace apps::marrowfin::domain::localcapability
