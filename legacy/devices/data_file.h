// The local data files of the home model under "./data": whole-file reads, writes that
// never leave a torn file (a unique temporary beside the target, flushed, then renamed
// over it), the four-blank pretty form of the files the runtime writes itself, the
// decimal-prefix conversion of ids held as text, and the depth-bounded RapidJSON parse
// that every JSON reader of the device model and the manager goes through.
//   std::string text;
//   if (ReadDataFile("./data/ir433.json", &text) == 0) ...
//   rapidjson::Document doc;
//   if (ParseBoundedJson(doc, text.c_str(), text.size()).IsError()) ...   // as a syntax error
//   if (auto st = WriteFileReplacing("./data/protocols.json", text); !st) ... st.error().text()
#pragma once

#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/error/error.h>
#include <rapidjson/fwd.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::devices {

inline constexpr const char* kDevListPath = "./data/dev_list.json";
inline constexpr const char* kDevVarPath = "./data/devvar.dat";
inline constexpr const char* kHomeProfilePath = "./data/home_profile.json";
inline constexpr const char* kProtocolsPath = "./data/protocols.json";
inline constexpr const char* kDeviceConfigsPath = "./data/device_configs.json";
inline constexpr const char* kIr433Path = "./data/ir433.json";
inline constexpr const char* kVrnqAeInfoPath = "./data/vrnqaeinfo.json";
inline constexpr const char* kVrnqGroupPath = "./data/vrnqgroup.json";
inline constexpr const char* kRelationPath = "./data/dev_relation.json";
inline constexpr const char* kEventPath = "./data/event.json";

// 0 read, 1 the file does not exist, 2 it cannot be opened or read.
[[nodiscard]] int32_t ReadDataFile(const std::string& path, std::string* out);

// Writes text to a unique temporary file in the target's directory, flushes it to the
// disk and renames it over path, so a crash leaves either the old or the new file.
// The failed step and its system reason ("rename: Permission denied") when any step
// failed; the target is then untouched. The temporary file is named
// ".<target name>.tmp.<pid>.XXXXXX" (mkstemp's six letters and digits); what a kill
// leaves of it is removed by the next start-up.
base::Status WriteFileReplacing(const std::string& path, std::string_view text);

// True when file_name (without folder) is a temporary name of WriteFileReplacing, or
// of the builds before it carried the writer's pid (".<name>.tmp.XXXXXX"); *writer is
// then the pid in the name, or 0 for the older form.
bool IsReplacingTemporaryName(std::string_view file_name, pid_t* writer);

// The value pretty-printed with an indent of four blanks, one member or element per
// line, members in document order; false when the writer refused the value.
[[nodiscard]] bool PrettyJsonText(const rapidjson::Value& value, std::string* out);

// Leading white space, an optional sign, then the digits up to the first other
// character; 0 when there are none. Wraps like a 32-bit conversion.
int32_t DecimalPrefix(const char* text);

// The trace log of the data loaders: the host's, else the process's main log.
xmbs::XMBS_TraceLog* DataLog(xmbs::XMBS_TraceLog* host_log);

// The loaders trace through the trace log's own helper.
using xmbs::TraceLine;

// doc.Parse<kFlags> of the text, unless it nests arrays and objects deeper than
// xmbs::kMaxJsonDepth (xmbs::JsonDepthWithin): the library's parse, its value copies and
// its writers recurse once a level, so a deeper text from a file, the cloud or a device
// is refused before it reaches them, as a parse error (kParseErrorTermination at offset
// 0) with the document left as it was. The result is the parse's; read the error from
// it, not from doc. The length form is the library's (a byte-order mark is dropped); the
// other reads up to the first NUL. Defined for the flags the readers use (0, iterative,
// full precision, both).
template <unsigned kFlags = 0>
rapidjson::ParseResult ParseBoundedJson(rapidjson::Document& doc, const char* text, size_t length);
template <unsigned kFlags = 0>
rapidjson::ParseResult ParseBoundedJson(rapidjson::Document& doc, const char* text);

// The member of an object, or null (also for a non-object); never throws.
const rapidjson::Value* JsonMember(const rapidjson::Value& object, const char* key);
// The value written back as compact JSON text.
std::string CompactJsonText(const rapidjson::Value& value);

}  // namespace legacy::devices
