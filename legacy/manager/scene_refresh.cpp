// The scene change pushed over MQTT (0x002D000A): a deletion, one scene, or a full pull.
#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/document.h>

#include "legacy/devices/data_file.h"
#include "legacy/manager/manager_client.h"
#include "legacy/manager/manager_internal.h"

namespace legacy::manager {
namespace {
constexpr uint32_t kMsgPullScene = 0x002D000A;
}  // namespace

uint32_t ManagerClient::HandleCmdRefreshScene(xmbs::XMBS_CTpdu& msg) {
  uint32_t has_content = 0;
  (void)msg.GetUInt(kKeyName, &has_content);
  if (has_content == 0) {
    Post(kStationHttpClient, kMsgPullScene);
    Log(0, "HandleCmdRefreshScene................ \n");
    return 0;
  }
  xmbs::XMBS_CTstring content;
  (void)msg.GetString(kKeyValue, &content);
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(content.c_str());
  if (doc.HasParseError() || !doc.IsObject()) {
    Log(0, "HandleCmdRefreshScene parse error: %u \n", static_cast<unsigned>(doc.GetParseError()));
    return 1;
  }
  if (const rapidjson::Value* type = devices::JsonMember(doc, "actionType");
      type != nullptr && type->IsString() && std::string(type->GetString()) == "Del") {
    const rapidjson::Value* id = devices::JsonMember(doc, "scene_id");
    if (id != nullptr && (id->IsInt() || id->IsString())) {
      const int32_t scene_id = id->IsInt() ? id->GetInt() : devices::DecimalPrefix(id->GetString());
      scenes_.DeleteSceneSync(static_cast<uint32_t>(scene_id));
      Log(0, "HandleCmdRefreshScene delete scene=[%d]\n", scene_id);
    } else {
      Log(0, "HandleCmdRefreshScene delete scene but no scene_id\n");
    }
    Post(kStationHttpClient, kMsgPullScene);
    return 0;
  }
  const rapidjson::Value* data = devices::JsonMember(doc, "scene_data");
  if (data == nullptr) {
    Log(0, "HandleCmdRefreshScene content without scene_data, fallback pull\n");
    Post(kStationHttpClient, kMsgPullScene);
    Log(0, "HandleCmdRefreshScene................ \n");
    return 0;
  }
  rapidjson::Document inner;
  if (data->IsString()) {
    inner.Parse<rapidjson::kParseIterativeFlag>(data->GetString(), data->GetStringLength());
    data = inner.HasParseError() ? nullptr : &inner;
  }
  if (data == nullptr || !data->IsObject()) {
    Log(0, "HandleCmdRefreshScene scene_data invalid\n");
    return 1;
  }
  Log(0, "HandleCmdRefreshScene set scene node\n");
  (void)scenes_.SetSceneNode(*data);
  Post(kStationHttpClient, kMsgPullScene);
  return 0;
}

}  // namespace legacy::manager
