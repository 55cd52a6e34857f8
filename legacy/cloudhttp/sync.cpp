// The data-version sync: the versions held locally go to /brivex/sync/check, every
// version the cloud names is recorded in [SYNC_VERSION] and its data set pulled, one
// after the other; the end of the sync releases a login answer held back for the shell.
#include <json/reader.h>
#include <json/value.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "legacy/cloudhttp/http_client.h"
#include "legacy/cloudhttp/transport.h"
#include "legacy/devices/host_data.h"
#include "legacy/platform/profile.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/text_utils.h"

namespace legacy::cloudhttp {
namespace {

constexpr const char* kSyncIni = "./data/Hostserver.ini";
// The client's log lines are cut at this many bytes.
constexpr size_t kSyncLineBytes = 8192;
constexpr int kSyncAttempts = 5;
constexpr int kSyncRetryWaitMs = 5000;

// The twelve data sets in the order of the serial pull.
struct SyncRow {
  const char* key;
  void (HttpserverClient::*pull)();
};
constexpr SyncRow kSyncRows[] = {
    {"dev_list_ver", &HttpserverClient::Pull_DevList},
    {"devvar_ts", &HttpserverClient::Pull_Devvar},
    {"homeprofile_ver", &HttpserverClient::PullDeviceConfig},
    {"scene_ver", &HttpserverClient::Pull_SceneInfo},
    {"event_ver", &HttpserverClient::EventInfo},
    {"relation_ver", &HttpserverClient::RelationInfo},
    {"automation_rule_ver", &HttpserverClient::AutomationRuleInfo},
    {"ir433_ver", &HttpserverClient::Ir433Info},
    {"skill_manifest_ver", &HttpserverClient::Request_http_SkillManifest},
    {"skill_workspace_ver", &HttpserverClient::Request_http_SkillWorkspace},
    {"skill_store_ver", &HttpserverClient::Request_http_SkillStore},
    {"workflow_catalog_ver", &HttpserverClient::Request_http_WorkflowCatalog},
};
constexpr const char* kLocalVersionKeys[] = {"dev_list_ver",        "scene_ver",           "devvar_ts",
                                             "relation_ver",        "automation_rule_ver", "event_ver",
                                             "ir433_ver",           "homeprofile_ver",     "home_profile_ver",
                                             "skill_manifest_ver",  "skill_workspace_ver", "skill_store_ver",
                                             "workflow_catalog_ver"};

std::string SyncIniText(const char* section, const char* key, const char* def) {
  char buf[512];
  platform::GetPrivateProfileString(section, key, def, buf, sizeof buf, kSyncIni);
  return buf;
}

int LocalVersion(const char* key) { return std::atoi(SyncIniText("SYNC_VERSION", key, "0").c_str()); }

std::string SyncWithoutFinalLf(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

int32_t ReadVersionValue(const Json::Value& versions, const char* key, int32_t def,
                         xmbs::XMBS_TraceLog* log) {
  if (!versions.isObject() || key == nullptr || !versions.isMember(key)) return def;
  const Json::Value& v = versions[key];
  // Integers up to the largest signed 64-bit value keep their low 32 bits; a real number,
  // even an integral one, is of another type.
  if (v.type() == Json::intValue || (v.type() == Json::uintValue && v.asUInt64() <= 9223372036854775807ULL))
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v.asInt64()) & 0xFFFFFFFFu));
  if (v.isString()) return std::atoi(v.asCString());
  if (log != nullptr) log->Print(0, "[CheckDataVersion] key=%s type invalid, default=%d\n", key, def);
  return def;
}

void HttpserverClient::WriteSyncVersion(const char* key, int32_t value) {
  if (key == nullptr || *key == 0) return;
  const std::string text = std::to_string(value);
  (void)platform::WritePrivateProfileString("SYNC_VERSION", key, text.c_str(), kSyncIni);
}

void HttpserverClient::CheckDataVersion() {
  // One sync at a time: the entry thread's --sync-skills-once and the pump thread's both
  // touch [SYNC_VERSION] and the login-flow members.
  std::lock_guard one(sync_mu_);
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  Json::Value item(Json::objectValue);
  item["sid"] = host.sid;
  item["enterprise_code"] = SyncIniText("KVW", "enterprise_code", "demo-enterprise");
  item["gateway_id"] = SyncIniText("KVW", "instance_code", "desktop-demo-001");
  item["user_id"] = SyncIniText("KVW", "user_id", "demo-enterprise:demo");
  item["home_id"] = SyncIniText("IOT", "home_id", "demo-enterprise:demo");
  Json::Value local(Json::objectValue);
  for (const char* k : kLocalVersionKeys) local[k] = LocalVersion(k);
  item["local_versions"] = local;
  Json::Value body(Json::arrayValue);
  body.append(item);
  const std::string text = xmbs::JsonToCompactText(body);
  Log("[CheckDataVersion] request body=[%s]\n", xmbs::MaskJsonSecrets(SyncWithoutFinalLf(text)).c_str());
  for (int i = 0; i < kSyncAttempts; ++i) {
    const int rc = SendHttpPost(
        log_, xmbs::g_cloud_host, CloudPort(), "/brivex/sync/check", text,
        [this](const std::string& a) { handle_http_check_data_version(a); }, FallbackAddress(), 5, 40);
    if (rc == 0) {
      Log("[CheckDataVersion] send success, repeat_num[%d]\n", i);
      return;
    }
    Log("[CheckDataVersion] send fail, repeat_num[%d]\n", i);
    Sleep(kSyncRetryWaitMs);
  }
  Log("[CheckDataVersion] send failed finally, repeat_num[%d]\n", kSyncAttempts);
}

void HttpserverClient::handle_http_check_data_version(const std::string& answer) {
  Log("[CheckDataVersion] response=[%s]\n", MaskedHead(answer, kSyncLineBytes).c_str());
  if (answer.empty()) {
    Log("[CheckDataVersion] empty response\n");
    return;
  }
  Json::Value doc;
  Json::Reader reader;
  // Nesting past the legacy limit is refused before the reader, which throws past its own.
  if (!xmbs::JsonDepthWithin(answer, xmbs::kMaxJsonDepth) || !reader.parse(answer, doc, false)) {
    Log("[CheckDataVersion] parse fail, err=%d\n", 1);
    return;
  }
  try {
    if (!doc.isObject()) {
      Log("[CheckDataVersion] exception while parsing response\n");
      return;
    }
    const Json::Value& code = doc["code"];
    if (!code.isInt() || code.asInt() != 100000) {
      Log("[CheckDataVersion] code invalid\n");
      return;
    }
    const Json::Value* versions = doc["data"].isObject()             ? &doc["data"]
                                  : doc["cloud_versions"].isObject() ? &doc["cloud_versions"]
                                                                     : nullptr;
    if (versions == nullptr) {
      Log("[CheckDataVersion] data/cloud_versions missing\n");
      return;
    }
    Log("[CheckDataVersion] begin serial pull, force_full_pull=%d\n", 1);
    for (const SyncRow& row : kSyncRows) {
      const int32_t local = LocalVersion(row.key);
      const bool home_profile = std::string(row.key) == "homeprofile_ver";
      int32_t cloud = ReadVersionValue(*versions, row.key, -1, log_);
      if (cloud < 0 && home_profile) cloud = ReadVersionValue(*versions, "home_profile_ver", -1, log_);
      if (cloud < 0) {
        Log("[CheckDataVersion] key %s missing in cloud response, skip\n", row.key);
        continue;
      }
      WriteSyncVersion(row.key, cloud);
      if (home_profile) WriteSyncVersion("home_profile_ver", cloud);
      Log("[CheckDataVersion] key=%s local=%d cloud=%d action=%s\n", row.key, local, cloud, "pull");
      (this->*row.pull)();
    }
    Log("[CheckDataVersion] serial pull end\n");
  } catch (const std::exception&) {
    Log("[CheckDataVersion] exception while parsing response\n");
    return;
  }
  // The loginresp held back for a new account goes out now, then the engine rebinds.
  uint32_t pid = 0, cid = 0;
  std::string held;
  {
    std::lock_guard l(login_mu_);
    if (loginresp_deferred_ != 0 && !deferred_loginresp_.empty()) {
      held = deferred_loginresp_;
      pid = login_shell_pid_;
      cid = login_shell_cid_;
      deferred_loginresp_.clear();
      previous_account_.clear();
      same_account_ = 0;
      loginresp_deferred_ = 0;
      refresh_notice_pending_ = 0;
    }
  }
  if (!held.empty() && pid > 0 && xmbs::XMBS_FindModule(xmbs::kModuleIdSocket) != nullptr) {
    Log("[LOGIN_FLOW] send deferred shell loginresp=[%s]\n", xmbs::MaskJsonSecrets(held).c_str());
    SendShellFrame(pid, cid, held);
    TriggerWorkflowShellSync(static_cast<int32_t>(pid), static_cast<int32_t>(cid), log_);
  }
  SendLoginSyncNotice();
}

}  // namespace legacy::cloudhttp
