// The device requests to the device cloud: a new RS-485 device, a pre-bound new device,
// a device reset, the VRNQ AE upload and the sender-made direct request; the add-device
// answers become a device record for module 361, and a super panel is registered.
#include <json/reader.h>
#include <json/value.h>

#include <string>

#include "legacy/cloudhttp/connect_data.h"
#include "legacy/cloudhttp/http_client.h"
#include "legacy/cloudhttp/transport.h"
#include "legacy/devices/host_data.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/text_utils.h"

namespace legacy::cloudhttp {
namespace {

constexpr uint32_t kMsgDeviceRecord = 0x202D0010;
constexpr uint32_t kModuleQmd17 = 361;
constexpr int kDeviceAttempts = 5;

uint32_t UIntKey(const xmbs::XMBS_CTpdu& pdu, uint32_t key) {
  uint32_t v = 0;
  (void)pdu.GetUInt(key, &v);
  return v;
}

std::string TextKey(const xmbs::XMBS_CTpdu& pdu, uint32_t key) {
  xmbs::XMBS_CTstring s;
  (void)pdu.GetString(key, &s);
  return s.c_str();
}

Json::Value HostBody() {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  Json::Value b(Json::objectValue);
  b["sid"] = host.sid;
  b["mobile"] = host.mobile;
  b["home_id"] = host.home_id;
  return b;
}

std::string Shown(const std::string& body) {
  std::string t = xmbs::MaskJsonSecrets(body);
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

}  // namespace

bool HttpserverClient::PostWithRetries(const char* path, const std::string& body,
                                       const std::function<void(const std::string&)>& handler) {
  for (int i = 0; i < kDeviceAttempts; ++i)
    if (SendHttpPost(log_, xmbs::g_cloud_host, CloudPort(), path, body, handler, FallbackAddress(), 5, 40) ==
        0)
      return true;
  return false;
}

void HttpserverClient::Request_http_Add485Device(const xmbs::XMBS_CTpdu& pdu) {
  Json::Value b = HostBody();
  b["action_type"] = "Add485Device";
  b["dev_id"] = std::to_string(devices::SmartHostData::Instance().hub_dev_id);
  b["addr"] = UIntKey(pdu, 0x5A0018);
  const uint32_t product = UIntKey(pdu, 0x5A0034);
  b["productcode"] = product;
  b["devicetype"] = UIntKey(pdu, 0x5A0014);
  b["devicename"] = TextKey(pdu, 0x5A0023);
  b["flashtime"] = 0;
  b["portno"] = UIntKey(pdu, 0x5A0020);
  b["version"] = "1.0";
  b["vendor"] = TextKey(pdu, 0x5A0056);
  const std::string body = xmbs::JsonToCompactText(b);
  Log("Add new 485 device request...[%s]\n", Shown(body).c_str());
  if (PostWithRetries("/brivex/addsomething", body,
                      [this, product](const std::string& a) { handle_http_add_device(a, product); }))
    Log("Success [Add new 485 device]................ \n");
  else
    Log("[Add new 485 device]:error,repeat_num[%d]\n", kDeviceAttempts);
}

void HttpserverClient::Request_http_AddNewDevice(const xmbs::XMBS_CTpdu& pdu) {
  Json::Value b = HostBody();
  b["chip_id"] = TextKey(pdu, 0x5A001B);
  b["addr"] = TextKey(pdu, 0x5A0019);
  const uint32_t product = UIntKey(pdu, 0x5A0034);
  b["product_code"] = std::to_string(product);
  b["product_type"] = TextKey(pdu, 0x5A0054);
  b["centerControlId"] = std::to_string(devices::SmartHostData::Instance().hub_dev_id);
  const std::string body = xmbs::JsonToCompactText(b);
  Log("Add new device request...[%s]\n", Shown(body).c_str());
  if (PostWithRetries("/brivex/dev/preBind", body,
                      [this, product](const std::string& a) { handle_http_add_device(a, product); }))
    Log("Success [Add new device]................ \n");
  else
    Log("[Add new device]:error,repeat_num[%d]\n", kDeviceAttempts);
}

void HttpserverClient::Request_http_ResetDevice(const xmbs::XMBS_CTpdu& pdu) {
  Json::Value b = HostBody();
  b["chip_id"] = TextKey(pdu, 0x5A001B);
  b["product_code"] = UIntKey(pdu, 0x5A0034);
  b["ver"] = UIntKey(pdu, 0x5A001C);
  b["signal"] = UIntKey(pdu, 0x5A0048);
  const std::string body = xmbs::JsonToCompactText(b);
  Log("Reset device request...[%s]\n", Shown(body).c_str());
  if (PostWithRetries("/brivex/dev/reset", body, [this](const std::string& a) { simple_resp(a); }))
    Log("Success [Reset device]................ \n");
  else
    Log("[Reset device]:error,repeat_num[%d]\n", kDeviceAttempts);
}

void HttpserverClient::Request_http_UploadVRNQAeInfo(const xmbs::XMBS_CTpdu& pdu) {
  Log("Get Request_http_UploadVRNQAeInfo\n");
  Json::Value b = HostBody();
  b["dev_id"] = UIntKey(pdu, 0x5A0016);
  b["payload"] = TextKey(pdu, 0x5A0059);
  const std::string body = xmbs::JsonToCompactText(b);
  Log("Body = %s\n", Shown(body).c_str());
  const int rc = SendHttpPost(
      log_, xmbs::g_cloud_host, CloudPort(), "/brivex/homeinfo/uploadvrnqinfo", body,
      [this](const std::string& a) { simple_resp(a); }, FallbackAddress(), 5, 40);
  if (rc != 0)
    Log("trace message rc=[%d]\n", rc);
  else
    Log("trace message\n");
}

void HttpserverClient::DirectHttpData(const xmbs::XMBS_CTpdu& pdu) {
  const std::string path = TextKey(pdu, 0x5A0058);
  const std::string body = TextKey(pdu, 0x5A0059);
  Log("DirectHttpData Body...[%s]\n", Shown(body).c_str());
  Log("DirectHttpData URL ...[%s%s]\n", CloudApiBase().c_str(), path.c_str());
  if (path.empty()) {
    // No request line can be made without a path.
    Log("[DirectHttpData]:failed\n");
    return;
  }
  const int rc = SendHttpPost(
      log_, xmbs::g_cloud_host, CloudPort(), path, body, [this](const std::string& a) { simple_resp(a); },
      FallbackAddress(), 5, 40);
  if (rc == 0)
    Log("Success [DirectHttpData]................ \n");
  else
    Log("[DirectHttpData]:failed\n");
}

void HttpserverClient::handle_http_add_device(const std::string& answer, uint32_t product_code) {
  Json::Value doc;
  Json::Reader reader;
  if (!xmbs::ParseJsonDocument(reader, answer, doc, false)) {
    Log("trace message [%s]\n", Shown(answer).c_str());
    return;
  }
  if (!doc.isObject()) {
    Log("ERROR:Add new device fail!\n");
    return;
  }
  if (!doc["code"].isInt() || doc["code"].asInt() != 100000 || !doc.isMember("data")) {
    Log("trace message [%s]\n", Shown(answer).c_str());
    return;
  }
  const Json::Value& data = doc["data"];
  if (!data.isObject()) {
    Log("ERROR:Add new device fail!\n");
    return;
  }
  uint32_t id = product_code;
  if (data.isMember("id")) {
    // An integer past the signed 64-bit range would throw when read.
    if (!data["id"].isIntegral() || data["id"].isBool() || !data["id"].isInt64()) {
      Log("ERROR:Add new device fail!\n");
      return;
    }
    id = static_cast<uint32_t>(data["id"].asLargestInt());
  }
  std::string texts[6];
  const char* names[6] = {"dev_type", "product_code", "dev_addr", "dev_locate", "dev_name", "chip_serial_no"};
  for (int i = 0; i < 6; ++i) {
    if (!data.isMember(names[i])) continue;
    if (!data[names[i]].isString()) {
      Log("ERROR:Add new device fail!\n");
      return;
    }
    texts[i] = data[names[i]].asString();
  }
  xmbs::XMBS_CTpdu record;
  record.sender = own_id_;
  record.receiver = kModuleQmd17;
  record.msgId = kMsgDeviceRecord;
  (void)record.SetUInt(0x5A0016, id);
  (void)record.SetString(0x5A0014, texts[0].c_str());
  (void)record.SetString(0x5A0055, texts[1].c_str());
  (void)record.SetString(0x5A0019, texts[2].c_str());
  (void)record.SetString(0x5A0057, texts[3].c_str());
  (void)record.SetString(0x5A0056, texts[4].c_str());
  (void)record.SetString(0x5A001B, texts[5].c_str());
  (void)PostMessage(record);
  Log("Add new device resp OK DeviceID = [%d],dev_type = [%s]\n", static_cast<int>(id), texts[0].c_str());
  if (product_code != 3047 && product_code != 3044) return;
  Json::Value b = HostBody();
  b["dev_id"] = id;
  const std::string body = xmbs::JsonToCompactText(b);
  Log("Add new SuperPannel...[%s]\n", Shown(body).c_str());
  if (PostWithRetries("/brivex/dev/addsuperpannel", body, [this](const std::string& a) { simple_resp(a); }))
    Log("Success [Add new config]................ \n");
  else
    Log("[Add new device]:error,repeat_num[%d]\n", kDeviceAttempts);
}

}  // namespace legacy::cloudhttp
