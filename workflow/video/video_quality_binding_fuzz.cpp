// Fuzzes strict decoding of a quality gate node, its method slice, threshold pins and
// input ({"input":..., "node":..., "method":..., "pins":[...]}) and their binding: nothing
// may crash, the input is never changed, and binding a bound object again gives the same
// bytes (the gate's own values always replace what the caller supplied).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "workflow/video/video_quality_execution_binding.h"

namespace {

struct Input {
  base::json::Object input{};
  workflow::Node node{};
  std::optional<workflow::VideoProductionMethodSlice> method{};
  std::vector<workflow::VideoQualityThresholdProfilePin> pins{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    return j::Fields(j::Field("input", &Input::input), j::Field("node", &Input::node),
                     j::Field("method", &Input::method), j::Field("pins", &Input::pins));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto in = workflow::DecodeVideoContract<Input>(text, "fuzz_input_invalid");
  if (!in) return 0;
  auto before = base::json::Encode(in->input);
  const workflow::VideoProductionMethodSlice* method = in->method ? &*in->method : nullptr;
  auto bound = workflow::BindVideoQualityGateExecutionInput(in->input, in->node, method, in->pins);
  auto after = base::json::Encode(in->input);
  if (before.has_value() != after.has_value() || (before && *before != *after)) __builtin_trap();
  if (!bound) return 0;
  auto again = workflow::BindVideoQualityGateExecutionInput(*bound, in->node, method, in->pins);
  if (!again) __builtin_trap();
  auto a = base::json::Encode(*bound);
  auto b = base::json::Encode(*again);
  if (a.has_value() != b.has_value() || (a && *a != *b)) __builtin_trap();
  return 0;
}
