// Fuzzes strict decoding and validation of a storyboard plan with its planning context
// ({"context": ..., "plan": ...}): nothing may crash, and the seals are stable (sealing a
// sealed context or plan again gives the same hash).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/record.h"
#include "workflow/video/video_storyboard_plan.h"

namespace {

struct Input {
  workflow::VideoStoryboardPlanningContext context{};
  workflow::VideoStoryboardPlan plan{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    return j::Fields(j::Field("context", &Input::context), j::Field("plan", &Input::plan));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto in = workflow::DecodeVideoContract<Input>(text, "fuzz_input_invalid");
  if (!in) return 0;
  (void)workflow::ValidateVideoStoryboardPlan(in->plan, in->context);
  auto context = workflow::SealVideoStoryboardPlanningContext(in->context);
  if (context) {
    auto again = workflow::SealVideoStoryboardPlanningContext(*context);
    if (!again || again->content_hash != context->content_hash) __builtin_trap();
    (void)workflow::ValidateVideoStoryboardPlan(in->plan, *context);
  }
  auto plan = workflow::SealVideoStoryboardPlan(in->plan);
  if (!plan) return 0;  // a value that cannot be written (a year past 9999)
  auto again = workflow::SealVideoStoryboardPlan(*plan);
  if (!again || again->content_hash != plan->content_hash) __builtin_trap();
  return 0;
}
