// The cloud command table on any key and payload: registered keys run their handler with
// arbitrary payload bytes, other keys (and keys sharing a registered key's hash) run
// nothing. The topic stays empty, so no acknowledgement is queued. The first byte picks a
// registered key or takes the key from the input up to the first newline.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/testkit/fuzz_scratch.h"
#include "legacy/mqtt/command_table.h"
#include "legacy/mqtt/mqtt_client.h"

namespace {

legacy::mqtt::Mqttclient& Client() {
  static legacy::mqtt::Mqttclient* client = [] {
    if (::chdir(base::testkit::FuzzScratchDir("fuzz_mqtt_command_table").c_str()) != 0) std::abort();
    // Id 0 keeps the module off the bus; what the handlers post is dropped. No wait after
    // a hub id change, so each input runs at full speed.
    legacy::mqtt::SessionTimings timings;
    timings.reconnect_settle_ms = 0;
    auto* c = new legacy::mqtt::Mqttclient(0, legacy::xmbs::XMBS_CTstring("MQTTClient"), nullptr, timings);
    c->InitFunctionTable();
    return c;
  }();
  return *client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto keys = legacy::mqtt::CommandKeys();
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string key;
  if (data[0] < 2 * keys.size()) {
    key = keys[data[0] % keys.size()].key;
  } else {
    const size_t nl = rest.find('\n');
    key = rest.substr(0, nl);
    rest = nl == std::string::npos ? std::string() : rest.substr(nl + 1);
  }
  (void)Client().CallModuleFunc(key, rest, "");
  return 0;
}
