#include "veskcore/internal/videoparent/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace veskcore::videoparent {
namespace {

// A record in the phase with stages given as (parent phase, status).
Record ProgressRecord(std::string phase, std::vector<std::pair<std::string, std::string>> stages,
                      std::string status = "running") {
  Record r;
  r.state.production_run_id = "run.1";
  r.state.phase = std::move(phase);
  r.state.status = std::move(status);
  r.state.updated_at = *base::ParseRFC3339("2026-08-01T12:00:00.250+02:00");
  r.state.stages.emplace();
  int n = 0;
  for (auto& [parent, st] : stages) {
    workflow::VideoHarnessStageRuntimeState s;
    s.stage_code = "s" + std::to_string(++n);
    s.parent_phase = parent;
    s.status = st;
    r.state.stages->push_back(std::move(s));
  }
  return r;
}

std::string Rows(const Progress& p) {
  std::string out;
  for (const auto& s : p.stages) out += (out.empty() ? "" : ",") + s.status;
  return out;
}

TEST(VideoProductionProgress, RowsAndPercentage) {
  struct Case {
    const char* name;
    Record record;
    const char* rows;
    int64_t percent;
  };
  const std::vector<Case> cases = {
      {"right after start", ProgressRecord("input_governance", {{"input_governance", "not_started"}}),
       "running,pending,pending,pending,pending,pending,pending,pending,pending", 0},
      {"generating two of three",
       ProgressRecord("generating", {{"generating", "committed"},
                                     {"generating", "submitted"},
                                     {"generating", "committed"},
                                     {"directing", "committed"}}),
       "completed,completed,completed,completed,completed,running,pending,pending,pending", 62},
      {"reviewing one of four",
       ProgressRecord("reviewing", {{"reviewing", "committed"},
                                    {"reviewing", "not_started"},
                                    {"reviewing", "not_started"},
                                    {"reviewing", "submitted"}}),
       "completed,completed,completed,completed,completed,completed,running,pending,pending", 69},
      {"delivery all committed, still running",
       ProgressRecord("delivery", {{"delivery", "committed"}, {"delivery", "committed"}}),
       "completed,completed,completed,completed,completed,completed,completed,completed,completed", 100},
      {"repairing without stages", ProgressRecord("repairing", {{"generating", "committed"}}),
       "completed,completed,completed,completed,completed,completed,completed,running,pending", 77},
      {"interaction before failure",
       ProgressRecord("directing", {{"directing", "needs_interaction"}, {"directing", "failed"}}),
       "completed,waiting_user,pending,pending,pending,pending,pending,pending,pending", 11},
      {"failure before interaction",
       ProgressRecord("directing", {{"directing", "failed"}, {"directing", "needs_interaction"}}),
       "completed,failed,pending,pending,pending,pending,pending,pending,pending", 11},
      {"timed out", ProgressRecord("storyboarding", {{"storyboarding", "timed_out"}}),
       "completed,completed,failed,pending,pending,pending,pending,pending,pending", 22},
      {"rejected", ProgressRecord("storyboarding", {{"storyboarding", "contract_rejected"}}),
       "completed,completed,failed,pending,pending,pending,pending,pending,pending", 22},
      {"failed", ProgressRecord("failed", {{"generating", "failed"}}, "failed"),
       "pending,pending,pending,pending,pending,pending,pending,pending,pending", 0},
      {"canceled", ProgressRecord("canceled", {}, "canceled"),
       "pending,pending,pending,pending,pending,pending,pending,pending,pending", 0},
      {"created", ProgressRecord("created", {{"created", "committed"}}),
       "pending,pending,pending,pending,pending,pending,pending,pending,pending", 0},
      {"unknown phase", ProgressRecord("elsewhere", {}),
       "pending,pending,pending,pending,pending,pending,pending,pending,pending", 0},
      {"completed", ProgressRecord("completed", {}, "completed"),
       "completed,completed,completed,completed,completed,completed,completed,completed,completed", 100},
  };
  for (const auto& c : cases) {
    const Progress p = ProjectProgress(c.record);
    EXPECT_EQ(Rows(p), c.rows) << c.name;
    EXPECT_EQ(p.progress_percent, c.percent) << c.name;
    ASSERT_EQ(p.stages.size(), 9u) << c.name;
  }
}

TEST(VideoProductionProgress, TextsAndTopLevel) {
  struct Case {
    const char* phase;
    const char* step;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"input_governance", "理解素材与创作目标", "正在确认素材如何使用，以及这支片子主要表现什么。"},
      {"failed", "制作未完成", "制作遇到问题，请查看可操作的处理建议。"},
      {"canceled", "制作已取消", "本次制作已取消。"},
      {"completed", "成片已完成", "成片已经准备好。"},
      {"delivery", "整理成片", "正在拼接、配音并整理最终成片。"},
      {"elsewhere", "", ""},
  };
  for (const auto& c : cases) {
    const Progress p = ProjectProgress(ProgressRecord(c.phase, {}, "failed"));
    EXPECT_EQ(p.current_step, c.step) << c.phase;
    EXPECT_EQ(p.message, c.message) << c.phase;
  }
  const Progress p = ProjectProgress(ProgressRecord("generating", {}));
  EXPECT_EQ(p.schema, "veskcore.video_production_progress.v1");
  EXPECT_EQ(p.production_run_id, "run.1");
  EXPECT_EQ(p.status, "running");
  EXPECT_EQ(p.updated_at, "2026-08-01T10:00:00.25Z");
  EXPECT_EQ(p.stages[5].code, "generating");
  EXPECT_EQ(p.stages[5].label, "生成镜头");
  EXPECT_EQ(p.stages[7].label, "修复问题");
  EXPECT_EQ(*base::json::Encode(p.stages[0]),
            R"({"code":"input_governance","label":"理解素材与创作目标","status":"completed"})");
}

}  // namespace
}  // namespace veskcore::videoparent
