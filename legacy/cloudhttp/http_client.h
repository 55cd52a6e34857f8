// HttpserverClient (module 359): the legacy runtime's client of the device cloud. Other
// modules post it a command; its pump thread turns each into one request, whose answer
// handler writes the pulled data set and tells the manager (362) the result.
//   auto* m = new HttpserverClient(359, name, log);   // registered and running
//   XMBS_CTpdu pdu;  pdu.receiver = 359;  pdu.msgId = 0x2D000A;  m->PostMessage(pdu);
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "legacy/xmbs/ct_string.h"
#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::cloudhttp {

inline constexpr uint32_t kTimerServerInfoRetry = 1001;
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
  bool Registered() const { return registered_; }

 private:
  enum class Retry { kWaiting, kSingleThenWait, kSingle };
  void RunPull(uint32_t response_id, Retry retry);
  void RequestSeam(const char* operation);
  void Sleep(int ms) const;
  void PostToManager(uint32_t msg_id, uint32_t result) const;
  void Log(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void LogLine(const char* fmt, ...) const;  // formats from the pull tables

  xmbs::XMBS_TraceLog* log_;
  const base::Clock& clock_;
  uint32_t own_id_;
  bool registered_ = false;
};

// Asks the shell to refresh a view: frame 0x82 through the shell channel (365) to the
// connection in "self" AssistantSocketPID/CID; nothing without a shell connection.
void UIReload(const char* target, const char* scope, const char* action, const char* data_key,
              const char* data_value, xmbs::XMBS_TraceLog* log);

}  // namespace legacy::cloudhttp
