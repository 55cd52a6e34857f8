#include "legacy/shell/shell_commands.h"

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "legacy/devices/host_data.h"
#include "legacy/devices/host_helpers.h"
#include "legacy/devices/json_editor.h"
#include "legacy/devices/wifi_info.h"
#include "legacy/shell/cloud_requests.h"
#include "legacy/shell/socket_comm_module.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/process_state.h"
#include "veskcore/internal/runtimepolicy/policy.h"

namespace legacy::shell {
namespace {

constexpr uint32_t kModuleHttp = xmbs::kModuleIdHttpClient;
constexpr uint32_t kModuleManager = xmbs::kModuleIdManager;
constexpr uint32_t kModuleSkill = xmbs::kModuleIdSkillCall;
constexpr uint32_t kModuleWorkflow = xmbs::kModuleIdWorkflowEngine;
constexpr uint32_t kModulePlc = 370, kModuleBle = 376;

constexpr uint32_t kMsgWorkflowRequest = 0x402D00C8;
constexpr uint32_t kMsgWorkflowAuth = 0x402D00C9;
constexpr uint32_t kMsgWorkflowControl = 0x402D00CA;
constexpr uint32_t kMsgSkillControl = 0x402D00C4;
constexpr uint32_t kMsgShellResync = 0x402D00CF;
constexpr uint32_t kMsgAssistantAsk = 0x402D00C7;
constexpr uint32_t kMsgBindConfirm = 0x402D00C6;
constexpr uint32_t kMsgBindHost = 0x002D0013;
constexpr uint32_t kMsgHostRegToCloud = 0x002D0016;
constexpr uint32_t kMsgPullHostInfo = 0x002D0004;
constexpr uint32_t kMsgHostDeleted = 0x002D0015;
constexpr uint32_t kMsgDeviceCommand = 0x402D00BE;
constexpr uint32_t kMsgGotoScene = 0x402D002A;
constexpr uint32_t kMsgDeleteDevice = 0x402D00A8;
constexpr uint32_t kMsgDirectHttp = 0x402D0037;
constexpr uint32_t kMsgPullRelation = 0x002D000C;
constexpr uint32_t kMsgPlcDiscovery = 0x002D002A, kMsgBleDiscovery = 0x002D001A;

constexpr uint32_t kKeyAccount = 0x5A0008, kKeyPassword = 0x5A0009, kKeyChipId = 0x5A000C;
constexpr uint32_t kKeyDeviceId = 0x5A0016, kKeyScene = 0x5A0035, kKeyResume = 0x5A004A;
constexpr uint32_t kKeySource = 0x5A004B, kKeyRequestId = 0x5A004E, kKeyAssistantText = 0x5A0059;
constexpr uint32_t kKeyReverse = 0x5A0077, kKeyCommHandle = 0x5A0087, kKeyRequestKey = 0x5A0088;
constexpr uint32_t kKeyApprove = 0x5A0089;
constexpr uint32_t kKeyHttpPath = 0x5A0058, kKeyHttpBody = 0x5A0059;
constexpr const char* kSceneExecutePath = "/brivex/scene/execute";

// What a JsonCpp value tree costs here per value, the allocator's rounding included, and
// the room a command may take beyond a small multiple of its bytes.
constexpr size_t kTreeBytesPerValue = 176;
constexpr size_t kTreeAllowance = size_t{64} << 20;
// A part handed on is built as a tree here and read into one by each of at most two
// modules that take it.
// A module that takes a part of a command copies its text about four times (the message,
// the text read from it, the reader's strings) and builds its own tree of it.
constexpr size_t kCopiesPerModule = 5;
// The shell itself keeps the frame and one more body-sized buffer (a tree or a text) while
// a command runs.
constexpr size_t kShellCopies = 2;

// How much of a command a part is: its values and the bytes of text they span.
struct PartSize {
  size_t values = 0, bytes = 0;
  PartSize operator+(PartSize o) const { return {values + o.values, bytes + o.bytes}; }
};

// The command's JSON object as received. Members are read where they stand in the text;
// a part becomes a library value only where a command builds or hands it on.
class Body {
 public:
  explicit Body(const xmbs::LightJson* doc) : doc_(doc) {}
  bool isMember(const char* name) const { return Find(name).has_value(); }
  // A member's value when it is no array or object; null otherwise. What the commands read
  // as a text, a number or a flag.
  Json::Value Scalar(const char* name) const {
    const auto m = Find(name);
    if (!m) return Json::Value();
    const auto k = doc_->KindOf(*m);
    return k == xmbs::LightJson::Kind::kArray || k == xmbs::LightJson::Kind::kObject ? Json::Value()
                                                                                     : doc_->ToJson(*m);
  }
  // A member's whole value (null when absent); the whole object.
  Json::Value Part(const char* name) const {
    const auto m = Find(name);
    return m ? doc_->ToJson(*m) : Json::Value();
  }
  Json::Value Whole() const {
    return doc_ != nullptr ? doc_->ToJson(doc_->Root()) : Json::Value(Json::objectValue);
  }
  PartSize SizeOf(const char* name) const {
    const auto m = Find(name);
    return m ? PartSize{doc_->ValuesIn(*m), doc_->BytesIn(*m)} : PartSize{};
  }
  PartSize Size() const {
    return doc_ != nullptr ? PartSize{doc_->ValuesIn(doc_->Root()), doc_->BytesIn(doc_->Root())}
                           : PartSize{1, 2};
  }

 private:
  std::optional<xmbs::LightJson::Index> Find(const char* name) const {
    if (doc_ == nullptr) return std::nullopt;
    return doc_->Member(doc_->Root(), name);
  }
  const xmbs::LightJson* doc_;
};

std::string TextOf(const Json::Value& m) {
  if (m.isString()) return xmbs::TrimCopy(m.asString());
  // isIntegral also holds for integers past the signed 64-bit range, which would throw.
  if (m.isInt64()) return std::to_string(m.asInt64());
  return {};
}

std::string Text(const Json::Value& v, const char* name) {
  if (!v.isObject() || !v.isMember(name)) return {};
  return TextOf(v[name]);
}

std::string Text(const Body& b, const char* name) { return TextOf(b.Scalar(name)); }

std::string FirstText(const Body& b, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string t = Text(b, n);
    if (!t.empty()) return t;
  }
  return {};
}

uint32_t Number(const Body& b, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (!b.isMember(n)) continue;
    const Json::Value m = b.Scalar(n);
    if (m.isUInt()) return m.asUInt();
    if (m.isString()) {
      char* end = nullptr;
      const unsigned long x = std::strtoul(m.asCString(), &end, 10);
      if (end != m.asCString() && *end == '\0') return static_cast<uint32_t>(x);
    }
  }
  return 0;
}

std::string Compact(const Json::Value& v) {
  std::string t = xmbs::JsonToCompactText(v);
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// One command being run: where it came from and how to answer.
struct Call {
  CSocketCommModule& module;
  int32_t pid, cid;
  std::string name;  // the command's name in answers and log lines
  Body body;
  const std::string& raw;

  uint32_t Word() const { return ConnectionWord(pid, cid); }

  // Whether a part may be built here and handed on to that many modules: what they would
  // hold of it together (a tree here and one in each, the text's copies) has to stay within
  // eight times the command's bytes and 64 MiB. Otherwise the command answers
  // "request_too_large" and hands on nothing.
  bool MayHandOn(PartSize part, size_t modules, const char* type = nullptr) const {
    const size_t cost =
        part.values * kTreeBytesPerValue * (1 + modules) + part.bytes * kCopiesPerModule * modules;
    if (cost <= kTreeAllowance + (8 - kShellCopies) * raw.size()) return true;
    module.Log(0, "[Socket] PID=%d CID=%d %s: %zu values in %zu bytes are more than it may hand on\n", pid,
               cid, name.c_str(), part.values, part.bytes);
    Fail("request_too_large", type);
    return false;
  }

  void Answer(Json::Value reply, uint8_t type = kFrameReply) const {
    if (!reply.isMember("request_id")) {
      const std::string rid = FirstText(body, {"request_id", "req_id"});
      if (!rid.empty()) reply["request_id"] = rid;
    }
    (void)Socket_SendJsonFrame(&module, pid, Compact(reply).c_str(), cid, type);
  }
  void Fail(const std::string& code, const char* type = nullptr) const {
    Json::Value r(Json::objectValue);
    r["type"] = type != nullptr ? type : name + "_result";
    r["status"] = "failed";
    r["error"] = code;
    Answer(r);
  }
  void Ok(Json::Value extra = Json::Value(Json::objectValue), const char* type = nullptr) const {
    extra["type"] = type != nullptr ? type : name + "_result";
    if (!extra.isMember("status")) extra["status"] = "ok";
    Answer(extra);
  }

  xmbs::XMBS_CTpdu Pdu(uint32_t msg_id, uint32_t to) const {
    xmbs::XMBS_CTpdu m;
    m.msgId = msg_id;
    m.sender = xmbs::kModuleIdSocket;
    m.receiver = to;
    return m;
  }
  bool Post(uint32_t to, const xmbs::XMBS_CTpdu& m) const {
    if (xmbs::XMBS_PostMessageToId(to, m)) return true;
    module.Log(1, "[Socket] %s: module %u missing; 0x%08X not posted\n", name.c_str(), to, m.msgId);
    return false;
  }
  // The shell's connection for answers from the workflow engine, the assistant and skills.
  void Bind(bool session) const {
    devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
    self.SetInt("self", "AssistantSocketPID", pid);
    self.SetInt("self", "AssistantSocketCID", cid);
    if (session) {
      const std::string sid = FirstText(body, {"session_id", "sessionId"});
      if (!sid.empty()) (void)self.SetText("self", "AssistantSessionID", sid.c_str());
    }
  }
  void Resync(std::initializer_list<uint32_t> to, uint32_t source = 0) const {
    for (uint32_t id : to) {
      xmbs::XMBS_CTpdu m = Pdu(kMsgShellResync, id);
      m.SetUInt(kKeyConnection, Word());
      if (source != 0) m.SetUInt(xmbs::kKeyResyncSource, source);
      (void)Post(id, m);
    }
  }
  void PostText(uint32_t to, uint32_t msg_id, const std::string& text) const {
    xmbs::XMBS_CTpdu m = Pdu(msg_id, to);
    m.SetString(kKeyText, text.c_str());
    m.SetUInt(kKeyConnection, Word());
    (void)Post(to, m);
  }
};

bool ModuleExists(uint32_t id) { return xmbs::XMBS_FindModule(id) != nullptr; }

// --- the workflow engine and the skill module ---

void WorkflowRun(const Call& c) {
  if (!c.MayHandOn(c.body.Size(), 1)) return;
  c.Bind(true);
  c.Resync({kModuleWorkflow});
  c.PostText(kModuleWorkflow, kMsgWorkflowRequest, c.raw);  // the engine answers with its events
}

void Authorisation(const Call& c) {
  const std::string wf = Text(c.body, "wf_id"), step = Text(c.body, "step_id"),
                    action = Text(c.body, "action");
  if (wf.empty() || step.empty() || action.empty()) return c.Fail("missing_wf_step_action");
  if (!c.MayHandOn(c.body.SizeOf("injected_parameters") + c.body.SizeOf("confirm_id"), 1)) return;
  c.Bind(false);
  // The answer rides on this command: its re-sync shows the shell what waits, but does
  // not make it the connection a confirmation was sent to.
  c.Resync({kModuleWorkflow}, xmbs::kResyncFromAuthorisation);
  Json::Value p(Json::objectValue);
  p["wf_id"] = wf;
  p["step_id"] = step;
  p["action"] = action;
  p["approved"] = Lower(action) == "approve";
  if (c.body.isMember("injected_parameters")) {
    p["injected_parameters"] = c.body.Part("injected_parameters");
    const std::string token = Text(p["injected_parameters"], "auth_token");
    if (!token.empty()) p["auth_token"] = token;
  }
  if (c.body.isMember("confirm_id")) p["confirm_id"] = c.body.Part("confirm_id");
  c.PostText(kModuleWorkflow, kMsgWorkflowAuth, Compact(p));
}

bool IsSkillControl(const std::string& action) {
  for (const char* a : {"cancel", "kill", "continue", "reply", "submit_input", "finish"})
    if (action == a) return true;
  return false;
}

void WorkflowControl(const Call& c) {
  const std::string wf = Text(c.body, "wf_id"), action = Text(c.body, "action");
  if (wf.empty() || action.empty()) return c.Fail("missing_wf_action");
  if (!c.MayHandOn(c.body.Size(), IsSkillControl(action) ? 2 : 1)) return;
  c.Bind(false);
  c.Resync({kModuleWorkflow});
  c.PostText(kModuleWorkflow, kMsgWorkflowControl, c.raw);
  if (IsSkillControl(action)) c.PostText(kModuleSkill, kMsgSkillControl, c.raw);
}

void RuntimeControl(const Call& c) {
  std::string action = Text(c.body, "action");
  if (action == "done") action = "finish";
  if (action == "submit") action = "submit_input";
  Json::Value wf = c.body.Scalar("wf_id");
  if (TextOf(wf).empty()) {
    const std::string target = FirstText(c.body, {"workflow_id", "session_id", "job_id"});
    if (target.empty()) return c.Fail("runtime_control_target_required", "runtime_control_result");
    wf = target;
  }
  if (!c.MayHandOn(c.body.Size(), 2, "runtime_control_result")) return;
  std::string text;
  {
    // The normalised payload lives only until its text is written.
    Json::Value p = c.body.Whole();
    p["action"] = action;
    p["wf_id"] = wf;
    text = Compact(p);
  }
  Json::Value r(Json::objectValue);
  r["status"] = "accepted";
  r["wf_id"] = wf;
  r["action"] = action;
  c.Ok(r, "runtime_control_result");
  c.Bind(false);
  c.Resync({kModuleWorkflow, kModuleSkill});
  // One message, its text copied in once, goes to both modules.
  xmbs::XMBS_CTpdu m = c.Pdu(kMsgWorkflowControl, kModuleWorkflow);
  m.SetString(kKeyText, text.c_str());
  m.SetUInt(kKeyConnection, c.Word());
  std::string().swap(text);
  (void)c.Post(kModuleWorkflow, m);
  m.msgId = kMsgSkillControl;
  m.receiver = kModuleSkill;
  (void)c.Post(kModuleSkill, m);
}

void ScheduleUpsert(const Call& c) {
  const char* kAck = "schedule_upsert_ack";
  if (!c.MayHandOn(c.body.SizeOf("payload"), 1, kAck)) return;
  const Json::Value in = c.body.Part("payload");
  if (!in.isObject()) return c.Fail("payload_required", kAck);
  const std::string job = Text(in, "job_id"), task = Text(in, "task_name"), type = Text(in, "task_type"),
                    cron = Text(in, "cron");
  if (job.empty() || task.empty() || type.empty() || cron.empty())
    return c.Fail("job_id_task_name_task_type_cron_required", kAck);
  if (type != "skill_trigger" && type != "skill_pipeline") return c.Fail("unsupported_task_type", kAck);
  if (type == "skill_pipeline") {
    const Json::Value& src = in["source"];
    if (Text(src, "skill_code").empty() || Text(src, "job_id").empty() || Text(src, "output_name").empty())
      return c.Fail("source_skill_code_job_id_output_name_required", kAck);
  }
  // The desktop's policy file, shared with the adapter: this runtime's working directory
  // is the runtime directory.
  if (!veskcore::runtimepolicy::WorkflowAllowed(".")) return c.Fail("desktop_policy_workflow_disabled", kAck);
  c.Bind(true);
  c.Resync({kModuleWorkflow});
  Json::Value p = in;
  p["action"] = "upsert";
  p["job_id"] = job;
  p["task_name"] = task;
  p["task_type"] = type;
  p["cron"] = cron;
  c.PostText(kModuleWorkflow, kMsgWorkflowControl, Compact(p));
  Json::Value r(Json::objectValue);
  r["status"] = "accepted";
  r["job_id"] = job;
  c.Ok(r, kAck);
}

void ActiveJobs(const Call& c) {
  c.Bind(false);
  c.Resync({kModuleWorkflow, kModuleSkill});
}

// --- the HTTP client ---

void Login(const Call& c) {
  devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
  const std::string account = FirstText(c.body, {"account", "mobile", "Mobile"});
  const std::string password = FirstText(c.body, {"password", "AccountPWD", "pwd"});
  std::string chip = FirstText(c.body, {"chip_id", "ChipID"});
  if (chip.empty()) chip = GetWinReqId();
  if (chip.empty()) chip = self.GetText("self", "ChipID");
  (void)self.SetText("self", "Mobile", account.c_str());
  (void)self.SetText("self", "AccountPWD", password.c_str());
  (void)self.SetText("self", "AppHWInfo", FirstText(c.body, {"app_hw_info", "AppHWInfo"}).c_str());
  self.SetInt("self", "RunningState", 13);  // BINDING
  if (!ModuleExists(kModuleHttp)) return c.Fail("http_client_not_ready");
  xmbs::XMBS_CTpdu m = c.Pdu(kMsgBindHost, kModuleHttp);
  m.SetString(kKeyAccount, account.c_str());
  m.SetString(kKeyChipId, chip.c_str());
  m.SetString(kKeyRequestId, FirstText(c.body, {"request_id", "req_id"}).c_str());
  m.SetUInt(kKeyConnection, c.Word());
  (void)c.Post(kModuleHttp, m);
}

void BindConfirm(const Call& c) {
  if (!ModuleExists(kModuleHttp)) return c.Fail("http_client_not_ready");
  xmbs::XMBS_CTpdu m = c.Pdu(kMsgBindConfirm, kModuleHttp);
  m.SetString(kKeyAccount, FirstText(c.body, {"account", "mobile"}).c_str());
  m.SetString(kKeyPassword, FirstText(c.body, {"password", "pwd"}).c_str());
  m.SetString(kKeyRequestId, FirstText(c.body, {"request_id", "req_id"}).c_str());
  m.SetUInt(kKeyConnection, c.Word());
  m.SetString(kKeyRequestKey, Text(c.body, "request_key").c_str());
  m.SetString(kKeyApprove, Text(c.body, "approve").c_str());
  (void)c.Post(kModuleHttp, m);
}

void HostAccount(const Call& c) {
  const std::string action = Lower(Text(c.body, "action"));
  const uint32_t id = action == "register" ? kMsgHostRegToCloud
                      : action == "pull"   ? kMsgPullHostInfo
                                           : kMsgBindHost;
  if (!ModuleExists(kModuleHttp)) return c.Fail("http_client_not_ready");
  xmbs::XMBS_CTpdu m = c.Pdu(id, kModuleHttp);
  m.SetString(kKeyAccount, FirstText(c.body, {"account", "mobile"}).c_str());
  m.SetString(kKeyRequestId, FirstText(c.body, {"request_id", "req_id"}).c_str());
  m.SetUInt(kKeyConnection, c.Word());
  (void)c.Post(kModuleHttp, m);
}

void AssistantChat(const Call& c) {
  if (!c.MayHandOn(c.body.SizeOf("content") + c.body.SizeOf("context"), 1)) return;
  c.Bind(true);
  c.Resync({kModuleWorkflow});
  std::string rid = FirstText(c.body, {"request_id", "req_id"});
  Json::Value ask(Json::objectValue);
  ask["request_id"] = rid;
  const std::string type = Text(c.body, "type");
  ask["type"] = type.empty() ? "text" : type;
  ask["content"] = c.body.isMember("content") ? c.body.Part("content") : Json::Value("");
  if (c.body.isMember("context")) ask["context"] = c.body.Part("context");
  if (!ModuleExists(kModuleHttp)) return c.Fail("http_client_not_ready");
  xmbs::XMBS_CTpdu m = c.Pdu(kMsgAssistantAsk, kModuleHttp);
  m.SetString(kKeyRequestId, rid.c_str());
  m.SetUInt(kKeyConnection, c.Word());
  m.SetString(kKeyAssistantText, Compact(ask).c_str());
  (void)c.Post(kModuleHttp, m);
}

// The skill and workflow refreshes run the HTTP client's requests on this thread and
// answer once they returned.
void RefreshSkills(const Call& c) {
  if (!WithShellCloudRequests([](ShellCloudRequests& r) { r.RefreshSkills(); }))
    return c.Fail("http_client_not_ready");
  c.Ok();
}

void RefreshWorkflows(const Call& c) {
  if (!WithShellCloudRequests([](ShellCloudRequests& r) { r.RefreshWorkflows(); }))
    return c.Fail("http_client_not_ready");
  c.Ok();
}

// The acquisition is posted with the command's members (without "cmd") and the host's
// gateway id; an answer of status 200 whose code is 200 or 100000 is a success, and the
// skill lists are then refreshed before the answer.
void AcquireSkill(const Call& c) {
  if (Text(c.body, "skill_code").empty()) return c.Fail("skill_code_required");
  if (!c.MayHandOn(c.body.Size(), 1)) return;
  Json::Value body = c.body.Whole();
  body.removeMember("cmd");
  body["gateway_id"] = devices::SmartHostData::Instance().devvar.GetText("self", "ChipID");
  int rc = -1;
  std::string answer;
  Json::Value doc;
  bool acquired = false;
  const bool ran = WithShellCloudRequests([&](ShellCloudRequests& r) {
    rc = r.AcquireSkill(xmbs::JsonToCompactText(body), &answer);
    Json::Reader reader;
    if (rc == 0 && xmbs::ParseJsonDocument(reader, answer, doc, false) && doc.isObject()) {
      const Json::Value& code = doc["code"];
      const int n = code.isInt() ? code.asInt() : code.isString() ? std::atoi(code.asCString()) : 0;
      acquired = n == 200 || n == 100000;
    }
    if (acquired) r.RefreshSkills();
  });
  if (!ran) return c.Fail("http_client_not_ready");
  if (!acquired) {
    Json::Value r(Json::objectValue);
    r["status"] = "failed";
    r["error"] = rc == 0 ? "skill_acquire_refused" : "skill_acquire_unreachable";
    if (doc.isObject() && doc.isMember("code")) r["cloud_code"] = doc["code"];
    if (doc.isObject() && doc["msg"].isString()) r["message"] = doc["msg"];
    r["type"] = c.name + "_result";
    return c.Answer(r);
  }
  Json::Value r(Json::objectValue);
  if (doc.isMember("data")) r["data"] = doc["data"];
  c.Ok(r);
}

// --- the manager ---

void DeviceCommand(const Call& c) {
  const uint32_t dev = Number(c.body, {"dev_id", "device_id"});
  if (!c.MayHandOn(c.body.SizeOf("command"), 1)) return;
  const Json::Value command = c.body.Part("command");
  const std::string text = command.isString()   ? command.asString()
                           : command.isObject() ? Compact(command)
                                                : "";
  if (dev == 0 || text.empty()) return c.Fail("device_and_command_required");
  xmbs::XMBS_CTpdu m = c.Pdu(kMsgDeviceCommand, kModuleManager);
  m.SetUInt(kKeyDeviceId, dev);
  m.SetString(kKeyText, text.c_str());
  if (c.Post(kModuleManager, m)) c.Ok();
}

// The cloud passes the execution on to every gateway of the home as
// "core_command/execute_scene"; the origin lets this host skip its own.
void AnnounceScene(const Call& c, uint32_t scene, uint32_t reverse, const std::string& request_id) {
  if (!ModuleExists(kModuleHttp)) {
    c.module.Log(1, "[Socket] scene_run: HTTP client missing; scene %u not announced\n", scene);
    return;
  }
  Json::Value run(Json::objectValue);
  run["cmd_type"] = "core_command";
  run["cmd"] = "execute_scene";
  run["scene_id"] = scene;
  run["reverse"] = reverse;
  run["from_shell"] = 1;
  run["origin_gateway_id"] = devices::SmartHostData::Instance().gateway_id;
  if (!request_id.empty()) run["request_id"] = request_id;
  xmbs::XMBS_CTpdu m = c.Pdu(kMsgDirectHttp, kModuleHttp);
  m.SetString(kKeyHttpPath, kSceneExecutePath);
  m.SetString(kKeyHttpBody, Compact(run).c_str());
  (void)c.Post(kModuleHttp, m);
}

void SceneRun(const Call& c) {
  const uint32_t scene = Number(c.body, {"scene_id", "sceneId"});
  if (scene == 0) return c.Fail("scene_id_required");
  const std::string request_id = FirstText(c.body, {"request_id", "req_id"});
  const uint32_t reverse = Number(c.body, {"reverse"});
  xmbs::XMBS_CTpdu m = c.Pdu(kMsgGotoScene, kModuleManager);
  m.SetUInt(kKeyScene, scene);
  m.SetUInt(kKeyResume, Number(c.body, {"resume"}));
  m.SetString(kKeyRequestId, request_id.c_str());
  m.SetUInt(kKeyReverse, reverse);
  m.SetUInt(kKeySource, 2);
  if (!c.Post(kModuleManager, m)) return;
  AnnounceScene(c, scene, reverse, request_id);
  c.Ok();
}

void DeleteDevice(const Call& c) {
  const uint32_t dev = Number(c.body, {"dev_id", "device_id"});
  if (dev == 0) return c.Fail("dev_id_required");
  xmbs::XMBS_CTpdu m = c.Pdu(kMsgDeleteDevice, kModuleManager);
  m.SetUInt(kKeyDeviceId, dev);
  if (c.Post(kModuleManager, m)) c.Ok();
}

void HostDeleted(const Call& c) {
  if (c.Post(kModuleManager, c.Pdu(kMsgHostDeleted, kModuleManager))) c.Ok();
}

void HostBind(const Call& c) {
  xmbs::XMBS_CTpdu m = c.Pdu(kMsgBindHost, kModuleManager);
  m.SetString(kKeyAccount, FirstText(c.body, {"account", "mobile"}).c_str());
  m.SetUInt(kKeyConnection, c.Word());
  if (c.Post(kModuleManager, m)) c.Ok();
}

void Relation(const Call& c, const char* op) {
  if (!c.MayHandOn(c.body.Size(), 1)) return;
  Json::Value change = c.body.Whole();
  change.removeMember("cmd");
  change["op"] = op;
  if (!ModuleExists(kModuleHttp)) return c.Fail("http_client_not_ready");
  c.PostText(kModuleHttp, kMsgDirectHttp, Compact(change));
  (void)c.Post(kModuleHttp, c.Pdu(kMsgPullRelation, kModuleHttp));
  c.Ok();
}

void HostState(const Call& c) {
  devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
  for (const char* k : {"CardState", "Hosttype", "RunningState"})
    if (const Json::Value v = c.body.Scalar(k); v.isInt()) self.SetInt("self", k, v.asInt());
  Json::Value r(Json::objectValue);
  r["running_state"] = RunningStateName(self.GetInt("self", "RunningState", 0));
  c.Ok(r);
}

void DeviceStatus(const Call& c) {
  static const char* kKeys[] = {"netstate",     "nettype",   "Localip",      "mask",
                                "MAC",          "ChipID",    "CID",          "Hosttype",
                                "RunningState", "CardState", "product_code", "Mobile"};
  char out[1000] = {0};
  const int32_t n = devices::SmartHostData::Instance().devvar.BuildDeviceJson(
      "self", kKeys, 12, nullptr, 2, "dev_status", nullptr, nullptr, out, sizeof out);
  if (n <= 0) return c.Fail("device_status_unavailable");
  (void)Socket_SendJsonFrame(&c.module, c.pid, out, c.cid, kCmdDeviceStatus);
}

void HostWifi(const Call& c) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  char ssid[256] = {0};
  std::strncpy(ssid, Text(c.body, "ssid").c_str(), 127);
  const std::string pass = Text(c.body, "password");
  devices::DecodePercentText(host, ssid);
  char copy[128] = {0};
  std::memcpy(copy, ssid, std::min<size_t>(127, std::strlen(ssid)));
  devices::GetBestChannel_FromAp(host, ssid);  // the buffer now holds the channel text
  devices::SetApCliUpstream(host, copy, pass.c_str(), ssid);
  c.Ok();
}

void WifiInto(Json::Value& r, const char* ssid_key, const char* channel_key) {
  char ssid[256] = {0};
  int32_t channel = 0;
  if (devices::GetCurrentWifiInfo(ssid, &channel) != 0) {
    ssid[0] = '\0';
    channel = 0;
  }
  r[ssid_key] = ssid;
  r[channel_key] = channel;
}

void UartHeartbeat(const Call& c) {
  Json::Value r(Json::objectValue);
  WifiInto(r, "wifi_ssid", "wifi_channel");
  r["running_state"] =
      RunningStateName(devices::SmartHostData::Instance().devvar.GetInt("self", "RunningState", 0));
  c.Ok(r);
}

void HeadlessProvision(const Call& c) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  devices::DevvarStore& self = host.devvar;
  Json::Value r(Json::objectValue);
  WifiInto(r, "current_wifi_ssid", "current_wifi_channel");
  const std::string target = Text(c.body, "target_ssid");
  if (target.empty()) {
    r["status"] = "idle";
    return c.Ok(r);
  }
  const std::string rid = FirstText(c.body, {"request_id", "req_id"});
  self.SetInt("self", "HeadlessProvisionActive", 1);
  self.SetInt("self", "HeadlessProvisionSocketPID", c.pid);
  self.SetInt("self", "HeadlessProvisionSocketCID", c.cid);
  (void)self.SetText("self", "HeadlessProvisionReqID", rid.c_str());
  (void)self.SetText("self", "HeadlessProvisionSession", Text(c.body, "session_id").c_str());
  (void)self.SetText("self", "HeadlessProvisionTargetSSID", target.c_str());
  char ssid[256] = {0};
  std::strncpy(ssid, target.c_str(), 127);
  devices::DecodePercentText(host, ssid);
  char copy[128] = {0};
  std::memcpy(copy, ssid, std::min<size_t>(127, std::strlen(ssid)));
  devices::GetBestChannel_FromAp(host, ssid);
  devices::SetApCliUpstream(host, copy, Text(c.body, "target_password").c_str(), ssid);
  r["status"] = "accepted";
  c.Ok(r);
  if (!ModuleExists(kModuleHttp)) return;
  xmbs::XMBS_CTpdu m = c.Pdu(kMsgBindHost, kModuleHttp);
  m.SetString(kKeyAccount, FirstText(c.body, {"account", "mobile"}).c_str());
  m.SetString(kKeyRequestId, rid.c_str());
  m.SetUInt(kKeyConnection, c.Word());
  (void)c.Post(kModuleHttp, m);
}

void DirectDelete(const Call& c) {
  const uint32_t dev = Number(c.body, {"dev_id", "device_id"});
  if (dev == 0) return c.Fail("dev_id_required");
  devices::DeleteDeviceFromDevList(devices::SmartHostData::Instance(), dev);
  c.Ok();
}

using Handler = void (*)(const Call&);

struct Named {
  const char* name;
  Handler run;
};

const Named kNamed[] = {
    {"workflow_run", WorkflowRun},
    {"run_skill", WorkflowRun},
    {"runtime_control", RuntimeControl},
    {"schedule_upsert", ScheduleUpsert},
    {"active_jobs", ActiveJobs},
    {"assistant_chat", AssistantChat},
    {"bind_confirm", BindConfirm},
    {"refresh_skills", RefreshSkills},
    {"sync_skills", RefreshSkills},
    {"acquire_skill", AcquireSkill},
    {"refresh_workflows", RefreshWorkflows},
    {"sync_workflows", RefreshWorkflows},
    {"device_control", DeviceCommand},
    {"scene_run", SceneRun},
    {"device_delete", DeleteDevice},
    {"host_deleted", HostDeleted},
    {"host_bind", HostBind},
    {"save_relation", [](const Call& c) { Relation(c, "save"); }},
    {"delete_relation", [](const Call& c) { Relation(c, "delete"); }},
    {"host_state", HostState},
};

struct Numbered {
  uint8_t type;
  const char* name;
  Handler run;
  const char* bad_json;  // the command's own answer to unparsable JSON, if it has one
};

const Numbered kNumbered[] = {
    {kCmdDirectDelete, "device_delete_direct", DirectDelete, nullptr},
    {kCmdHostWifi, "host_wifi", HostWifi, nullptr},
    {kCmdUartHeartbeat, "uart_heartbeat", UartHeartbeat, nullptr},
    {kCmdHostAccount, "host_account", HostAccount, nullptr},
    {kCmdDeviceStatus, "device_status", DeviceStatus, nullptr},
    {kCmdLogin, "login", Login, nullptr},
    {kCmdAuthorisation, "auth_callback", Authorisation, "bad_auth_callback_json"},
    {kCmdWorkflowControl, "workflow_control", WorkflowControl, "bad_workflow_control_json"},
    {kCmdHeadlessProvision, "headless_provision", HeadlessProvision, nullptr},
};

}  // namespace

void HandleShellFrame(CSocketCommModule& module, int32_t pid, int32_t cid, const ShellFrame& frame) {
  // Read in place, a few bytes a value: the library's tree of a body costs about a hundred
  // times its bytes, so only the parts a command hands on are built as one.
  xmbs::LightJson doc;
  const bool parsed = !frame.body.empty() && doc.Parse(frame.body) && doc.IsObject(doc.Root());
  Call c{module, pid, cid, {}, Body(parsed ? &doc : nullptr), frame.body};
  const Body& body = c.body;
  Handler run = nullptr;
  const char* bad_json = "bad_json";
  if (frame.type == kFrameNamedCommand) {
    c.name = parsed ? Text(body, "cmd") : "";
    for (const Named& n : kNamed)
      if (c.name == n.name) run = n.run;
  } else {
    for (const Numbered& n : kNumbered)
      if (frame.type == n.type) {
        c.name = n.name;
        run = n.run;
        if (n.bad_json != nullptr) bad_json = n.bad_json;
      }
  }
  module.Log(1, "[Socket] PID=%d CID=%d command type=0x%02X cmd=%s len=%zu %s\n", pid, cid, frame.type,
             c.name.c_str(), frame.body.size(), MaskedForLog(frame.body).c_str());
  if (run == nullptr) {
    if (frame.type == kFrameNamedCommand && !parsed) {
      c.name = "command";
      return c.Fail("bad_json");
    }
    if (c.name.empty()) c.name = "command";
    return c.Fail("unknown_command");
  }
  if (!parsed && !(frame.body.empty() && frame.type != kFrameNamedCommand)) return c.Fail(bad_json);
  run(c);
}

std::string GetWinReqId() {
  std::string id, digest;
  if (!devices::ReadRegistryString(devices::kHkeyLocalMachine, "SOFTWARE\\Microsoft\\SQMClient", "MachineId",
                                   &id) &&
      !devices::ReadRegistryString(devices::kHkeyLocalMachine, "SOFTWARE\\Microsoft\\Cryptography",
                                   "MachineGuid", &id))
    return {};
  return devices::Sha256HexUpper(id, &digest) ? digest : std::string();
}

const char* RunningStateName(int32_t state) {
  switch (state) {
    case 1:
      return "STARTUP";
    case 2:
      return "NOREG";
    case 3:
      return "ANON";
    case 4:
      return "LOCALRUN";
    case 5:
      return "NETRUN";
    case 7:
      return "NOREGINIT";
    case 8:
      return "REGINIT";
    case 9:
      return "APPCONFIG";
    case 10:
      return "WAITONLINE";
    case 11:
      return "STARTREG";
    case 12:
      return "OFFLINE";
    case 13:
      return "BINDING";
    case 14:
      return "OK";
    default:
      return "UNKNOWN";
  }
}

void ClearHeadlessProvisionState() {
  devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
  self.SetInt("self", "HeadlessProvisionActive", 0);
  self.SetInt("self", "HeadlessProvisionSocketPID", 0);
  self.SetInt("self", "HeadlessProvisionSocketCID", 0);
  for (const char* k : {"HeadlessProvisionReqID", "HeadlessProvisionSession", "HeadlessProvisionTargetSSID"})
    (void)self.SetText("self", k, "");
}

void DU_PLCDiscoveryNewDevice(devices::SmartHostData* host, int32_t pid, xmbs::XMBS_TraceLog* log,
                              xmbs::XMBS_MsgQueueBase* from, int32_t comm_handle, int32_t cid) {
  const uint32_t sender = from != nullptr ? from->ModuleId() : xmbs::kModuleIdSocket;
  if (ModuleExists(kModulePlc)) {
    xmbs::XMBS_CTpdu m;
    m.msgId = kMsgPlcDiscovery;
    m.sender = sender;
    m.receiver = kModulePlc;
    m.SetUInt(kKeyShellPid, 1);
    m.SetUInt(kKeyConnection, ConnectionWord(pid, cid));
    m.SetUInt(kKeyCommHandle, static_cast<uint32_t>(comm_handle));
    (void)xmbs::XMBS_PostMessageToId(kModulePlc, m);
    if (log != nullptr)
      log->Print(0, "DU_PLCDiscoveryNewDevice .....commhandle = %d,nPid=%d,nCid=%d,nRealID=%d\n", comm_handle,
                 pid, cid, static_cast<int>(ConnectionWord(pid, cid)));
  }
  if (ModuleExists(kModuleBle)) {
    xmbs::XMBS_CTpdu m;
    m.msgId = kMsgBleDiscovery;
    m.sender = sender;
    m.receiver = kModuleBle;
    (void)xmbs::XMBS_PostMessageToId(kModuleBle, m);
    if (log != nullptr) log->Print(0, "TriggerLocalSearchNewDevice -> KORVBLE add new\n");
  } else if (log != nullptr) {
    log->Print(0, "TriggerLocalSearchNewDevice -> KORVBLE skipped: module missing\n");
  }
}

}  // namespace legacy::shell
