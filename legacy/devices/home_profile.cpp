#include "legacy/devices/home_profile.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "legacy/devices/capability.h"
#include "legacy/devices/data_file.h"
#include "legacy/devices/dev_list.h"
#include "legacy/devices/host_data.h"
#include "legacy/devices/packet_engine.h"
#include "legacy/devices/receive_actions.h"

namespace legacy::devices {
namespace {

using xmbs::JsonAssertFailure;

// An element the configuration requires to be an object.
const rapidjson::Value& AsObject(const rapidjson::Value& v, const char* what) {
  if (!v.IsObject()) throw JsonAssertFailure(std::string(what) + " is not an object");
  return v;
}

bool BoolMember(const rapidjson::Value& obj, const char* key, bool def) {
  const rapidjson::Value* v = JsonMember(obj, key);
  return v != nullptr && v->IsBool() ? v->GetBool() : def;
}

// One configuration read whole before any record is touched.
struct StagedConfig {
  uint32_t dev_id = 0;
  bool has_channel = false;
  int32_t channel = 0;
  std::vector<CapabilityGroup> capabilities;
  std::vector<PanelActionEvent> widgets;
  std::vector<std::shared_ptr<const PacketDef>> packets;
  std::vector<EventMapping> mappings;
  std::vector<AutomationRule> rules;
  bool has_rules = false;
  std::vector<std::string> watched;
};

AutomationAction ParseAction(const rapidjson::Value& a) {
  AsObject(a, "action");
  AutomationAction action;
  action.type = GetJsonStringMember(a, "type", "device");
  action.dev_id = JsonMember(a, "dev_id") != nullptr ? GetJsonIntMember(a, "dev_id", 0)
                                                     : GetJsonIntMember(a, "target_dev_id", 0);
  action.scene_id = GetJsonIntMember(a, "scene_id", 0);
  action.se = GetJsonStringMember(a, "se", "");
  action.method = GetJsonStringMember(a, "method", "");
  if (action.method.empty()) action.method = GetJsonStringMember(a, "act", "");
  if (action.method.empty()) action.method = GetJsonStringMember(a, "code", "");
  if (const rapidjson::Value* params = JsonMember(a, "params"); params != nullptr && params->IsObject()) {
    for (const auto& m : params->GetObject()) {
      const std::string name(m.name.GetString(), m.name.GetStringLength());
      if (m.value.IsString()) {
        action.params[name] = std::string(m.value.GetString(), m.value.GetStringLength());
      } else if (m.value.IsInt()) {
        action.params[name] = std::to_string(m.value.GetInt());
      }
    }
  }
  return action;
}

AutomationRule ParseRule(const rapidjson::Value& r) {
  AsObject(r, "automation");
  AutomationRule rule;
  const rapidjson::Value* id = JsonMember(r, "id");
  rule.id = id != nullptr && id->IsInt() ? id->GetInt() : 0;
  rule.name = GetJsonStringMember(r, "name", "");
  rule.enabled = BoolMember(r, "enabled", true);
  rule.prevent_upstream = BoolMember(r, "prevent_upstream", false);
  if (const rapidjson::Value* t = JsonMember(r, "triggers"); t != nullptr && t->IsArray()) {
    for (const auto& e : t->GetArray()) {
      AsObject(e, "trigger");
      rule.triggers.push_back({GetJsonIntMember(e, "dev_id", 0), GetJsonStringMember(e, "se", ""), {}});
    }
  }
  if (const rapidjson::Value* c = JsonMember(r, "conditions"); c != nullptr && c->IsArray()) {
    for (const auto& e : c->GetArray())
      if (e.IsString()) rule.conditions.emplace_back(e.GetString(), e.GetStringLength());
  }
  if (const rapidjson::Value* a = JsonMember(r, "actions"); a != nullptr && a->IsArray()) {
    for (const auto& e : a->GetArray()) rule.actions.push_back(ParseAction(e));
  }
  return rule;
}

EventMapping ParseMapping(const rapidjson::Value& m) {
  AsObject(m, "mapping");
  EventMapping mapping;
  mapping.packet_id = GetJsonStringMember(m, "packet_id", "");
  if (const rapidjson::Value* list = JsonMember(m, "event_map"); list != nullptr && list->IsArray()) {
    for (const auto& e : list->GetArray()) {
      AsObject(e, "event_map element");
      mapping.items.push_back({GetJsonStringMember(e, "se", ""), GetJsonStringMember(e, "event", ""),
                               GetJsonStringMember(e, "condition", "true"),
                               GetJsonStringMember(e, "val", "")});
    }
  }
  return mapping;
}

std::vector<std::string> WatchedStates(const std::vector<AutomationRule>& rules) {
  std::set<std::string> names;
  for (const AutomationRule& rule : rules) {
    if (!rule.enabled) continue;
    for (const AutomationTrigger& t : rule.triggers)
      if (!t.se.empty()) names.insert(t.se);
    for (const std::string& c : rule.conditions) {
      std::vector<std::string> refs;
      CollectSelfRefs(c, &refs);
      names.insert(refs.begin(), refs.end());
    }
  }
  return {names.begin(), names.end()};
}

StagedConfig StageConfig(SmartHostData& host, const rapidjson::Value& cfg, uint32_t dev_id) {
  StagedConfig s;
  s.dev_id = dev_id;
  if (const rapidjson::Value* b = JsonMember(cfg, "b_scripting")) {
    s.has_channel = true;
    s.channel = b->IsInt() ? b->GetInt() : b->IsString() ? DecimalPrefix(b->GetString()) : 0;
  }
  const std::string text = CompactJsonText(cfg);
  (void)ParseVrnqCapability(host, text.c_str(), &s.capabilities, &s.widgets);
  if (const rapidjson::Value* polling = JsonMember(cfg, "polling");
      polling != nullptr && polling->IsObject()) {
    if (host.FindPacketDefById(GetJsonStringMember(*polling, "packet_id", "")) == nullptr)
      TraceLine(host.log, 0, "[Load-Debug] polling but no packet define\n");
  }
  if (const rapidjson::Value* packets = JsonMember(cfg, "packets");
      packets != nullptr && packets->IsArray()) {
    for (const auto& p : packets->GetArray()) {
      if (!p.IsString()) continue;
      if (auto def = host.FindPacketDefById(p.GetString())) s.packets.push_back(std::move(def));
    }
  }
  if (const rapidjson::Value* maps = JsonMember(cfg, "mappings"); maps != nullptr && maps->IsArray()) {
    for (const auto& m : maps->GetArray()) s.mappings.push_back(ParseMapping(m));
  }
  const rapidjson::Value* autos = JsonMember(cfg, "automations");
  if (autos != nullptr && autos->IsArray()) {
    s.has_rules = true;
    for (const auto& r : autos->GetArray()) {
      TraceLine(host.log, 0, "[Load-Debug] Found automations for Dev=%d, Count=%d\n",
                static_cast<int>(dev_id), static_cast<int>(autos->Size()));
      s.rules.push_back(ParseRule(r));
    }
    TraceLine(host.log, 0, "[Load-Debug] Dev=%d Automations Loaded Size=%d\n", static_cast<int>(dev_id),
              static_cast<int>(s.rules.size()));
  } else if (dev_id == 257213) {
    TraceLine(host.log, 0, "[Load-Debug] Dev=257213 HAS NO 'automations' node in JSON!\n");
  }
  s.watched = WatchedStates(s.rules);
  return s;
}

void ApplyConfig(QMD17InfoNode& dev, StagedConfig&& s) {
  std::lock_guard lock(dev.config_lock);
  if (s.has_channel) {
    dev.pid = s.channel;
    dev.b_scripting = s.channel;
  }
  dev.capabilities = std::move(s.capabilities);
  dev.panel_action_events = std::move(s.widgets);
  dev.bound_packets = std::move(s.packets);
  dev.event_mappings = std::move(s.mappings);
  dev.automation_rules = std::make_shared<const std::vector<AutomationRule>>(std::move(s.rules));
  dev.watched_states = std::move(s.watched);
  BuildDeviceActionMaps(dev);
  dev.configured = true;
}

void SetString(rapidjson::Value& obj, const char* key, const std::string& text,
               rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>& a) {
  rapidjson::Value v(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), a);
  auto m = obj.FindMember(key);
  if (m != obj.MemberEnd()) {
    m->value = std::move(v);
  } else {
    obj.AddMember(rapidjson::Value(key, a), std::move(v), a);
  }
}

}  // namespace

int32_t GetJsonIntMember(const rapidjson::Value& object, const char* key, int32_t def) {
  const rapidjson::Value* v = JsonMember(object, key);
  if (v == nullptr) return def;
  if (v->IsInt()) return v->GetInt();
  if (v->IsString()) return DecimalPrefix(v->GetString());
  return def;
}

std::string GetJsonStringMember(const rapidjson::Value& object, const char* key, const std::string& def) {
  const rapidjson::Value* v = JsonMember(object, key);
  return v != nullptr && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : def;
}

bool SaveJsonSubtree(SmartHostData& host, const char* path, const char* key, const rapidjson::Value& value) {
  if (path == nullptr || key == nullptr) return false;
  std::string text;
  try {
    rapidjson::Document doc;
    doc.SetObject();
    rapidjson::Value copy(value, doc.GetAllocator());
    doc.AddMember(rapidjson::Value(key, doc.GetAllocator()), std::move(copy), doc.GetAllocator());
    if (!PrettyJsonText(doc, &text)) {
      TraceLine(host.log, 0, "[Split] RapidJSON Error in Save: %s\n", "the writer refused the value");
      return false;
    }
  } catch (const JsonAssertFailure& e) {
    TraceLine(host.log, 0, "[Split] RapidJSON Error in Save: %s\n", e.what());
    return false;
  } catch (...) {
    TraceLine(host.log, 0, "[Split] Unknown Error in Save\n");
    return false;
  }
  if (!WriteFileReplacing(path, text)) {
    TraceLine(host.log, 0, "[Split] Error opening file: %s\n", path);
    return false;
  }
  TraceLine(host.log, 0, "[Sync] Saved %s (%zu bytes)\n", path, text.size());
  return true;
}

void NormalizeDeviceConfig(rapidjson::Value& config,
                           rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>& a) {
  if (!config.IsObject()) return;
  const rapidjson::Value* bindings = JsonMember(config, "bindings");
  if (bindings == nullptr || !bindings->IsArray()) {
    config.RemoveMember("bindings");
    config.AddMember("bindings", rapidjson::Value(rapidjson::kNullType), a);
  }
  std::string code = "device.binding.apply";
  if (const rapidjson::Value* schema = JsonMember(config, "binding_schema");
      schema != nullptr && schema->IsObject()) {
    const rapidjson::Value* action = JsonMember(*schema, "config_action");
    if (action != nullptr && action->IsString()) code = action->GetString();
  }
  if (auto caps = config.FindMember("capabilities"); caps != config.MemberEnd() && caps->value.IsObject()) {
    if (auto actions = caps->value.FindMember("actions");
        actions != caps->value.MemberEnd() && actions->value.IsArray()) {
      for (auto& e : actions->value.GetArray())
        if (e.IsObject()) e.RemoveMember("ui");
    }
  }
  rapidjson::Value* node = &config;
  for (const char* step : {"meta_ui", "config_ui", "relay_binding", "action"}) {
    auto m = node->FindMember(step);
    if (m == node->MemberEnd() || !m->value.IsObject()) return;
    node = &m->value;
  }
  SetString(*node, "code", code, a);
}

int32_t LoadLocalData_HomeProfile(SmartHostData& host) {
  std::string text;
  const int32_t rc = ReadDataFile(kHomeProfilePath, &text);
  if (rc == 1) {
    TraceLine(host.log, 0, "[Load] Big file not found: %s\n", kHomeProfilePath);
    return 1;
  }
  if (rc != 0) return 2;
  return LoadHomeProfileText(host, text);
}

int32_t LoadHomeProfileText(SmartHostData& host, const std::string& text) {
  rapidjson::Document doc;
  if (const rapidjson::ParseResult parsed = ParseBoundedJson(doc, text.c_str(), text.size());
      parsed.IsError()) {
    TraceLine(host.log, 0, "[Load] JSON Parse Error: %d\n", static_cast<int>(parsed.Code()));
    return 4;
  }
  if (!doc.IsObject()) return 6;
  auto data = doc.FindMember("data");
  if (data == doc.MemberEnd() || !data->value.IsObject()) return 6;
  rapidjson::Value& d = data->value;

  if (auto protocols = d.FindMember("protocols"); protocols != d.MemberEnd() && protocols->value.IsArray()) {
    // The new definitions are built aside and published only when the whole file loads;
    // a file that could not be written is not read back, so the definitions in use stay.
    if (SaveJsonSubtree(host, kProtocolsPath, "packet_defs", protocols->value))
      (void)ReloadPacketDefinitions(host, kProtocolsPath);
  }

  int32_t configured = 0;
  if (auto configs = d.FindMember("device_configs"); configs != d.MemberEnd() && configs->value.IsArray()) {
    auto& alloc = doc.GetAllocator();
    for (auto& cfg : configs->value.GetArray()) {
      if (!cfg.IsObject()) continue;
      const std::string id = GetJsonStringMember(cfg, "dev_id", "");
      if (id.empty()) continue;
      QMD17InfoNode* dev = host.FindDevice(static_cast<uint32_t>(DecimalPrefix(id.c_str())));
      if (dev == nullptr) continue;
      const rapidjson::Value* b = JsonMember(cfg, "b_scripting");
      const int32_t p = b != nullptr && b->IsString() ? DecimalPrefix(b->GetString()) : 0;
      const int32_t c = ResolveChannelForTransport(host, dev->comm_kind, p);
      if (c > 0 && c != p) SetString(cfg, "b_scripting", std::to_string(c), alloc);
    }
    for (auto& cfg : configs->value.GetArray()) NormalizeDeviceConfig(cfg, alloc);
    (void)SaveJsonSubtree(host, kDeviceConfigsPath, "device_configs", configs->value);

    // Every configuration is read before any record changes, so a refused element
    // leaves all devices as they were.
    std::vector<StagedConfig> staged;
    try {
      for (const auto& cfg : configs->value.GetArray()) {
        AsObject(cfg, "device configuration");
        const uint32_t id =
            static_cast<uint32_t>(DecimalPrefix(GetJsonStringMember(cfg, "dev_id", "0").c_str()));
        if (id == 0 || host.FindDevice(id) == nullptr) continue;
        staged.push_back(StageConfig(host, cfg, id));
      }
    } catch (const JsonAssertFailure&) {
      return 99;
    }
    for (StagedConfig& s : staged) {
      QMD17InfoNode* dev = host.FindDevice(s.dev_id);
      if (dev == nullptr) continue;
      ApplyConfig(*dev, std::move(s));
      ++configured;
    }
  }
  if (host.FindDevice(kVirtualDeviceId) == nullptr) host.device_table[kVirtualDeviceId] = NewVirtualDevice();
  BuildRuntimeIndexes(host);
  TraceLine(host.log, 0, "[Load] Success. Updated %d devices.\n", configured);
  return 0;
}

}  // namespace legacy::devices
