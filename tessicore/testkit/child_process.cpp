#include "tessicore/testkit/child_process.h"

#include <cstdlib>

#include "rapidjson/document.h"

namespace tessicore::testkit {

BootReport ReadBootReport(ChildProcess& child) {
  BootReport report;
  // Generous for a loaded machine; the line normally comes at once.
  auto line = child.ReadStdoutLine(std::chrono::seconds(60));
  if (!line) return report;
  report.json = *line;
  rapidjson::Document doc;
  doc.Parse(report.json.c_str(), report.json.size());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("snapshot")) return report;
  const auto& snapshot = doc["snapshot"];
  if (!snapshot.IsObject() || !snapshot.HasMember("services") || !snapshot["services"].IsObject())
    return report;
  const auto& services = snapshot["services"];
  auto port = [&](const char* key) -> uint16_t {
    if (!services.HasMember(key) || !services[key].IsString()) return 0;
    return static_cast<uint16_t>(std::strtoul(services[key].GetString(), nullptr, 10));
  };
  report.http_port = port("http_listener_port");
  report.socket_port = port("socket_listener_port");
  report.ok = true;
  return report;
}

}  // namespace tessicore::testkit
