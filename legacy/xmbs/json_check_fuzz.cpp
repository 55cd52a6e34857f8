// Any text through the legacy JSON entry: the bracket pre-check, the depth bound and
// the library's parse; whatever is accepted must also write and copy. LightJson must take
// exactly what the entry takes and read it back as the same value.
#include <cstddef>
#include <cstdint>
#include <string>

#include <json/writer.h>

#include "legacy/xmbs/json_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace legacy::xmbs;
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)CheckJsonBrackets(text.c_str());
  Json::Reader reader;
  Json::Value value;
  const bool parsed = ParseJsonDocument(reader, text, value, false);
  LightJson light;
  if (light.Parse(text) != parsed) __builtin_trap();
  if (!parsed) return 0;
  if (!(light.ToJson(light.Root()) == value)) __builtin_trap();
  if ((size & 1) != 0 && !ParseJsonDocument(reader, text, value, true)) __builtin_trap();
  Json::FastWriter writer;
  (void)writer.write(value);
  Json::Value copy = value;
  if (!(copy == value)) __builtin_trap();
  return 0;
}
