// Editors that remove one element of a ./data file's array and write the file back at
// once, before the next cloud pull rewrites it: a device of dev_list.json, a linkage
// event of event.json. An editor lives for one edit: Load, delete, Save.
//   FinalDevListEditor editor;            // array_key "dev_list"
//   if (editor.Load("./data/dev_list.json")) { editor.DeleteDevice("12"); editor.Save(""); }
#pragma once

#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/fwd.h>

#include <cstdint>
#include <memory>
#include <string>

namespace legacy::devices {

class SmartHostData;

class FinalStableJsonEditor {
 public:
  // An empty key edits a root that is itself the array.
  explicit FinalStableJsonEditor(std::string array_key);
  virtual ~FinalStableJsonEditor();
  FinalStableJsonEditor(const FinalStableJsonEditor&) = delete;
  FinalStableJsonEditor& operator=(const FinalStableJsonEditor&) = delete;

  // A missing or empty file is first written with an empty skeleton.
  [[nodiscard]] bool Load(const std::string& path);
  // The edited array, or an empty value (after a log line) when the document has none.
  rapidjson::Value& GetArray();
  // The document's allocator, for values added to the array.
  rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>& Allocator();
  // The whole document, pretty-printed, replaces the file (the remembered path when
  // path is empty) through a temporary file, so an interrupted save never tears it.
  [[nodiscard]] bool Save(const std::string& path);
  [[nodiscard]] bool DeleteEventById(int64_t event_id);

  const std::string& path() const { return path_; }
  const std::string& array_key() const { return array_key_; }

 protected:
  struct Doc;
  std::unique_ptr<Doc> doc_;

 private:
  std::string path_;
  std::string array_key_;
};

class FinalDevListEditor : public FinalStableJsonEditor {
 public:
  FinalDevListEditor() : FinalStableJsonEditor("dev_list") {}
  // Removes the first element whose "dev_id" string equals the text.
  [[nodiscard]] bool DeleteDevice(const char* dev_id);
};

// Removes the device from ./data/dev_list.json and reloads the device list.
void DeleteDeviceFromDevList(SmartHostData& host, uint32_t dev_id);

}  // namespace legacy::devices
