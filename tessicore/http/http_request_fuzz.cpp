// Any bytes a client may send, through parsing, routing and the response writer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessicore/http/native_http_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tessicore::http::NativeHttpListener listener(
      tessicore::SkillCallService::CreateWithBuiltins());
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tessicore::http::IsHttpRequestComplete(text);
  const auto response = listener.Route(tessicore::http::ParseHttpRequest(text));
  (void)tessicore::http::WriteHttpResponse(response);
  return 0;
}
