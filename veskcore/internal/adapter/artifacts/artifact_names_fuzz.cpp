// Names made from outside input (a reference, a Content-Disposition, a Content-Type):
// whatever the bytes, a download's file name stays one element inside the cache
// directory, and the path and escape helpers keep their forms.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "veskcore/internal/adapter/artifacts/artifact_refs.h"
#include "veskcore/internal/adapter/artifacts/artifact_transfer.h"
#include "veskcore/internal/adapter/core/adapter_fuzz_testing.h"

using namespace veskcore::adapter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string ref(testing::FuzzNextLine(in));
  const std::string disposition(testing::FuzzNextLine(in));
  const std::string type(testing::FuzzNextLine(in));
  const std::string path(in);

  base::http::Headers headers;
  if (!disposition.empty()) headers.Add("Content-Disposition", disposition);
  if (!type.empty()) headers.Add("Content-Type", type);
  if (auto name = artifactResponseFileName(ref, headers)) {
    testing::FuzzCheck(confinedFileName(*name).has_value());
    const std::string dir = "/r/artifacts/transport-cache";
    testing::FuzzCheck(cleanPath(dir + "/0123456789abcdef-" + *name).starts_with(dir + "/"));
  }
  (void)artifactRefExtension(ref);
  const std::string cleaned = cleanPath(path);
  testing::FuzzCheck(cleanPath(cleaned) == cleaned);
  for (char c : queryEscape(path)) {
    testing::FuzzCheck(std::isalnum(static_cast<unsigned char>(c)) ||
                       std::string_view("-._~+%").find(c) != std::string_view::npos);
  }
  return 0;
}
