// Mqttclient (module 360): the legacy runtime's one MQTT 3.1.1 session with the device
// cloud's broker. The manager's start-up message connects it with the HTTP client's
// connect data; a SUB thread subscribes and announces the host, a PUB thread publishes
// publishQueue in order, and every received message comes back to the module's own
// queue, where HandleALYMQTTReceive routes it to the manager, the shell, the workflow
// engine, the skill module or the command table.
//   auto* m = new Mqttclient(360, name, log);              // registered and running
//   XMBS_CTpdu start;  start.msgId = kMsgStartUpMqtt;  start.receiver = 360;  m->PostMessage(start);
//   m->RespMQTTMessage("a/rrpc/request/7");                 // {"ret":0} on a/rrpc/response/7
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "legacy/cloudhttp/connect_data.h"
#include "legacy/xmbs/ct_string.h"
#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/queue.h"

namespace legacy::mqtt {

class TModuleFuncTable;

inline constexpr uint32_t kMsgStartUpMqtt = 0x2D0006;
inline constexpr uint32_t kMsgSimpleMqttReconnect = 0x2D0020;
inline constexpr uint32_t kMsgSerialActionResult = 0x402D0033;
inline constexpr uint32_t kMsgMqttReceive = 0x402D008B;
inline constexpr uint32_t kMsgMqttDisconnect = 0x402D0090;
inline constexpr uint32_t kMsgPullDeviceList = 0x2D0008;
inline constexpr uint32_t kMsgHostConfigPull = 0x2D0028;
inline constexpr uint32_t kMsgBindHost = 0x2D0013;
inline constexpr uint32_t kMsgDeviceAeUp = 0x402D00BE;
inline constexpr uint32_t kMsgSkillUiRender = 0x402D00C3;
inline constexpr uint32_t kMsgCloudStepResult = 0x402D00CD;
inline constexpr uint32_t kMsgWorkflowRequest = 0x402D00C8;
inline constexpr uint32_t kMsgSkillRequest = 0x402D00C2;

inline constexpr uint32_t kKeyDeviceId = 0x5A0016;
inline constexpr uint32_t kKeySource = 0x5A004B;
inline constexpr uint32_t kKeyPayload = 0x5A004C;
inline constexpr uint32_t kKeyTopic = 0x5A004D;
inline constexpr uint32_t kKeyFrameType = 0x5A0053;
inline constexpr uint32_t kKeySocketPid = 0x5A0054;
inline constexpr uint32_t kKeyConnection = 0x5A006A;

inline constexpr uint32_t kTimerHealth = 1001;
inline constexpr uint32_t kTimerDelayedDisconnect = 2026;
inline constexpr uint32_t kPublishQueueCapacity = 20;
inline constexpr uint32_t kPublishPutWaitMs = 200;
inline constexpr size_t kMqttUrlSize = 600;

// The session's waits. The defaults are the runtime's; tests shorten them so that a
// health tick or a retry comes within the test's bound.
struct SessionTimings {
  uint32_t health_ms = 60000;
  uint32_t delayed_disconnect_ms = 3000;
  uint32_t first_connect_retry_ms = 2000;
  uint32_t reconnect_settle_ms = 1000;
  uint32_t publish_retry_ms = 2000;
  int32_t connect_timeout_s = 8;
};

// The reply topic of a request topic: the last "/rrpc/request/" becomes
// "/rrpc/response/", else the last "$rrpc/rxd/" becomes "$rrpc/txd/"; else empty.
std::string MakeRespTopic(const std::string& topic);

class Mqttclient : public xmbs::XMBS_MsgQueueBase {
 public:
  using Handler = std::function<int(const std::string& payload, const std::string& topic)>;

  // Registers the module under id (the name stays out of the name registry) and starts
  // its queue thread. log (not owned) takes every line of the session.
  Mqttclient(uint32_t id, const xmbs::XMBS_CTstring& name, xmbs::XMBS_TraceLog* log,
             SessionTimings timings = {});
  // Ends the retry loop and the session threads, then destroys the client.
  ~Mqttclient() override;

  int OnMessage(xmbs::XMBS_CTpdu& msg) override;
  void OnTimer(uint32_t timer_id, uint32_t param) override;

  // Puts {"ret":0} for the reply twin of topic on publishQueue (nothing without one).
  void RespMQTTMessage(const std::string& topic);
  // The routing of one received message; the session reply's result, else 0.
  int HandleALYMQTTReceive(const xmbs::XMBS_CTpdu& msg);
  int HandleSessionReply(const xmbs::XMBS_CTpdu& msg);
  // The login reply (the command table's "login/").
  int parse_registe_resp(const std::string& payload, const std::string& topic);
  // Registers the command table's keys (only before the session has started).
  void InitFunctionTable();
  // Runs the handler registered under exactly key; 0 and nothing more for an unknown key.
  int CallModuleFunc(const std::string& key, const std::string& payload, const std::string& topic);
  // Puts a publish PDU (topic 0x5A004D, payload 0x5A004C) on publishQueue: 0, or the
  // queue's code when no slot came within 200 ms.
  int QueuePublish(const std::string& topic, const std::string& payload);

  int32_t connectflag() const { return connectflag_.load(); }
  int32_t realLoginState() const { return real_login_state_.load(); }
  int32_t firstLogin() const { return first_login_.load(); }
  std::string sid() const;
  std::string homeId() const;

  // The library's callbacks (context = this module); message is an MQTTClient_message.
  static void OnConnectionLost(void* context, char* cause);
  static int OnMessageArrived(void* context, char* topic, int topic_len, void* message);
  static void OnDelivered(void* context, int token);

 private:
  friend struct CommandHandlers;
  struct ConnectData;

  void HandleStartUp();
  void InitMQTTComm();
  void HandleReconnectMQTTServer();
  void HandleDisconnectMQTTServer();
  void HealthCheck();
  void TimedDisconnect();

  // Under lifecycle_mutex_: the connect data snapshot, the URL and a new client (with
  // callbacks); false (logged) when it could not be made.
  bool PrepareClient(const char* phase);
  // Under lifecycle_mutex_: raises disconnectflag, wakes and joins both threads.
  void JoinSessionThreads();
  // Under lifecycle_mutex_: disconnect (time-out ms) and destroy the client, if any.
  void DropClient(int timeout_ms, bool log_result);
  void StartSessionThreads();
  void SubThread(void* client, cloudhttp::CloudMqttConnectData data);
  void PubThread(void* client);
  // Sleeps up to ms, ending early when the module stops or disconnectflag rises.
  void InterruptibleWait(uint32_t ms, bool stop_on_disconnect);
  void LogState(const char* text);
  bool NetOnline();

  void Post(uint32_t receiver, uint32_t msg_id, const std::function<void(xmbs::XMBS_CTpdu&)>& fill = {});

  xmbs::XMBS_TraceLog* log_;
  const uint32_t module_id_;
  const SessionTimings timings_;

  mutable std::mutex state_mutex_;  // guards home_id_, sid_ and the hub texts
  std::string home_id_, sid_;
  std::string hub_address_, hub_key_, hub_frequency_list_, hub_channel_id_;  // same guard
  std::atomic<int32_t> real_login_state_{0};
  std::atomic<int32_t> first_login_wait_count_{0};
  std::atomic<int32_t> session_started_{0};
  std::atomic<int32_t> first_login_{0};
  std::unique_ptr<TModuleFuncTable> command_table_;  // filled on the message thread

  // Serialises every creation, replacement and destruction of the client and of the
  // session threads (message thread and timer workers). Never taken by the session
  // threads or the library's callbacks, so joining them under it cannot deadlock.
  std::mutex lifecycle_mutex_;
  void* client_ = nullptr;                   // MQTTClient; guarded by lifecycle_mutex_
  cloudhttp::CloudMqttConnectData connect_;  // the copy the client was made with; same guard
  std::string mqtt_url_;                     // same guard
  std::thread sub_thread_, pub_thread_;      // same guard

  xmbs::XMBS_Queue publish_queue_;
  std::atomic<int32_t> connectflag_{1};
  std::atomic<int32_t> disconnectflag_{0};
  std::atomic<bool> stopping_{false};
  std::mutex wake_mutex_;  // pairs with wake_ for the interruptible waits
  std::condition_variable wake_;
};

}  // namespace legacy::mqtt
