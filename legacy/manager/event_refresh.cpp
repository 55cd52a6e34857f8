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

// Returns the status PushedContent sets when it yields no document, 1 for an event that cannot be
// parsed or stored, and 0 otherwise.
uint32_t ManagerClient::HandleCmdRefreshEvent(xmbs::XMBS_CTpdu& msg) {
  rapidjson::Document doc;
  uint32_t status = 0;
  if (!PushedContent(msg, kMsgPullEvent, "HandleCmdRefreshEvent................ \n",
                     "HandleCmdRefreshEvent ..Parse error: %u \n", &doc, &status))
    return status;
  if (const rapidjson::Value* type = devices::JsonMember(doc, "actionType"); type != nullptr) {
    // A deletion ends here with 0 even if the id is unusable or the event is not stored, so a
    // repeated push is not an error. Any other actionType goes on to event_data.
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
  // event_data is a string that holds JSON of its own, so it is parsed a second time. An object
  // placed there directly is refused with 1, and the log then shows error 0, because no parse was
  // tried.
  rapidjson::Document event;
  rapidjson::ParseResult parsed;
  if (data->IsString())
    parsed = devices::ParseBoundedJson<rapidjson::kParseIterativeFlag>(event, data->GetString(),
                                                                       data->GetStringLength());
  if (!data->IsString() || parsed.IsError() || !event.IsObject()) {
    Log(0, "HandleCmdRefreshEvent dEvent error: %u \n", static_cast<unsigned>(parsed.Code()));
    Log(0, "HandleCmdRefreshEvent dEvent string: %s \n", data->IsString() ? data->GetString() : "");
    return 1;
  }
  Log(0, "HandleEventModify ................\n");
  // StoreEvent can still refuse a well-formed object; that is answered with 1 like a parse error.
  if (!events_.StoreEvent(event)) {
    Log(0, "HandleCmdRefreshEvent event rejected\n");
    return 1;
  }
  Log(0, "HandleCmdRefreshEvent................ \n");
  return 0;
}

}  // namespace legacy::manager
