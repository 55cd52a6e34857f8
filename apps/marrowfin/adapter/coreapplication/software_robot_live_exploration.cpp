// The live session map and the exploration actions: each action looks its session up,
// takes the session's own lock, calls at most one explorer operation, folds the turn into
// the session, files it and answers from it while still holding the session lock.
#include "apps/marrowfin/adapter/coreapplication/software_robot_live_exploration.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/domain/localcapability/lunari_software_robot.h"
#include "base/http/server.h"
#include "base/json/writer.h"
#include "base/text.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;

namespace {

std::mutex liveExplorationMu;
std::unordered_map<std::string, std::shared_ptr<liveExplorationSession>>& liveExplorationSessions() {
  static auto* sessions = new std::unordered_map<std::string, std::shared_ptr<liveExplorationSession>>();
  return *sessions;
}

struct stageRow {
  std::string_view title, description;
};
constexpr stageRow kStages[5] = {
    {"① 启动浏览器", "建立受控浏览器实例"},       {"② 首屏加载", "采集页面交互结构"},
    {"③ 登录校验", "认证检查与人工协同"},         {"④ 遍历探索", "逐级识别页面与业务能力"},
    {"⑤ 生成机器人", "保存报告并装载应用机器人"},
};

std::string clockText(base::Timestamp at) {
  const auto c = at.Local().ToCivil();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", c.hour, c.minute, c.second);
  return buf;
}

std::string replaceFirst(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace

std::optional<std::shared_ptr<liveExplorationSession>> getLiveExplorationSession(
    std::string_view exploration_id) {
  std::lock_guard lock(liveExplorationMu);
  auto& sessions = liveExplorationSessions();
  auto it = sessions.find(base::TrimSpace(exploration_id));
  if (it == sessions.end()) return std::nullopt;
  return it->second;
}

void saveLiveExplorationSession(const base::Clock* clock,
                                const std::shared_ptr<liveExplorationSession>& session) {
  const base::Timestamp at = clock ? base::Timestamp::Now(*clock) : base::Timestamp::Now(base::RealClock());
  session->UpdatedAt = at.UTC().FormatRFC3339().value_or("");
  std::lock_guard lock(liveExplorationMu);
  session->updated = at;  // read by other filers' eviction, so only under the map lock
  auto& sessions = liveExplorationSessions();
  sessions[session->ExplorationID] = session;
  // Bound the sessions of one identity: the least recently updated idle one goes first.
  for (;;) {
    size_t count = 0;
    std::shared_ptr<liveExplorationSession> oldest;
    for (const auto& [id, s] : sessions) {
      if (s->EnterpriseCode != session->EnterpriseCode || s->UserID != session->UserID) continue;
      ++count;
      if (s == session || s->inFlight > 0) continue;
      if (!oldest || s->updated.Before(oldest->updated)) oldest = s;
    }
    if (count <= kMaxLiveSessionsPerIdentity || !oldest) break;
    sessions.erase(oldest->ExplorationID);
  }
}

int liveExplorationActionsInFlight(std::string_view exploration_id) {
  std::lock_guard lock(liveExplorationMu);
  auto& sessions = liveExplorationSessions();
  auto it = sessions.find(base::TrimSpace(exploration_id));
  return it == sessions.end() ? 0 : it->second->inFlight;
}

std::vector<std::shared_ptr<liveExplorationSession>> liveExplorationSessionsOf(std::string_view enterprise,
                                                                               std::string_view user) {
  std::vector<std::shared_ptr<liveExplorationSession>> out;
  std::lock_guard lock(liveExplorationMu);
  for (const auto& [id, s] : liveExplorationSessions()) {
    if (s->EnterpriseCode == enterprise && s->UserID == user) out.push_back(s);
  }
  return out;
}

std::vector<liveExplorationStageView> buildLiveExplorationStages(int64_t current_stage,
                                                                 std::string_view status) {
  std::vector<liveExplorationStageView> out;
  for (int64_t n = 1; n <= 5; ++n) {
    liveExplorationStageView v;
    v.StageNumber = n;
    v.Title = std::string(kStages[n - 1].title);
    v.Description = std::string(kStages[n - 1].description);
    if (status == "completed" || n < current_stage)
      v.Status = "succeeded";
    else if (n > current_stage)
      v.Status = "pending";
    else if (status == "paused" || status == "waiting_human")
      v.Status = "waiting_human";
    else if (status == "error_paused")
      v.Status = "failed";
    else
      v.Status = "running";
    out.push_back(std::move(v));
  }
  return out;
}

void liveExplorationSession::appendLog(std::string_view stage_title, std::string_view page_title,
                                       std::string_view page_url, std::string_view summary,
                                       int64_t new_capabilities, std::string_view status) {
  const base::Timestamp at = base::Timestamp::Now(base::RealClock());
  StepLogs.push_back({.StepIndex = static_cast<int64_t>(StepLogs.size()) + 1,
                      .Timestamp = clockText(at),
                      .StageTitle = std::string(stage_title),
                      .PageTitle = std::string(page_title),
                      .PageURL = std::string(page_url),
                      .ActionSummary = std::string(summary),
                      .NewCapabilities = new_capabilities,
                      .Status = std::string(status)});
  UpdatedAt = at.UTC().FormatRFC3339().value_or("");
}

void liveExplorationSession::applyTurnOutput(std::string_view phase, const LiveExplorationTurnOutput& turn) {
  RecordingID = turn.RecordingID;
  Status = turn.Status;
  NeedsHuman = turn.NeedsHuman;
  HumanType = turn.HumanType;
  if (turn.NeedsHuman) {
    HumanReason = turn.Reason;
    CurrentStage = 3;
  } else {
    HumanReason.clear();
    LastError.clear();
    CurrentStage = turn.Status == "completed" ? 5 : 4;
  }
  if (!turn.CurrentPageURL.empty()) CurrentPageURL = turn.CurrentPageURL;
  if (!turn.CurrentPageTitle.empty()) CurrentPageTitle = turn.CurrentPageTitle;
  if (!turn.ScreenshotDataURL.empty()) ScreenshotDataURL = turn.ScreenshotDataURL;
  Frontier.clear();
  for (const auto& text : turn.RemainingFrontier) Frontier.push_back({.Text = text});
  States.clear();
  for (const auto& s : turn.States)
    States.push_back({.StateID = s.StateID, .URL = s.URL, .Title = s.Title, .EvidenceRef = s.EvidenceRef});
  if (SiteName.empty() || SiteName == TargetOrigin || isGenericPageTitle(SiteName))
    SiteName = extractMeaningfulSiteName(States, TargetOrigin);
  Edges.clear();
  for (const auto& e : turn.Edges)
    Edges.push_back({.FromStateID = e.FromStateID,
                     .ToStateID = e.ToStateID,
                     .Tool = e.Tool,
                     .Selector = e.Selector,
                     .EvidenceRef = e.EvidenceRef});
  Capabilities = turn.Capabilities;
  for (auto& c : Capabilities) {
    c.ModuleName.clear();
    c.EntryURL.clear();
  }
  CompletedColumns = static_cast<int64_t>(Edges.size());
  TotalPlannedColumns = std::max<int64_t>(1, static_cast<int64_t>(Edges.size() + Frontier.size()));
  std::string summary = turn.Reason;
  if (!turn.ExecutedTool.empty())
    summary = "[" + turn.ExecutedTool + " " + turn.ExecutedSelector + "] " + turn.Reason;
  appendLog(turn.NeedsHuman ? std::string("③ 等待人工协同") : "④ " + std::string(phase), CurrentPageTitle,
            CurrentPageURL, summary, turn.NewCapabilities, turn.NeedsHuman ? "waiting_human" : "succeeded");
  Stages = buildLiveExplorationStages(CurrentStage, Status);
}

// --- actions ---

namespace {

enum class explorerCall {
  kNone,
  kStart,
  kStep,
  kSkip,
  kResume,
  kGuide,
  kRefresh,
  kPause,
  kFinish,
  kRename,
  kMaterialize
};

struct actionRow {
  std::string_view name;
  explorerCall call;
  std::string_view message;  // %s: the explorer's error
  std::string_view log;      // "" when the failure leaves no entry
  std::string_view phase;
  bool auto_finish;
};

constexpr actionRow kActions[] = {
    {"start_live", explorerCall::kStart,
     "启动首屏探索时遇到异常（%s）。请检查受控浏览器与本地智能探索服务状态后重试。", "② 首屏探索启动异常",
     "首屏推理", false},
    {"step_live", explorerCall::kStep,
     "执行下一步探索时遇到异常（%s）。受控浏览器窗口已保留现场，可点击重试或由人工在浏览器处理。",
     "④ 探索步异常", "智能探索步", true},
    {"skip_live", explorerCall::kSkip, "跳过当前分支继续探索时遇到异常（%s）。", "④ 跳过分支异常",
     "跳过分支后继续推理", true},
    {"retry_live", explorerCall::kResume, "恢复探索时遇到异常（%s）。请确认受控浏览器窗口仍在目标站点内。",
     "③ 恢复探索异常", "人工协同后继续推理", true},
    {"resume_live", explorerCall::kResume, "恢复探索时遇到异常（%s）。请确认受控浏览器窗口仍在目标站点内。",
     "③ 恢复探索异常", "人工协同后继续推理", true},
    {"guide_live", explorerCall::kGuide,
     "执行专家引导探索时遇到异常（%s）。请确认受控浏览器窗口仍在目标站点内。", "④ 专家引导探索异常",
     "业务专家引导探索", true},
    {"resume_from_browser", explorerCall::kGuide,
     "执行专家引导探索时遇到异常（%s）。请确认受控浏览器窗口仍在目标站点内。", "④ 专家引导探索异常",
     "业务专家引导探索", true},
    {"refresh_live", explorerCall::kRefresh, "刷新受控浏览器画面时遇到异常（%s）。", "", "刷新实时画面",
     false},
    {"pause_live", explorerCall::kPause, "", "", "", false},
    {"finish_live", explorerCall::kFinish, "", "", "", false},
    {"rename_app_robot", explorerCall::kRename, "", "", "", false},
    {"materialize_report", explorerCall::kMaterialize, "", "", "", false},
};

constexpr std::string_view kPauseReason =
    "已按您的指令暂停自动探索。受控浏览器窗口保持打开，您可在浏览器中完成登录、验证码或手动进入目标业务页面，"
    "完成后点击「🖐️ 我已在浏览器处理完成，继续探索」。";

void refuseWith(base::http::Response& rs, int status, int code, std::string msg) {
  writeJSON(rs, status, json::Object{{"code", code}, {"msg", std::move(msg)}});
}

// Encodes a record as the "data" of a success envelope.
template <class T>
void answerData(base::http::Response& rs, const T& data) {
  auto text = json::Encode(data);
  if (!text) return refuseWith(rs, 500, 5000, text.error().text());
  rs.headers.Set("Content-Type", "application/json");
  rs.status = 200;
  rs.body = R"({"code":0,"msg":"ok","data":)" + *text + "}\n";
}

void answerSession(base::http::Response& rs, const liveExplorationSession& session) {
  auto text = json::Encode(session);
  if (!text) return refuseWith(rs, 500, 5000, text.error().text());
  rs.headers.Set("Content-Type", "application/json");
  rs.status = 200;
  rs.body = R"({"code":0,"msg":"ok","data":{"live_session":)" + *text + "}}\n";
}

struct itemsData {
  std::optional<std::vector<softwareRobotShellCatalogItem>> items{};
  int64_t count = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("items", &itemsData::items), json::Field("count", &itemsData::count));
  }
};
struct renameData {
  std::optional<std::vector<softwareRobotShellCatalogItem>> items{};
  int64_t count = 0;
  std::string app_robot_id{}, app_robot_name{};
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("items", &renameData::items), json::Field("count", &renameData::count),
                        json::Field("app_robot_id", &renameData::app_robot_id),
                        json::Field("app_robot_name", &renameData::app_robot_name));
  }
};

void answerFinished(base::http::Response& rs, const liveExplorationSession& session,
                    const std::optional<std::vector<softwareRobotShellCatalogItem>>& items) {
  auto s = json::Encode(session);
  itemsData d{.items = items, .count = items ? static_cast<int64_t>(items->size()) : 0};
  auto rest = json::Encode(d);
  if (!s || !rest) return refuseWith(rs, 500, 5000, "software_robot_live_exploration_encode_failed");
  rs.headers.Set("Content-Type", "application/json");
  rs.status = 200;
  // rest is {"items":...,"count":...}: splice the session in front of its members.
  rs.body = R"({"code":0,"msg":"ok","data":{"live_session":)" + *s + "," + rest->substr(1) + "}\n";
}

// Marks a session busy for as long as an action holds it, so the bound never evicts it.
class sessionUse {
 public:
  explicit sessionUse(std::shared_ptr<liveExplorationSession> s) : s_(std::move(s)) {
    std::lock_guard lock(liveExplorationMu);
    ++s_->inFlight;
  }
  ~sessionUse() {
    std::lock_guard lock(liveExplorationMu);
    --s_->inFlight;
  }
  sessionUse(const sessionUse&) = delete;
  sessionUse& operator=(const sessionUse&) = delete;

 private:
  std::shared_ptr<liveExplorationSession> s_;
};

std::string newExplorationID() { return newLiveExplorationID(newWebGrantID); }

}  // namespace

std::string newLiveExplorationID(const std::function<std::string(std::string_view)>& draw) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string id = draw("exp");
    if (!id.empty()) return "explore-live-" + id;
  }
  return "";
}

void handleLiveExplorationAction(Service& svc, base::http::Request& rq, base::http::Response& rs,
                                 const materializeExplorationRequest& request) {
  auto* explorer = dynamic_cast<softwareRobotLiveAuthoringExplorer*>(svc.authoring());
  if (!explorer) return refuseWith(rs, 503, 5033, std::string(kErrLiveExplorerNotConfigured));
  const std::string name = base::ToLowerASCII(base::TrimSpace(request.Action));
  const actionRow* row = nullptr;
  for (const auto& r : kActions) {
    if (r.name == name) row = &r;
  }
  if (!row) return refuseWith(rs, 400, 4001, std::string(kErrLiveExplorationActionInvalid));
  const base::Context ctx = rq.context;
  const Config current = svc.currentConfig();
  const std::string enterprise = base::TrimSpace(current.EnterpriseCode);
  const std::string user = base::TrimSpace(current.UserID);
  const base::Clock* clock = svc.hostResources().clock;

  if (row->call == explorerCall::kRename) {
    auto renamed = renameApplicationRobot(
        svc, base::TrimSpace(request.TargetOrigin), base::TrimSpace(request.RecordingID),
        base::TrimSpace(request.StartURL), base::TrimSpace(request.RobotName));
    if (!renamed) return refuseWith(rs, 400, 4002, renamed.error().text());
    renameData d{.items = renamed->items,
                 .count = renamed->items ? static_cast<int64_t>(renamed->items->size()) : 0,
                 .app_robot_id = renamed->app_robot_id,
                 .app_robot_name = renamed->app_robot_name};
    return answerData(rs, d);
  }
  if (row->call == explorerCall::kMaterialize) {
    auto items = materializePersistedExplorationReport(svc, base::TrimSpace(request.RecordingID),
                                                       base::TrimSpace(request.StartURL),
                                                       base::TrimSpace(request.RobotName));
    if (!items) return refuseWith(rs, 400, 4002, items.error().text());
    itemsData d{.items = std::move(*items)};
    d.count = static_cast<int64_t>(d.items->size());
    return answerData(rs, d);
  }

  std::shared_ptr<liveExplorationSession> session;
  bool built = false;
  if (row->call == explorerCall::kStart) {
    auto scope = canonicalWebScope(request.TargetOrigin, request.StartURL);
    if (!scope) return refuseWith(rs, 400, 4001, "software_robot_web_start_url_invalid");
    const std::string id = newExplorationID();
    if (id.empty()) return refuseWith(rs, 500, 5001, std::string(kErrLiveExplorationIDGenerationFailed));
    session = std::make_shared<liveExplorationSession>();
    session->ExplorationID = id;
    session->EnterpriseCode = enterprise;
    session->UserID = user;
    session->TargetOrigin = scope->origin;
    session->StartURL = scope->start_url;
    session->SiteName = scope->origin;
    session->ExplorationScope = base::TrimSpace(request.ExplorationScope);
    session->Status = "exploring";
    session->CurrentStage = 1;
    session->CurrentPageURL = scope->start_url;
    session->CurrentPageTitle = "正在连接目标网站首屏…";
  } else {
    if (auto found = getLiveExplorationSession(request.ExplorationID)) {
      if ((*found)->EnterpriseCode != enterprise || (*found)->UserID != user)
        return refuseWith(rs, 404, 4041, std::string(kErrLiveExplorationNotFound));
      session = *found;
    } else if (row->call == explorerCall::kResume || row->call == explorerCall::kGuide) {
      auto scope = canonicalWebScope(request.TargetOrigin, request.StartURL);
      if (!scope) return refuseWith(rs, 404, 4041, std::string(kErrLiveExplorationNotFound));
      std::string id = base::TrimSpace(request.ExplorationID);
      if (id.empty()) id = newExplorationID();
      if (id.empty()) return refuseWith(rs, 500, 5001, std::string(kErrLiveExplorationIDGenerationFailed));
      session = std::make_shared<liveExplorationSession>();
      session->ExplorationID = id;
      session->RecordingID = base::TrimSpace(request.RecordingID);
      session->EnterpriseCode = enterprise;
      session->UserID = user;
      session->TargetOrigin = scope->origin;
      session->StartURL = scope->start_url;
      session->SiteName = scope->origin;
      session->CurrentPageTitle = scope->origin;
      session->CurrentPageURL = scope->start_url;
      session->ExplorationScope = base::TrimSpace(request.ExplorationScope);
      session->Status = "exploring";
      session->CurrentStage = 4;
      built = true;
    } else {
      return refuseWith(rs, 404, 4041, std::string(kErrLiveExplorationNotFound));
    }
  }

  sessionUse use(session);
  std::lock_guard action_lock(*session->actionMu);
  liveExplorationSession& s = *session;

  if (row->call == explorerCall::kPause) {
    s.Status = "paused";
    s.NeedsHuman = true;
    s.HumanType = "manual_pause";
    s.HumanReason = std::string(kPauseReason);
    s.appendLog("③ 人工暂停协同", s.CurrentPageTitle, s.CurrentPageURL,
                "用户主动暂停探索，等待人工在浏览器操作后确认继续", 0, "waiting_human");
    s.Stages = buildLiveExplorationStages(s.CurrentStage, s.Status);
    saveLiveExplorationSession(clock, session);
    return answerSession(rs, s);
  }
  if (row->call == explorerCall::kFinish) {
    if (std::string site = base::TrimSpace(request.RobotName); !site.empty()) s.SiteName = site;
    auto items = finishLiveExploration(svc, ctx, *explorer, s);
    if (!items) return refuseWith(rs, 400, 4002, items.error().text());
    saveLiveExplorationSession(clock, session);
    return answerFinished(rs, s, std::move(*items));
  }

  base::Result<LiveExplorationTurnOutput> turn = base::Fail("software_robot_live_exploration_not_started");
  bool log_failure = !row->log.empty();
  const std::string guidance = base::TrimSpace(request.ExpertGuidance);
  auto guide = [&] {
    return explorer->GuideLiveExploration(ctx, {.ExplorationID = s.ExplorationID,
                                                .RecordingID = s.RecordingID,
                                                .EnterpriseCode = s.EnterpriseCode,
                                                .UserID = s.UserID,
                                                .TargetOrigin = s.TargetOrigin,
                                                .StartURL = s.StartURL,
                                                .ExplorationScope = s.ExplorationScope,
                                                .ExpertGuidance = guidance});
  };
  switch (row->call) {
    case explorerCall::kStart:
      s.appendLog("① 启动受控浏览器", s.StartURL, s.StartURL, "已启动受控浏览器并连接本地智能探索服务", 0,
                  "succeeded");
      turn = explorer->StartLiveExploration(ctx, {.ExplorationID = s.ExplorationID,
                                                  .EnterpriseCode = s.EnterpriseCode,
                                                  .UserID = s.UserID,
                                                  .TargetOrigin = s.TargetOrigin,
                                                  .StartURL = s.StartURL,
                                                  .ExplorationScope = s.ExplorationScope,
                                                  .Parameters = request.Parameters,
                                                  .ParameterDefinitions = {},
                                                  .MaxSteps = 240,
                                                  .MaxStates = 240});
      break;
    case explorerCall::kStep:
      turn = explorer->StepLiveExploration(ctx, s.ExplorationID);
      break;
    case explorerCall::kSkip:
      turn = explorer->SkipLiveExplorationFrontier(ctx, s.ExplorationID);
      break;
    case explorerCall::kRefresh:
      turn = explorer->RefreshLiveExploration(ctx, s.ExplorationID);
      break;
    case explorerCall::kResume:
      if (built) {
        log_failure = false;
        turn = guide();
      } else {
        turn = explorer->ResumeLiveExploration(ctx, s.ExplorationID);
      }
      break;
    case explorerCall::kGuide:
      if (!guidance.empty()) {
        s.ExpertGuidance = guidance;
        s.appendLog("🎯 业务专家引导指令", s.CurrentPageTitle, s.CurrentPageURL,
                    "已注入业务专家引导指令：「" + guidance + "」，优先从当前页面深入探索", 0, "succeeded");
      } else {
        s.appendLog("🧭 从浏览器当前页面继续探索", s.CurrentPageTitle, s.CurrentPageURL,
                    "从受控浏览器当前所在页面继续深入探索", 0, "succeeded");
      }
      turn = guide();
      break;
    default:
      break;
  }

  if (!turn) {
    const std::string text = turn.error().text();
    if (row->call == explorerCall::kStart) s.CurrentStage = 2;
    s.Status = "error_paused";
    s.NeedsHuman = true;
    s.HumanType = "error";
    s.LastError = text;
    s.HumanReason = replaceFirst(row->message, text);
    if (log_failure) {
      if (row->call == explorerCall::kStart) {
        s.appendLog(row->log, "等待确认", s.StartURL, s.HumanReason, 0, "warning");
      } else {
        s.appendLog(row->log, s.CurrentPageTitle, s.CurrentPageURL, s.HumanReason, 0, "warning");
      }
    }
    s.Stages = buildLiveExplorationStages(s.CurrentStage, s.Status);
    saveLiveExplorationSession(clock, session);
    return answerSession(rs, s);
  }
  s.applyTurnOutput(row->phase, *turn);
  const bool finish =
      row->auto_finish && !(row->call == explorerCall::kResume && built) && s.Status == "completed";
  if (finish) {
    auto items = finishLiveExploration(svc, ctx, *explorer, s);
    saveLiveExplorationSession(clock, session);
    if (!items) return answerFinished(rs, s, std::nullopt);
    return answerFinished(rs, s, std::move(*items));
  }
  saveLiveExplorationSession(clock, session);
  answerSession(rs, s);
}

}  // namespace apps::marrowfin::adapter::coreapplication
