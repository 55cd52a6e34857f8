// The merge-loaded files of the home model: learned IR/433 codes (ir433.json), panel
// action events and groups (vrnqaeinfo.json, vrnqgroup.json) and relations
// (dev_relation.json). Every file is read whole and checked before anything changes:
// a refused record leaves the lists as they were.
//   LoadLocalData_IR433Info(host);                      // -1 file problem, else 0
//   LoadLocalData_RelationInfo(host, &refresh_dev_id);  // 0 restricts nothing
#pragma once

#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/fwd.h>

#include <cstdint>
#include <string>

namespace legacy::devices {

class SmartHostData;
class RelationNode;

// -1 when the file is absent, unopenable or cannot be held; 0 otherwise.
int32_t LoadLocalData_IR433Info(SmartHostData& host);

// 0 processed, 1 missing, 2 unreadable or refused.
int32_t LoadLocalData_VRNQAeInfo(SmartHostData& host);
int32_t LoadLocalData_VrnqGroup(SmartHostData& host);
// Replaces the host's panel groups from the text (when it holds a "group_list").
void LoadVrnqGroupBatch(SmartHostData& host, const char* json);

// -1 file problem, 99 not JSON or no "data" array, else 0. refresh (when given) is the
// one device id to load (0: all) and is cleared once the records were walked.
int32_t LoadLocalData_RelationInfo(SmartHostData& host, int32_t* refresh);
// Fills node from the record; throws JsonAssertFailure for a refused record.
void ParseRelationRecord(SmartHostData& host, const rapidjson::Value& record, RelationNode* node,
                         int32_t is_new);

}  // namespace legacy::devices
