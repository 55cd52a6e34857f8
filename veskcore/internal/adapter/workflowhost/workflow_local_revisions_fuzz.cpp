// Answers of the cloud's local-revision routes, whatever their bytes: the first line is the
// HTTP status, the rest the body. Every body becomes one outcome and never a crash; data
// comes back only from a 2xx answer with code 0, and whatever record it decodes into is
// written again as JSON that reads back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/reader.h"
#include "veskcore/internal/adapter/core/adapter_fuzz_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_local_revisions.h"

using namespace veskcore::adapter;

namespace {

template <class T>
void RoundTrip(const base::json::Value& data) {
  T record{};
  if (!base::json::FromValue(data, record, base::json::Members::kLenient)) return;
  auto encoded = base::json::Encode(record);
  if (!encoded) return;  // a number the writer refuses
  testing::FuzzCheck(base::json::Read(*encoded).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [status, head, body] = testing::FuzzAnswerOf(data, size);

  for (bool want_data : {false, true}) {
    auto answer = decodeWorkflowLocalRevisionAnswer(status, body, want_data);
    if (!answer) {
      testing::FuzzCheck(!answer.error().text().empty());
      continue;
    }
    testing::FuzzCheck(status >= 200 && status <= 299);
    if (!want_data) continue;
    RoundTrip<WorkflowLocalRevisionReadiness>(*answer);
    RoundTrip<WorkflowLocalRevisionList>(*answer);
    RoundTrip<WorkflowLocalRevisionPreflight>(*answer);
    RoundTrip<WorkflowLocalRevision>(*answer);
  }
  return 0;
}
