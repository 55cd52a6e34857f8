// Percent-decoding, query parameters and trailing slashes of URLs and request targets.
//   base::PercentDecode("/a%20b");                   // "/a b"; nothing for a bad escape
//   base::QueryUnescape("a+b%2Fc%zz");               // "a b/c%zz"
//   base::QueryParam("id=a%20b&x=1", "id");          // "a b"; nothing when absent
//   base::TrimTrailingSlashes("https://cloud/api//"); // "https://cloud/api"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Strict RFC 3986 decoding: every "%" must start two hex digits (either case), else
// nothing. "+" stays "+".
std::optional<std::string> PercentDecode(std::string_view s);

// Lenient form decoding of a query part: "+" is a blank, "%XX" with two hex digits is
// that byte, any other "%" is kept as it is.
std::string QueryUnescape(std::string_view s);

// The value of the first "&"-separated parameter whose decoded name is `name`, decoded
// by QueryUnescape; "" for a parameter without "="; nothing when no parameter has it.
std::optional<std::string> QueryParam(std::string_view raw_query, std::string_view name);

// s without the '/' characters at its end (all of them: "/" gives "").
std::string TrimTrailingSlashes(std::string_view s);

}  // namespace base
