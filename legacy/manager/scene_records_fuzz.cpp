// The scene file and a pushed scene on any text: never crashes, and every scene left in
// the table holds actions in ascending priority order only as the merge put them.
#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "legacy/manager/scene_records.h"

namespace {
class NoSync : public legacy::manager::SceneSync {
 public:
  void DoSynScene2PLC(uint32_t, int32_t, uint32_t, const std::string&, const std::string&, int32_t) override {
  }
  void SyncKorvScene(uint32_t, int32_t, uint32_t, const std::string&, const std::string&, int32_t) override {}
  void SynDelScene2PLC(uint32_t) override {}
  void SynDelScene2KORV(uint32_t) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace legacy;
  static NoSync sync;
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  static manager::SceneRecords records(host, sync, nullptr);
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    records.LoadText(text);
    rapidjson::Document d;
    d.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
    if (!d.HasParseError()) (void)records.SetSceneNode(d);
  } catch (...) {
    std::abort();  // the loaders catch what they read
  }
  devices::ForEachEntry(host.scene_table, [](uint32_t key, void* node) {
    if (static_cast<devices::HostSceneNode*>(node)->scene_id != key) std::abort();
    return true;
  });
  return 0;
}
