#include "veskcore/internal/videoparent/progress.h"

#include <array>

namespace veskcore::videoparent {
namespace {

constexpr std::array<std::string_view, 9> kPhases = {"input_governance",    "directing",     "storyboarding",
                                                     "shot_responsibility", "shot_planning", "generating",
                                                     "reviewing",           "repairing",     "delivery"};

struct PhaseText {
  std::string_view phase, label, message;
};

constexpr std::array<PhaseText, 13> kTexts = {{
    {"created", "准备制作", "正在准备本次视频制作。"},
    {"input_governance", "理解素材与创作目标", "正在确认素材如何使用，以及这支片子主要表现什么。"},
    {"directing", "形成导演方案", "正在依据素材证据和你的要求形成导演方案。"},
    {"storyboarding", "设计分镜", "正在把导演方案组织成前后连贯的镜头。"},
    {"shot_responsibility", "明确镜头职责", "正在明确每个镜头在整支片子中的职责。"},
    {"shot_planning", "编排镜头动作", "正在编排人物、环境、镜头与节奏的具体变化。"},
    {"generating", "生成镜头", "正在逐镜头生成并接力。"},
    {"reviewing", "检查样片", "正在检查画面质量、连续性和创作目标是否兑现。"},
    {"repairing", "修复问题", "正在针对已确认的问题进行局部修复。"},
    {"delivery", "整理成片", "正在拼接、配音并整理最终成片。"},
    {"completed", "成片已完成", "成片已经准备好。"},
    {"failed", "制作未完成", "制作遇到问题，请查看可操作的处理建议。"},
    {"canceled", "制作已取消", "本次制作已取消。"},
}};

const PhaseText* textOf(std::string_view phase) {
  for (const auto& t : kTexts) {
    if (t.phase == phase) return &t;
  }
  return nullptr;
}

// The current phase's row from its stage statuses, read in order.
std::string progressPhaseStatus(const std::vector<std::string>& statuses) {
  if (statuses.empty()) return "running";
  bool all_committed = true;
  for (const auto& s : statuses) {
    if (s == "failed" || s == "timed_out" || s == "contract_rejected") return "failed";
    if (s == "needs_interaction") return "waiting_user";
    if (s != "committed") all_committed = false;
  }
  return all_committed ? "completed" : "running";
}

}  // namespace

int phaseIndex(std::string_view phase) {
  for (size_t i = 0; i < kPhases.size(); ++i) {
    if (kPhases[i] == phase) return static_cast<int>(i);
  }
  return -1;
}

std::string_view phaseLabel(std::string_view phase) {
  const PhaseText* t = textOf(phase);
  return t ? t->label : std::string_view();
}

std::string_view phaseMessage(std::string_view phase) {
  const PhaseText* t = textOf(phase);
  return t ? t->message : std::string_view();
}

Progress ProjectProgress(const Record& record) {
  const auto& state = record.state;
  const std::string& p = state.phase;
  const int i = phaseIndex(p);
  std::vector<std::string> current;  // statuses of the current phase's stages
  int64_t committed = 0;
  if (state.stages) {
    for (const auto& stage : *state.stages) {
      if (stage.parent_phase != p) continue;
      current.push_back(stage.status);
      if (stage.status == "committed") ++committed;
    }
  }

  Progress out;
  out.schema = std::string(kProgressSchema);
  out.production_run_id = state.production_run_id;
  out.status = state.status;
  out.current_step = std::string(phaseLabel(p));
  out.message = std::string(phaseMessage(p));
  for (size_t r = 0; r < kPhases.size(); ++r) {
    std::string status;
    if (p == "completed" || (i >= 0 && static_cast<int>(r) < i)) {
      status = "completed";
    } else if (static_cast<int>(r) == i) {
      status = progressPhaseStatus(current);
    } else {
      status = "pending";
    }
    out.stages.push_back({.code = std::string(kPhases[r]),
                          .label = std::string(phaseLabel(kPhases[r])),
                          .status = std::move(status)});
  }
  if (p == "completed") {
    out.progress_percent = 100;
  } else if (i >= 0) {
    const auto c = static_cast<int64_t>(current.size());
    out.progress_percent = c == 0 ? i * 100 / 9 : (i * 100 + committed * 100 / c) / 9;
  }
  out.updated_at = state.updated_at.UTC().FormatRFC3339Nano().value_or("");
  return out;
}

}  // namespace veskcore::videoparent
