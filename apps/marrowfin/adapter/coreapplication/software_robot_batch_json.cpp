// The JSON codecs of the batch session records, compiled once for the module.
#include "apps/marrowfin/adapter/coreapplication/software_robot_batch.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;

BASE_JSON_RECORD_CODEC_DEFINE(softwareRobotBatchRowResult)
BASE_JSON_RECORD_CODEC_DEFINE(persistedBatchSession)

base::Result<std::string> encodeBatchSession(const persistedBatchSession& s) { return json::Encode(s); }

base::Result<persistedBatchSession> decodeBatchSession(std::string_view text) {
  json::DecodeOptions o;
  o.members = json::Members::kLenient;
  return json::Decode<persistedBatchSession>(text, o);
}

base::Result<json::Value> batchRowValue(const softwareRobotBatchRowResult& r) { return json::ToValue(r); }

}  // namespace apps::marrowfin::adapter::coreapplication
