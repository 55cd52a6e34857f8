// The key-value stream of device and host variables and the file ./data/devvar.dat.
// A stream is JSON text holding items {"key","value","dev_id","time","expiration"};
// the reader takes a wrapper {"data":[...]}, one item, an array, a comma-separated run
// of items, and salvages a "data" array out of text that does not parse as a whole.
//   ProcessKvArrayOrStream(text, log, 0, kKvModeUpsert);
//   LoadLocalData_DevVar(host);            // REPLACE mode, 512 KiB limit
//   auto st = SaveLocalData_DevVar(host);  // the store back into devvar.dat
#pragma once

#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/fwd.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::devices {

class SmartHostData;

inline constexpr int32_t kKvModeReplace = 1;
inline constexpr int32_t kKvModeUpsert = 0;
inline constexpr uint32_t kKvDefaultLimit = 262144;
inline constexpr uint32_t kDevVarLimit = 524288;

// The parser's name of an error code 0..17; "Unknown" for any other.
const char* ParseErrorName(int32_t code);

// The stream into the host's variable store; true when one of the accepted forms read it.
bool ProcessKvArrayOrStream(const char* text, xmbs::XMBS_TraceLog* log, uint32_t limit, int32_t mode);
void ProcessKvItem(const rapidjson::Value& item, xmbs::XMBS_TraceLog* log, int32_t mode);
void FlattenKvItem(int32_t device_id, const char* key, const char* value, int32_t time, int32_t expiration,
                   xmbs::XMBS_TraceLog* log, int32_t mode);

// 0, or 1 when ./data/devvar.dat is missing or unreadable.
int32_t LoadLocalData_DevVar(SmartHostData& host);

// Writes every section of the store to ./data/devvar.dat as a wrapper stream that
// LoadLocalData_DevVar reads back to the same variables: one item per group (the name
// up to its first "."), its members as a JSON object in the value text, and one item
// per plain variable. Values are JSON-encoded, so tabs and line breaks stay inside
// their strings. The reason when the stream is too large or the file could not be replaced.
base::Status SaveLocalData_DevVar(SmartHostData& host);
// The stream text that SaveLocalData_DevVar writes.
std::string BuildDevVarStream(SmartHostData& host);

// A device's "dev_status" JSON text as one UPSERT item.
void SaveKvToDss_WithDevId(int32_t device_id, const char* dev_status_json, xmbs::XMBS_TraceLog* log);

// The switch state report of a product to "/brivex/devvar/set" through the HTTP client;
// out (at least 500 bytes) receives the report text when given.
void ReportSwitchState(int32_t device_id, int32_t product_code, xmbs::XMBS_TraceLog* log, char* out);

}  // namespace legacy::devices
