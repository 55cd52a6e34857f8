// Fuzzes the reading of the cloud's answer to the prepared-start consume: the first byte
// picks the HTTP status, the rest is the body (envelope, then the record inside it); and
// the difference detail over the two halves of the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/timestamp.h"
#include "veskcore/internal/adapter/workflowhost/workflow_start_receipt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr int kStatuses[] = {200, 201, 299, 300, 400, 409, 500, 502};
  const int status = kStatuses[data[0] % (sizeof(kStatuses) / sizeof(kStatuses[0]))];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const workflow::LocalWorkflowStartRequest request{
      .start_request_id = "start-1", .prepare_id = "prep-1", .start_credential = "cred-1"};
  static const base::Timestamp now = *base::ParseRFC3339("2026-12-15T00:00:00Z");
  (void)veskcore::adapter::decodePreparedStartConsumeAnswer(status, body, request, now);
  const std::size_t half = body.size() / 2;
  (void)veskcore::adapter::firstWorkflowDefinitionByteDifference(body.substr(0, half), body.substr(half));
  return 0;
}
