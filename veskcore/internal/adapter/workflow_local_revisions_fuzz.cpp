// Answers of the cloud's local-revision routes, whatever their bytes: the first line is the
// HTTP status, the rest the body. Every body becomes one outcome and never a crash; data
// comes back only from a 2xx answer with code 0, and whatever record it decodes into is
// written again as JSON that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/reader.h"
#include "veskcore/internal/adapter/workflow_local_revisions.h"

using namespace veskcore::adapter;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void RoundTrip(const base::json::Value& data) {
  T record{};
  if (!base::json::FromValue(data, record, base::json::Members::kLenient)) return;
  auto encoded = base::json::Encode(record);
  if (!encoded) return;  // a number the writer refuses
  Check(base::json::Read(*encoded).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  const std::string_view head = in.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  int status = 0;
  for (char c : head.substr(0, 3)) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : status;

  for (bool want_data : {false, true}) {
    auto answer = decodeWorkflowLocalRevisionAnswer(status, body, want_data);
    if (!answer) {
      Check(!answer.error().text().empty());
      continue;
    }
    Check(status >= 200 && status <= 299);
    if (!want_data) continue;
    RoundTrip<WorkflowLocalRevisionReadiness>(*answer);
    RoundTrip<WorkflowLocalRevisionList>(*answer);
    RoundTrip<WorkflowLocalRevisionPreflight>(*answer);
    RoundTrip<WorkflowLocalRevision>(*answer);
  }
  return 0;
}
