#include "tessicore/manager/entry_error.h"

#include "tessicore/json/json_text.h"

namespace tessicore {

std::string NativeEntryErrorJson(std::string_view error, const std::optional<net::EndpointFailure>& where) {
  std::string out = R"({"schema":"veskcore.native_entry_error.v1","error":")";
  out += error;
  out += '"';
  if (where) {
    out += ",\"host\":" + json::JsonQuote(where->host);
    out += ",\"port\":" + std::to_string(where->port);
    out += ",\"reason\":" + json::JsonQuote(where->reason);
  }
  out += '}';
  return out;
}

}  // namespace tessicore
