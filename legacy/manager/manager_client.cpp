#include "legacy/manager/manager_client.h"
#include "legacy/manager/automation_engine.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "legacy/devices/host_data.h"
#include "legacy/devices/local_files.h"
#include "legacy/manager/manager_internal.h"
#include "legacy/manager/package_install.h"
#include "legacy/platform/profile.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::manager {

std::string ReadIni(const char* section, const char* key, size_t max, const char* def) {
  char buf[512];
  platform::GetPrivateProfileString(section, key, def, buf, std::min(max + 1, sizeof buf), kIniPath);
  return buf;
}

int32_t ReadIniInt(const char* section, const char* key, int32_t def) {
  return platform::GetPrivateProfileInt(section, key, def, kIniPath);
}

bool WriteIni(xmbs::XMBS_TraceLog* log, const char* section, const char* key, std::string_view value) {
  if (const char* what = platform::ProfileTextRefused(section, key, value); what != nullptr) {
    xmbs::TraceLine(log, 0, "[ManagerClient] INI write refused: [%s] %s; its %s would add lines\n", section,
                    key, what);
    return false;
  }
  return platform::WritePrivateProfileString(section, key, value, kIniPath);
}

void PostDirectHttp(xmbs::XMBS_MsgQueueBase& poster, const char* path, const std::string& body) {
  xmbs::XMBS_CTpdu msg;
  msg.msgId = kMsgDirectHttp;
  msg.sender = poster.ModuleId();
  msg.receiver = kStationHttpClient;
  msg.SetString(kKeyPath, path);
  msg.SetString(kKeyBody, body.c_str());
  (void)poster.PostMessage(msg);
}

const std::vector<MessageRow>& ManagerClient::MessageTable() {
  static const std::vector<MessageRow> rows = {
      {0x202D0004, "HandleRespGetHostDataFromCloud", &ManagerClient::HandleRespGetHostDataFromCloud},
      {0x402D004C, "HandleEvtGetHostDataFromCloud", &ManagerClient::HandleEvtGetHostDataFromCloud},
      {0x002D0016, "PostRegRequestCloud", &ManagerClient::PostRegRequestCloud},
      {0x202D0016, "HandleRespHostRegToCloud", &ManagerClient::HandleRespHostRegToCloud},
      {0x002D0028, "HandlePullCommNodeList", &ManagerClient::HandlePullCommNodeList},
      {0x202D0028, "HandleRespPullCommNodeList", &ManagerClient::HandleRespPullCommNodeList},
      {0x202D0008, "HandleRespPullDeviceList", &ManagerClient::HandleRespPullDeviceList},
      {0x202D0009, "HandleRespPullDeviceVar", &ManagerClient::HandleRespPullDeviceVar},
      {0x202D000A, "HandleRespPullScene", &ManagerClient::HandleRespPullScene},
      {0x202D003D, "HandleRespPullVRNQAeInfo", &ManagerClient::HandleRespPullVRNQAeInfo},
      {0x202D003E, "HandleRespPullVRNQGroupInfo", &ManagerClient::HandleRespPullVRNQGroupInfo},
      {0x202D000B, "HandleRespPullEvent", &ManagerClient::HandleRespPullEvent},
      {0x202D000C, "HandleRespPullRelation", &ManagerClient::HandleRespPullRelation},
      {0x202D000D, "HandleRespPullIR433", &ManagerClient::HandleRespPullIR433},
      {0x002D0013, "HandleCmdBindHost", &ManagerClient::HandleCmdBindHost},
      {0x202D0013, "HandleCmdBindHost", &ManagerClient::HandleRespBindHost},
      {0x402D0034, "HandleMQTTDevvarInfo", &ManagerClient::HandleMQTTDevvarInfo},
      {0x402D009B, "HandleAPPConfigHost", &ManagerClient::HandleAPPConfigHost},
      {0x402D002D, "HandleManagerSetRelay", &ManagerClient::HandleManagerSetRelay},
      {0x202D0012, "HandleRespQmd17DumpControl", &ManagerClient::HandleRespQmd17DumpControl},
      {0x402D002C, "HandleManagerDumbControl", &ManagerClient::HandleManagerDumbControl},
      {0x402D002F, "HandleDumpCmdOpen", &ManagerClient::HandleDumpCmdOpen},
      {0x402D002A, "HandleGotoScene", &ManagerClient::HandleGotoScene},
      {0x402D00A4, "HandlePLCDeviceUpAction", &ManagerClient::HandlePLCDeviceUpAction},
      {0x202D0032, "HandleRespPLCGetDeviceConfig", &ManagerClient::HandleRespPLCGetDeviceConfig},
      {0x002D0033, "HandleCmdPLCSetDeviceScene", &ManagerClient::HandleCmdPLCSetDeviceScene},
      {0x002D000A, "HandleCmdRefreshScene", &ManagerClient::HandleCmdRefreshScene},
      {0x002D000C, "HandleCmdRefreshRelation", &ManagerClient::HandleCmdRefreshRelation},
      {0x002D000B, "HandleCmdRefreshEvent", &ManagerClient::HandleCmdRefreshEvent},
      {0x202D0041, "HandleRespPullAutomationRule", &ManagerClient::HandleRespPullAutomationRule},
      {0x402D0043, "HandleIRTest", &ManagerClient::HandleIRTest},
      {0x402D0044, "HandleIRSend", &ManagerClient::HandleIRSend},
      {0x402D007D, "HandleIR433LearnSend", &ManagerClient::HandleIR433LearnSend},
      {0x202D0003, "HandleGetHubBaseInfo", &ManagerClient::HandleGetHubBaseInfo},
      {0x402D0039, "HandleSwitchButtonScene", &ManagerClient::HandleSwitchButtonScene},
      {0x002D001D, "HandleCmdQueryStationState", &ManagerClient::HandleCmdQueryStationState},
      {0x402D0031, "HandleCheckNetStatus", &ManagerClient::HandleCheckNetStatus},
      {0x402D00A8, "HandleDeleteDevice", &ManagerClient::HandleDeleteDevice},
      {0x402D0028, "HandleQmd17003C", &ManagerClient::HandleQmd17003C},
      {0x402D0029, "HandleDumpPowerOn", &ManagerClient::HandleDumpPowerOn},
      {0x402D0062, "HandleScreenFourCommand", &ManagerClient::HandleScreenFourCommand},
      {0x002D0015, "HandleHostDeleteFromApp", &ManagerClient::HandleHostDeleteFromApp},
      {0x402D0051, "HandleMQTTSystemConfig", &ManagerClient::HandleMQTTSystemConfig},
      {0x402D00AA, "HandleStartProThread", &ManagerClient::HandleStartProThread},
      {0x402D006A, "Handle_SetSuperPannel_DoubleControl",
       &ManagerClient::Handle_SetSuperPannel_DoubleControl},
      {0x402D0058, "Handle_ManagerSetCurtain", &ManagerClient::Handle_ManagerSetCurtain},
      {0x402D00AD, "Handle_CurtainAdjust", &ManagerClient::Handle_CurtainAdjust},
      {0x402D00AE, "Handle_DeleteScene", &ManagerClient::Handle_DeleteScene},
      {0x002D0036, "HandleDeleteRelation", &ManagerClient::HandleDeleteRelation},
      {0x002D0038, "CmdXMBS_ISmartHost_CommModuleUP", &ManagerClient::HandleCommModuleUP},
      {0x402D0001, "HandleInitProc", &ManagerClient::HandleInitProc},
      {0x402D003B, "HandleTransSwitchKey", &ManagerClient::HandleTransSwitchKey},
      {0x402D0041, "HandleHostSceneButton", &ManagerClient::HandleHostSceneButton},
      {0x402D00BC, "HandleEngineWidgetTrigger", &ManagerClient::HandleEngineWidgetTrigger},
      {0x202D003F, "HandleRespPullDeviceConfig", &ManagerClient::HandleRespPullDeviceConfig},
      {0x402D00BE, "HandleDeviceAEUp", &ManagerClient::HandleDeviceAEUp},
  };
  return rows;
}

ManagerClient::ManagerClient(uint32_t id, const xmbs::XMBS_CTstring&, xmbs::XMBS_TraceLog* log)
    : XMBS_MsgQueueBase(log),
      own_id_(id),
      log_(log),
      table_(kTableBuckets),
      scenes_(devices::SmartHostData::Instance(), *this, log),
      events_(devices::SmartHostData::Instance(), log) {
  // The table and the identity are in place before the module is reachable, so a
  // message posted the moment it registers finds its handler and the INI values.
  RegisterHandlers();
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  host.address = ReadIni("IOT", "address", 29);
  host.mobile = ReadIni("IOT", "mobile", 19);
  host.home_id = ReadIni("IOT", "home_id", 511);
  host.sid = ReadIni("IOT", "sid", 511);
  xmbs::RememberSecret(host.sid);  // the session id a previous run stored
  host.local_ip = ReadIni("STANDALONE", "localip", 29);
  // Programs the cloud's commands may run come from the file as the user left it: a
  // bus message can write INI keys later, never these choices.
  package_settings_ = ReadPackageSettings();
  reboot_command_ = ReadIni("System", "RebootCommand", 255, "reboot");
  (void)host.devvar.SetText("self", "Mobile", host.mobile.c_str());
  (void)host.devvar.SetText("self", "SID", host.sid.c_str());
  m_bMqttStartupGuard = false;
  m_bSpecialDeviceInited = 0;
  relation_refresh_ = 0;
  // The files already on disk, so a start without the cloud runs its scenes too.
  if (std::filesystem::exists("./data/sceneinfo.json")) (void)scenes_.Load();
  if (std::filesystem::exists("./data/event.json")) (void)events_.Load();
  RegisterPublishEvent(host);
  SetEngineManager(this);
  registered_ = xmbs::XMBS_RegisterModule(this, id);
  if (!registered_ && log_ != nullptr) log_->Print(0, "[ManagerClient] station %u already registered\n", id);
  Start();
}

ManagerClient::~ManagerClient() {
  ClearEngineManager(this);
  Stop();
}

void ManagerClient::RegisterHandlers() {
  for (const MessageRow& row : MessageTable()) {
    auto* node = new TMessageFuncNode();
    node->name = row.name;
    node->id = row.id;
    node->handler = row.handler;
    (void)table_.Insert(node);  // a second row for an id keeps the first
  }
}

uint32_t ManagerClient::HandleMessage(xmbs::XMBS_CTpdu& msg) {
  if (log_ != nullptr) log_->Print(0, "HandleMessage = [%02x] ....\n", msg.msgId);
  TMessageFuncNode node;
  if (!table_.Find(msg.msgId, &node) || node.handler == nullptr) {
    if (log_ != nullptr) log_->Print(4, "callModuleFunc not found\n");
    return 0;
  }
  current_handler_ = node.name.c_str();
  // The pump does not catch: nothing a handler throws may leave it.
  try {
    (void)(this->*node.handler)(msg);
  } catch (const std::exception& e) {
    if (log_ != nullptr)
      log_->Print(0, "[ManagerClient] %s failed: %s\n", current_handler_.c_str(), e.what());
  } catch (...) {
    if (log_ != nullptr) log_->Print(0, "[ManagerClient] %s failed\n", current_handler_.c_str());
  }
  current_handler_.clear();
  return 0;
}

uint32_t ManagerClient::HandleGetHubBaseInfo(xmbs::XMBS_CTpdu&) { return 0; }
uint32_t ManagerClient::HandleCheckNetStatus(xmbs::XMBS_CTpdu&) { return 0; }

uint32_t ManagerClient::HandleNotBuilt(xmbs::XMBS_CTpdu&) {
  LogSeam(current_handler_.c_str(), "dropped");
  return 0;
}

void ManagerClient::LogSeam(const char* what, const char* verb) {
  if (log_ != nullptr) log_->Print(1, "[ManagerClient] %s not built; %s\n", what, verb);
}

xmbs::XMBS_CTpdu ManagerClient::NewPdu(uint32_t receiver, uint32_t msg_id) const {
  xmbs::XMBS_CTpdu msg;
  msg.msgId = msg_id;
  msg.sender = own_id_;
  msg.receiver = receiver;
  return msg;
}

void ManagerClient::Post(uint32_t receiver, uint32_t msg_id) {
  (void)PostMessage(NewPdu(receiver, msg_id));  // a missing station is logged by the base
}

void ManagerClient::PostUInt(uint32_t receiver, uint32_t msg_id, uint32_t key, uint32_t value) {
  xmbs::XMBS_CTpdu msg = NewPdu(receiver, msg_id);
  msg.SetUInt(key, value);
  (void)PostMessage(msg);
}

void ManagerClient::Wait(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void ManagerClient::OnTimer(uint32_t timer_id, uint32_t param) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  switch (timer_id) {
    case kTimerPullHostData:
      if (log_ != nullptr) log_->Print(0, "trace message\n");
      Post(kStationHttpClient, kMsgPullHostData);
      return;
    case kTimerReloadData: {
      (void)LoadSceneInfo();
      (void)LoadEventInfo();
      (void)LoadRelationInfo();
      (void)devices::LoadLocalData_IR433Info(host);
      return;
    }
    case kTimerProcThreads:
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      if (xmbs::g_main_log != nullptr) {
        if (param == 0) xmbs::g_main_log->Print(0, "BeginProcThread CheckNet_Run_Main!!!!\n");
        xmbs::g_main_log->Print(0, "BeginProcThread  Monitor_key_Run_Main!!!!\n");
      }
      return;
    case kTimerCheckStart:
      switch (CheckIfStart()) {
        case 1:
          Post(kStationHttpClient, kMsgPullHostData);
          host.devvar.SetInt("self", "RunningState", 1);
          if (log_ != nullptr) log_->Print(0, "trace message");
          break;
        case 2:
          if (log_ != nullptr) log_->Print(0, "trace message\n");
          Post(kStationHttpClient, kMsgRegisterHost);
          if (log_ != nullptr) log_->Print(4, "CmdXMBS_ISmartHost_HostRegToCloud ....\n");
          host.devvar.SetInt("self", "RunningState", 11);
          break;
        case 3:
          SetTimer(kTimerCheckStart, 20000, 0);
          if (log_ != nullptr) log_->Print(0, "trace message");
          break;
        case 4:
        case 5:
          if (log_ != nullptr) log_->Print(0, "trace message\n");
          break;
        default:
          break;
      }
      return;
    case kTimerSceneAction:
      DoOnTimerSceneAction(param);
      return;
    default:
      if (log_ != nullptr) log_->Print(0, "trace message\n");
      return;
  }
}

}  // namespace legacy::manager
