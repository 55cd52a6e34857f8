#include "legacy/devices/local_files.h"

#include <rapidjson/document.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "legacy/devices/capability.h"
#include "legacy/devices/data_file.h"
#include "legacy/devices/host_data.h"

namespace legacy::devices {
namespace {

using xmbs::JsonAssertFailure;

const rapidjson::Value* ArrayMember(const rapidjson::Value& obj, const char* key) {
  const rapidjson::Value* v = JsonMember(obj, key);
  return v != nullptr && v->IsArray() ? v : nullptr;
}
std::string Str(const rapidjson::Value& obj, const char* key) {
  const rapidjson::Value* v = JsonMember(obj, key);
  return v != nullptr && v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : std::string();
}
const rapidjson::Value& Required(const rapidjson::Value& obj, const char* key) {
  if (!obj.IsObject()) throw JsonAssertFailure("record is not an object");
  auto m = obj.FindMember(key);
  if (m == obj.MemberEnd()) throw JsonAssertFailure(std::string("missing ") + key);
  return m->value;
}
int32_t ReqInt(const rapidjson::Value& obj, const char* key) {
  const rapidjson::Value& v = Required(obj, key);
  if (!v.IsInt()) throw JsonAssertFailure(std::string("not an integer: ") + key);
  return v.GetInt();
}
int32_t OptInt(const rapidjson::Value& obj, const char* key) {
  const rapidjson::Value* v = JsonMember(obj, key);
  if (v == nullptr) return 0;
  if (!v->IsInt()) throw JsonAssertFailure(std::string("not an integer: ") + key);
  return v->GetInt();
}
std::string ReqStr(const rapidjson::Value& obj, const char* key) {
  const rapidjson::Value& v = Required(obj, key);
  if (!v.IsString()) throw JsonAssertFailure(std::string("not a string: ") + key);
  return std::string(v.GetString(), v.GetStringLength());
}
// An integer as it is, decimal text converted, anything else 0.
int32_t IdOf(const rapidjson::Value* v) {
  if (v == nullptr) return 0;
  if (v->IsInt()) return v->GetInt();
  if (v->IsString()) return DecimalPrefix(v->GetString());
  return 0;
}

// Reads one of the files: 0, or the loader's code for a missing or unreadable file.
int32_t ReadOrLog(SmartHostData& host, const char* path, std::string* text, int32_t missing,
                  int32_t unreadable) {
  const int32_t rc = ReadDataFile(path, text);
  if (rc == 0) return 0;
  TraceLine(host.log, 1, "trace message\n");
  return rc == 1 ? missing : unreadable;
}

}  // namespace

int32_t LoadLocalData_IR433Info(SmartHostData& host) {
  std::string text;
  if (ReadOrLog(host, kIr433Path, &text, -1, -1) != 0) return -1;
  std::vector<std::unique_ptr<IR433Node>> staged;
  try {
    if (text.size() < 4) throw JsonAssertFailure("shorter than 4 bytes");
    rapidjson::Document doc;
    if (ParseBoundedJson(doc, text.c_str(), text.size()).IsError()) {
      TraceLine(host.log, 1, "trace message\n");
      throw JsonAssertFailure("syntax");
    }
    const rapidjson::Value* data = ArrayMember(doc, "data");
    if (!doc.IsObject() || data == nullptr) throw JsonAssertFailure("no data array");
    for (const auto& r : data->GetArray()) {
      if (!r.IsObject()) throw JsonAssertFailure("record is not an object");
      auto node = std::make_unique<IR433Node>();
      node->dev_id = static_cast<uint32_t>(ReqInt(r, "dev_id"));
      node->sub_id = static_cast<uint32_t>(ReqInt(r, "sub_id"));
      node->send_number = static_cast<uint32_t>(OptInt(r, "send_number"));
      node->frequency = static_cast<uint32_t>(OptInt(r, "frequency"));
      node->type = static_cast<uint32_t>(ReqInt(r, "type"));
      node->name = ReqStr(r, "key").c_str();
      node->value = ReqStr(r, "value").c_str();
      staged.push_back(std::move(node));
    }
  } catch (const JsonAssertFailure&) {
    // The lists keep what they held: a bad record no longer merges the records before it.
    TraceLine(host.log, 1, "InitIR433Info  error\n");
    return 0;
  }
  for (auto& node : staged) {
    QMD17InfoNode* dev = host.FindDevice(node->dev_id);
    if (dev == nullptr) continue;
    IR433Node* match = nullptr;
    for (IR433Node* n = dev->ir433_codes.Head(); n != nullptr; n = XMBS_List<IR433Node>::Next(n)) {
      if (n->sub_id == node->sub_id && n->name == node->name) {
        match = n;
        break;
      }
    }
    if (match != nullptr) {
      match->frequency = node->frequency;
      match->type = node->type;
      match->name = node->name;
      match->value = node->value;
      match->send_number = node->send_number;
    } else {
      dev->ir433_codes.AddTail(node.release());
    }
  }
  return 0;
}

int32_t LoadLocalData_VRNQAeInfo(SmartHostData& host) {
  TraceLine(host.log, 1, "trace message\n");
  std::string text;
  if (int32_t rc = ReadOrLog(host, kVrnqAeInfoPath, &text, 1, 2); rc != 0) return rc;
  struct Staged {
    uint32_t dev_id = 0;
    std::vector<CapabilityGroup> groups;
    std::vector<PanelActionEvent> widgets;
  };
  std::vector<Staged> staged;
  try {
    if (text.size() < 4) throw JsonAssertFailure("shorter than 4 bytes");
    rapidjson::Document doc;
    if (const rapidjson::ParseResult parsed = ParseBoundedJson(doc, text.c_str(), text.size());
        parsed.IsError()) {
      TraceLine(host.log, 1, "VRNQAeInfo JSON Parse Error offset %u\n",
                static_cast<unsigned>(parsed.Offset()));
      throw JsonAssertFailure("syntax");
    }
    if (!doc.IsObject()) throw JsonAssertFailure("root is not an object");
    const rapidjson::Value* code = JsonMember(doc, "code");
    if (code == nullptr || !code->IsInt() || code->GetInt() != 100000)
      TraceLine(host.log, 1, "VRNQAeInfo Code Error or not 100000\n");
    const rapidjson::Value* data = JsonMember(doc, "data");
    const rapidjson::Value* list =
        data != nullptr && data->IsObject() ? ArrayMember(*data, "dev_list") : nullptr;
    if (list != nullptr) {
      TraceLine(host.log, 4, "Loading VRNQAEInfo, device count: %d\n", static_cast<int>(list->Size()));
      for (const auto& item : list->GetArray()) {
        if (!item.IsObject()) throw JsonAssertFailure("device item is not an object");
        const uint32_t id = static_cast<uint32_t>(IdOf(JsonMember(item, "dev_id")));
        if (id == 0 || host.FindDevice(id) == nullptr) continue;
        Staged s;
        s.dev_id = id;
        if (const rapidjson::Value* ae = ArrayMember(item, "AE")) {
          for (const auto& g : ae->GetArray()) {
            if (!g.IsObject()) continue;
            s.groups.push_back(CapabilityGroupHead(g));
          }
        }
        if (const rapidjson::Value* widgets = ArrayMember(item, "widgets")) {
          for (const auto& w : widgets->GetArray()) {
            if (!w.IsObject()) continue;
            PanelActionEvent widget = CapabilityWidgetHead(w);
            if (const rapidjson::Value* events = ArrayMember(w, "events")) {
              for (const auto& e : events->GetArray()) {
                if (!e.IsObject()) throw JsonAssertFailure("widget event is not an object");
                widget.events.push_back({Str(e, "id"), Str(e, "name"), Str(e, "data")});
              }
            }
            s.widgets.push_back(std::move(widget));
          }
        }
        staged.push_back(std::move(s));
      }
    }
  } catch (const JsonAssertFailure&) {
    // Checked whole before any device changes, so the lists stay as they were.
    TraceLine(host.log, 3, "LoadLocalData_VRNQAeInfo Exception Error\n");
    return 2;
  }
  for (Staged& s : staged) {
    QMD17InfoNode* dev = host.FindDevice(s.dev_id);
    if (dev == nullptr) continue;
    std::lock_guard lock(dev->config_lock);
    dev->capabilities = std::move(s.groups);
    dev->panel_action_events = std::move(s.widgets);
    BuildDeviceActionMaps(*dev);
  }
  TraceLine(host.log, 3, "LoadLocalData_VRNQAeInfo Success\n");
  return 0;
}

void LoadVrnqGroupBatch(SmartHostData& host, const char* json) {
  if (json == nullptr || *json == 0) return;
  std::lock_guard lock(host.vrnq_groups_mutex);
  try {
    rapidjson::Document doc;
    if (const rapidjson::ParseResult parsed = ParseBoundedJson(doc, json); parsed.IsError()) {
      TraceLine(host.log, 1, "LoadVrnqGroupBatch JSON Parse Error offset %u\n",
                static_cast<unsigned>(parsed.Offset()));
      return;
    }
    if (!doc.IsObject()) return;
    const rapidjson::Value* code = JsonMember(doc, "code");
    if (code == nullptr || !code->IsInt() || code->GetInt() != 100000)
      TraceLine(host.log, 1, "LoadVrnqGroupBatch Code Error or not 100000\n");
    const rapidjson::Value* data = JsonMember(doc, "data");
    const rapidjson::Value* list =
        data != nullptr && data->IsObject() ? ArrayMember(*data, "group_list") : nullptr;
    if (list != nullptr) {
      TraceLine(host.log, 4, "Loading Groups, count: %d\n", static_cast<int>(list->Size()));
      // Built aside and swapped in whole.
      std::map<int32_t, VrnqGroup> groups;
      for (const auto& item : list->GetArray()) {
        if (!item.IsObject()) continue;
        VrnqGroup g;
        g.group_id = IdOf(JsonMember(item, "group_id"));
        if (g.group_id == 0) continue;
        g.name = Str(item, "name");
        g.type = Str(item, "type");
        if (const rapidjson::Value* members = ArrayMember(item, "members")) {
          for (const auto& m : members->GetArray()) {
            if (!m.IsObject()) continue;
            VrnqGroupMember member;
            member.dev_id = IdOf(JsonMember(m, "dev_id"));
            const rapidjson::Value* ae = JsonMember(m, "ae");
            if (ae != nullptr && ae->IsString()) {
              member.ae.assign(ae->GetString(), ae->GetStringLength());
            } else if (ae != nullptr && ae->IsInt64()) {
              member.ae = std::to_string(ae->GetInt64());
            }
            if (member.dev_id > 0 && !member.ae.empty()) g.members.push_back(std::move(member));
          }
        }
        groups[g.group_id] = std::move(g);
      }
      host.vrnq_groups = std::move(groups);
    }
    TraceLine(host.log, 3, "LoadVrnqGroupBatch Success, Total Groups: %d\n",
              static_cast<int>(host.vrnq_groups.size()));
  } catch (const JsonAssertFailure&) {
    TraceLine(host.log, 1, "LoadVrnqGroupBatch Exception Error\n");
  }
}

int32_t LoadLocalData_VrnqGroup(SmartHostData& host) {
  TraceLine(host.log, 1, "trace message\n");
  std::string text;
  if (int32_t rc = ReadOrLog(host, kVrnqGroupPath, &text, 1, 2); rc != 0) return rc;
  try {
    LoadVrnqGroupBatch(host, text.c_str());
  } catch (const std::exception&) {
    TraceLine(host.log, 3, "LoadLocalData_VrnqGroup Exception Error\n");
    return 2;
  }
  return 0;
}

void ParseRelationRecord(SmartHostData& host, const rapidjson::Value& record, RelationNode* node,
                         int32_t is_new) {
  (void)is_new;
  if (node == nullptr) return;
  node->dev_id = static_cast<uint32_t>(DecimalPrefix(ReqStr(record, "dev_id").c_str()));
  node->dev_type = DecimalPrefix(ReqStr(record, "dev_type").c_str());
  const std::string channel = ReqStr(record, "dev_channel");
  node->dev_channel = DecimalPrefix(channel.c_str());
  node->se_name = channel.c_str();
  node->uc_id = DecimalPrefix(ReqStr(record, "uc_id").c_str());
  node->event_name = Str(record, "ctl_dev_addr").c_str();
  if (node->event_name == "" && node->uc_id == 1) node->event_name = "_click";
  node->uc_scene_id = DecimalPrefix(ReqStr(record, "uc_scene_id").c_str());
  node->uc_scene_name = ReqStr(record, "uc_scene_name").c_str();
  node->uc_scene_type = DecimalPrefix(ReqStr(record, "uc_scene_type").c_str());
  node->ctl_dev_id = DecimalPrefix(ReqStr(record, "ctl_dev_id").c_str());
  node->ctl_dev_addr = ReqStr(record, "ctl_dev_addr").c_str();
  node->ctl_dev_type = DecimalPrefix(ReqStr(record, "ctl_dev_type").c_str());
  node->ctl_script = Str(record, "ctl_script").c_str();
  TraceLine(host.log, 0, "[Relation] Loaded: Dev=%d, SE=%s, Evt=%s, ScriptLen=%d\n",
            static_cast<int>(node->dev_id), node->se_name.c_str(), node->event_name.c_str(),
            static_cast<int>(std::strlen(node->ctl_script.c_str())));
}

int32_t LoadLocalData_RelationInfo(SmartHostData& host, int32_t* refresh) {
  TraceLine(host.log, 1, "LoadLocalData_RelationInfo Begin!\n");
  std::string text;
  if (ReadOrLog(host, kRelationPath, &text, -1, -1) != 0) return -1;
  const int32_t only = refresh != nullptr ? *refresh : 0;
  std::vector<std::unique_ptr<RelationNode>> staged;
  bool refused = false;
  if (text.size() < 4) {
    refused = true;
  } else {
    rapidjson::Document doc;
    if (ParseBoundedJson(doc, text.c_str(), text.size()).IsError()) {
      TraceLine(host.log, 1, "LoadLocalData_RelationInfo JSON Parse Error\n");
      return 99;
    }
    const rapidjson::Value* data = ArrayMember(doc, "data");
    if (!doc.IsObject() || data == nullptr) {
      TraceLine(host.log, 1, "LoadLocalData_RelationInfo missing data array\n");
      return 99;
    }
    try {
      for (const auto& r : data->GetArray()) {
        const int32_t id = DecimalPrefix(ReqStr(r, "dev_id").c_str());
        if (only != 0 && only != id) continue;
        (void)ReqStr(r, "dev_channel");
        (void)ReqStr(r, "uc_id");
        auto node = std::make_unique<RelationNode>();
        ParseRelationRecord(host, r, node.get(), 1);
        staged.push_back(std::move(node));
      }
    } catch (const JsonAssertFailure&) {
      refused = true;
    }
  }
  if (refused) {
    // Nothing merges from a file with a refused record.
    TraceLine(host.log, 1, "InitRelationInfo Exception Error\n");
    staged.clear();
  }
  std::unique_lock lock(host.relations_mutex);
  for (auto& node : staged) {
    OwnedList<RelationNode>* list = nullptr;
    if (QMD17InfoNode* dev = host.FindDevice(node->dev_id)) {
      list = &dev->relations;
    } else if (SmartInfoNode* smart = host.FindSmartDevice(node->dev_id)) {
      list = &smart->relations;
    }
    if (list == nullptr) continue;
    // Matched on the stored event name, so a click input without an event text finds
    // the node it created on the previous load instead of adding another.
    RelationNode* match = nullptr;
    for (RelationNode* n = list->Head(); n != nullptr; n = XMBS_List<RelationNode>::Next(n)) {
      const bool same = n->se_name != "" ? n->se_name == node->se_name && n->event_name == node->event_name
                                         : n->dev_channel == node->dev_channel && n->uc_id == node->uc_id;
      if (same) {
        match = n;
        break;
      }
    }
    TraceLine(host.log, 1, "trace message\n");
    if (match != nullptr) {
      *match = *node;  // fields only: a node's links are never copied
    } else {
      list->AddTail(node.release());
    }
  }
  if (refresh != nullptr) *refresh = 0;
  return 0;
}

}  // namespace legacy::devices
