// Registration, login, bind confirmation and the session of the device cloud.
#include <json/reader.h>
#include <json/value.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "legacy/cloudhttp/connect_data.h"
#include "legacy/cloudhttp/http_client.h"
#include "legacy/cloudhttp/transport.h"
#include "legacy/devices/host_data.h"
#include "legacy/platform/profile.h"
#include "legacy/shell/shell_commands.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/text_utils.h"

namespace legacy::cloudhttp {
namespace {

using xmbs::MaskSecret;
using xmbs::XMBS_CTpdu;

constexpr const char* kLoginIni = "./data/Hostserver.ini";
constexpr uint32_t kRespServerInfo = 0x202D0004;
constexpr uint32_t kRespHostReg = 0x202D0016;
constexpr uint32_t kKeyConnectResult = 0x5A002B;
constexpr uint32_t kKeyHomeAddress = 0x5A0069;
constexpr uint32_t kMsgShellResync = 0x402D00CF;
constexpr const char* kInboxPrefix = "vesk/core/inbox/";

std::mutex g_connect_mu;  // guards g_connect and g_api_base
CloudMqttConnectData g_connect;
std::string g_api_base;

devices::DevvarStore& Self() { return devices::SmartHostData::Instance().devvar; }

std::string LoginIniText(const char* section, const char* key, size_t max) {
  char buf[512];
  platform::GetPrivateProfileString(section, key, "", buf, sizeof buf, kLoginIni);
  std::string v = buf;
  if (v.size() > max) v.resize(max);
  return v;
}

void MainLog(const char* fmt, auto... args) {
  if (xmbs::g_main_log != nullptr) xmbs::g_main_log->Print(0, fmt, args...);
}

bool ParseJson(const std::string& text, Json::Value* out) {
  // Refused before the reader, which throws past its own nesting limit: an answer must
  // not end the runtime.
  if (!xmbs::JsonDepthWithin(text, xmbs::kMaxJsonDepth)) return false;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string err;
  return r->parse(text.data(), text.data() + text.size(), out, &err);
}

std::string Compact(const Json::Value& v) {
  std::string t = xmbs::JsonToCompactText(v);
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

std::string Str(const Json::Value& v, const char* name) {
  const Json::Value& m = v.isObject() ? v[name] : Json::Value::nullSingleton();
  return m.isString() ? m.asString() : std::string();
}
int Int(const Json::Value& v, const char* name) {
  const Json::Value& m = v.isObject() ? v[name] : Json::Value::nullSingleton();
  return m.isInt() ? m.asInt() : 0;
}

// The api text without an http(s) scheme and, when one was removed, one final "/".
std::string ApiBase(std::string api) {
  for (const char* scheme : {"https://", "http://"}) {
    if (api.starts_with(scheme)) {
      api.erase(0, std::strlen(scheme));
      if (!api.empty() && api.back() == '/') api.pop_back();
      break;
    }
  }
  if (api.size() > 127) api.resize(127);
  return api;
}

Json::Value HostBody(bool registration) {
  devices::DevvarStore& self = Self();
  Json::Value b(Json::objectValue);
  b["chip_id"] = self.GetText("self", "ChipID");
  const std::string cid = self.GetText("self", "CID");
  if (!registration && !cid.empty() && cid.find("ff:ff:ff:ff") == std::string::npos) b["channel_id"] = cid;
  b["channel_type"] = "3";
  b["mac"] = self.GetText("self", "MAC");
  b["net_type"] = std::to_string(self.GetInt("self", "nettype", -1));
  b["mask"] = self.GetInt("self", "mask", -1);
  b["internal_ip"] = self.GetText("self", "Localip");
  b["ip"] = self.GetText("self", "Localip");
  b["app_id"] = 888;
  b["ver_name"] = std::string(__DATE__) + "/20241001";
  b["product_code"] = std::to_string(self.GetInt("self", "product_code", -1));
  if (registration) b["support_https"] = "1";
  return b;
}

uint32_t Word(uint32_t pid, uint32_t cid) { return (pid << 16) | (cid & 0xFFFF); }

}  // namespace

void MaskAnswerForShell(Json::Value& value, const char* keep) {
  if (value.isString()) {
    std::string text = value.asString();
    if (xmbs::MaskKnownSecrets(&text)) value = text;
  } else if (value.isArray()) {
    for (Json::Value& item : value) MaskAnswerForShell(item, nullptr);
  } else if (value.isObject()) {
    for (const std::string& name : value.getMemberNames())
      if (keep == nullptr || name != keep) MaskAnswerForShell(value[name], nullptr);
  }
}

CloudMqttConnectData CloudConnectSnapshot() {
  std::lock_guard l(g_connect_mu);
  return g_connect;
}
void StoreCloudConnect(const CloudMqttConnectData& data) {
  std::lock_guard l(g_connect_mu);
  g_connect = data;
}
std::string CloudApiBase() {
  std::lock_guard l(g_connect_mu);
  return g_api_base;
}
void StoreCloudApiBase(const std::string& base) {
  std::lock_guard l(g_connect_mu);
  g_api_base = base;
}

std::string CloudAccessKey() {
  std::string key;
  if (const char* env = std::getenv("TESSI_LEGACY_ACCESS_KEY"); env != nullptr && *env != 0) {
    key = env;
  } else {
    char buf[256];
    platform::GetPrivateProfileString("UTMQ", "AccessKey", "", buf, sizeof buf, kLoginIni);
    key = buf;
  }
  xmbs::RememberSecret(key, xmbs::SecretLife::kLasting);
  return key;
}

bool IsHeadlessProvisionRequest(const std::string& req_id) {
  const std::string want = Self().GetText("self", "HeadlessProvisionReqID");
  return !want.empty() && strcasecmp(want.c_str(), req_id.c_str()) == 0;
}

void SendHeadlessProvisionProgress(const std::string& req_id, const char* stage, int code,
                                   const std::string& msg, const Json::Value* extra) {
  if (xmbs::g_module_http_client == nullptr || !IsHeadlessProvisionRequest(req_id)) return;
  devices::DevvarStore& self = Self();
  const int32_t pid = self.GetInt("self", "HeadlessProvisionSocketPID", -1);
  if (pid <= 0) return;
  const int32_t cid = self.GetInt("self", "HeadlessProvisionSocketCID", 0);
  Json::Value v(Json::objectValue);
  v["cmd"] = "headless_provision_progress";
  v["stage"] = stage != nullptr ? stage : "";
  v["code"] = code;
  v["msg"] = msg;
  v["req_id"] = req_id;
  v["session"] = self.GetText("self", "HeadlessProvisionSession");
  const std::string ssid = self.GetText("self", "HeadlessProvisionTargetSSID");
  if (!ssid.empty()) v["target_wifi_ssid"] = ssid;
  if (extra != nullptr && extra->isObject())
    for (const std::string& k : extra->getMemberNames()) v[k] = (*extra)[k];
  XMBS_CTpdu pdu;
  pdu.sender = xmbs::kModuleIdHttpClient;
  pdu.receiver = xmbs::kModuleIdSocket;
  pdu.msgId = kMsgSendSocketCmd;
  (void)pdu.SetString(kKeyPayload, Compact(v).c_str());
  (void)pdu.SetUInt(kKeyFrameType, 87);
  (void)pdu.SetUInt(kKeyConnection, Word(static_cast<uint32_t>(pid), static_cast<uint32_t>(cid)));
  (void)xmbs::g_module_http_client->PostMessage(pdu);
}

void TriggerWorkflowShellSync(int32_t pid, int32_t cid, xmbs::XMBS_TraceLog* log) {
  if (pid <= 0 || xmbs::g_module_http_client == nullptr) return;
  Self().SetInt("self", "AssistantSocketPID", pid);
  Self().SetInt("self", "AssistantSocketCID", cid);
  XMBS_CTpdu pdu;
  pdu.sender = xmbs::kModuleIdHttpClient;
  pdu.receiver = xmbs::kModuleIdWorkflowEngine;
  pdu.msgId = kMsgShellResync;
  (void)pdu.SetUInt(kKeyConnection, Word(static_cast<uint32_t>(pid), static_cast<uint32_t>(cid)));
  (void)xmbs::g_module_http_client->PostMessage(pdu);
  if (log != nullptr) log->Print(0, "[LOGIN_FLOW] trigger workflow shell sync pid=%d cid=%d\n", pid, cid);
}

void HttpserverClient::PostResult(uint32_t msg_id, uint32_t result, const std::string* home) const {
  XMBS_CTpdu pdu;
  pdu.sender = own_id_;
  pdu.receiver = xmbs::kModuleIdManager;
  pdu.msgId = msg_id;
  (void)pdu.SetUInt(kKeyConnectResult, result);
  if (home != nullptr) (void)pdu.SetString(kKeyHomeAddress, home->c_str());
  (void)const_cast<HttpserverClient*>(this)->PostMessage(pdu);
}

// Shell frames go to the shell channel as a SendSocketCmd of frame type 0x49.
void HttpserverClient::SendShellFrame(uint32_t pid, uint32_t cid, const std::string& text,
                                      uint32_t type) const {
  XMBS_CTpdu pdu;
  pdu.sender = own_id_;
  pdu.receiver = xmbs::kModuleIdSocket;
  pdu.msgId = kMsgSendSocketCmd;
  (void)pdu.SetString(kKeyPayload, text.c_str());
  (void)pdu.SetUInt(kKeyFrameType, type);
  (void)pdu.SetUInt(kKeyConnection, Word(pid, cid));
  (void)const_cast<HttpserverClient*>(this)->PostMessage(pdu);
}

void HttpserverClient::Request_http_ServerInfo() {
  const int port = CloudPort();
  Log("Get Request_http_ServerInfo\n");
  const std::string body = xmbs::JsonToCompactText(HostBody(false));
  Log("Body = %s\n", xmbs::MaskJsonSecrets(body).c_str());
  int rc = SendHttpPost(
      log_, xmbs::g_cloud_host, port, "/brivex/getServerConn", body,
      [this](const std::string& a) { handle_http_connect_data(a); }, FallbackAddress(), 5, 20);
  if (rc == 0) {
    Log("End  Request_http_ServerInfo\n");
    return;
  }
  Log("HttpClient::SendReq Request_http_ServerInfo ERROR = [%d]\n", rc);
  SetTimer(kTimerServerInfoRetry, kServerInfoRetryMs, 0);
}

void HttpserverClient::Request_http_HostRegToCloud() {
  Log("Get Request_http_HostRegToCloud\n");
  MainLog("Host reset step 4: HTTP CLient Post getServerConn to Cloud\n");
  Log("URL = %s\n", "/brivex/getServerConn");
  const std::string body = xmbs::JsonToCompactText(HostBody(true));
  Log("Body = %s\n", xmbs::MaskJsonSecrets(body).c_str());
  int rc = SendHttpPost(
      log_, xmbs::g_cloud_host, CloudPort(), "/brivex/getServerConn", body,
      [this](const std::string& a) { handle_http_reg_data(a); }, FallbackAddress(), 5, 40);
  if (rc == 0) return;
  MainLog("Host reset step 4-Fail: Func SendReq() Return [%d]\n", rc);
  Log("HttpClient::SendReq ERROR = [%d]\n", rc);
  // The registration's own 30 s timer had no handler; it is not armed, since a pending
  // timer would only hold the module's stop.
  PostResult(kRespHostReg, 1, nullptr);
  Log("End  recv[HttpClient:HandleMessage]:messageID[%u]\n", 0x2D0016u);
}

void HttpserverClient::handle_http_connect_data(const std::string& answer) {
  HandleConnectAnswer(answer, false);
}
void HttpserverClient::handle_http_reg_data(const std::string& answer) { HandleConnectAnswer(answer, true); }

void HttpserverClient::HandleConnectAnswer(const std::string& answer, bool reg) {
  const uint32_t resp = reg ? kRespHostReg : kRespServerInfo;
  Log("[HTTP return]->:[%s]\n", xmbs::MaskJsonSecrets(answer).c_str());
  Json::Value doc;
  if (!ParseJson(answer, &doc) || !doc.isObject()) {
    if (reg) MainLog("Host reset step 4-Fail-4: Parse Josn fail\n");
    PostResult(resp, 6, nullptr);
    Log("trace message\n");
    return;
  }
  const int code = Int(doc, "code");
  Log(reg ? "[handle_http_reg_data]:code[%d]\n" : "[handle_http_connect_data]:code[%d]\n", code);
  if (code == 100108) {
    if (reg)
      MainLog("Host reset step 4-Fail-1: Func handle_http_reg_data() Return ERROR code = [%d]\n", code);
    PostResult(resp, 2, nullptr);
    Log("[code]:[%d],and set b_hub_ok is false\n", code);
    return;
  }
  if (code != 100000) {
    if (code == 100006) RequestSidRefresh(reg ? "reg_data" : "connect_data");
    if (reg)
      MainLog("Host reset step 4-Fail-2: Func handle_http_reg_data() Return ERROR code = [%d]\n", code);
    PostResult(resp, 3, nullptr);
    Log("[code]:[%d], and return\n", code);
    return;
  }
  if (answer.find("connect_server") == std::string::npos) {
    if (reg) MainLog("Host reset step 4-Fail-2: Func handle_http_reg_data() Return connect_server is NULL\n");
    Log("connect_server's data is empty!!\n");
    PostResult(resp, 4, nullptr);
    return;
  }
  const Json::Value& data = doc["data"];
  if (data.isNull() || ((data.isArray() || data.isObject()) && data.empty())) {
    if (reg) MainLog("Host reset step 4-Fail-3: Func handle_http_reg_data() Return data is NULL\n");
    Log("[code]:[%d], but data is empty!!\n", 100000);
    PostResult(resp, 5, nullptr);
    return;
  }
  StoreCloudApiBase(ApiBase(Str(data, "api")));
  const Json::Value& cs = data.isObject() ? data["connect_server"] : Json::Value::nullSingleton();
  CloudMqttConnectData conn = CloudConnectSnapshot();
  conn.server_addr = Str(cs, "server_addr");
  conn.port = Int(cs, "port");
  const bool mqtt = Str(cs, "connect_type") == "mqtt";
  if (mqtt) {
    conn.client_id = Str(cs, "clientid");
    conn.user_name = Str(cs, "username");
    conn.password = Str(cs, "password");
    conn.keep_alive_s = Int(cs, "keep_alive_interval");
    conn.topics.clear();
    const Json::Value& topics = cs.isObject() ? cs["topic"] : Json::Value::nullSingleton();
    if (topics.isArray()) {
      for (const Json::Value& t : topics) {
        const std::string topic = t.isString() ? t.asString() : std::string();
        conn.topics.push_back(topic);
        if (reg) continue;
        Log("MQTT Topid [%s] from http_cloud\n", topic.c_str());
        if (topic.starts_with(kInboxPrefix) && topic.size() > std::strlen(kInboxPrefix)) {
          const long id = std::strtol(topic.c_str() + std::strlen(kInboxPrefix), nullptr, 10);
          if (id > 0 && id <= INT32_MAX) {
            Self().SetInt("self", "GatewayDeviceID", static_cast<int32_t>(id));
            Log("[LOGIN_FLOW] cached GatewayDeviceID=%d from topic=%s\n", static_cast<int>(id),
                topic.c_str());
          }
        }
      }
    }
  }
  xmbs::RememberSecret(conn.password, xmbs::SecretLife::kLasting);
  StoreCloudConnect(conn);
  if (mqtt) {
    Log("MQTT client id [%s], password given [%s]\n", conn.client_id.c_str(),
        conn.password.empty() ? "no" : "yes");
    if (!reg) {
      {
        std::unique_lock l(xmbs::g_net_status_lock);
        xmbs::g_net_status = 1;
      }
      devices::SmartHostData::Instance().g_net_status = 1;
      Self().SetInt("self", "netstate", 1);
      if (Self().GetText("self", "Localip").empty()) (void)Self().SetText("self", "Localip", "127.0.0.1");
      Log("[HTTP_NET] promote network state to NET_INTERNET after successful cloud response\n");
    }
  }
  std::string home;
  {
    std::lock_guard l(login_mu_);
    home = home_address_;
  }
  if (data.isObject() && data.isMember("home_addr")) {
    const std::string addr = Str(data, "home_addr");
    if (addr.empty()) {
      if (!reg) {
        PostResult(resp, 8, &home);
        Log("home_addr is empty, will anymos login\n");
        return;
      }
      Log("Home_addr is null\n");
    } else {
      home.clear();
      for (char c : addr) {
        if (home.size() >= 11 || std::isspace(static_cast<unsigned char>(c))) break;
        home.push_back(c);
      }
      {
        std::lock_guard l(login_mu_);
        home_address_ = home;
      }
      (void)platform::WritePrivateProfileString("IOT", "address", home.c_str(), kLoginIni);
      Log("Home_addr = [%s]\n", home.c_str());
      if (reg) MainLog("Host reset step 4-Success: WritePrivateProfileString address/addr_lastfield/mask\n");
    }
  }
  if (reg) {
    PostResult(resp, 0, &home);
    MainLog("trace message\n");
    return;
  }
  devices::SmartHostData::Instance().address = home;
  PostResult(resp, 0, nullptr);
}

void HttpserverClient::Request_http_BindHost(const XMBS_CTpdu& pdu) {
  devices::DevvarStore& self = Self();
  xmbs::XMBS_CTstring account_s, chip_s, req_s;
  (void)pdu.GetString(0x5A0008, &account_s);
  (void)pdu.GetString(0x5A000C, &chip_s);
  (void)pdu.GetString(0x5A004E, &req_s);
  uint32_t conn = 0, product = 0;
  (void)pdu.GetUInt(kKeyConnection, &conn);
  (void)pdu.GetUInt(0x5A0051, &product);
  std::string account = account_s.c_str(), chip = chip_s.c_str();
  const std::string req_id = req_s.c_str();
  if (account.empty())
    account = self.GetText("self", "Mobile");
  else
    (void)self.SetText("self", "Mobile", account.c_str());
  if (chip.empty())
    chip = self.GetText("self", "ChipID");
  else
    (void)self.SetText("self", "ChipID", chip.c_str());
  int32_t product_code = static_cast<int32_t>(product);
  if (product != 0)
    self.SetInt("self", "product_code", product_code);
  else
    product_code = self.GetInt("self", "product_code", -1);
  const std::string previous = LoginIniText("IOT", "mobile", 63);
  Log("Request_http_BindHost strMobile = [%s],chipid=[%s],prdid=[%d],req_id=[%s]\n",
      MaskSecret(account).c_str(), chip.c_str(), product_code, req_id.c_str());
  const char* path = req_id.empty() ? "/console/bindscreen" : "/brivex/dev/applogin";
  const std::string host = GetCloudHost();
  const int port = CloudPort();
  const std::string key = CloudAccessKey();
  if (key.empty()) {
    // No key is compiled in: without a configured one the cloud would refuse us anyway.
    Log("[Bind host] access key not configured\n");
    SendHeadlessProvisionProgress(req_id, "failed", 500, "headless device bind cloud failed", nullptr);
    if (IsHeadlessProvisionRequest(req_id)) shell::ClearHeadlessProvisionState();
    // A shell login waits for its loginresp: it gets the failed login's code.
    if (!req_id.empty() && (conn >> 16) != 0) {
      Json::Value reply(Json::objectValue);
      reply["code"] = 100001;
      reply["msg"] = "access key not configured";
      reply["req_id"] = req_id;
      reply["cmd"] = "loginresp";
      const std::string text = Compact(reply);
      Log("[handle_http_app_login] send shell loginresp=[%s]\n", text.c_str());
      SendShellFrame(conn >> 16, conn & 0xFFFF, text);
    }
    return;
  }
  Json::Value b(Json::objectValue);
  b["mobile"] = account;
  b["chip_id"] = chip;
  b["access_key"] = key;
  b["pwd"] = self.GetText("self", "AccountPWD");
  // The cloud may echo the body in its answer: the password is masked wherever it shows.
  xmbs::RememberSecret(b["pwd"].asString(), xmbs::SecretLife::kLasting);
  if (!req_id.empty()) {
    b["req_id"] = req_id;
    b["account"] = account;
    b["session"] = chip;
    const std::string hw = self.GetText("self", "AppHWInfo");
    if (!hw.empty()) b["hw_info"] = hw;
  }
  b["product_code"] = std::to_string(product_code);
  const std::string body = xmbs::JsonToCompactText(b);
  Log("Bind host target=[%s:%d%s] body=[%s]\n", host.c_str(), port, path,
      xmbs::MaskJsonSecrets(body).c_str());
  if (IsHeadlessProvisionRequest(req_id)) {
    Json::Value extra(Json::objectValue);
    extra["target"] = host;
    extra["path"] = path;
    SendHeadlessProvisionProgress(req_id, "binding_cloud", 100000, "headless device binding to cloud",
                                  &extra);
  }
  {
    std::lock_guard l(login_mu_);
    login_shell_pid_ = conn >> 16;
    login_shell_cid_ = conn & 0xFFFF;
    login_req_id_ = req_id;
    if (!req_id.empty()) {
      previous_account_ = previous;
      same_account_ = !previous.empty() && strcasecmp(previous.c_str(), account.c_str()) == 0 ? 1 : 0;
      loginresp_deferred_ = 0;
      refresh_notice_pending_ = 0;
      deferred_loginresp_.clear();
      Log("[LOGIN_FLOW] account compare old=[%s] new=[%s] same_account=%d\n", MaskSecret(previous).c_str(),
          MaskSecret(account).c_str(), same_account_);
    }
  }
  for (int i = 0; i < 5; ++i) {
    int rc = SendHttpPost(
        log_, host, port, path, body,
        [this, &req_id](const std::string& a) {
          if (req_id.empty())
            handle_http_reg_data(a);
          else
            handle_http_app_login(a);
        },
        host, 5, 40);
    if (rc == 0) {
      Log("Success [Bind host]................ \n");
      return;
    }
  }
  Log("[Bind host]:error,repeat_num[%d]\n", 5);
  SendHeadlessProvisionProgress(req_id, "failed", 500, "headless device bind cloud failed", nullptr);
  if (IsHeadlessProvisionRequest(req_id)) shell::ClearHeadlessProvisionState();
  MainLog("trace message\n");
}

void HttpserverClient::handle_http_app_login(const std::string& answer) {
  std::string msg = "server_error", req_id;
  bool pending;
  int same;
  {
    std::lock_guard l(login_mu_);
    req_id = login_req_id_;
    pending = !login_req_id_.empty();
    same = same_account_;
  }
  Log("[handle_http_app_login] rsp=[%s]\n", xmbs::MaskJsonSecrets(answer).c_str());
  Json::Value doc, reply;
  int code = 100001;
  if (!ParseJson(answer, &doc) || !doc.isObject()) {
    reply = Json::Value(Json::objectValue);
    reply["code"] = 100001;
    reply["msg"] = "server_error";
  } else {
    reply = doc;
    if (doc.isMember("code")) code = doc["code"].isInt() ? doc["code"].asInt() : 0;
    if (doc["msg"].isString()) msg = doc["msg"].asString();
    if (doc["req_id"].isString()) req_id = doc["req_id"].asString();
    if (code == 100000 && doc.isMember("data")) {
      const std::string mobile = Self().GetText("self", "Mobile");
      (void)platform::WritePrivateProfileString("IOT", "mobile", mobile.c_str(), kLoginIni);
      if (pending && same == 0) {
        std::string prev;
        {
          std::lock_guard l(login_mu_);
          prev = previous_account_;
        }
        Log("[LOGIN_FLOW] account changed, clear local data before mqtt/bootstrap. old=[%s] new=[%s]\n",
            MaskSecret(prev).c_str(), MaskSecret(mobile).c_str());
        LoginCleanLocalData();
      }
      handle_http_connect_data(answer);
    } else {
      Log("[handle_http_app_login] login failed code=[%d] msg=[%s]\n", code, msg.c_str());
    }
  }
  (void)xmbs::MaskKnownSecrets(&msg);  // it reaches the provisioning shell as it is
  if (!reply.isMember("code")) reply["code"] = code;
  if (!reply.isMember("msg")) reply["msg"] = msg;
  if (!reply.isMember("req_id")) reply["req_id"] = req_id;
  const std::string sid = devices::SmartHostData::Instance().sid;
  xmbs::RememberSecret(sid);
  // What the cloud echoed of the request (access key, password) never reaches the shell;
  // the session id the shell is given stays as it is.
  MaskAnswerForShell(reply, "sid");
  if (!reply.isMember("sid") && !sid.empty()) reply["sid"] = sid;
  reply["cmd"] = "loginresp";
  if (reply.isMember("data") && (reply["data"].isObject() || reply["data"].isNull())) {
    const Json::Value data = reply["data"];
    for (const char* k : {"request_key", "chip_id", "home_id", "status", "expires_at"})
      if (data.isObject() && data.isMember(k)) reply[k] = data[k];
    reply.removeMember("data");
  }
  const std::string text = Compact(reply);
  if (IsHeadlessProvisionRequest(req_id)) {
    Json::Value extra(Json::objectValue);
    extra["cloud_code"] = code;
    extra["cloud_req_id"] = req_id;
    for (const char* k : {"home_id", "chip_id", "status", "request_key", "expires_at"})
      if (reply.isMember(k)) extra[k] = reply[k];
    if (code == 100000) {
      SendHeadlessProvisionProgress(req_id, "success", 100000, std::string(22, '?'), &extra);
      shell::ClearHeadlessProvisionState();
    } else if (code == 100109) {
      SendHeadlessProvisionProgress(req_id, "pending_confirm", 100109, "headless device pending confirm",
                                    &extra);
    } else {
      SendHeadlessProvisionProgress(req_id, "failed", code, msg, &extra);
      shell::ClearHeadlessProvisionState();
    }
  }
  if (!pending) return;
  uint32_t pid, cid;
  {
    std::lock_guard l(login_mu_);
    if (code == 100000 && same_account_ == 0) {
      deferred_loginresp_ = text;
      loginresp_deferred_ = 1;
      refresh_notice_pending_ = 0;
      Log("[LOGIN_FLOW] defer shell loginresp until sync data pull completes\n");
      return;
    }
    if (code == 100000) refresh_notice_pending_ = 1;
    pid = login_shell_pid_;
    cid = login_shell_cid_;
  }
  if (pid == 0) return;
  Log("[handle_http_app_login] send shell loginresp=[%s]\n", xmbs::MaskJsonSecrets(text).c_str());
  SendShellFrame(pid, cid, text);
  if (code == 100000) TriggerWorkflowShellSync(static_cast<int32_t>(pid), static_cast<int32_t>(cid), log_);
}

void HttpserverClient::Request_http_AppBindConfirm(const XMBS_CTpdu& pdu) {
  xmbs::XMBS_CTstring account, password, req_id, request_key, approve_text;
  (void)pdu.GetString(0x5A0008, &account);
  (void)pdu.GetString(0x5A0009, &password);
  (void)pdu.GetString(0x5A004E, &req_id);
  (void)pdu.GetString(0x5A0088, &request_key);
  (void)pdu.GetString(0x5A0089, &approve_text);
  uint32_t conn = 0;
  (void)pdu.GetUInt(kKeyConnection, &conn);
  const char* a = approve_text.c_str();
  const bool approve =
      !(*a == 0 || strcasecmp(a, "false") == 0 || strcasecmp(a, "0") == 0 || strcasecmp(a, "no") == 0);
  xmbs::RememberSecret(password.c_str(), xmbs::SecretLife::kLasting);
  Json::Value b(Json::objectValue);
  b["account"] = account.c_str();
  b["password"] = password.c_str();
  b["request_key"] = request_key.c_str();
  b["approve"] = approve;
  const std::string body = xmbs::JsonToCompactText(b);
  const char* path = "/brivex/dev/appbindconfirm";
  const std::string host = GetCloudHost();
  const int port = CloudPort();
  {
    std::lock_guard l(login_mu_);
    bind_confirm_shell_pid_ = conn >> 16;
    bind_confirm_shell_cid_ = conn & 0xFFFF;
    bind_confirm_req_id_ = req_id.c_str();
    bind_confirm_request_key_ = request_key.c_str();
  }
  Log("Request_http_AppBindConfirm req_id=[%s] request_key=[%s] approve=[%s]\n", req_id.c_str(),
      request_key.c_str(), approve ? "true" : "false");
  Log("Bind confirm target=[%s:%d%s] body=[%s]\n", host.c_str(), port, path,
      xmbs::MaskJsonSecrets(body).c_str());
  for (int i = 0; i < 5; ++i) {
    int rc = SendHttpPost(
        log_, host, port, path, body, [this](const std::string& ans) { handle_http_app_bind_confirm(ans); },
        host, 5, 40);
    if (rc == 0) {
      Log("Success [Bind confirm]................ \n");
      return;
    }
  }
  Log("[Bind confirm]:error,repeat_num[%d]\n", 5);
}

void HttpserverClient::handle_http_app_bind_confirm(const std::string& answer) {
  std::string msg = "server_error", req_id, request_key;
  uint32_t pid, cid;
  {
    std::lock_guard l(login_mu_);
    req_id = bind_confirm_req_id_;
    request_key = bind_confirm_request_key_;
    pid = bind_confirm_shell_pid_;
    cid = bind_confirm_shell_cid_;
  }
  Log("[handle_http_app_bind_confirm] rsp=[%s]\n", xmbs::MaskJsonSecrets(answer).c_str());
  Json::Value doc, reply;
  int code = 100001;
  if (ParseJson(answer, &doc) && doc.isObject()) {
    reply = doc;
    if (doc.isMember("code")) code = doc["code"].isInt() ? doc["code"].asInt() : 0;
    if (doc["msg"].isString()) msg = doc["msg"].asString();
    if (doc["req_id"].isString()) req_id = doc["req_id"].asString();
  } else {
    reply = Json::Value(Json::objectValue);
    reply["code"] = 100001;
    reply["msg"] = "server_error";
  }
  reply["cmd"] = "bind_confirm_resp";
  if (!reply.isMember("code")) reply["code"] = code;
  if (!reply.isMember("msg")) reply["msg"] = msg;
  if (!reply.isMember("req_id")) reply["req_id"] = req_id;
  if (!reply.isMember("request_key")) reply["request_key"] = request_key;
  if (reply.isMember("data") && (reply["data"].isObject() || reply["data"].isNull()))
    reply.removeMember("data");
  MaskAnswerForShell(reply);
  if (pid == 0) return;
  const std::string text = Compact(reply);
  Log("[handle_http_app_bind_confirm] send shell bind_confirm_resp=[%s]\n",
      xmbs::MaskJsonSecrets(text).c_str());
  SendShellFrame(pid, cid, text);
}

void HttpserverClient::LoginCleanLocalData() {
  static constexpr const char* kFiles[] = {"./data/dev_list.json",
                                           "./data/devvar.dat",
                                           "./data/event.json",
                                           "./data/dev_relation.json",
                                           "./data/automation_rules.json",
                                           "./data/ir433.json",
                                           "./data/sceneinfo.json",
                                           "./data/commnode.json",
                                           "./data/vrnqaeinfo.json",
                                           "./data/vrnqgroup.json",
                                           "./data/protocols.json",
                                           "./data/home_profile.json",
                                           "./data/device_configs.json",
                                           "./data/product_catalog.json",
                                           "./data/packet.json",
                                           "./data/bindings.json",
                                           "./data/actions_map.json",
                                           "./data/skill_manifest.json",
                                           "./data/skill_manifest_exec.json",
                                           "./data/skill_security_exec.json",
                                           "./data/skill_workspace.json",
                                           "./data/skill_workspace_exec.json",
                                           "./data/skill_store.json"};
  for (const char* f : kFiles) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(f, ec))) continue;
    if (std::filesystem::remove(f, ec) && !ec)
      Log("[LOGIN_CLEAN] removed local file [%s]\n", f);
    else
      Log("[LOGIN_CLEAN] remove local file failed [%s] errno=%d\n", f, ec.value());
  }
  for (const char* k : {"dev_list_ver", "devvar_ts", "homeprofile_ver", "home_profile_ver", "scene_ver",
                        "event_ver", "relation_ver", "automation_rule_ver", "ir433_ver", "skill_manifest_ver",
                        "skill_workspace_ver", "skill_store_ver", "workflow_catalog_ver"})
    (void)platform::WritePrivateProfileString("SYNC_VERSION", k, "0", kLoginIni);
}

void HttpserverClient::SendLoginSyncNotice() {
  uint32_t pid, cid;
  std::string req_id;
  {
    std::lock_guard l(login_mu_);
    if (refresh_notice_pending_ == 0) return;
    refresh_notice_pending_ = 0;
    pid = login_shell_pid_;
    cid = login_shell_cid_;
    req_id = login_req_id_;
  }
  if (pid == 0) return;
  Json::Value v(Json::objectValue);
  v["cmd"] = "refreshdata";
  v["code"] = 100000;
  v["msg"] = "ok";
  v["req_id"] = req_id;
  v["reason"] = "login_sync_complete";
  const std::string text = Compact(v);
  Log("[LOGIN_FLOW] send shell refresh notify=[%s]\n", text.c_str());
  SendShellFrame(pid, cid, text);
}

std::string HttpserverClient::TakeDeferredLoginResp() {
  std::lock_guard l(login_mu_);
  if (loginresp_deferred_ == 0) return {};
  loginresp_deferred_ = 0;
  return std::exchange(deferred_loginresp_, std::string());
}

bool HttpserverClient::WaitForSidChange(const std::string& old, int timeout_ms) {
  for (int waited = 0;; waited += 100) {
    if (waited >= timeout_ms) {
      Log("[SID refresh] wait sid change timeout old=%s timeout_ms=%d\n", MaskSecret(old).c_str(),
          timeout_ms);
      return false;
    }
    const std::string now = devices::SmartHostData::Instance().sid;
    if (!now.empty() && now != old) {
      Log("[SID refresh] sid changed old=%s new=%s waited_ms=%d\n", MaskSecret(old).c_str(),
          MaskSecret(now).c_str(), waited);
      return true;
    }
    Sleep(100);
  }
}

}  // namespace legacy::cloudhttp
