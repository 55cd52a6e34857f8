// HttpserverClient (module 359): the legacy runtime's client of the device cloud. Other
// modules post it a command; its pump thread turns each into one request, whose answer
// handler writes the pulled data set and tells the manager (362) the result.
//   auto* m = new HttpserverClient(359, name, log);   // registered and running
//   XMBS_CTpdu pdu;  pdu.receiver = 359;  pdu.msgId = 0x2D000A;  m->PostMessage(pdu);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <json/value.h>

#include "base/clock.h"
#include "legacy/shell/cloud_requests.h"
#include "legacy/xmbs/ct_string.h"
#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::cloudhttp {

inline constexpr uint32_t kTimerServerInfoRetry = 1001;
// The host-information retry comes 30 s after a failure; a stop drops it.
inline constexpr uint32_t kServerInfoRetryMs = 30000;
inline constexpr uint32_t kMsgSimpleMqttReconnect = 0x2D0020;
inline constexpr uint32_t kMsgSendSocketCmd = 0x402D005D;
inline constexpr uint32_t kKeyPullResult = 0x5A008F;
inline constexpr uint32_t kKeyPullDone = 0x5A0020;
inline constexpr uint32_t kKeyPayload = 0x5A004C;
inline constexpr uint32_t kKeyFrameType = 0x5A0053;
inline constexpr uint32_t kKeyConnection = 0x5A006A;

// Result codes of a pull, as the manager's result messages carry them.
enum PullResult : uint32_t {
  kPullWritten = 0,
  kPullNoAnswer = 1,
  kPullNotJson = 2,
  kPullBadCode = 3,
  kPullNotDevList = 4,
  kPullUnreadable = 5,
  kPullWriteFailed = 7,
};

// One of the ten pulled data sets.
struct PullKind {
  uint32_t command;   // the message that starts it
  uint32_t response;  // the result message id to the manager
  const char* path;   // request path on the device cloud
  const char* file;   // ./data file it replaces
};
// The kind of a response id, or null.
const PullKind* FindPullKind(uint32_t response_id);

class HttpserverClient : public xmbs::XMBS_MsgQueueBase {
 public:
  HttpserverClient(uint32_t id, const xmbs::XMBS_CTstring& name, xmbs::XMBS_TraceLog* log,
                   const base::Clock& clock = base::RealClock());
  ~HttpserverClient() override;

  int OnMessage(xmbs::XMBS_CTpdu& msg) override;
  void OnTimer(uint32_t timer_id, uint32_t param) override;

  // The pulls; each runs to its end (file and result message included) on this thread.
  void Pull_DevList();
  void Pull_Devvar();
  void Pull_SceneInfo();
  void EventInfo();
  void RelationInfo();
  void Ir433Info();
  void VRNQAeInfo();
  void VRNQGroup();
  void PullDeviceConfig();
  void AutomationRuleInfo();

  // The answer writer of every pull.
  void handle_http_pull_data(const std::string& answer, uint32_t response_id);
  // Asks the MQTT session for a new session id, at most once per 5 s process-wide.
  void RequestSidRefresh(const char* reason);
  // True when the host's session id is non-empty and differs from old within timeout_ms.
  bool WaitForSidChange(const std::string& old, int timeout_ms);

  // Registration, login and bind confirmation with the device cloud.
  void Request_http_ServerInfo();
  void Request_http_HostRegToCloud();
  void Request_http_BindHost(const xmbs::XMBS_CTpdu& pdu);
  void Request_http_AppBindConfirm(const xmbs::XMBS_CTpdu& pdu);
  void handle_http_connect_data(const std::string& answer);
  void handle_http_reg_data(const std::string& answer);
  void handle_http_app_login(const std::string& answer);
  void handle_http_app_bind_confirm(const std::string& answer);
  void LoginCleanLocalData();
  // At the end of a data sync: the "refreshdata" notice of a same-account login.
  void SendLoginSyncNotice();
  // The loginresp held back for a new account, or "" when none is (and clears the flag).
  std::string TakeDeferredLoginResp();
  bool Registered() const { return registered_; }

  // The data-version sync: posts the local versions, records and pulls every data set the
  // cloud names, in order, then releases a held-back loginresp. One sync at a time.
  void CheckDataVersion();
  void handle_http_check_data_version(const std::string& answer);
  // One [SYNC_VERSION] key of ./data/Hostserver.ini; nothing for a null or empty key.
  void WriteSyncVersion(const char* key, int32_t value);

  // The assistant and workflow cloud calls, driven by 0x402D00C7, 0x402D00CB and 0x402D00CE.
  void Request_http_AssistantAsk(const xmbs::XMBS_CTpdu& pdu);
  void handle_http_assistant_ask(const std::string& answer);
  void Request_http_WorkflowCloudExecute(const xmbs::XMBS_CTpdu& pdu);
  void Request_http_WorkflowFinalCallback(const xmbs::XMBS_CTpdu& pdu);
  // The device requests' shared answer handler.
  void simple_resp(const std::string& answer);
  // The device requests; each runs to its end on the calling thread.
  void Request_http_Add485Device(const xmbs::XMBS_CTpdu& pdu);
  void Request_http_AddNewDevice(const xmbs::XMBS_CTpdu& pdu);
  void Request_http_ResetDevice(const xmbs::XMBS_CTpdu& pdu);
  void Request_http_UploadVRNQAeInfo(const xmbs::XMBS_CTpdu& pdu);
  void DirectHttpData(const xmbs::XMBS_CTpdu& pdu);
  // An add-device answer: the device record to module 361, and a super panel (product
  // 3047 or 3044) registered.
  void handle_http_add_device(const std::string& answer, uint32_t product_code);

  // The skill and workflow catalogues; each runs to its end (handlers and nested detail
  // requests included) on the calling thread.
  void Request_http_SkillManifest();
  void Request_http_SkillWorkspace();
  void Request_http_SkillStore();
  void Request_http_WorkflowCatalog();
  void Request_http_WorkflowDetail(const std::string& workflow_id, const std::string& job_id,
                                   const std::string& workflow_name);
  void handle_http_skill_manifest(const std::string& answer);
  void handle_http_skill_store(const std::string& answer);
  void handle_http_skill_workspace(const std::string& answer);
  void handle_http_workflow_catalog(const std::string& answer);
  void handle_http_workflow_detail(const std::string& answer);

 private:
  enum class Retry { kWaiting, kSingleThenWait, kSingle };
  void RunPull(uint32_t response_id, Retry retry);
  // Up to five posts to the device-cloud host, one right after the other; true on result 0.
  bool PostWithRetries(const char* path, const std::string& body,
                       const std::function<void(const std::string&)>& handler);
  void RunSkillRequest(const char* tag, const char* path,
                       void (HttpserverClient::*handler)(const std::string&));
  void HandleSkillList(const std::string& answer, bool workspace);
  void Sleep(int ms) const;
  void PostToManager(uint32_t msg_id, uint32_t result) const;
  void Log(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void LogLine(const char* fmt, ...) const;  // formats from the pull tables

  void HandleConnectAnswer(const std::string& answer, bool registration);
  void PostResult(uint32_t msg_id, uint32_t result, const std::string* home) const;
  // A frame to the shell connection through module 365: 0x49 (login answers) unless told.
  void SendShellFrame(uint32_t pid, uint32_t cid, const std::string& text, uint32_t type = 0x49) const;
  std::string AssistantBody(const std::string& text) const;
  void SendAssistantEnvelope(bool ok, int code, const std::string& message, const Json::Value& payload,
                             const char* log_line);

  // What the shell channel calls directly on its connection's threads.
  class ShellRequests : public shell::ShellCloudRequests {
   public:
    explicit ShellRequests(HttpserverClient& client) : client_(client) {}
    void RefreshSkills() override;
    void RefreshWorkflows() override;
    int AcquireSkill(const std::string& body, std::string* answer) override;

   private:
    HttpserverClient& client_;
  };

  xmbs::XMBS_TraceLog* log_;
  const base::Clock& clock_;
  std::mutex sync_mu_;  // held for a whole data-version sync; taken before login_mu_
  ShellRequests shell_requests_{*this};
  // The login flow: written on the pump thread, read by the sync's and the shell's.
  mutable std::mutex login_mu_;
  std::string home_address_;
  uint32_t login_shell_pid_ = 0, login_shell_cid_ = 0;
  std::string login_req_id_, previous_account_, deferred_loginresp_;
  int same_account_ = 0, loginresp_deferred_ = 0, refresh_notice_pending_ = 0;
  uint32_t bind_confirm_shell_pid_ = 0, bind_confirm_shell_cid_ = 0;
  std::string bind_confirm_req_id_, bind_confirm_request_key_;
  // The assistant question in flight: written and read on the pump thread only.
  uint32_t assistant_shell_pid_ = 0, assistant_shell_cid_ = 0;
  std::string assistant_request_id_;
  uint32_t own_id_;
  bool registered_ = false;
};

// Asks the shell to refresh a view: frame 0x82 through the shell channel (365) to the
// connection in "self" AssistantSocketPID/CID; nothing without a shell connection.
void UIReload(const char* target, const char* scope, const char* action, const char* data_key,
              const char* data_value, xmbs::XMBS_TraceLog* log);

// Sets "self" AssistantSocketPID/CID and asks the workflow engine (378) to rebind its
// runs to that shell connection; nothing for a pid below 1.
void TriggerWorkflowShellSync(int32_t pid, int32_t cid, xmbs::XMBS_TraceLog* log);
// True when "self" HeadlessProvisionReqID is set and equals req_id ignoring case.
bool IsHeadlessProvisionRequest(const std::string& req_id);
// Frame 0x57 "headless_provision_progress" to the provisioning shell connection.
void SendHeadlessProvisionProgress(const std::string& req_id, const char* stage, int code,
                                   const std::string& msg, const Json::Value* extra);
// One version of the cloud's versions object: an integer's low 32 bits, a string's
// leading decimal number; def for a missing key, def with a log line for another type.
int32_t ReadVersionValue(const Json::Value& versions, const char* key, int32_t def, xmbs::XMBS_TraceLog* log);
// The device cloud's access key: TESSI_LEGACY_ACCESS_KEY, else [UTMQ] AccessKey; "" when
// unset. Remembered as a secret (xmbs::RememberSecret) each time it is read.
std::string CloudAccessKey();
// A cloud answer as the shell may see it: every secret the runtime holds masked in every
// string at any depth (a cloud that echoes a request shows the access key and password
// in its message); the top-level member named keep, when given, is left as it is.
void MaskAnswerForShell(Json::Value& value, const char* keep = nullptr);

}  // namespace legacy::cloudhttp
