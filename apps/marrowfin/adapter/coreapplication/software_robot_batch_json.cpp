// The JSON codecs of the batch session records, compiled once for the module.
#include "apps/marrowfin/adapter/coreapplication/software_robot_batch.h"
#include "software_robot/model.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;

BASE_JSON_RECORD_CODEC_DEFINE(softwareRobotBatchRowResult)
BASE_JSON_RECORD_CODEC_DEFINE(persistedBatchSession)

base::Result<std::string> encodeBatchSession(const persistedBatchSession& s) { return json::Encode(s); }

base::Result<persistedBatchSession> decodeBatchSession(std::string_view text) {
  // A row's overlay from the route body lands in the row's input_parameters, three levels
  // down in the file (the file, "rows", the row) where the overlay sat one level down in the
  // body, so the file may nest two levels deeper than the body that was accepted.
  json::DecodeOptions o;
  o.members = json::Members::kLenient;
  o.read.max_depth = software_robot::kMaxJsonDepth + 2;
  return json::Decode<persistedBatchSession>(text, o);
}

base::Result<json::Value> batchRowValue(const softwareRobotBatchRowResult& r) { return json::ToValue(r); }

}  // namespace apps::marrowfin::adapter::coreapplication
