// Percent-decoding, query parameters and trailing slashes of URLs and request targets,
// the loopback check of an Origin header, and URLs fit for a log line.
//   base::PercentDecode("/a%20b");                   // "/a b"; nothing for a bad escape
//   base::QueryUnescape("a+b%2Fc%zz");               // "a b/c%zz"
//   base::QueryParam("id=a%20b&x=1", "id");          // "a b"; nothing when absent
//   base::TrimTrailingSlashes("https://cloud/api//"); // "https://cloud/api"
//   base::IsLoopbackOrigin("http://127.0.0.1:5173");   // true; "http://127.0.0.1:80.evil.example" false
//   base::RedactURLUserinfo("http://u:pw@cloud/api");  // "http://***@cloud/api"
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

// True when an Origin header value (blanks around it aside, letter case aside) is exactly
// scheme "://" host [":" port] with scheme http or https, host "localhost", a dotted
// IPv4 address in 127.0.0.0/8 or a bracketed IPv6 loopback address ("[::1]", also
// written out or as a mapped 127.x address), and port 1 to 5 digits up to 65535.
// Anything else, "null" and a path, user or trailing text included, is not loopback.
bool IsLoopbackOrigin(std::string_view origin);

// The URL with the user information of its authority (what comes before the last "@"
// ahead of the path, query or fragment) replaced by "***", so a password given in the
// URL stays out of logs and answers. A URL without one, or without "://", is unchanged.
std::string RedactURLUserinfo(std::string_view url);

}  // namespace base
