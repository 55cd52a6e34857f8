// Outside texts the manager parses itself: legacy command texts of every translated
// product, AE parameter objects and the MD5 list of a package. Never crashes; a
// translation is always one JSON object of the AE form.
#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "legacy/manager/ae_control.h"
#include "legacy/manager/package_install.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace legacy::manager;
  const std::string text(reinterpret_cast<const char*>(data), size);
  legacy::devices::QMD17InfoNode dev;
  for (int32_t product : {3043, 4007, 4008, 4010, 4011, 4012, 4036, 1}) {
    dev.product_code = product;
    std::string out;
    if (!MapOldCmdToAeJson(&dev, text.c_str(), &out, nullptr)) continue;
    rapidjson::Document d;
    d.Parse(out.c_str(), out.size());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("se") || !d.HasMember("action")) std::abort();
  }
  rapidjson::Document params;
  params.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
  if (!params.HasParseError()) {
    AeParamMap map;
    try {
      MergeAeParams(params, &map);
    } catch (const legacy::xmbs::JsonAssertFailure&) {
      std::abort();  // the merge reads only what it checked
    }
    rapidjson::Document back;
    const std::string json = AeParamMapJson(map);
    back.Parse(json.c_str(), json.size());
    if (back.HasParseError() || back.MemberCount() != map.size()) std::abort();
  }
  (void)FailedChecksums(text, "/nonexistent-package-root");
  const std::string name = PackageFileName(text);
  if (name.find('/') != std::string::npos || name == "..") std::abort();
  return 0;
}
