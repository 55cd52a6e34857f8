// One file-system path segment from outside text (an enterprise code, a user id, a
// session id), for the orchestration, batch and recording stores' file names.
//   sanitizePathSegment(" 企业 A ")   // "__A"... every non-name character is one "_"
#pragma once

#include <string>
#include <string_view>

namespace apps::marrowfin::adapter::coreapplication {

// Trimmed; "unbound" when blank; every code point that is not an ASCII letter, digit,
// "-", "." or "_" becomes one "_" (each byte of a broken UTF-8 sequence counts as one);
// a result of "." or ".." has its dots replaced so it can never leave its folder.
std::string sanitizePathSegment(std::string_view text);

}  // namespace apps::marrowfin::adapter::coreapplication
