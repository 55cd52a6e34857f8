// Fuzzes compiling a schema and validating an instance against it. The input is the
// schema text, a NUL byte (or a line feed when there is none), then the instance text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/jsonschema/jsonschema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\0');
  if (cut == std::string_view::npos) cut = in.find('\n');
  std::string_view schema_text = in.substr(0, cut);
  std::string_view instance_text =
      cut == std::string_view::npos ? std::string_view("null") : in.substr(cut + 1);
  for (auto draft : {base::jsonschema::Draft::k2020_12, base::jsonschema::Draft::k4}) {
    auto schema = base::jsonschema::Compile(schema_text, {.resource_id = "urn:fuzz", .default_draft = draft});
    if (!schema) continue;
    auto st = schema->Validate(instance_text);
    (void)st;
  }
  return 0;
}
