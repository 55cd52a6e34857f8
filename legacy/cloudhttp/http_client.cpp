#include "legacy/cloudhttp/http_client.h"

#include <json/value.h>

#include <cstdarg>
#include <cstdio>
#include <sstream>

#include "legacy/cloudhttp/answer_scan.h"
#include "legacy/cloudhttp/transport.h"
#include "legacy/devices/host_data.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/text_utils.h"

namespace legacy::cloudhttp {
namespace {

using xmbs::XMBS_CTpdu;

// A formatted log line is cut at this many bytes.
constexpr size_t kLogLineBytes = 8192;
constexpr int kConnectTimeoutS = 5;
constexpr int kPullRecvTimeoutS = 40;
constexpr int kAttempts = 5;
constexpr int kRetryWaitMs = 5000;

constexpr PullKind kPullKinds[] = {
    {0x2D0008, 0x202D0008, "/brivex/homeinfo/qryDev", "./data/dev_list.json"},
    {0x2D0009, 0x202D0009, "/brivex/devvar/qry", "./data/devvar.dat"},
    {0x2D000A, 0x202D000A, "/brivex/scene/qry", "./data/sceneinfo.json"},
    {0x2D000B, 0x202D000B, "/brivex/event/v2/qry", "./data/event.json"},
    {0x2D000C, 0x202D000C, "/brivex/dump/relation/qry", "./data/dev_relation.json"},
    {0x2D000D, 0x202D000D, "/brivex/ir433/qry", "./data/ir433.json"},
    {0x2D003D, 0x202D003D, "/brivex/homeinfo/pullvrnqae", "./data/vrnqaeinfo.json"},
    {0x2D003E, 0x202D003E, "/brivex/homeinfo/pullvrnqgroup", "./data/vrnqgroup.json"},
    {0x2D003F, 0x202D003F, "/brivex/homeinfo/qryHomeDeviceConfig_new", "./data/home_profile.json"},
    {0x2D0041, 0x202D0041, "/brivex/automation_rule/qry", "./data/automation_rules.json"},
};

// The log lines of one pull; "%s" in begin is the (masked) body. Null: no line.
struct PullLines {
  uint32_t response;
  const char* begin;
  const char* attempt;
  const char* success;
  const char* final_line;
  bool final_with_code;
  const char* kind_line;  // written by the answer writer before the file
};

constexpr PullLines kPullLines[] = {
    {0x202D0008, "Begin [Pull_DevList]--[%s]................ \n",
     "[Pull_DevList----------]:error,repeat_num[%d]\n", nullptr, "[Pull_DevList]:error,repeat_num[%d]\n",
     false, nullptr},
    {0x202D0009, "Begin [Pull_Devvar]................ \n", "[Pull_Devvar]:fail repeat_num[%d]\n",
     "[Pull_Devvar]:success,repeat_num[%d]\n", "[Pull_DevVar]:error,repeat_num[%d]\n", false, nullptr},
    {0x202D000A, "my_scene_list request...[%s]\n", "[Pull_SceneInfo] Fail times[%d]................ \n",
     "Success [Pull_SceneInfo]................ \n", "[Pull_SceneInfo]:error,repeat_num[%d]\n", false,
     "RespXMBS_ISmartHost_PullScene\n"},
    {0x202D000B, "Begin [EventInfo]................ \n", "[EventInfo]:fail, repeat_num[%d]\n",
     "[EventInfo]:success,repeat_num[%d]\n", "[EventInfo]:error,repeat_num[%d]\n", false,
     "RespXMBS_ISmartHost_PullEvent\n"},
    {0x202D000C, "Begin [RelationInfo]................ \n", "[RelationInfo11]:error,repeat_num[%d]\n",
     "[RelationInfo]:success,repeat_num[%d]\n", "[RelationInfo]:error,repeat_num[%d]\n", false,
     "RespXMBS_ISmartHost_PullRelation\n"},
    {0x202D000D, "Begin [Ir433Info]...........\n", "[Ir433Info]1111:error,repeat_num[%d]\n",
     "[Ir433Info]:success,repeat_num[%d]\n", "[Ir433Info]:error,repeat_num[%d],errorcode=[%d]\n", true,
     "RespXMBS_ISmartHost_PullIR433\n"},
    {0x202D003D, "Begin [VRNQAeInfo]...........\n", "[VRNQAeInfo]1111:error,repeat_num[%d]\n",
     "[VRNQAeInfo]:success,repeat_num[%d]\n", "[VRNQAeInfo]:error,repeat_num[%d],errorcode=[%d]\n", true,
     nullptr},
    {0x202D003E, "Begin [VRNQGroup]...........\n", nullptr, nullptr, "[VRNQGroup]:error,errorcode=[%d]\n",
     true, "RespXMBS_ISmartHost_PullVRNQGroupInfo\n"},
    {0x202D003F, "Request_http_DeviceConfig request...[%s]\n",
     "[PullDeviceConfig] Fail times[%d]................ \n", "Success [PullDeviceConfig]................ \n",
     "[PullDeviceConfig]:error,repeat_num[%d]\n", false, nullptr},
    {0x202D0041, "Begin [AutomationRuleInfo]................ \n",
     "[AutomationRuleInfo]:fail, repeat_num[%d]\n", "[AutomationRuleInfo]:success,repeat_num[%d]\n",
     "[AutomationRuleInfo]:error,repeat_num[%d]\n", false, "RespXMBS_ISmartHost_PullAutomationRule\n"},
};

const PullLines& LinesOf(uint32_t response) {
  for (const PullLines& l : kPullLines)
    if (l.response == response) return l;
  return kPullLines[0];
}

// The message table's names.
struct MessageRow {
  uint32_t id;
  const char* name;
};

constexpr MessageRow kMessages[] = {
    {0x2D0004, "CmdXMBS_ISmartHost_PullHostInfoFromCloud"},
    {0x2D0009, "CmdXMBS_ISmartHost_PullDeviceVar"},
    {0x2D000A, "CmdXMBS_ISmartHost_PullScene"},
    {0x2D000B, "CmdXMBS_ISmartHost_PullEvent"},
    {0x2D000C, "CmdXMBS_ISmartHost_PullRelation"},
    {0x2D000D, "CmdXMBS_ISmartHost_PullIR433"},
    {0x2D0010, "CmdXMBS_ISmartHost_AddNewDeviceToCloud"},
    {0x2D0011, "CmdXMBS_ISmartHost_ReSetDeviceToCloud"},
    {0x2D0013, "CmdXMBS_ISmartHost_BindHost"},
    {0x2D0016, "CmdXMBS_ISmartHost_HostRegToCloud"},
    {0x2D003D, "CmdXMBS_ISmartHost_PullVRNQAeInfo"},
    {0x2D003E, "CmdXMBS_ISmartHost_PullVRNQGroupInfo"},
    {0x2D003F, "CmdXMBS_ISmartHost_PullDeviceConfig"},
    {0x2D0041, "CmdXMBS_ISmartHost_PullAutomationRule"},
    {0x402D0037, "EvtXMBS_ISmartHost_SendDirectHttpData"},
    {0x402D0049, "EvtXMBS_ISmartHost_ResetCommand"},
    {0x402D00B7, "EvtXMBS_ISmartHost_UploadVRNQAeInfo"},
    {0x402D00BF, "EvtXMBS_ISmartHost_SynSocketState"},
    {0x402D00C0, "EvtXMBS_ISmartHost_RS485DeviceNewJoin"},
    {0x402D00C1, "EvtXMBS_ISmartHost_CheckDataVersion"},
    {0x402D00C6, "EvtXMBS_ISmartHost_APPBindConfirm"},
    {0x402D00C7, "EvtXMBS_ISmartHost_AssistantAsk"},
    {0x402D00CB, "EvtXMBS_ISmartHost_WorkflowCloudExecute"},
    {0x402D00CE, "EvtXMBS_ISmartHost_WorkflowFinalCallback"},
};

// Seconds of the last session refresh, shared by every caller in the process.
std::atomic<int64_t> g_last_sid_refresh_s{0};

std::string ReplyWithoutFinalLf(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

const PullKind* FindPullKind(uint32_t response_id) {
  for (const PullKind& k : kPullKinds)
    if (k.response == response_id) return &k;
  return nullptr;
}

HttpserverClient::HttpserverClient(uint32_t id, const xmbs::XMBS_CTstring&, xmbs::XMBS_TraceLog* log,
                                   const base::Clock& clock)
    : XMBS_MsgQueueBase(log), log_(log), clock_(clock), own_id_(id) {
  // The 30 s host-information retry means nothing once the runtime stops, whoever stops it.
  SetDropTimersOnStop(true);
  registered_ = xmbs::XMBS_RegisterModule(this, id);
  if (!registered_) Log("[HTTP] station %u already registered\n", id);
  if (registered_) shell::SetShellCloudRequests(&shell_requests_);
  Start();
  Log("Begin Httpclient Now!\n");
}

HttpserverClient::~HttpserverClient() { StopDroppingTimers(); }

void HttpserverClient::LogLine(const char* fmt, ...) const {
  if (log_ == nullptr) return;
  char line[kLogLineBytes];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  log_->Print(0, "%s", line);
}

void HttpserverClient::Log(const char* fmt, ...) const {
  if (log_ == nullptr) return;
  char line[kLogLineBytes];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  log_->Print(0, "%s", line);
}

void HttpserverClient::Sleep(int ms) const {
  (void)clock_.Sleep(base::Context::Background(), std::chrono::milliseconds(ms));
}

int HttpserverClient::OnMessage(XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  if (host.devvar.GetInt("self", "Hosttype", -1) == 4) {
    Log("trace message\n");
    return 0;
  }
  if (msg.msgId == 0x2D0028) return 0;
  if (msg.msgId == 0x2D0008) {
    Log("Recv[CmdXMBS_ISmartHost_PullDeviceList] but no pull data\n");
    uint32_t dev = 0;
    (void)msg.GetUInt(0x5A0016, &dev);
    Log("trace message\n");
    Log("Recv[CmdXMBS_ISmartHost_PullDeviceList]\n");
    Pull_DevList();
    return 0;
  }
  for (const MessageRow& row : kMessages) {
    if (row.id != msg.msgId) continue;
    Log("Recv[%s]\n", row.name);
    switch (msg.msgId) {
      case 0x2D0004:
        Request_http_ServerInfo();
        return 0;
      case 0x2D0016:
        Request_http_HostRegToCloud();
        return 0;
      case 0x2D0013:
        Request_http_BindHost(msg);
        return 0;
      case 0x402D00C6:
        Request_http_AppBindConfirm(msg);
        return 0;
      case 0x402D00C1:
        CheckDataVersion();
        return 0;
      case 0x402D00C7:
        Request_http_AssistantAsk(msg);
        return 0;
      case 0x402D00C0:
        Request_http_Add485Device(msg);
        return 0;
      case 0x2D0010:
        Request_http_AddNewDevice(msg);
        return 0;
      case 0x2D0011:
        Request_http_ResetDevice(msg);
        return 0;
      case 0x402D00B7:
      case 0x402D00BF:
        Request_http_UploadVRNQAeInfo(msg);
        return 0;
      case 0x402D0037:
      case 0x402D0049:
        DirectHttpData(msg);
        return 0;
      case 0x402D00CB:
        Request_http_WorkflowCloudExecute(msg);
        return 0;
      case 0x402D00CE:
        Request_http_WorkflowFinalCallback(msg);
        return 0;
      default:
        break;
    }
    for (const PullKind& k : kPullKinds) {
      if (k.command != msg.msgId) continue;
      switch (k.response) {
        case 0x202D0009:
          Pull_Devvar();
          break;
        case 0x202D000A:
          Pull_SceneInfo();
          break;
        case 0x202D000B:
          EventInfo();
          break;
        case 0x202D000C:
          RelationInfo();
          break;
        case 0x202D000D:
          Ir433Info();
          break;
        case 0x202D003D:
          VRNQAeInfo();
          break;
        case 0x202D003E:
          VRNQGroup();
          break;
        case 0x202D003F:
          PullDeviceConfig();
          break;
        case 0x202D0041:
          AutomationRuleInfo();
          break;
        default:
          break;
      }
    }
    return 0;
  }
  Log("trace message\n");
  return 0;
}

void HttpserverClient::OnTimer(uint32_t timer_id, uint32_t) {
  if (timer_id != kTimerServerInfoRetry) return;
  int32_t state = devices::SmartHostData::Instance().devvar.GetInt("self", "RunningState", 0);
  if (state == 2 || state == 3 || state == 6 || state == 10) return;
  Request_http_ServerInfo();
}

void HttpserverClient::Pull_DevList() { RunPull(0x202D0008, Retry::kWaiting); }
void HttpserverClient::Pull_Devvar() { RunPull(0x202D0009, Retry::kWaiting); }
void HttpserverClient::Pull_SceneInfo() { RunPull(0x202D000A, Retry::kWaiting); }
void HttpserverClient::EventInfo() { RunPull(0x202D000B, Retry::kWaiting); }
void HttpserverClient::RelationInfo() { RunPull(0x202D000C, Retry::kWaiting); }
void HttpserverClient::Ir433Info() { RunPull(0x202D000D, Retry::kWaiting); }
void HttpserverClient::VRNQAeInfo() { RunPull(0x202D003D, Retry::kSingleThenWait); }
void HttpserverClient::VRNQGroup() { RunPull(0x202D003E, Retry::kSingle); }
void HttpserverClient::PullDeviceConfig() { RunPull(0x202D003F, Retry::kWaiting); }
void HttpserverClient::AutomationRuleInfo() { RunPull(0x202D0041, Retry::kWaiting); }

void HttpserverClient::RunPull(uint32_t response_id, Retry retry) {
  const PullKind* kind = FindPullKind(response_id);
  const PullLines& lines = LinesOf(response_id);
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  Json::Value body_json(Json::objectValue);
  body_json["sid"] = host.sid;
  body_json["mobile"] = host.mobile;
  body_json["home_id"] = host.home_id;
  const std::string body = xmbs::JsonToCompactText(body_json);
  LogLine(lines.begin, xmbs::MaskJsonSecrets(ReplyWithoutFinalLf(body)).c_str());

  const int attempts = retry == Retry::kWaiting ? kAttempts : 1;
  int rc = -1;
  int made = 0;
  for (int i = 0; i < attempts; ++i) {
    ++made;
    rc = SendHttpPost(
        log_, xmbs::g_cloud_host, CloudPort(), kind->path, body,
        [this, response_id](const std::string& answer) { handle_http_pull_data(answer, response_id); },
        FallbackAddress(), kConnectTimeoutS, kPullRecvTimeoutS);
    if (rc == 0) {
      if (lines.success != nullptr) LogLine(lines.success, i);
      return;
    }
    if (lines.attempt != nullptr) LogLine(lines.attempt, i);
    if (retry != Retry::kSingle) Sleep(kRetryWaitMs);
  }
  if (retry == Retry::kSingle) {
    LogLine(lines.final_line, rc);
  } else if (lines.final_with_code) {
    LogLine(lines.final_line, made, rc);
  } else {
    LogLine(lines.final_line, made);
  }
  if (response_id != 0x202D0041) PostToManager(response_id, kPullNoAnswer);
}

void HttpserverClient::PostToManager(uint32_t msg_id, uint32_t result) const {
  XMBS_CTpdu pdu;
  pdu.sender = own_id_;
  pdu.receiver = xmbs::kModuleIdManager;
  pdu.msgId = msg_id;
  (void)pdu.SetUInt(kKeyPullResult, result);
  if (result == kPullWritten) (void)pdu.SetUInt(kKeyPullDone, 1);
  (void)const_cast<HttpserverClient*>(this)->PostMessage(pdu);
}

void HttpserverClient::handle_http_pull_data(const std::string& answer, uint32_t response_id) {
  // An answer of the usual form is checked in one pass and written as it came (the device
  // list's "data" written compactly in the same pass); the value tree is built only for an
  // answer the outline does not vouch for.
  AnswerOutline outline;
  std::string tree_text;
  const bool dev_list = response_id == 0x202D0008;
  const bool outlined = dev_list ? OutlineAnswerWithData(answer, AnswerReader::kStrict, &outline, &tree_text)
                                 : OutlineAnswer(answer, AnswerReader::kStrict, &outline);
  const bool plain = outlined && outline.code.IsInt(100000) && outline.data.present() &&
                     (!dev_list || answer.find("dev_list") != std::string::npos);
  const PullKind* kind = nullptr;
  if (plain) {
    kind = FindPullKind(response_id);
    if (kind == nullptr) return;
  } else {
    Json::Value doc;
    if (!ParseAnswerTree(answer, AnswerReader::kStrict, &doc)) {
      Log("Pull_DataFail::init json packet fail! [%d] [%s]\n", static_cast<int>(response_id),
          MaskedHead(answer, kLogLineBytes).c_str());
      PostToManager(response_id, kPullNotJson);
      return;
    }
    if (!doc.isObject() || !doc.isMember("code")) {
      PostToManager(response_id, kPullUnreadable);
      return;
    }
    const Json::Value& code = doc["code"];
    const bool is_int = (code.type() == Json::intValue || code.type() == Json::uintValue) && code.isInt();
    if (!is_int || code.asInt() != 100000 || !doc.isMember("data")) {
      if (is_int && code.asInt() == 100006) RequestSidRefresh("pull_data");
      Log("Pull_DataFail::return code error![%d] [%s]\n", static_cast<int>(response_id),
          MaskedHead(answer, kLogLineBytes).c_str());
      PostToManager(response_id, kPullBadCode);
      return;
    }
    kind = FindPullKind(response_id);
    if (kind == nullptr) return;
    if (response_id == 0x202D0008) {
      if (answer.find("dev_list") == std::string::npos) {
        Log("Pull_DevList::content is not dev_list[%s]\n", MaskedHead(answer, kLogLineBytes).c_str());
        PostToManager(response_id, kPullNotDevList);
        return;
      }
      tree_text = ReplyWithoutFinalLf(xmbs::JsonToCompactText(doc["data"]));
    }
  }
  const PullLines& lines = LinesOf(response_id);
  const std::string& content = response_id == 0x202D0008 ? tree_text : answer;
  if (lines.kind_line != nullptr) Log("%s", lines.kind_line);
  // A torn file would be worse than the old one: replace it whole, and say when it failed.
  const bool written = AtomicWrite(kind->file, content, log_, "PullData");
  if (response_id == 0x202D0008 || response_id == 0x202D000C)
    UIReload("device", "all", "refresh", nullptr, nullptr, log_);
  if (response_id == 0x202D000A) UIReload("scene", "all", "refresh", nullptr, nullptr, log_);
  if (response_id == 0x202D0008) Sleep(1000);
  if (response_id == 0x202D003D) Sleep(2000);
  PostToManager(response_id, written ? kPullWritten : kPullWriteFailed);
  if (response_id == 0x202D0041) UIReload("device", "all", "refresh", nullptr, nullptr, log_);
}

void HttpserverClient::RequestSidRefresh(const char* reason) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.SystemNow().time_since_epoch()).count();
  int64_t last = g_last_sid_refresh_s.load();
  // Only a refresh in the last five seconds holds this one off: a clock set back
  // would otherwise hold every refresh off until it passed the old time again.
  const bool cooling = now >= last && now - last < 5;
  if (cooling || !g_last_sid_refresh_s.compare_exchange_strong(last, now)) {
    Log("[SID refresh] skip reconnect (cooldown), reason=%s\n", reason);
    return;
  }
  devices::SmartHostData::Instance().devvar.SetInt("self", "ForceMQTTLoginGet", 1);
  XMBS_CTpdu pdu;
  pdu.sender = own_id_;
  pdu.receiver = xmbs::kModuleIdMqttClient;
  pdu.msgId = kMsgSimpleMqttReconnect;
  (void)PostMessage(pdu);
  Log("[SID refresh] post CmdXMBS_ISmartHost_SimpleMQTTReconnect, reason=%s\n", reason);
}

void UIReload(const char* target, const char* scope, const char* action, const char* data_key,
              const char* data_value, xmbs::XMBS_TraceLog* log) {
  if (xmbs::g_module_http_client == nullptr) return;
  devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
  const int32_t pid = self.GetInt("self", "AssistantSocketPID", -1);
  if (pid <= 0) return;
  const int32_t cid = self.GetInt("self", "AssistantSocketCID", -1);
  Json::Value v(Json::objectValue);
  v["cmd"] = "0x82";
  v["target"] = target != nullptr ? target : "system";
  v["scope"] = scope != nullptr ? scope : "all";
  v["action"] = action != nullptr ? action : "refresh";
  v["data"] = Json::Value(Json::objectValue);
  if (data_key != nullptr && data_value != nullptr && *data_key != 0 && *data_value != 0)
    v["data"][data_key] = data_value;
  const std::string text = ReplyWithoutFinalLf(xmbs::JsonToCompactText(v));
  xmbs::XMBS_CTpdu pdu;
  pdu.sender = xmbs::kModuleIdHttpClient;
  pdu.receiver = xmbs::kModuleIdSocket;
  pdu.msgId = kMsgSendSocketCmd;
  (void)pdu.SetString(kKeyPayload, text.c_str());
  (void)pdu.SetUInt(kKeyFrameType, 0x82);
  (void)pdu.SetUInt(kKeyConnection,
                    (static_cast<uint32_t>(pid) << 16) | (static_cast<uint32_t>(cid) & 0xFFFF));
  (void)xmbs::g_module_http_client->PostMessage(pdu);
  if (log != nullptr)
    log->Print(0, "[UIReload] notify pid=%d cid=%d target=%s scope=%s action=%s\n", pid, cid,
               target != nullptr ? target : "", scope != nullptr ? scope : "",
               action != nullptr ? action : "");
}

}  // namespace legacy::cloudhttp
