// The host's channel records from ./data/channels.json: nothing else in the runtime fills
// the channel list, so an installation names its channels (open MQTT brokers, extra
// sockets) there, as an array of {section, kind, role, pid, settings}.
//   std::vector<ChannelRecord> more = ReadChannelsFile("./data/channels.json", g_main_log);
#pragma once

#include <string>
#include <vector>

#include "legacy/xmbs/channel_record.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::startup {

inline constexpr const char* kChannelsFile = "./data/channels.json";

// The records of the file in their order. A missing file gives none silently; a file
// that is not such an array gives none and a log line; an entry without a text "kind"
// or with a non-object "settings" is skipped with a log line. Setting values that are
// numbers or booleans are kept as their JSON text.
std::vector<xmbs::ChannelRecord> ReadChannelsFile(const std::string& path, xmbs::XMBS_TraceLog* log);

}  // namespace legacy::startup
