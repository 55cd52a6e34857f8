/*
 * Turns a device's JSON description into capability groups and event widgets, then indexes both by
 * name. ParseVrnqCapability works on the "capabilities" object, or on the root without one, and
 * turns to the flat arrays only when the structured ones yield nothing. The flat readers gather
 * rows that share a key into one group or widget, in order of first appearance. Everything parsed
 * is copied into strings, so the results outlive the JSON document. BuildDeviceActionMaps comes
 * afterwards and stores addresses of the device's own groups and widgets, so it has to run again
 * whenever those change.
 */
#include "legacy/devices/capability.h"

#include <rapidjson/document.h>

#include <cstring>

#include "legacy/devices/data_file.h"
#include "legacy/xmbs/json_text.h"

namespace legacy::devices {
namespace {

// A binding panel has a handful of keys; a count from the file beyond this is not one.
constexpr int32_t kMaxBindingKeys = 1024;

// Missing, non-string and empty members all come back as "". Callers that must tell them apart
// look at JsonMember first.
std::string Str(const rapidjson::Value& obj, const char* key) {
  if (!obj.IsObject()) return "";
  auto m = obj.FindMember(key);
  return m != obj.MemberEnd() && m->value.IsString()
             ? std::string(m->value.GetString(), m->value.GetStringLength())
             : std::string();
}

const rapidjson::Value* ArrayMember(const rapidjson::Value& obj, const char* key) {
  const rapidjson::Value* v = JsonMember(obj, key);
  return v != nullptr && v->IsArray() ? v : nullptr;
}

const rapidjson::Value* ObjectMember(const rapidjson::Value& obj, const char* key) {
  const rapidjson::Value* v = JsonMember(obj, key);
  return v != nullptr && v->IsObject() ? v : nullptr;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Members whose JsonScalarText is empty are dropped: null, fractions, containers and empty
// strings. {"a":1,"b":null,"c":true} adds a="1" and c="1".
void ScalarParams(const rapidjson::Value* params, std::map<std::string, std::string>* out) {
  if (params == nullptr || !params->IsObject()) return;
  for (const auto& m : params->GetObject()) {
    std::string text = JsonScalarText(m.value);
    if (!text.empty()) (*out)[std::string(m.name.GetString(), m.name.GetStringLength())] = text;
  }
}

CapabilityAction StructuredAction(const rapidjson::Value& a) {
  CapabilityAction action;
  action.code = Str(a, "code");
  const rapidjson::Value* description = JsonMember(a, "description");
  // A string "description" wins here even when it is empty; "name" serves only when the
  // description is absent or of another type. GroupsFromFlat differs: there an empty description
  // also falls back to "name".
  action.name = description != nullptr && description->IsString() ? Str(a, "description") : Str(a, "name");
  action.packet_id = Str(a, "packet");
  ScalarParams(JsonMember(a, "params"), &action.params);
  return action;
}

void GroupsFromAE(const rapidjson::Value& ae, std::vector<CapabilityGroup>* groups) {
  for (const auto& g : ae.GetArray()) {
    if (!g.IsObject()) continue;
    CapabilityGroup group = CapabilityGroupHead(g);
    if (const rapidjson::Value* actions = ArrayMember(g, "actions")) {
      for (const auto& a : actions->GetArray())
        if (a.IsObject()) group.actions.push_back(StructuredAction(a));
    }
    // A group without usable actions is still kept, and one such group is enough to stop the
    // fallback to the flat "actions".
    groups->push_back(std::move(group));
  }
}

void GroupsFromFlat(const rapidjson::Value& root, const rapidjson::Value& actions,
                    std::vector<CapabilityGroup>* groups) {
  // Maps a key to an index in groups rather than to a pointer, because push_back may move the
  // elements.
  std::map<std::string, size_t> by_key;
  for (const auto& a : actions.GetArray()) {
    if (!a.IsObject()) continue;
    const std::string code = Str(a, "code");
    if (code.empty()) continue;
    // The key comes from "target", then "se", then the part of the code before its first dot. With
    // neither member, "relay_1.on" gives key "Relay_1", group name "Relay" and action code "on". A
    // row that yields no key is skipped.
    std::string key = CapitalizeGroupPrefix(Str(a, "target"));
    if (key.empty()) key = CapitalizeGroupPrefix(Str(a, "se"));
    if (key.empty()) key = GroupOfCode(code);
    if (key.empty()) continue;
    const bool binding = code == "device.binding.apply" ||
                         (key == "device" && code.size() > 6 && code.find("binding") != std::string::npos);
    auto it = by_key.find(key);
    if (it == by_key.end()) {
      CapabilityGroup group;
      // The first row with a key fixes the group's name; later rows with that key only add
      // actions.
      group.name = binding ? "Binding" : CapabilityGroupName(key);
      group.se = key;
      groups->push_back(std::move(group));
      it = by_key.emplace(key, groups->size() - 1).first;
    }
    CapabilityAction action;
    action.code = ActionShortCode(code);
    action.name = Str(a, "description");
    if (action.name.empty()) action.name = Str(a, "name");
    action.packet_id = Str(a, "packet");
    // An object "params" wins even when it is empty, and "params_schema" is then not consulted.
    if (const rapidjson::Value* params = ObjectMember(a, "params")) {
      ScalarParams(params, &action.params);
    } else if (const rapidjson::Value* schema = ObjectMember(a, "params_schema")) {
      for (const auto& m : schema->GetObject()) {
        if (!m.value.IsObject()) continue;
        // A "value" member hides "default" even when it is null. {"level":{"default":50}} gives
        // level="50". Unlike ScalarParams, a parameter without a usable value stays in the map as
        // "", so its name is not lost.
        const rapidjson::Value* v = JsonMember(m.value, "value");
        if (v == nullptr) v = JsonMember(m.value, "default");
        action.params[std::string(m.name.GetString(), m.name.GetStringLength())] =
            v != nullptr ? JsonScalarText(*v) : "";
      }
    }
    // Runs after the row's own parameters are in, since FillBindingParams keeps key_N entries that
    // already exist. It does overwrite "param_id".
    if (binding) FillBindingParams(root, &action.params);
    (*groups)[it->second].actions.push_back(std::move(action));
  }
}

void WidgetsFromList(const rapidjson::Value& list, std::vector<PanelActionEvent>* widgets) {
  for (const auto& w : list.GetArray()) {
    if (!w.IsObject()) continue;
    const rapidjson::Value* se = JsonMember(w, "se");
    // The "se" member must be a string, though an empty one passes; such a widget can then be
    // found only through its "ae" names.
    if (se == nullptr || !se->IsString()) continue;
    PanelActionEvent widget = CapabilityWidgetHead(w);
    if (const rapidjson::Value* events = ArrayMember(w, "events")) {
      for (const auto& e : events->GetArray()) {
        WidgetEvent ev;
        if (e.IsObject()) {
          ev.id = Str(e, "id");
          ev.name = Str(e, "name");
          ev.data = Str(e, "data");
        } else if (e.IsString()) {
          // A bare string event serves as both id and name, with no data.
          ev.id = ev.name = std::string(e.GetString(), e.GetStringLength());
        } else {
          continue;
        }
        // Events without an id are dropped, but the widget itself is kept even if none remain.
        if (!ev.id.empty()) widget.events.push_back(std::move(ev));
      }
    }
    widgets->push_back(std::move(widget));
  }
}

// Groups flat events as GroupsFromFlat groups actions. An event "key_1.click" without "source" or
// "event_type" creates widget "Key_1" of type "button" holding event id "click".
void WidgetsFromFlat(const rapidjson::Value& events, std::vector<PanelActionEvent>* widgets) {
  std::map<std::string, size_t> by_key;
  for (const auto& e : events.GetArray()) {
    if (!e.IsObject()) continue;
    const std::string code = Str(e, "code");
    if (code.empty()) continue;
    std::string key = CapitalizeGroupPrefix(Str(e, "source"));
    if (key.empty()) key = GroupOfCode(code);
    if (key.empty()) continue;
    auto it = by_key.find(key);
    if (it == by_key.end()) {
      PanelActionEvent widget;
      widget.se = widget.name = key;
      const rapidjson::Value* type = JsonMember(e, "event_type");
      // The type is taken from the first event of the widget; an "event_type" on later ones has no
      // effect.
      widget.type = type != nullptr && type->IsString() ? Str(e, "event_type") : "button";
      widgets->push_back(std::move(widget));
      it = by_key.emplace(key, widgets->size() - 1).first;
    }
    WidgetEvent ev;
    ev.id = EventShortCode(code);
    const rapidjson::Value* name = JsonMember(e, "name");
    ev.name = name != nullptr && name->IsString() ? Str(e, "name") : ev.id;
    (*widgets)[it->second].events.push_back(std::move(ev));
  }
}

}  // namespace

std::string JsonScalarText(const rapidjson::Value& v) {
  if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
  if (v.IsInt()) return std::to_string(v.GetInt());
  // Reached by values above 2147483647, such as 3000000000, which do not fit a signed int.
  // Anything above 4294967295 falls through to "".
  if (v.IsUint()) return std::to_string(v.GetUint());
  if (v.IsTrue()) return "1";
  if (v.IsFalse()) return "0";
  return "";
}

// Only the lower-case prefixes match, so "relay_1" becomes "Relay_1" while "Relay_1" and "device"
// return unchanged. Applying it twice is harmless.
std::string CapitalizeGroupPrefix(const std::string& text) {
  if ((StartsWith(text, "relay_") && text.size() > 5) ||
      (StartsWith(text, "backlight_") && text.size() > 9) || (StartsWith(text, "key_") && text.size() > 3)) {
    std::string out = text;
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
  }
  return text;
}

// Cuts at the first dot, whereas EventShortCode cuts at the last: "a.b.c" has group "a" and short
// code "c". A code without a dot has no group.
std::string GroupOfCode(const std::string& code) {
  const size_t dot = code.find('.');
  return dot == std::string::npos ? std::string() : CapitalizeGroupPrefix(code.substr(0, dot));
}

// Expects a key that has been through CapitalizeGroupPrefix; a lower-case "relay_1" would come
// back as it is instead of as "Relay".
std::string CapabilityGroupName(const std::string& key) {
  if (StartsWith(key, "Relay_")) return "Relay";
  if (StartsWith(key, "Backlight_")) return "Backlight";
  if (key == "device") return "Binding";
  return key;
}

std::string ActionShortCode(const std::string& code) {
  // The last-dot rule alone would shorten this code to "apply" and lose the binding part.
  if (code == "device.binding.apply") return "binding.apply";
  return EventShortCode(code);
}

std::string EventShortCode(const std::string& code) {
  const size_t dot = code.rfind('.');
  // A trailing dot leaves nothing to cut out, so "relay_1." is returned whole rather than as "".
  return dot != std::string::npos && dot + 1 < code.size() ? code.substr(dot + 1) : code;
}

CapabilityGroup CapabilityGroupHead(const rapidjson::Value& g) {
  CapabilityGroup group;
  group.name = Str(g, "name");
  group.se = Str(g, "se");
  group.ignore = Str(g, "ignore");
  if (const rapidjson::Value* list = ArrayMember(g, "ae")) {
    for (const auto& e : list->GetArray()) {
      if (e.IsString()) {
        group.ae.emplace_back(e.GetString(), e.GetStringLength());
      } else if (e.IsInt64()) {
        // Integers are accepted for groups only; CapabilityWidgetHead takes strings alone. Other
        // element types are skipped.
        group.ae.push_back(std::to_string(e.GetInt64()));
      }
    }
  }
  if (const rapidjson::Value* panel = ObjectMember(g, "panel")) {
    group.panel_id = Str(*panel, "id");
    group.panel_url = Str(*panel, "url");
  }
  return group;
}

PanelActionEvent CapabilityWidgetHead(const rapidjson::Value& w) {
  PanelActionEvent widget;
  widget.name = Str(w, "name");
  widget.type = Str(w, "type");
  widget.se = Str(w, "se");
  if (const rapidjson::Value* ae = ArrayMember(w, "ae")) {
    for (const auto& e : ae->GetArray())
      if (e.IsString()) widget.ae.emplace_back(e.GetString(), e.GetStringLength());
  }
  return widget;
}

// With three slots and a "scene_value" of 5, an empty map becomes param_id="relay_config" and
// key_1, key_2, key_3 = "5".
void FillBindingParams(const rapidjson::Value& root, std::map<std::string, std::string>* params) {
  const rapidjson::Value* capabilities = ObjectMember(root, "capabilities");
  const rapidjson::Value* schema = ObjectMember(root, "binding_schema");
  // A schema at the root takes precedence over the one inside "capabilities", which is why callers
  // pass the whole document.
  if (schema == nullptr && capabilities != nullptr) schema = ObjectMember(*capabilities, "binding_schema");
  std::string scene = "0";
  if (schema != nullptr) {
    if (const rapidjson::Value* v = JsonMember(*schema, "scene_value")) {
      std::string text = JsonScalarText(*v);
      if (!text.empty()) scene = text;
    }
  }
  int32_t keys = 0;
  const rapidjson::Value* slots = schema != nullptr ? ArrayMember(*schema, "slots") : nullptr;
  // The slot list decides the key count when it has entries; otherwise "key_count" does, as a
  // number or as text. A count that is negative or has no leading digits ends as zero or less, and
  // no key is added.
  if (slots != nullptr && !slots->Empty()) {
    keys = static_cast<int32_t>(slots->Size());
  } else if (const rapidjson::Value* traits = ObjectMember(root, "product_traits")) {
    if (const rapidjson::Value* count = JsonMember(*traits, "key_count"))
      keys = DecimalPrefix(JsonScalarText(*count).c_str());
  }
  (*params)["param_id"] = "relay_config";
  for (int32_t i = 1; i <= keys && i <= kMaxBindingKeys; ++i) {
    const std::string name = "key_" + std::to_string(i);
    // A key the action already names keeps its own value; the scene fills only the gaps.
    if (params->count(name) == 0) (*params)[name] = scene;
  }
}

int32_t ParseVrnqCapability(SmartHostData& host, const char* json, std::vector<CapabilityGroup>* groups,
                            std::vector<PanelActionEvent>* widgets) {
  if (json == nullptr || *json == 0 || groups == nullptr || widgets == nullptr) return -1;
  // Cleared before parsing, so results of an earlier call do not survive a return of -2 or -3.
  groups->clear();
  widgets->clear();
  rapidjson::Document doc;
  if (const rapidjson::ParseResult parsed = ParseBoundedJson(doc, json); parsed.IsError()) {
    if (host.log != nullptr)
      host.log->Print(1, "ParseVrnqCapability JSON Error Offset: %u\n",
                      static_cast<unsigned>(parsed.Offset()));
    return -2;
  }
  if (!doc.IsObject()) return -3;
  try {
    const rapidjson::Value* c = ObjectMember(doc, "capabilities");
    if (c == nullptr) c = &doc;
    if (const rapidjson::Value* ae = ArrayMember(*c, "AE")) GroupsFromAE(*ae, groups);
    // Tests the result and not the presence of "AE", so an "AE" array without any object also
    // leads to the flat form. The whole document goes along for FillBindingParams.
    if (groups->empty())
      if (const rapidjson::Value* actions = ArrayMember(*c, "actions")) GroupsFromFlat(doc, *actions, groups);
    if (const rapidjson::Value* list = ArrayMember(*c, "widgets")) WidgetsFromList(*list, widgets);
    if (widgets->empty())
      if (const rapidjson::Value* events = ArrayMember(*c, "events")) WidgetsFromFlat(*events, widgets);
  } catch (const xmbs::JsonAssertFailure&) {
    // An assertion may strike halfway through a list; the partial results are discarded so that a
    // failure leaves both outputs empty.
    groups->clear();
    widgets->clear();
    return -3;
  }
  if (host.log != nullptr)
    host.log->Print(3, "ParseVrnqCapability Success: AEs=%d, Widgets=%d\n", static_cast<int>(groups->size()),
                    static_cast<int>(widgets->size()));
  return 0;
}

void BuildDeviceActionMaps(QMD17InfoNode& device) {
  device.capability_index.clear();
  device.action_event_index.clear();
  for (const CapabilityGroup& group : device.capabilities) {
    const std::string se = xmbs::TrimCopy(group.se), name = xmbs::TrimCopy(group.name);
    if (!se.empty()) device.capability_index[se] = &group;
    // Names may repeat, and the last group wins. With groups Relay_1 and Relay_2 both named
    // "Relay", "Relay" finds Relay_2, while each "se" finds its own group unless a later name
    // equals it.
    if (!name.empty()) device.capability_index[name] = &group;
  }
  for (const PanelActionEvent& widget : device.panel_action_events) {
    const std::string se = xmbs::TrimCopy(widget.se);
    // A widget's own "se" replaces any entry of that name, including an alias left by an earlier
    // widget. Aliases from "ae" below take only free names, so they never displace an entry.
    if (!se.empty()) device.action_event_index[se] = ActionEventEntry{se, "", &widget};
    for (const std::string& ae : widget.ae) {
      const std::string name = xmbs::TrimCopy(ae);
      if (!name.empty() && device.action_event_index.count(name) == 0)
        device.action_event_index[name] = ActionEventEntry{name, "", &widget};
    }
  }
}

}  // namespace legacy::devices
