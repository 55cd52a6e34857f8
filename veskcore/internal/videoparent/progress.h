// What the desktop shows of a production run: the nine working phases in order with their
// labels and statuses, the current phase's label and message, and a whole percentage.
//   auto view = videoparent::ProjectProgress(*store->Get(identity, run_id));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "veskcore/internal/videoparent/store.h"

namespace veskcore::videoparent {

inline constexpr std::string_view kProgressSchema = "veskcore.video_production_progress.v1";

struct ProgressStage {
  std::string code{}, label{}, status{};
  static constexpr auto JsonFields() {
    using R = ProgressStage;
    return base::json::Fields(base::json::Field("code", &R::code), base::json::Field("label", &R::label),
                              base::json::Field("status", &R::status));
  }
};
BASE_JSON_RECORD_CODEC(ProgressStage);

struct Progress {
  std::string schema{}, production_run_id{}, status{}, current_step{}, message{};
  int64_t progress_percent = 0;
  std::vector<ProgressStage> stages{};
  std::string updated_at{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Progress;
    return j::Fields(j::Field("schema", &R::schema), j::Field("production_run_id", &R::production_run_id),
                     j::Field("status", &R::status), j::Field("current_step", &R::current_step),
                     j::Field("message", &R::message), j::Field("progress_percent", &R::progress_percent),
                     j::Field("stages", &R::stages), j::Field("updated_at", &R::updated_at));
  }
};
BASE_JSON_RECORD_CODEC(Progress);

// Position among the nine working phases, or -1.
int phaseIndex(std::string_view phase);
// Empty for a phase outside the table.
std::string_view phaseLabel(std::string_view phase);
std::string_view phaseMessage(std::string_view phase);

// Never fails and changes nothing.
Progress ProjectProgress(const Record& record);

}  // namespace veskcore::videoparent
