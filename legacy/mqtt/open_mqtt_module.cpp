#include "legacy/mqtt/open_mqtt_module.h"

#include <MQTTClient.h>
#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "legacy/devices/host_data.h"
#include "legacy/mqtt/mqtt_client.h"
#include "legacy/mqtt/paho_support.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/text_utils.h"
#include "legacy/xmbs/trace_log.h"

// Lock order: ports_mutex_ is never held while a port's client_mutex or lock is taken.

namespace legacy::mqtt {
using namespace legacy::xmbs;

namespace {

constexpr uint32_t kMsgReceive = kMsgMqttReceive;
constexpr uint32_t kMsgUpEventDrain = 0xA100;
constexpr uint32_t kKeyReceivedPayload = 0x5A0054;
constexpr uint32_t kKeyFlashTime = 0x5A0088;
constexpr uint32_t kKeyChannelFlag = 0x5A0020;
constexpr uint32_t kSweepMs = 10000;
constexpr uint64_t kHealthEveryMs = 60000;

// The code of a v5 call: the library stores its own negative failure codes (such as
// MQTTCLIENT_FAILURE) in the reason code, which no enumerator holds, so the field is read
// as the int it is rather than as the enum.
int ReasonOf(const MQTTResponse& r) {
  static_assert(sizeof(r.reasonCode) == sizeof(int));
  int code = 0;
  std::memcpy(&code, &r.reasonCode, sizeof code);
  return code;
}

uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

std::string DefaultClientId(int32_t hub) { return "kovanta" + std::to_string(hub); }

bool HasUnexpanded(const std::string& s) { return s.find("${") != std::string::npos; }

std::string TrimControl(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

std::optional<std::pair<std::string, std::string>> SplitAt(const std::string& topic,
                                                           const std::string& marker,
                                                           const std::string& reply_marker, size_t min_size) {
  if (topic.size() < min_size) return std::nullopt;
  const size_t at = topic.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::string id = topic.substr(at + marker.size());
  return std::make_pair(topic.substr(0, at) + reply_marker + id, id);
}

}  // namespace

struct COpenMQTTModule::Port {
  struct Outgoing {
    std::string topic, payload;
    int32_t qos = 0, retained = 0;
  };
  OpenMqttPortConfig cfg;
  COpenMQTTModule* module = nullptr;
  // One connect, acknowledgement publish or client drop at a time: the sweep and the
  // port thread may both try to connect, and the message thread publishes acknowledgements.
  std::mutex client_mutex;
  MQTTClient client = nullptr;  // created in AddPort, destroyed under client_mutex
  std::atomic<bool> running{false};
  std::atomic<bool> connected{false};
  std::thread thread;
  std::mutex lock;  // guards out
  std::condition_variable wake;
  std::deque<Outgoing> out;
  std::atomic<uint64_t> next_health{0};
  std::atomic<uint64_t> last_receive{0};
};

std::string ExpandPortVars(const std::string& text, int32_t hub, int32_t pid) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      const size_t close = text.find('}', i + 2);
      if (close == std::string::npos) {
        out.append(text, i, std::string::npos);
        break;
      }
      const std::string name = text.substr(i + 2, close - i - 2);
      if (name == "hub") {
        out += std::to_string(hub);
      } else if (name == "pid") {
        out += std::to_string(pid);
      } else {
        out.append(text, i, close - i + 1);
      }
      i = close + 1;
      continue;
    }
    out += text[i++];
  }
  return out;
}

bool GetPortConfigBool(const PortSettings& settings, const std::string& key, bool def) {
  auto it = settings.find(key);
  if (it == settings.end()) return def;
  for (const char* t : {"1", "true", "TRUE", "True", "yes", "on"})
    if (it->second == t) return true;
  for (const char* f : {"0", "false", "FALSE", "False", "no", "off"})
    if (it->second == f) return false;
  return def;
}

std::optional<std::pair<std::string, std::string>> SplitRrpcRequestTopic(const std::string& topic) {
  return SplitAt(topic, "/rrpc/request/", "/rrpc/response/", 14);
}

std::optional<std::pair<std::string, std::string>> SplitRequestTopic(const std::string& topic) {
  return SplitAt(topic, "/request/", "/response/", 9);
}

COpenMQTTModule::COpenMQTTModule(uint32_t id, const XMBS_CTstring& name, XMBS_TraceLog* log)
    : NetCommAgentBase(log), log_(log), module_id_(id) {
  XMBS_RegisterModule(this, id);
  XMBS_RegisterAgentName(this, name.c_str());
  // The 10 s sweep must not hold a stop.
  SetDropTimersOnStop(true);
  BindUpEventHandler();
  Start();
  SetTimer(kTimerOpenMqttSweep, kSweepMs, 0);
  TraceLine(log_, 0, "[OpenMQTT] start: id=%u name=%s\n", id, name.c_str());
}

COpenMQTTModule::~COpenMQTTModule() {
  StopAll();
  Stop();
  TraceLine(log_, 0, "[OpenMQTT] stop\n");
}

std::shared_ptr<COpenMQTTModule::Port> COpenMQTTModule::FindPort(int32_t port_id) {
  std::lock_guard lock(ports_mutex_);
  auto it = ports_.find(port_id);
  return it == ports_.end() ? nullptr : it->second;
}

bool COpenMQTTModule::IsConnected(int32_t port_id) {
  auto port = FindPort(port_id);
  return port != nullptr && port->connected;
}

OpenMqttPortConfig COpenMQTTModule::ReadPortConfig(const ChannelRecord& record) {
  const PortSettings s(record.settings.begin(), record.settings.end());
  const int32_t hub = devices::SmartHostData::Instance().devvar.GetInt("self", "HubID", -1);
  const int32_t pid = record.pid;
  OpenMqttPortConfig c;
  c.port_id = pid;
  c.url = GetPortConfigString(s, "mqtt.url");
  c.client_id = GetPortConfigString(s, "mqtt.client_id", DefaultClientId(hub));
  c.username = GetPortConfigString(s, "mqtt.username");
  c.password = GetPortConfigString(s, "mqtt.password");
  RememberSecret(c.password, SecretLife::kLasting);  // the library's trace and a broker's echo reach the log
  c.keepalive = GetPortConfigInt(s, "mqtt.keepalive", 60);
  if (c.keepalive < 1) c.keepalive = 60;
  c.qos = GetPortConfigInt(s, "mqtt.qos", 0);
  c.reconnect_ms = GetPortConfigInt(s, "mqtt.reconnect_ms", 5000);
  if (c.reconnect_ms < 101) c.reconnect_ms = 100;
  c.tls_ca = GetPortConfigString(s, "mqtt.tls.ca");
  c.tls_cert = GetPortConfigString(s, "mqtt.tls.cert");
  c.tls_key = GetPortConfigString(s, "mqtt.tls.key");
  c.tls_insecure = GetPortConfigBool(s, "mqtt.tls.insecure", false);
  c.will_topic = GetPortConfigString(s, "mqtt.lwt.topic", "/gateway/status/" + DefaultClientId(hub));
  c.will_payload = GetPortConfigString(s, "mqtt.lwt.payload");
  c.will_qos = GetPortConfigInt(s, "mqtt.lwt.qos", 0);
  c.will_retained = GetPortConfigBool(s, "mqtt.lwt.retained", false);

  if (c.client_id.empty()) {
    c.client_id = DefaultClientId(hub);
  } else {
    c.client_id = ExpandPortVars(c.client_id, hub, pid);
    if (c.client_id.empty() || HasUnexpanded(c.client_id)) {
      c.client_id = DefaultClientId(hub);
      TraceLine(log_, 0, "[OpenMQTT] pid=%d client_id vars missing, fallback to %s\n", pid,
                c.client_id.c_str());
    }
  }
  const std::string default_will = "/gateway/status/" + DefaultClientId(hub);
  if (c.will_topic.empty()) c.will_topic = default_will;
  c.will_topic = ExpandPortVars(c.will_topic, hub, pid);
  if (c.will_topic.empty() || (c.will_topic.size() > 1 && HasUnexpanded(c.will_topic))) {
    TraceLine(log_, 0, "[OpenMQTT] pid=%d lwt topic vars missing, fallback to %s\n", pid,
              default_will.c_str());
    c.will_topic = default_will;
  }
  if (!c.will_payload.empty()) {
    c.will_payload = ExpandPortVars(c.will_payload, hub, pid);
    if (c.will_payload.empty() || HasUnexpanded(c.will_payload)) {
      TraceLine(log_, 0, "[OpenMQTT] pid=%d lwt payload vars missing, fallback to 'offline'\n", pid);
      c.will_payload = "offline";
    }
  }

  std::vector<std::string> raw;
  const std::string list = GetPortConfigString(s, "mqtt.sub");
  size_t from = 0;
  while (from <= list.size()) {
    const size_t comma = list.find(',', from);
    const std::string item =
        TrimControl(list.substr(from, comma == std::string::npos ? comma : comma - from));
    if (!item.empty()) raw.push_back(item);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  for (const auto& [key, value] : s) {
    if (key.size() > 9 && key.starts_with("mqtt.sub.")) raw.push_back(value);
  }
  const std::string default_topic = "/gateway/message/" + DefaultClientId(hub);
  if (raw.empty()) raw.push_back(default_topic);
  std::set<std::string> seen;
  for (const std::string& t : raw) {
    const std::string e = ExpandPortVars(t, hub, pid);
    if (e.empty() || (e.size() > 1 && HasUnexpanded(e))) continue;
    if (seen.insert(e).second) c.topics.push_back(e);
  }
  if (c.topics.empty()) c.topics.push_back(default_topic);
  return c;
}

int COpenMQTTModule::AddPort(const ChannelRecord& record) {
  if (record.pid < 1) {
    TraceLine(log_, 0, "[OpenMQTT] invalid pid\n");
    return 0;
  }
  if (FindPort(record.pid) != nullptr) return record.pid;
  auto port = std::make_shared<Port>();
  port->cfg = ReadPortConfig(record);
  port->module = this;
  const int32_t pid = record.pid;
  if (port->cfg.url.empty() || port->cfg.client_id.empty()) {
    TraceLine(log_, 0, "[OpenMQTT] pid=%d invalid config (url/client_id empty)\n", pid);
    return 0;
  }
  PahoGlobalInit(nullptr);
  const int rc = MQTTClient_create(&port->client, port->cfg.url.c_str(), port->cfg.client_id.c_str(),
                                   MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  if (rc != MQTTCLIENT_SUCCESS) {
    TraceLine(log_, 0, "[OpenMQTT] pid=%d create rc=%d\n", pid, rc);
    return 0;
  }
  MQTTClient_setCallbacks(
      port->client, port.get(),
      [](void* context, char* cause) {
        auto* p = static_cast<Port*>(context);
        p->connected = false;
        TraceLine(p->module->log_, 0, "[OpenMQTT] pid=%d connlost cause=%s\n", p->cfg.port_id,
                  cause != nullptr ? cause : "");
      },
      [](void* context, char* topic, int topic_len, MQTTClient_message* message) {
        return COpenMQTTModule::OnMessageArrived(context, topic, topic_len, message);
      },
      [](void*, MQTTClient_deliveryToken) {});
  {
    std::lock_guard lock(ports_mutex_);
    if (ports_.count(pid) != 0) {  // another caller added it meanwhile
      MQTTClient_destroy(&port->client);
      return pid;
    }
    port->running = true;
    ports_[pid] = port;
    port->thread = std::thread([this, port] { PortIoThread(port); });
  }
  TraceLine(log_, 0, "[OpenMQTT] pid=%d added, url=%s\n", pid, port->cfg.url.c_str());
  return pid;
}

bool COpenMQTTModule::ConnectPort(Port& port) {
  if (port.connected) return true;
  std::lock_guard lock(port.client_mutex);
  if (port.connected) return true;  // the other caller connected it meanwhile
  if (port.client == nullptr) return false;
  const OpenMqttPortConfig& c = port.cfg;
  const int32_t pid = c.port_id;
  MQTTClient_SSLOptions ssl = MQTTClient_SSLOptions_initializer;
  const bool use_tls = !c.tls_ca.empty() || !c.tls_cert.empty() || !c.tls_key.empty() ||
                       c.url.starts_with("ssl://") || c.url.starts_with("wss://");
  if (use_tls) {
    if (!c.tls_ca.empty()) ssl.trustStore = c.tls_ca.c_str();
    if (!c.tls_cert.empty()) ssl.keyStore = c.tls_cert.c_str();
    if (!c.tls_key.empty()) ssl.privateKey = c.tls_key.c_str();
    // A checked certificate must also name the host it came from.
    ssl.enableServerCertAuth = c.tls_insecure ? 0 : 1;
    ssl.verify = c.tls_insecure ? 0 : 1;
  }
  MQTTClient_willOptions will = MQTTClient_willOptions_initializer;
  will.topicName = c.will_topic.c_str();
  will.message = c.will_payload.c_str();
  will.qos = c.will_qos;
  will.retained = c.will_retained ? 1 : 0;

  MQTTClient_connectOptions v5 = MQTTClient_connectOptions_initializer5;
  v5.keepAliveInterval = c.keepalive < 1 ? 60 : c.keepalive;
  v5.cleanstart = 1;
  v5.reliable = 1;
  v5.connectTimeout = 30;
  if (!c.username.empty()) v5.username = c.username.c_str();
  if (!c.password.empty()) v5.password = c.password.c_str();
  if (!c.will_topic.empty()) v5.will = &will;
  if (use_tls) v5.ssl = &ssl;
  MQTTResponse r5 = MQTTClient_connect5(port.client, &v5, nullptr, nullptr);
  const int reason = ReasonOf(r5);
  TraceLine(log_, 0, "[OpenMQTT] pid=%d connect5 reason=%d props=%p\n", pid, reason,
            static_cast<void*>(r5.properties));
  MQTTResponse_free(r5);
  if (reason != 0) {
    TraceLine(log_, 0, "[OpenMQTT] pid=%d connect5 rc=%d, fallback to v3.1.1\n", pid, reason);
    MQTTClient_connectOptions v3 = MQTTClient_connectOptions_initializer;
    v3.keepAliveInterval = v5.keepAliveInterval;
    v3.cleansession = 1;
    v3.reliable = 1;
    v3.connectTimeout = 30;
    v3.username = v5.username;
    v3.password = v5.password;
    v3.will = v5.will;
    v3.ssl = v5.ssl;
    const int rc = MQTTClient_connect(port.client, &v3);
    if (rc != MQTTCLIENT_SUCCESS) {
      TraceLine(log_, 0, "[OpenMQTT] pid=%d connect rc=%d\n", pid, rc);
      return false;
    }
  }
  port.connected = true;
  SetNoDelayTowardsPort(BrokerPortOf(c.url));
  TraceLine(log_, 0, "[OpenMQTT] pid=%d connected (v5=%s)\n", pid, "fallback? rc==0:maybe");
  for (const std::string& topic : c.topics) {
    MQTTSubscribe_options opts = MQTTSubscribe_options_initializer;
    MQTTResponse s5 = MQTTClient_subscribe5(port.client, topic.c_str(), c.qos, &opts, nullptr);
    int rc = ReasonOf(s5);
    MQTTResponse_free(s5);
    if (rc != 0) rc = MQTTClient_subscribe(port.client, topic.c_str(), c.qos);
    TraceLine(log_, 0, "[OpenMQTT] pid=%d subscribe '%s' rc=%d\n", pid, topic.c_str(), rc);
  }
  return true;
}

void COpenMQTTModule::PortIoThread(std::shared_ptr<Port> port) {
  const int32_t pid = port->cfg.port_id;
  for (;;) {
    if (!port->running) {
      TraceLine(log_, 0, "[OpenMQTT] pid=%d io_thread exit\n", pid);
      return;
    }
    if (!port->connected && !ConnectPort(*port)) {
      std::unique_lock lock(port->lock);
      port->wake.wait_for(lock, std::chrono::milliseconds(std::max(port->cfg.reconnect_ms, 100)),
                          [&] { return !port->running; });
      continue;
    }
    const uint64_t now = SteadyMs();
    if (port->next_health == 0 || now >= port->next_health) {
      size_t queued = 0;
      {
        std::lock_guard lock(port->lock);
        queued = port->out.size();
      }
      const uint64_t last = port->last_receive;
      TraceLine(log_, 1, "[OpenMQTT] HEALTH pid=%d connected=%d queued=%zu since_last_io=%llums\n", pid,
                port->connected ? 1 : 0, queued, static_cast<unsigned long long>(last == 0 ? 0 : now - last));
      port->next_health = now + kHealthEveryMs;
    }
    {
      std::unique_lock lock(port->lock);
      if (port->out.empty())
        port->wake.wait_for(lock, std::chrono::milliseconds(20),
                            [&] { return !port->running || !port->out.empty(); });
      while (!port->out.empty()) {
        Port::Outgoing o = std::move(port->out.front());
        port->out.pop_front();
        lock.unlock();
        if (port->connected) {
          MQTTClient_message m = MQTTClient_message_initializer;
          m.payload = const_cast<char*>(o.payload.data());
          m.payloadlen = static_cast<int>(o.payload.size());
          m.qos = o.qos;
          m.retained = o.retained != 0 ? 1 : 0;
          MQTTClient_deliveryToken token = 0;
          const int rc = MQTTClient_publishMessage(port->client, o.topic.c_str(), &m, &token);
          TraceLine(log_, 1, "[OpenMQTT] pid=%d PUB '%s' len=%d rc=%d\n", pid, o.topic.c_str(), m.payloadlen,
                    rc);
        }
        lock.lock();
      }
    }
    if (port->connected) {
      MQTTClient_yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

bool COpenMQTTModule::QueueOutgoing(int32_t port_id, const std::string& topic, const std::string& payload,
                                    int32_t qos, int32_t retained) {
  auto port = FindPort(port_id);
  if (port == nullptr) return false;
  {
    std::lock_guard lock(port->lock);
    port->out.push_back({topic, payload, qos, retained});
  }
  port->wake.notify_all();
  return true;
}

void COpenMQTTModule::StopPort(Port& port) {
  port.running = false;
  port.wake.notify_all();
  if (port.thread.joinable()) {
    if (port.thread.get_id() == std::this_thread::get_id()) {
      TraceLine(log_, 0, "[OpenMQTT] pid=%d stop from its own thread refused\n", port.cfg.port_id);
      return;
    }
    port.thread.join();
  }
  std::lock_guard lock(port.client_mutex);
  if (port.client == nullptr) return;
  if (port.connected) MQTTClient_disconnect(port.client, 5000);
  MQTTClient_destroy(&port.client);
  port.client = nullptr;
  port.connected = false;
}

bool COpenMQTTModule::RemovePort(int32_t port_id) {
  std::shared_ptr<Port> port;
  {
    std::lock_guard lock(ports_mutex_);
    auto it = ports_.find(port_id);
    if (it == ports_.end()) return false;
    port = it->second;
    ports_.erase(it);
  }
  StopPort(*port);
  return true;
}

void COpenMQTTModule::StopAll() {
  std::map<int32_t, std::shared_ptr<Port>> ports;
  {
    std::lock_guard lock(ports_mutex_);
    ports.swap(ports_);
  }
  for (auto& [id, port] : ports) StopPort(*port);
}

void COpenMQTTModule::OnTimer(uint32_t timer_id, uint32_t) {
  if (timer_id != kTimerOpenMqttSweep) return;
  std::vector<std::shared_ptr<Port>> ports;
  {
    std::lock_guard lock(ports_mutex_);
    for (auto& [id, port] : ports_) ports.push_back(port);
  }
  for (auto& port : ports) {
    if (port->running && !port->connected) (void)ConnectPort(*port);
  }
  SetTimer(kTimerOpenMqttSweep, kSweepMs, 0);
}

int COpenMQTTModule::OnMessageArrived(void* context, char* topic, int topic_len, void* message) {
  auto* port = static_cast<Port*>(context);
  auto* m = static_cast<MQTTClient_message*>(message);
  if (port != nullptr && port->module != nullptr && m != nullptr) {
    UpEvent e;
    e.kind = kUpEventMqttMessage;
    e.portId = port->cfg.port_id;
    e.connId = 0;
    if (topic != nullptr) e.topic = topic_len > 0 ? std::string(topic, topic_len) : std::string(topic);
    if (m->payloadlen > 0) e.data.assign(static_cast<const char*>(m->payload), m->payloadlen);
    e.meta["qos"] = m->qos == 2 ? "2" : m->qos == 1 ? "1" : "0";
    e.meta["retained"] = m->retained ? "1" : "0";
    port->last_receive = SteadyMs();
    port->module->PushUpEvent(e);
  }
  if (m != nullptr) MQTTClient_freeMessage(&m);
  if (topic != nullptr) MQTTClient_free(topic);
  return 1;
}

int COpenMQTTModule::OnMessage(XMBS_CTpdu& msg) {
  if (msg.msgId == kMsgUpEventDrain) return NetCommAgentBase::OnMessage(msg);
  if (msg.msgId == kMsgReceive) HandleMQTTReceive(msg);
  return 0;
}

void COpenMQTTModule::OnUpEvent(const UpEvent& e) {
  if (e.kind != kUpEventMqttMessage) return;
  auto meta = [&](const char* k) {
    auto it = e.meta.find(k);
    return it == e.meta.end() ? std::string() : it->second;
  };
  TraceLine(log_, 0, "[OpenMQTT] RX topic='%s' len=%d meta{qos=%s retained=%s resp=%s cid=%s}\n",
            e.topic.c_str(), static_cast<int>(e.data.size()), meta("qos").c_str(), meta("retained").c_str(),
            meta("resp_topic").c_str(), meta("correlation_id").c_str());
  // A skill payload may carry credentials among its parameters; the log shows them masked.
  TraceLine(log_, 0, "[OpenMQTT] RX payload ='%s'\n", MaskJsonSecrets(e.data).c_str());
  {
    XMBS_CTpdu m;
    m.sender = module_id_;
    m.receiver = module_id_;
    m.msgId = kMsgReceive;
    m.SetString(kKeyReceivedPayload, e.data.c_str());
    m.SetString(kKeyTopic, e.topic.c_str());
    (void)PostMessage(m);
  }
  std::string reply = meta("resp_topic"), cid = meta("correlation_id"), message_id;
  if (reply.empty()) {
    auto split = SplitRrpcRequestTopic(e.topic);
    if (!split) split = SplitRequestTopic(e.topic);
    if (split) {
      reply = split->first;
      cid = split->second;
    }
  }
  if (reply.empty() && !e.data.empty()) {
    std::string text = e.data;
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    Json::Reader reader;
    Json::Value v;
    if (ParseJsonDocument(reader, text, v, false) && v.isObject()) {
      if (v.isMember("resptopic") && v["resptopic"].isString()) reply = v["resptopic"].asString();
      if (cid.empty()) {
        if (v.isMember("cid") && v["cid"].isString()) {
          cid = v["cid"].asString();
        } else if (v.isMember("correlation_id") && v["correlation_id"].isString()) {
          cid = v["correlation_id"].asString();
        }
      }
      if (v.isMember("messageId") && v["messageId"].isString()) message_id = v["messageId"].asString();
    }
  }
  auto port = FindPort(e.portId);
  if (reply.empty() && port != nullptr) reply = "/gateway/resp/" + port->cfg.client_id;
  std::string ack = "{\"ok\":true";
  if (!cid.empty()) ack += ",\"cid\":" + JsonQuoted(cid);
  if (port != nullptr) ack += ",\"id\":" + JsonQuoted(port->cfg.client_id);
  if (!message_id.empty()) ack += ",\"messageId\":" + JsonQuoted(message_id);
  ack += ",\"ts\":" + std::to_string(SteadyMs()) + "}";
  if (port == nullptr || !port->connected || reply.empty()) return;
  int rc = 0;
  {
    std::lock_guard lock(port->client_mutex);
    if (port->client == nullptr) return;
    MQTTResponse r = MQTTClient_publish5(port->client, reply.c_str(), static_cast<int>(ack.size()),
                                         ack.data(), port->cfg.qos, 0, nullptr, nullptr);
    rc = ReasonOf(r);
    MQTTResponse_free(r);
    if (rc != 0) {
      MQTTClient_message m = MQTTClient_message_initializer;
      m.payload = ack.data();
      m.payloadlen = static_cast<int>(ack.size());
      m.qos = port->cfg.qos;
      m.retained = 0;
      rc = MQTTClient_publishMessage(port->client, reply.c_str(), &m, nullptr);
    }
  }
  TraceLine(log_, 0, "[OpenMQTT] pid=%d publish '%s' len=%d qos=%d retained=%d rc=%d\n", port->cfg.port_id,
            reply.c_str(), static_cast<int>(ack.size()), port->cfg.qos, 0, rc);
  if (port->connected)
    TraceLine(log_, 0, "[OpenMQTT] RESP pid=%d topic='%s' payload=%s\n", port->cfg.port_id, reply.c_str(),
              ack.c_str());
}

void COpenMQTTModule::HandleMQTTReceive(const XMBS_CTpdu& msg) {
  XMBS_CTstring payload_text, topic_text;
  (void)msg.GetString(kKeyReceivedPayload, &payload_text);
  (void)msg.GetString(kKeyTopic, &topic_text);
  const std::string payload = payload_text.c_str();
  TraceLine(log_, 0, "HandleMQTTReceive:[%s]\n", MaskJsonSecrets(payload).c_str());
  Json::Reader reader;
  Json::Value v;
  if (!ParseJsonDocument(reader, payload, v, false) || !v.isObject()) return;
  TraceLine(log_, 0, "HandleMQTTReceive:parse OK\n");
  bool skill = false;
  for (const char* name : {"thought", "ui", "python", "skill_id", "skill", "skillcall"})
    skill = skill || v.isMember(name);
  if (v.isMember("cmd_type") && v["cmd_type"].isString()) {
    const std::string t = v["cmd_type"].asString();
    skill = skill || t == "skill" || t == "skillcall";
  }
  if (skill) {
    XMBS_CTpdu m;
    m.sender = module_id_;
    m.receiver = kModuleIdSkillCall;
    m.msgId = kMsgSkillRequest;
    m.SetString(kKeyTopic, topic_text.c_str());
    m.SetString(kKeyPayload, payload.c_str());
    (void)PostMessage(m);
    TraceLine(log_, 0, "[OpenMQTT] route skill payload to SkillCallModule\n");
    return;
  }
  auto text = [&](const char* name, bool* has) {
    *has = v.isMember(name) && v[name].isString();
    return *has ? v[name].asString() : std::string();
  };
  bool has_dev = false, has_cmd = false, has_value = false;
  const std::string dev_id = text("dev_id", &has_dev);
  const std::string cmd = text("cmd", &has_cmd);
  const std::string value = text("value", &has_value);
  if (!has_dev) {
    // Without a device id there is no device to look up.
    TraceLine(log_, 0, "HandleMQTTReceive: no dev_id, device command ignored\n");
    return;
  }
  DoPowerMeter(dev_id, cmd, value, has_cmd, has_value);
}

void COpenMQTTModule::DoPowerMeter(const std::string& dev_id, const std::string& cmd,
                                   const std::string& value, bool has_cmd, bool has_value) {
  const uint32_t id = static_cast<uint32_t>(std::strtoul(dev_id.c_str(), nullptr, 10));
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  devices::QMD17InfoNode* device = host.FindDevice(id);
  if (device == nullptr) {
    TraceLine(log_, 0, "HandleMQTTReceive: no device %s\n", dev_id.c_str());
    return;
  }
  if (device->product_code != 4014 || device->b_transit != 4 || !has_cmd) return;
  int32_t flag = -1;
  for (int32_t i = 0; i <= 4; ++i)
    if (cmd == "no_1:" + std::to_string(i)) flag = i;
  if (flag < 0) {
    // Only the five channel commands have a flag.
    TraceLine(log_, 0, "DoPowerMeter: unknown cmd %s ignored\n", cmd.c_str());
    return;
  }
  const int32_t flash = has_value ? static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10)) * 1000 : 0;
  XMBS_CTpdu m;
  m.sender = module_id_;
  m.receiver = kModuleIdPowerMeter;
  m.msgId = kMsgPowerMeter;
  m.SetUInt(kKeyDeviceId, id);
  m.SetUInt(kKeyFlashTime, static_cast<uint32_t>(flash));
  m.SetUInt(kKeyChannelFlag, static_cast<uint32_t>(flag));
  (void)PostMessage(m);
  TraceLine(log_, 0, "DoPowerMeter: nFlag = %d,nFlashTime = %d,nDeviceID=%d\n", flag, flash,
            static_cast<int>(id));
}

}  // namespace legacy::mqtt
