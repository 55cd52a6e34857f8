/*
 * Parses a JSON file into channel records for the bootstrap's channel list. The document must be
 * an array, otherwise the result is empty; each entry is then checked on its own, so a bad one
 * costs only itself. Order is kept, and setting values become plain text.
 */
#include "legacy/startup/channels_file.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <fstream>
#include <sstream>

#include "legacy/xmbs/json_parse.h"

namespace legacy::startup {

namespace {

// Strings come back without their quotes and null as empty text; an array or object becomes its
// JSON on one line.
std::string ValueText(const Json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.isNull()) return "";
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

}  // namespace

std::vector<xmbs::ChannelRecord> ReadChannelsFile(const std::string& path, xmbs::XMBS_TraceLog* log) {
  std::vector<xmbs::ChannelRecord> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::stringstream ss;
  ss << in.rdbuf();
  Json::Reader reader;
  Json::Value root;
  if (!xmbs::ParseJsonDocument(reader, ss.str(), root, false) || !root.isArray()) {
    xmbs::TraceLine(log, 0, "[LegacyXMBS] %s is not an array of channel records; no channels read\n",
                    path.c_str());
    return out;
  }
  for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
    const Json::Value& e = root[i];
    // isObject is tested first because looking up a key in a non-object is an error in jsoncpp.
    // isInt also rejects a pid beyond 32 bits, which asInt below could not convert.
    if (!e.isObject() || !e["kind"].isString() || (e.isMember("settings") && !e["settings"].isObject()) ||
        (e.isMember("pid") && !e["pid"].isInt())) {
      xmbs::TraceLine(log, 0, "[LegacyXMBS] %s entry %u skipped: kind, pid or settings malformed\n",
                      path.c_str(), i);
      continue;
    }
    xmbs::ChannelRecord r;
    r.section = e["section"].isString() ? e["section"].asString() : "";
    r.kind = e["kind"].asString();
    r.role = e["role"].isString() ? e["role"].asString() : "";
    r.pid = e.isMember("pid") ? e["pid"].asInt() : 0;
    const Json::Value& settings = e["settings"];
    if (settings.isObject()) {
      for (const std::string& key : settings.getMemberNames()) r.settings[key] = ValueText(settings[key]);
    }
    out.push_back(std::move(r));
  }
  xmbs::TraceLine(log, 0, "[LegacyXMBS] %zu channel records read from %s\n", out.size(), path.c_str());
  return out;
}

}  // namespace legacy::startup
