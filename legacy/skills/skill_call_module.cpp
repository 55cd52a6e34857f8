#include "legacy/skills/skill_call_module.h"

#include <json/reader.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "base/context.h"
#include "legacy/devices/host_data.h"
#include "legacy/skills/local_skill.h"
#include "legacy/skills/skill_helpers.h"
#include "legacy/skills/skill_http_proxy.h"
#include "legacy/skills/skill_security.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::skills {

namespace {

constexpr uint32_t kTimerHousekeeping = 1;

std::string TextOf(const Json::Value& v, const char* name) {
  if (!v.isObject()) return {};
  const Json::Value& m = v[name];
  return m.isString() ? xmbs::TrimCopy(m.asString()) : std::string();
}

// The object that describes the call: the payload itself, or its "skillcall",
// "skill_runtime" or "skill" object.
const Json::Value& CallObject(const Json::Value& payload) {
  for (const char* k : {"skillcall", "skill_runtime", "skill"})
    if (payload[k].isObject()) return payload[k];
  return payload;
}

std::string SkillNameOf(const Json::Value& payload) {
  const Json::Value& call = CallObject(payload);
  for (const Json::Value* o : {&call, &payload})
    for (const char* k : {"skill_id", "skill_code", "skill_name"}) {
      std::string t = TextOf(*o, k);
      if (!t.empty()) return t;
    }
  for (const char* k : {"skill", "skillcall"}) {
    std::string t = TextOf(payload, k);
    if (!t.empty()) return t;
  }
  return TextOf(call, "name");
}

std::string FirstText(const Json::Value& payload, std::initializer_list<const char*> names) {
  const Json::Value& call = CallObject(payload);
  for (const Json::Value* o : {&call, &payload})
    for (const char* k : names) {
      std::string t = TextOf(*o, k);
      if (!t.empty()) return t;
    }
  return {};
}

Json::Value ParametersOf(const Json::Value& payload) {
  const Json::Value& call = CallObject(payload);
  for (const Json::Value* o : {&call, &payload})
    for (const char* k : {"parameters", "params", "arguments"})
      if ((*o)[k].isObject()) return (*o)[k];
  return Json::Value(Json::objectValue);
}

int32_t TimeoutOf(const Json::Value& payload) {
  const Json::Value& call = CallObject(payload);
  for (const Json::Value* o : {&call, &payload}) {
    const Json::Value& t = (*o)["timeout_seconds"];
    if (t.isInt() && t.asInt() > 0) return t.asInt();
  }
  return kDefaultSkillTimeoutSeconds;
}

std::string NewJobId() {
  static std::atomic<uint64_t> sequence{0};
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return "skill_" + std::to_string(wall) + "_" + std::to_string(++sequence);
}

bool IsTerminal(const std::string& state) {
  return state == "succeeded" || state == "failed" || state == "cancelled" || state == "finished";
}

}  // namespace

struct CSkillCallModule::Job {
  std::string id, skill, session_id, invocation_id, workflow_id, request_id, trace_id, topic;
  Json::Value parameters;
  int32_t timeout_seconds = kDefaultSkillTimeoutSeconds;
  int32_t socket_pid = 0, socket_cid = 0;
  int64_t started_ms = 0, ended_ms = 0, deadline_ms = 0;
  base::Context cancel = base::Context::WithCancel(base::Context::Background());
  // Guarded by the module's mutex.
  std::string state = "queued";
  std::string end_state;  // what a control or the timer asked for
};

std::string MakeRespTopic(const std::string& topic) {
  static const std::string kRrpc = "/rrpc/request/", kRrpcReply = "/rrpc/response/";
  static const std::string kRxd = "$rrpc/rxd/", kTxd = "$rrpc/txd/";
  if (topic.size() >= 14) {
    const size_t at = topic.rfind(kRrpc);
    if (at != std::string::npos) return topic.substr(0, at) + kRrpcReply + topic.substr(at + kRrpc.size());
  }
  if (topic.size() >= 10) {
    const size_t at = topic.rfind(kRxd);
    if (at != std::string::npos) return topic.substr(0, at) + kTxd + topic.substr(at + kRxd.size());
  }
  return {};
}

CSkillCallModule::CSkillCallModule(uint32_t id, const xmbs::XMBS_CTstring& name, xmbs::XMBS_TraceLog* log,
                                   SkillCallConfig config)
    : NetCommAgentBase(log), config_(std::move(config)), log_(log) {
  BindUpEventHandler();
  for (size_t i = 0; i < (config_.workers > 0 ? config_.workers : 1); ++i)
    workers_.emplace_back([this] { WorkerLoop(); });
  registered_ = xmbs::XMBS_RegisterModule(this, id);
  if (name.c_str()[0] != '\0') (void)xmbs::XMBS_RegisterAgentName(this, name.c_str());
  Start();
  SetTimer(kTimerHousekeeping, config_.timer_ms, 0);
  Log(1, "[SkillCall] module %u started workers=%zu\n", id, workers_.size());
}

CSkillCallModule::~CSkillCallModule() {
  StopAll();
  Stop();
}

void CSkillCallModule::Log(uint32_t level, const char* fmt, ...) const {
  if (log_ == nullptr) return;
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  log_->Print(level, "%s", buf);
}

void CSkillCallModule::StopAll() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      for (auto& [id, job] : jobs_) {
        if (!IsTerminal(job->state)) job->end_state = "cancelled";
        job->cancel.Cancel();
      }
      for (auto& job : queue_) job->state = "cancelled";
      queue_.clear();
    }
    cv_.notify_all();
    for (std::thread& t : workers_)
      if (t.joinable()) t.join();
    KillTimer(kTimerHousekeeping);
  });
}

int CSkillCallModule::OnMessage(xmbs::XMBS_CTpdu& msg) {
  switch (msg.msgId) {
    case kMsgSkillRequest:
      HandleSkillRequest(msg);
      return 0;
    case kMsgSkillControl:
      HandleControl(msg);
      return 0;
    case kMsgShellResync:
      HandleResync(msg);
      return 0;
    default:
      return NetCommAgentBase::OnMessage(msg);
  }
}

void CSkillCallModule::HandleSkillRequest(const xmbs::XMBS_CTpdu& msg) {
  xmbs::XMBS_CTstring payload_text, topic;
  (void)msg.GetString(kKeyPayload, &payload_text);
  (void)msg.GetString(kKeyTopic, &topic);
  Json::Reader reader;
  Json::Value payload;
  if (!xmbs::ParseJsonDocument(reader, payload_text.c_str(), payload, false) || !payload.isObject()) {
    Log(1, "[SkillCall] skill request payload invalid topic=%s\n", topic.c_str());
    return;
  }
  auto job = std::make_shared<Job>();
  job->session_id = FirstText(payload, {"session_id"});
  job->invocation_id = FirstText(payload, {"invocation_id"});
  job->id = !job->session_id.empty()      ? job->session_id
            : !job->invocation_id.empty() ? job->invocation_id
                                          : NewJobId();
  if (job->session_id.empty()) job->session_id = job->id;
  if (job->invocation_id.empty()) job->invocation_id = job->id;
  job->skill = SkillNameOf(payload);
  job->workflow_id = FirstText(payload, {"workflow_id", "wf_id"});
  job->request_id = FirstText(payload, {"request_id"});
  if (job->request_id.empty()) job->request_id = job->id;
  job->trace_id = FirstText(payload, {"trace_id"});
  job->parameters = ParametersOf(payload);
  job->timeout_seconds = TimeoutOf(payload);
  job->topic = topic.c_str();
  const devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
  job->socket_pid = self.GetInt("self", "AssistantSocketPID", 0);
  job->socket_cid = self.GetInt("self", "AssistantSocketCID", 0);
  job->started_ms = SteadyClockMs();
  // The runner has its own limit; the timer's is a backstop a little past it.
  job->deadline_ms = job->started_ms + static_cast<int64_t>(job->timeout_seconds) * 1000 + 5000;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    auto it = jobs_.find(job->id);
    if (it != jobs_.end() && !IsTerminal(it->second->state)) {
      Log(1, "[SkillCall] job %s already active; request dropped\n", job->id.c_str());
      return;
    }
    jobs_[job->id] = job;
    queue_.push_back(job);
  }
  Log(3, "[SkillCall] queued job=%s skill=%s topic=%s\n", job->id.c_str(), job->skill.c_str(),
      job->topic.c_str());
  cv_.notify_one();
}

void CSkillCallModule::WorkerLoop() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = queue_.front();
      queue_.pop_front();
      if (IsTerminal(job->state)) continue;  // ended while it waited
      job->state = "running";
    }
    RunJob(job);
  }
}

void CSkillCallModule::RunJob(const std::shared_ptr<Job>& job) {
  Json::Value answer;
  std::string error;
  SkillSecurityRequest decision;
  bool ok = false;
  if (!SkillSecurity::CheckSkillAllowed(job->skill, decision, log_, error, config_.root)) {
    answer = Json::Value(Json::objectValue);
    answer["session_id"] = job->session_id;
    answer["invocation_id"] = job->invocation_id;
    answer["skill_id"] = job->skill;
    answer["status"] = "failed";
    answer["execution_result"]["error_message"] = error;
  } else {
    LocalSkillOptions options;
    options.root = config_.root;
    options.entry = decision.entry;
    options.cancel = job->cancel;
    SkillHttpProxy& proxy = SkillHttpProxy::Instance();
    if (proxy.EnsureStarted()) {
      options.proxy_socket = proxy.PipeName();
      options.proxy_token = proxy.IssueToken(decision.allowed_domains, decision.block_private_ip);
    }
    const std::string workspace =
        WorkspaceDirFor(job->workflow_id.empty() ? job->session_id : job->workflow_id);
    ok = LocalSkill(answer, job->session_id, job->invocation_id, job->workflow_id, job->skill,
                    job->parameters, workspace, "./tmp/vesk_agent", false, job->timeout_seconds,
                    decision.sandbox_level, decision.allowed_roots, decision.allowed_domains,
                    decision.block_private_ip, log_, error, options);
    if (!options.proxy_token.empty()) proxy.RevokeToken(options.proxy_token);
  }
  std::string state;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state = !job->end_state.empty() ? job->end_state : ok ? "succeeded" : "failed";
    job->state = state;
    job->ended_ms = SteadyClockMs();
  }
  Log(1, "[SkillCall] job=%s skill=%s state=%s error=%s\n", job->id.c_str(), job->skill.c_str(),
      state.c_str(), error.c_str());
  Json::Value payload = answer;
  payload["job_id"] = job->id;
  payload["job_state"] = state;
  if (job->socket_pid > 0) {
    Json::Value envelope;
    xmbs::BuildReplyEnvelope(job->request_id, job->trace_id, "final", "skill_result", ok ? 0 : 1,
                             ok ? "success" : error, payload, envelope);
    SendShell(job->socket_pid, job->socket_cid, kFrameReply, envelope);
  }
  const std::string reply_topic = MakeRespTopic(job->topic);
  if (!reply_topic.empty()) {
    xmbs::XMBS_CTpdu pub;
    pub.msgId = kMsgPublish;
    pub.sender = ModuleId();
    pub.receiver = xmbs::kModuleIdMqttClient;
    pub.SetString(kKeyTopic, reply_topic.c_str());
    pub.SetString(kKeyPayload, xmbs::JsonToCompactText(payload).c_str());
    if (!xmbs::XMBS_PostMessageToId(xmbs::kModuleIdMqttClient, pub))
      Log(1, "[SkillCall] reply to %s not posted: module %u missing\n", reply_topic.c_str(),
          xmbs::kModuleIdMqttClient);
  }
}

void CSkillCallModule::SendShell(int32_t pid, int32_t cid, uint32_t frame, const Json::Value& body) const {
  // A skill may print what it found (an INI value, a token): the shell sees no secret.
  Json::Value shown = body;
  MaskKnownSecretsInJson(shown);
  xmbs::XMBS_CTpdu m;
  m.msgId = kMsgSkillUiRender;
  m.sender = ModuleId();
  m.receiver = xmbs::kModuleIdSocket;
  m.SetString(kKeyPayload, xmbs::JsonToCompactText(shown).c_str());
  m.SetInt(kKeyShellPid, pid);
  m.SetUInt(kKeyFrameType, frame);
  m.SetUInt(kKeyConnection, (static_cast<uint32_t>(pid) << 16) | (static_cast<uint32_t>(cid) & 0xFFFF));
  if (!xmbs::XMBS_PostMessageToId(xmbs::kModuleIdSocket, m))
    Log(1, "[SkillCall] shell frame 0x%02X not posted: module %u missing\n", frame, xmbs::kModuleIdSocket);
}

Json::Value CSkillCallModule::ActiveJobsSnapshot() const {
  Json::Value out(Json::objectValue);
  out["type"] = "active_jobs_snapshot";
  out["jobs"] = Json::Value(Json::arrayValue);
  const int64_t now = SteadyClockMs();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, job] : jobs_) {
    Json::Value j(Json::objectValue);
    j["job_id"] = id;
    j["skill"] = job->skill;
    j["state"] = job->state;
    j["topic"] = job->topic;
    j["session_id"] = job->session_id;
    j["elapsed_ms"] = Json::Int64((job->ended_ms != 0 ? job->ended_ms : now) - job->started_ms);
    out["jobs"].append(j);
  }
  return out;
}

void CSkillCallModule::HandleResync(const xmbs::XMBS_CTpdu& msg) {
  uint32_t word = 0;
  if (msg.GetUInt(kKeyConnection, &word) != 0 || word == 0) return;
  SendShell(static_cast<int32_t>(word >> 16), static_cast<int32_t>(word & 0xFFFF), kFrameJobsSnapshot,
            ActiveJobsSnapshot());
}

void CSkillCallModule::HandleControl(const xmbs::XMBS_CTpdu& msg) {
  xmbs::XMBS_CTstring text;
  (void)msg.GetString(kKeyPayload, &text);
  Json::Reader reader;
  Json::Value control;
  if (!xmbs::ParseJsonDocument(reader, text.c_str(), control, false) || !control.isObject()) {
    Log(1, "[SkillCall] control payload invalid\n");
    return;
  }
  const std::string action = TextOf(control, "action");
  std::string end;
  if (action == "cancel" || action == "kill")
    end = "cancelled";
  else if (action == "finish")
    end = "finished";
  else {
    // No runner reads input after its request line, so there is nothing to hand on.
    Log(1, "[SkillCall] control action=%s ignored\n", action.c_str());
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (const char* k : {"job_id", "session_id", "wf_id", "workflow_id", "invocation_id"}) {
    const std::string target = TextOf(control, k);
    if (target.empty()) continue;
    for (auto& [id, job] : jobs_) {
      if (IsTerminal(job->state) || !job->end_state.empty()) continue;  // the first ending control wins
      if (id != target && job->session_id != target && job->workflow_id != target &&
          job->invocation_id != target)
        continue;
      job->end_state = end;
      if (job->state == "queued") {
        job->state = end;
        job->ended_ms = SteadyClockMs();
      }
      job->cancel.Cancel();
      Log(1, "[SkillCall] control action=%s job=%s\n", action.c_str(), id.c_str());
    }
  }
}

void CSkillCallModule::OnTimer(uint32_t timer_id, uint32_t) {
  if (timer_id != kTimerHousekeeping) return;
  const int64_t now = SteadyClockMs();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      Job& job = *it->second;
      if (IsTerminal(job.state) && job.ended_ms != 0 && now - job.ended_ms > config_.keep_finished_ms) {
        it = jobs_.erase(it);
        continue;
      }
      if (!IsTerminal(job.state) && now > job.deadline_ms) {
        job.end_state = "failed";
        job.cancel.Cancel();
        Log(1, "[SkillCall] job=%s past its time-out; ended\n", it->first.c_str());
      }
      ++it;
    }
  }
  SetTimer(kTimerHousekeeping, config_.timer_ms, 0);
}

}  // namespace legacy::skills
