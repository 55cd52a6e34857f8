// CSkillCallModule (module 377): runs skill requests from the cloud, the open MQTT
// channels and the shell as jobs on a bounded pool, answers each on the shell connection
// and on the request topic's reply twin, lists its jobs to the shell and ends them on
// the shell's control commands.
//   auto* m = new CSkillCallModule(377, name, log);   // registered and running
//   msg.msgId = 0x402D00C2; msg.SetString(0x5A004C, payload); msg.SetString(0x5A004D, topic);
#pragma once

#include <json/value.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "legacy/xmbs/ct_string.h"
#include "legacy/xmbs/net_comm_agent_base.h"

namespace legacy::skills {

inline constexpr uint32_t kMsgSkillRequest = 0x402D00C2;
inline constexpr uint32_t kMsgSkillUiRender = 0x402D00C3;
inline constexpr uint32_t kMsgSkillControl = 0x402D00C4;
inline constexpr uint32_t kMsgShellResync = 0x402D00CF;
inline constexpr uint32_t kMsgPublish = 0x402D0033;
inline constexpr uint32_t kKeyPayload = 0x5A004C;
inline constexpr uint32_t kKeyTopic = 0x5A004D;
inline constexpr uint32_t kKeyFrameType = 0x5A0053;
inline constexpr uint32_t kKeyShellPid = 0x5A0054;
inline constexpr uint32_t kKeyConnection = 0x5A006A;
inline constexpr uint32_t kFrameJobsSnapshot = 0x51;
inline constexpr uint32_t kFrameReply = 0x5F;

struct SkillCallConfig {
  std::filesystem::path root = ".";
  size_t workers = 8;
  uint32_t timer_ms = 60000;
  int64_t keep_finished_ms = 10 * 60 * 1000;
};

// The reply topic of a request topic: the last "/rrpc/request/" becomes
// "/rrpc/response/", else the last "$rrpc/rxd/" becomes "$rrpc/txd/"; else empty.
std::string MakeRespTopic(const std::string& topic);

class CSkillCallModule : public xmbs::NetCommAgentBase {
 public:
  CSkillCallModule(uint32_t id, const xmbs::XMBS_CTstring& name, xmbs::XMBS_TraceLog* log,
                   SkillCallConfig config = {});
  ~CSkillCallModule() override;

  int OnMessage(xmbs::XMBS_CTpdu& msg) override;
  void OnTimer(uint32_t timer_id, uint32_t param) override;
  int AddPort(const xmbs::ChannelRecord&) override { return 0; }
  void OnUpEvent(const xmbs::UpEvent&) override {}
  // Kills every job's process group and joins the workers; idempotent.
  void StopAll() override;

  // {"type":"active_jobs_snapshot","jobs":[...]} of the jobs held now.
  Json::Value ActiveJobsSnapshot() const;
  bool Registered() const { return registered_; }

 private:
  struct Job;
  void HandleSkillRequest(const xmbs::XMBS_CTpdu& msg);
  void HandleControl(const xmbs::XMBS_CTpdu& msg);
  void HandleResync(const xmbs::XMBS_CTpdu& msg);
  void WorkerLoop();
  void RunJob(const std::shared_ptr<Job>& job);
  void SendShell(int32_t pid, int32_t cid, uint32_t frame, const Json::Value& body) const;
  void Log(uint32_t level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

  const SkillCallConfig config_;
  xmbs::XMBS_TraceLog* log_;
  bool registered_ = false;
  mutable std::mutex mutex_;  // guards jobs_, queue_, stopping_
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::once_flag stop_once_;
};

}  // namespace legacy::skills
