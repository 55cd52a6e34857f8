// The JSON codecs of the permission snapshot records and of the two permission files,
// compiled once for the module.
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"

#include "base/json/reader.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;

BASE_JSON_RECORD_CODEC_DEFINE(CapabilityPermissionEntry)
BASE_JSON_RECORD_CODEC_DEFINE(BusinessAccountPermissionSnapshot)

namespace {

constexpr size_t kMaxPermissionJsonDepth = 32;

json::DecodeOptions lenient() {
  json::DecodeOptions o;
  o.members = json::Members::kLenient;
  o.read.max_depth = kMaxPermissionJsonDepth;
  return o;
}

}  // namespace

base::Result<std::string> encodePermissionSnapshot(const BusinessAccountPermissionSnapshot& s) {
  return json::EncodeIndented(s);
}

base::Result<std::string> encodePermissionSnapshotMap(const PermissionSnapshotMap& m) {
  return json::EncodeIndented(m);
}

base::Result<BusinessAccountPermissionSnapshot> decodePermissionSnapshot(std::string_view text) {
  return json::Decode<BusinessAccountPermissionSnapshot>(text, lenient());
}

base::Result<PermissionSnapshotMap> decodePermissionSnapshotMap(std::string_view text) {
  return json::Decode<PermissionSnapshotMap>(text, lenient());
}

base::Result<json::Value> permissionSnapshotValue(const BusinessAccountPermissionSnapshot& s) {
  return json::ToValue(s);
}

base::Result<json::Value> permissionSnapshotMapValue(const PermissionSnapshotMap& m) {
  return json::ToValue(m);
}

}  // namespace apps::marrowfin::adapter::coreapplication
