// Any text through the legacy JSON entry: the bracket pre-check, the depth bound and
// the library's parse; whatever is accepted must also write and copy.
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
  if (!ParseJsonDocument(reader, text, value, (size & 1) != 0)) return 0;
  Json::FastWriter writer;
  (void)writer.write(value);
  Json::Value copy = value;
  if (!(copy == value)) __builtin_trap();
  return 0;
}
