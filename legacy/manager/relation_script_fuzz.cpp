// A relation's script on any text: never crashes, and a text that is not a JSON object
// names nothing while a target never leaves the id range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "legacy/manager/relation_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const legacy::manager::RelationScript s = legacy::manager::ParseRelationScript(text.c_str());
  if (!s.parsed && (!s.type.empty() || s.target != 0)) std::abort();
  if (s.target > static_cast<int64_t>(UINT32_MAX)) std::abort();
  return 0;
}
