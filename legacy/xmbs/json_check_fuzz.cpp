// Any text through the legacy JSON entry: the bracket pre-check, the depth bound and
// the library's parse; whatever is accepted must also write and copy. LightJson must take
// exactly what the entry takes and read it back as the same value. The pre-check passes
// every text its older count (brackets everywhere) passed, and every text a strict reader
// takes whole.
#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <json/writer.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "legacy/xmbs/json_parse.h"

namespace {

bool BalancedEverywhere(const char* text) {
  long square = 0, curly = 0;
  for (const char* p = text; *p != 0; ++p) {
    square += (*p == '[') - (*p == ']');
    curly += (*p == '{') - (*p == '}');
  }
  return square == 0 && curly == 0;
}

bool StrictlyJson(const std::string& text) {
  if (std::memchr(text.data(), 0, text.size()) != nullptr) return false;
  rapidjson::Reader reader;
  rapidjson::BaseReaderHandler<> handler;
  rapidjson::StringStream in(text.c_str());
  return !reader.Parse<rapidjson::kParseIterativeFlag>(in, handler).IsError();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace legacy::xmbs;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool balanced = CheckJsonBrackets(text.c_str());
  if (!balanced && (BalancedEverywhere(text.c_str()) || StrictlyJson(text))) __builtin_trap();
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
