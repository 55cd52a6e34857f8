// COpenMQTTModule (module 374): the host's configured MQTT channels, each a port with a
// broker, client and thread of its own. A port thread keeps its client connected (the
// 10 s sweep tries too), subscribes the port's topics and publishes its outgoing queue;
// each received message is acknowledged on a reply topic at once and then handed to
// HandleMQTTReceive, which sends skill payloads to the skill module (377).
//   auto* m = new COpenMQTTModule(374, name, log);          // registered and running
//   ChannelRecord r;  r.kind = "OPENMQTT";  r.pid = 3;  r.settings["mqtt.url"] = "tcp://127.0.0.1:1883";
//   m->AddPort(r);                                           // 3
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "legacy/xmbs/channel_record.h"
#include "legacy/xmbs/ct_string.h"
#include "legacy/xmbs/net_comm_agent_base.h"

namespace legacy::mqtt {

inline constexpr uint32_t kTimerOpenMqttSweep = 0xA201;
inline constexpr uint32_t kMsgPowerMeter = 0x402D00B0;
inline constexpr uint32_t kModuleIdPowerMeter = 368;

// "${name}" replaced by the port variable of that name (hub, pid); anything else,
// unknown names and an unclosed "${" included, is copied as written.
std::string ExpandPortVars(const std::string& text, int32_t hub, int32_t pid);
// True with the settings' boolean: 1/true/TRUE/True/yes/on, 0/false/FALSE/False/no/off; def otherwise.
bool GetPortConfigBool(const xmbs::PortSettings& settings, const std::string& key, bool def);
// The reply topic and request id of a ".../rrpc/request/<id>" (or ".../request/<id>") topic.
std::optional<std::pair<std::string, std::string>> SplitRrpcRequestTopic(const std::string& topic);
std::optional<std::pair<std::string, std::string>> SplitRequestTopic(const std::string& topic);

// One port as AddPort read it, before its client exists.
struct OpenMqttPortConfig {
  int32_t port_id = 0;
  std::string url, client_id, username, password;
  int32_t keepalive = 60, qos = 0, reconnect_ms = 5000;
  std::string tls_ca, tls_cert, tls_key;
  bool tls_insecure = false;
  std::string will_topic, will_payload;
  int32_t will_qos = 0;
  bool will_retained = false;
  std::vector<std::string> topics;
};

class COpenMQTTModule : public xmbs::NetCommAgentBase {
 public:
  struct Port;

  COpenMQTTModule(uint32_t id, const xmbs::XMBS_CTstring& name, xmbs::XMBS_TraceLog* log);
  ~COpenMQTTModule() override;

  int OnMessage(xmbs::XMBS_CTpdu& msg) override;
  void OnTimer(uint32_t timer_id, uint32_t param) override;
  // The port id when the port runs (or already existed), else 0.
  int AddPort(const xmbs::ChannelRecord& record) override;
  bool RemovePort(int32_t port_id) override;
  void StopAll() override;
  void OnUpEvent(const xmbs::UpEvent& event) override;

  // The settings of a channel record as AddPort applies them (log lines included).
  OpenMqttPortConfig ReadPortConfig(const xmbs::ChannelRecord& record);
  // Queues a message for the port thread to publish; false for an unknown port.
  bool QueueOutgoing(int32_t port_id, const std::string& topic, const std::string& payload, int32_t qos,
                     int32_t retained);
  bool IsConnected(int32_t port_id);
  // The library's message-arrived callback (context = the port); message is an MQTTClient_message.
  static int OnMessageArrived(void* context, char* topic, int topic_len, void* message);

 private:
  void HandleMQTTReceive(const xmbs::XMBS_CTpdu& msg);
  void DoPowerMeter(const std::string& dev_id, const std::string& cmd, const std::string& value, bool has_cmd,
                    bool has_value);
  bool ConnectPort(Port& port);
  void PortIoThread(std::shared_ptr<Port> port);
  void StopPort(Port& port);
  std::shared_ptr<Port> FindPort(int32_t port_id);

  xmbs::XMBS_TraceLog* log_;
  const uint32_t module_id_;
  std::mutex ports_mutex_;  // guards ports_ (the map, not the ports)
  std::map<int32_t, std::shared_ptr<Port>> ports_;
};

}  // namespace legacy::mqtt
