/*
 * Keeps two kinds of device state: text variables in the shared store, under a section named by
 * the device id, and small JSON texts in a list on the device record itself. The store half mostly
 * fills gaps: the fixed defaults run first, then the channel list, and both go through
 * InitDevStatusDefault, which leaves a non-empty value alone, while SetDevStatusChannel
 * overwrites. The list half holds the record's devvars_lock for the whole of a call and parses
 * node texts as it walks.
 */
#include "legacy/devices/device_status.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/json_text.h"

namespace legacy::devices {
namespace {

SmartHostData& Host() { return SmartHostData::Instance(); }

// Channel 1 gives "dev_status.status_1". The defaults, the getter and the setter all build the
// name here, so they meet at the same variable.
std::string StatusName(int32_t channel) { return "dev_status.status_" + std::to_string(channel); }

bool ParseNode(const DevvarNode* node, Json::Value* out) {
  Json::Reader reader;
  return xmbs::ParseJsonDocument(reader, node->text.c_str(), *out, false);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Replaces by removing and adding: the node that holds this key goes, and a new one enters at the
// head. The failure text is used as a format, so it must take a string and then an int, in that
// order.
template <class Record>
void SetDevvarOf(Record* device, const char* name, const char* value, const char* failure) {
  if (device == nullptr || name == nullptr) return;
  // A null value is stored as empty text, so a later getDevvar returns an empty string and not
  // nullopt.
  if (value == nullptr) value = "";
  std::lock_guard lock(device->devvars_lock);
  for (DevvarNode* n = device->devvars.Head(); n != nullptr; n = XMBS_List<DevvarNode>::Next(n)) {
    Json::Value v;
    if (!ParseNode(n, &v)) {
      if (Host().log != nullptr) Host().log->Print(1, failure, value, static_cast<int>(device->dev_id));
      return;
    }
    if (v.isObject() && v["key"].isString() && v["key"].asString() == name) {
      // The node is freed here, so the loop has to end before it could step on from n.
      delete device->devvars.Remove(n);
      break;
    }
  }
  Json::Value text(Json::objectValue);
  text["dev_id"] = Json::UInt(device->dev_id);
  text["key"] = name;
  text["time"] = Json::Int64(std::time(nullptr));
  text["value"] = value;
  auto* node = new DevvarNode();
  node->text = xmbs::JsonToCompactText(text).c_str();
  device->devvars.AddHead(node);
}

// Nodes that do not parse, or whose key or value is not a string, are passed over. The value is
// copied out under the lock, so the caller holds nothing that points into the list.
template <class Record>
std::optional<std::string> GetDevvarOf(Record* device, const char* name) {
  if (device == nullptr || name == nullptr) return std::nullopt;
  std::lock_guard lock(device->devvars_lock);
  for (DevvarNode* n = device->devvars.Head(); n != nullptr; n = XMBS_List<DevvarNode>::Next(n)) {
    Json::Value v;
    if (!ParseNode(n, &v) || !v.isObject() || !v["key"].isString() || !v["value"].isString()) continue;
    if (v["key"].asString() != name) continue;
    std::string value = v["value"].asString();
    if (Host().log != nullptr) {
      Host().log->Print(5, "Get SmartInfoNode Device var\t[%s],[%d]\n", value.c_str(),
                        static_cast<int>(device->dev_id));
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace

void InitDevStatusDefault(int32_t device_id, const char* name, int64_t value, xmbs::XMBS_TraceLog* log) {
  const char* section = Host().devvar.IdToSection(device_id);
  if (section == nullptr || name == nullptr) return;
  // GetText gives an empty string for a missing variable as well as for an empty one, so either
  // takes the default.
  std::string has = Host().devvar.GetText(section, name);
  if (log != nullptr) {
    log->Print(0, "[DSS]init dev=%d %s default=%" PRId64 " (has=%s)\n", device_id, name, value,
               has.empty() ? "<none>" : has.c_str());
  }
  if (!has.empty()) return;
  // The longest 64-bit number takes 20 characters with its sign, plus the NUL.
  char text[24];
  std::snprintf(text, sizeof text, "%" PRId64, value);
  (void)Host().devvar.SetText(section, name, text);
  // The value is read back because SetText can fail, for example when no slot is free; the log
  // then shows -1.
  std::string back = Host().devvar.GetText(section, name);
  if (log != nullptr) {
    log->Print(0, "[DSS]set  dev=%d %s=%s\n", device_id, name, back.empty() ? "-1" : back.c_str());
  }
}

void InitDevStatusDefaults(int32_t device_id, const char* channel_list, xmbs::XMBS_TraceLog* log) {
  if (Host().devvar.IdToSection(device_id) == nullptr) return;
  InitDevStatusDefault(device_id, "dev_status.config", 1, log);
  InitDevStatusDefault(device_id, "dev_status.relay_number", 1, log);
  InitDevStatusDefault(device_id, "dev_status.signal", 5, log);
  InitDevStatusDefault(device_id, "dev_status.time", 0, log);
  // 64-bit: now + 3,100 days passes 2^31 in 2029.
  InitDevStatusDefault(device_id, "dev_status.expiration",
                       static_cast<int64_t>(std::time(nullptr)) + kDevStatusLifetime, log);
  ApplyDevStatusNoList(device_id, channel_list, log);
}

// Reads comma-separated items of the form no_<channel>:<state>, with '=' allowed for ':'.
// "no_1:1,no_2:0" sets status_1 to 1 and status_2 to 2 where they were empty, and counts one
// channel that is on. An item that does not fit the form is skipped and the rest still apply.
void ApplyDevStatusNoList(int32_t device_id, const char* list, xmbs::XMBS_TraceLog* log) {
  if (list == nullptr || *list == 0 || Host().devvar.IdToSection(device_id) == nullptr) return;
  int ones = 0;
  const char* p = list;
  while (*p != 0) {
    while (IsBlank(*p)) ++p;
    const char* item_end = p;
    while (*item_end != 0 && *item_end != ',') ++item_end;
    const char* q = p;
    bool ok = item_end - q >= 3 && q[0] == 'n' && q[1] == 'o' && q[2] == '_';
    int64_t n = 0, v = 0;
    if (ok) {
      q += 3;
      ok = q < item_end && *q >= '0' && *q <= '9';
      while (ok && q < item_end && *q >= '0' && *q <= '9' && n <= INT32_MAX) n = n * 10 + (*q++ - '0');
      // The digit loop stops once n passes INT32_MAX, so n cannot overflow 64 bits, and such a
      // number is refused here. Channel 0 is refused too.
      ok = ok && n >= 1 && n <= INT32_MAX;
    }
    if (ok) {
      while (q < item_end && (*q == ' ' || *q == '\t')) ++q;
      ok = q < item_end && (*q == ':' || *q == '=');
      if (ok) ++q;
    }
    if (ok) {
      while (q < item_end && (*q == ' ' || *q == '\t')) ++q;
      bool negative = q < item_end && *q == '-';
      if (negative) ++q;
      ok = q < item_end && *q >= '0' && *q <= '9';
      while (q < item_end && *q >= '0' && *q <= '9' && v <= INT32_MAX) v = v * 10 + (*q++ - '0');
      if (negative) v = -v;
    }
    if (ok) {
      // State 1 stays 1 and any other number becomes 2, so 0, 5 and -1 all store 2.
      InitDevStatusDefault(device_id, StatusName(static_cast<int32_t>(n)).c_str(), v == 1 ? 1 : 2, log);
      if (v == 1) ++ones;
    }
    // Stepping over the comma moves to the next item; at the end of the text p stops on the NUL,
    // which ends the loop.
    p = *item_end == ',' ? item_end + 1 : item_end;
  }
  InitDevStatusDefault(device_id, "dev_status.relay_number", ones, log);
  if (log != nullptr) log->Print(0, "[DSS]no_list applied dev=%d ones=%d\n", device_id, ones);
}

// Gives -1 for id -1 and for a channel whose variable is missing or empty.
int32_t GetDevStatusChannel(int32_t device_id, int32_t channel) {
  const char* section = Host().devvar.IdToSection(device_id);
  if (section == nullptr) return -1;
  return Host().devvar.GetInt(section, StatusName(channel).c_str(), -1);
}

void SetDevStatusChannel(int32_t device_id, int32_t channel, int32_t value) {
  const char* section = Host().devvar.IdToSection(device_id);
  if (section != nullptr) Host().devvar.SetInt(section, StatusName(channel).c_str(), value);
}

void setDevvar(QMD17InfoNode* device, const char* name, const char* value) {
  SetDevvarOf(device, name, value, "ERROR: Set Device var exception\t[%s],[%d]\n");
}

void setDevvar_smartDevice(SmartInfoNode* device, const char* name, const char* value) {
  SetDevvarOf(device, name, value, "ERROR: Set smart Device var exception\t[%s],[%d]\n");
}

std::optional<std::string> getDevvar(QMD17InfoNode* device, const char* name) {
  return GetDevvarOf(device, name);
}
std::optional<std::string> getDevvar(SmartInfoNode* device, const char* name) {
  return GetDevvarOf(device, name);
}

// The first node with this sub_id decides the result, whatever its key. If its text has no string
// value the result is an empty string; nullopt means a null device or no such node.
std::optional<std::string> getDevvar_subDevice(QMD17InfoNode* device, uint32_t sub_id) {
  if (device == nullptr) return std::nullopt;
  std::lock_guard lock(device->devvars_lock);
  for (DevvarNode* n = device->devvars.Head(); n != nullptr; n = XMBS_List<DevvarNode>::Next(n)) {
    if (n->sub_id != sub_id) continue;
    Json::Value v;
    std::string value;
    if (ParseNode(n, &v) && v.isObject() && v["value"].isString()) value = v["value"].asString();
    if (Host().log != nullptr) {
      Host().log->Print(1, "Get getDevvar_subDevice Device var [%s],[%d],[%d]\n", value.c_str(),
                        static_cast<int>(device->dev_id), static_cast<int>(sub_id));
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace legacy::devices
