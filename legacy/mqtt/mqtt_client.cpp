#include "legacy/mqtt/mqtt_client.h"

#include <MQTTClient.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "legacy/devices/host_data.h"
#include "legacy/mqtt/command_handlers.h"
#include "legacy/mqtt/command_table.h"
#include "legacy/mqtt/paho_support.h"
#include "legacy/platform/profile.h"
#include "legacy/shell/shell_commands.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/text_utils.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::mqtt {
using namespace legacy::xmbs;

namespace {

constexpr const char* kIni = "./data/Hostserver.ini";
constexpr const char* kOnline = "{\"status\":\"online\"}";
constexpr const char* kOffline = "{\"status\":\"offline\"}";

MQTTClient AsClient(void* c) { return static_cast<MQTTClient>(c); }

int ArrivedThunk(void* context, char* topic, int topic_len, MQTTClient_message* message) {
  return Mqttclient::OnMessageArrived(context, topic, topic_len, message);
}

// The member as "%d" when it is a signed 32-bit integer, its text when a string.
bool TokenText(const Json::Value& v, std::string* out) {
  if (v.isString()) {
    *out = v.asString();
    return true;
  }
  if (v.isInt()) {
    *out = std::to_string(v.asInt());
    return true;
  }
  return false;
}

// A member as text: a string as it is, a number in decimal, else empty.
std::string MemberText(const Json::Value& root, const char* name) {
  if (!root.isObject() || !root.isMember(name)) return "";
  const Json::Value& v = root[name];
  if (v.isString()) return v.asString();
  if (v.isInt64()) return std::to_string(v.asInt64());
  if (v.isUInt64()) return std::to_string(v.asUInt64());
  if (v.isBool()) return v.asBool() ? "true" : "false";
  return "";
}

}  // namespace

std::string MakeRespTopic(const std::string& topic) {
  auto replace_last = [&](const std::string& from, const std::string& to) {
    std::string out = topic;
    out.replace(topic.rfind(from), from.size(), to);
    return out;
  };
  if (topic.size() >= 14 && topic.find("/rrpc/request/") != std::string::npos)
    return replace_last("/rrpc/request/", "/rrpc/response/");
  if (topic.size() >= 10 && topic.find("$rrpc/rxd/") != std::string::npos)
    return replace_last("$rrpc/rxd/", "$rrpc/txd/");
  return "";
}

Mqttclient::Mqttclient(uint32_t id, const XMBS_CTstring& name, XMBS_TraceLog* log, SessionTimings timings)
    : XMBS_MsgQueueBase(log),
      log_(log),
      module_id_(id),
      timings_(timings),
      publish_queue_(kPublishQueueCapacity, kPublishPutWaitMs, log) {
  (void)name;  // the cloud session stays out of the name registry
  TraceLine(log_, 0, "[SIMPLEMqttClient]:SIMPLEMqttClient create OK.\n");
  // A 60 s health timer must not hold a stop; the retry loop ends on its own.
  SetDropTimersOnStop(true);
  command_table_ = std::make_unique<TModuleFuncTable>();
  XMBS_RegisterModule(this, id);
  Start();
}

Mqttclient::~Mqttclient() {
  stopping_ = true;
  wake_.notify_all();
  Stop();
  std::lock_guard lock(lifecycle_mutex_);
  JoinSessionThreads();
  DropClient(1000, false);
  publish_queue_.DeleteAll();
  PahoTraceDetach(log_);
}

std::string Mqttclient::sid() const {
  std::lock_guard lock(state_mutex_);
  return sid_;
}

std::string Mqttclient::homeId() const {
  std::lock_guard lock(state_mutex_);
  return home_id_;
}

void Mqttclient::Post(uint32_t receiver, uint32_t msg_id, const std::function<void(XMBS_CTpdu&)>& fill) {
  XMBS_CTpdu msg;
  msg.sender = module_id_;
  msg.receiver = receiver;
  msg.msgId = msg_id;
  if (fill) fill(msg);
  (void)PostMessage(msg);
}

int Mqttclient::QueuePublish(const std::string& topic, const std::string& payload) {
  XMBS_CTpdu msg;
  msg.sender = module_id_;
  msg.receiver = module_id_;
  msg.msgId = kMsgSerialActionResult;
  msg.SetString(kKeyTopic, topic.c_str());
  msg.SetString(kKeyPayload, payload.c_str());
  return publish_queue_.PutTail(msg);
}

int Mqttclient::OnMessage(XMBS_CTpdu& msg) {
  switch (msg.msgId) {
    case kMsgStartUpMqtt:
      TraceLine(log_, 0, "Goto CmdXMBS_ISmartHost_StartUpMqtt\n");
      HandleStartUp();
      break;
    case kMsgSimpleMqttReconnect:
      TraceLine(log_, 0, "Receive CmdXMBS_ISmartHost_SimpleMQTTReconnect\n");
      HandleReconnectMQTTServer();
      break;
    case kMsgSerialActionResult:
      TraceLine(log_, 0, "Receive EvtXMBS_ISmartHost_SerialActionResult\n");
      (void)publish_queue_.PutTail(msg);
      break;
    case kMsgMqttReceive:
      TraceLine(log_, 0, "Receive EvtXMBS_ISmartHost_ALYMQTTReceive\n");
      (void)HandleALYMQTTReceive(msg);
      break;
    case kMsgMqttDisconnect:
      TraceLine(log_, 0, "Receive EvtXMBS_ISmartHost_MQTTDisConnect\n");
      HandleDisconnectMQTTServer();
      break;
    default:
      break;
  }
  return 0;
}

void Mqttclient::OnTimer(uint32_t timer_id, uint32_t) {
  if (timer_id == kTimerHealth) {
    HealthCheck();
  } else if (timer_id == kTimerDelayedDisconnect) {
    TimedDisconnect();
  }
}

void Mqttclient::LogState(const char* text) {
  TraceLine(log_, 0, "%s firstLogin=%d connectflag=%d realLoginState=%d\n", text, first_login_.load(),
            connectflag_.load(), real_login_state_.load());
}

bool Mqttclient::NetOnline() {
  std::shared_lock lock(g_net_status_lock);
  return g_net_status == 1;
}

void Mqttclient::InterruptibleWait(uint32_t ms, bool stop_on_disconnect) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock lock(wake_mutex_);
  // Slices, so a Stop (which clears IsRunning before it joins the pump) is seen too.
  while (!stopping_ && IsRunning() && !(stop_on_disconnect && disconnectflag_ == 1)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    wake_.wait_for(lock,
                   std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
}

void Mqttclient::HandleStartUp() {
  {
    const cloudhttp::CloudMqttConnectData data = cloudhttp::CloudConnectSnapshot();
    TraceLine(log_, 0, "Start CmdXMBS_ISmartHost_StartUpMqtt server=%s port=%d keepAlive=%d topics=%zu\n",
              data.server_addr.c_str(), data.port, data.keep_alive_s, data.topics.size());
  }
  InitFunctionTable();
  if (session_started_ == 0) {
    InitMQTTComm();
    return;
  }
  TraceLine(log_, 0, "Start Re_CmdXMBS_ISmartHost_StartUpMqtt\n");
  if (connectflag_ != 0) {
    HandleDisconnectMQTTServer();
  } else {
    HandleReconnectMQTTServer();
  }
}

void Mqttclient::InitFunctionTable() {
  if (session_started_ == 1) {
    TraceLine(log_, 0, "MQTT function table already initialized, skip duplicate init\n");
    return;
  }
  for (const CommandKey& k : CommandKeys()) {
    const uint32_t r = command_table_->AddModuleFunc(k.key, k.handler);
    const std::string_view key = k.key;
    if (key == "dev.sync/dumb.all" || key == "dev.sync/dump.modify")
      TraceLine(log_, 0, "AddModuleFunc [%s]: %d\n", k.key, static_cast<int>(r));
  }
}

int Mqttclient::CallModuleFunc(const std::string& key, const std::string& payload, const std::string& topic) {
  std::string collided;
  const ModuleFunc handler = command_table_->Lookup(key, &collided);
  if (handler == nullptr) {
    // A key sharing a registered key's hash runs nothing.
    if (!collided.empty())
      TraceLine(log_, 1, "callModuleFunc key=%s shares the hash of %s, not run\n", key.c_str(),
                collided.c_str());
    return 0;
  }
  return handler(*this, payload, topic);
}

xmbs::XMBS_TraceLog* CommandHandlers::Log(Mqttclient& client) { return client.log_; }

void CommandHandlers::Post(Mqttclient& client, uint32_t receiver, uint32_t msg_id,
                           const std::function<void(XMBS_CTpdu&)>& fill) {
  client.Post(receiver, msg_id, fill);
}

void CommandHandlers::Disconnect(Mqttclient& client) { client.HandleDisconnectMQTTServer(); }

void CommandHandlers::SetHomeId(Mqttclient& client, const std::string& home_id) {
  std::lock_guard lock(client.state_mutex_);
  client.home_id_ = home_id;
}

std::string CommandHandlers::SetSid(Mqttclient& client, const std::string* token) {
  std::lock_guard lock(client.state_mutex_);
  if (token != nullptr) client.sid_ = *token;
  return client.sid_;
}

std::array<std::string, 4> CommandHandlers::UpdateHubTexts(Mqttclient& client, const std::string* address,
                                                           const std::string* key,
                                                           const std::string* frequencies,
                                                           const std::string* channel) {
  std::lock_guard lock(client.state_mutex_);
  if (address != nullptr) client.hub_address_ = *address;
  if (key != nullptr) client.hub_key_ = *key;
  if (frequencies != nullptr) client.hub_frequency_list_ = *frequencies;
  if (channel != nullptr) client.hub_channel_id_ = *channel;
  return {client.hub_address_, client.hub_key_, client.hub_frequency_list_, client.hub_channel_id_};
}

void CommandHandlers::SetLoginState(Mqttclient& client, int32_t connectflag, int32_t real_login_state) {
  client.connectflag_ = connectflag;
  client.real_login_state_ = real_login_state;
}

int32_t CommandHandlers::TakeFirstLogin(Mqttclient& client) { return client.first_login_.exchange(1); }

void CommandHandlers::HubIdSettle(Mqttclient& client) {
  client.InterruptibleWait(client.timings_.reconnect_settle_ms, false);
}

bool Mqttclient::PrepareClient(const char* phase) {
  connect_ = cloudhttp::CloudConnectSnapshot();
  // The library's trace lines reach this log too; the password shows in none of them.
  RememberSecret(connect_.password, SecretLife::kLasting);
  char url[kMqttUrlSize];
  const int n = std::snprintf(url, sizeof url, "tcp://%s:%d", connect_.server_addr.c_str(), connect_.port);
  if (n < 0 || static_cast<size_t>(n) >= sizeof url) {
    TraceLine(log_, 0, "[MQTT_CONN] %s server address does not fit mqttUrl (%zu characters), refused\n",
              phase, connect_.server_addr.size());
    return false;
  }
  mqtt_url_ = url;
  PahoGlobalInit(log_);
  MQTTClient client = nullptr;
  const int rc = MQTTClient_create(&client, mqtt_url_.c_str(), connect_.client_id.c_str(),
                                   MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  TraceLine(log_, 0, "MQTTClient_create rc=%d, handle=%p\n", rc, static_cast<void*>(client));
  if (rc != MQTTCLIENT_SUCCESS) {
    TraceLine(log_, 0, "MQTTClient_create failed, err=%s\n", MQTTClient_strerror(rc));
    return false;
  }
  MQTTClient_setCallbacks(client, this, &Mqttclient::OnConnectionLost, &ArrivedThunk,
                          &Mqttclient::OnDelivered);
  client_ = client;
  TraceLine(log_, 0, "Connect mqtt server URL: %s\n", mqtt_url_.c_str());
  TraceLine(log_, 0, "Connect mqtt server ClientID: %s\n", connect_.client_id.c_str());
  TraceLine(log_, 0, "Connect mqtt server ClientID len: %d\n", static_cast<int>(connect_.client_id.size()));
  TraceLine(log_, 0, "Connect mqtt server keepAliveInterval: %d\n", connect_.keep_alive_s);
  TraceLine(log_, 0, "Connect mqtt credential configured: %s\n", connect_.password.empty() ? "no" : "yes");
  return true;
}

namespace {

// One connect with the session's options; the library's code.
int ConnectOnce(MQTTClient client, const cloudhttp::CloudMqttConnectData& data, int32_t timeout_s) {
  MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
  MQTTClient_willOptions will = MQTTClient_willOptions_initializer;
  const std::string will_topic = "sys/gw/" + data.user_name + "/status";
  will.topicName = will_topic.c_str();
  will.message = kOffline;
  will.qos = 1;
  will.retained = 1;
  opts.will = &will;
  opts.keepAliveInterval = data.keep_alive_s;
  opts.cleansession = 1;
  opts.reliable = 1;
  opts.connectTimeout = timeout_s;
  opts.MQTTVersion = MQTTVERSION_3_1_1;
  opts.username = data.user_name.c_str();
  opts.password = data.password.c_str();
  const int rc = MQTTClient_connect(client, &opts);
  if (rc == MQTTCLIENT_SUCCESS) SetNoDelayTowardsPort(data.port);
  return rc;
}

}  // namespace

void Mqttclient::DropClient(int timeout_ms, bool log_result) {
  if (client_ == nullptr) return;
  MQTTClient client = AsClient(client_);
  if (MQTTClient_isConnected(client)) {
    const int rc = MQTTClient_disconnect(client, timeout_ms);
    if (log_result) {
      if (rc == MQTTCLIENT_SUCCESS) {
        TraceLine(log_, 0, "Disconnected successfully.\n");
      } else {
        TraceLine(log_, 0, "Failed to disconnect, return code %d\n", rc);
      }
    }
  }
  MQTTClient_destroy(&client);
  client_ = nullptr;
}

void Mqttclient::JoinSessionThreads() {
  disconnectflag_ = 1;
  wake_.notify_all();
  for (std::thread* t : {&sub_thread_, &pub_thread_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();  // never: the session threads do not run lifecycle steps
    } else {
      t->join();
    }
  }
}

void Mqttclient::StartSessionThreads() {
  JoinSessionThreads();  // the previous pair has ended before a new pair starts
  disconnectflag_ = 0;
  TraceLine(log_, 0, "m_MQTTConnect_SUBThread begin\n");
  sub_thread_ = std::thread([this, client = client_, data = connect_] { SubThread(client, data); });
  TraceLine(log_, 0, "m_MQTTConnect_SUBThread created=%p initflag=TRUE\n", static_cast<void*>(&sub_thread_));
  TraceLine(log_, 0, "m_MQTTConnect_PUBThread begin\n");
  pub_thread_ = std::thread([this, client = client_] { PubThread(client); });
  TraceLine(log_, 0, "m_MQTTConnect_PUBThread created=%p initflag=TRUE\n", static_cast<void*>(&pub_thread_));
}

void Mqttclient::InitMQTTComm() {
  uint32_t net = 0;
  {
    std::shared_lock lock(g_net_status_lock);
    net = g_net_status;
  }
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  const int32_t netstate = host.devvar.GetInt("self", "netstate", 9);
  const std::string localip = host.devvar.GetText("self", "Localip");
  TraceLine(log_, 0, "[MQTT_NET] InitMQTTComm g_net_status=%u dss_netstate=%d localip=%s\n", net, netstate,
            localip.c_str());
  if (net != 1) {
    if (netstate != 1) {
      TraceLine(log_, 0, "InitMQTTComm no net,return!!!!!!!\n");
      return;
    }
    {
      std::unique_lock lock(g_net_status_lock);
      g_net_status = 1;
    }
    host.g_net_status.exchange(1);
    TraceLine(log_, 0, "[MQTT_NET] promote g_net_status from dss netstate, continue MQTT init\n");
  }
  std::unique_lock lock(lifecycle_mutex_);
  if (client_ != nullptr) {
    TraceLine(log_, 0, "InitMQTTComm found existing MQTT client handle, clean it before recreate\n");
    JoinSessionThreads();
    if (MQTTClient_isConnected(AsClient(client_)))
      TraceLine(log_, 0, "Existing MQTT client is connected, disconnect it first\n");
    DropClient(1000, false);
    TraceLine(log_, 0, "Existing MQTT client destroyed, recreate from scratch\n");
  }
  if (!PrepareClient("init")) return;
  TraceLine(log_, 0, "[MQTT_CONN] init start connect timeout=%d keepAlive=%d handle=%p\n",
            timings_.connect_timeout_s, connect_.keep_alive_s, client_);
  for (;;) {
    const int rc = ConnectOnce(AsClient(client_), connect_, timings_.connect_timeout_s);
    if (rc == MQTTCLIENT_SUCCESS) break;
    TraceLine(log_, 0, "Failed to connect mqtt server, return code %d, err=%s\n", rc,
              MQTTClient_strerror(rc));
    // A stop of the module ends the retries; the next start-up message begins again.
    InterruptibleWait(timings_.first_connect_retry_ms, false);
    if (stopping_ || !IsRunning()) {
      TraceLine(log_, 0, "[MQTT_CONN] init connect retries ended by module stop\n");
      return;
    }
  }
  TraceLine(log_, 0, "[MQTT_CONN] init connected successfully\n");
  connectflag_ = first_login_ == 1 ? 3 : 1;
  LogState("[MQTT_CONN] state");
  session_started_ = 1;
  SetTimer(kTimerHealth, timings_.health_ms, 0);
  StartSessionThreads();
}

void Mqttclient::HandleReconnectMQTTServer() {
  if (!NetOnline()) {
    TraceLine(log_, 0, "HandleReconnectMQTTServer no net,return!\n");
    return;
  }
  std::unique_lock lock(lifecycle_mutex_);
  if (client_ != nullptr) {
    TraceLine(log_, 0, "trace message\n");
    JoinSessionThreads();
    DropClient(1000, false);
  }
  if (!PrepareClient("reconnect")) {
    real_login_state_ = 0;
    connectflag_ = 0;
    return;
  }
  TraceLine(log_, 0, "[MQTT_CONN] reconnect start connect timeout=%d keepAlive=%d handle=%p\n",
            timings_.connect_timeout_s, connect_.keep_alive_s, client_);
  const int rc = ConnectOnce(AsClient(client_), connect_, timings_.connect_timeout_s);
  if (rc != MQTTCLIENT_SUCCESS) {
    TraceLine(log_, 0, "Failed to Reconnect mqtt server, return code %d, err=%s\n", rc,
              MQTTClient_strerror(rc));
    real_login_state_ = 0;
    connectflag_ = 0;
    return;
  }
  TraceLine(log_, 0, "[MQTT_CONN] reconnect connect returned rc=%d handle=%p\n", rc, client_);
  TraceLine(log_, 0, "[MQTT_CONN] reconnect connected successfully\n");
  connectflag_ = first_login_ == 1 ? 3 : 1;
  LogState("[MQTT_CONN] state");
  InterruptibleWait(timings_.reconnect_settle_ms, false);
  StartSessionThreads();
}

void Mqttclient::HandleDisconnectMQTTServer() {
  {
    std::lock_guard lock(lifecycle_mutex_);
    if (client_ != nullptr) {
      for (const std::string& topic : connect_.topics) {
        const std::string t = topic.size() > 1 ? topic.substr(1) : std::string();
        const int rc = MQTTClient_unsubscribe(AsClient(client_), t.c_str());
        if (rc == MQTTCLIENT_SUCCESS) {
          TraceLine(log_, 0, "Unsubscribed MQTT topic -- %s\n", t.c_str());
        } else {
          TraceLine(log_, 0, "Failed to unsubscribe to topic -- %s, return code %d\n", t.c_str(), rc);
        }
      }
    }
  }
  TraceLine(log_, 0, "Set MQTT disconnect flags and arm delayed disconnect timer\n");
  disconnectflag_ = 1;
  wake_.notify_all();
  SetTimer(kTimerDelayedDisconnect, timings_.delayed_disconnect_ms, 0);
}

void Mqttclient::TimedDisconnect() {
  std::lock_guard lock(lifecycle_mutex_);
  if (connectflag_ == 0) {
    TraceLine(log_, 0, "MQTT already disconnected, no disconnect action needed.\n");
    return;
  }
  TraceLine(log_, 0, "Timed disconnect MQTT Server\n");
  JoinSessionThreads();
  if (client_ == nullptr) return;
  const int rc = MQTTClient_disconnect(AsClient(client_), 10000);
  if (rc == MQTTCLIENT_SUCCESS) {
    TraceLine(log_, 0, "Disconnected successfully.\n");
  } else {
    TraceLine(log_, 0, "Failed to disconnect, return code %d\n", rc);
  }
  MQTTClient client = AsClient(client_);
  MQTTClient_destroy(&client);
  client_ = nullptr;
}

void Mqttclient::HealthCheck() {
  TraceLine(log_, 0, "1001 timer tick....\n");
  bool connected = false;
  {
    std::unique_lock lock(lifecycle_mutex_);
    connected = client_ != nullptr && MQTTClient_isConnected(AsClient(client_));
    if (connected && !(first_login_ == 1 || connectflag_ == 3)) {
      if (++first_login_wait_count_ < 2) {
        TraceLine(log_, 0, "[MQTT_HEALTH] first login not completed yet, delay one minute then recheck\n");
      } else {
        TraceLine(log_, 0, "[MQTT_HEALTH] first login not completed in time, disconnect current session\n");
        connectflag_ = 0;
        JoinSessionThreads();
        DropClient(10000, true);
        first_login_wait_count_ = 0;
      }
    } else if (connected) {
      LogState("[MQTT_HEALTH] connection/login state normal.");
    }
  }
  if (!connected) {
    connectflag_ = 0;
    real_login_state_ = 0;
    LogState("[MQTT_HEALTH] broker disconnected, prepare reconnect flow.");
    if (NetOnline()) HandleReconnectMQTTServer();
  }
  SetTimer(kTimerHealth, timings_.health_ms, 0);
}

void Mqttclient::SubThread(void* client_ptr, cloudhttp::CloudMqttConnectData data) {
  MQTTClient client = AsClient(client_ptr);
  TraceLine(log_, 0, "MQTTConnect_SUBRun wrapper entered\n");
  TraceLine(log_, 0, "Enter MQTT SUB thread, topic_count=%d\n", static_cast<int>(data.topics.size()));
  for (const std::string& topic : data.topics) {
    const std::string t = topic.size() > 1 ? topic.substr(1) : std::string();
    const int rc = MQTTClient_subscribe(client, t.c_str(), 0);
    if (rc == MQTTCLIENT_SUCCESS) {
      TraceLine(log_, 0, "Subscribed MQTT topic -- %s\n", t.c_str());
    } else {
      TraceLine(log_, 0, "Failed to subscribe to topic -- %s, return code %d\n", t.c_str(), rc);
    }
  }
  devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
  std::string topic = "sys/gw/" + data.user_name;
  if (self.GetInt("self", "ForceMQTTLoginGet", -1) == 1) {
    topic += "/login/get";
    self.SetInt("self", "ForceMQTTLoginGet", 0);
  } else if (first_login_ == 1) {
    topic += "/session/get";
  } else {
    topic += "/login/get";
  }
  (void)QueuePublish(topic, kOnline);
  LogState("[MQTT_SUB] announced");
  while (connectflag_ != 0 && disconnectflag_ != 1) {
    MQTTClient_yield();
  }
  TraceLine(log_, 0, "Exit MQTT SUB thread\n");
}

void Mqttclient::PubThread(void* client_ptr) {
  MQTTClient client = AsClient(client_ptr);
  TraceLine(log_, 0, "MQTTConnect_PUBRun wrapper entered\n");
  TraceLine(log_, 0, "Enter MQTT PUB thread\n");
  bool lost = false;
  while (connectflag_ != 0) {
    XMBS_CTpdu msg;
    if (publish_queue_.TakeHead(&msg, 200) != 0) {
      InterruptibleWait(50, true);
      if (disconnectflag_ == 1) break;
      continue;
    }
    XMBS_CTstring topic, payload;
    (void)msg.GetString(kKeyTopic, &topic);
    (void)msg.GetString(kKeyPayload, &payload);
    if (topic.IsEmpty()) {
      TraceLine(log_, 0, "MQTTConnect_PUBDoRun topicname is null------\n");
    } else {
      const std::string text = payload.c_str();
      TraceLine(log_, 0, "MQTTConnect_PUBDoRun Topic:%s\n", topic.c_str());
      TraceLine(log_, 0, "MQTTConnect_PUBDoRun %d,retain=%d Content:%s\n", static_cast<int>(text.size()), 0,
                MaskJsonSecrets(text).c_str());
      if (connectflag_ == 0) {
        TraceLine(log_, 0, "MQTT Server disconnect in pubthread\n");
        lost = true;
        break;
      }
      for (int attempt = 0; attempt < 3; ++attempt) {
        MQTTClient_message m = MQTTClient_message_initializer;
        m.payload = const_cast<char*>(text.data());
        m.payloadlen = static_cast<int>(text.size());
        m.qos = 0;
        m.retained = 0;
        MQTTClient_deliveryToken token = 0;
        const int rc = MQTTClient_publishMessage(client, topic.c_str(), &m, &token);
        if (rc == MQTTCLIENT_SUCCESS) {
          TraceLine(log_, 0, "Message published successfully. Topic:%s Token:%d\n", topic.c_str(), token);
          break;
        }
        TraceLine(log_, 0, "Failed to publish message. Error code: %d\n", rc);
        // Ends early when the session is being taken down, so the client can go.
        InterruptibleWait(timings_.publish_retry_ms, true);
        if (disconnectflag_ == 1) break;
      }
    }
    if (disconnectflag_ == 1) break;
  }
  if (!lost && connectflag_ == 0) TraceLine(log_, 0, "MQTT Server disconnect in pubthread------\n");
  TraceLine(log_, 0, "Exit MQTT PUB thread\n");
}

void Mqttclient::OnConnectionLost(void* context, char* cause) {
  auto* self = static_cast<Mqttclient*>(context);
  TraceLine(self->log_, 0, "MQTT connection lost, cause=%s\n", cause != nullptr ? cause : "(null)");
  self->connectflag_ = 0;
}

int Mqttclient::OnMessageArrived(void* context, char* topic, int topic_len, void* message) {
  auto* self = static_cast<Mqttclient*>(context);
  auto* m = static_cast<MQTTClient_message*>(message);
  std::string topic_text;
  if (topic != nullptr) topic_text = topic_len > 0 ? std::string(topic, topic_len) : std::string(topic);
  TraceLine(self->log_, 1, "Received message on topic: %s\n", topic_text.c_str());
  std::string payload;
  if (m != nullptr && m->payloadlen > 0) payload.assign(static_cast<const char*>(m->payload), m->payloadlen);
  XMBS_CTpdu msg;
  msg.sender = self->module_id_;
  msg.receiver = self->module_id_;
  msg.msgId = kMsgMqttReceive;
  msg.SetString(kKeyTopic, topic_text.c_str());
  msg.SetString(kKeyPayload, payload.c_str());  // a zero byte ends the text
  (void)self->PostMessage(msg);
  if (m != nullptr) MQTTClient_freeMessage(&m);
  if (topic != nullptr) MQTTClient_free(topic);
  return 1;
}

void Mqttclient::OnDelivered(void* context, int token) {
  auto* self = static_cast<Mqttclient*>(context);
  TraceLine(self->log_, 1, "Message with token value %d delivery confirmed\n", token);
}

void Mqttclient::RespMQTTMessage(const std::string& topic) {
  const std::string reply = MakeRespTopic(topic);
  TraceLine(log_, 0, "RespMQTTMessage topic_name = %s!\n", reply.c_str());
  if (reply.empty()) {
    TraceLine(log_, 0, "RespMQTTMessage topic_name is NULL\n");
    return;
  }
  TraceLine(log_, 0, "RespMQTTMessage pub\n");
  (void)QueuePublish(reply, "{\"ret\":0}");
}

int Mqttclient::HandleSessionReply(const XMBS_CTpdu& msg) {
  XMBS_CTstring payload;
  (void)msg.GetString(kKeyPayload, &payload);
  Json::Reader reader;
  Json::Value root;
  if (!ParseJsonDocument(reader, payload.c_str(), root, false) || !root.isObject()) {
    TraceLine(log_, 0, "HandleSessionReply parse failed\n");
    return 0;
  }
  const Json::Value* token = nullptr;
  for (const char* name : {"session_token", "session_id", "session"}) {
    if (root.isMember(name)) {
      token = &root[name];
      break;
    }
  }
  if (token == nullptr) {
    TraceLine(log_, 0, "[MQTT_SESSION] session/reply has no session token field\n");
    return 0;
  }
  std::string text;
  if (!TokenText(*token, &text)) {
    TraceLine(log_, 0, "HandleSessionReply session field type unsupported\n");
    return 0;
  }
  // Masked in every log and shell answer from now on, not only from the HTTP client's
  // next request that carries it.
  RememberSecret(text);
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  {
    std::lock_guard lock(state_mutex_);
    sid_ = text;
  }
  (void)host.devvar.SetText("self", "SID", text.c_str());
  (void)platform::WritePrivateProfileString("IOT", "sid", text.c_str(), kIni);
  host.sid = text;
  host.devvar.SetInt("self", "SIDUpdateTs", static_cast<int32_t>(std::time(nullptr)));
  if (root.isMember("expires_in") && root["expires_in"].isInt())
    host.devvar.SetInt("self", "SIDExpiresIn", root["expires_in"].asInt());
  TraceLine(log_, 0, "[MQTT_SESSION] session id refreshed sid=%s\n", MaskSecret(text).c_str());
  return 0;
}

int Mqttclient::parse_registe_resp(const std::string& payload, const std::string& topic) {
  connectflag_ = 3;
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  devices::DevvarStore& self = host.devvar;
  Json::Reader reader;
  Json::Value root;
  const bool parsed = ParseJsonDocument(reader, payload, root, false) && root.isObject();
  TraceLine(log_, 0, "parse_registe_resp Content:%s\n", MaskJsonSecrets(payload).c_str());
  if (!parsed) {
    TraceLine(log_, 0, "parse_registe_resp: parse register resp failed!\n");
  } else {
    const std::string home_id = MemberText(root, "home_id");
    if (home_id.empty()) {
      std::lock_guard lock(state_mutex_);
      home_id_.clear();
      (void)self.SetText("self", "HomeIDString", "");
    } else {
      if (root.isMember("channel_id")) {
        const std::string cid = MemberText(root, "channel_id");
        (void)self.SetText("self", "ChipID", cid.c_str());
        host.g_strChannelID = cid;
        (void)platform::WritePrivateProfileString("UTMQ", "CID", cid.c_str(), kIni);
        TraceLine(log_, 0, "The ChannelId =[%s] from MqttLogin!\n", cid.c_str());
      }
      if (root.isMember("channel_type"))
        TraceLine(log_, 0, "The channel_type =[%s] from MqttLogin!\n",
                  MemberText(root, "channel_type").c_str());
      {
        std::lock_guard lock(state_mutex_);
        home_id_ = home_id;
      }
      const int32_t home_number = static_cast<int32_t>(std::strtol(home_id.c_str(), nullptr, 10));
      host.home_id_number = home_number;
      host.home_id = home_id;
      self.SetInt("self", "HomeID", home_number);
      (void)self.SetText("self", "HomeIDString", home_id.c_str());
      (void)platform::WritePrivateProfileString("IOT", "home_id", home_id.c_str(), kIni);
      TraceLine(log_, 0, "The home_id =[%s] from MqttLogin!\n", home_id.c_str());
      const std::string dev_id = MemberText(root, "dev_id");
      const int32_t hub = static_cast<int32_t>(std::strtol(dev_id.c_str(), nullptr, 10));
      if (hub != self.GetInt("self", "HubID", -1)) {
        (void)platform::WritePrivateProfileString("IOT", "hub_dev_id", dev_id.c_str(), kIni);
        TraceLine(log_, 0, "The hubid is not same ,reboot!\n");
        InterruptibleWait(timings_.reconnect_settle_ms, false);
        host.hub_dev_id = hub;
        self.SetInt("self", "HubID", hub);
      }
      const std::string mobile = MemberText(root, "mobile");
      host.mobile = mobile;
      (void)self.SetText("self", "Mobile", mobile.c_str());
      (void)platform::WritePrivateProfileString("IOT", "mobile", mobile.c_str(), kIni);
      if (root.isMember("status"))
        TraceLine(log_, 0, "The status =[%s] from MqttLogin!\n", MemberText(root, "status").c_str());
      std::string sid;
      {
        std::lock_guard lock(state_mutex_);
        std::string token;
        if (root.isMember("session_id") && TokenText(root["session_id"], &token)) {
          RememberSecret(token);
          sid_ = token;
          (void)self.SetText("self", "SID", token.c_str());
        }
        sid = sid_;
      }
      (void)platform::WritePrivateProfileString("IOT", "sid", sid.c_str(), kIni);
      host.sid = sid;
    }
  }
  const bool anonymous = homeId().empty();
  if (anonymous) TraceLine(log_, 0, "parse_registe_resp: home_id is empty, treat as anonymous/bind login\n");
  TraceLine(log_, 0, "HandleLoginMessage topic_name = %s!\n", topic.c_str());
  RespMQTTMessage(topic);
  if (anonymous) {
    real_login_state_ = 2;
    const int32_t state = self.GetInt("self", "RunningState", -1);
    TraceLine(log_, 0, "Anonymous mqtt login success, current running state=[%s]\n",
              shell::RunningStateName(state));
    if (state == 9 || state == 11) {
      TraceLine(log_, 0, "Anonymous mqtt login finished, post BindHost immediately\n");
      Post(kModuleIdManager, kMsgBindHost);
      self.SetInt("self", "RunningState", 13);
    } else {
      TraceLine(log_, 0,
                "Anonymous mqtt login finished, switch running state to HOST_RUNNING_ANONYMOUS only\n");
      self.SetInt("self", "RunningState", 3);
    }
  } else if (parsed) {
    real_login_state_ = 1;
    first_login_ = 1;
    self.SetInt("self", "RunningState", 14);
    const int32_t type = self.GetInt("self", "Hosttype", -1);
    if (type == 2 || type == 5 || type == 6 || type == 8) Post(kModuleIdHttpClient, kMsgHostConfigPull);
    if (type == 2 || type == 6 || type == 3 || type == 7) {
      std::atomic_ref<int32_t>(host.fresh_mode).store(0);
      Post(kModuleIdHttpClient, kMsgPullDeviceList);
      TraceLine(log_, 0, "CmdXMBS_ISmartHost_PullDeviceList 111 !\n");
    }
  }
  return 0;
}

}  // namespace legacy::mqtt
