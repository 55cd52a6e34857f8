// Host configuration from the cloud: one named variable of the host or a device, and
// the named system commands (trace level, device admission, packages, restart).
#include <string>

#include "legacy/devices/data_file.h"
#include "legacy/devices/device_status.h"
#include "legacy/devices/host_data.h"
#include "legacy/devices/kv_stream.h"
#include "legacy/manager/manager_client.h"
#include "legacy/manager/manager_internal.h"
#include "legacy/manager/package_install.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::manager {
uint32_t ManagerClient::HandleMQTTDevvarInfo(xmbs::XMBS_CTpdu& msg) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  uint32_t dev_id = 0;
  xmbs::XMBS_CTstring name_pair, value_pair;
  (void)msg.GetUInt(kKeyDeviceId, &dev_id);
  (void)msg.GetString(kKeyName, &name_pair);
  (void)msg.GetString(kKeyValue, &value_pair);
  const std::string name = name_pair.c_str(), value = value_pair.c_str();
  if (dev_id == 0) return 0;
  if (dev_id == 1) {
    Log(1, "HandleMQTTDevvarInfo --[%s]-[%s]\n", name.c_str(), value.c_str());
    const int32_t n = devices::DecimalPrefix(value.c_str());
    if (name == "system_discover_device") {
      const uint32_t admit =
          (n == 0 || n == 1 || n == 2) ? static_cast<uint32_t>(n) : (n == host.hub_dev_id ? 1 : 0);
      PostUInt(kStationQmd17, kMsgAdmitDevices, kKeyValue, admit);
      Log(4, "trace message\n");
      host.devvar.SetInt("self", "system_discover_device", n);
    } else if (name == "user_host_type") {
      host.host_type = n;
      host.devvar.SetInt("self", "Hosttype", n);
      (void)WriteIni(log_, "HOSTTYPE", "type", value);
    } else if (name == "user_voice") {
      static constexpr struct {
        const char *value, *ini;
        int32_t type;
      } kVoices[] = {{"none", "0", 0}, {"R31", "1", 1}, {"Dueros", "2", 2}};
      for (const auto& v : kVoices) {
        if (value == v.value) {
          (void)WriteIni(log_, "UTMQ", "voice", v.ini);
          host.devvar.SetInt("self", "voicetype", v.type);
        }
      }
    } else if (name == "user_plc_refreshscene") {
      if (value == "1") DoPLC_RefreshScene(1);
      if (value == "0") DoPLC_RefreshScene(0);
    } else if (name == "system_VRNQType") {
      host.devvar.SetInt("self", "VRNQType", n);
    } else if (name == "ModbusRun") {
      host.devvar.SetInt("self", "ModbusRun", n);
      PostUInt(kStationModbus, kMsgModbusRun, kKeyValue, static_cast<uint32_t>(n));
    } else {
      (void)host.devvar.SetText("self", name.c_str(), value.c_str());
    }
    return 0;
  }
  devices::QMD17InfoNode* dev = host.FindDevice(dev_id);
  if (dev == nullptr) {
    Log(1, "trace message\n");  // with the device id
    return 1;
  }
  if (name == "relay_config") {
    devices::InitDevStatusDefaults(static_cast<int32_t>(dev_id), value.c_str(), log_);
  } else if (name == "dev_status") {
    devices::SaveKvToDss_WithDevId(static_cast<int32_t>(dev->dev_id), value.c_str(), log_);
  }
  devices::setDevvar(dev, name.c_str(), value.c_str());
  return 0;
}

void ManagerClient::SetTraceLevels(uint32_t level) {
  // The HTTP and MQTT client modules would take the level too; this host runs neither.
  if (log_) log_->SetLevel(level);
}

uint32_t ManagerClient::HandleMQTTSystemConfig(xmbs::XMBS_CTpdu& msg) {
  xmbs::XMBS_CTstring command_pair, argument_pair;
  (void)msg.GetString(kKeySystemCommand, &command_pair);
  (void)msg.GetString(kKeyTopic, &argument_pair);
  const std::string command = command_pair.c_str(), argument = argument_pair.c_str();
  if (command == "tracelevel") {
    const int32_t n = devices::DecimalPrefix(argument.c_str());
    SetTraceLevels(static_cast<uint32_t>(n));
    const std::string text = std::to_string(n);
    for (const char* key :
         {"managertracelevel", "qmd17tracelevel", "httptracelevel", "mqtttracelevel", "plctracelevel"}) {
      (void)WriteIni(log_, "Trace", key, text);
    }
    Log(1, "trace message\n");
  } else if (command == "acceptnew") {
    xmbs::XMBS_CTpdu admit = NewPdu(kStationQmd17, kMsgAdmitDevices);
    admit.SetString(kKeyValue, argument == "open" ? "1" : "0");
    (void)PostMessage(admit);
    Log(1, "trace message\n");
  } else if (command == "upgrade" || command == "download") {
    (void)InstallPackage(package_settings_,
                         command == "upgrade" ? PackageKind::kUpgrade : PackageKind::kDownload, argument,
                         log_, [this](uint32_t ms) { Wait(ms); });
  } else if (command == "wakeupvoice" || command == "welcomevoice" || command == "backgroudvoice" ||
             command == "offlinevoice" || command == "respvoice") {
    Log(1, "Receive %s command\n", command.c_str());
  } else if (command == "restart") {
    if (argument == "0") {
      Log(1, "Restart Command from Cloud\n");
      Wait(1000);
      const int32_t rc = RunArgv({reboot_command_}, nullptr);
      if (rc != 0) Log(1, "[ManagerClient] %s exited %d\n", reboot_command_.c_str(), rc);
    }
  } else if (command == "upload") {
    Log(1, "Receive upload command = [%s]\n", argument.c_str());
  } else if (command == "writeQMD17channel" || command == "memery") {
    // Accepted and ignored.
  } else {
    Log(1, "Receive no define system cmd = [%s]\n", command.c_str());
  }
  return 0;
}

}  // namespace legacy::manager
