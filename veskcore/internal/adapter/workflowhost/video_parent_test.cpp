// The video production progress route over real HTTP through the dispatch server: the
// view of a run as it moves, the refusals with their codes and texts, and a store that
// failed to open.
#include "veskcore/internal/adapter/workflowhost/video_parent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/state_paths.h"
#include "veskcore/internal/adapter/workflowhost/workflow_host_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/videoparent/store_test_fixture.h"

namespace veskcore::adapter {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
constexpr std::string_view kProgressPath = "/orvanta/v1/video/production/progress";

using ProgressAnswer = testing::EnvelopeAnswer;

class VideoProgressRoute : public ::testing::Test {
 protected:
  // The route reads records under this identity, so it has to be the one the store fixture's start
  // request uses; otherwise the stored run would not be found.
  VideoProgressRoute() {
    route_.cfg.EnterpriseCode = "ent-1";
    route_.cfg.UserID = "user-1";
  }
  void Start() { route_.Start(runner_); }
  videoparent::Store& parents() { return *route_.host().videoParents(); }

  // Sends an empty body. The token is on by default; turning it off shows which answers come
  // before the guard.
  ProgressAnswer Call(const std::string& method, const std::string& query, bool with_token = true) {
    return route_.Call(method, std::string(kProgressPath) + query, "", with_token);
  }

  // Declared before route_, so it is destroyed after the server that was started with it.
  std::shared_ptr<testing::RecordingInstanceRunner> runner_ =
      std::make_shared<testing::RecordingInstanceRunner>();
  testing::WorkflowRouteServer route_{"video-progress"};
};

// Reads the same run twice, at its start and after one stage is completed and the next phase
// entered, to show that the view follows the store.
TEST_F(VideoProgressRoute, ShowsTheRunAsItMoves) {
  Start();
  ASSERT_NE(route_.host().videoParents(), nullptr);
  ASSERT_TRUE(parents().Start(videoparent::vpfix::StartReq()).has_value());

  // The query decodes to " run.1 ", so a found run also shows that the id is trimmed.
  ProgressAnswer a = Call("GET", "?production_run_id=%20run.1%20");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.code(), 0);
  EXPECT_EQ(a.msg(), "ok");
  const json::Object& d = a.data();
  EXPECT_EQ(*d.FindString("schema"), "veskcore.video_production_progress.v1");
  EXPECT_EQ(*d.FindString("production_run_id"), "run.1");
  EXPECT_EQ(*d.FindString("status"), "running");
  EXPECT_EQ(*d.FindString("current_step"), "理解素材与创作目标");
  EXPECT_EQ(*d.FindString("message"), "正在确认素材如何使用，以及这支片子主要表现什么。");
  EXPECT_EQ(d.FindNumber("progress_percent")->AsInt64(), 0);
  EXPECT_EQ(*d.FindString("updated_at"), "2026-08-01T10:00:00.5Z");
  ASSERT_EQ(d.FindArray("stages")->size(), 9u);
  EXPECT_EQ(*(*d.FindArray("stages"))[0].AsObject().FindString("status"), "running");

  const videoparent::Identity owner = videoparent::vpfix::Id();
  // The stage is completed first and the phase advanced after it. Completing it gives the
  // percentage; the advance moves the current step, which the restart test leaves out while still
  // reading 11.
  ASSERT_TRUE(parents().CompleteDeterministicStage(owner, "run.1", "input.check",
                                                   workflow::testfix::Output('3'), videoparent::vpfix::T0()));
  ASSERT_TRUE(parents().Advance(owner, "run.1", "directing", videoparent::vpfix::T0()));
  a = Call("GET", "?production_run_id=run.1");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.data().FindNumber("progress_percent")->AsInt64(), 11);
  EXPECT_EQ(*a.data().FindString("current_step"), "形成导演方案");
  const json::Array& rows = *a.data().FindArray("stages");
  EXPECT_EQ(*rows[0].AsObject().FindString("status"), "completed");
  EXPECT_EQ(*rows[1].AsObject().FindString("status"), "running");
  EXPECT_EQ(*rows[2].AsObject().FindString("status"), "pending");
}

// All cases go through one server. The token cases at the end separate the method check, which
// needs no token, from the guard, which does.
TEST_F(VideoProgressRoute, RefusalsCarryTheirCodesAndTexts) {
  Start();
  // The run exists, but under user-2 while the route asks as user-1. The answer has to be the one
  // for an unknown run, so it does not reveal that the run exists.
  auto other = videoparent::vpfix::StartReq("run.other");
  other.identity.user_id = "user-2";
  ASSERT_TRUE(parents().Start(other).has_value());
  struct Case {
    const char* name;
    std::string method, query;
    int status;
    int64_t code;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {"no run id", "GET", "", 400, 4002, "缺少视频制作任务编号。"},
      {"blank run id", "GET", "?production_run_id=%20%20", 400, 4002, "缺少视频制作任务编号。"},
      {"unknown run", "GET", "?production_run_id=run.9", 404, 4042, "没有找到这次视频制作任务。"},
      {"another user's run", "GET", "?production_run_id=run.other", 404, 4042, "没有找到这次视频制作任务。"},
  };
  for (const auto& c : cases) {
    ProgressAnswer a = Call(c.method, c.query);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.code(), c.code) << c.name;
    EXPECT_EQ(a.msg(), c.msg) << c.name;
  }
  // Another method is refused before the guard: the same answer with or without a token.
  for (bool with_token : {true, false}) {
    ProgressAnswer a = Call("POST", "?production_run_id=run.other", with_token);
    EXPECT_EQ(a.status, 405) << with_token;
    EXPECT_EQ(a.code(), 405) << with_token;
    EXPECT_EQ(a.msg(), "仅支持查询视频制作进度。") << with_token;
  }
  // A GET without a token is stopped by the guard before the handler looks for the run; run.1 was
  // never stored here, yet the answer is 401 and not 404.
  EXPECT_EQ(Call("GET", "?production_run_id=run.1", false).status, 401);
}

TEST_F(VideoProgressRoute, AStoreThatFailedToOpenAnswers503AndKeepsItsFile) {
  // The state file is written before Start, because the store is opened when the server starts.
  const std::string path = videoParentStatePath(route_.cfg);
  fs::create_directories(fs::path(path).parent_path());
  videoparent::vpfix::WriteText(path, "{\"schema\":\"something.else\"}");
  Start();
  // A failed open leaves no store and an error beside it; the server itself still starts and
  // serves the route.
  EXPECT_EQ(route_.host().videoParents(), nullptr);
  ASSERT_TRUE(route_.host().videoParentInitErr().has_value());
  EXPECT_EQ(route_.host().videoParentInitErr()->text(), "video_parent_store_schema_unsupported");
  // No run id is given, yet the answer is 503 and not 400: the store is checked first.
  ProgressAnswer a = Call("GET", "");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.code(), 5032);
  EXPECT_EQ(a.msg(), "视频制作状态暂时无法读取，请重启应用后重试。");
  // The unreadable file must survive under a ".rejected-" name, exactly once, so its content is
  // not lost.
  int kept = 0;
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
    if (e.path().filename().string().find(".rejected-") != std::string::npos) ++kept;
  }
  EXPECT_EQ(kept, 1);
}

// The stage is committed before the stop, and the second server uses the same configuration and
// therefore the same state file. Whatever it shows must have come from disk.
TEST_F(VideoProgressRoute, ARestartedServerShowsTheStoredRun) {
  Start();
  ASSERT_TRUE(parents().Start(videoparent::vpfix::StartReq()).has_value());
  ASSERT_TRUE(parents().CompleteDeterministicStage(videoparent::vpfix::Id(), "run.1", "input.check",
                                                   workflow::testfix::Output('3'), videoparent::vpfix::T0()));
  route_.Stop();

  Start();
  ASSERT_NE(route_.host().videoParents(), nullptr);
  ProgressAnswer a = Call("GET", "?production_run_id=run.1");
  ASSERT_EQ(a.status, 200);
  // The only stage of the first phase is committed: 100 / 9.
  EXPECT_EQ(a.data().FindNumber("progress_percent")->AsInt64(), 11);
  EXPECT_EQ(*(*a.data().FindArray("stages"))[0].AsObject().FindString("status"), "completed");
}

}  // namespace
}  // namespace veskcore::adapter
