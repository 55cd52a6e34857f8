// The manager's start-up, registration, binding and cloud connection-data handlers. They
// run on the pump thread, post to the HTTP client (359) and the MQTT client (360) and
// never wait for an answer: each answer arrives as a message of its own.
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "legacy/devices/host_data.h"
#include "legacy/manager/manager_client.h"
#include "legacy/manager/manager_internal.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::manager {
namespace {

// Running states of the host ("self" "RunningState").
constexpr int32_t kStateStartup = 1;
constexpr int32_t kStateAnonymous = 6;
constexpr int32_t kStateNoRegInit = 7;
constexpr int32_t kStateRegInit = 8;
constexpr int32_t kStateAppConfig = 9;
constexpr int32_t kStateWaitOnline = 10;
constexpr int32_t kStateStartReg = 11;
constexpr int32_t kStateOffline = 12;

constexpr const char* kAllFf = "ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff:ff";

devices::DevvarStore& Self() { return devices::SmartHostData::Instance().devvar; }

}  // namespace

int ManagerClient::CheckIfStart() {
  devices::DevvarStore& self = Self();
  const int32_t host_type = self.GetInt("self", "Hosttype", -1);
  const int32_t running = self.GetInt("self", "RunningState", -1);
  const int32_t net = self.GetInt("self", "netstate", -1);
  Log(0, "CheckIfStart ,nHost=%d,nRunning=%d,nNetState=%d!\n", host_type, running, net);
  const std::string mobile = self.GetText("self", "Mobile");
  const std::string password = self.GetText("self", "AccountPWD");
  if (net != 1) return 3;
  if (running == kStateRegInit || running == kStateWaitOnline) return 1;
  if (!mobile.empty() && !password.empty()) return 5;
  if (running == kStateNoRegInit) return 2;
  return 4;
}

uint32_t ManagerClient::HandleInitProc(xmbs::XMBS_CTpdu&) {
  devices::DevvarStore& self = Self();
  Log(0, "HandleInitProc,Begin proc!\n");
  switch (CheckIfStart()) {
    case 1:
      Log(0, "trace message\n");
      SetTimer(kTimerProcThreads, 1000, 0);
      Post(kStationHttpClient, kMsgPullHostData);
      self.SetInt("self", "RunningState", kStateStartup);
      break;
    case 2:
      Log(0, "trace message\n");
      SetTimer(kTimerProcThreads, 1000, 0);
      Post(kStationHttpClient, kMsgRegisterHost);
      Log(4, "CmdXMBS_ISmartHost_HostRegToCloud ....\n");
      self.SetInt("self", "RunningState", kStateStartReg);
      break;
    case 3:
      SetTimer(kTimerProcThreads, 1000, 0);
      Log(0, "trace message\n");
      if (self.GetInt("self", "RunningState", 0) != kStateNoRegInit)
        self.SetInt("self", "RunningState", kStateWaitOnline);
      self.SetInt("self", "netstate", 9);
      SetTimer(kTimerCheckStart, 5000, 0);
      break;
    case 4:
      Log(4, "trace message\n");
      self.SetInt("self", "RunningState", kStateOffline);
      SetTimer(kTimerReloadData, 1000, 0);
      SetTimer(kTimerProcThreads, 1000, 1);
      break;
    case 5:
      SetTimer(kTimerProcThreads, 1000, 0);
      PostBindRequest(self.GetText("self", "Mobile"), self.GetText("self", "AccountPWD"),
                      self.GetText("self", "ChipID"),
                      static_cast<uint32_t>(self.GetInt("self", "product_code", -1)), "auto_login");
      self.SetInt("self", "RunningState", kStateAppConfig);
      Log(0, "[WIN] auto login with last successful account\n");
      break;
    default:
      break;
  }
  return 0;
}

void ManagerClient::PostBindRequest(const std::string& mobile, const std::string& password,
                                    const std::string& chip_id, uint32_t product_code, const char* reason) {
  // The account password travels on the bus and in the cloud's echo: masked from here on.
  xmbs::RememberSecret(password, xmbs::SecretLife::kLasting);
  xmbs::XMBS_CTpdu msg = NewPdu(kStationHttpClient, kMsgBindHost);
  msg.SetString(kKeyMobile, mobile.c_str());
  msg.SetString(kKeyPassword, password.c_str());
  msg.SetString(kKeyChipId, chip_id.c_str());
  msg.SetUInt(kKeyProductCode, product_code);
  if (reason != nullptr) {
    msg.SetString(kKeyReason, reason);
    msg.SetUInt(kKeyPid, 0);
  }
  (void)PostMessage(msg);
}

uint32_t ManagerClient::PostRegRequestCloud(xmbs::XMBS_CTpdu&) {
  Post(kStationHttpClient, kMsgRegisterHost);
  Log(4, "CmdXMBS_ISmartHost_HostRegToCloud ....\n");
  return 0;
}

uint32_t ManagerClient::HandleRespHostRegToCloud(xmbs::XMBS_CTpdu& msg) {
  uint32_t result = 0;
  (void)msg.GetUInt(kKeyResult, &result);
  if (result != 0) {
    Log(0, "trace message\n");
    return 0;
  }
  xmbs::XMBS_CTstring field;
  (void)msg.GetString(kKeyHostAddrField, &field);
  Log(4, "RespXMBS_ISmartHost_HostRegToCloud Success!m_strHostAddrField = [%s]\n", field.c_str());
  PostUInt(kStationMqttClient, kMsgStartMqtt, kKeyFlag, 0);
  return 0;
}

uint32_t ManagerClient::HandleCmdBindHost(xmbs::XMBS_CTpdu&) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  PostBindRequest(host.mobile, "", host.gateway_id, static_cast<uint32_t>(host.host_product_code), nullptr);
  Log(4, "CmdXMBS_ISmartHost_BindHost Success when Host reset ,send bind messagae![%s]\n",
      host.mobile.c_str());
  return 0;
}

uint32_t ManagerClient::HandleRespBindHost(xmbs::XMBS_CTpdu&) {
  Log(4, "HandleRespBindHost...............\n");
  return 0;
}

uint32_t ManagerClient::HandleAPPConfigHost(xmbs::XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  xmbs::XMBS_CTstring mobile, password;
  (void)msg.GetString(kKeyMobileApp, &mobile);
  (void)msg.GetString(kKeyPassword, &password);
  (void)host.devvar.SetText("self", "Mobile", mobile.c_str());
  (void)host.devvar.SetText("self", "AccountPWD", password.c_str());
  host.mobile = mobile.c_str();
  PostBindRequest(mobile.c_str(), password.c_str(), host.devvar.GetText("self", "ChipID"),
                  static_cast<uint32_t>(host.devvar.GetInt("self", "product_code", -1)),
                  "win_switch_account");
  (void)host.station_state.exchange(kStateAppConfig);
  Log(4, "[WIN] HandleAPPConfigHost simplified: treat config as account switch login\n");
  return 0;
}

uint32_t ManagerClient::HandleCmdQueryStationState(xmbs::XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  xmbs::XMBS_CTpdu reply = NewPdu(msg.sender, kRespQueryStationState);
  reply.SetString(kKeyChipId, host.gateway_id.c_str());
  reply.SetUInt(kKeyFlag, static_cast<uint32_t>(host.station_state.load()));
  (void)PostMessage(reply);
  return 0;
}

uint32_t ManagerClient::HandleHostDeleteFromApp(xmbs::XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  Log(4, "Delete Host from APP\n");
  static constexpr struct {
    const char *section, *key, *value;
  } kResets[] = {
      {"UTMQ", "Serverip", "127.0.0.1"},
      {"UTMQ", "localip", "127.0.0.1"},
      {"UTMQ", "CID", ""},
      {"STANDALONE", "Serverip", "1"},
      {"STANDALONE", "localip", "127.0.0.1"},
      {"SERVER", "Name", "000002Host"},
      {"IOT", "home_id", ""},
      {"IOT", "mobile", ""},
      {"IOT", "sid", ""},
      {"IOT", "address", ""},
      {"IOT", "addr_lastfield", ""},
      {"IOT", "mask", ""},
      {"IOT", "hub_dev_id", ""},
      {"IOT", "hoststatus", ""},
      {"IOT", "mac", ""},
  };
  for (const auto& r : kResets) (void)WriteIni(log_, r.section, r.key, r.value);
  (void)host.devvar.SetText("self", "CID", kAllFf);
  host.devvar.SetInt("self", "HomeID", 0);
  (void)host.devvar.SetText("self", "SID", "");
  host.devvar.SetInt("self", "HubID", 2);
  host.g_strChannelID = kAllFf;
  host.home_id.clear();
  host.sid.clear();
  host.home_id_number = 0;
  host.hub_dev_id = 2;
  host.devvar.SetInt("self", "RunningState", kStateNoRegInit);
  return PostRegRequestCloud(msg);
}

uint32_t ManagerClient::HandleStartProThread(xmbs::XMBS_CTpdu& msg) {
  uint32_t flag = 0;
  (void)msg.GetUInt(kKeyProThread, &flag);
  if (flag == 1) Wait(1000);
  return 0;
}

void ManagerClient::OnInitSpecialDevice() {
  if (m_bSpecialDeviceInited == 1) return;
  m_bSpecialDeviceInited = 1;
  Log(0, "Begin OnInitSpecialDevice..........................\n");
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  devices::ForEachEntry(host.device_table, [&](uint32_t, void* node) {
    const auto* dev = static_cast<const devices::QMD17InfoNode*>(node);
    if (dev->b_transit == 4 && dev->interval != 0 && dev->center_control_id == host.hub_dev_id) {
      xmbs::XMBS_CTpdu poll = NewPdu(kStationModbus, kMsgModbusPoll);
      poll.SetUInt(kKeyProductCode, static_cast<uint32_t>(dev->product_code));
      poll.SetUInt(kKeySubAddr, static_cast<uint32_t>(dev->sub_addr));
      poll.SetUInt(kKeyScripting, static_cast<uint32_t>(dev->b_scripting));
      poll.SetUInt(kKeyDeviceId, dev->dev_id);
      poll.SetUInt(kKeyValue, static_cast<uint32_t>(dev->interval));
      (void)PostMessage(poll);
    }
    return true;
  });
  if (host.devvar.GetInt("self", "ModbusRun", -1) == 0) {
    PostUInt(kStationModbus, kMsgModbusRun, kKeyValue, 0);
  }
}

uint32_t ManagerClient::HandleRespGetHostDataFromCloud(xmbs::XMBS_CTpdu& msg) {
  devices::DevvarStore& self = Self();
  uint32_t result = 0;
  (void)msg.GetUInt(kKeyResult, &result);
  const int32_t host_type = self.GetInt("self", "Hosttype", -1);
  const bool guard = m_bMqttStartupGuard;
  m_bMqttStartupGuard = false;
  Log(4, "HandleRespGetHostDataFromCloud ,%d\n", static_cast<int>(result));
  if (guard) {
    Log(0,
        "[MQTT_STARTUP_GUARD] consume deferred host pull response, suppress mqtt restart. "
        "result=%d\n",
        static_cast<int>(result));
  }
  auto start_mqtt = [&](uint32_t flag) { PostUInt(kStationMqttClient, kMsgStartMqtt, kKeyFlag, flag); };
  if (result == 0) {
    if (!guard) {
      start_mqtt(1);
      Post(kStationHttpClient, kMsgCheckDataVersion);
      Log(0, "[DesktopBoot] trigger CheckDataVersion after host pull success\n");
    }
    return 0;
  }
  if (result == 8) {
    if (guard) {
      Log(0, "[MQTT_STARTUP_GUARD] host pull returned anonymous connect data, keep current mqtt session\n");
    } else {
      start_mqtt(0);
    }
    Log(4, "trace message\n");
    if (self.GetInt("self", "RunningState", -1) != kStateAppConfig)
      self.SetInt("self", "RunningState", kStateAnonymous);
    return 0;
  }
  const bool fast = host_type == 2 || host_type == 3 || host_type == 6 || host_type == 7;
  const uint32_t period = fast ? 30000 : 600000;
  if (result == 2 || result == 3) {
    Log(4, "RespXMBS_ISmartHost_PullHostInfoFromCloud Fail, data error\n");
    SetTimer(kTimerPullHostData, period, 0);
  } else {
    SetTimer(kTimerHostDataFailed, period, 0);
    Log(4, "trace message\n");
  }
  return 0;
}

uint32_t ManagerClient::HandleEvtGetHostDataFromCloud(xmbs::XMBS_CTpdu& msg) {
  uint32_t flag = 0;
  (void)msg.GetUInt(kKeyFlag, &flag);
  Log(4, "HandleEvtGetHostDataFromCloud-[%s]\n", "HTTPClient");
  if (flag == 1) {
    m_bMqttStartupGuard = true;
    Log(0,
        "[MQTT_STARTUP_GUARD] host data refresh requested by mqtt login flow, next host pull response will "
        "not restart mqtt\n");
  }
  Post(kStationHttpClient, kMsgPullHostData);
  return 0;
}

uint32_t ManagerClient::HandlePullCommNodeList(xmbs::XMBS_CTpdu&) {
  Log(4, "HandlePullCommNodeList\n");
  Post(kStationHttpClient, kMsgPullCommNodeList);
  return 0;
}

uint32_t ManagerClient::HandleRespPullCommNodeList(xmbs::XMBS_CTpdu&) {
  Log(4, "HandleRespPullCommNodeList success, new mode no chained pull\n");
  std::atomic_ref<int32_t>(devices::SmartHostData::Instance().fresh_mode).store(0);
  return 0;
}

}  // namespace legacy::manager
