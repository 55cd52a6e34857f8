// ManagerClient: the smart-host manager module, station 362. Every ISmartHost message
// posted to 362 is dispatched by id through its message table to a handler (a row whose
// subsystem is absent names HandleNotBuilt, which logs and drops). It also
// owns the manager's timers (host-data pull retry, data-file reload, start-up check,
// scene timer).
//   auto* m = new ManagerClient(362, "ManagerClient", log);   // registers and starts
//   XMBS_CTpdu msg;  msg.msgId = 0x402D0001;  msg.receiver = 362;  m->PostMessage(msg);
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "legacy/devices/host_data.h"
#include "legacy/manager/key_name_table.h"
#include "legacy/manager/linkage_events.h"
#include "legacy/manager/package_install.h"
#include "legacy/manager/scene_records.h"
#include "legacy/xmbs/ct_string.h"
#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::manager {

class ManagerClient;
class HeartFrame;
using ManagerHandler = uint32_t (ManagerClient::*)(xmbs::XMBS_CTpdu& msg);

struct TMessageFuncNode {
  xmbs::XMBS_CTstring name;  // the handler name it was registered with
  uint32_t id = 0;           // the message id, the table's key
  ManagerHandler handler = nullptr;
  xmbs::XMBS_CTstring text1, text2, text3;
};
using TMessageFuncTable = XMBS_KeyNameTable<TMessageFuncNode>;

// One row of the message table.
struct MessageRow {
  uint32_t id;
  const char* name;
  ManagerHandler handler;
};

// Timer ids of the manager.
inline constexpr uint32_t kTimerPullHostData = 1002;
inline constexpr uint32_t kTimerReloadData = 1003;
inline constexpr uint32_t kTimerProcThreads = 1004;
inline constexpr uint32_t kTimerCheckStart = 1005;
inline constexpr uint32_t kTimerHostDataFailed = 1006;  // only logs: such failures are not retried
inline constexpr uint32_t kTimerSceneAction = 4123;

class ManagerClient : public xmbs::XMBS_MsgQueueBase, public SceneSync {
 public:
  static constexpr uint32_t kTableBuckets = 200;

  // Fills the message table and the host data's identity fields from the INI file, then
  // registers under id and starts the pump and the timer workers. The name is unused.
  ManagerClient(uint32_t id, const xmbs::XMBS_CTstring& name, xmbs::XMBS_TraceLog* log);
  ~ManagerClient() override;

  int OnMessage(xmbs::XMBS_CTpdu& msg) override { return static_cast<int>(HandleMessage(msg)); }
  uint32_t HandleMessage(xmbs::XMBS_CTpdu& msg);
  void OnTimer(uint32_t timer_id, uint32_t param) override;
  void RegisterHandlers();

  // The 56 rows in registration order.
  static const std::vector<MessageRow>& MessageTable();
  const TMessageFuncTable& Table() const { return table_; }
  bool RegisteredOnBus() const { return registered_; }

  // Message handlers. Those of later subsystems are seams (HandleNotBuilt).
  uint32_t HandleGetHubBaseInfo(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleCheckNetStatus(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleNotBuilt(xmbs::XMBS_CTpdu& msg);

  // Start-up, registration and binding (startup_handlers.cpp).
  uint32_t HandleInitProc(xmbs::XMBS_CTpdu& msg);
  uint32_t PostRegRequestCloud(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleRespHostRegToCloud(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleCmdBindHost(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleRespBindHost(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleAPPConfigHost(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleCmdQueryStationState(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleHostDeleteFromApp(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleStartProThread(xmbs::XMBS_CTpdu& msg);
  // Posts 0x402D0064 for each polled Modbus device of this hub, once per process.
  void OnInitSpecialDevice();

  // Cloud connection data (startup_handlers.cpp).
  uint32_t HandleRespGetHostDataFromCloud(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleEvtGetHostDataFromCloud(xmbs::XMBS_CTpdu& msg);
  uint32_t HandlePullCommNodeList(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleRespPullCommNodeList(xmbs::XMBS_CTpdu& msg);

  // Host configuration from the cloud (host_config.cpp).
  uint32_t HandleMQTTDevvarInfo(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleMQTTSystemConfig(xmbs::XMBS_CTpdu& msg);

  // Action-event device control (ae_control.cpp): 0 dispatched, forwarded or skipped,
  // -1 refused.
  uint32_t HandleDeviceAEUp(xmbs::XMBS_CTpdu& msg);
  void DoNewAEModel(xmbs::XMBS_CTpdu& msg, devices::QMD17InfoNode* device);
  void DoRS485DeviceAction(devices::QMD17InfoNode* device, xmbs::XMBS_CTpdu& msg);

  // Data-set pull answers (pull_answers.cpp): each reloads its file.
  uint32_t HandleRespPullDeviceList(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleRespPullDeviceVar(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleRespPullDeviceConfig(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleRespPullScene(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleRespPullEvent(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleRespPullRelation(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleRespPullIR433(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleRespPullVRNQAeInfo(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleRespPullVRNQGroupInfo(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleRespPullAutomationRule(xmbs::XMBS_CTpdu& msg);
  // Scene records (scene_records.cpp, scene_refresh.cpp).
  uint32_t HandleCmdRefreshScene(xmbs::XMBS_CTpdu& msg);
  SceneRecords& Scenes() { return scenes_; }
  // Linkage events (linkage_events.cpp, event_refresh.cpp).
  uint32_t HandleCmdRefreshEvent(xmbs::XMBS_CTpdu& msg);
  EventRecords& Events() { return events_; }

  // Scene runs (scene_run.cpp).
  uint32_t HandleGotoScene(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleHostSceneButton(xmbs::XMBS_CTpdu& msg);
  uint32_t Handle_DeleteScene(xmbs::XMBS_CTpdu& msg);
  // One scene action as an AE command; always 1.
  int32_t DoSceneAction(const devices::HostSceneActionNode* action, uint32_t scene_id, uint32_t source);
  // True when the panel or the gateway took the scene as a whole.
  bool ExecutePlcScene(uint32_t scene_id, const devices::HostSceneNode* scene);
  bool ExecuteKorvScene(uint32_t scene_id, const devices::HostSceneNode* scene);

  // Relations (relations.cpp): the scene of the device's first relation on the channel.
  void DoRelation(devices::QMD17InfoNode* device, uint32_t seed, int32_t channel);
  uint32_t HandleCmdRefreshRelation(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleDeleteRelation(xmbs::XMBS_CTpdu& msg);
  int32_t relation_refresh() const { return relation_refresh_.load(); }

  // Event triggering (event_trigger.cpp): device reports start their linkage events'
  // scenes on the manager's own queue. The state -1 of a switch report is read from
  // the device.
  void EventAction_PowerOn(devices::QMD17InfoNode* device);
  void EventAction_Security(devices::QMD17InfoNode* device, int32_t action);
  void EventAction_Switch(devices::QMD17InfoNode* device, int32_t key, int32_t state);
  // 0 when the condition is met.
  int32_t CheckCondition(devices::QMD17InfoNode* device, const devices::HostSceneActionNode* condition);
  int32_t CheckCondition_Devvar(devices::QMD17InfoNode* device,
                                const devices::HostSceneActionNode* condition);
  int32_t CheckCondition_Time(devices::QMD17InfoNode* device, const devices::HostSceneActionNode* condition);
  // A relation's legacy scene, or its JSON script: a scene or a device command.
  void ExecuteRelationScript(const devices::RelationNode* relation);
  // The widget trigger 0x402D00BC: the device's matching relations, then its automation
  // rules. 0 when the device exists, else -1.
  uint32_t HandleEngineWidgetTrigger(xmbs::XMBS_CTpdu& msg);

  // The loaders of the reloadable data sets: 0 done, else the loader's code.
  int32_t LoadSceneInfo();
  int32_t LoadEventInfo();
  int32_t LoadRelationInfo();
  int32_t LoadAutomationRuleInfo();

  // Legacy device control (dumb_control.cpp): bus commands by product and transport.
  uint32_t HandleManagerDumbControl(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleDumpCmdOpen(xmbs::XMBS_CTpdu& msg);
  uint32_t Handle_ManagerSetCurtain(xmbs::XMBS_CTpdu& msg);
  uint32_t Handle_CurtainAdjust(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleDumpPowerOn(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleDeleteDevice(xmbs::XMBS_CTpdu& msg);
  void DoQMD17DeviceAction(devices::QMD17InfoNode* device, xmbs::XMBS_CTpdu& msg);
  void DoPLCDeviceAction(devices::QMD17InfoNode* device, xmbs::XMBS_CTpdu& msg, int32_t b_transit);
  void DoModbusDeviceAction(devices::QMD17InfoNode* device, xmbs::XMBS_CTpdu& msg);
  void DoModbusRelayAction(devices::QMD17InfoNode* device, xmbs::XMBS_CTpdu& msg);
  void SetDevvarAndReport(devices::QMD17InfoNode* device, const char* name, const char* value, bool report);
  void PostDeleteDeviceToPLC(const char* text);

  // Panel relay, screen and double-control commands (panel_commands.cpp).
  uint32_t HandleScreenFourCommand(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleManagerSetRelay(xmbs::XMBS_CTpdu& msg);
  uint32_t Handle_SetSuperPannel_DoubleControl(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleRespQmd17DumpControl(xmbs::XMBS_CTpdu& msg);
  void DoScreenSimpleCommand(devices::QMD17InfoNode* device, xmbs::XMBS_CTpdu& msg);
  void DoScreenComplexCommand(devices::QMD17InfoNode* device, xmbs::XMBS_CTpdu& msg);
  void DoScreenSimpleandMixCommand(devices::QMD17InfoNode* device, xmbs::XMBS_CTpdu& msg);
  void DoScreenRelayAction(devices::QMD17InfoNode* device, xmbs::XMBS_CTpdu& msg);
  void PostRelayStatusNotice(devices::QMD17InfoNode* device, int32_t index, int32_t state);
  // The screen module's station: set by no code of this runtime, so 0.
  uint32_t screen_station_id() const { return screen_station_id_; }

  // Device uplinks (device_uplinks.cpp): RS485, UART and Modbus reports, switch keys.
  struct UplinkReport {
    uint32_t pid = 0, dev_id = 0;
    std::string address, sub_address, command, sub_command, data;
  };
  uint32_t HandleCommModuleUP(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleSwitchButtonScene(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleTransSwitchKey(xmbs::XMBS_CTpdu& msg);
  void DoRS485DeviceUP(const UplinkReport& report);
  void DoUARTDeviceUP(const UplinkReport& report);
  void Do485ThermostatAction(devices::QMD17InfoNode* device, const std::string& frame);
  void SetThermostatRelays(devices::QMD17InfoNode* device, int32_t value, int32_t role);
  void SendThermostatRelayCommand(devices::QMD17InfoNode* device, const char* variable, int32_t value);

  // Panel and PLC uplinks (plc_uplinks.cpp).
  uint32_t HandlePLCDeviceUpAction(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleCmdPLCSetDeviceScene(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleRespPLCGetDeviceConfig(xmbs::XMBS_CTpdu& msg);
  void DoPLCManExistUp(const std::string& prefix, const std::string& payload, devices::QMD17InfoNode* device);
  void DoPLCSwitchPannelUp(const std::string& prefix, const std::string& payload,
                           devices::QMD17InfoNode* device);
  void DoPLCPowerCardUp(const std::string& prefix, const std::string& payload,
                        devices::QMD17InfoNode* device);
  void HandlePianoContrlResp(xmbs::XMBS_CTpdu& msg, devices::QMD17InfoNode* device, int32_t key_count);
  void HandleSuperPannelControlResp(xmbs::XMBS_CTpdu& msg, devices::QMD17InfoNode* device);

  // Device heartbeats (heartbeats.cpp).
  uint32_t HandleQmd17003C(xmbs::XMBS_CTpdu& msg);
  void DispatchDeviceHeart(const uint8_t* frame, size_t length, devices::QMD17InfoNode* device);

  // IR and 433 commands (ir_commands.cpp).
  uint32_t HandleIRSend(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleIRTest(xmbs::XMBS_CTpdu& msg);
  uint32_t HandleIR433LearnSend(xmbs::XMBS_CTpdu& msg);
  void DoIRDeviceAction(devices::QMD17InfoNode* device, xmbs::XMBS_CTpdu& msg);
  void DoMushroomIRTest(const std::string& code, uint32_t frequency);

  bool mqtt_startup_guard() const { return m_bMqttStartupGuard; }
  int32_t special_device_inited() const { return m_bSpecialDeviceInited; }

  // Start-up check of the registration state: its mode 1..5.
  virtual int CheckIfStart();

 protected:
  // The delayed scene action with this number.
  virtual void DoOnTimerSceneAction(uint32_t action);
  // Stores every panel action of the panel scenes on the PLC panel again.
  virtual void DoPLC_RefreshScene(int32_t mode);
  // Panel-bus and KORV mirrors of scene changes; they end at once without station 370
  // or 376.
  void DoSynScene2PLC(uint32_t scene_id, int32_t reverse, uint32_t dev_id, const std::string& product_code,
                      const std::string& command, int32_t type) override;
  void SyncKorvScene(uint32_t scene_id, int32_t reverse, uint32_t dev_id, const std::string& product_code,
                     const std::string& command, int32_t type) override;
  void SynDelScene2PLC(uint32_t scene_id) override;
  void SynDelScene2KORV(uint32_t scene_id) override;
  // Sets the level of the manager's, the HTTP client's and the MQTT client's trace logs.
  virtual void SetTraceLevels(uint32_t level);
  // The handlers' pauses (1000 ms steps of start-up and package installation).
  virtual void Wait(uint32_t ms);
  // Local time as "YYYY-MM-DD hh:mm:ss:uuuuuu", read by the time-window conditions.
  virtual std::string LocalTimeText() const;
  // The clock of the curtain toggle, the centre time-outs and the duplicate filter.
  virtual int64_t NowMs() const;
  virtual uint32_t NowSeconds() const;
  // The rule phase of the automation engine for a forwarded widget trigger.
  virtual void DispatchAutomationRules(uint32_t dev_id, const std::string& se, const std::string& event,
                                       const std::string& value);

 private:
  void Post(uint32_t receiver, uint32_t msg_id);
  // A message from this station to receiver.
  xmbs::XMBS_CTpdu NewPdu(uint32_t receiver, uint32_t msg_id) const;
  void PostUInt(uint32_t receiver, uint32_t msg_id, uint32_t key, uint32_t value);
  // The double control of a key ("D:K"): its groups dropped on every device; the ids
  // of the devices whose text changed.
  std::vector<uint32_t> UnlinkDoubleControlKey(const std::string& token);
  // The target of a super panel's key w: bit target-key-1 of the target's relay state
  // becomes w, then the target's state is reported.
  void TriggerDoubleControl(devices::QMD17InfoNode* device, int32_t key, int32_t w);
  // Reports the per-key results of a panel command ("status_1".."status_<keys+1>") and
  // keeps the device's channel mask (high_byte above its key bits) and relay state.
  // False when the frame is short; else *changed_key is the last key switched (0-based,
  // -1 for none) and *changed_value its result.
  bool ReportPanelKeyResults(const char* handler, xmbs::XMBS_CTpdu& msg, devices::QMD17InfoNode* device,
                             int32_t keys, uint32_t high_byte, int32_t* changed_key, int32_t* changed_value);
  // The duplicate filter of the IR commands: true when the command is new (and noted).
  bool AcceptIrCommand(xmbs::XMBS_CTpdu& msg, devices::QMD17InfoNode* device, const char* handler,
                       const std::string& host_id, const std::string& command);
  // Heartbeat handlers.
  void HandleSwitchHeart(const HeartFrame& f, devices::QMD17InfoNode* device);
  void HandleThermostatHeart(const HeartFrame& f, devices::QMD17InfoNode* device);
  void HandleRgbDimmerHeart(const HeartFrame& f, devices::QMD17InfoNode* device);
  void HandleVrvHeart(const HeartFrame& f, devices::QMD17InfoNode* device);
  void HandleY7LightHeart(const HeartFrame& f, devices::QMD17InfoNode* device);
  void HandleSuperPannelHeart(const HeartFrame& f, devices::QMD17InfoNode* device);
  void HandlePianoPannelHeart(const HeartFrame& f, devices::QMD17InfoNode* device);
  // Stores the state object as "dev_status" and reports it.
  void StoreAndReportState(devices::QMD17InfoNode* device, const std::string& dev_id,
                           const Json::Value& state, int home_id_form);
  // Whether the centre was heard within 120 s; a stale entry is removed. Absent: false.
  enum class CentreState { kAbsent, kOnline, kTimedOut };
  CentreState LookUpCentre(int32_t centre);
  void PostBindRequest(const std::string& mobile, const std::string& password, const std::string& chip_id,
                       uint32_t product_code, const char* reason);
  void LogSeam(const char* what, const char* verb);
  // Posts the scene start 0x402D002A to this manager; key 0x5A004A (0) only when asked.
  void PostSceneStart(uint32_t scene_id, bool with_resume);
  // The registration's event, its id logged at level 4 with id_line; null when absent.
  const devices::EventNode* FindEvent(const devices::DeviceEventNode* reg, const char* id_line);
  // The event's conditions in order, up to the first not met.
  bool ConditionsMet(devices::QMD17InfoNode* device, const devices::EventNode* event);
  // The content of a pushed scene or event change: false with *status when there is
  // none (the full pull is then posted) or it is not a JSON object.
  bool PushedContent(xmbs::XMBS_CTpdu& msg, uint32_t pull_id, const char* pulled_line,
                     const char* parse_error_format, rapidjson::Document* doc, uint32_t* status);
  // The head line of a pull answer; true when its result is 0, else the failure line.
  bool PullAnswerHead(xmbs::XMBS_CTpdu& msg, const char* handler, uint32_t level, uint32_t failure_level);
  // Tells the socket module of a reload (1 devices, 2 scenes) on the product that wants it.
  void NotifyShellOfReload(uint32_t what);
  template <class... Args>
  void Log(uint32_t level, const char* format, Args... args) {
    xmbs::TraceLine(log_, level, format, args...);
  }

  uint32_t own_id_;
  xmbs::XMBS_TraceLog* log_;
  TMessageFuncTable table_;
  bool registered_ = false;
  std::string current_handler_;  // name of the handler being run, on the pump thread
  bool m_bMqttStartupGuard = false;
  int32_t m_bSpecialDeviceInited = 0;
  std::atomic<int32_t> relation_refresh_{0};  // read by the reload timer
  SceneRecords scenes_;
  EventRecords events_;
  uint32_t screen_station_id_ = 0;
  PackageSettings package_settings_;  // [System] as read at construction
  std::string reboot_command_;        // [System] RebootCommand as read at construction
};

}  // namespace legacy::manager
