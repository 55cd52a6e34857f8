// The JSON codecs of the records in store.h, compiled once for the module.
#include "apps/marrowfin/domain/softwarerobotstore/store.h"

namespace apps::marrowfin::domain::softwarerobotstore {

BASE_JSON_RECORD_CODEC_DEFINE(InstallReceipt)

}  // namespace apps::marrowfin::domain::softwarerobotstore
