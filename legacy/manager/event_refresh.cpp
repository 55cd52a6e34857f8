// The linkage-event change pushed over MQTT (0x002D000B): a deletion, one event, or a
// full pull.
#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/document.h>

#include "legacy/devices/data_file.h"
#include "legacy/manager/manager_client.h"
#include "legacy/manager/manager_internal.h"

namespace legacy::manager {
namespace {
constexpr uint32_t kMsgPullEvent = 0x002D000B;
}  // namespace

uint32_t ManagerClient::HandleCmdRefreshEvent(xmbs::XMBS_CTpdu& msg) {
  uint32_t has_content = 0;
  (void)msg.GetUInt(kKeyName, &has_content);
  if (has_content == 0) {
    Post(kStationHttpClient, kMsgPullEvent);
    Log(0, "HandleCmdRefreshEvent................ \n");
    return 0;
  }
  xmbs::XMBS_CTstring content;
  (void)msg.GetString(kKeyValue, &content);
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(content.c_str());
  if (doc.HasParseError() || !doc.IsObject()) {
    Log(0, "HandleCmdRefreshEvent ..Parse error: %u \n", static_cast<unsigned>(doc.GetParseError()));
    return 1;
  }
  if (const rapidjson::Value* type = devices::JsonMember(doc, "actionType"); type != nullptr) {
    if (type->IsString() && std::string(type->GetString()) == "Del") {
      const rapidjson::Value* id = devices::JsonMember(doc, "event_id");
      if (id == nullptr || !id->IsInt()) {
        Log(0, "HandleEventModify,delete event= but no object\n");
      } else if (events_.DeleteOneEvent(static_cast<uint32_t>(id->GetInt()))) {
        Log(0, "HandleEventModify,delete event=[%d]... \n", id->GetInt());
      } else {
        Log(0, "HandleEventModify,delete event=[%d] but no object\n", id->GetInt());
      }
      return 0;
    }
    Log(0, "HandleEventModify,other actionevent\n");
  }
  const rapidjson::Value* data = devices::JsonMember(doc, "event_data");
  if (data == nullptr) {
    Log(0, "trace message\n");
    Log(0, "HandleCmdRefreshEvent................ \n");
    return 0;
  }
  rapidjson::Document event;
  if (data->IsString())
    event.Parse<rapidjson::kParseIterativeFlag>(data->GetString(), data->GetStringLength());
  if (!data->IsString() || event.HasParseError() || !event.IsObject()) {
    Log(0, "HandleCmdRefreshEvent dEvent error: %u \n", static_cast<unsigned>(event.GetParseError()));
    Log(0, "HandleCmdRefreshEvent dEvent string: %s \n", data->IsString() ? data->GetString() : "");
    return 1;
  }
  Log(0, "HandleEventModify ................\n");
  if (!events_.StoreEvent(event)) {
    Log(0, "HandleCmdRefreshEvent event rejected\n");
    return 1;
  }
  Log(0, "HandleCmdRefreshEvent................ \n");
  return 0;
}

}  // namespace legacy::manager
