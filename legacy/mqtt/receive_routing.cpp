#include "legacy/mqtt/receive_routing.h"

#include <json/reader.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "legacy/cloudhttp/http_client.h"
#include "legacy/devices/host_data.h"
#include "legacy/mqtt/mqtt_client.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/text_utils.h"

namespace legacy::mqtt {
using namespace legacy::xmbs;

namespace {

constexpr size_t kKeyPartMax = 63;  // each half of a command-table key

std::string TextMember(const Json::Value& object, const char* name, const std::string& def = "") {
  if (!object.isObject() || !object.isMember(name)) return def;
  const Json::Value& v = object[name];
  if (v.isString()) return v.asString();
  if (v.isInt64()) return std::to_string(v.asInt64());
  if (v.isUInt64()) return std::to_string(v.asUInt64());
  return def;
}

bool HasObject(const Json::Value& object, const char* name) {
  return object.isMember(name) && object[name].isObject();
}

uint32_t DeviceIdOf(const Json::Value& v) {
  if (v.isString()) {
    const std::string& text = v.asString();
    size_t i = 0;
    uint64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && n <= UINT32_MAX)
      n = n * 10 + (text[i++] - '0');
    return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
  }
  if (v.isNumeric() && !v.isBool()) {
    const double d = v.asDouble();
    if (d <= 0) return 0;
    if (v.isUInt()) return v.asUInt();
    return d >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(d);
  }
  return 0;
}

std::string WithoutTrailingBreaks(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool IsAssistantType(const std::string& t) {
  return t == "chat_result" || t == "scene_automation_pending_confirm" || t == "assistant_error" ||
         t == "assistant_task_result";
}

void CopyIfPresent(const Json::Value& from, Json::Value& to, const char* name) {
  if (from.isMember(name)) to[name] = from[name];
}

}  // namespace

std::string ResolveForwardType(const Json::Value& root, const Json::Value& transcommand) {
  if (root.isObject() && root.isMember("forward_type") && root["forward_type"].isString())
    return root["forward_type"].asString();
  if (!transcommand.isObject()) return "";
  if (transcommand.isMember("forward_type") && transcommand["forward_type"].isString())
    return transcommand["forward_type"].asString();
  if (transcommand.isMember("se") || transcommand.isMember("actions")) return "ae";
  if (transcommand.isMember("cmd_type") && transcommand["cmd_type"].isString() &&
      transcommand["cmd_type"].asString() == "ae_action_batch")
    return "ae";
  return "";
}

bool IsDegradedTaskResult(const Json::Value& answer) {
  if (!answer.isObject()) return false;
  if (!answer.isMember("workflow_id") || !answer["workflow_id"].isString() ||
      answer["workflow_id"].asString().empty())
    return false;
  for (const char* name : {"result", "data", "execution_result"}) {
    if (HasObject(answer, name)) return false;
  }
  return answer.isMember("tasks") && answer["tasks"].isArray();
}

int Mqttclient::HandleALYMQTTReceive(const XMBS_CTpdu& msg) {
  XMBS_CTstring topic_text, payload_text;
  (void)msg.GetString(kKeyTopic, &topic_text);
  (void)msg.GetString(kKeyPayload, &payload_text);
  const std::string topic = topic_text.c_str();
  const std::string payload = payload_text.c_str();
  TraceLine(log_, 0, "HandleALYMQTTReceive,Content = %s,Topic=%s\n", MaskJsonSecrets(payload).c_str(),
            topic.c_str());

  static const std::string kSessionReply = "/session/reply";
  if (topic.size() >= kSessionReply.size() && topic.ends_with(kSessionReply)) return HandleSessionReply(msg);

  Json::Reader reader;
  Json::Value root;
  if (!ParseJsonDocument(reader, payload, root, false)) return 0;
  // Only an object has members; any other JSON value ends in the table under "/".
  const Json::Value empty(Json::objectValue);
  const Json::Value& obj = root.isObject() ? root : empty;

  auto post_topic_payload = [&](uint32_t receiver, uint32_t id) {
    Post(receiver, id, [&](XMBS_CTpdu& m) {
      m.SetString(kKeyTopic, topic.c_str());
      m.SetString(kKeyPayload, payload.c_str());
    });
  };

  // Device command for an AE device.
  if (obj.isMember("transcommand") && obj.isMember("deviceid")) {
    const uint32_t device = DeviceIdOf(obj["deviceid"]);
    const Json::Value& trans = obj["transcommand"];
    const std::string kind = ResolveForwardType(obj, trans);
    if (device != 0 && kind == "ae") {
      const std::string command =
          trans.isString() ? trans.asString() : WithoutTrailingBreaks(JsonToCompactText(trans));
      Post(kModuleIdManager, kMsgDeviceAeUp, [&](XMBS_CTpdu& m) {
        m.SetUInt(kKeyDeviceId, device);
        m.SetUInt(kKeySource, 1);
        m.SetString(kKeyPayload, command.c_str());
        if (obj.isMember("topic") && obj["topic"].isString())
          m.SetString(kKeyTopic, obj["topic"].asCString());
      });
      TraceLine(log_, 0, "[MQTT_FORWARD] routed AE transcommand dev=%u forward_type=%s cmd=%s\n", device,
                kind.c_str(), MaskJsonSecrets(command).c_str());
      if (!topic.empty()) RespMQTTMessage(topic);
      return 0;
    }
  }

  const bool has_meta = HasObject(obj, "sys_meta");
  const std::string type = has_meta ? TextMember(obj["sys_meta"], "message_type") : std::string();

  // Assistant answer to the shell.
  if (has_meta && IsAssistantType(type)) {
    Json::Value answer = obj.isMember("payload") ? obj["payload"] : Json::Value();
    devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
    const int32_t pid = self.GetInt("self", "AssistantSocketPID", -1);
    const int32_t cid = self.GetInt("self", "AssistantSocketCID", -1);
    const std::string active = self.GetText("self", "AssistantSessionID");
    // A payload that is not an object has no request id.
    std::string request_id = TextMember(answer, "request_id");
    if (pid <= 0 || XMBS_FindModule(kModuleIdSocket) == nullptr) {
      TraceLine(log_, 0, "[MQTT] %s drop: no assistant socket request_id=%s active=%s\n", type.c_str(),
                request_id.c_str(), active.c_str());
      return 0;
    }
    if (request_id.empty()) request_id = active;
    if (!request_id.empty() && !active.empty() && active != request_id) {
      TraceLine(log_, 0, "[MQTT] %s request mismatch mqtt=%s active=%s, forward to current socket\n",
                type.c_str(), request_id.c_str(), active.c_str());
    }
    if (!answer.isObject()) answer = Json::Value(Json::objectValue);
    const std::string trace_id = TextMember(answer, "trace_id", request_id);
    int32_t code = type == "assistant_error" ? 5001 : 200;
    if (answer.isMember("code") && answer["code"].isInt()) code = answer["code"].asInt();
    std::string message = TextMember(answer, "message");
    if (message.empty()) message = TextMember(answer, "msg");
    if (message.empty()) message = TextMember(answer, "content");
    const std::string reply_or_content = answer.isMember("reply") && answer["reply"].isString()
                                             ? answer["reply"].asString()
                                             : TextMember(answer, "content");
    if (type == "chat_result" && (message.empty() || message == "ok")) message = reply_or_content;
    if (type == "scene_automation_pending_confirm" && message.empty()) message = "已生成自动化，请确认。";
    if (type == "assistant_task_result" && IsDegradedTaskResult(answer)) {
      TraceLine(log_, 0, "[MQTT] drop degraded assistant_task_result workflow=%s request_id=%s\n",
                TextMember(answer, "workflow_id").c_str(), request_id.c_str());
      return 0;
    }
    std::string behavior;
    Json::Value data(Json::objectValue);
    if (type == "chat_result") {
      behavior = "chat_reply";
      data["intent"] = TextMember(answer, "intent", "chitchat");
      data["text"] = reply_or_content;
      CopyIfPresent(answer, data, "task_id");
      CopyIfPresent(answer, data, "exec_role");
    } else if (type == "scene_automation_pending_confirm") {
      behavior = "scene_automation_confirmation";
      data["intent"] = "scene_automation";
      for (const char* name : {"event_id", "home_id", "eventstatus", "actionflag", "automation"})
        CopyIfPresent(answer, data, name);
    } else if (type == "assistant_error" && TextMember(answer, "reply_type") == "persona_name_conflict") {
      behavior = "persona_conflict";
      data["intent"] = TextMember(answer, "intent", "role_definition");
      CopyIfPresent(answer, data, "persona_name");
      CopyIfPresent(answer, data, "suggestion");
      data["reason"] = TextMember(answer, "error_code", "name_conflict");
      data["detail"] = TextMember(answer, "content", message);
      CopyIfPresent(answer, data, "task_id");
      CopyIfPresent(answer, data, "exec_role");
    } else if (type == "assistant_error") {
      behavior = "error";
      data["intent"] = TextMember(answer, "intent", "assistant");
      data["error_code"] = TextMember(answer, "error_code");
      data["detail"] = TextMember(answer, "content", message);
      CopyIfPresent(answer, data, "task_id");
      CopyIfPresent(answer, data, "exec_role");
    } else {
      behavior = TextMember(answer, "behavior", "assistant_task_result");
      data = answer;
      data["intent"] = TextMember(answer, "intent", "assistant");
      data["detail"] = TextMember(answer, "content", message);
    }
    Json::Value envelope;
    BuildReplyEnvelope(request_id, trace_id, "final", behavior, code, message, data, envelope);
    // A cloud answer that echoes a request shows none of the runtime's secrets to the shell.
    cloudhttp::MaskAnswerForShell(envelope);
    const std::string text = WithoutTrailingBreaks(JsonToCompactText(envelope));
    Post(kModuleIdSocket, kMsgSkillUiRender, [&](XMBS_CTpdu& m) {
      m.SetString(kKeyPayload, text.c_str());
      m.SetInt(kKeySocketPid, pid);
      m.SetUInt(kKeyFrameType, 0x5F);
      m.SetUInt(kKeyConnection, (static_cast<uint32_t>(pid) << 16) | (static_cast<uint32_t>(cid) & 0xFFFF));
    });
    TraceLine(log_, 0, "[MQTT] queue %s to shell pid=%d cid=%d request_id=%s\n", type.c_str(), pid, cid,
              request_id.c_str());
    return 0;
  }

  if (has_meta && type == "task_result_callback") {
    post_topic_payload(kModuleIdWorkflowEngine, kMsgCloudStepResult);
    TraceLine(log_, 0, "[MQTT] route workflow callback to WorkflowEngineModule\n");
    return 0;
  }
  if (obj.isMember("agentic_workflow")) {
    post_topic_payload(kModuleIdWorkflowEngine, kMsgWorkflowRequest);
    TraceLine(log_, 0, "[MQTT] route workflow payload to WorkflowEngineModule\n");
    return 0;
  }
  const std::string cmd_type = TextMember(obj, "cmd_type");
  const bool typed_text = obj.isMember("cmd_type") && obj["cmd_type"].isString();
  if (obj.isMember("skill_id") || obj.isMember("skill") || obj.isMember("skillcall") ||
      obj.isMember("skill_runtime") || (typed_text && (cmd_type == "skill" || cmd_type == "skillcall"))) {
    post_topic_payload(kModuleIdSkillCall, kMsgSkillRequest);
    TraceLine(log_, 0, "[MQTT] route skill payload to SkillCallModule\n");
    return 0;
  }
  // Each half of a key has 63 characters of space: a longer one makes no key.
  const std::string type_part = typed_text ? cmd_type : std::string();
  const std::string cmd_part =
      obj.isMember("cmd") && obj["cmd"].isString() ? obj["cmd"].asString() : std::string();
  if (type_part.size() > kKeyPartMax || cmd_part.size() > kKeyPartMax) {
    TraceLine(log_, 0, "MQTT Receive cmd_type (%zu) or cmd (%zu) longer than %zu characters, dropped\n",
              type_part.size(), cmd_part.size(), kKeyPartMax);
    return 0;
  }
  const std::string key = type_part == "system_user" ? "system_user/*" : type_part + "/" + cmd_part;
  TraceLine(log_, 0, "MQTT Receive  !!!!!!!--%s\n", key.c_str());
  return CallModuleFunc(key, payload, topic);
}

}  // namespace legacy::mqtt
