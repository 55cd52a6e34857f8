#include "legacy/devices/json_editor.h"

#include <rapidjson/document.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "legacy/devices/data_file.h"
#include "legacy/devices/dev_list.h"
#include "legacy/devices/host_data.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::devices {
namespace {

void EditorLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void EditorLog(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (xmbs::g_main_log != nullptr) {
    xmbs::g_main_log->Print(0, "%s", line);
  } else {
    std::fputs(line, stderr);
  }
}

}  // namespace

struct FinalStableJsonEditor::Doc {
  rapidjson::Document document;
  rapidjson::Value empty{rapidjson::kArrayType};
};

FinalStableJsonEditor::FinalStableJsonEditor(std::string array_key)
    : doc_(std::make_unique<Doc>()), array_key_(std::move(array_key)) {}

FinalStableJsonEditor::~FinalStableJsonEditor() = default;

bool FinalStableJsonEditor::Load(const std::string& path) {
  path_ = path;
  std::string text;
  int32_t rc = ReadDataFile(path, &text);
  if (rc != 0 || text.empty()) {
    const std::string key = array_key_.empty() ? "dev_list" : array_key_;
    const std::string skeleton = "{\n\t\"" + key + "\": [\n\t]\n}\n";
    if (!WriteFileReplacing(path, skeleton)) {
      EditorLog("[FinalStableJsonEditor] Load cannot open or create file: %s\n", path.c_str());
      return false;
    }
    if (ReadDataFile(path, &text) != 0) {
      EditorLog("[FinalStableJsonEditor] Load created but cannot reopen: %s\n", path.c_str());
      return false;
    }
  }
  rapidjson::Document& d = doc_->document;
  if (ParseBoundedJson<rapidjson::kParseFullPrecisionFlag>(d, text.c_str(), text.size()).IsError()) {
    EditorLog("[FinalStableJsonEditor] Load JSON parse error file=%s\n", path.c_str());
    return false;
  }
  if (!d.IsObject()) {
    EditorLog("[FinalStableJsonEditor] Load document is not object file=%s\n", path.c_str());
    return false;
  }
  if (!array_key_.empty()) {
    auto m = d.FindMember(array_key_.c_str());
    if (m == d.MemberEnd() || !m->value.IsArray()) {
      EditorLog("[FinalStableJsonEditor] Load missing array key=%s file=%s\n", array_key_.c_str(),
                path.c_str());
      return false;
    }
  }
  EditorLog("[FinalStableJsonEditor] Load OK file=%s\n", path.c_str());
  return true;
}

rapidjson::Value& FinalStableJsonEditor::GetArray() {
  rapidjson::Document& d = doc_->document;
  doc_->empty.SetArray();
  if (!array_key_.empty()) {
    if (d.IsObject()) {
      auto m = d.FindMember(array_key_.c_str());
      if (m != d.MemberEnd() && m->value.IsArray()) return m->value;
    }
    EditorLog("[FinalStableJsonEditor] GetArray error accessing array key=%s\n", array_key_.c_str());
    return doc_->empty;
  }
  if (d.IsArray()) return d;
  EditorLog("[FinalStableJsonEditor] GetArray root is not array key=%s\n", array_key_.c_str());
  return doc_->empty;
}

rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>& FinalStableJsonEditor::Allocator() {
  return doc_->document.GetAllocator();
}

bool FinalStableJsonEditor::Save(const std::string& path) {
  const std::string target = path.empty() ? path_ : path;
  std::string text;
  if (!PrettyJsonText(doc_->document, &text) || !WriteFileReplacing(target, text)) {
    EditorLog("[FinalStableJsonEditor] Save cannot open file=%s\n", target.c_str());
    return false;
  }
  EditorLog("[FinalStableJsonEditor] Save write complete file=%s\n", target.c_str());
  return true;
}

bool FinalStableJsonEditor::DeleteEventById(int64_t event_id) {
  rapidjson::Value& array = GetArray();
  for (auto it = array.Begin(); it != array.End(); ++it) {
    if (!it->IsObject()) continue;
    auto m = it->FindMember("event_id");
    if (m == it->MemberEnd() || !m->value.IsInt64()) continue;
    if (m->value.GetInt64() == event_id) {
      array.Erase(it);
      return true;
    }
  }
  return false;
}

bool FinalDevListEditor::DeleteDevice(const char* dev_id) {
  if (dev_id == nullptr) return false;
  rapidjson::Value& array = GetArray();
  for (auto it = array.Begin(); it != array.End(); ++it) {
    if (!it->IsObject()) return false;  // the walk ends at an element that is not an object
    auto m = it->FindMember("dev_id");
    if (m == it->MemberEnd() || !m->value.IsString()) continue;
    if (m->value.GetStringLength() == std::strlen(dev_id) &&
        std::memcmp(m->value.GetString(), dev_id, m->value.GetStringLength()) == 0) {
      array.Erase(it);
      EditorLog("[FinalDevListEditor] DeleteDevice removed dev_id=%s\n", dev_id);
      return true;
    }
  }
  EditorLog("[FinalDevListEditor] DeleteDevice device not found dev_id=%s\n", dev_id);
  return false;
}

void DeleteDeviceFromDevList(SmartHostData& host, uint32_t dev_id) {
  FinalDevListEditor editor;
  if (!editor.Load(kDevListPath)) {
    if (host.log != nullptr) host.log->Print(0, "%s", "Dev_List.json File Load fail!\n");
    return;
  }
  const std::string id = std::to_string(dev_id);
  (void)editor.DeleteDevice(id.c_str());
  (void)editor.Save(kDevListPath);
  (void)LoadLocalData_DevList(host);
}

}  // namespace legacy::devices
