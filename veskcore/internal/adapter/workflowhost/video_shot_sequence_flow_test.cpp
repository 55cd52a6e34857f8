// Whole-video shot sequences in one server built by NewServer: the route's answers, and a
// sequence of three shots with two candidates each whose child workflows are installed
// snapshots running real python3 skills through the desktop node executor; the record and
// the progress route are read at each step.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/json/reader.h"
#include "veskcore/internal/adapter/core/state_paths.h"
#include "veskcore/internal/adapter/workflowhost/video_parent.h"
#include "veskcore/internal/adapter/workflowhost/video_shot_sequence.h"
#include "veskcore/internal/adapter/workflowhost/video_shot_sequence_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_host_testing.h"
#include "veskcore/internal/videoparent/store.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace vp = videoparent;
using namespace std::chrono_literals;
using testing::EnvelopeAnswer;
using testing::seqfix::World;

// Calls the route handlers directly on an in-process server, so no socket or HTTP parsing is
// involved, and checks their answers against the stored sequence record and the calls the skills
// logged. A test writes the skills' script, posts a bootstrap and gets its answer at once, while
// the shots run in the background. It then polls the record under the world's identity until the
// awaited state appears. The script must be in place before the POST, and the background run must
// be idle before calls are counted.
class SequenceFlow : public ::testing::Test {
 protected:
  SequenceFlow() {
    server_ = world_.NewServerHere();
    id_ = {.enterprise_code = world_.Identity().enterprise_code, .user_id = world_.Identity().user_id};
  }
  ~SequenceFlow() override { server_->Stop(); }

  WorkflowV1Host& host() { return *server_->workflowV1(); }

  // The query is passed raw, so percent escapes reach the handler undecoded. The handler returns
  // once it has answered, and a run it started goes on after that.
  EnvelopeAnswer Route(const std::string& method, const std::string& query = "",
                       const std::string& body = "") {
    base::http::Request rq;
    rq.method = method;
    rq.raw_query = query;
    rq.body = body;
    base::http::Response rs;
    handleVideoShotSequence(*server_, host(), id_, rq, rs);
    return testing::ReadEnvelopeAnswer(rs.status, rs.body);
  }
  EnvelopeAnswer Progress(const std::string& run) {
    base::http::Request rq;
    rq.method = "GET";
    rq.raw_query = "production_run_id=" + run;
    base::http::Response rs;
    handleVideoProductionProgress(*server_, host(), id_, rq, rs);
    return testing::ReadEnvelopeAnswer(rs.status, rs.body);
  }

  // Waits until the sequence's record satisfies done; the last record read.
  vp::SequenceRecord WaitRecord(const std::string& run,
                                const std::function<bool(const vp::SequenceRecord&)>& done) {
    // A timeout is not reported as such: the caller gets the last record read, or a default one if
    // no read succeeded. Callers therefore assert on the fields they waited for.
    vp::SequenceRecord last;
    for (auto until = std::chrono::steady_clock::now() + 180s; std::chrono::steady_clock::now() < until;) {
      // A failed read counts as "not yet" and is retried until the deadline.
      auto r = host().videoParents()->GetSequence(world_.Identity(), run);
      if (r) {
        last = *r;
        if (done(last)) return last;
      }
      std::this_thread::sleep_for(20ms);
    }
    return last;
  }
  // The record's final status and the end of the background run are separate things to wait for.
  // Counting calls or starting again needs the second one, which this gives by polling the number
  // of active runs down to zero.
  bool WaitIdle() {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (activeVideoShotSequenceRuns(host()) == 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Declared before the server because members are destroyed in reverse order: the server is
  // released first, while the world it was built from still exists.
  World world_;
  std::shared_ptr<Server> server_;
  WorkflowIdentity id_;
};

TEST_F(SequenceFlow, ThreeShotsTwoCandidatesEachToADeliveredVideo) {
  const auto bootstrap = world_.Bootstrap();
  // The script is made from this bootstrap, and it must be written before the POST because the
  // background run may start its first skill at once.
  world_.WriteScript(World::Script(bootstrap));
  // A parent record of the same production run, for the progress view.
  vp::StartRequest parent = vp::vpfix::StartReq(testing::seqfix::kRunID);
  // The fixture's own identity is replaced so that the parent record belongs to the identity the
  // routes are called with.
  parent.identity = world_.Identity();
  ASSERT_TRUE(host().videoParents()->Start(parent));

  auto started = Route("POST", "", World::StartBody(bootstrap));
  // 202 only says that the run was accepted. Whether its shots succeed is learned from the record
  // below.
  ASSERT_EQ(started.status, 202) << started.msg();
  EXPECT_EQ(started.code(), 0);
  EXPECT_EQ(started.msg(), "整片镜头任务已启动。");
  EXPECT_EQ(*started.data().FindObject("bootstrap")->FindString("production_run_id"),
            testing::seqfix::kRunID);

  // Each shot in turn: selected with its relay, the progress view readable meanwhile.
  for (int shot = 1; shot <= testing::seqfix::kShots; ++shot) {
    SCOPED_TRACE("shot " + std::to_string(shot));
    // The wait also ends on "failed", so a broken run shows its error at once instead of after the
    // 180 s limit. Shots are numbered from 1 but stored from 0, hence shot - 1.
    auto rec = WaitRecord(testing::seqfix::kRunID, [&](const vp::SequenceRecord& r) {
      return r.status == "failed" || r.shots[static_cast<size_t>(shot - 1)].status == "selected";
    });
    ASSERT_NE(rec.status, "failed") << rec.error_code << " " << rec.error_message;
    const vp::SequenceShot& s = rec.shots[static_cast<size_t>(shot - 1)];
    ASSERT_EQ(s.candidates.size(), 2u);
    for (const auto& c : s.candidates) {
      EXPECT_EQ(c.status, "succeeded");
      EXPECT_FALSE(c.workflow_instance_id.empty());
    }
    ASSERT_TRUE(s.relay_output.has_value());
    // The relay is worded for the shot that will receive it, so the "previous" shot it names is
    // the one that has just been selected.
    EXPECT_EQ(s.relay_output->previous_shot_id, s.shot_id);
    EXPECT_TRUE(vp::validHash(s.relay_output->content_hash));
    EXPECT_FALSE(s.selection_workflow_instance_id.empty());
    // At least, not exactly: the run goes on while the test looks, so the record may already be
    // further. A record that shows shot 1 as selected must already have current_shot at 2 or more.
    EXPECT_GE(rec.current_shot, shot + 1);
    auto progress = Progress(testing::seqfix::kRunID);
    EXPECT_EQ(progress.status, 200);
    EXPECT_EQ(*progress.data().FindString("production_run_id"), testing::seqfix::kRunID);
    EXPECT_EQ(progress.data().FindArray("stages")->size(), 9u);
  }
  auto done = WaitRecord(testing::seqfix::kRunID, [](const vp::SequenceRecord& r) {
    return r.status == "succeeded" || r.status == "failed";
  });
  ASSERT_EQ(done.status, "succeeded") << done.error_code << " " << done.error_message;
  // After the last shot the counter stands one past the end, here 3 + 1 = 4.
  EXPECT_EQ(done.current_shot, testing::seqfix::kShots + 1);
  EXPECT_EQ(*done.delivery.FindString("status"), "delivery_ready");
  EXPECT_FALSE(done.finish_workflow_instance_id.empty());
  ASSERT_TRUE(done.finished_at.has_value());
  ASSERT_TRUE(WaitIdle());

  // Every candidate and selection ran once, with its index, count and the previous shot's relay.
  std::map<std::string, int> runs;
  std::vector<std::string> relays;
  for (const auto& c : world_.Calls()) {
    const std::string kind = *c.FindString("kind");
    // The key joins the kind of call and its own key, so a repeated candidate raises one count to
    // 2 instead of adding an entry.
    ++runs[kind + ":" + *c.FindString("key")];
    if (kind == "gen") {
      EXPECT_EQ(c.FindNumber("count")->AsInt64(), 2);
      // Relays are gathered in call order, two per shot: entries 0 and 1 belong to shot 1, 2 and 3
      // to shot 2, 4 and 5 to shot 3.
      relays.push_back(*c.FindString("relay"));
    }
    if (kind == "sel") {
      EXPECT_EQ(c.FindArray("indexes")->size(), 2u);
      EXPECT_EQ((*c.FindArray("indexes"))[0].AsNumber().AsInt64(), 1);
    }
    if (kind == "fin") {
      EXPECT_EQ(c.FindArray("segments")->size(), 3u);
    }
  }
  // Six candidates, three selections and one finish make ten distinct keys. With each count equal
  // to 1 below, that is also the total number of calls.
  EXPECT_EQ(runs.size(), 3u * 2 + 3 + 1);
  for (const auto& [key, n] : runs) EXPECT_EQ(n, 1) << key;
  ASSERT_EQ(relays.size(), 6u);
  // The first shot has no predecessor, so both of its candidates get an empty relay.
  EXPECT_EQ(relays[0], "");
  EXPECT_EQ(relays[1], "");
  EXPECT_EQ(relays[2], done.shots[0].shot_id);
  EXPECT_EQ(relays[4], done.shots[1].shot_id);

  // The GET answer is the stored record; a later start of the same bootstrap changes nothing.
  auto got = Route("GET", "production_run_id=%20" + std::string(testing::seqfix::kRunID));
  // The run id was sent with an encoded leading space and is still found, so the route decodes and
  // trims it.
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.msg(), "ok");
  EXPECT_EQ(*got.data().FindString("status"), "succeeded");
  auto again = Route("POST", "", World::StartBody(bootstrap));
  EXPECT_EQ(again.status, 202);
  ASSERT_TRUE(WaitIdle());
  // Still the ten calls of the first run: the repeated start was accepted but ran no skill again.
  EXPECT_EQ(world_.Calls().size(), 10u);
  EXPECT_EQ(
      *Route("GET", "production_run_id=" + std::string(testing::seqfix::kRunID)).data().FindString("status"),
      "succeeded");
}

// An empty error_code means that the answer has no such member, or an empty one.
struct RouteCase {
  std::string name, method, query, body;
  int status;
  int64_t code;
  std::string msg, error_code;
};

TEST_F(SequenceFlow, RouteAnswers) {
  const auto bootstrap = world_.Bootstrap("run.route");
  world_.WriteScript(World::Script(bootstrap));
  // Holds the first candidate of the first shot at its gate, so the run is still active through
  // the whole table and when the update arrives later.
  world_.Hold({(*bootstrap.shots)[0].authorization.candidate_set.candidate_set_id + "#1"});
  const std::string body = World::StartBody(bootstrap);
  std::string undeclared = body;
  // The searched text is 14 characters long, so the new member lands just inside the bootstrap's
  // opening brace.
  undeclared.insert(undeclared.find("{\"bootstrap\":{") + 14, "\"surprise\":1,");
  // The rows share one server and their order matters: "POST accepted" creates the record that the
  // repeated start, the conflicting start and the last GET depend on. Its trailing text is
  // ignored.
  const RouteCase cases[] = {
      {"GET without run id", "GET", "", "", 400, 4002, "缺少视频制作任务编号。", ""},
      {"GET blank run id", "GET", "production_run_id=%20%20", "", 400, 4002, "缺少视频制作任务编号。", ""},
      {"GET unknown", "GET", "production_run_id=nope", "", 404, 4047, "没有找到这次整片镜头任务。",
       "video_parent_run_not_found"},
      {"POST not JSON", "POST", "", "{", 400, 4001, "镜头序列启动参数无效。", ""},
      {"POST undeclared member", "POST", "", undeclared, 400, 4001, "镜头序列启动参数无效。", ""},
      {"POST invalid bootstrap", "POST", "", R"({"bootstrap":{}})", 422, 4227,
       "整片镜头任务无法继续，请查看任务详情。", "video_shot_sequence_bootstrap_invalid"},
      {"DELETE", "DELETE", "", "", 405, 405, "该操作不支持当前请求方式。", ""},
      {"POST accepted", "POST", "", body + " trailing", 202, 0, "整片镜头任务已启动。", ""},
      {"POST again", "POST", "", body, 202, 0, "整片镜头任务已启动。", ""},
      {"POST other bootstrap", "POST", "", World::StartBody(world_.Bootstrap("run.route", "confirm.2")), 409,
       4097, "同一制作任务已使用另一份镜头计划启动。", "video_shot_sequence_already_exists"},
      {"GET found", "GET", "production_run_id=run.route", "", 200, 0, "ok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Route(c.method, c.query, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.code(), c.code);
    EXPECT_EQ(a.msg(), c.msg);
    const std::string* ec = a.body.FindString("error_code");
    EXPECT_EQ(ec ? *ec : "", c.error_code);
    if (c.status == 202 || c.status == 200) {
      // The repeated start and the GET must also answer with the bootstrap that was stored first.
      EXPECT_EQ(*a.data().FindObject("bootstrap")->FindString("content_hash"), bootstrap.content_hash);
    }
  }
  // Two starts, one background run.
  EXPECT_EQ(activeVideoShotSequenceRuns(host()), 1u);
  // The skill must really be running before the update is announced; otherwise the first candidate
  // itself could be refused.
  ASSERT_TRUE(
      world_.WaitForCall("gen", (*bootstrap.shots)[0].authorization.candidate_set.candidate_set_id + "#1"));

  // A newer version announced but not installed: refused before any record exists.
  workflow::WorkflowSnapshotUpdate update;
  update.schema = std::string(workflow::kSnapshotUpdateSchema);
  update.notification_id = "n-up";
  update.action = "install";
  update.enterprise_code = world_.Identity().enterprise_code;
  update.instance_code = "desk-01";
  update.owner_user_id = world_.Identity().user_id;
  update.workflow_id = std::string(workflow::kVideoShotGenerationWorkflowID);
  update.version = 2;
  update.content_hash = "sha256:x";
  update.published_at = *base::ParseRFC3339("2026-12-02T00:00:00Z");
  ASSERT_TRUE(host().workflowSnapshots()->Invalidate(update));
  auto stale = Route("POST", "", World::StartBody(world_.Bootstrap("run.stale")));
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.code(), 4097);
  EXPECT_EQ(stale.msg(), "本机工作流版本尚未同步，请刷新应用后重试。");
  EXPECT_EQ(*stale.body.FindString("error_code"), "workflow_snapshot_update_required");
  EXPECT_EQ(Route("GET", "production_run_id=run.stale").status, 404);

  // The running sequence meets the pending update at its next child start and fails with
  // it; its record keeps that first error.
  world_.OpenGate();
  auto failed = WaitRecord("run.route", [](const vp::SequenceRecord& r) { return r.status == "failed"; });
  ASSERT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error_code, "workflow_snapshot_update_required");
  // Shot 1 takes the failure because its first candidate was held while the update came, and its
  // second one is still to be started.
  EXPECT_EQ(failed.shots[0].status, "failed");
  EXPECT_EQ(failed.shots[0].error_code, "workflow_snapshot_update_required");
  // The failed run must have ended before the next start, or that start could meet a run that is
  // still active.
  ASSERT_TRUE(WaitIdle());
  // Started again while the update is still pending: refused, and the first error stays.
  EXPECT_EQ(Route("POST", "", body).status, 409);
  ASSERT_TRUE(WaitIdle());
  auto kept = host().videoParents()->GetSequence(world_.Identity(), "run.route");
  EXPECT_EQ(kept->error_code, "workflow_snapshot_update_required");
}

// Each method gets the same 503, even DELETE, which gets 405 when the store is available. The
// store is thus checked before the method, the query or the body.
TEST(VideoShotSequenceStore, UnavailableParentStoreAnswers503BeforeTheMethod) {
  World world;
  // A parent store file that does not load: the server runs without the store.
  Config cfg = world.Cfg();
  const std::filesystem::path file = videoParentStatePath(cfg);
  std::filesystem::create_directories(file.parent_path());
  // Written before the server is built, since that is when the store is loaded.
  vp::vpfix::WriteText(file, "{not json");
  auto server = NewServer(cfg);
  // A store that fails to load does not stop the server from being built. The error is kept on the
  // host for the routes to find.
  ASSERT_NE(server->workflowV1()->videoParentInitErr(), std::nullopt);
  for (const char* method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    base::http::Request rq;
    rq.method = method;
    base::http::Response rs;
    handleVideoShotSequence(*server, *server->workflowV1(), {cfg.EnterpriseCode, cfg.UserID}, rq, rs);
    EXPECT_EQ(rs.status, 503);
    // This answer carries no error_code member, and its body ends with a newline.
    EXPECT_EQ(rs.body, R"({"code":5032,"msg":"视频制作状态服务暂时不可用，请重启应用后重试。"})"
                       "\n");
  }
  server->Stop();
}

}  // namespace
}  // namespace veskcore::adapter
