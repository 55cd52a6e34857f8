// Request path helpers of the route table: the canonical form of a path (doubled "/",
// "." and ".." segments removed; a trailing "/" kept) and the escapes used when a
// cleaned path goes back into a Location header.
//   CleanRequestPath("//a/./b/../c/");   // "/a/c/"
//   EscapePath("/a b");                  // "/a%20b"
//   QueryValue("id=a%20b&x=1", "id");    // "a b"
#pragma once

#include <string>
#include <string_view>

namespace veskcore::adapter {

// True when CleanRequestPath would return the path unchanged (checked without copying).
bool IsCleanRequestPath(std::string_view path);
// "/" for an empty path; a leading "/" is added when missing.
std::string CleanRequestPath(std::string_view path);
// Percent-escapes every byte that may not stand in a URL path (control bytes, blanks,
// "?", "#", "%", non-ASCII, ...); keeps letters, digits, "-._~$&+,/:;=@".
std::string EscapePath(std::string_view path);
// Escapes <, >, &, ' and " for an HTML attribute.
std::string HTMLEscape(std::string_view s);

// Form decoding of a query component: "+" is a blank, "%hh" (two hex digits) its byte;
// any other "%" stays as it is.
std::string QueryUnescape(std::string_view s);
// The first value of a query parameter (names and values decoded), or "".
std::string QueryValue(std::string_view raw_query, std::string_view name);

}  // namespace veskcore::adapter
