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

// True means doc holds an object and the caller goes on; status is then left alone. On false the
// caller returns status as it is: 0 after a pull was posted for a message without content, 1 for
// bad text, where no pull is posted.
bool ManagerClient::PushedContent(xmbs::XMBS_CTpdu& msg, uint32_t pull_id, const char* pulled_line,
                                  const char* parse_error_format, rapidjson::Document* doc,
                                  uint32_t* status) {
  uint32_t has_content = 0;
  (void)msg.GetUInt(kKeyName, &has_content);
  if (has_content == 0) {
    Post(kStationHttpClient, pull_id);
    Log(0, pulled_line);
    *status = 0;
    return false;
  }
  xmbs::XMBS_CTstring content;
  (void)msg.GetString(kKeyValue, &content);
  const rapidjson::ParseResult parsed =
      devices::ParseBoundedJson<rapidjson::kParseIterativeFlag>(*doc, content.c_str());
  // A text that parses but is no object, such as [1], is refused here too and logs code 0.
  if (parsed.IsError() || !doc->IsObject()) {
    Log(0, parse_error_format, static_cast<unsigned>(parsed.Code()));
    *status = 1;
    return false;
  }
  return true;
}

uint32_t ManagerClient::HandleCmdRefreshScene(xmbs::XMBS_CTpdu& msg) {
  rapidjson::Document doc;
  uint32_t status = 0;
  if (!PushedContent(msg, kMsgPullScene, "HandleCmdRefreshScene................ \n",
                     "HandleCmdRefreshScene parse error: %u \n", &doc, &status))
    return status;
  if (const rapidjson::Value* type = devices::JsonMember(doc, "actionType");
      type != nullptr && type->IsString() && std::string(type->GetString()) == "Del") {
    // The id may be a number or text, so 6 and "6" delete the same scene. Without a usable id
    // nothing is deleted, but the pull below is still posted and the status is still 0.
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
  // Declared outside the block because data may point into it until SetSceneNode has returned.
  rapidjson::Document inner;
  if (data->IsString()) {
    const bool parsed = !devices::ParseBoundedJson<rapidjson::kParseIterativeFlag>(inner, data->GetString(),
                                                                                   data->GetStringLength())
                             .IsError();
    data = parsed ? &inner : nullptr;
  }
  // Covers both a text that failed to parse, for which data was set to null, and a value such as
  // 5. No pull follows a refusal.
  if (data == nullptr || !data->IsObject()) {
    Log(0, "HandleCmdRefreshScene scene_data invalid\n");
    return 1;
  }
  Log(0, "HandleCmdRefreshScene set scene node\n");
  (void)scenes_.SetSceneNode(*data);
  // Posted after the scene is stored, so the pushed version is in place before the full pull is
  // requested.
  Post(kStationHttpClient, kMsgPullScene);
  return 0;
}

}  // namespace legacy::manager
