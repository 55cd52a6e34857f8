// The two-space indented form written as it is made, for state files of many megabytes
// that would otherwise be held whole beside the compact text they come from.
//   auto st = base::json::IndentTo(compact, [&](std::string_view piece) { return base::WriteAll(fd, piece);
//   });
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace base::json {

// The bytes Indent(json, indent) gives, handed to `write` in pieces of about `chunk`
// bytes in order. Invalid JSON fails (kSyntaxError) before anything is written; a write
// that fails ends it with its error.
[[nodiscard]] Status IndentTo(std::string_view json, const std::function<Status(std::string_view)>& write,
                              size_t chunk = size_t{64} << 10, std::string_view indent = "  ");

}  // namespace base::json
