// Device-cloud answers on any bytes: the raw answer's status and body never crash and
// the body is never longer than the raw text; the answer handlers take any body text;
// the manifest scan returns a run of the text (or the compact fallback) and the version
// reader takes any member. The first byte picks the case; the run happens inside a
// private directory.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "base/testkit/fuzz_scratch.h"
#include "legacy/cloudhttp/catalog.h"
#include "legacy/cloudhttp/http_client.h"
#include "legacy/cloudhttp/transport.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/text_utils.h"

namespace {

legacy::cloudhttp::HttpserverClient& Client() {
  static legacy::cloudhttp::HttpserverClient* client = [] {
    if (::chdir(base::testkit::FuzzScratchDir("fuzz_cloud_answers").c_str()) != 0) std::abort();
    // No server id is registered in the fuzz process: 0 keeps the client off the bus.
    return new legacy::cloudhttp::HttpserverClient(0, legacy::xmbs::XMBS_CTstring("HTTPClient"), nullptr);
  }();
  return *client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace legacy::cloudhttp;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: {
      (void)ParseHttpStatus(text);
      if (ExtractHttpBody(text).size() > text.size()) std::abort();
      break;
    }
    case 1:
      Client().handle_http_pull_data(text, 0x202D0008);
      break;
    case 2:
      Client().handle_http_pull_data(text, 0x202D000A);
      break;
    case 3:
      Client().handle_http_connect_data(text);
      break;
    case 4:
      Client().handle_http_app_login(text);
      break;
    case 5:
      Client().handle_http_app_bind_confirm(text);
      break;
    case 6: {
      const std::string fallback = "{\"fallback\":1}\n";
      Json::Value parsed(Json::objectValue);
      parsed["fallback"] = 1;
      const std::string m = ManifestTextOf(text, parsed);
      if (m != fallback && text.find(m) == std::string::npos) std::abort();
      Client().handle_http_skill_manifest(text);
      break;
    }
    default: {
      Json::Value doc;
      if (Json::Reader().parse(text, doc, false) && doc.isObject())
        for (const std::string& key : doc.getMemberNames())
          (void)ReadVersionValue(doc, key.c_str(), -1, nullptr);
      break;
    }
  }
  if (legacy::xmbs::MaskJsonSecrets(text).size() > text.size() + 3 * text.size()) std::abort();
  return 0;
}
