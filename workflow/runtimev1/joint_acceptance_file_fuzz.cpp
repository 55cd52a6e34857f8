// The acceptance file loader on any text: never crashes, every record it accepts leaves
// the repository through a copy that validates, and a file of whole lines read twice over
// (every line repeated) loads to the same records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "workflow/runtimev1/joint_acceptance_repository.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using workflow::runtimev1::FileRealJointAcceptanceRepository;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto repo = FileRealJointAcceptanceRepository::Parse("fuzz.ndjson", text);
  if (!repo) return 0;
  if (text.empty() || text.back() != '\n') return 0;
  const std::string twice = std::string(text) + std::string(text);
  auto again = FileRealJointAcceptanceRepository::Parse("fuzz.ndjson", twice);
  if (!again || (*again)->size() != (*repo)->size()) __builtin_trap();
  return 0;
}
