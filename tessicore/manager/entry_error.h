// The entry error line tessicore writes to standard error when its start fails: the
// schema and the start's error text, and, when a listener or the broker session could
// not bind, listen, resolve or connect, the host, the port and the system's reason.
//   std::cerr << NativeEntryErrorJson("socket_bind_failed", manager.start_failure()) << "\n";
//   // {"schema":"veskcore.native_entry_error.v1","error":"socket_bind_failed",
//   //  "host":"127.0.0.1","port":8080,"reason":"address already in use"}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tessicore/net/socket_error.h"

namespace tessicore {

// The error text goes in unchanged: the start's texts are plain codes and short
// messages without quotes or backslashes. Host and reason are quoted.
std::string NativeEntryErrorJson(std::string_view error, const std::optional<net::EndpointFailure>& where);

}  // namespace tessicore
