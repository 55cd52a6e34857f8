// Live explorations in process: the candidate rules (identifiers, module names, target
// pages, step lists, site names, stages), the actions against a scripted explorer whose
// finish stores a real exploration report through the recording store, the install
// rules for candidates, the session bound, the rename and the readiness route.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "apps/marrowfin/adapter/coreapplication/coreapplication_testing.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_live_exploration.h"
#include "apps/marrowfin/domain/localcapability/lunari_software_robot.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "base/file.h"
#include "base/json/record.h"
#include "base/json/writer.h"

namespace lc = apps::marrowfin::domain::localcapability;

namespace apps::marrowfin::adapter::coreapplication {
namespace {

namespace json = base::json;
namespace rec = apps::marrowfin::domain::softwarerobotrecording;

// --- the candidate rules ---

TEST(LiveCandidateRules, RobotIdentifiers) {
  struct Case {
    std::string origin, capability, category;
    int64_t seq;
    std::string want;
  };
  // Rows traced: scheme and outer blanks go, letters are lowered and punctuation turns into
  // underscores, so the first origin becomes erp_example_test. A host that starts with a digit
  // gets a site_ prefix, and an empty origin becomes plain site. A capability with no usable
  // characters falls back to the category, then to cap. The sequence is padded to two digits, so 1
  // gives _01 and 12 gives _12.
  const std::vector<Case> cases = {
      {" HTTPS://ERP.Example.test/ ", "cap.Query-Orders", "query", 1,
       "robot.erp_example_test.cap_query_orders_01"},
      {"http://10.0.0.5:8080", "", "create", 12, "robot.site_10_0_0_5_8080.create_12"},
      {"https://erp.example.test", "", "", 3, "robot.erp_example_test.cap_03"},
      {"", "__--__", "...", 7, "robot.site.cap_07"},
      {"https://中文.test", "查询", "query", 2, "robot.test.query_02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string id = sanitizeLiveRobotIdentifier(c.origin, c.capability, c.category, c.seq);
    EXPECT_EQ(id, c.want);
  }
  // A run of mixed separators counts as one, so the two dots and the two underscores each leave a
  // single underscore, and separators at either end are dropped. Input made up of separators alone
  // comes back empty, which is what triggers the fallbacks in the table above.
  EXPECT_EQ(normalizeLiveIdentifierSegment("--A..b__C-"), "a_b_c");
  EXPECT_EQ(normalizeLiveIdentifierSegment("___"), "");
}

// The three states cover different lookups: s1 has no URL and a title equal to the site name, s2
// has a padded URL and a title with the site name as suffix, and s3 can be matched by its title
// alone. Changing any of them changes what the module and step tests expect.
liveExplorationSession ruleSession() {
  liveExplorationSession s;
  s.TargetOrigin = "https://erp.example.test";
  s.StartURL = "https://erp.example.test/home";
  s.SiteName = "ERP";
  s.States = {{.StateID = "s1", .URL = "", .Title = "ERP"},
              {.StateID = "s2", .URL = " https://erp.example.test/orders ", .Title = "订单管理 - ERP"},
              {.StateID = "s3", .URL = "https://erp.example.test/stock", .Title = "库存"}};
  return s;
}

TEST(LiveCandidateRules, ModuleNamesAndTargetPages) {
  const liveExplorationSession s = ruleSession();
  struct Case {
    explorationReportCandidate c;
    std::string module, target;
  };
  // Order of the sources for a module name: an explicit ModuleName, then the part of Name before a
  // separator, then the title of the entry state. In the fourth row the entry id is matched after
  // trimming, s2's title loses its " - ERP" suffix, and its URL is returned without blanks. The
  // last row names no entry state, yet the module 库存 equals the title of s3, so its stock page is
  // the target.
  const std::vector<Case> cases = {
      {{.Name = "x - y", .ModuleName = " 财务 "}, "财务", "https://erp.example.test/home"},
      {{.Name = "客户：新建"}, "客户", "https://erp.example.test/home"},
      {{.Name = " - 无前缀: 有冒号"}, " - 无前缀", "https://erp.example.test/home"},
      {{.Name = "查询", .EntryStateIDs = {" s2 "}}, "订单管理", "https://erp.example.test/orders"},
      // The entry state's title equals the site name and its URL is blank: the fallbacks.
      {{.Name = "查询", .EntryStateIDs = {"s1"}}, "业务功能模块", "https://erp.example.test/home"},
      {{.Name = "库存 / 盘点"}, "库存", "https://erp.example.test/stock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c.Name);
    const std::string module = inferLiveCandidateModuleName(s, c.c);
    // The wanted name is trimmed here because the third row is written with a leading blank, while
    // the inferred name comes back without one.
    EXPECT_EQ(module, base::TrimSpace(c.module));
    // The target lookup takes the module name inferred just before, so a wrong module can also
    // show up as a wrong page, as in the 库存 row.
    EXPECT_EQ(resolveCandidateTargetPageURL(s, module, c.c), c.target);
  }
}

TEST(LiveCandidateRules, StepLists) {
  liveExplorationSession s = ruleSession();
  // Reduces each step to kind:selector, so that one comparison checks the number of steps, their
  // order and the trimming of selectors together.
  auto kinds = [](const std::vector<softwareRobotStepView>& steps) {
    std::vector<std::string> out;
    for (const auto& st : steps) out.push_back(st.StepKind + ":" + st.Selector);
    return out;
  };
  // Trigger equal to the navigation's selector adds nothing; a commit on the last click
  // replaces it; a query extracts.
  explorationReportCandidate c{.Name = "订单 - 删除",
                               .Category = "delete",
                               .TriggerSelectors = {" .el-menu-item, a ", " ", "button.del"},
                               .BoundarySelectors = {"body>div>button.del"},
                               .RequiredParameters = {"login_account", " order_no ", ""},
                               .Risk = "low"};
  // The menu selector is trimmed and becomes the navigation, the blank trigger is skipped and
  // button.del stays as a click. login_account gives no form field in this flow and the empty
  // parameter is dropped, which leaves order_no. The commit is appended as a fourth step, because
  // the step before it is a form field and not a click.
  auto steps = buildStepsFromLiveCandidate(s, c);
  EXPECT_EQ(kinds(steps),
            (std::vector<std::string>{"navigation:.el-menu-item, a", "click:button.del",
                                      "form_field:.el-form-item", "modal_commit:body>div>button.del"}));
  // The candidate is marked low risk, yet its commit still has a side effect, because the category
  // is delete. The query candidate below shows the reverse: medium risk and no side effect.
  EXPECT_TRUE(steps.back().SideEffect);
  EXPECT_EQ(steps[2].ParameterRef, "order_no");
  // The navigation step carries the module name, here the part of "订单 - 删除" before the separator,
  // as the text to look for.
  EXPECT_EQ(steps[0].ButtonText, "订单");

  // Parameters then a commit: the commit does not replace a form field; login steps come
  // first when any edge authenticated.
  s.Edges = {{.Tool = "web_authenticate"}};
  c = {.Name = "客户 - 新建",
       .Category = "Query",
       .TriggerSelectors = {"button.new"},
       .BoundarySelectors = {"button.new"},
       .Risk = "medium"};
  steps = buildStepsFromLiveCandidate(s, c);
  // Six steps are three for the login, one navigation, one commit and one extraction. Had the
  // commit been added after the trigger click with the same selector, there would be seven.
  EXPECT_EQ(kinds(steps).size(), 6u);
  EXPECT_EQ(steps[0].ParameterRef, "login_account");
  EXPECT_TRUE(steps[2].SkipIfAuthenticated);
  EXPECT_EQ(steps[4].StepKind, "modal_commit") << "the commit replaced the trigger click";
  EXPECT_FALSE(steps[4].SideEffect);
  // The category is written "Query" with a capital letter, so this also checks that categories are
  // compared without regard to case.
  EXPECT_TRUE(steps[5].ExtractTable);

  // No boundary and no parameters (counted before trimming): extract.
  c = {.Name = "看板", .Category = "view", .RequiredParameters = {" "}};
  // A list holding one blank string is not an empty list, so this candidate is treated as having
  // parameters and gets no extraction. The authenticating edge set above is still in the session,
  // so login steps come first here too; looking at the last step keeps the check independent of
  // them.
  EXPECT_NE(buildStepsFromLiveCandidate(s, c).back().StepKind, "extract");
  c.RequiredParameters.clear();
  EXPECT_EQ(buildStepsFromLiveCandidate(s, c).back().StepKind, "extract");
}

TEST(LiveCandidateRules, SiteNamesAndStages) {
  // A generic page title such as 首页 says nothing about the site and is passed over. The second
  // title is split at its separator, its generic half 登录 is dropped and the other half is the
  // name.
  EXPECT_EQ(extractMeaningfulSiteName({{.Title = "首页"}, {.Title = "登录 - 订货平台"}}, "https://b2b.test/"),
            "订货平台");
  // With generic titles alone, the name falls back to the host of the origin. Blanks, scheme and
  // trailing slashes are removed, but the case of the host is kept, unlike in robot identifiers.
  EXPECT_EQ(extractMeaningfulSiteName({{.Title = "登录"}}, " https://B2B.test// "), "B2B.test");
  EXPECT_EQ(extractMeaningfulSiteName({}, " "), "");

  // Collects the statuses in stage order, so index 0 is stage 1. Later checks on index 3 therefore
  // look at stage 4.
  auto statuses = [](int64_t stage, std::string_view status) {
    std::vector<std::string> out;
    for (const auto& v : buildLiveExplorationStages(stage, status)) out.push_back(v.Status);
    return out;
  };
  using V = std::vector<std::string>;
  // Stages before the current one have succeeded, later ones are pending, and only the current one
  // depends on the session status. With stage 2 and error_paused this gives succeeded, failed and
  // then three pending.
  EXPECT_EQ(statuses(2, "error_paused"), (V{"succeeded", "failed", "pending", "pending", "pending"}));
  EXPECT_EQ(statuses(3, "waiting_human"),
            (V{"succeeded", "succeeded", "waiting_human", "pending", "pending"}));
  EXPECT_EQ(statuses(4, "paused"), (V{"succeeded", "succeeded", "succeeded", "waiting_human", "pending"}));
  // A completed session overrides the stage number: even at stage 1 all five stages show as
  // succeeded.
  EXPECT_EQ(statuses(1, "completed"), (V(5, "succeeded")));
  EXPECT_EQ(statuses(4, "exploring")[3], "running");
  EXPECT_EQ(buildLiveExplorationStages(5, "x")[4].Title, "⑤ 生成机器人");
}

// --- a scripted explorer ---

class scriptedExplorer final : public lc::SoftwareRobotAuthoringAdapter,
                               public softwareRobotLiveAuthoringExplorer,
                               public softwareRobotAuthoringReadinessReporter {
 public:
  // The store is borrowed and must outlive each finish call. liveRig passes the service's own
  // store, so that a report saved by a finish can be read back through the service.
  explicit scriptedExplorer(rec::Store* store) : store_(store) {}
  veskcore::skill::Result Author(const base::Context&, const veskcore::skill::Dispatch&) override {
    return {};
  }
  veskcore::skill::Result Repair(const base::Context&, const veskcore::skill::Dispatch&) override {
    return {};
  }

  base::Result<LiveExplorationTurnOutput> StartLiveExploration(
      const base::Context&, const LiveExplorationStartRequest& r) override {
    // The request is kept before the scripted answer is taken, so a test can inspect it even when
    // the start was scripted to fail.
    starts.push_back(r);
    return next("start");
  }
  base::Result<LiveExplorationTurnOutput> StepLiveExploration(const base::Context&,
                                                              const std::string&) override {
    return next("step");
  }
  base::Result<LiveExplorationTurnOutput> ResumeLiveExploration(const base::Context&,
                                                                const std::string&) override {
    return next("resume");
  }
  base::Result<LiveExplorationTurnOutput> GuideLiveExploration(
      const base::Context&, const LiveExplorationGuideRequest& r) override {
    guides.push_back(r);
    return next("guide");
  }
  base::Result<LiveExplorationTurnOutput> RefreshLiveExploration(const base::Context&,
                                                                 const std::string&) override {
    return next("refresh");
  }
  base::Result<LiveExplorationTurnOutput> SkipLiveExplorationFrontier(const base::Context&,
                                                                      const std::string&) override {
    return next("skip");
  }
  // Stores the last turn's findings as the recording's exploration report.
  base::Result<LiveExplorationReportOutput> FinishLiveExploration(const base::Context&,
                                                                  const std::string& id) override {
    // A finish does not take a scripted turn; its outcome depends on fail_finish and on the store.
    // The call is logged first, so a failed finish is counted as well.
    calls.push_back("finish");
    if (fail_finish) return base::Fail("software_robot_recording_stop_failed");
    // The number is taken after the fail_finish check, so a refused finish uses up no id and the
    // first successful one is rec-1. Tests rely on that name when they look up the recording.
    const std::string recording = "rec-" + std::to_string(++finished_);
    const rec::TargetScope scope{.native_window = 1, .process_id = 1, .authorization_receipt = "g"};
    if (auto st = store_->Start(recording, "ent", "u1", "run", "web:x", scope, {}); !st)
      return base::Fail(st.error());
    // The recording gets one click with a single 2 by 2 screenshot of 16 bytes, four for each
    // pixel, and is stopped before the report is attached. Start, append, stop and persist each
    // pass their error on as the error of the finish.
    software_robot::RecordedEvent e;
    e.sequence = 1;
    e.type = "click";
    if (auto st = store_->Append(recording, "ent", "u1", scope, e,
                                 {rec::Screenshot{2, 2, std::string(16, 'a'), "s"}});
        !st)
      return base::Fail(st.error());
    if (auto st = store_->Stop(recording, "ent", "u1", {}); !st) return base::Fail(st.error());
    // The report is put together from the last successful turn, so whatever candidates that turn
    // carried are the ones offered for installation. These keys are what the report reader looks
    // for, so they have to stay in step with it.
    json::Object report{{"target_origin", last_.TargetOrigin},
                        {"states", json::ToValue(last_.States).value()},
                        {"edges", json::ToValue(last_.Edges).value()},
                        {"capability_candidates", json::ToValue(last_.Capabilities).value()}};
    auto put = store_->PersistDerivedArtifact(recording, "ent", "u1", kExplorationReportArtifact,
                                              json::Value(report));
    if (!put) return base::Fail(put.error());
    return LiveExplorationReportOutput{recording, put->artifact_ref, put->content_hash, json::Value(report)};
  }
  softwareRobotAuthoringReadiness Readiness() const override { return readiness; }

  void Push(base::Result<LiveExplorationTurnOutput> r) { script.push_back(std::move(r)); }

  std::deque<base::Result<LiveExplorationTurnOutput>> script;
  std::vector<std::string> calls;
  std::vector<LiveExplorationStartRequest> starts;
  std::vector<LiveExplorationGuideRequest> guides;
  bool fail_finish = false;
  softwareRobotAuthoringReadiness readiness;

 private:
  // Logs the operation before looking at the script, so a call that nobody scripted still shows up
  // in calls and then fails with script_empty. Turns are handed out in the order they were pushed,
  // whichever operation asks for them.
  base::Result<LiveExplorationTurnOutput> next(std::string op) {
    calls.push_back(std::move(op));
    if (script.empty()) return base::Fail("script_empty");
    auto r = std::move(script.front());
    script.pop_front();
    // Only a successful turn is remembered. A scripted failure leaves the earlier findings in
    // place for a later finish.
    if (r) last_ = *r;
    return r;
  }
  rec::Store* store_;
  LiveExplorationTurnOutput last_;
  int finished_ = 0;
};

// Builds a complete turn with screenshot, page title and one state, and tests blank or replace
// just the fields they care about. The title ends in 企业ERP, which is where the expected site name
// comes from. HumanType is set only together with NeedsHuman.
LiveExplorationTurnOutput liveTurn(std::string status, bool needs_human = false) {
  LiveExplorationTurnOutput t;
  t.RecordingID = "rec-live";
  t.TargetOrigin = "https://erp.example.test";
  t.Status = std::move(status);
  t.NeedsHuman = needs_human;
  if (needs_human) t.HumanType = "login_or_gate";
  t.Reason = "看到了订单页";
  t.CurrentPageURL = "https://erp.example.test/orders";
  t.CurrentPageTitle = "订单管理 - 企业ERP";
  t.ScreenshotDataURL = "data:image/png;base64,AAAA";
  t.States = {{.StateID = "s1", .URL = "https://erp.example.test/orders", .Title = "订单管理 - 企业ERP"}};
  return t;
}

// Joins a service with a scripted explorer that shares its recording store, and sends requests
// through ServeHTTP, so routing, the token check and body parsing are part of each test.
struct liveRig {
  testing::ServiceRig rig;
  std::shared_ptr<scriptedExplorer> explorer;
  liveRig() {
    explorer = std::make_shared<scriptedExplorer>(rig.svc->recordings());
    rig.svc->setAuthoringService(explorer);
  }
  // A wrong status is reported with both bodies but does not stop the test, and the parsed answer
  // is returned either way. Error answers can therefore be compared as objects too.
  json::Object Post(const std::string& body, int want_status = 200) {
    base::http::Request rq;
    rq.method = "POST";
    rq.path = "/orvanta/v1/software-robot/explorations";
    rq.headers.Set("X-Desktop-Token", "tok");
    rq.body = body;
    rq.context = base::Context::Background();
    base::http::Response rs;
    rig.svc->ServeHTTP(rs, rq);
    EXPECT_EQ(rs.status, want_status) << body << " → " << rs.body;
    return testing::ObjectOf(rs.body);
  }
  // The extra text is pasted in as raw JSON after the exploration id, so it has to begin with a
  // comma, as in ,"robot_name":"x". Nothing is escaped, so ids and actions must be free of quotes
  // and backslashes.
  json::Object Act(std::string action, const std::string& id, std::string extra = "", int want_status = 200) {
    return Post(R"({"action":")" + action + R"(","exploration_id":")" + id + "\"" + extra + "}", want_status);
  }
};

// The result refers into the answer that was passed in, or to the shared empty object when a level
// is missing. When the answer is a temporary, copy the session within the same statement, as the
// callers do with plain auto; a reference kept longer would dangle.
const json::Object& liveSessionOf(const json::Object& answer) {
  static const json::Object empty;
  const json::Object* data = answer.FindObject("data");
  const json::Object* s = data ? data->FindObject("live_session") : nullptr;
  return s ? *s : empty;
}

// Each stage object must carry a status, because the found pointer is dereferenced directly. A
// session without stages gives an empty list, which then fails the comparison in the test.
std::vector<std::string> stageStatuses(const json::Object& session) {
  std::vector<std::string> out;
  if (const json::Array* a = session.FindArray("stages"))
    for (const auto& v : *a) out.push_back(*v.AsObject().FindString("status"));
  return out;
}

std::vector<std::string> logTitles(const json::Object& session) {
  std::vector<std::string> out;
  if (const json::Array* a = session.FindArray("step_logs"))
    for (const auto& v : *a) out.push_back(*v.AsObject().FindString("stage_title"));
  return out;
}

// The action is padded and in mixed case on purpose, so each test that starts from this body also
// relies on action names being trimmed and lowered. The start URL lies under the target origin, as
// the route demands.
constexpr std::string_view kStartBody =
    R"({"action":" Start_Live ","target_origin":"https://erp.example.test","start_url":"https://erp.example.test/home"})";

TEST(LiveExplorationActions, WithoutExplorerEveryActionIsNotConfigured) {
  testing::ServiceRig rig;
  rig.svc->setAuthoringService(nullptr);  // an application without the authoring service
  // Even a made-up action gets the 503, which shows that the explorer is checked before the action
  // name, the session or the robot name.
  for (const char* action : {"start_live", "rename_app_robot", "nonsense"}) {
    SCOPED_TRACE(action);
    base::http::Request rq;
    rq.method = "POST";
    rq.path = "/orvanta/v1/software-robot/explorations";
    rq.headers.Set("X-Desktop-Token", "tok");
    rq.body = std::string(R"({"action":")") + action + "\"}";
    base::http::Response rs;
    rig.svc->ServeHTTP(rs, rq);
    EXPECT_EQ(rs.status, 503);
    EXPECT_EQ(testing::ObjectOf(rs.body),
              (json::Object{{"code", 5033}, {"msg", "software_robot_live_explorer_not_configured"}}));
  }
}

TEST(LiveExplorationActions, RefusalsBeforeAnyExplorerCall) {
  liveRig r;
  struct Case {
    std::string body;
    int status, code;
    std::string msg;
  };
  // An empty body and broken JSON share one answer. The last row names an unknown session together
  // with a start URL on another origin: no session can be built from such a request, so it answers
  // not found and not an invalid start URL.
  const std::vector<Case> cases = {
      {"", 400, 4001, "software_robot_authoring_workflow_required"},
      {"{not json", 400, 4001, "software_robot_authoring_workflow_required"},
      {R"({"action":"fly"})", 400, 4001, "software_robot_live_exploration_action_invalid"},
      {R"({"action":"start_live","target_origin":"https://erp.example.test","start_url":"https://evil.test/"})",
       400, 4001, "software_robot_web_start_url_invalid"},
      {R"({"action":"retry_live","exploration_id":"nope","target_origin":"https://erp.example.test",
          "start_url":"https://evil.test/"})",
       404, 4041, "software_robot_live_exploration_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(r.Post(c.body, c.status), (json::Object{{"code", c.code}, {"msg", c.msg}}));
  }
  // The explorer logs a call even when its script is empty, so an empty list proves that none of
  // these requests reached it.
  EXPECT_TRUE(r.explorer->calls.empty());
}

TEST(LiveExplorationActions, UnknownSessionsAnswerNotFound) {
  liveRig r;
  // These bodies carry an id and nothing else, with no origin or start URL from which a session
  // could be made.
  for (const char* action : {"step_live", "skip_live", "refresh_live", "pause_live", "finish_live"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(r.Post(std::string(R"({"action":")") + action + R"(","exploration_id":"no-such"})", 404),
              (json::Object{{"code", 4041}, {"msg", "software_robot_live_exploration_not_found"}}));
  }
}

TEST(LiveExplorationActions, StartFailureThenTurnsPauseAndFinish) {
  liveRig r;
  // A start that fails: stage 2 failed, two log entries.
  r.explorer->Push(base::Fail("browser_start_failed"));
  // The explorer's failure is not an HTTP failure: Post expects 200 here, and the error is carried
  // inside a session that the user can still act on.
  auto failed = liveSessionOf(r.Post(std::string(kStartBody)));
  EXPECT_EQ(*failed.FindString("status"), "error_paused");
  EXPECT_EQ(failed.FindNumber("current_stage")->AsInt64(), std::optional<int64_t>(2));
  EXPECT_EQ(stageStatuses(failed),
            (std::vector<std::string>{"succeeded", "failed", "pending", "pending", "pending"}));
  EXPECT_EQ(logTitles(failed), (std::vector<std::string>{"① 启动受控浏览器", "② 首屏探索启动异常"}));
  const auto& warn = failed.FindArray("step_logs")->at(1).AsObject();
  EXPECT_EQ(*warn.FindString("page_title"), "等待确认");
  EXPECT_EQ(*warn.FindString("status"), "warning");
  EXPECT_EQ(*failed.FindString("last_error"), "browser_start_failed");
  EXPECT_NE(failed.FindString("human_reason")->find("browser_start_failed"), std::string::npos);
  // The part after explore-live- comes from the service's id generator, so only the fixed
  // beginning is compared.
  EXPECT_TRUE(failed.FindString("exploration_id")->starts_with("explore-live-lunari-web-exp-"));
  ASSERT_EQ(r.explorer->starts.size(), 1u);
  // The request gives no step limit, so 240 is the value the service fills in by itself.
  EXPECT_EQ(r.explorer->starts[0].MaxSteps, 240);
  EXPECT_EQ(r.explorer->starts[0].StartURL, "https://erp.example.test/home");

  // A start whose first turn says completed is not finished automatically.
  r.explorer->Push(liveTurn("completed"));
  auto started = r.Post(std::string(kStartBody));
  EXPECT_EQ(started.FindObject("data")->Find("items"), nullptr);
  // With no edges and no frontier the progress reads 0 of 1, so the planned total is not zero even
  // at the start. The later turn with one edge and one frontier entry reads 1 of 2.
  EXPECT_EQ(liveSessionOf(started).FindNumber("completed_columns")->AsInt64(), std::optional<int64_t>(0));
  EXPECT_EQ(liveSessionOf(started).FindNumber("total_planned_columns")->AsInt64(), std::optional<int64_t>(1));
  const std::string id = *liveSessionOf(started).FindString("exploration_id");

  // A turn that needs the user; then one without screenshot or title keeps the old ones.
  r.explorer->Push(liveTurn("waiting_human", true));
  auto waiting = liveSessionOf(r.Act("step_live", id));
  EXPECT_EQ(waiting.FindNumber("current_stage")->AsInt64(), std::optional<int64_t>(3));
  EXPECT_EQ(stageStatuses(waiting),
            (std::vector<std::string>{"succeeded", "succeeded", "waiting_human", "pending", "pending"}));
  EXPECT_EQ(logTitles(waiting).back(), "③ 等待人工协同");
  EXPECT_EQ(*waiting.FindString("site_name"), "企业ERP") << "the origin gives way to a name from the pages";

  auto bare = liveTurn("exploring");
  bare.ScreenshotDataURL.clear();
  bare.CurrentPageTitle.clear();
  bare.ExecutedTool = "web_click";
  bare.ExecutedSelector = "#orders";
  bare.RemainingFrontier = {"库存"};
  bare.Edges = {{.FromStateID = "s1", .ToStateID = "s1", .Tool = "web_click", .Selector = "#orders"}};
  r.explorer->Push(bare);
  auto stepped = liveSessionOf(r.Act("step_live", id));
  EXPECT_EQ(*stepped.FindString("screenshot_data_url"), "data:image/png;base64,AAAA");
  EXPECT_EQ(*stepped.FindString("current_page_title"), "订单管理 - 企业ERP");
  EXPECT_EQ(stepped.FindNumber("completed_columns")->AsInt64(), std::optional<int64_t>(1));
  EXPECT_EQ(stepped.FindNumber("total_planned_columns")->AsInt64(), std::optional<int64_t>(2));
  // The turn reports the frontier as plain text, while the session shows objects. The text lands
  // in the text field, and href and selector stay present but empty.
  EXPECT_EQ(*stepped.FindArray("frontier"),
            (json::Array{json::Object{{"href", ""}, {"selector", ""}, {"text", "库存"}}}));
  const auto& last = stepped.FindArray("step_logs")->back().AsObject();
  // The summary puts the executed tool and selector in brackets before the reason given by the
  // turn.
  EXPECT_EQ(*last.FindString("action_summary"), "[web_click #orders] 看到了订单页");
  EXPECT_EQ(*last.FindString("stage_title"), "④ 智能探索步");

  // Pause in stage 4: no explorer call.
  const size_t calls = r.explorer->calls.size();
  // The session stays in stage 4 while it is paused. The checks below expect the fourth stage to
  // wait for a human although the title of the log entry is numbered ③.
  auto paused = liveSessionOf(r.Act("pause_live", id));
  EXPECT_EQ(r.explorer->calls.size(), calls);
  EXPECT_EQ(stageStatuses(paused)[3], "waiting_human");
  EXPECT_EQ(*paused.FindString("human_type"), "manual_pause");
  EXPECT_EQ(logTitles(paused).back(), "③ 人工暂停协同");

  // An explorer failure in stage 4, then a clean turn clears the error.
  r.explorer->Push(base::Fail("page_gone"));
  auto broken = liveSessionOf(r.Act("skip_live", id));
  EXPECT_EQ(stageStatuses(broken)[3], "failed");
  EXPECT_EQ(*broken.FindString("last_error"), "page_gone");
  EXPECT_EQ(logTitles(broken).back(), "④ 跳过分支异常");
  r.explorer->Push(liveTurn("exploring"));
  auto healed = liveSessionOf(r.Act("refresh_live", id));
  // Cleared fields must be missing from the answer altogether; an empty string would still be
  // found here and fail the check.
  EXPECT_EQ(healed.Find("last_error"), nullptr);
  EXPECT_EQ(healed.Find("human_reason"), nullptr);

  // The step log counts across every action.
  const json::Array& logs = *healed.FindArray("step_logs");
  // Indexes start at 1, so entry 0 must read 1. Restarting the count for any action, including the
  // pause and the failed skip, would break the sequence.
  for (size_t i = 0; i < logs.size(); ++i)
    EXPECT_EQ(logs[i].AsObject().FindNumber("step_index")->AsInt64(), int64_t(i + 1));

  // A completed step turn is finished at once: two candidates installed.
  auto done = liveTurn("completed");
  // The first name has a separator and gives the module 订单管理; the second has none. Their positions
  // in this list become the suffixes _01 and _02 of the robot ids.
  done.Capabilities = {{.CapabilityID = "orders.query",
                        .Name = "订单管理 - 查询订单",
                        .Category = "query",
                        .EntryStateIDs = {"s1"},
                        .TriggerSelectors = {"button.search"},
                        .Risk = "low",
                        .Status = "candidate"},
                       {.CapabilityID = "orders.create",
                        .Name = "新建订单",
                        .Category = "create",
                        .EntryStateIDs = {"s1"},
                        .BoundarySelectors = {"button.save"},
                        .RequiredParameters = {"客户"},
                        .Risk = "medium"}};
  r.explorer->Push(done);
  // One step request runs both the turn and the finish, so its answer already holds the installed
  // robots. The same completed status on a start, above, returned no items.
  auto finished = r.Act("step_live", id);
  const json::Object& fdata = *finished.FindObject("data");
  ASSERT_EQ(fdata.FindNumber("count")->AsInt64(), std::optional<int64_t>(2)) << json::Write(finished).value();
  const auto& fs = *fdata.FindObject("live_session");
  EXPECT_EQ(stageStatuses(fs), std::vector<std::string>(5, "succeeded"));
  EXPECT_EQ(*fs.FindString("human_type"), "none");
  // The turns named rec-live as their recording, but the finish stored its report under rec-1, and
  // the session must point to the recording that holds the report.
  EXPECT_EQ(*fs.FindString("recording_id"), "rec-1");
  EXPECT_EQ(fs.FindNumber("materialized_robot_count")->AsInt64(), std::optional<int64_t>(2));
  EXPECT_FALSE(fs.FindString("app_robot_id")->empty());
  EXPECT_EQ(logTitles(fs).back(), "⑤ 探索完成并保存报告");

  // The id is made of the normalized origin, the capability orders.query with its dot turned into
  // an underscore, and position 1. Definitions are looked up by enterprise, user, robot id and
  // version.
  auto installed = r.rig.svc->definitions()->Get("ent", "u1", "robot.erp_example_test.orders_query_01", 1);
  ASSERT_TRUE(installed) << installed.error().text();
  const auto& def = installed->definition;
  EXPECT_EQ(installed->application_version, "local");
  // An installed robot begins as an unverified candidate. This mark is what later lets another
  // exploration replace it.
  EXPECT_EQ(*def.metadata.FindString("verification_status"), "candidate");
  EXPECT_EQ(*def.metadata.FindString("contract_kind"), "candidate_action");
  EXPECT_EQ(def.metadata.FindBool("user_customized"), std::optional<bool>(false));
  EXPECT_EQ(*def.metadata.FindString("module_name"), "订单管理");
  EXPECT_EQ(*def.metadata.FindString("recording_id"), "rec-1");
  EXPECT_EQ(def.application_binding.managed_app_ref, "web:https://erp.example.test");
  EXPECT_TRUE(r.rig.svc->definitions()->Get("ent", "u1", "robot.erp_example_test.orders_create_02", 1));

  // finish_live with a failing explorer: 400 4002, the new site name stays.
  r.explorer->fail_finish = true;
  EXPECT_EQ(r.Act("finish_live", id, R"(,"robot_name":" 我的ERP ")", 400),
            (json::Object{{"code", 4002}, {"msg", "software_robot_recording_stop_failed"}}));
  // The error answer holds only a code and a message, so the new name has to be read from the
  // session itself. It is stored without the blanks and survives the failed finish.
  EXPECT_EQ((*getLiveExplorationSession(id))->SiteName, "我的ERP");
}

TEST(LiveExplorationActions, SessionsBuiltFromTheRequestAndOtherOwners) {
  liveRig r;
  r.explorer->Push(liveTurn("exploring"));
  // The id is unknown, but the request brings an origin and a matching start URL, so a session is
  // built under the given id. Recording id and guidance reach the explorer trimmed.
  auto built =
      liveSessionOf(r.Post(R"({"action":"retry_live","exploration_id":"explore-mine","recording_id":" rec-9 ",
      "expert_guidance":" 看库存 ","target_origin":"https://erp.example.test","start_url":"https://erp.example.test/a"})"));
  EXPECT_EQ(*built.FindString("exploration_id"), "explore-mine");
  ASSERT_EQ(r.explorer->guides.size(), 1u);
  EXPECT_EQ(r.explorer->guides[0].ExpertGuidance, "看库存");
  EXPECT_EQ(r.explorer->guides[0].RecordingID, "rec-9");
  EXPECT_EQ(built.Find("expert_guidance"), nullptr) << "retry on a built session keeps no guidance";
  EXPECT_EQ(logTitles(built), (std::vector<std::string>{"④ 人工协同后继续推理"}));

  // guide_live with guidance logs it first.
  r.explorer->Push(liveTurn("exploring"));
  auto guided = liveSessionOf(r.Act("guide_live", "explore-mine", R"(,"expert_guidance":"看财务")"));
  EXPECT_EQ(*guided.FindString("expert_guidance"), "看财务");
  // Entry 0 is left from the retry above, so the guidance is entry 1, ahead of the entry for the
  // turn it led to.
  EXPECT_EQ(logTitles(guided)[1], "🎯 业务专家引导指令");

  // Another user signs in: the session is not theirs and is not replaced.
  testing::ServiceRig other{
      HostResources{.CurrentConfig = [] { return Config{.EnterpriseCode = "ent", .UserID = "u2"}; }}};
  // Sessions are shared by all services in the process, so the second service can find the session
  // made through the first. Only the owner check separates the two users.
  other.svc->setAuthoringService(r.explorer);
  base::http::Request rq;
  rq.method = "POST";
  rq.path = "/orvanta/v1/software-robot/explorations";
  rq.headers.Set("X-Desktop-Token", "tok");
  // This body has all that is needed to build a new session, and for a free id guide_live could do
  // so. Since the id is already held by u1, the answer must be 404 and not a fresh session for u2.
  rq.body =
      R"({"action":"guide_live","exploration_id":"explore-mine","target_origin":"https://erp.example.test",
      "start_url":"https://erp.example.test/a"})";
  base::http::Response rs;
  other.svc->ServeHTTP(rs, rq);
  EXPECT_EQ(rs.status, 404) << rs.body;
  EXPECT_EQ((*getLiveExplorationSession("explore-mine"))->UserID, "u1");
}

// A step that waits for the test's release, counting the steps that run at once.
class gatedExplorer final : public lc::SoftwareRobotAuthoringAdapter,
                            public softwareRobotLiveAuthoringExplorer {
 public:
  veskcore::skill::Result Author(const base::Context&, const veskcore::skill::Dispatch&) override {
    return {};
  }
  veskcore::skill::Result Repair(const base::Context&, const veskcore::skill::Dispatch&) override {
    return {};
  }
  base::Result<LiveExplorationTurnOutput> StartLiveExploration(const base::Context&,
                                                               const LiveExplorationStartRequest&) override {
    return liveTurn("exploring");
  }
  base::Result<LiveExplorationTurnOutput> StepLiveExploration(const base::Context&,
                                                              const std::string&) override {
    // The wait gives up the mutex while it blocks, so a second step could enter and raise active
    // to 2 if the service let it through. That is how max_active would reveal an overlap.
    std::unique_lock lock(mu);
    ++entered;
    max_active = std::max(max_active, ++active);
    // Wakes the test, which waits on the same condition variable for entered to become 1.
    cv.notify_all();
    // Once released is set it stays set, so the second step passes without waiting and needs no
    // release of its own.
    cv.wait(lock, [&] { return released; });
    --active;
    return liveTurn("exploring");
  }
  base::Result<LiveExplorationTurnOutput> ResumeLiveExploration(const base::Context&,
                                                                const std::string&) override {
    return base::Fail("unused");
  }
  base::Result<LiveExplorationTurnOutput> GuideLiveExploration(const base::Context&,
                                                               const LiveExplorationGuideRequest&) override {
    return base::Fail("unused");
  }
  base::Result<LiveExplorationTurnOutput> RefreshLiveExploration(const base::Context&,
                                                                 const std::string&) override {
    return base::Fail("unused");
  }
  base::Result<LiveExplorationTurnOutput> SkipLiveExplorationFrontier(const base::Context&,
                                                                      const std::string&) override {
    return base::Fail("unused");
  }
  base::Result<LiveExplorationReportOutput> FinishLiveExploration(const base::Context&,
                                                                  const std::string&) override {
    return base::Fail("unused");
  }
  // Guards the flag and the three counters below. The test takes it as well while steps may be
  // running, and reads max_active without it only after both threads have been joined.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int entered = 0, active = 0, max_active = 0;
};

TEST(LiveExplorationActions, TwoActionsOnOneSessionRunOneAfterTheOther) {
  liveRig r;
  auto gated = std::make_shared<gatedExplorer>();
  r.rig.svc->setAuthoringService(gated);
  const std::string id = *liveSessionOf(r.Post(std::string(kStartBody))).FindString("exploration_id");
  // Sized before the threads start, so each thread writes its own element and the vector does not
  // reallocate under them.
  std::vector<json::Object> answers(2);
  std::thread first([&] { answers[0] = r.Act("step_live", id); });
  {
    std::unique_lock lock(gated->mu);
    ASSERT_TRUE(gated->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gated->entered == 1; }));
  }
  std::thread second([&] { answers[1] = r.Act("step_live", id); });
  // Wait until the second action holds the session and waits for its lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The counter includes actions that still wait for the session, so 2 means that the second
  // request has found it. Releasing the gate earlier could let the first step end before the
  // second arrived, and the test would then prove nothing. The deadline turns a hang into a failed
  // check.
  while (liveExplorationActionsInFlight(id) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(liveExplorationActionsInFlight(id), 2);
  {
    std::lock_guard lock(gated->mu);
    EXPECT_EQ(gated->entered, 1) << "the second step waits for the first";
    gated->released = true;
  }
  gated->cv.notify_all();
  first.join();
  second.join();
  EXPECT_EQ(gated->max_active, 1);
  const auto logs_first = liveSessionOf(answers[0]).FindArray("step_logs")->size();
  const auto logs_second = liveSessionOf(answers[1]).FindArray("step_logs")->size();
  // With n entries after the first step, the answers must show n and n + 1. If an answer were
  // written after the session had been handed on, both could show n + 1. Max and min are used so
  // that the order of the two answers does not matter.
  EXPECT_EQ(std::max(logs_first, logs_second), std::min(logs_first, logs_second) + 1)
      << "each answer shows the session as its own action left it";
  // Each action must give up its hold on the session when it ends, or the count would stay above
  // zero.
  EXPECT_EQ(liveExplorationActionsInFlight(id), 0);
}

// --- installing candidates ---

TEST(LiveCandidateInstall, CandidatesNeverReplaceVerifiedOrForeignDefinitions) {
  liveRig r;
  liveExplorationSession s;
  s.EnterpriseCode = "ent";
  s.UserID = "u1";
  s.TargetOrigin = "https://erp.example.test";
  s.StartURL = "https://erp.example.test/";
  s.RecordingID = "rec-x";
  // The session is filled by hand and passed straight to the installer, so no explorer turn or
  // stored recording is involved.
  s.Capabilities = {{.CapabilityID = "orders", .Name = "订单", .Category = "query"}};
  const base::Timestamp at = r.rig.svc->now();
  auto first = installLiveCandidates(*r.rig.svc, s, at, false, nullptr);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].RobotID, "robot.erp_example_test.orders_01");

  // A second exploration replaces the unverified candidate in place.
  s.Capabilities[0].Name = "订单列表";
  auto again = installLiveCandidates(*r.rig.svc, s, at, false, nullptr);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].RobotID, "robot.erp_example_test.orders_01");

  // Once the user verified it, a new exploration takes the next free number.
  auto stored = r.rig.svc->definitions()->Get("ent", "u1", "robot.erp_example_test.orders_01", 1);
  ASSERT_TRUE(stored);
  auto verified = *stored;
  verified.definition.metadata.Set("verification_status", "verified");
  // The metadata is part of the hashed content, so the hash has to be computed after the status
  // was changed. The two other hashes on the record are then set to the same value before it is
  // installed.
  verified.definition.content_hash = software_robot::DefinitionContentHash(verified.definition).value_or("");
  verified.workflow_content_hash = verified.provider_policy_hash = verified.definition.content_hash;
  ASSERT_TRUE(r.rig.svc->definitions()->Install(verified, at));
  auto third = installLiveCandidates(*r.rig.svc, s, at, false, nullptr);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].RobotID, "robot.erp_example_test.orders_02");

  // A site whose host differs only in punctuation maps to the same id; it does not
  // replace the other site's candidate.
  liveExplorationSession other = s;
  // Dot and hyphen both become an underscore, so this host gives erp_example_test as well. Number
  // 01 is verified and 02 belongs to the first site, which leaves 03 as the first free number.
  other.TargetOrigin = "https://erp-example.test";
  auto foreign = installLiveCandidates(*r.rig.svc, other, at, false, nullptr);
  ASSERT_EQ(foreign.size(), 1u);
  EXPECT_EQ(foreign[0].RobotID, "robot.erp_example_test.orders_03");
  auto kept = r.rig.svc->definitions()->Get("ent", "u1", "robot.erp_example_test.orders_01", 1);
  EXPECT_EQ(*kept->definition.metadata.FindString("verification_status"), "verified");
}

TEST(LiveCandidateInstall, EmptyIdDrawsAreRetriedOnceThenRefused) {
  int draws = 0;
  // Only the first draw is empty. The second returns lunari-exp-ok for the kind exp, and
  // explore-live- is put in front of it.
  auto flaky = [&](std::string_view kind) -> std::string {
    return ++draws == 1 ? "" : "lunari-" + std::string(kind) + "-ok";
  };
  EXPECT_EQ(newLiveExplorationID(flaky), "explore-live-lunari-exp-ok");
  EXPECT_EQ(draws, 2);
  draws = 0;
  // The comma counts the draw and then returns an empty string. After two empty draws the result
  // is empty as well, so the caller must treat an empty id as a failure; the generator is not
  // asked a third time.
  EXPECT_EQ(newLiveExplorationID([&](std::string_view) { return ++draws, std::string(); }), "");
  EXPECT_EQ(draws, 2);
}

TEST(LiveCandidateInstall, SessionsPerIdentityAreBounded) {
  liveRig r;
  std::vector<std::string> ids;
  for (size_t i = 0; i < kMaxLiveSessionsPerIdentity + 3; ++i) {
    // Moving the clock by a second gives each session its own time, so that it is clear which ones
    // are the oldest. Three more than the limit are started, so ids 0 to 2 must be gone and the
    // last one must still be there.
    r.rig.clock.Advance(std::chrono::seconds(1));
    r.explorer->Push(liveTurn("exploring"));
    auto started = r.Post(std::string(kStartBody));
    ids.push_back(*liveSessionOf(started).FindString("exploration_id"));
  }
  EXPECT_EQ(liveExplorationSessionsOf("ent", "u1").size(), kMaxLiveSessionsPerIdentity);
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(getLiveExplorationSession(ids[i])) << "the oldest go first";
  EXPECT_TRUE(getLiveExplorationSession(ids.back()));
}

TEST(LiveCandidateInstall, StoredReportsAndRename) {
  liveRig r;
  // A stored report through the scripted finish of a session built from the request.
  auto t = liveTurn("exploring");
  t.Capabilities = {{.CapabilityID = "stock", .Name = "库存 - 查询库存", .Category = "query"}};
  r.explorer->Push(t);
  // The resumed turn becomes the explorer's last successful turn, and the finish that follows
  // writes its stock candidate into the report stored as rec-1.
  r.Post(
      R"({"action":"resume_live","exploration_id":"explore-report","target_origin":"https://erp.example.test",
      "start_url":"https://erp.example.test/"})");
  r.explorer->Push(t);
  EXPECT_EQ(r.Act("finish_live", "explore-report").FindObject("data")->FindNumber("count")->AsInt64(),
            std::optional<int64_t>(1));

  EXPECT_EQ(r.Post(R"({"action":"materialize_report","recording_id":"rec-none"})", 400),
            (json::Object{{"code", 4002}, {"msg", "software_robot_exploration_report_not_found"}}));
  // Reads back the report that the finish stored, after trimming the recording id. The robot name
  // given here takes the place of the site name found in the page titles.
  auto materialized =
      r.Post(R"({"action":"materialize_report","recording_id":" rec-1 ","robot_name":"仓储"})");
  ASSERT_EQ(materialized.FindObject("data")->FindNumber("count")->AsInt64(), std::optional<int64_t>(1));
  // The id still ends in _01 although the same candidate was installed by the finish before: an
  // unverified candidate of the same site is replaced and takes no new number.
  auto def = r.rig.svc->definitions()->Get("ent", "u1", "robot.erp_example_test.stock_01", 1);
  ASSERT_TRUE(def);
  EXPECT_EQ(*def->definition.metadata.FindString("site_name"), "仓储");

  EXPECT_EQ(r.Post(R"({"action":"rename_app_robot","robot_name":"  "})", 400),
            (json::Object{{"code", 4002}, {"msg", "software_robot_name_required"}}));
  auto renamed = r.Post(
      R"({"action":"rename_app_robot","target_origin":"HTTPS://ERP.example.test/","robot_name":"新ERP"})");
  const json::Object& data = *renamed.FindObject("data");
  EXPECT_EQ(data.FindNumber("count")->AsInt64(), std::optional<int64_t>(1));
  EXPECT_FALSE(data.FindString("app_robot_id")->empty());
  // Fetched again because the record held so far was read before the rename.
  def = r.rig.svc->definitions()->Get("ent", "u1", "robot.erp_example_test.stock_01", 1);
  EXPECT_EQ(*def->definition.metadata.FindString("site_name"), "新ERP");
  EXPECT_EQ((*getLiveExplorationSession("explore-report"))->SiteName, "新ERP");
  auto none =
      r.Post(R"({"action":"rename_app_robot","target_origin":"https://other.test","robot_name":"x"})");
  // When nothing matches, the request still succeeds, and items is present with the value null
  // rather than an empty array.
  EXPECT_TRUE(none.FindObject("data")->Find("items")->IsNull());
}

// --- the report catalogue's failures ---

base::http::Response reportsGet(testing::ServiceRig& rig, std::string query) {
  base::http::Request rq;
  rq.method = "GET";
  rq.path = "/orvanta/v1/software-robot/explorations";
  // The query is passed without a leading question mark, and an empty one asks for the whole list.
  rq.raw_query = std::move(query);
  rq.headers.Set("X-Desktop-Token", "tok");
  base::http::Response rs;
  rig.svc->ServeHTTP(rs, rq);
  return rs;
}

// A stopped recording whose report file holds text as written by hand.
void reportsWriteRaw(testing::ServiceRig& rig, const std::string& id, std::string_view text) {
  // The asserts below leave only this helper when they fail, not the calling test, and they
  // compile only because the function returns void.
  auto* store = rig.svc->recordings();
  const rec::TargetScope scope{.native_window = 1, .process_id = 1, .authorization_receipt = "g"};
  ASSERT_TRUE(store->Start(id, "ent", "u1", "run", "web:x", scope, {}));
  software_robot::RecordedEvent e;
  e.sequence = 1;
  e.type = "click";
  ASSERT_TRUE(store->Append(id, "ent", "u1", scope, e, {rec::Screenshot{2, 2, std::string(16, 'c'), "s"}}));
  ASSERT_TRUE(store->Stop(id, "ent", "u1", {}));
  // Writes the file directly, past the store call that normally saves a report, so the text can be
  // anything. The path has to follow the store's own layout, or the report would simply not be
  // found.
  ASSERT_TRUE(base::WriteFile(
      (store->root() / rec::SessionDirName(id) / "system-exploration-report.json").string(), text));
}

TEST(LiveReportCatalogue, ReportsThatDoNotReadAsObjects) {
  testing::ServiceRig rig;
  // This is valid JSON but not an object. The list leaves it out and still answers 200, while
  // opening it by its recording id is an error.
  reportsWriteRaw(rig, "rec-array", "[1,2]");
  auto listed = reportsGet(rig, "");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(testing::ObjectOf(listed.body).FindObject("data")->FindNumber("count")->AsInt64(),
            std::optional<int64_t>(0))
      << "skipped in the index";
  auto opened = reportsGet(rig, "recording_id=rec-array");
  EXPECT_EQ(opened.status, 500);
  EXPECT_EQ(testing::ObjectOf(opened.body),
            (json::Object{{"code", 5001}, {"msg", "software_robot_exploration_report_invalid"}}));
  // Text that is not JSON at all is treated more strictly than the array: it fails the whole list
  // with 503 and is not skipped.
  reportsWriteRaw(rig, "rec-broken", "{not json");
  auto failed = reportsGet(rig, "");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(testing::ObjectOf(failed.body),
            (json::Object{{"code", 5032}, {"msg", "software_robot_derived_artifact_invalid"}}));
}

// --- readiness ---

base::http::Response readinessGet(testing::ServiceRig& rig, std::string method = "GET", bool token = true) {
  base::http::Request rq;
  rq.method = std::move(method);
  rq.path = "/orvanta/v1/software-robot/readiness";
  if (token) rq.headers.Set("X-Desktop-Token", "tok");
  base::http::Response rs;
  rig.svc->ServeHTTP(rs, rq);
  return rs;
}

TEST(LiveReadiness, AuthoringReportAndProviderPolicy) {
  // The handler captures this flag by reference, so setting it later changes the next readiness
  // answer of the same service. The last check therefore also shows that the policy is asked again
  // for each request.
  bool policy = false;
  testing::ServiceRig rig{
      HostResources{.ResolveCapability = [&](const std::string& app, const std::string& cap,
                                             const std::string& op) -> base::Status {
        EXPECT_EQ(app + " " + cap + " " + op, "lunari_software_robot software_robot.system.explore map");
        if (!policy) return base::Fail("capability_not_found");
        return base::Ok();
      }}};
  EXPECT_EQ(readinessGet(rig, "POST", false).status, 405) << "the method before the token";
  EXPECT_EQ(readinessGet(rig, "GET", false).status, 401);

  // The body is compared as text, so the order of the keys, the order of the reasons and the final
  // line break are all fixed. Each reason matches one absent part: browser, exploration provider
  // and provider policy.
  EXPECT_EQ(
      readinessGet(rig).body,
      R"({"code":0,"msg":"ok","data":{"schema":"veskcore.software_robot_readiness.v1","ready":false,"provider_ready":false,)"
      R"("browser_ready":false,"exploration_provider_ready":false,)"
      R"("exploration_provider_id":"local_codex_software_robot_system_explore",)"
      R"("codex_ready":false,"reason_codes":["software_robot_browser_not_configured",)"
      R"("software_robot_exploration_provider_not_configured",)"
      R"("software_robot_provider_policy_not_synchronized"]}})"
      "\n");

  auto explorer = std::make_shared<scriptedExplorer>(rig.svc->recordings());
  explorer->readiness = {.Ready = true,
                         .BrowserReady = true,
                         .ExplorationProviderReady = true,
                         .ExplorationProviderID = "local_codex_software_robot_system_explore",
                         .CodexReady = true};
  rig.svc->setAuthoringService(explorer);
  // The explorer reports itself fully ready, but the overall flag stays false until the policy
  // resolves as well, and that is then the only reason left.
  auto unsynced = *testing::ObjectOf(readinessGet(rig).body).FindObject("data");
  EXPECT_EQ(unsynced.FindBool("ready"), std::optional<bool>(false));
  EXPECT_EQ(unsynced.FindBool("browser_ready"), std::optional<bool>(true));
  EXPECT_EQ(*unsynced.FindArray("reason_codes"),
            (json::Array{"software_robot_provider_policy_not_synchronized"}));

  policy = true;
  auto ready = *testing::ObjectOf(readinessGet(rig).body).FindObject("data");
  EXPECT_EQ(ready.FindBool("ready"), std::optional<bool>(true));
  // With nothing to report the field is null and not an empty array, so a reader has to accept
  // both forms.
  EXPECT_TRUE(ready.Find("reason_codes")->IsNull());
}

}  // namespace
}  // namespace apps::marrowfin::adapter::coreapplication
